// The peak test over whole arrays: every element of an N-D strided array is marked 1 when it is
// the peak of its window and 0 otherwise, as a windowed filter routine calling _kernel_function
// once per element would mark it, without a call per window. Free of any interpreter: the host
// module describes the caller's buffers and runs the filter with its interpreter lock released.
//
// Every sample is read as a double (as numpy's astype(float64) converts it) and every window is
// the footprint's samples in C order, the array's ends extended by the mode, again and again on
// an axis shorter than the window. The verdict for each element is the kernel's, bit for bit.
//
// Use: make_filter_plan (checks the request, allocates), run_filter_plan (any number of times,
// on any number of workers), free_filter_plan.
//
// The bounds it applies, all of them:
//   - input and output have the same number of axes, 1 to max_axes, and the same shape; each
//     extent is at least 1 and each origin within the extent (window_request); a footprint holds
//     at least one nonzero byte. Anything else is bad_request.
//   - the product of the extents is at most INTPTR_MAX / 64 (about 2^57 on a 64-bit build); a
//     larger window is no_memory, before anything is allocated.
//   - workers below 1 count as 1, and a run takes at most 1024 threads (a larger count runs on
//     1024) and never more than it has pieces (at most 4096 elements each): the bound is silent,
//     and the result is the same bits for every count.
//   - a thread that cannot be started is no error: those that started share the pieces.
// sample_type_of_format accepts what its comment says, and nothing else.
#ifndef TALVOR_ARRAY_PEAKS_ARRAY_FILTER_H
#define TALVOR_ARRAY_PEAKS_ARRAY_FILTER_H

#include <cstdint>

#include "peak_kernel.h"

namespace peaks {

// The element types read and written, by the names numpy gives them; all in native byte order.
enum class sample_type {
    boolean,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float16,
    float32,
    float64,
    long_double,  // the C compiler's long double
};

// The sample type of one item in the buffer protocol's struct syntax ("d", "<d", "=d", "@l",
// "^g", "?", ...) of `itemsize` bytes; false for any other format, a non-native byte order
// included. The items may lie at any byte, aligned or not.
bool sample_type_of_format(const char *format, intptr_t itemsize, sample_type *type);
intptr_t size_of(sample_type type);

// How the window is filled beyond the array's ends, for input (a b c d):
//   reflect  (d c b a | a b c d | d c b a)     mirror   (d c b | a b c d | c b a)
//   nearest  (a a a a | a b c d | d d d d)     wrap     (a b c d | a b c d | a b c d)
//   constant (k k k k | a b c d | k k k k), k the constant.
// Their order is the mode's number, 0 to 4, as the host module takes it.
enum class boundary { reflect, mirror, nearest, wrap, constant };

constexpr int max_axes = 64;

// An array as the buffer protocol gives it: the address of element (0, ..., 0), and per axis
// its length and the distance in bytes from one element to the next (any sign, 0 included).
struct array_view {
    char *data;
    sample_type type;
    int ndim;  // 0 to max_axes (make_filter_plan takes 1 or more)
    intptr_t shape[max_axes];
    intptr_t strides[max_axes];
};

// The window around each element. extent[axis] samples along each axis of the array; the
// element's window starts extent / 2 + origin samples before it on that axis, so origin must lie
// from -(extent / 2) to (extent - 1) / 2. footprint, when not null, holds the product of the
// extents bytes in C order, nonzero where the sample belongs to the window (at least one); null
// takes every sample of the box.
struct window_request {
    intptr_t extent[max_axes];
    intptr_t origin[max_axes];
    const unsigned char *footprint;
};

enum class filter_status {
    done,
    bad_request,  // shapes, axes, extents, origins or footprint out of their bounds
    no_memory,    // an allocation failed, or the window cannot be held in memory at all
    stopped,      // the poll asked to stop: the output is partly written
};

struct filter_plan;

// Checks the request and makes what every run needs: the window's offsets, and a copy of the
// input, as doubles, when input and output share any byte (so that every window reads the input
// as it was before the call). Nothing is written to the output. On success *plan is the new
// plan; on failure it is null and nothing is left allocated. The views, the footprint and the
// kernel_params are copied; the arrays' memory must stay valid until the plan is freed.
filter_status make_filter_plan(const array_view &input, const array_view &output, const window_request &window,
                               boundary mode, double cval, const kernel_params &params, filter_plan **plan);

void free_filter_plan(filter_plan *plan);

// Filters the whole array on `workers` threads, the caller's own among them (1 runs on the
// caller's alone; less than 1 counts as 1; more than 1024, or than the run has pieces, runs on
// that many). The result is the same for every number of workers.
// Unless `poll` is null, the caller's thread calls poll(context) about every 20 ms; when it
// returns true, every worker stops after the piece it is on and the call returns stopped.
// With poll_alone, every other worker waits between its pieces while poll runs, so poll may let
// code run that resizes, moves or frees the arrays' memory, provided it then returns true: no
// worker touches the arrays after a poll that returned true. Without it, the other workers go on
// meanwhile.
// no_memory when a worker's scratch cannot be allocated (nothing written then).
filter_status run_filter_plan(const filter_plan &plan, int workers, bool (*poll)(void *context), void *context,
                              bool poll_alone = false);

}  // namespace peaks

#endif
