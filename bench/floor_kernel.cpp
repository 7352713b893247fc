// A stand-in with the kernel's signature that does the least any peak test must do: read every
// sample of the window once. It ORs the samples' bit patterns and writes 1.0 when any bit is set,
// +0.0 otherwise, without a branch on the data. A kernel that looks at the whole window cannot
// cost less than this, so its time inside the filter routine is the floor that the peak kernel
// is measured against.
//
// Each sample is read with its own 8-byte load: the filter routine has just stored the samples
// one by one, and a wider load that spans two of those stores is not forwarded from them. The
// file is built without the vectoriser for that reason (bench/CMakeLists.txt).
#include <cstdint>
#include <cstring>

extern "C" int _floor_kernel_function(double *window, intptr_t length, double *result, void *) {
    uint64_t seen = 0;
    for (intptr_t i = 0; i < length; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &window[i], sizeof bits);
        seen |= bits;
    }
    const uint64_t verdict = (seen != 0) ? 0x3FF0000000000000 : 0;  // 1.0 or +0.0, by a select
    std::memcpy(result, &verdict, sizeof verdict);
    return 1;
}
