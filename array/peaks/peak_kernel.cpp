#include "peak_roads.h"


extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
#if TALVOR_SSE2_KERNEL
    // The length is the same for every call of one filter run, so these branches are predicted.
    // One unsigned comparison tells the lengths 0 to 7 from all others, and one indirect jump
    // reaches the road of each: a chain of compares would put a taken jump more on the way to
    // all but one of them.
    if (static_cast<uintptr_t>(length) < shortest_wide) return short_roads[length](window, length, result, user_data);
    return wide_road(window, length, result, user_data);
#else
    if (length < 1) return store_verdict(result, false);
    return plain_road(window, length, result, *static_cast<const kernel_params *>(user_data));
#endif
}
