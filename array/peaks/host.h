// What differs between the host lines the module builds for (CPython 2.7 and PyPy 2.7 on the 2
// line; CPython 3.8 and newer on the 3 line), so that the rest of the host side reads the same for
// every host. Only each line's public interface is used.
//
// One section per difference, each with the forms of both lines side by side, and the forms of
// later minor versions (3.9, 3.11, 3.12) in the same place: supporting another version means
// editing the sections whose interface changed there.
#ifndef TALVOR_ARRAY_PEAKS_HOST_H
#define TALVOR_ARRAY_PEAKS_HOST_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cctype>
#include <cstring>

#include "owned_ref.h"

#if PY_MAJOR_VERSION >= 3
#define TALVOR_HOST_3 1
#else
#define TALVOR_HOST_3 0
#endif

namespace host {

// ---- Text ----
// The names, messages and code-object strings are the line's own text type: byte strings on 2,
// str on 3. text_of gives the text borrowed from the object, or null with an exception pending.

#if TALVOR_HOST_3
inline PyObject *text_from(const char *text) { return PyUnicode_FromString(text); }
template <typename... Arguments>
PyObject *text_from_format(const char *format, Arguments... arguments) {
    return PyUnicode_FromFormat(format, arguments...);
}
inline PyObject *interned_text(const char *text) { return PyUnicode_InternFromString(text); }
inline PyObject *bytes_from(const char *data, Py_ssize_t size) { return PyBytes_FromStringAndSize(data, size); }
inline bool is_text(PyObject *object) { return PyUnicode_Check(object) != 0; }
inline const char *text_of(PyObject *text) { return PyUnicode_AsUTF8(text); }
#else
inline PyObject *text_from(const char *text) { return PyString_FromString(text); }
template <typename... Arguments>
PyObject *text_from_format(const char *format, Arguments... arguments) {
    return PyString_FromFormat(format, arguments...);
}
inline PyObject *interned_text(const char *text) { return PyString_InternFromString(text); }
inline PyObject *bytes_from(const char *data, Py_ssize_t size) { return PyString_FromStringAndSize(data, size); }
inline bool is_text(PyObject *object) { return PyString_Check(object) != 0; }
inline const char *text_of(PyObject *text) { return PyString_AsString(text); }
#endif

// is_name_text: whether an object is text that can name something (a mode): str on 3; on 2 a
// str or a unicode. name_utf8 gives such a name's UTF-8 text and its size, kept alive by holder
// (what it makes for that), or null with an exception pending; a name may hold a NUL, which the
// size shows.

#if TALVOR_HOST_3
inline bool is_name_text(PyObject *object) { return PyUnicode_Check(object) != 0; }
inline const char *name_utf8(PyObject *name, owned_ref & /*holder*/, Py_ssize_t *size) {
    return PyUnicode_AsUTF8AndSize(name, size);
}
#else
inline bool is_name_text(PyObject *object) { return PyString_Check(object) || PyUnicode_Check(object); }
inline const char *name_utf8(PyObject *name, owned_ref &holder, Py_ssize_t *size) {
    if (PyUnicode_Check(name)) {
        holder.reset(PyUnicode_AsUTF8String(name));
        if (!holder) return nullptr;
        name = holder.get();
    }
    char *text;
    return PyString_AsStringAndSize(name, &text, size) < 0 ? nullptr : text;
}
#endif

// ---- Integers ----
// int or long on 2, int (a long) on 3. integer_value reads an object that passed is_integer: -1
// with an exception pending beyond a long. is_exact_text refuses exactly the line's string types,
// not their subclasses: int() of those, of a bytearray and (on 3) of a memoryview parses the
// digits, and they go through the number protocol like any other object.

#if TALVOR_HOST_3
inline bool is_integer(PyObject *object) { return PyLong_Check(object) != 0; }
inline long integer_value(PyObject *integer) { return PyLong_AsLong(integer); }
inline PyObject *number_as_integer(PyObject *object) { return PyNumber_Long(object); }
inline bool is_exact_text(PyObject *object) { return PyBytes_CheckExact(object) || PyUnicode_CheckExact(object); }
#else
inline bool is_integer(PyObject *object) { return PyInt_Check(object) || PyLong_Check(object); }
inline long integer_value(PyObject *integer) {
    return PyInt_Check(integer) ? PyInt_AS_LONG(integer) : PyLong_AsLong(integer);
}
inline PyObject *number_as_integer(PyObject *object) { return PyNumber_Int(object); }
inline bool is_exact_text(PyObject *object) { return PyString_CheckExact(object) || PyUnicode_CheckExact(object); }
#endif

// ---- Keywords ----
// dict_lookup: a keyword's value, borrowed, or null when the key is absent. The 3 line's own
// binding reports an error raised while a key is compared (null with it pending); the 2 line's
// drops it, and so does the look-up there.
// is_keyword_text: str names keywords on 3, where a bytes key is none; on 2 byte strings and
// unicode both do.
// compare_key: 0 when a keyword key reads as the parameter name; negative with an exception pending
// when the comparison failed (on 2 a unicode key goes through the default codec); anything else
// when they differ.
// key_for_message with KEY_CONVERSION: the argument and the printf conversion that show a key in
// a message as the host shows text; what it makes for that is kept in holder meanwhile.

#if TALVOR_HOST_3
inline PyObject *dict_lookup(PyObject *dict, PyObject *key) { return PyDict_GetItemWithError(dict, key); }
inline bool is_keyword_text(PyObject *key) { return PyUnicode_Check(key) != 0; }
inline int compare_key(PyObject *name, PyObject *key) { return PyUnicode_Compare(name, key); }
#define KEY_CONVERSION "U"
inline PyObject *key_for_message(PyObject *key, owned_ref & /*holder*/) { return key; }
#else
inline PyObject *dict_lookup(PyObject *dict, PyObject *key) { return PyDict_GetItem(dict, key); }
inline bool is_keyword_text(PyObject *key) { return PyString_Check(key) || PyUnicode_Check(key); }
inline int compare_key(PyObject *name, PyObject *key) {
    if (!PyString_Check(key)) return PyUnicode_Compare(name, key);
    const Py_ssize_t size = PyString_GET_SIZE(name);
    return size == PyString_GET_SIZE(key) && std::memcmp(PyString_AS_STRING(name), PyString_AS_STRING(key), size) == 0
               ? 0
               : 1;
}
#define KEY_CONVERSION "s"
// A unicode key that the default codec cannot render is shown with backslash escapes.
inline const char *key_for_message(PyObject *key, owned_ref &holder) {
    const char *text = PyString_AsString(key);
    if (text) return text;
    PyErr_Clear();
    holder.reset(PyUnicode_AsEncodedString(key, "ascii", "backslashreplace"));
    text = holder ? PyString_AsString(holder.get()) : nullptr;
    if (text) return text;
    PyErr_Clear();
    return "?";
}
#endif

// ---- The pending exception ----
// Taken out with its references and put back whole. From 3.12 it is one object (the three-part
// form is deprecated there); before, a type, a value and a traceback, each possibly null (or None
// on PyPy), handed back exactly as they were taken.

#if PY_VERSION_HEX >= 0x030C0000
struct raised_exception {
    PyObject *exception;
};
inline raised_exception take_raised() { return {PyErr_GetRaisedException()}; }
inline void put_back(raised_exception raised) { PyErr_SetRaisedException(raised.exception); }
inline void add_reference(const raised_exception &raised) { Py_XINCREF(raised.exception); }
inline void release(const raised_exception &raised) { Py_XDECREF(raised.exception); }
#else
struct raised_exception {
    PyObject *type, *value, *traceback;
};
inline raised_exception take_raised() {
    raised_exception raised;
    PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
    return raised;
}
inline void put_back(raised_exception raised) { PyErr_Restore(raised.type, raised.value, raised.traceback); }
inline void add_reference(const raised_exception &raised) {
    Py_XINCREF(raised.type);
    Py_XINCREF(raised.value);
    Py_XINCREF(raised.traceback);
}
inline void release(const raised_exception &raised) {
    Py_XDECREF(raised.type);
    Py_XDECREF(raised.value);
    Py_XDECREF(raised.traceback);
}
#endif

// Keeps the pending exception (or none) aside while it lives and then puts it back, replacing
// whatever is pending by then; after discard() it keeps nothing and puts nothing back.
class exception_aside {
public:
    exception_aside() : raised_(take_raised()) {}
    ~exception_aside() {
        if (kept_) put_back(raised_);
    }
    exception_aside(const exception_aside &) = delete;
    exception_aside &operator=(const exception_aside &) = delete;
    void discard() {
        kept_ = false;
        release(raised_);
    }

private:
    raised_exception raised_;
    bool kept_ = true;
};

// ---- Buffers ----
// Both lines have the new-style buffer (PyObject_GetBuffer, with format, shape and strides), which
// pins the exporter's memory until PyBuffer_Release. On 2 array.array has only the old-style one,
// which pins nothing: while its address is held, any Python code that runs (a signal handler
// included) may resize the array and move or free its memory.
// exact_array_typecode: when the object's type is exactly array.array, 1 with its typecode in
// *typecode; 0 for any other object (always on 3, where array.array has the new-style buffer);
// -1 with an exception pending.
// old_style_address: the address and size in bytes of such an array's samples, for reading or
// for writing; false with an exception pending. Valid only until Python code runs again.

#if TALVOR_HOST_3
inline int exact_array_typecode(PyObject * /*object*/, char * /*typecode*/) { return 0; }
inline bool old_style_address(PyObject * /*array*/, bool /*writable*/, char ** /*data*/, Py_ssize_t * /*size*/) {
    PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
    return false;
}
#else
inline int exact_array_typecode(PyObject *object, char *typecode) {
    owned_ref module(PyImport_ImportModule("array"));
    owned_ref type(module ? PyObject_GetAttrString(module.get(), "array") : nullptr);
    if (!type) return -1;
    if (reinterpret_cast<PyObject *>(Py_TYPE(object)) != type.get()) return 0;
    owned_ref code(PyObject_GetAttrString(object, "typecode"));
    if (!code) return -1;
    char *text;
    Py_ssize_t size;
    if (PyString_AsStringAndSize(code.get(), &text, &size) < 0) return -1;
    *typecode = size == 1 ? text[0] : '\0';
    return 1;
}
inline bool old_style_address(PyObject *array, bool writable, char **data, Py_ssize_t *size) {
    if (writable) {
        void *address;
        if (PyObject_AsWriteBuffer(array, &address, size) < 0) return false;
        *data = static_cast<char *>(address);
    } else {
        const void *address;
        if (PyObject_AsReadBuffer(array, &address, size) < 0) return false;
        *data = static_cast<char *>(const_cast<void *>(address));
    }
    return true;
}
#endif

// ---- Signal handlers ----
// signal_handlers runs the Python handlers of the signals that arrived, from native code that
// runs long, in the thread that holds the lock: run() gives -1 with the exception pending when a
// handler raised. CPython runs them in PyErr_CheckSignals. PyPy's does not: PyPy runs them
// before the next bytecode it executes, so there run() also evaluates a code object of no
// effect, which ready() compiles (false with the exception pending) and the holder owns.

#ifdef PYPY_VERSION
class signal_handlers {
public:
    bool ready() {
        globals_.reset(PyDict_New());
        code_.reset(globals_ ? Py_CompileString("None", "<signal handlers>", Py_eval_input) : nullptr);
        return static_cast<bool>(code_);
    }
    int run() {
        if (PyErr_CheckSignals() < 0) return -1;
        owned_ref result(PyEval_EvalCode(code_.get(), globals_.get(), globals_.get()));
        return result ? 0 : -1;
    }

private:
    owned_ref globals_, code_;
};
#else
class signal_handlers {
public:
    bool ready() { return true; }
    int run() { return PyErr_CheckSignals(); }
};
#endif

// ---- The version check ----
// The version texts that start-up compares. On 3 major.minor in full, so 3.1 and 3.11 differ; on
// 2 each is cut to three characters by a 4-byte buffer, and only the first and third characters
// are compared.

#if TALVOR_HOST_3
struct version_texts {
    char built[16];
    char running[16];
};
inline void read_versions(version_texts &versions, const char *host_version) {
    PyOS_snprintf(versions.built, sizeof versions.built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    // The host's version text up to the end of its minor number: "3.11.2 (main, ...)" gives 3.11.
    const char *end = host_version;
    while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
    if (*end == '.') ++end;
    while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
    PyOS_snprintf(versions.running, sizeof versions.running, "%.*s", static_cast<int>(end - host_version),
                  host_version);
}
inline bool same_version(const version_texts &versions) {
    return std::strcmp(versions.built, versions.running) == 0;
}
#else
struct version_texts {
    char built[4];
    char running[4];
};
inline void read_versions(version_texts &versions, const char *host_version) {
    PyOS_snprintf(versions.built, sizeof versions.built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(versions.running, sizeof versions.running, "%s", host_version);
}
inline bool same_version(const version_texts &versions) {
    return versions.built[0] == versions.running[0] && versions.built[2] == versions.running[2];
}
#endif

// ---- Code objects and frames of traceback entries ----
// new_entry_code: a code object that carries nothing but its names and first line. On 3 the
// constructor with every part spelled out changes across 3.8, 3.11 and 3.12; PyCode_NewEmpty does
// not.
// set_frame_line: from 3.11 a frame is opaque and its line cannot be set, and PyPy ignores it; the
// traceback then shows the code object's first line, which every entry's code object is built with.
// new_entry_frame: a frame for an entry, made while the exception being reported is pending. The
// 3 line looks __builtins__ up in the globals (which lack it after a start-up that failed to set
// it) and gives up if an exception is pending after the look-up, so that exception is kept aside
// meanwhile. If no frame is made, an error of the host's own stands in its place, as on 2.

#if TALVOR_HOST_3
inline PyCodeObject *new_entry_code(PyObject *file, PyObject *function, int first_line, PyObject * /*no_code*/,
                                    PyObject * /*no_names*/) {
    const char *file_text = text_of(file);
    const char *function_text = file_text ? text_of(function) : nullptr;
    return function_text ? PyCode_NewEmpty(file_text, function_text, first_line) : nullptr;
}
#if PY_VERSION_HEX >= 0x030B0000
inline void set_frame_line(PyFrameObject * /*frame*/, int /*line*/) {}
#else
inline void set_frame_line(PyFrameObject *frame, int line) { frame->f_lineno = line; }
#endif
inline PyFrameObject *new_entry_frame(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals) {
    exception_aside reported;
    PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
    if (!frame && PyErr_Occurred()) reported.discard();
    return frame;
}
#else
inline PyCodeObject *new_entry_code(PyObject *file, PyObject *function, int first_line, PyObject *no_code,
                                    PyObject *no_names) {
    return PyCode_New(0, 0, 0, 0, no_code, no_names, no_names, no_names, no_names, no_names, file, function,
                      first_line, no_code);
}
inline void set_frame_line(PyFrameObject *frame, int line) { frame->f_lineno = line; }
inline PyFrameObject *new_entry_frame(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals) {
    return PyFrame_New(thread_state, code, globals, nullptr);
}
#endif

// ---- Interpreters ----
// Whether the running interpreter is the process's first one. On 2 that is the last of the
// host's list, which puts each new interpreter at its head; PyPy has only the one.

#if PY_VERSION_HEX >= 0x03090000
inline bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }
#elif TALVOR_HOST_3
inline bool in_main_interpreter() { return PyThreadState_Get()->interp == PyInterpreterState_Main(); }
#else
inline bool in_main_interpreter() {
    PyInterpreterState *main = PyInterpreterState_Head();
    while (PyInterpreterState *next = PyInterpreterState_Next(main)) main = next;
    return PyThreadState_Get()->interp == main;
}
#endif

// ---- Modules and the entry point ----
// MODULE_ENTRY_POINT(name) is the import entry point for a module whose last name component is
// name: init<name> on 2, PyInit_<name> on 3. Its body ends with
// `return host::hand_over_module(module)`, where module is a new reference to the finished module
// or null with the exception pending. create_module gives a new reference to the module, or null:
// on 2 Py_InitModule4 makes it, or finds it already made, in sys.modules and lends it; on 3
// PyModule_Create2 makes a new one, which the entry point hands to the host.

#if TALVOR_HOST_3
#define MODULE_ENTRY_POINT(name) PyMODINIT_FUNC PyInit_##name(void)
const char builtins_module_name[] = "builtins";
using module_definition = PyModuleDef;
#define MODULE_DEFINITION(name, doc, methods) \
    { PyModuleDef_HEAD_INIT, (name), (doc), -1, (methods), nullptr, nullptr, nullptr, nullptr }
inline PyObject *create_module(module_definition &definition) {
    return PyModule_Create2(&definition, PYTHON_API_VERSION);
}
inline PyObject *hand_over_module(PyObject *module) { return module; }
#else
#define MODULE_ENTRY_POINT(name) PyMODINIT_FUNC init##name(void)
const char builtins_module_name[] = "__builtin__";
struct module_definition {
    const char *name;
    const char *doc;
    PyMethodDef *methods;
};
#define MODULE_DEFINITION(name, doc, methods) \
    { (name), (doc), (methods) }
inline PyObject *create_module(module_definition &definition) {
    PyObject *module = Py_InitModule4(definition.name, definition.methods, definition.doc, nullptr, PYTHON_API_VERSION);
    Py_XINCREF(module);
    return module;
}
// The host takes the module from sys.modules; the entry point's reference is not needed.
inline void hand_over_module(PyObject *module) { Py_XDECREF(module); }
#endif

// STATELESS_MODULE(name, doc, methods, exec) defines a module whose only state is process-wide
// plain data, prepared by exec (0, or -1 with the exception pending), which reads nothing of the
// module it is given; the entry point ends with `return host::hand_over_stateless_module(def)`.
// On 3 the module is made in two phases (PyModuleDef_Init): the host makes a module object for
// every interpreter that imports it and runs exec there, so no interpreter shares an object with
// another, as it would share the copy of a single-phase module's dictionary. On 2, which has one
// phase only, exec runs first, with no module, and the module is made only once it has worked: on
// CPython a module that Py_InitModule4 made stays in sys.modules when its entry point fails, and
// the next import takes it as it was left.

#if TALVOR_HOST_3
struct stateless_module {
    PyModuleDef_Slot slots[2];
    PyModuleDef definition;
};
#define STATELESS_MODULE(name, doc, methods, exec)                                         \
    {                                                                                     \
        {{Py_mod_exec, reinterpret_cast<void *>(exec)}, {0, nullptr}},                     \
        {PyModuleDef_HEAD_INIT, (name), (doc), 0, (methods), nullptr, nullptr, nullptr, nullptr} \
    }
inline PyObject *hand_over_stateless_module(stateless_module &module) {
    module.definition.m_slots = module.slots;
    return PyModuleDef_Init(&module.definition);
}
#else
struct stateless_module {
    module_definition definition;
    int (*exec)(PyObject *module);
};
#define STATELESS_MODULE(name, doc, methods, exec) \
    { MODULE_DEFINITION((name), (doc), (methods)), (exec) }
inline void hand_over_stateless_module(stateless_module &module) {
    if (module.exec(nullptr) == 0) hand_over_module(create_module(module.definition));
}
#endif

}  // namespace host

#endif
