// A stand-in with the kernel's signature that does no peak test: it copies the middle sample.
// Timed beside the real kernel, it carries every cost that is not the peak test itself (the call
// through a pointer, the filter routine's gathering of the window), so the difference between
// the two is what the test costs.
#include <cstdint>

extern "C" int _trivial_kernel_function(double *window, intptr_t length, double *result, void *) {
    *result = length >= 1 ? window[length / 2] : 0.0;
    return 1;
}
