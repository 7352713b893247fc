// The argument binding of kernel_peak_function(threshold=0.0, fpeak=1): what the host calls.
#ifndef TALVOR_ARRAY_PEAKS_ARGUMENT_BINDING_H
#define TALVOR_ARRAY_PEAKS_ARGUMENT_BINDING_H

#include "capsule.h"

// The function's name, in the method definition and in every message of its binding.
inline constexpr char function_name[] = FUNCTION_NAME;

// Binds and converts the arguments (a tuple and a keyword dictionary or null, all borrowed) and
// returns the capsule; null with an exception pending and the entry pushed.
PyObject *_kernel_peak_function(PyObject *self, PyObject *args, PyObject *kwds);

#endif
