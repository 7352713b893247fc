// The kernel's two parameters read from the caller's objects: threshold as a C double, fpeak as
// a 32-bit int. kernel_peak_function and the whole-array module both read them here, so that a
// number gives the same block, and a bad one the same error, whichever module it is given to.
#ifndef TALVOR_ARRAY_PEAKS_PARAMETER_CONVERSION_H
#define TALVOR_ARRAY_PEAKS_PARAMETER_CONVERSION_H

#include <cstdint>

#include "host.h"

// The host's float conversion (PyFloat_AsDouble): threshold, and any other number read as a C
// double. false with the conversion's exception pending; -1.0 without one is a number like any.
bool read_double(PyObject *object, double *value);

// fpeak: ints read directly, exact text refused rather than parsed, anything else through the
// host's int conversion; a result beyond 32 bits is an OverflowError. false with the exception
// pending.
bool read_fpeak(PyObject *object, int32_t *value);

#endif
