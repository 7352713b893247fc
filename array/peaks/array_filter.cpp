#include "array_filter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "peak_roads.h"

// How the array is walked is explained in array_filter.md; the code keeps its invariants.
//
// Both roads walk the array as lines along one axis, each line cut into pieces of at most
// `piece_length` elements; a piece is the unit of work that a worker claims, and every element
// is written by exactly one piece, so the result does not depend on who filtered what.
//   - The line road: the window lies along the line's axis and takes every sample of its extent.
//     A piece's samples, with the window's reach on either side, are converted into one run of
//     doubles (the ends extended by the mode), where every window is a contiguous stretch.
//   - The gather road: any other window. Each element's window is gathered from the footprint's
//     offsets into one buffer of doubles, directly where the whole window lies inside the array,
//     through the mode where it does not.

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// Samples in and verdicts out
// ---------------------------------------------------------------------------------------------

double half_to_double(uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
        magnitude = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
    }
    return (half & 0x8000) ? -magnitude : magnitude;
}

// One sample as a double, as astype(float64) converts it.
template <sample_type type>
inline double sample_at(const char *address);

#define TALVOR_SAMPLE(type, stored)                                   \
    template <>                                                       \
    inline double sample_at<sample_type::type>(const char *address) { \
        stored value;                                                 \
        std::memcpy(&value, address, sizeof value);                   \
        return static_cast<double>(value);                            \
    }
TALVOR_SAMPLE(int8, int8_t)
TALVOR_SAMPLE(uint8, uint8_t)
TALVOR_SAMPLE(int16, int16_t)
TALVOR_SAMPLE(uint16, uint16_t)
TALVOR_SAMPLE(int32, int32_t)
TALVOR_SAMPLE(uint32, uint32_t)
TALVOR_SAMPLE(int64, int64_t)
TALVOR_SAMPLE(uint64, uint64_t)
TALVOR_SAMPLE(float32, float)
TALVOR_SAMPLE(float64, double)
TALVOR_SAMPLE(long_double, long double)
#undef TALVOR_SAMPLE

template <>
inline double sample_at<sample_type::boolean>(const char *address) {
    return *reinterpret_cast<const unsigned char *>(address) != 0 ? 1.0 : 0.0;
}

template <>
inline double sample_at<sample_type::float16>(const char *address) {
    uint16_t half;
    std::memcpy(&half, address, sizeof half);
    return half_to_double(half);
}

// Verdicts (0 or 1 a byte) into the output's type: 1 or +0 of it.
template <typename stored>
void store_as(char *out, intptr_t stride, const unsigned char *verdicts, intptr_t count) {
    for (intptr_t i = 0; i < count; ++i, out += stride) {
        const stored value = verdicts[i] ? stored(1) : stored(0);
        std::memcpy(out, &value, sizeof value);
    }
}

void store_as_half(char *out, intptr_t stride, const unsigned char *verdicts, intptr_t count) {
    for (intptr_t i = 0; i < count; ++i, out += stride) {
        const uint16_t value = verdicts[i] ? 0x3c00 : 0;  // 1.0 and +0.0
        std::memcpy(out, &value, sizeof value);
    }
}

void store_verdicts(sample_type type, char *out, intptr_t stride, const unsigned char *verdicts, intptr_t count) {
    switch (type) {
    case sample_type::boolean: return store_as<unsigned char>(out, stride, verdicts, count);
    case sample_type::int8: return store_as<int8_t>(out, stride, verdicts, count);
    case sample_type::uint8: return store_as<uint8_t>(out, stride, verdicts, count);
    case sample_type::int16: return store_as<int16_t>(out, stride, verdicts, count);
    case sample_type::uint16: return store_as<uint16_t>(out, stride, verdicts, count);
    case sample_type::int32: return store_as<int32_t>(out, stride, verdicts, count);
    case sample_type::uint32: return store_as<uint32_t>(out, stride, verdicts, count);
    case sample_type::int64: return store_as<int64_t>(out, stride, verdicts, count);
    case sample_type::uint64: return store_as<uint64_t>(out, stride, verdicts, count);
    case sample_type::float16: return store_as_half(out, stride, verdicts, count);
    case sample_type::float32: return store_as<float>(out, stride, verdicts, count);
    case sample_type::float64: return store_as<double>(out, stride, verdicts, count);
    case sample_type::long_double: return store_as<long double>(out, stride, verdicts, count);
    }
}

// ---------------------------------------------------------------------------------------------
// The kernel's roads, by window length, inline
// ---------------------------------------------------------------------------------------------

// The verdict of the kernel's road for windows of `length` samples (0: eight or more) on the
// window at w. The same road that _kernel_function takes for that length, without the call.
template <int length>
[[gnu::always_inline]] inline bool road_verdict(double *w, intptr_t n, const kernel_params &params) {
    double result;
    void *user_data = const_cast<kernel_params *>(&params);
#if TALVOR_SSE2_KERNEL
    if constexpr (length == 1) {
        road_of_one(w, n, &result, user_data);
    } else if constexpr (length == 2) {
        road_of_two(w, n, &result, user_data);
    } else if constexpr (length == 3) {
        road_of_three(w, n, &result, user_data);
    } else if constexpr (length == 4) {
        road_of_four(w, n, &result, user_data);
    } else if constexpr (length == 5 || length == 6) {
        short_road_inline<length>(w, n, &result, user_data);
    } else if constexpr (length == 7) {
        near_road<7>(w, n, &result, user_data);
    } else {
        wide_road(w, n, &result, user_data);
    }
#else
    (void)user_data;
    plain_road(w, n, &result, params);
#endif
    return result != 0.0;
}

// ---------------------------------------------------------------------------------------------
// Extending an axis by the mode
// ---------------------------------------------------------------------------------------------

intptr_t floor_mod(intptr_t k, intptr_t period) {
    const intptr_t r = k % period;
    return r < 0 ? r + period : r;
}

// The index on an axis of `length` samples that the mode gives position k (any integer), or -1
// for the constant. The extension repeats for as far as a window reaches.
intptr_t extended_index(intptr_t k, intptr_t length, boundary mode) {
    if (k >= 0 && k < length) return k;
    switch (mode) {
    case boundary::nearest: return k < 0 ? 0 : length - 1;
    case boundary::wrap: return floor_mod(k, length);
    case boundary::reflect: {
        const intptr_t j = floor_mod(k, 2 * length);
        return j < length ? j : 2 * length - 1 - j;
    }
    case boundary::mirror: {
        if (length == 1) return 0;
        const intptr_t j = floor_mod(k, 2 * length - 2);
        return j < length ? j : 2 * length - 2 - j;
    }
    case boundary::constant: return -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The plan
// ---------------------------------------------------------------------------------------------

constexpr intptr_t piece_length = 4096;  // elements of a piece, at most

}  // namespace

struct filter_plan {
    array_view input, output;
    boundary mode;
    double cval;
    kernel_params params;

    int axis;         // the axis the lines run along
    bool line_road;   // else the gather road
    intptr_t length;  // window samples
    intptr_t middle;  // length / 2

    // The line road: the window of element i starts at i - before on the axis.
    intptr_t before;

    // The gather road: per sample of the window, its offset from the element in bytes and per
    // axis (length * ndim entries), and per axis the lowest and highest offset of any sample.
    std::vector<intptr_t> byte_offsets;
    std::vector<intptr_t> axis_offsets;
    intptr_t lowest[max_axes], highest[max_axes];

    intptr_t lines, pieces_per_line, elements_per_piece;

    std::vector<double> input_copy;  // the input as doubles, when it shares memory with the output
};

namespace {

// The lowest and one past the highest byte of a view; empty when it has no element.
void byte_extent(const array_view &view, intptr_t *low, intptr_t *high) {
    intptr_t first = 0, last = 0;
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] == 0) {
            *low = *high = 0;
            return;
        }
        const intptr_t reach = (view.shape[axis] - 1) * view.strides[axis];
        (reach < 0 ? first : last) += reach;
    }
    *low = reinterpret_cast<intptr_t>(view.data) + first;
    *high = reinterpret_cast<intptr_t>(view.data) + last + size_of(view.type);
}

bool share_memory(const array_view &a, const array_view &b) {
    intptr_t a_low, a_high, b_low, b_high;
    byte_extent(a, &a_low, &a_high);
    byte_extent(b, &b_low, &b_high);
    return a_low < a_high && b_low < b_high && a_low < b_high && b_low < a_high;
}

template <sample_type type>
void copy_as_doubles(const array_view &view, double *out) {
    intptr_t index[max_axes] = {0};
    const int last = view.ndim - 1;
    for (;;) {
        const char *row = view.data;
        for (int axis = 0; axis < last; ++axis) row += index[axis] * view.strides[axis];
        for (intptr_t i = 0; i < view.shape[last]; ++i) *out++ = sample_at<type>(row + i * view.strides[last]);
        int axis = last - 1;
        while (axis >= 0 && ++index[axis] == view.shape[axis]) index[axis--] = 0;
        if (axis < 0) return;
    }
}

#define TALVOR_FOR_EACH_TYPE(apply) \
    apply(boolean) apply(int8) apply(uint8) apply(int16) apply(uint16) apply(int32) apply(uint32) apply(int64) \
        apply(uint64) apply(float16) apply(float32) apply(float64) apply(long_double)

void copy_input(const array_view &view, double *out) {
    switch (view.type) {
#define TALVOR_CASE(type)                                          \
    case sample_type::type: return copy_as_doubles<sample_type::type>(view, out);
        TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
    }
}

// Reads the input whole into doubles before anything is written, and filters from there.
filter_status copy_shared_input(filter_plan *plan) {
    array_view &input = plan->input;
    intptr_t count = 1;
    for (int axis = 0; axis < input.ndim; ++axis) count *= input.shape[axis];  // not empty: it shares a byte
    try {
        plan->input_copy.resize(static_cast<size_t>(count));
    } catch (const std::exception &) {  // bad_alloc, or length_error beyond what a vector can hold
        return filter_status::no_memory;
    }
    copy_input(input, plan->input_copy.data());
    input.data = reinterpret_cast<char *>(plan->input_copy.data());
    input.type = sample_type::float64;
    intptr_t stride = sizeof(double);
    for (int axis = input.ndim - 1; axis >= 0; --axis) {
        input.strides[axis] = stride;
        stride *= input.shape[axis];
    }
    return filter_status::done;
}

bool checked_request(const array_view &input, const array_view &output, const window_request &window) {
    if (input.ndim < 1 || input.ndim > max_axes || output.ndim != input.ndim) return false;
    for (int axis = 0; axis < input.ndim; ++axis) {
        const intptr_t extent = window.extent[axis], origin = window.origin[axis];
        if (input.shape[axis] < 0 || output.shape[axis] != input.shape[axis]) return false;
        if (extent < 1 || origin < -(extent / 2) || origin > (extent - 1) / 2) return false;
    }
    return true;
}

// The product of the extents, or -1 when it exceeds what a window in memory could ever hold.
intptr_t box_size(const window_request &window, int ndim) {
    constexpr intptr_t most = std::numeric_limits<intptr_t>::max() / 64;
    intptr_t size = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        if (window.extent[axis] > most / size) return -1;
        size *= window.extent[axis];
    }
    return size;
}

// The one axis along which the window takes every sample of its extent, with an extent of one
// on every other axis; -1 when there is none. A window of one sample lies along the last axis.
int line_axis(const window_request &window, int ndim, intptr_t box) {
    int axis = ndim - 1;
    for (int a = 0; a < ndim; ++a) {
        if (window.extent[a] > 1) {
            if (window.extent[axis] > 1 && axis != a) return -1;
            axis = a;
        }
    }
    if (window.footprint) {
        for (intptr_t i = 0; i < box; ++i) {
            if (!window.footprint[i]) return -1;
        }
    }
    return axis;
}

filter_status plan_window(filter_plan *plan, const window_request &window, intptr_t box) {
    const int ndim = plan->input.ndim;
    const int axis = line_axis(window, ndim, box);
    plan->line_road = axis >= 0;
    if (plan->line_road) {
        plan->axis = axis;
        plan->length = window.extent[axis];
        plan->before = window.extent[axis] / 2 + window.origin[axis];
    } else {
        plan->axis = ndim - 1;
        intptr_t length = 0;
        for (intptr_t i = 0; i < box; ++i) length += window.footprint == nullptr || window.footprint[i] != 0;
        if (length == 0) return filter_status::bad_request;
        plan->length = length;
        try {
            plan->byte_offsets.resize(static_cast<size_t>(length));
            plan->axis_offsets.resize(static_cast<size_t>(length) * static_cast<size_t>(ndim));
        } catch (const std::bad_alloc &) {
            return filter_status::no_memory;
        }
        for (int a = 0; a < ndim; ++a) {
            plan->lowest[a] = std::numeric_limits<intptr_t>::max();
            plan->highest[a] = std::numeric_limits<intptr_t>::min();
        }
        intptr_t index[max_axes] = {0};
        intptr_t sample = 0;
        for (intptr_t i = 0; i < box; ++i) {
            if (window.footprint == nullptr || window.footprint[i] != 0) {
                intptr_t bytes = 0;
                for (int a = 0; a < ndim; ++a) {
                    const intptr_t offset = index[a] - (window.extent[a] / 2 + window.origin[a]);
                    plan->axis_offsets[static_cast<size_t>(sample * ndim + a)] = offset;
                    plan->lowest[a] = std::min(plan->lowest[a], offset);
                    plan->highest[a] = std::max(plan->highest[a], offset);
                    bytes += offset * plan->input.strides[a];
                }
                plan->byte_offsets[static_cast<size_t>(sample)] = bytes;
                ++sample;
            }
            int a = ndim - 1;
            while (a >= 0 && ++index[a] == window.extent[a]) index[a--] = 0;
        }
    }
    plan->middle = plan->length / 2;
    return filter_status::done;
}

void plan_pieces(filter_plan *plan) {
    const array_view &input = plan->input;
    intptr_t lines = 1;
    for (int a = 0; a < input.ndim; ++a) {
        if (a != plan->axis) lines *= input.shape[a];
    }
    const intptr_t line_length = input.shape[plan->axis];
    if (lines == 0 || line_length == 0) {
        plan->lines = plan->pieces_per_line = 0;
        plan->elements_per_piece = 1;
        return;
    }
    // A gathered window reads `length` samples: fewer elements to a piece for long windows, so
    // that a piece takes well under the poll's interval.
    intptr_t elements = piece_length;
    if (!plan->line_road) elements = std::max<intptr_t>(1, std::min<intptr_t>(piece_length, (1 << 20) / plan->length));
    elements = std::min(elements, line_length);
    plan->lines = lines;
    plan->elements_per_piece = elements;
    plan->pieces_per_line = (line_length + elements - 1) / elements;
}

// ---------------------------------------------------------------------------------------------
// A worker's scratch, and where a line lies
// ---------------------------------------------------------------------------------------------

struct scratch {
    std::vector<double> samples;          // the line road's piece with its reach, or one gathered window
    std::vector<unsigned char> verdicts;  // a piece's, 0 or 1
    std::vector<intptr_t> runs;           // the line road's run lengths (below), made when first needed
};

bool make_scratch(const filter_plan &plan, scratch *made) {
    try {
        made->verdicts.resize(static_cast<size_t>(plan.elements_per_piece));
        made->samples.resize(static_cast<size_t>(plan.line_road ? plan.elements_per_piece + plan.length - 1 : plan.length));
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

struct line_place {
    const char *input;  // element 0 of the line
    char *output;
    intptr_t index[max_axes];  // the line's index on every other axis (0 on its own)
};

line_place locate_line(const filter_plan &plan, intptr_t line) {
    line_place place;
    place.input = plan.input.data;
    place.output = plan.output.data;
    for (int axis = plan.input.ndim - 1; axis >= 0; --axis) {
        place.index[axis] = 0;
        if (axis == plan.axis) continue;
        place.index[axis] = line % plan.input.shape[axis];
        line /= plan.input.shape[axis];
        place.input += place.index[axis] * plan.input.strides[axis];
        place.output += place.index[axis] * plan.output.strides[axis];
    }
    return place;
}

// ---------------------------------------------------------------------------------------------
// The line road
// ---------------------------------------------------------------------------------------------

// samples[j] = the line's sample at position first + j, extended by the mode, for j < count.
template <sample_type type>
void fill_samples(const filter_plan &plan, const char *line, intptr_t first, intptr_t count, double *samples) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t inside_from = std::min(count, std::max<intptr_t>(0, -first));
    const intptr_t inside_to = std::max(inside_from, std::min(count, length - first));
    for (intptr_t j = 0; j < inside_from; ++j) {
        const intptr_t k = extended_index(first + j, length, plan.mode);
        samples[j] = k < 0 ? plan.cval : sample_at<type>(line + k * stride);
    }
    const char *at = line + (first + inside_from) * stride;
    for (intptr_t j = inside_from; j < inside_to; ++j, at += stride) samples[j] = sample_at<type>(at);
    for (intptr_t j = inside_to; j < count; ++j) {
        const intptr_t k = extended_index(first + j, length, plan.mode);
        samples[j] = k < 0 ? plan.cval : sample_at<type>(line + k * stride);
    }
}

// The samples of a piece of `count` elements, starting `before` samples ahead of its first
// element: taken from the input itself when it is a run of doubles that holds them all.
const double *piece_samples(const filter_plan &plan, const char *line, intptr_t first, intptr_t count,
                            double *samples) {
    const intptr_t start = first - plan.before, total = count + plan.length - 1;
    const array_view &input = plan.input;
    if (input.type == sample_type::float64 && input.strides[plan.axis] == sizeof(double) && start >= 0 &&
        start + total <= input.shape[plan.axis]) {
        return reinterpret_cast<const double *>(line) + start;
    }
    switch (input.type) {
#define TALVOR_CASE(type)                                                      \
    case sample_type::type: fill_samples<sample_type::type>(plan, line, start, total, samples); break;
        TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
    }
    return samples;
}

// Windows of up to seven samples: the kernel's road for their length, window by window.
template <int length>
void short_line_verdicts(const filter_plan &plan, const double *samples, intptr_t count, unsigned char *verdicts) {
    double *x = const_cast<double *>(samples);  // the roads take the window as the filter routine hands it
    for (intptr_t i = 0; i < count; ++i) verdicts[i] = road_verdict<length>(x + i, length, plan.params);
}

// Windows of eight samples and more. Run lengths at each position c of the piece's samples:
//   equal_left:  equal pairs ending at c           (x[c-1] == x[c], x[c-2] == x[c-1], ...)
//   rise_left:   strictly rising pairs ending at c (no x[k] >= x[k+1]: a NaN does not break it)
//   equal_right: equal pairs starting at c
//   fall_right:  strictly falling pairs starting at c
// With them a window's verdict takes a few reads, however long the window.
struct run_lengths {
    const intptr_t *equal_left, *rise_left, *equal_right, *fall_right;
};

bool make_runs(const double *x, intptr_t total, std::vector<intptr_t> *store, run_lengths *runs) {
    try {
        store->resize(4 * static_cast<size_t>(total));
    } catch (const std::exception &) {
        return false;
    }
    intptr_t *equal_left = store->data(), *rise_left = equal_left + total;
    intptr_t *equal_right = rise_left + total, *fall_right = equal_right + total;
    equal_left[0] = rise_left[0] = 0;
    for (intptr_t c = 1; c < total; ++c) {
        equal_left[c] = x[c - 1] == x[c] ? equal_left[c - 1] + 1 : 0;
        rise_left[c] = !(x[c - 1] >= x[c]) ? rise_left[c - 1] + 1 : 0;
    }
    equal_right[total - 1] = fall_right[total - 1] = 0;
    for (intptr_t c = total - 2; c >= 0; --c) {
        equal_right[c] = x[c + 1] == x[c] ? equal_right[c + 1] + 1 : 0;
        fall_right[c] = !(x[c + 1] >= x[c]) ? fall_right[c + 1] + 1 : 0;
    }
    *runs = {equal_left, rise_left, equal_right, fall_right};
    return true;
}

// The rule read off the run lengths for the window that starts at `first`: the plateau runs
// from the middle while its pairs are equal, up to the window's ends; before it every pair must
// rise and after it every pair must fall, up to the ends; and it is at most `tolerance` wide.
bool run_verdict(const run_lengths &runs, const double *x, intptr_t first, intptr_t length, intptr_t middle,
                 double threshold, int32_t tolerance) {
    const intptr_t centre = first + middle, last = first + length - 1;
    if (tolerance < 0 || threshold > x[centre]) return false;
    const intptr_t left = centre - std::min(runs.equal_left[centre], centre - first);
    if (runs.rise_left[left] < left - first) return false;
    const intptr_t right = centre + std::min(runs.equal_right[centre], last - centre);
    if (runs.fall_right[right] < last - right) return false;
    return right - left <= tolerance;
}

// Whether the window around `centre` has no fault among its seven middle samples: the threshold,
// and no pair within three of the middle that falls towards it. Nearly every window of most data
// has one, so the survivors are few: this is the kernel's own first test, for two windows at once.
#if TALVOR_SSE2_KERNEL
inline unsigned survivors_of_two(const double *centre, __m128d threshold) {
    const __m128d c = _mm_loadu_pd(centre);
    const __m128d l1 = _mm_loadu_pd(centre - 1), l2 = _mm_loadu_pd(centre - 2), l3 = _mm_loadu_pd(centre - 3);
    const __m128d r1 = _mm_loadu_pd(centre + 1), r2 = _mm_loadu_pd(centre + 2), r3 = _mm_loadu_pd(centre + 3);
    const __m128d left = _mm_or_pd(_mm_or_pd(_mm_cmplt_pd(c, l1), _mm_cmplt_pd(l1, l2)), _mm_cmplt_pd(l2, l3));
    const __m128d right = _mm_or_pd(_mm_or_pd(_mm_cmplt_pd(c, r1), _mm_cmplt_pd(r1, r2)), _mm_cmplt_pd(r2, r3));
    const __m128d faults = _mm_or_pd(_mm_or_pd(left, right), _mm_cmplt_pd(c, threshold));
    return static_cast<unsigned>(_mm_movemask_pd(faults)) ^ 3u;
}
#endif

inline bool survives(const double *centre, double threshold) {
    return !(threshold > centre[0] || centre[-1] > centre[0] || centre[-2] > centre[-1] || centre[-3] > centre[-2] ||
             centre[1] > centre[0] || centre[2] > centre[1] || centre[3] > centre[2]);
}

void wide_line_verdicts(const filter_plan &plan, const double *samples, intptr_t count, unsigned char *verdicts,
                        scratch &work) {
    const intptr_t length = plan.length, middle = plan.middle;
    const double threshold = plan.params.threshold;
    const int32_t tolerance = plateau_tolerance(plan.params.fpeak);
    if (tolerance < 0) {
        std::memset(verdicts, 0, static_cast<size_t>(count));
        return;
    }
    intptr_t i = 0;
#if TALVOR_SSE2_KERNEL
    const __m128d threshold_lanes = _mm_set1_pd(threshold);
    for (; i + 2 <= count; i += 2) {
        const unsigned alive = survivors_of_two(samples + i + middle, threshold_lanes);
        verdicts[i] = alive & 1;
        verdicts[i + 1] = alive >> 1;
    }
#endif
    for (; i < count; ++i) verdicts[i] = survives(samples + i + middle, threshold);

    // A survivor is settled by the kernel's own road while what that road may read (a window
    // each) stays within what making the run lengths costs; past that, by the run lengths, so
    // that data where most windows survive (NaN everywhere, long plateaus) costs no more a
    // window as the window grows.
    const intptr_t total = count + length - 1;
    intptr_t budget = total;
    run_lengths runs{};
    bool have_runs = false;
    double *x = const_cast<double *>(samples);
    for (i = 0; i < count; ++i) {
        if (!verdicts[i]) continue;
        if (!have_runs && budget >= length) {
            budget -= length;
            verdicts[i] = road_verdict<0>(x + i, length, plan.params);
            continue;
        }
        if (!have_runs && !(have_runs = make_runs(samples, total, &work.runs, &runs))) {
            verdicts[i] = road_verdict<0>(x + i, length, plan.params);  // no memory for the runs: read on
            continue;
        }
        verdicts[i] = run_verdict(runs, samples, i, length, middle, threshold, tolerance);
    }
}

void line_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const double *samples = piece_samples(plan, place.input, first, count, work.samples.data());
    unsigned char *verdicts = work.verdicts.data();
    switch (plan.length) {
    case 1: short_line_verdicts<1>(plan, samples, count, verdicts); break;
    case 2: short_line_verdicts<2>(plan, samples, count, verdicts); break;
    case 3: short_line_verdicts<3>(plan, samples, count, verdicts); break;
    case 4: short_line_verdicts<4>(plan, samples, count, verdicts); break;
    case 5: short_line_verdicts<5>(plan, samples, count, verdicts); break;
    case 6: short_line_verdicts<6>(plan, samples, count, verdicts); break;
    case 7: short_line_verdicts<7>(plan, samples, count, verdicts); break;
    default: wide_line_verdicts(plan, samples, count, verdicts, work); break;
    }
    const intptr_t stride = plan.output.strides[plan.axis];
    store_verdicts(plan.output.type, place.output + first * stride, stride, verdicts, count);
}

// ---------------------------------------------------------------------------------------------
// The gather road
// ---------------------------------------------------------------------------------------------

template <sample_type type, int road_length>
void gather_verdicts(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const array_view &input = plan.input;
    const int ndim = input.ndim, axis = plan.axis;
    const intptr_t length = plan.length, stride = input.strides[axis], line_length = input.shape[axis];
    const intptr_t *offsets = plan.byte_offsets.data();
    double *window = work.samples.data();
    bool line_inside = true;  // on every other axis, the whole window lies inside the array
    for (int a = 0; a < ndim; ++a) {
        if (a != axis) {
            line_inside &= place.index[a] + plan.lowest[a] >= 0 && place.index[a] + plan.highest[a] < input.shape[a];
        }
    }
    for (intptr_t i = first; i < first + count; ++i) {
        const char *element = place.input + i * stride;
        if (line_inside && i + plan.lowest[axis] >= 0 && i + plan.highest[axis] < line_length) {
            for (intptr_t j = 0; j < length; ++j) window[j] = sample_at<type>(element + offsets[j]);
        } else {
            const intptr_t *axis_offsets = plan.axis_offsets.data();
            for (intptr_t j = 0; j < length; ++j, axis_offsets += ndim) {
                const char *at = input.data;
                bool constant = false;
                for (int a = 0; a < ndim; ++a) {
                    const intptr_t k = extended_index((a == axis ? i : place.index[a]) + axis_offsets[a],
                                                      input.shape[a], plan.mode);
                    if (k < 0) {
                        constant = true;
                        break;
                    }
                    at += k * input.strides[a];
                }
                window[j] = constant ? plan.cval : sample_at<type>(at);
            }
        }
        work.verdicts[static_cast<size_t>(i - first)] = road_verdict<road_length>(window, length, plan.params);
    }
}

template <sample_type type>
void gather_piece_of_type(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count,
                          scratch &work) {
    switch (plan.length) {
    case 1: return gather_verdicts<type, 1>(plan, place, first, count, work);
    case 2: return gather_verdicts<type, 2>(plan, place, first, count, work);
    case 3: return gather_verdicts<type, 3>(plan, place, first, count, work);
    case 4: return gather_verdicts<type, 4>(plan, place, first, count, work);
    case 5: return gather_verdicts<type, 5>(plan, place, first, count, work);
    case 6: return gather_verdicts<type, 6>(plan, place, first, count, work);
    case 7: return gather_verdicts<type, 7>(plan, place, first, count, work);
    default: return gather_verdicts<type, 0>(plan, place, first, count, work);
    }
}

void gather_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    switch (plan.input.type) {
#define TALVOR_CASE(type)                                                                 \
    case sample_type::type: gather_piece_of_type<sample_type::type>(plan, place, first, count, work); break;
        TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
    }
    const intptr_t stride = plan.output.strides[plan.axis];
    store_verdicts(plan.output.type, place.output + first * stride, stride, work.verdicts.data(), count);
}

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

void run_piece(const filter_plan &plan, intptr_t piece, scratch &work) {
    const line_place place = locate_line(plan, piece / plan.pieces_per_line);
    const intptr_t first = (piece % plan.pieces_per_line) * plan.elements_per_piece;
    const intptr_t count = std::min(plan.elements_per_piece, plan.input.shape[plan.axis] - first);
    (plan.line_road ? line_piece : gather_piece)(plan, place, first, count, work);
}

struct shared_run {
    const filter_plan *plan;
    intptr_t pieces;
    std::atomic<intptr_t> next{0};
    std::atomic<bool> stop{false};
};

constexpr auto poll_interval = std::chrono::milliseconds(20);

// Claims pieces until none is left or the run is stopped. Only the caller's thread polls.
void work_on(shared_run &run, scratch &work, bool (*poll)(void *), void *context) {
    auto polled = std::chrono::steady_clock::now();
    while (!run.stop.load(std::memory_order_relaxed)) {
        const intptr_t piece = run.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= run.pieces) return;
        run_piece(*run.plan, piece, work);
        if (poll != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - polled >= poll_interval) {
                polled = now;
                if (poll(context)) run.stop.store(true, std::memory_order_relaxed);
            }
        }
    }
}

constexpr int most_threads = 1024;

}  // namespace

bool sample_type_of_format(const char *format, intptr_t itemsize, sample_type *type) {
    if (format == nullptr) format = "B";  // the buffer protocol's default: unsigned bytes
    // Native byte order only; '<' or '>' names it where it is the host's.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const char native_order = '>';
#else
    const char native_order = '<';
#endif
    if (*format == '@' || *format == '=' || *format == native_order) ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    const bool is_signed = std::strchr("bhilqn", format[0]) != nullptr;
    const bool is_unsigned = std::strchr("BHILQN", format[0]) != nullptr;
    if (is_signed || is_unsigned) {
        // The letter says signed or not; the item's size says how wide (a C long is 4 or 8).
        const sample_type widths[2][4] = {{sample_type::int8, sample_type::int16, sample_type::int32, sample_type::int64},
                                          {sample_type::uint8, sample_type::uint16, sample_type::uint32, sample_type::uint64}};
        const int width = itemsize == 1 ? 0 : itemsize == 2 ? 1 : itemsize == 4 ? 2 : itemsize == 8 ? 3 : -1;
        if (width < 0) return false;
        *type = widths[is_unsigned][width];
    } else {
        switch (format[0]) {
        case '?': *type = sample_type::boolean; break;
        case 'e': *type = sample_type::float16; break;
        case 'f': *type = sample_type::float32; break;
        case 'd': *type = sample_type::float64; break;
        case 'g': *type = sample_type::long_double; break;
        default: return false;
        }
    }
    return size_of(*type) == itemsize;
}

intptr_t size_of(sample_type type) {
    switch (type) {
    case sample_type::boolean:
    case sample_type::int8:
    case sample_type::uint8: return 1;
    case sample_type::int16:
    case sample_type::uint16:
    case sample_type::float16: return 2;
    case sample_type::int32:
    case sample_type::uint32:
    case sample_type::float32: return 4;
    case sample_type::int64:
    case sample_type::uint64:
    case sample_type::float64: return 8;
    case sample_type::long_double: return sizeof(long double);
    }
    return 0;
}

bool boundary_of_name(const char *name, boundary *mode) {
    const struct {
        const char *name;
        boundary mode;
    } names[] = {{"reflect", boundary::reflect}, {"mirror", boundary::mirror}, {"nearest", boundary::nearest},
                 {"wrap", boundary::wrap},       {"constant", boundary::constant}};
    for (const auto &entry : names) {
        if (std::strcmp(name, entry.name) == 0) {
            *mode = entry.mode;
            return true;
        }
    }
    return false;
}

filter_status make_filter_plan(const array_view &input, const array_view &output, const window_request &window,
                               boundary mode, double cval, const kernel_params &params, filter_plan **made) {
    *made = nullptr;
    if (!checked_request(input, output, window)) return filter_status::bad_request;
    const intptr_t box = box_size(window, input.ndim);
    if (box < 0) return filter_status::no_memory;
    filter_plan *plan = new (std::nothrow) filter_plan;
    if (plan == nullptr) return filter_status::no_memory;
    plan->input = input;
    plan->output = output;
    plan->mode = mode;
    plan->cval = cval;
    plan->params = params;
    // The copy comes first: the gather road's offsets are in the bytes of the input it reads.
    filter_status status = share_memory(input, output) ? copy_shared_input(plan) : filter_status::done;
    if (status == filter_status::done) status = plan_window(plan, window, box);
    if (status == filter_status::done) plan_pieces(plan);
    if (status != filter_status::done) {
        delete plan;
        return status;
    }
    *made = plan;
    return filter_status::done;
}

void free_filter_plan(filter_plan *plan) { delete plan; }

filter_status run_filter_plan(const filter_plan &plan, int workers, bool (*poll)(void *), void *context) {
    const intptr_t pieces = plan.lines * plan.pieces_per_line;
    if (pieces == 0) return filter_status::done;
    const int threads = static_cast<int>(std::min<intptr_t>({std::max(workers, 1), pieces, most_threads}));
    std::vector<scratch> scratches;
    try {
        scratches.resize(static_cast<size_t>(threads));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (scratch &work : scratches) {
        if (!make_scratch(plan, &work)) return filter_status::no_memory;
    }
    shared_run run;
    run.plan = &plan;
    run.pieces = pieces;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) {
            helpers.emplace_back(work_on, std::ref(run), std::ref(scratches[static_cast<size_t>(t)]), nullptr, nullptr);
        }
    } catch (const std::exception &) {
        // Fewer threads than asked for: those that started and the caller's share the pieces.
    }
    work_on(run, scratches[0], poll, context);
    for (std::thread &helper : helpers) helper.join();
    return run.stop.load() ? filter_status::stopped : filter_status::done;
}

}  // namespace peaks
