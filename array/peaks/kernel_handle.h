// The kernel handle: the capsule that kernel_peak_function returns, which carries the kernel and,
// as its context, the kernel_params block of the call; and the capsule's destructor.
#ifndef TALVOR_ARRAY_PEAKS_KERNEL_HANDLE_H
#define TALVOR_ARRAY_PEAKS_KERNEL_HANDLE_H

#include <cstdint>

#include "traceback_entries.h"

// The name that the entries of kernel_peak_function's failures show, whichever half fails.
inline constexpr char qualified_function_name[] = "talvor.array.peaks._kernels.kernel_peak_function";

// The failure exit of kernel_peak_function, once its exception is pending: the place, with the
// failing statement's own line, and the entry.
#define CALL_FAILED(source_line) report_failure(qualified_function_name, (source_line), __LINE__)

// The second half of kernel_peak_function: a new capsule for already converted arguments, or
// null with an exception pending and the entry pushed.
PyObject *make_kernel_handle(double threshold, int32_t fpeak);

// Run by the host when a capsule's last reference goes: frees its block.
extern "C" void _destructor_cap(PyObject *capsule);

#endif
