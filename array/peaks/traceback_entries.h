// Failure locations and traceback entries: where the last failure happened, and the entry that
// every failure passed to the host adds to its exception's traceback, so that the traceback names
// the failing native function and the line of its failing statement.
#ifndef TALVOR_ARRAY_PEAKS_TRACEBACK_ENTRIES_H
#define TALVOR_ARRAY_PEAKS_TRACEBACK_ENTRIES_H

#include <cstdint>

#include "module_objects.h"

// The path that traceback entries show for the module's source and its implementation files. Like
// the entry lines below it is an interface value, the name of the module's source as callers'
// tracebacks show it, and names no file of this tree.
inline constexpr char source_file_name[] = "talvor/array/peaks/kernels";

// The source lines that entries show. They are interface values of the module, the same on
// every host and for every build, that callers' tracebacks show and tests compare: they are not
// lines of these files and do not move when the code does.
enum entry_line : int32_t {
    startup_line = 2,      // start-up, but for binding the function
    destructor_line = 76,  // the destructor's own failure
    binding_line = 80,     // kernel_peak_function's binding and conversion; start-up binding it
    allocation_line = 87,  // the parameter block
    capsule_line = 93,     // the capsule
    context_line = 97,     // attaching the block
};

// Where the last failure happened. Empty at load, overwritten by every failure, never cleared.
struct failure_location {
    const char *file;
    int32_t source_line;          // the line tracebacks show
    int32_t implementation_line;  // the failing statement's line in its own file
};
failure_location &error_location();
void record_failure(int32_t source_line, int32_t implementation_line);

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
code_object_cache_record &code_object_cache();

// Adds an entry for function_name at source_line to the pending exception's traceback. Never
// fails: if the entry cannot be made, whatever the host left pending stays pending. The cache
// keeps function_name itself, so it must be constant text.
void push_traceback_entry(const char *function_name, int32_t implementation_line,
                          int32_t source_line, const char *file_name);

// Records the place and pushes the entry for it, as a failure exit does once its exception is
// pending.
void report_failure(const char *function_name, int32_t source_line, int32_t implementation_line);

#endif
