/*
 * Failures are injected into malloc and a set of CPython calls using the linker's wrap convention,
 * where a call to a wrapped function lands in __wrap_ and the genuine one is reached as __real_. A
 * test arms a site, runs the code under test, and calls disarm_all before the next case. Most
 * wrappers ask fails() about their site first, then either return the function's own error value
 * or forward the call. Some results also pass through observe(), which keeps objects alive for
 * inspection, while the malloc and free wrappers maintain a ledger of blocks. All of this state is
 * global and has no locking.
 */
#include "fault_injection.h"

#include <cstdarg>

// The host operations that differ between the lines: each wrapper below is defined for the
// line's own function, and the site carries that function's name.
#if PY_MAJOR_VERSION >= 3
#define TEXT_FROM_STRING PyUnicode_FromString
#define TEXT_FROM_FORMAT PyUnicode_FromFormat
#define TEXT_FROM_FORMAT_V PyUnicode_FromFormatV
#define CODE_OBJECT PyCode_NewEmpty
#else
#define TEXT_FROM_STRING PyString_FromString
#define TEXT_FROM_FORMAT PyString_FromFormat
#define TEXT_FROM_FORMAT_V PyString_FromFormatV
#define CODE_OBJECT PyCode_New
#endif
#if PY_VERSION_HEX >= 0x03090000
#define FUNCTION_OBJECT PyCMethod_New  // what PyCFunction_NewEx stands for from 3.9 on
#else
#define FUNCTION_OBJECT PyCFunction_NewEx
#endif
// Two steps are needed because # and ## do not expand their operands. On Python 3,
// NAME_OF(TEXT_FROM_STRING) gives "PyUnicode_FromString"; a single step would give
// "TEXT_FROM_STRING". WRAPPER and REAL rely on the same indirection.
#define NAME_OF(function) NAME_OF_(function)
#define NAME_OF_(function) #function
#define WRAPPER(function) WRAPPER_(function)
#define WRAPPER_(function) __wrap_##function
#define REAL(function) REAL_(function)
#define REAL_(function) __real_##function

fault_site malloc_fault = {"malloc", 0, 0, nullptr};
fault_site PyMem_Malloc_fault = {"PyMem_Malloc", 0, 0, nullptr};
fault_site PyMem_Realloc_fault = {"PyMem_Realloc", 0, 0, nullptr};
fault_site text_from_string_fault = {NAME_OF(TEXT_FROM_STRING), 0, 0, nullptr};
fault_site text_from_format_fault = {NAME_OF(TEXT_FROM_FORMAT), 0, 0, nullptr};
fault_site code_object_fault = {NAME_OF(CODE_OBJECT), 0, 0, nullptr};
fault_site PyFrame_New_fault = {"PyFrame_New", 0, 0, nullptr};
fault_site PyCapsule_New_fault = {"PyCapsule_New", 0, 0, nullptr};
fault_site PyCapsule_SetContext_fault = {"PyCapsule_SetContext", 0, 0, nullptr};
fault_site PyTuple_New_fault = {"PyTuple_New", 0, 0, nullptr};
fault_site function_object_fault = {NAME_OF(FUNCTION_OBJECT), 0, 0, nullptr};
fault_site PyDict_New_fault = {"PyDict_New", 0, 0, nullptr};
fault_site PyDict_SetItem_fault = {"PyDict_SetItem", 0, 0, nullptr};
fault_site PyObject_SetAttrString_fault = {"PyObject_SetAttrString", 0, 0, nullptr};
fault_site PyModule_GetDict_fault = {"PyModule_GetDict", 0, 0, nullptr};
fault_site PyObject_Hash_fault = {"PyObject_Hash", 0, 0, nullptr};

bool observing = false;
std::vector<PyObject *> observed;
block_ledger ledger = {};
const char *version_override = nullptr;
capsule_release context_failure_release = {0, false};

namespace {

// disarm_all resets only the sites listed here, so a new site must be added or it stays armed into
// the next test.
fault_site *const all_sites[] = {
    &malloc_fault,          &PyMem_Malloc_fault,      &PyMem_Realloc_fault,      &text_from_string_fault,
    &text_from_format_fault, &code_object_fault,    &PyFrame_New_fault,        &PyCapsule_New_fault,
    &PyCapsule_SetContext_fault, &PyTuple_New_fault,  &function_object_fault,  &PyDict_New_fault,
    &PyDict_SetItem_fault,  &PyObject_SetAttrString_fault, &PyModule_GetDict_fault, &PyObject_Hash_fault,
};

// True for the armed call, which then sets the site's exception.
bool fails(fault_site &site) {
    // Calls count from 1, and 0 means disarmed, which also leaves the counter alone. With
    // fail_on_call at 3, calls 1 and 2 go through, the third fails, and the fourth goes through
    // again because 4 != 3.
    if (site.fail_on_call == 0 || ++site.calls != site.fail_on_call) return false;
    // With a null raises the call fails without setting an exception, as a plain malloc failure
    // does.
    if (site.raises) PyErr_Format(site.raises, "%s failed (injected)", site.name);
    return true;
}

// A template, so that wrappers returning PyCodeObject or PyFrameObject pointers keep their type.
template <typename T>
T *observe(T *object) {
    if (observing && object) {
        // The extra reference keeps the object inspectable after the code under test drops its
        // own, and makes its reference count one higher while observed. disarm_all gives it back.
        Py_INCREF(object);
        observed.push_back(reinterpret_cast<PyObject *>(object));
    }
    return object;
}

// A single slot, holding the destructor of the capsule whose SetContext call failed most recently.
PyCapsule_Destructor released_capsule_destructor = nullptr;

void record_release(PyObject *capsule) {
    ++context_failure_release.calls;
    // Sampled before the original destructor runs, since that destructor could change the pending
    // exception.
    context_failure_release.exception_pending = PyErr_Occurred() != nullptr;
    if (released_capsule_destructor) released_capsule_destructor(capsule);
}

}  // namespace

void arm(fault_site &site, int nth_call, PyObject *raises) {
    site.fail_on_call = nth_call;
    // Restarting the count makes nth_call relative to this arming, not to earlier calls.
    site.calls = 0;
    site.raises = raises;
}

void start_recording_blocks() {
    ledger = {};
    // Set after the reset, which would otherwise clear it.
    ledger.recording = true;
}

void disarm_all() {
    // Sites are disarmed and observing is switched off before any reference is dropped.
    // Deallocation can run further code, which must not meet an injected failure or append to
    // observed while the loop iterates over it.
    for (fault_site *site : all_sites) arm(*site, 0, nullptr);
    observing = false;
    for (PyObject *object : observed) Py_DECREF(object);
    observed.clear();
    ledger = {};  // no address left behind to make a lost block look reachable to LeakSanitizer
    version_override = nullptr;
    // Cleared after the references are dropped, because releasing an observed capsule can run
    // record_release and increment calls.
    context_failure_release = {0, false};
}

extern "C" {

void *__real_malloc(std::size_t size);
void __real_free(void *block);
void *__real_PyMem_Malloc(std::size_t size);
void *__real_PyMem_Realloc(void *block, std::size_t size);
PyObject *REAL(TEXT_FROM_STRING)(const char *text);
PyFrameObject *__real_PyFrame_New(PyThreadState *, PyCodeObject *, PyObject *, PyObject *);
PyObject *__real_PyCapsule_New(void *, const char *, PyCapsule_Destructor);
int __real_PyCapsule_SetContext(PyObject *, void *);
const char *__real_Py_GetVersion(void);
PyObject *__real_PyTuple_New(Py_ssize_t);
PyObject *__real_PyDict_New(void);
int __real_PyDict_SetItem(PyObject *, PyObject *, PyObject *);
int __real_PyObject_SetAttrString(PyObject *, const char *, PyObject *);
PyObject *__real_PyModule_GetDict(PyObject *);
long __real_PyObject_Hash(PyObject *);

void *__wrap_malloc(std::size_t size) {
    if (fails(malloc_fault)) return nullptr;
    void *block = __real_malloc(size);
    // Once the ledger is full, further blocks are still allocated but not recorded, so their frees
    // count as unrecorded.
    if (block && ledger.recording && ledger.count < static_cast<int>(sizeof ledger.blocks / sizeof ledger.blocks[0])) {
        ledger.blocks[ledger.count++] = {block, size, 0};
    }
    return block;
}

void __wrap_free(void *block) {
    if (block && ledger.recording) {
        // The newest record of the address: a freed address may come back from a later malloc.
        int i = ledger.count - 1;
        while (i >= 0 && ledger.blocks[i].address != block) --i;
        // i is -1 when no record matches, as for a block allocated before recording began. If
        // records 2 and 5 share an address, the search stops at 5 and leaves the count of 2
        // untouched.
        ++(i >= 0 ? ledger.blocks[i].frees : ledger.unrecorded_frees);
    }
    __real_free(block);
}

void *__wrap_PyMem_Malloc(std::size_t size) { return fails(PyMem_Malloc_fault) ? nullptr : __real_PyMem_Malloc(size); }

void *__wrap_PyMem_Realloc(void *block, std::size_t size) {
    // An injected failure leaves the old block untouched and still owned by the caller, as a real
    // realloc failure does.
    return fails(PyMem_Realloc_fault) ? nullptr : __real_PyMem_Realloc(block, size);
}

PyObject *WRAPPER(TEXT_FROM_STRING)(const char *text) {
    return fails(text_from_string_fault) ? nullptr : observe(REAL(TEXT_FROM_STRING)(text));
}

// Variadic, so it is passed on to the va_list form rather than to the real function.
PyObject *WRAPPER(TEXT_FROM_FORMAT)(const char *format, ...) {
    if (fails(text_from_format_fault)) return nullptr;
    va_list arguments;
    va_start(arguments, format);
    PyObject *result = TEXT_FROM_FORMAT_V(format, arguments);
    va_end(arguments);
    return observe(result);
}

#if PY_MAJOR_VERSION >= 3
PyCodeObject *__real_PyCode_NewEmpty(const char *, const char *, int);
PyCodeObject *__wrap_PyCode_NewEmpty(const char *filename, const char *name, int firstlineno) {
    return fails(code_object_fault) ? nullptr : observe(__real_PyCode_NewEmpty(filename, name, firstlineno));
}
#else
PyCodeObject *__real_PyCode_New(int, int, int, int, PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                PyObject *, PyObject *, PyObject *, int, PyObject *);
PyCodeObject *__wrap_PyCode_New(int argcount, int nlocals, int stacksize, int flags, PyObject *code,
                                PyObject *consts, PyObject *names, PyObject *varnames, PyObject *freevars,
                                PyObject *cellvars, PyObject *filename, PyObject *name, int firstlineno,
                                PyObject *lnotab) {
    if (fails(code_object_fault)) return nullptr;
    return observe(__real_PyCode_New(argcount, nlocals, stacksize, flags, code, consts, names, varnames, freevars,
                                     cellvars, filename, name, firstlineno, lnotab));
}

#endif

#if PY_VERSION_HEX >= 0x03090000
PyObject *__real_PyCMethod_New(PyMethodDef *, PyObject *, PyObject *, PyTypeObject *);
// Shares function_object_fault with the older variant below, so a test arms the same site on
// either Python version.
PyObject *__wrap_PyCMethod_New(PyMethodDef *method, PyObject *self, PyObject *module, PyTypeObject *cls) {
    return fails(function_object_fault) ? nullptr : observe(__real_PyCMethod_New(method, self, module, cls));
}
#else
PyObject *__real_PyCFunction_NewEx(PyMethodDef *, PyObject *, PyObject *);
PyObject *__wrap_PyCFunction_NewEx(PyMethodDef *method, PyObject *self, PyObject *module) {
    return fails(function_object_fault) ? nullptr : observe(__real_PyCFunction_NewEx(method, self, module));
}
#endif

PyFrameObject *__wrap_PyFrame_New(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals,
                                  PyObject *locals) {
    return fails(PyFrame_New_fault) ? nullptr : observe(__real_PyFrame_New(thread_state, code, globals, locals));
}

PyObject *__wrap_PyCapsule_New(void *pointer, const char *name, PyCapsule_Destructor destructor) {
    return fails(PyCapsule_New_fault) ? nullptr : observe(__real_PyCapsule_New(pointer, name, destructor));
}

int __wrap_PyCapsule_SetContext(PyObject *capsule, void *context) {
    if (!fails(PyCapsule_SetContext_fault)) return __real_PyCapsule_SetContext(capsule, context);
    // The destructor is saved before being replaced, so record_release can note the capsule's
    // release and then chain to it.
    released_capsule_destructor = PyCapsule_GetDestructor(capsule);
    PyCapsule_SetDestructor(capsule, record_release);
    return -1;
}

const char *__wrap_Py_GetVersion(void) { return version_override ? version_override : __real_Py_GetVersion(); }

PyObject *__wrap_PyTuple_New(Py_ssize_t size) {
    return fails(PyTuple_New_fault) ? nullptr : observe(__real_PyTuple_New(size));
}

PyObject *__wrap_PyDict_New(void) { return fails(PyDict_New_fault) ? nullptr : observe(__real_PyDict_New()); }

int __wrap_PyDict_SetItem(PyObject *dict, PyObject *key, PyObject *value) {
    // On an injected failure the dict is not touched and takes no references to key or value.
    return fails(PyDict_SetItem_fault) ? -1 : __real_PyDict_SetItem(dict, key, value);
}

int __wrap_PyObject_SetAttrString(PyObject *object, const char *name, PyObject *value) {
    return fails(PyObject_SetAttrString_fault) ? -1 : __real_PyObject_SetAttrString(object, name, value);
}

PyObject *__wrap_PyModule_GetDict(PyObject *module) {
    // The result is a borrowed reference and is not observed.
    return fails(PyModule_GetDict_fault) ? nullptr : __real_PyModule_GetDict(module);
}

// -1 is the error value for a hash; successful hashes never use it.
long __wrap_PyObject_Hash(PyObject *object) { return fails(PyObject_Hash_fault) ? -1 : __real_PyObject_Hash(object); }

}  // extern "C"
