// The module _kernels (QUALIFIED_MODULE_NAME): the host side of the native peak test, and in this
// file its start-up.
//
// The roles, in the order they act:
//   entry point           init_kernels on 2, PyInit__kernels on 3, in this file: the host calls it
//                         once at import; it makes the module-wide objects (module_objects) and
//                         binds kernel_peak_function in the module.
//   kernel_peak_function  called by the user as kernel_peak_function(threshold=0.0, fpeak=1);
//                         binds and converts the arguments (argument_binding) and returns a
//                         capsule that holds _kernel_function, with a kernel_params block as its
//                         context (capsule).
//   filter routine        outside the module: takes the kernel's address out of the capsule and
//                         calls it once per window with the context as user data, holding a
//                         reference to the capsule while it does.
//   _destructor_cap       run by the host when the capsule's last reference goes: frees the block.
//
// Every failure that can reach the host records its place in error_location, pushes a traceback
// entry naming the failing function and its source line (traceback_entries), releases what it
// holds and returns its failure result. All of this runs under the interpreter's lock; only the
// kernel runs without it.
#include "kernels_module.h"

int32_t kernels_module_is_main = 0;

namespace {

const char startup_name[] = "init " QUALIFIED_MODULE_NAME;

PyMethodDef kernel_peak_function_def = {
    function_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&_kernel_peak_function)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef no_module_methods[] = {{nullptr, nullptr, 0, nullptr}};
host::module_definition kernels_module_definition = MODULE_DEFINITION("_kernels", nullptr, no_module_methods);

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
                  QUALIFIED_MODULE_NAME, versions.running);
    return PyErr_WarnEx(nullptr, message, 1) >= 0;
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
    const module_objects &objects = module_wide();
    const module_names &names = objects.names;
    if (!accept_host_version()) return STARTUP_FAILED(startup_line);
    if (!make_empty_tuple()) return STARTUP_FAILED(startup_line);
    if (!make_empty_bytes()) return STARTUP_FAILED(startup_line);
    module.reset(host::create_module(kernels_module_definition));
    if (!module) return STARTUP_FAILED(startup_line);
    dict = PyModule_GetDict(module.get());
    if (!dict) return STARTUP_FAILED(startup_line);
    keep_module_dict(dict);
    if (!find_builtins()) return STARTUP_FAILED(startup_line);
    if (!find_runtime_support()) return STARTUP_FAILED(startup_line);
    if (PyObject_SetAttrString(module.get(), "__builtins__", objects.builtins) < 0) return STARTUP_FAILED(startup_line);
    if (!make_names()) return STARTUP_FAILED(startup_line);
    if (kernels_module_is_main && PyObject_SetAttr(module.get(), names.name, names.main) < 0) {
        return STARTUP_FAILED(startup_line);
    }

    PyObject *function = PyCFunction_NewEx(&kernel_peak_function_def, nullptr, names.qualified_module);
    if (!function) return STARTUP_FAILED(binding_line);
    if (!bind_in_module(dict, names.kernel_peak_function, function)) return STARTUP_FAILED(binding_line);
    PyObject *test_dict = PyDict_New();
    if (!test_dict) return STARTUP_FAILED(startup_line);
    if (!bind_in_module(dict, names.test, test_dict)) return STARTUP_FAILED(startup_line);
    return true;
}

// The module of this start-up, a new reference; null with the exception pending if it failed.
// The module-wide objects belong to the main interpreter, which lives as long as the process:
// another interpreter would leave them behind, dead, when it ends. So a start-up anywhere else
// is refused before it changes anything; an interpreter that imports the module after the main
// one gets the host's copy of it without a start-up.
PyObject *start_module() {
    if (!host::in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "module " QUALIFIED_MODULE_NAME " does not support loading in subinterpreters");
        return nullptr;
    }
    owned_ref module;
    PyObject *dict = nullptr;
    if (start_up(module, dict)) {
        keep_module(module.release());
        return keep(module_wide().module);
    }
    if (module) {
        if (dict) {
            const failure_location &place = error_location();
            push_traceback_entry(startup_name, place.implementation_line, place.source_line, place.file);
        }
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, startup_name);
    }
    return nullptr;
}

}  // namespace

MODULE_ENTRY_POINT(_kernels) { return host::hand_over_module(start_module()); }
