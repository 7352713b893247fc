// talvor.array.peaks._kernels: the host side of the native peak test.
//
// The roles, in the order they act:
//   entry point           init_kernels on 2, PyInit__kernels on 3: the host calls it once at
//                         import; it makes the module-wide objects and binds
//                         kernel_peak_function in the module.
//   kernel_peak_function  called by the user as kernel_peak_function(threshold=0.0, fpeak=1);
//                         binds and converts the arguments and returns a capsule that holds
//                         _kernel_function, with a kernel_params block as its context.
//   filter routine        outside the module: takes the kernel's address out of the capsule and
//                         calls it once per window with the context as user data, holding a
//                         reference to the capsule while it does.
//   _destructor_cap       run by the host when the capsule's last reference goes: frees the block.
//
// Every failure that can reach the host records its place in error_location, pushes a traceback
// entry naming the failing function and its source line, releases what it holds and returns its
// failure result. All of this runs under the interpreter's lock; only the kernel runs without it.
#include "kernels_internal.h"

#include <cstdlib>
#include <cstring>

#include "peak_kernel.h"

const char source_file_name[] = "talvor/array/peaks/kernels";
const char runtime_support_module_name[] = "_extension_runtime";

failure_location error_location = {nullptr, 0, 0};

PyObject *kernels_module = nullptr;
PyObject *kernels_module_dict = nullptr;
PyObject *builtins_module = nullptr;
PyObject *runtime_support_module = nullptr;
PyObject *empty_tuple = nullptr;
PyObject *empty_bytes = nullptr;
PyObject *name_cline_in_traceback = nullptr;
PyObject *name_fpeak = nullptr;
PyObject *name_kernel_peak_function = nullptr;
PyObject *name_main = nullptr;
PyObject *name_name = nullptr;
PyObject *name_qualified_module = nullptr;
PyObject *name_test = nullptr;
PyObject *name_threshold = nullptr;

// An embedding program may set this before the import to make the module call itself __main__.
int32_t kernels_module_is_main = 0;

namespace {

const char function_name[] = "kernel_peak_function";
const char qualified_function_name[] = "talvor.array.peaks._kernels.kernel_peak_function";
const char qualified_destructor_name[] = "talvor.array.peaks._kernels._destructor_cap";
const char startup_name[] = "init talvor.array.peaks._kernels";

// The source lines that traceback entries show.
enum : int32_t {
    startup_line = 2,
    destructor_line = 76,
    binding_line = 80,
    allocation_line = 87,
    capsule_line = 93,
    context_line = 97,
};

// Takes a reference of the module's own to an object that the host only lent.
PyObject *keep(PyObject *borrowed) {
    Py_XINCREF(borrowed);
    return borrowed;
}

void record_failure(int32_t source_line, int32_t implementation_line) {
    error_location = {source_file_name, source_line, implementation_line};
}

// The common part of every failure exit of kernel_peak_function, once its exception is pending.
void report_call_failure(int32_t source_line, int32_t implementation_line) {
    record_failure(source_line, implementation_line);
    push_traceback_entry(qualified_function_name, implementation_line, source_line, source_file_name);
}
#define CALL_FAILED(source_line) report_call_failure((source_line), __LINE__)

// Releases an object while the pending exception is kept aside, so that whatever the release
// runs (a destructor) neither sees nor consumes it.
void release_keeping_exception(PyObject *object) {
    host::exception_aside pending;
    Py_DECREF(object);
}

}  // namespace

// ---- The handle: a capsule that carries the kernel and its parameter block ----

PyObject *make_kernel_handle(double threshold, int32_t fpeak) {
    auto *data = static_cast<kernel_params *>(std::malloc(sizeof(kernel_params)));
    if (!data) {
        PyErr_NoMemory();
        CALL_FAILED(allocation_line);
        return nullptr;
    }
    data->threshold = threshold;
    data->fpeak = fpeak;  // exact: a double holds every 32-bit integer

    PyObject *result = PyCapsule_New(reinterpret_cast<void *>(&_kernel_function), nullptr, _destructor_cap);
    if (!result) {
        CALL_FAILED(capsule_line);
        std::free(data);
        return nullptr;
    }
    if (PyCapsule_SetContext(result, data) == -1) {
        CALL_FAILED(context_line);
        release_keeping_exception(result);  // its destructor finds no context and frees nothing
        std::free(data);
        return nullptr;
    }
    return result;
}

namespace {

// A destructor cannot pass its own failure on: it is shown in full, then as unraisable here.
void report_unraisable() {
    record_failure(destructor_line, __LINE__);
    const host::raised_exception failure = host::take_raised();
    host::add_reference(failure);
    host::put_back(failure);  // hands over the first set of references
    PyErr_PrintEx(1);
    owned_ref context_name(host::text_from(qualified_destructor_name));
    host::put_back(failure);  // the second set; drops a failure of the line above
    PyErr_WriteUnraisable(context_name ? context_name.get() : Py_None);
}

}  // namespace

// The host may destroy a capsule at any moment, also while an exception of its holder is on its
// way (a capsule dropped while that exception unwinds a frame). That exception is not the
// destructor's: it is kept aside meanwhile and left exactly as it was found.
extern "C" void _destructor_cap(PyObject *capsule) {
    host::exception_aside holders;
    void *context = PyCapsule_GetContext(capsule);
    if (!context && PyErr_Occurred()) {
        report_unraisable();
        return;
    }
    std::free(context);
}

// ---- kernel_peak_function(threshold=0.0, fpeak=1): binding and conversion ----

namespace {

enum { threshold_slot, fpeak_slot, parameter_count };

// The parameter names in positional order; the names themselves are made at start-up.
PyObject *const *const parameter_names[parameter_count] = {&name_threshold, &name_fpeak};

// The index in [first, end) of the parameter that a keyword key names, -1 when it names none of
// them, -2 when a comparison failed (its exception is pending).
int find_parameter(PyObject *key, int first, int end) {
    for (int i = first; i < end; ++i) {
        PyObject *name = *parameter_names[i];
        if (key == name) return i;
        const int order = host::compare_key(name, key);
        if (order == 0) return i;
        if (order < 0 && PyErr_Occurred()) return -2;
    }
    return -1;
}

enum keyword_fault { multiple_values, unexpected_keyword };

// Raises the TypeError for a key that names a parameter already given, or none at all.
int raise_keyword_error(keyword_fault fault, PyObject *key) {
    owned_ref holder;
    const auto shown_key = host::key_for_message(key, holder);
    if (fault == multiple_values) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%" KEY_CONVERSION "'",
                     function_name, shown_key);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200" KEY_CONVERSION "'",
                     function_name, shown_key);
    }
    return -1;
}

// Ends a walk over the dictionary at a faulty key: -1. The walk is still run to its end, because
// PyPy keeps the state of a PyDict_Next walk until the walk has seen the last entry and loses
// it, memory and all, when the walk is left early.
int abandon_walk(PyObject *kwds, Py_ssize_t position) {
    PyObject *key, *value;
    while (PyDict_Next(kwds, &position, &key, &value)) {
    }
    return -1;
}

// The slow road, taken only when a keyword was left unmatched by the direct lookups: every key
// is matched by identity, then by content; the first faulty key in the host's order is reported.
// The key is held while it is examined, since comparing it may run the default codec.
int walk_keywords(PyObject *kwds, int positional, owned_ref *slots) {
    Py_ssize_t position = 0;
    PyObject *borrowed_key, *value;
    while (PyDict_Next(kwds, &position, &borrowed_key, &value)) {
        if (!host::is_keyword_text(borrowed_key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return abandon_walk(kwds, position);
        }
        owned_ref key(keep(borrowed_key));
        owned_ref bound(keep(value));
        const int open = find_parameter(key.get(), positional, parameter_count);
        if (open == -2) return abandon_walk(kwds, position);
        if (open >= 0) {
            slots[open].reset(bound.release());
            continue;
        }
        const int taken = find_parameter(key.get(), 0, positional);
        if (taken == -2) return abandon_walk(kwds, position);
        raise_keyword_error(taken >= 0 ? multiple_values : unexpected_keyword, key.get());
        return abandon_walk(kwds, position);
    }
    return 0;
}

// Fills the slots of parameters not given positionally; 0, or -1 with an exception pending.
// Each value is held from the moment it is found: a colliding key's __eq__ may delete it from
// the dictionary during the next lookup.
int bind_keywords(PyObject *kwds, int positional, owned_ref *slots) {
    // Called from C, a function may be handed any mapping; the host fails such a call as a bad
    // internal call.
    if (!PyDict_Check(kwds)) {
        PyErr_BadInternalCall();
        return -1;
    }
    Py_ssize_t remaining = PyDict_Size(kwds);
    for (int i = positional; i < parameter_count && remaining > 0; ++i) {
        PyObject *value = host::dict_lookup(kwds, *parameter_names[i]);
        if (value) {
            slots[i].reset(keep(value));
            --remaining;
        } else if (PyErr_Occurred()) {
            return -1;
        }
    }
    return remaining > 0 ? walk_keywords(kwds, positional, slots) : 0;
}

// Narrows a host integer to 32 bits; -1 with an exception pending on failure.
int32_t narrow_integer(PyObject *integer) {
    const long value = host::integer_value(integer);
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int32_t>(value);  // -1 from a failed PyLong_AsLong keeps its exception
}

// fpeak's conversion. Integers are read directly; exact text is refused rather than parsed;
// anything else goes through the host's number protocol.
int32_t convert_fpeak(PyObject *object) {
    if (host::is_integer(object)) return narrow_integer(object);
    if (!host::is_exact_text(object)) {
        owned_ref number(host::number_as_integer(object));
        if (number) {
            if (host::is_integer(number.get())) return narrow_integer(number.get());
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(number.get())->tp_name);
            return -1;
        }
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
}

}  // namespace

PyObject *_kernel_peak_function(PyObject * /*self*/, PyObject *args, PyObject *kwds) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > parameter_count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function_name, "at most", static_cast<Py_ssize_t>(parameter_count), "s", positional);
        CALL_FAILED(binding_line);
        return nullptr;
    }
    // Every bound value is held until the call ends: converting one runs user code (__float__,
    // __int__) that may drop the caller's last reference to the other, even clear the caller's
    // own ** dictionary, which the host passes on as it is.
    owned_ref slots[parameter_count];
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i].reset(keep(PyTuple_GET_ITEM(args, i)));
    if (kwds && bind_keywords(kwds, static_cast<int>(positional), slots) < 0) {
        CALL_FAILED(binding_line);
        return nullptr;
    }

    double threshold = 0.0;
    if (slots[threshold_slot]) {
        threshold = PyFloat_AsDouble(slots[threshold_slot].get());
        if (threshold == -1.0 && PyErr_Occurred()) {
            CALL_FAILED(binding_line);
            return nullptr;
        }
    }
    int32_t fpeak = 1;
    if (slots[fpeak_slot]) {
        fpeak = convert_fpeak(slots[fpeak_slot].get());
        if (fpeak == -1 && PyErr_Occurred()) {
            CALL_FAILED(binding_line);
            return nullptr;
        }
    }
    return make_kernel_handle(threshold, fpeak);
}

// ---- Start-up ----

namespace {

PyMethodDef kernel_peak_function_def = {
    function_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&_kernel_peak_function)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef no_module_methods[] = {{nullptr, nullptr, 0, nullptr}};
host::module_definition kernels_module_definition = MODULE_DEFINITION("_kernels", nullptr, no_module_methods);

struct name_entry {
    PyObject **object;
    const char *text;
};
const name_entry name_table[] = {
    {&name_cline_in_traceback, "cline_in_traceback"},
    {&name_fpeak, "fpeak"},
    {&name_kernel_peak_function, "kernel_peak_function"},
    {&name_main, "__main__"},
    {&name_name, "__name__"},
    {&name_qualified_module, "talvor.array.peaks._kernels"},
    {&name_test, "__test__"},
    {&name_threshold, "threshold"},
};

bool startup_failed(int32_t source_line, int32_t implementation_line) {
    record_failure(source_line, implementation_line);
    return false;
}
#define STARTUP_FAILED(source_line) startup_failed((source_line), __LINE__)

// The host must be the line the module was compiled for; another one only earns a warning,
// unless the warning filters turn it into an error (false, with that exception pending).
bool accept_host_version() {
    host::version_texts versions;
    host::read_versions(versions, Py_GetVersion());
    if (host::same_version(versions)) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", versions.built,
                  "talvor.array.peaks._kernels", versions.running);
    return PyErr_WarnEx(nullptr, message, 1) >= 0;
}

// Start-up may run more than once in a process (the library loaded again under another spelling
// of its path) while functions bound by an earlier start-up live on and read the module-wide
// objects. So each of them is made by the first start-up that gets to it and then kept: a later
// start-up reuses it, never nulls or replaces it, and takes no second reference to it.
bool made_once(PyObject *&object, PyObject *(*make)()) {
    if (!object) object = make();
    return object != nullptr;
}

// Puts a new reference in a module-wide place, then gives up the one it held.
void replace(PyObject *&place, PyObject *object) {
    PyObject *old = place;
    place = object;
    Py_XDECREF(old);
}

bool make_names() {
    for (const name_entry &name : name_table) {
        if (*name.object) continue;
        owned_ref made(host::interned_text(name.text));
        if (!made || PyObject_Hash(made.get()) == -1) return false;
        *name.object = made.release();
    }
    return true;
}

// Binds a new object in the module's dictionary and drops start-up's own reference to it.
bool bind_in_module(PyObject *dict, PyObject *key, PyObject *value) {
    const bool bound = PyDict_SetItem(dict, key, value) == 0;
    Py_DECREF(value);
    return bound;
}

// The steps of start-up. This start-up's module is held in module, and its dictionary (borrowed
// from it) in dict, as far as they were made: what a failure reports depends on them.
bool start_up(owned_ref &module, PyObject *&dict) {
    if (!accept_host_version()) return STARTUP_FAILED(startup_line);
    if (!made_once(empty_tuple, [] { return PyTuple_New(0); })) return STARTUP_FAILED(startup_line);
    if (!made_once(empty_bytes, [] { return host::bytes_from("", 0); })) return STARTUP_FAILED(startup_line);
    module.reset(host::create_module(kernels_module_definition));
    if (!module) return STARTUP_FAILED(startup_line);
    dict = PyModule_GetDict(module.get());
    if (!dict) return STARTUP_FAILED(startup_line);
    replace(kernels_module_dict, keep(dict));  // the globals of the entries pushed from now on
    if (!made_once(builtins_module, [] { return keep(PyImport_AddModule(host::builtins_module_name)); })) {
        return STARTUP_FAILED(startup_line);
    }
    if (!made_once(runtime_support_module, [] { return keep(PyImport_AddModule(runtime_support_module_name)); })) {
        return STARTUP_FAILED(startup_line);
    }
    if (PyObject_SetAttrString(module.get(), "__builtins__", builtins_module) < 0) return STARTUP_FAILED(startup_line);
    if (!make_names()) return STARTUP_FAILED(startup_line);
    if (kernels_module_is_main && PyObject_SetAttr(module.get(), name_name, name_main) < 0) {
        return STARTUP_FAILED(startup_line);
    }

    PyObject *function = PyCFunction_NewEx(&kernel_peak_function_def, nullptr, name_qualified_module);
    if (!function) return STARTUP_FAILED(binding_line);
    if (!bind_in_module(dict, name_kernel_peak_function, function)) return STARTUP_FAILED(binding_line);
    PyObject *test_dict = PyDict_New();
    if (!test_dict) return STARTUP_FAILED(startup_line);
    if (!bind_in_module(dict, name_test, test_dict)) return STARTUP_FAILED(startup_line);
    return true;
}

// The module of this start-up, a new reference; null with the exception pending if it failed.
// The module-wide objects belong to the main interpreter, which lives as long as the process:
// another interpreter would leave them behind, dead, when it ends. So a start-up anywhere else
// is refused before it changes anything; an interpreter that imports the module after the main
// one gets the host's copy of it without a start-up.
PyObject *start_module() {
    if (!host::in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, "module talvor.array.peaks._kernels does not support loading in subinterpreters");
        return nullptr;
    }
    owned_ref module;
    PyObject *dict = nullptr;
    if (start_up(module, dict)) {
        replace(kernels_module, module.release());
        return keep(kernels_module);
    }
    if (module) {
        if (dict) {
            push_traceback_entry(startup_name, error_location.implementation_line, error_location.source_line,
                                 error_location.file);
        }
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, startup_name);
    }
    return nullptr;
}

}  // namespace

MODULE_ENTRY_POINT(_kernels) { return host::hand_over_module(start_module()); }
