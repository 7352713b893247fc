// The kernel: _kernel_function, which the filter routine calls once per window, takes the road
// of the window's length. The roads, and their map (the rule's one statement and the tests that
// pin every road to it, how the tolerance enters, a road for each length, how to change the rule)
// open peak_roads.h; why they are built as they are is in peak_kernel.md.
#include "peak_roads.h"


extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
#if TALVOR_SSE2_KERNEL
    // One unsigned comparison tells the lengths 0 to 7 from all others, and one indirect jump
    // reaches the road of each (peak_kernel.md, "The dispatch").
    if (static_cast<uintptr_t>(length) < shortest_wide) {
        return roads_by_length[length](window, length, result, user_data);
    }
    return wide_road(window, length, result, user_data);
#else
    if (length < 1) return store_verdict(result, false);
    return plain_road(window, length, result, *static_cast<const kernel_params *>(user_data));
#endif
}
