// The capsule that kernel_peak_function returns, which carries the kernel and, as its context,
// the call's parameter block (kernel_params); and the capsule's destructor.
#ifndef TALVOR_ARRAY_PEAKS_CAPSULE_H
#define TALVOR_ARRAY_PEAKS_CAPSULE_H

#include <cstdint>

#include "traceback_entries.h"

// The name that the entries of kernel_peak_function's failures show, whichever half fails.
inline constexpr char qualified_function_name[] = QUALIFIED_MODULE_NAME "." FUNCTION_NAME;

// The failure exit of kernel_peak_function, once its exception is pending: the place, with the
// failing statement's own line, and the entry.
#define CALL_FAILED(source_line) report_failure(qualified_function_name, (source_line), __LINE__)

// The second half of kernel_peak_function: a new capsule for already converted arguments, or
// null with an exception pending and the entry pushed.
PyObject *new_capsule(double threshold, int32_t fpeak);

// Run by the host when a capsule's last reference goes: frees its block.
extern "C" void _destructor_cap(PyObject *capsule);

#endif
