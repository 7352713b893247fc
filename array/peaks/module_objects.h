// The module-wide objects: one record of the references that start-up makes and that live for
// the rest of the process, and the making of each. The traceback entries, the argument binding
// and start-up read them here; only start-up makes them.
#ifndef TALVOR_ARRAY_PEAKS_MODULE_OBJECTS_H
#define TALVOR_ARRAY_PEAKS_MODULE_OBJECTS_H

#include "host.h"
// QUALIFIED_MODULE_NAME and FUNCTION_NAME: the texts of names.qualified_module and
// names.kernel_peak_function, and the parts of every qualified name that messages and traceback
// entries show.
#include "module_names.h"

// The interpreter-wide module that carries the cline_in_traceback switch. Its name is fixed and
// owes nothing to this module, so every extension that looks for the switch finds the same one.
inline constexpr char runtime_support_module_name[] = "_extension_runtime";

// The interned name objects, each made from the text of its field's name (main: "__main__",
// name: "__name__", qualified_module: QUALIFIED_MODULE_NAME, test: "__test__").
struct module_names {
    PyObject *cline_in_traceback;
    PyObject *fpeak;
    PyObject *kernel_peak_function;
    PyObject *main;
    PyObject *name;
    PyObject *qualified_module;
    PyObject *test;
    PyObject *threshold;
};

// Every reference is owned by the record. All are null until a start-up has made them. Each is
// made once, by the first start-up that gets to it, except these two: module is the module of
// the latest start-up that succeeded (a failed one drops its own), and module_dict the dictionary
// of the latest start-up that got one.
struct module_objects {
    PyObject *module;
    PyObject *module_dict;
    PyObject *builtins;
    PyObject *runtime_support;
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    module_names names;
};

// The record. All of it belongs to the main interpreter, the only one in which start-up runs.
module_objects &module_wide();

// The making, in the order of start-up. Each step that can fail gives false with the host's
// exception pending, if the host set one.
//
// Start-up may run more than once in a process (the library loaded again under another spelling
// of its path) while functions bound by an earlier start-up live on and read these objects. So a
// later start-up reuses each object an earlier one made, never nulls or replaces it, and takes
// no second reference to it.
bool make_empty_tuple();
bool make_empty_bytes();
void keep_module_dict(PyObject *dict);  // borrowed from its module; the globals of later entries
bool find_builtins();
bool find_runtime_support();
bool make_names();
void keep_module(PyObject *module);  // takes over a new reference

#endif
