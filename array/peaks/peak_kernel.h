// The peak test that a windowed filter routine calls once per output element.
//
// The filter routine gathers the samples under its footprint into one contiguous window of
// doubles and calls _kernel_function with the window, its length, a result slot and the
// kernel_params block it was handed as user data. The kernel writes 1.0 into the slot when the
// window's middle sample is a peak and +0.0 otherwise. It depends on nothing but the C++
// standard library, so it builds and tests without any interpreter.
#ifndef TALVOR_ARRAY_PEAKS_PEAK_KERNEL_H
#define TALVOR_ARRAY_PEAKS_PEAK_KERNEL_H

#include <cstddef>
#include <cstdint>

extern "C" {

// The parameter block, read by the kernel and never written after it is filled: exactly two
// doubles in native byte order, because that is all a caller outside the module may assume.
struct kernel_params {
    double threshold;  // the middle sample must be at least this (NaN lets every sample pass)
    double fpeak;      // widest plateau allowed, counted in equal neighbouring pairs
};

static_assert(sizeof(kernel_params) == 2 * sizeof(double), "kernel_params is two doubles");
static_assert(offsetof(kernel_params, threshold) == 0, "threshold is element 0");
static_assert(offsetof(kernel_params, fpeak) == sizeof(double), "fpeak is element 1");

// The per-window callback in the form the filter routine calls it:
// int (double *window, intptr_t length, double *result, void *user_data).
// Always returns 1. A length below 1 reads nothing and writes +0.0.
int _kernel_function(double *window, intptr_t length, double *result, void *user_data);

}  // extern "C"

#endif
