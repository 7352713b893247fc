// What the files of the host module share with each other and with the module's own tests.
// Nothing here is visible to the host: the shipped module exports only its entry point and
// kernels_module_is_main.
#ifndef TALVOR_ARRAY_PEAKS_KERNELS_INTERNAL_H
#define TALVOR_ARRAY_PEAKS_KERNELS_INTERNAL_H

#include "host.h"

#include <cstdint>

// The path that traceback entries show for the module's source and implementation file.
extern const char source_file_name[];

// The interpreter-wide module that carries the cline_in_traceback switch. Its name is fixed and
// owes nothing to this module, so every extension that looks for the switch finds the same one.
extern const char runtime_support_module_name[];

// Where the last failure happened. Empty at load, overwritten by every failure, never cleared.
struct failure_location {
    const char *file;
    int32_t source_line;          // the line tracebacks show
    int32_t implementation_line;  // the failing statement's line in the implementation file
};
extern failure_location error_location;

// Module-wide objects, made by start-up and kept for the life of the process. All are null
// until a start-up has made them. Each is made once, by the first start-up that gets to it,
// except these two: kernels_module is the module of the latest start-up that succeeded (a failed
// one drops its own), and kernels_module_dict the dictionary of the latest start-up that got one.
extern PyObject *kernels_module;
extern PyObject *kernels_module_dict;
extern PyObject *builtins_module;
extern PyObject *runtime_support_module;
extern PyObject *empty_tuple;
extern PyObject *empty_bytes;
extern PyObject *name_cline_in_traceback;
extern PyObject *name_fpeak;
extern PyObject *name_kernel_peak_function;
extern PyObject *name_main;
extern PyObject *name_name;
extern PyObject *name_qualified_module;
extern PyObject *name_test;
extern PyObject *name_threshold;

// Synthetic code objects of earlier traceback entries, sorted by key, so that a place that
// fails again costs a binary search and a frame. Never shrunk or freed. Two functions that fail
// at the same source line share a key; the entry then holds the code object of the one that
// failed last, so that every entry names the function that failed.
struct code_object_cache_entry {
    PyCodeObject *code;  // owned
    int32_t key;         // -implementation line when that line is shown, else the source line
    const char *function_name;  // whose entry the code object names
};
struct code_object_cache_record {
    int32_t count;
    int32_t capacity;  // a multiple of 64
    code_object_cache_entry *entries;  // PyMem_Malloc'd, grown with PyMem_Realloc
};
extern code_object_cache_record code_object_cache;

// Adds an entry for function_name at source_line to the pending exception's traceback. Never
// fails: if the entry cannot be made, whatever the host left pending stays pending. The cache
// keeps function_name itself, so it must be constant text.
void push_traceback_entry(const char *function_name, int32_t implementation_line,
                          int32_t source_line, const char *file_name);

// The second half of kernel_peak_function: the capsule for already converted arguments.
PyObject *make_kernel_handle(double threshold, int32_t fpeak);

// The host-facing entry of kernel_peak_function: binds and converts the arguments.
PyObject *_kernel_peak_function(PyObject *self, PyObject *args, PyObject *kwds);

extern "C" {
void _destructor_cap(PyObject *capsule);
extern int32_t kernels_module_is_main;
MODULE_ENTRY_POINT(_kernels);
}

#endif
