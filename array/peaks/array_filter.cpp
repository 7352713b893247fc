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

#include <unistd.h>

#include "peak_roads.h"

// Where the compiler can target AVX2 for a function of its own, the line road's marks and run
// lengths take it when the processor has it, and SSE2 otherwise (always with TALVOR_SSE2_ONLY,
// so that the SSE2 roads are tested on a processor with AVX2 too).
#if TALVOR_SSE2_KERNEL && defined(__GNUC__) && !defined(TALVOR_SSE2_ONLY)
#define TALVOR_AVX2_MARKS 1
#include <immintrin.h>
#endif

// How the array is walked, and why, is in array_filter.md beside this file. What holds throughout:
//   - a window is the footprint's samples in C order, as doubles, the array's ends extended by the
//     mode, and its verdict is the kernel's;
//   - every element is written by exactly one piece, so the result is the same for every number
//     of workers;
//   - nothing is written before the plan and every worker's scratch exist.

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
        pattern_road_inline<length>(w, n, &result, user_data);
    } else if constexpr (length == 7) {
        road_of_seven(w, n, &result, user_data);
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

// The period of the extension of an axis of `length` samples, where the mode repeats it over the
// whole of it, the axis included: 2 length (reflect), 2 length - 2 (mirror; 1 on an axis of one
// sample), length (wrap); 0 for nearest and constant, which are constant beyond the ends instead.
intptr_t extension_period(boundary mode, intptr_t length) {
    switch (mode) {
    case boundary::reflect: return 2 * length;
    case boundary::mirror: return length == 1 ? 1 : 2 * length - 2;
    case boundary::wrap: return length;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The plan
// ---------------------------------------------------------------------------------------------

constexpr intptr_t piece_length = 4096;  // elements of a piece, at most

// An output of this many bytes or more is written past the caches: it would not stay in them,
// and each of its lines would be read into them first, only to be overwritten.
constexpr intptr_t streamed_output_bytes = intptr_t(4) << 20;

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
    // The line road where the window is longer than the line with a few periods of its extension
    // (see repeating_verdict_bits): its pieces are whole lines with that much extension on either
    // side, and every window is decided from the run lengths at its middle.
    bool repeats = false;

    // The gather road: per sample of the window, its offset from the element in bytes and per
    // axis (length * ndim entries), and per axis the lowest and highest offset of any sample.
    std::vector<intptr_t> byte_offsets;
    std::vector<intptr_t> axis_offsets;
    std::vector<intptr_t> other_bytes;  // the part of byte_offsets that the axes but the line's make
    intptr_t lowest[max_axes], highest[max_axes];

    intptr_t lines, pieces_per_line, elements_per_piece;
    intptr_t lines_per_piece;  // more than one where lines are shorter than a piece

    // The line road across the array's rows: where the samples of a line lie far apart and
    // neighbouring lines (along the `across` axis, the last but the line's) lie close, lines go
    // in bundles of up to `bundle`, read and written row by row.
    int across = -1;
    intptr_t bundle = 1, bundles_per_row = 1;

    // The gather road where the window reaches along the line's axis no further than the element
    // itself and the short lines of a piece lie one after another, in input and output alike:
    // neighbouring lines whose windows stay inside the array are one stretch.
    bool run_lines = false;

    // Where the mode puts the positions beyond the line's ends that a window reaches (as far as
    // reach_low before its start and reach_high past its end): the index on the line, or -1 for
    // the constant. Made once, so that no window works the extension out again.
    intptr_t reach_low, reach_high;
    std::vector<intptr_t> low_ends, high_ends;

    std::vector<double> input_copy;  // the input as doubles, when it shares memory with the output
    bool stream_output = false;  // verdicts written past the caches: the output is larger than they are
};

namespace {

inline intptr_t on_line(const filter_plan &plan, intptr_t k) {
    const intptr_t length = plan.input.shape[plan.axis];
    if (k < 0) return plan.low_ends[static_cast<size_t>(k + plan.reach_low)];
    if (k >= length) return plan.high_ends[static_cast<size_t>(k - length)];
    return k;
}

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

#define TALVOR_FOR_EACH_TYPE_BUT_LONG_DOUBLE(apply)                                                              \
    apply(boolean) apply(int8) apply(uint8) apply(int16) apply(uint16) apply(int32) apply(uint32) apply(int64) \
        apply(uint64) apply(float16) apply(float32) apply(float64)
#define TALVOR_FOR_EACH_TYPE(apply) TALVOR_FOR_EACH_TYPE_BUT_LONG_DOUBLE(apply) apply(long_double)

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

// The window's samples: the whole box's, counted by its extents, or the footprint's marks, which
// lie in memory already.
intptr_t window_samples(const window_request &window, intptr_t box) {
    if (window.footprint == nullptr) return box;
    intptr_t count = 0;
    for (intptr_t i = 0; i < box; ++i) count += window.footprint[i] != 0;
    return count;
}

// The machine's memory in bytes (the most a process could ever hold without swapping).
intptr_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && pages <= std::numeric_limits<intptr_t>::max() / page) return intptr_t(pages) * page;
#endif
    return std::numeric_limits<intptr_t>::max();
}

// Whether `count` items of `bytes_each` bytes fit in the machine's memory. The system promises
// far more than it has and ends the process once the promised pages are cleared, so a table that
// could never be held is refused at once rather than allocated.
bool fits_in_memory(intptr_t count, intptr_t bytes_each) {
    static const intptr_t memory = physical_memory();
    return count <= memory / bytes_each;
}

// What the gather road holds for each sample of the window, in words: the plan's offsets (in bytes,
// on every axis, and in bytes on the axes but the line's), and each worker's gathered window and
// the places of its samples across the line.
intptr_t plan_words_per_sample(int ndim) { return 2 + ndim; }
constexpr intptr_t scratch_words_per_sample = 2;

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

// The axis along which the lines along `axis` lie next to each other, where the samples of each
// lie apart (a line down the columns of rows); -1 where there is none.
int across_axis(const array_view &input, int axis) {
    const int across = axis == input.ndim - 1 ? input.ndim - 2 : input.ndim - 1;
    if (across < 0 || input.shape[across] < 2) return -1;
    const intptr_t apart = std::abs(input.strides[axis]), next = std::abs(input.strides[across]);
    return apart > 16 && next <= 16 && next < apart ? across : -1;
}

// Whether each row (a line along the last axis) starts where the one before it along the axis
// before ends, in the input and the output alike.
bool rows_follow(const array_view &view) {
    const int last = view.ndim - 1;
    return last >= 1 && view.strides[last - 1] == view.shape[last] * view.strides[last];
}
bool rows_run_on(const filter_plan &plan) { return rows_follow(plan.input) && rows_follow(plan.output); }

filter_status plan_window(filter_plan *plan, const window_request &window, intptr_t box, intptr_t samples) {
    const int ndim = plan->input.ndim;
    int axis = line_axis(window, ndim, box);
    // Across rows that are long or lie one after another, a window of up to seven samples is the
    // gather road's strips alone, which read the rows as they lie; the line road reads its lines
    // a sample a row.
    if (axis >= 0 && window.extent[axis] <= 7) {
        const int across = across_axis(plan->input, axis);
        if (across == ndim - 1 && (plan->input.shape[across] >= 64 || rows_run_on(*plan))) axis = -1;
    }
    plan->line_road = axis >= 0;
    if (plan->line_road) {
        plan->axis = axis;
        plan->length = window.extent[axis];
        plan->before = window.extent[axis] / 2 + window.origin[axis];
        plan->reach_low = plan->before;
        plan->reach_high = plan->length - 1 - plan->before;
        // A window longer than the line with a few periods of its extension (or two samples of
        // it, where it is constant) is decided from the runs of those (repeating_verdict_bits).
        const intptr_t line = plan->input.shape[axis], period = extension_period(plan->mode, line);
        const intptr_t low = period ? 2 * period : 2, high = period ? 3 * period : 2;
        if (line <= std::numeric_limits<intptr_t>::max() / 16 && plan->length > line + low + high) {
            plan->repeats = true;
            plan->reach_low = low;
            plan->reach_high = high;
        }
    } else {
        plan->axis = ndim - 1;
        const intptr_t length = samples;
        plan->length = length;
        const intptr_t words = plan_words_per_sample(ndim) + scratch_words_per_sample;
        if (!fits_in_memory(length, words * intptr_t(sizeof(intptr_t)))) return filter_status::no_memory;
        try {
            plan->byte_offsets.resize(static_cast<size_t>(length));
            plan->other_bytes.resize(static_cast<size_t>(length));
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
                plan->other_bytes[static_cast<size_t>(sample)] =
                    bytes - plan->axis_offsets[static_cast<size_t>(sample * ndim + plan->axis)] * plan->input.strides[plan->axis];
                ++sample;
            }
            int a = ndim - 1;
            while (a >= 0 && ++index[a] == window.extent[a]) index[a--] = 0;
        }
    }
    plan->middle = plan->length / 2;
    return filter_status::done;
}

// Where the samples of a line road's piece start on its line, and how many there are: the piece's
// `count` elements with the window's reach on either side (bounded where the window repeats).
intptr_t piece_start(const filter_plan &plan, intptr_t first) { return first - plan.reach_low; }
intptr_t piece_total(const filter_plan &plan, intptr_t count) { return count + plan.reach_low + plan.reach_high; }

// Doubles between the starts of a bundle's lines in scratch: an odd number of cache lines, so
// that the same sample of every line falls in a different set of the cache.
intptr_t bundle_apart(intptr_t total) { return ((total + 7) / 8 | 1) * 8; }

// A bundle's samples at most (1 MiB): long windows take fewer lines to a bundle.
constexpr intptr_t bundle_samples = intptr_t(1) << 17;

// No piece at all: an empty array, which needs no window planned, however large the window is.
void plan_no_pieces(filter_plan *plan) {
    plan->lines = plan->pieces_per_line = 0;
    plan->elements_per_piece = plan->lines_per_piece = 1;
}

bool has_elements(const array_view &view) {
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] == 0) return false;
    }
    return true;
}

void plan_pieces(filter_plan *plan) {
    const array_view &input = plan->input;
    intptr_t lines = 1;
    for (int a = 0; a < input.ndim; ++a) {
        if (a != plan->axis) lines *= input.shape[a];
    }
    const intptr_t line_length = input.shape[plan->axis];
    // A gathered window reads `length` samples: fewer elements to a piece for long windows, so
    // that a piece takes well under the poll's interval.
    intptr_t elements = piece_length;
    if (!plan->line_road) elements = std::max<intptr_t>(1, std::min<intptr_t>(piece_length, (1 << 20) / plan->length));
    // Bundles of lines by up to 1024 elements: a row of a bundle is a few cache lines of
    // neighbouring samples, and its scratch stays in the cache.
    const int across = plan->line_road ? across_axis(input, plan->axis) : -1;
    if (across >= 0) elements = std::min<intptr_t>(elements, 1024);
    const intptr_t budget = elements;  // a piece's elements on a long line
    elements = plan->repeats ? line_length : std::min(elements, line_length);  // every run may cross the line
    plan->lines = lines;
    plan->elements_per_piece = elements;
    plan->pieces_per_line = (line_length + elements - 1) / elements;
    if (across >= 0) {
        // 64 lines to a bundle, or more where lines are short, fewer where the window is long; a
        // bundle takes the place of several lines to a piece.
        plan->across = across;
        plan->bundle = std::min(input.shape[across], std::max<intptr_t>(64, std::min<intptr_t>(1024, piece_length / elements)));
        plan->bundle = std::max<intptr_t>(1, std::min(plan->bundle, bundle_samples / bundle_apart(piece_total(*plan, elements))));
        plan->bundles_per_row = (input.shape[across] + plan->bundle - 1) / plan->bundle;
        plan->lines_per_piece = 1;
    } else if (plan->pieces_per_line == 1) {
        // Several short lines to a piece, with no more work than a piece of a long line: the
        // samples its lines convert and extend on the line road, those its windows read on the
        // gather road (where the budget has counted them already).
        const intptr_t work = plan->line_road ? piece_total(*plan, budget) / piece_total(*plan, line_length)
                                              : budget / line_length;
        plan->lines_per_piece = std::max<intptr_t>(1, work);
    } else {
        plan->lines_per_piece = 1;
    }
    const int axis = plan->axis;
    plan->run_lines = !plan->line_road && input.ndim >= 2 && plan->lines_per_piece > 1 && plan->lowest[axis] == 0 &&
                      plan->highest[axis] == 0 && rows_run_on(*plan);
}

filter_status plan_ends(filter_plan *plan) {
    const intptr_t length = plan->input.shape[plan->axis];
    if (!plan->line_road) {  // the line road's were set with its window
        plan->reach_low = std::max<intptr_t>(0, -plan->lowest[plan->axis]);
        plan->reach_high = std::max<intptr_t>(0, plan->highest[plan->axis]);
    }
    try {
        plan->low_ends.resize(static_cast<size_t>(plan->reach_low));
        plan->high_ends.resize(static_cast<size_t>(plan->reach_high));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (intptr_t k = -plan->reach_low; k < 0; ++k) {
        plan->low_ends[static_cast<size_t>(k + plan->reach_low)] = extended_index(k, length, plan->mode);
    }
    for (intptr_t k = 0; k < plan->reach_high; ++k) {
        plan->high_ends[static_cast<size_t>(k)] = extended_index(length + k, length, plan->mode);
    }
    return filter_status::done;
}

// ---------------------------------------------------------------------------------------------
// A worker's scratch, and where a line lies
// ---------------------------------------------------------------------------------------------

struct scratch {
    std::vector<double> samples;          // the line road's piece (or bundle's) with its reach, or one gathered window
    // The line road's: the marks of its pairs (three rows of words_per_mark words), the verdicts
    // as bits, and the run lengths, made when first needed.
    intptr_t words_per_mark = 0;
    std::vector<uint64_t> pair_words, verdict_words;
    std::vector<uint64_t> bundle_words;  // each line's verdict_words, for a bundle of lines
    std::vector<uint64_t> row_words;     // and one row of the bundle's verdicts
    std::vector<double> strips;  // the gather road's: sample j of every window of a stretch
    intptr_t strip_length = 0;   // elements of a strip, at most
    std::vector<uint64_t> strip_words;  // and the stretch's verdicts
    std::vector<intptr_t> across;       // the gather road's: see line_interior
    std::vector<int32_t> runs;
};

bool make_scratch(const filter_plan &plan, scratch *made) {
    try {
        const intptr_t stretch = plan.elements_per_piece * (plan.run_lines ? plan.lines_per_piece : 1);
        if (plan.line_road) {
            const intptr_t total = piece_total(plan, plan.elements_per_piece);
            made->samples.resize(static_cast<size_t>(plan.bundle == 1 ? total : bundle_apart(total) * plan.bundle));
            made->bundle_words.resize(static_cast<size_t>(plan.elements_per_piece / 64 + 1) * static_cast<size_t>(plan.bundle));
            made->row_words.resize(static_cast<size_t>(plan.bundle / 64 + 1));
            made->words_per_mark = total / 64 + 2;  // a word to spare for bits_from
            made->pair_words.resize(3 * static_cast<size_t>(made->words_per_mark));
            made->verdict_words.resize(static_cast<size_t>(plan.elements_per_piece / 64 + 1));
            if (plan.repeats) {  // the run lengths, which every line needs, and which 32 bits must hold
                if (total > INT32_MAX) return false;
                made->runs.resize(4 * static_cast<size_t>(total));
            }
        } else {
            // One window, seven strips of samples, the marks of the six pairs between them, for
            // a stretch as long as a piece's lines together where they run on.
            made->strip_length = stretch;
            made->samples.resize(static_cast<size_t>(plan.length));
            made->across.resize(static_cast<size_t>(plan.length));
            made->strips.resize(7 * static_cast<size_t>(stretch));
            made->words_per_mark = stretch / 64 + 2;
            made->pair_words.resize(6 * 3 * static_cast<size_t>(made->words_per_mark));
            made->verdict_words.resize(static_cast<size_t>(stretch / 64 + 2));
            made->strip_words.resize(static_cast<size_t>(stretch / 64 + 1));
        }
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

// The line after `place`'s, as locate_line would give it: the index on the other axes counted
// on from the last axis.
void next_line(const filter_plan &plan, line_place *place) {
    for (int axis = plan.input.ndim - 1; axis >= 0; --axis) {
        if (axis == plan.axis) continue;
        place->input += plan.input.strides[axis];
        place->output += plan.output.strides[axis];
        if (++place->index[axis] < plan.input.shape[axis]) return;
        place->input -= place->index[axis] * plan.input.strides[axis];
        place->output -= place->index[axis] * plan.output.strides[axis];
        place->index[axis] = 0;
    }
}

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
        const intptr_t k = on_line(plan, first + j);
        samples[j] = k < 0 ? plan.cval : sample_at<type>(line + k * stride);
    }
    const char *at = line + (first + inside_from) * stride;
    if (type == sample_type::float64 && stride == sizeof(double)) {
        std::memcpy(samples + inside_from, at, static_cast<size_t>(inside_to - inside_from) * sizeof(double));
    } else {
        for (intptr_t j = inside_from; j < inside_to; ++j, at += stride) samples[j] = sample_at<type>(at);
    }
    for (intptr_t j = inside_to; j < count; ++j) {
        const intptr_t k = on_line(plan, first + j);
        samples[j] = k < 0 ? plan.cval : sample_at<type>(line + k * stride);
    }
}

// Whether doubles may be read at `address` in place (a view into a buffer can start anywhere).
inline bool is_aligned(const char *address) { return reinterpret_cast<uintptr_t>(address) % alignof(double) == 0; }

// The samples of a piece of `count` elements, starting `before` samples ahead of its first
// element: taken from the input itself when it is a run of doubles that holds them all.
const double *piece_samples(const filter_plan &plan, const char *line, intptr_t first, intptr_t count,
                            double *samples) {
    const intptr_t start = piece_start(plan, first), total = piece_total(plan, count);
    const array_view &input = plan.input;
    if (input.type == sample_type::float64 && input.strides[plan.axis] == sizeof(double) && is_aligned(line) &&
        start >= 0 && start + total <= input.shape[plan.axis]) {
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


// Where whole words of verdicts go besides the piece's verdict words, as they are made: word w
// of a piece into out + w word_bytes, the bytes of 64 elements (nowhere where `store` is null).
using word_store = void (*)(char *out, uint64_t word);
struct word_sink {
    word_store store;
    char *out;
    intptr_t word_bytes;
    void take(intptr_t w, intptr_t count, uint64_t word) const {
        if (store && w * 64 + 64 <= count) store(out + w * word_bytes, word);
    }
};

// The seven samples around every middle of a piece at once, 64 windows to a word. Each pair
// (x[p], x[p+1]) of the piece's samples is marked once: equal, falling or rising (a NaN makes it
// none of them). For the window whose middle is c, the pair k places to its left is p = c - k and
// the pair k places to its right is p = c + k - 1; the masks of a word of windows are the marks
// shifted by those distances. Bit j of word w stands for pair or window 64 w + j.
struct pair_marks {
    uint64_t *equal, *falls, *rises;  // x[p] == x[p+1], x[p] > x[p+1], x[p] < x[p+1]
};

inline uint64_t bits_from(const uint64_t *words, intptr_t bit) {
    const intptr_t word = bit >> 6;
    const int shift = static_cast<int>(bit & 63);
    return shift == 0 ? words[word] : (words[word] >> shift) | (words[word + 1] << (64 - shift));
}

// The marks below, four pairs to a comparison, where the processor has AVX2 (asked once, at the
// first plan): the same bits as the two-pair form, in half the instructions.
#if TALVOR_AVX2_MARKS
// Bit j of *up: a[j] <= b[j]; of *down: a[j] >= b[j]. Both for an equal pair, neither with a NaN.
__attribute__((target("avx2"))) inline void mark_64_pairs_avx2(const double *a, const double *b, uint64_t *up,
                                                                uint64_t *down) {
    *up = *down = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 64; j += 4) {
        const __m256d here = _mm256_loadu_pd(a + j), next = _mm256_loadu_pd(b + j);
        *up |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(here, next, _CMP_LE_OQ))) << j;
        *down |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(here, next, _CMP_GE_OQ))) << j;
    }
}

__attribute__((target("avx2"))) inline uint64_t mark_64_low_avx2(const double *middles, double threshold) {
    const __m256d lanes = _mm256_set1_pd(threshold);
    uint64_t word = 0;
#pragma GCC unroll 16
    for (int j = 0; j < 64; j += 4) {
        word |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(middles + j), lanes, _CMP_LT_OQ)))
                << j;
    }
    return word;
}

bool have_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Run lengths at each position c of a piece's samples, made from the pairs' marks:
//   equal_left:  the equal pairs ending at c (x[c-1] == x[c], x[c-2] == x[c-1], ...);
//   reach_left:  those and then the strictly rising pairs ending where they start (no
//                x[k] >= x[k+1]: a NaN does not break the rise);
//   equal_right, reach_right: the same starting at c, the fall strict.
// A window of `before` samples before its middle c and `after` after it rises to its plateau from
// its first sample when reach_left[c] >= before, and falls from it to its last when
// reach_right[c] >= after; its plateau is min(equal_left[c], before) + min(equal_right[c], after)
// pairs wide. So each window reads four numbers at its own middle, however long it is. A word of
// 64 pairs that are all alike (as on data where most windows survive) is filled without looking
// at each pair.
struct run_lengths {
    const int32_t *equal_left, *reach_left, *equal_right, *reach_right;
};

// One side's runs, walking the pairs away from that side: `equal_of(w)` and `strict_of(w)` give
// word w of the pairs' marks, `pair(j)` the pair whose runs end at position `position(j)`.
struct run_state {
    int32_t equal = 0, strict = 0, strict_at_plateau = 0;
    void take(bool equal_pair, bool strict_pair) {
        if (equal_pair) {
            ++equal;
            strict = 0;  // an equal pair is no strict step
        } else {
            equal = 0;
            strict = strict_pair ? strict + 1 : 0;
            strict_at_plateau = strict;
        }
    }
};

// out[j] = start + step * j for j < 64.
inline void fill_sequence(int32_t *out, int32_t start, int32_t step) {
#if TALVOR_SSE2_KERNEL
    __m128i values = _mm_setr_epi32(start, start + step, start + 2 * step, start + 3 * step);
    const __m128i stride = _mm_set1_epi32(4 * step);
    for (int j = 0; j < 64; j += 4, values = _mm_add_epi32(values, stride)) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), values);
    }
#else
    for (int j = 0; j < 64; ++j) out[j] = start + step * j;
#endif
}

template <typename marks_of>
void runs_from_left(marks_of marks, intptr_t pairs, int32_t *equal_run, int32_t *reach) {
    run_state run;
    equal_run[0] = reach[0] = 0;
    for (intptr_t w = 0; w * 64 < pairs; ++w) {
        uint64_t equal, strict;
        marks(w, &equal, &strict);
        const intptr_t base = w * 64, end = std::min<intptr_t>(64, pairs - base);
        int32_t *equal_at = equal_run + base + 1, *reach_at = reach + base + 1;
        if (end == 64 && equal == 0 && (strict == ~uint64_t(0) || strict == 0)) {
            const int32_t step = strict ? 1 : 0, from = strict ? run.strict : 0;
            fill_sequence(equal_at, 0, 0);
            fill_sequence(reach_at, from + step, step);
            run.equal = 0;
            run.strict = run.strict_at_plateau = from + step * 64;
        } else if (end == 64 && equal == ~uint64_t(0)) {
            fill_sequence(equal_at, run.equal + 1, 1);
            fill_sequence(reach_at, run.equal + 1 + run.strict_at_plateau, 1);
            run.equal += 64;
            run.strict = 0;
        } else {
            for (intptr_t j = 0; j < end; ++j) {
                run.take((equal >> j) & 1, (strict >> j) & 1);
                equal_at[j] = run.equal;
                reach_at[j] = run.equal + run.strict_at_plateau;
            }
        }
    }
}

template <typename marks_of>
void runs_from_right(marks_of marks, intptr_t pairs, int32_t *equal_run, int32_t *reach) {
    run_state run;
    equal_run[pairs] = reach[pairs] = 0;
    for (intptr_t w = (pairs - 1) >> 6; w >= 0; --w) {
        uint64_t equal, strict;
        marks(w, &equal, &strict);
        const intptr_t base = w * 64, end = std::min<intptr_t>(64, pairs - base);
        int32_t *equal_at = equal_run + base, *reach_at = reach + base;
        if (end == 64 && equal == 0 && (strict == ~uint64_t(0) || strict == 0)) {
            const int32_t step = strict ? 1 : 0, from = strict ? run.strict : 0;
            fill_sequence(equal_at, 0, 0);
            fill_sequence(reach_at, from + 64 * step, -step);
            run.equal = 0;
            run.strict = run.strict_at_plateau = from + step * 64;
        } else if (end == 64 && equal == ~uint64_t(0)) {
            fill_sequence(equal_at, run.equal + 64, -1);
            fill_sequence(reach_at, run.equal + 64 + run.strict_at_plateau, -1);
            run.equal += 64;
            run.strict = 0;
        } else {
            for (intptr_t j = end - 1; j >= 0; --j) {
                run.take((equal >> j) & 1, (strict >> j) & 1);
                equal_at[j] = run.equal;
                reach_at[j] = run.equal + run.strict_at_plateau;
            }
        }
    }
}

#if TALVOR_AVX2_MARKS
// The windows of a word that the run lengths admit (see settle_by_runs), eight to a comparison;
// `at_middle` is indexed by window.
__attribute__((target("avx2"))) uint64_t admitted_64_avx2(const run_lengths &at_middle, intptr_t base, int32_t before,
                                                           int32_t after, int32_t tolerance) {
    const __m256i before_lanes = _mm256_set1_epi32(before), after_lanes = _mm256_set1_epi32(after);
    const __m256i short_before = _mm256_set1_epi32(before - 1), short_after = _mm256_set1_epi32(after - 1);
    const __m256i tolerance_lanes = _mm256_set1_epi32(tolerance);
    uint64_t admitted = 0;
    for (int j = 0; j < 64; j += 8) {
#define TALVOR_LOAD(run) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at_middle.run + base + j))
        const __m256i width = _mm256_add_epi32(_mm256_min_epi32(TALVOR_LOAD(equal_left), before_lanes),
                                               _mm256_min_epi32(TALVOR_LOAD(equal_right), after_lanes));
        const __m256i reaches = _mm256_and_si256(_mm256_cmpgt_epi32(TALVOR_LOAD(reach_left), short_before),
                                                 _mm256_cmpgt_epi32(TALVOR_LOAD(reach_right), short_after));
#undef TALVOR_LOAD
        const __m256i admits = _mm256_andnot_si256(_mm256_cmpgt_epi32(width, tolerance_lanes), reaches);
        admitted |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(admits)))) << j;
    }
    return admitted;
}
#endif

#if TALVOR_AVX2_MARKS
// The seven-sample verdicts of `count` windows (a multiple of 64) straight from their strips,
// four windows to a comparison: strips[left] holds the middles, strips[left - k] and
// strips[left + k] the samples k places out. The same bits as seven_sample_word gives from the
// pairs' marks, with each strip loaded once.
// One side of four windows' middles: the `samples` strips `step` apart from the middle's, each
// pair's fault (its outer sample above its inner one) and stray equality (an equal pair beyond an
// unequal one) into `faults`, its equality into the width. Inlined with constant counts, so that
// the walk out is unrolled.
__attribute__((target("avx2"), always_inline)) inline void compare_side_avx2(const double *const *middle, int step,
                                                                          int samples, intptr_t at, __m256d centre,
                                                                          __m256d *faults, __m256i *minus_width) {
    __m256d inner = centre, equal_inner = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
#pragma GCC unroll 3
    for (int k = 1; k <= samples; ++k) {
        const __m256d outer = _mm256_loadu_pd(middle[step * k] + at);
        const __m256d equal = _mm256_cmp_pd(outer, inner, _CMP_EQ_OQ);
        *faults = _mm256_or_pd(*faults, _mm256_cmp_pd(inner, outer, _CMP_LT_OQ));
        *faults = _mm256_or_pd(*faults, _mm256_andnot_pd(equal_inner, equal));
        *minus_width = _mm256_add_epi64(*minus_width, _mm256_castpd_si256(equal));
        inner = outer;
        equal_inner = equal;
    }
}

template <int left, int right>
__attribute__((target("avx2"))) void seven_strip_bits_avx2(const double *const *strips, intptr_t count,
                                                           double threshold, int32_t tolerance, uint64_t *bits) {
    const __m256d threshold_lanes = _mm256_set1_pd(threshold);
    // An equal pair is all ones, -1 as a 64-bit lane: the lanes' sum of equal pairs is minus the
    // plateau's width wherever the equal pairs are a run from the middle, as they must be.
    const __m256i less_than_tolerance = _mm256_set1_epi64x(-static_cast<int64_t>(tolerance));
    const double *strip[7];
    for (int k = 0; k <= left + right; ++k) strip[k] = strips[k];
    for (intptr_t base = 0; base < count; base += 64) {
        uint64_t word = 0;
        for (int j = 0; j < 64; j += 4) {
            const intptr_t at = base + j;
            const __m256d centre = _mm256_loadu_pd(strip[left] + at);
            __m256d faults = _mm256_cmp_pd(centre, threshold_lanes, _CMP_LT_OQ);
            __m256i minus_width = _mm256_setzero_si256();
            compare_side_avx2(strip + left, -1, left, at, centre, &faults, &minus_width);
            compare_side_avx2(strip + left, 1, right, at, centre, &faults, &minus_width);
            const __m256i too_wide = _mm256_cmpgt_epi64(less_than_tolerance, minus_width);
            faults = _mm256_or_pd(faults, _mm256_castsi256_pd(too_wide));
            word |= static_cast<uint64_t>(_mm256_movemask_pd(faults)) << j;
        }
        bits[base >> 6] = tolerance < 0 ? 0 : ~word;
    }
}

using seven_strip_bits = void (*)(const double *const *, intptr_t, double, int32_t, uint64_t *);

// By the window's samples on each side of the middle within the seven: from 0 to 3 each.
seven_strip_bits seven_strip_bits_for(int left, int right) {
    static const seven_strip_bits table[4][4] = {
        {seven_strip_bits_avx2<0, 0>, seven_strip_bits_avx2<0, 1>, seven_strip_bits_avx2<0, 2>, seven_strip_bits_avx2<0, 3>},
        {seven_strip_bits_avx2<1, 0>, seven_strip_bits_avx2<1, 1>, seven_strip_bits_avx2<1, 2>, seven_strip_bits_avx2<1, 3>},
        {seven_strip_bits_avx2<2, 0>, seven_strip_bits_avx2<2, 1>, seven_strip_bits_avx2<2, 2>, seven_strip_bits_avx2<2, 3>},
        {seven_strip_bits_avx2<3, 0>, seven_strip_bits_avx2<3, 1>, seven_strip_bits_avx2<3, 2>, seven_strip_bits_avx2<3, 3>},
    };
    return table[left][right];
}
#endif

// False when there is no memory for them, or a run could pass what 32 bits hold.
bool make_runs(const pair_marks &marks, intptr_t total, std::vector<int32_t> *store, run_lengths *runs) {
    if (total > INT32_MAX) return false;
    try {
        store->resize(4 * static_cast<size_t>(total));
    } catch (const std::exception &) {
        return false;
    }
    int32_t *equal_left = store->data(), *reach_left = equal_left + total;
    int32_t *equal_right = reach_left + total, *reach_right = equal_right + total;
    const intptr_t pairs = total - 1;
    // A pair rises strictly unless it is equal or falls (so a NaN's pair does); and likewise.
    runs_from_left([&](intptr_t w, uint64_t *equal, uint64_t *strict) {
        *equal = marks.equal[w];
        *strict = ~(marks.equal[w] | marks.falls[w]);
    }, pairs, equal_left, reach_left);
    runs_from_right([&](intptr_t w, uint64_t *equal, uint64_t *strict) {
        *equal = marks.equal[w];
        *strict = ~(marks.equal[w] | marks.rises[w]);
    }, pairs, equal_right, reach_right);
    *runs = {equal_left, reach_left, equal_right, reach_right};
    return true;
}


// Marks the pairs (a[i], b[i]) for i < count into words that are all zero beyond them: the
// pairs of a line's samples with b = a + 1, or the same sample of two windows' strips.
void mark_pairs(const double *a, const double *b, intptr_t count, const pair_marks &marks, intptr_t words) {
    intptr_t p = 0;
#if TALVOR_AVX2_MARKS
    if (have_avx2()) {
        for (; p + 64 <= count; p += 64) {
            uint64_t up, down;
            mark_64_pairs_avx2(a + p, b + p, &up, &down);
            marks.equal[p >> 6] = up & down;
            marks.falls[p >> 6] = down & ~up;
            marks.rises[p >> 6] = up & ~down;
        }
    }
#endif
#if TALVOR_SSE2_KERNEL
    for (; p + 64 <= count; p += 64) {
        uint64_t up = 0, down = 0;  // as in mark_64_pairs_avx2
        for (int j = 0; j < 64; j += 2) {
            const __m128d here = _mm_loadu_pd(a + p + j), next = _mm_loadu_pd(b + p + j);
            up |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmple_pd(here, next))) << j;
            down |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmpge_pd(here, next))) << j;
        }
        marks.equal[p >> 6] = up & down;
        marks.falls[p >> 6] = down & ~up;
        marks.rises[p >> 6] = up & ~down;
    }
#endif
    // The words that the loops above did not fill are built bit by bit from zero.
    for (intptr_t w = p >> 6; w < words; ++w) marks.equal[w] = marks.falls[w] = marks.rises[w] = 0;
    for (; p < count; ++p) {
        const uint64_t bit = uint64_t(1) << (p & 63);
        if (a[p] == b[p]) marks.equal[p >> 6] |= bit;
        if (a[p] > b[p]) marks.falls[p >> 6] |= bit;
        if (a[p] < b[p]) marks.rises[p >> 6] |= bit;
    }
}

// Bit i: the middle sample of window i, x[i + middle], is below the threshold.
void mark_low(const double *middles, intptr_t count, double threshold, uint64_t *low) {
    for (intptr_t w = 0; w * 64 < count; ++w) low[w] = 0;
    intptr_t i = 0;
#if TALVOR_AVX2_MARKS
    if (have_avx2()) {
        for (; i + 64 <= count; i += 64) low[i >> 6] = mark_64_low_avx2(middles + i, threshold);
    }
#endif
#if TALVOR_SSE2_KERNEL
    const __m128d lanes = _mm_set1_pd(threshold);
    for (; i + 64 <= count; i += 64) {
        uint64_t word = 0;
        for (int j = 0; j < 64; j += 2) {
            word |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(_mm_loadu_pd(middles + i + j), lanes))) << j;
        }
        low[i >> 6] = word;
    }
#endif
    for (; i < count; ++i) {
        if (threshold > middles[i]) low[i >> 6] |= uint64_t(1) << (i & 63);
    }
}

// The windows of a word that pass the rule within `left` and `right` pairs on each side of the
// middle (`reach` at most): no middle below the threshold, no pair falling towards the middle, the
// equal pairs a run from the middle on each side, and no more of them than the tolerance admits.
// With the pairs of a window's seven middle samples (reach 3), that is the kernel's own first test
// and, for windows of up to seven samples, the verdict; longer ones that pass it read on beyond the
// seven samples. With every pair of a window, it is the verdict.
//
// `marks_of(kind, pair)` gives the word of marks of one kind (0 equal, 1 falls, 2 rises) for the
// pair that starts `pair` samples into each window of the word.
enum mark_kind { equal_mark, falls_mark, rises_mark };

template <int reach, typename marks_of>
__attribute__((always_inline)) inline uint64_t word_within(marks_of marks, uint64_t low, intptr_t middle, int left, int right, int32_t tolerance) {
    if (tolerance < 0) return 0;
    uint64_t equal_left[reach + 1], equal_right[reach + 1];  // [k]: the pair k places out is equal; [0] all ones
    equal_left[0] = equal_right[0] = ~uint64_t(0);
    uint64_t faults = low;
#pragma GCC unroll 8
    for (int k = 1; k <= reach; ++k) {
        equal_left[k] = k <= left ? marks(equal_mark, middle - k) : 0;
        equal_right[k] = k <= right ? marks(equal_mark, middle + k - 1) : 0;
        if (k <= left) faults |= marks(falls_mark, middle - k) | (equal_left[k] & ~equal_left[k - 1]);
        if (k <= right) faults |= marks(rises_mark, middle + k - 1) | (equal_right[k] & ~equal_right[k - 1]);
    }
    // Too wide: j equal pairs on the left and tolerance + 1 - j on the right, for some j.
    uint64_t too_wide = 0;
    if (tolerance < left + right) {
#pragma GCC unroll 9
        for (int j = 0; j <= reach; ++j) {
            const int rest = tolerance + 1 - j;
            if (j <= left && rest >= 0 && rest <= right) too_wide |= equal_left[j] & equal_right[rest];
        }
    }
    return ~(faults | too_wide);
}

// The windows of a word that pass their seven middle samples.
template <typename marks_of>
__attribute__((always_inline)) inline uint64_t seven_sample_word(marks_of marks, uint64_t low, intptr_t middle, int left, int right, int32_t tolerance) {
    return word_within<3>(marks, low, middle, left, right, tolerance);
}

#if TALVOR_AVX2_MARKS
// The marks of 64 pairs (p[j], p[j+1]) and of the 64 samples p[j] below the threshold, from
// p[0] to p[64], in registers.
struct mark_word {
    uint64_t up, down, low;  // p[j] <= p[j+1], p[j] >= p[j+1], p[j] < threshold
};

__attribute__((target("avx2"))) inline mark_word mark_64_avx2(const double *p, double threshold) {
    mark_word marks;
    mark_64_pairs_avx2(p, p + 1, &marks.up, &marks.down);
    marks.low = mark_64_low_avx2(p, threshold);
    return marks;
}

// The marks from p[start] on, of `samples` samples in all: near their end, from a copy padded
// with NaN (whose marks only windows past the piece's end read).
__attribute__((target("avx2"))) inline mark_word marks_from(const double *p, intptr_t start, intptr_t samples,
                                                             double threshold) {
    if (start + 65 <= samples) return mark_64_avx2(p + start, threshold);
    double padded[65];
    for (intptr_t j = 0; j < 65; ++j) padded[j] = start + j < samples ? p[start + j] : std::nan("");
    return mark_64_avx2(padded, threshold);
}

// Words of windows with the marks made in registers as the words go, each word's and the next's:
// no pass of marks through memory. The marks start `left` samples ahead of window 0's middle (the
// first of its seven middle samples, or of the whole window), so that a word's shifts are the same
// for every word: constants, with `left` and `right` constants in the callers.
template <int reach>
__attribute__((target("avx2"), always_inline)) inline void words_in_registers(const filter_plan &plan, const double *x,
                                                                           intptr_t count, int left, int right,
                                                                           uint64_t *verdicts, const word_sink sink) {
    const double *from = x + plan.middle - left;
    const intptr_t samples = count + plan.length - 1 - (plan.middle - left);
    const double threshold = plan.params.threshold;
    const int32_t tolerance = plateau_tolerance(plan.params.fpeak);
    mark_word here = marks_from(from, 0, samples, threshold);
    for (intptr_t w = 0; w * 64 < count; ++w) {
        const mark_word next = marks_from(from, w * 64 + 64, samples, threshold);
        const auto bits = [](uint64_t word, uint64_t after, intptr_t shift) {  // shift from 0 to 63
            return (word >> shift) | ((after << 1) << (63 - shift));
        };
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const uint64_t up = bits(here.up, next.up, pair), down = bits(here.down, next.down, pair);
            return kind == equal_mark ? up & down : kind == falls_mark ? down & ~up : up & ~down;
        };
        verdicts[w] = word_within<reach>(marks_of, bits(here.low, next.low, left), left, left, right, tolerance);
        sink.take(w, count, verdicts[w]);
        here = next;
    }
}

template <int left, int right>
__attribute__((target("avx2"))) void seven_sample_words_avx2(const filter_plan &plan, const double *x, intptr_t count,
                                                              uint64_t *verdicts, const word_sink sink) {
    words_in_registers<3>(plan, x, count, left, right, verdicts, sink);
}

// Centred windows of eight to seventeen samples (`before` pairs on the left of the middle, as
// many or one fewer on the right) can take every pair of the window in their words, a few word
// operations a pair with constant shifts, rather than walking each survivor of the seven samples
// out to its window's ends, which costs a mispredicted branch or two a survivor on plateaus. That
// pays for windows of eight or nine samples, and for longer ones where plateaus wider than a pair
// pass (where survivors are many); elsewhere the pairs beyond the seven samples cost more than
// the few walks.
template <int before, int after>
__attribute__((target("avx2"))) void whole_window_words_avx2(const filter_plan &plan, const double *x, intptr_t count,
                                                              uint64_t *verdicts, const word_sink sink) {
    words_in_registers<before>(plan, x, count, before, after, verdicts, sink);
}

using whole_window_words_of = void (*)(const filter_plan &, const double *, intptr_t, uint64_t *, const word_sink);

// By the window's length, from 8 to 17: null for any other window.
whole_window_words_of whole_window_words_for(const filter_plan &plan) {
    static const whole_window_words_of table[10] = {
        whole_window_words_avx2<4, 3>, whole_window_words_avx2<4, 4>, whole_window_words_avx2<5, 4>,
        whole_window_words_avx2<5, 5>, whole_window_words_avx2<6, 5>, whole_window_words_avx2<6, 6>,
        whole_window_words_avx2<7, 6>, whole_window_words_avx2<7, 7>, whole_window_words_avx2<8, 7>,
        whole_window_words_avx2<8, 8>,
    };
    const bool centred = plan.middle == plan.length / 2;
    const bool pays = plan.length <= 9 || plateau_tolerance(plan.params.fpeak) >= 2;
    return centred && pays && plan.length >= 8 && plan.length <= 17 && have_avx2() ? table[plan.length - 8] : nullptr;
}
#endif

// Whether each word of a piece's verdicts is final once it is made: nothing reads on beyond it.
bool words_are_verdicts(const filter_plan &plan) {
    if (plan.repeats) return false;
#if TALVOR_AVX2_MARKS
    if (whole_window_words_for(plan)) return true;
#endif
    return plan.length < 8;
}

// A window of eight samples or more that passed its seven middle samples, read on to its ends:
// the plateau beyond them where a side's three pairs are all equal, and the slopes. Reads at most
// *allowance pairs beyond the seven samples, and takes what it read off it; *settled is false
// when that was not enough to decide.
bool walk_beyond_seven(const double *x, intptr_t first, intptr_t length, intptr_t middle, int32_t tolerance,
                       intptr_t *allowance, bool *settled) {
    const intptr_t centre = first + middle, last = first + length - 1;
    intptr_t left = centre, right = centre;
    while (left > centre - 3 && x[left - 1] == x[left]) --left;
    while (right < centre + 3 && x[right + 1] == x[right]) ++right;
    // Each walk stops at the window's end or where the allowance runs out, whichever comes first.
    const intptr_t start_left = left, start_right = right;
    *settled = false;
    if (left == centre - 3) {
        const intptr_t stop = *allowance >= left - first ? first : left - *allowance;
        while (left > stop && x[left - 1] == x[left]) --left;
        *allowance -= start_left - left;
        if (left == stop && stop > first) return false;
    }
    if (right == centre + 3) {
        const intptr_t stop = *allowance >= last - right ? last : right + *allowance;
        while (right < stop && x[right + 1] == x[right]) ++right;
        *allowance -= right - start_right;
        if (right == stop && stop < last) return false;
    }
    if (right - left > tolerance) return *settled = true, false;
    // The seven samples have shown a strict step out to three places from the middle.
    intptr_t k = std::min(left, centre - 3);
    const intptr_t low_stop = *allowance >= k - first ? first : k - *allowance, from_left = k;
    while (k > low_stop && !(x[k - 1] >= x[k])) --k;
    *allowance -= from_left - k;
    if (k > low_stop) return *settled = true, false;
    if (low_stop > first) return false;
    k = std::max(right, centre + 3);
    const intptr_t high_stop = *allowance >= last - k ? last : k + *allowance, from_right = k;
    while (k < high_stop && !(x[k + 1] >= x[k])) ++k;
    *allowance -= k - from_right;
    if (k < high_stop) return *settled = true, false;
    if (high_stop < last) return false;
    return *settled = true;
}

// The survivors from window `from` on, by the run lengths: a few reads a window, without a branch.
// Without the run lengths, each reads on to its window's ends instead.
void settle_by_runs(const filter_plan &plan, const double *x, const pair_marks &marks, intptr_t from, intptr_t count,
                    int32_t tolerance, scratch &work) {
    const intptr_t length = plan.length, middle = plan.middle, total = count + length - 1;
    uint64_t *verdicts = work.verdict_words.data();
    run_lengths runs;
    if (!make_runs(marks, total, &work.runs, &runs)) {
        for (intptr_t i = from; i < count; ++i) {
            bool settled;
            intptr_t unbounded = std::numeric_limits<intptr_t>::max();
            const uint64_t bit = uint64_t(1) << (i & 63);
            if ((verdicts[i >> 6] & bit) && !walk_beyond_seven(x, i, length, middle, tolerance, &unbounded, &settled)) {
                verdicts[i >> 6] &= ~bit;
            }
        }
        return;
    }
    const int32_t before = static_cast<int32_t>(middle), after = static_cast<int32_t>(length - 1 - middle);
    const run_lengths at_middle = {runs.equal_left + middle, runs.reach_left + middle, runs.equal_right + middle,
                                   runs.reach_right + middle};
    for (intptr_t w = from >> 6; w * 64 < count; ++w) {
        const intptr_t start = std::max(w * 64, from), stop = std::min(w * 64 + 64, count);
        uint64_t admitted;
#if TALVOR_AVX2_MARKS
        if (stop - w * 64 == 64 && have_avx2()) {
            admitted = admitted_64_avx2(at_middle, w * 64, before, after, tolerance);
        } else
#endif
        {
            admitted = 0;
            for (intptr_t i = start; i < stop; ++i) {
                const int32_t width = std::min(at_middle.equal_left[i], before) + std::min(at_middle.equal_right[i], after);
                const bool admits = (at_middle.reach_left[i] >= before) & (at_middle.reach_right[i] >= after) &
                                    (width <= tolerance);
                admitted |= uint64_t(admits) << (i & 63);
            }
        }
        const uint64_t untouched = start == w * 64 ? 0 : (uint64_t(1) << (start & 63)) - 1;  // settled already
        verdicts[w] &= admitted | untouched;
    }
}

// The seven-sample verdicts of a piece's windows, a word at a time, for windows with `left` and
// `right` pairs on each side of the middle within those seven: constants, so that the word's
// tests are unrolled and those a window has no samples for are gone. From the pairs' marks, or
// (`marks` null, where the processor has AVX2) from marks made in registers.
template <int left, int right>
void seven_sample_words(const filter_plan &plan, const double *x, intptr_t count, const pair_marks *marks,
                        uint64_t *verdicts, const word_sink sink) {
#if TALVOR_AVX2_MARKS
    if (!marks) return seven_sample_words_avx2<left, right>(plan, x, count, verdicts, sink);
#endif
    const intptr_t middle = plan.middle;
    const int32_t tolerance = plateau_tolerance(plan.params.fpeak);
    for (intptr_t w = 0; w * 64 < count; ++w) {
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const uint64_t *words = kind == equal_mark ? marks->equal : kind == falls_mark ? marks->falls : marks->rises;
            return bits_from(words, w * 64 + pair);
        };
        // The pairs next to the middle fail nearly every window of most data: the threshold and
        // the rest of the seven samples are read only for a word with a window that passes them.
        const uint64_t next_to_middle = (left ? marks_of(falls_mark, middle - 1) : 0) | (right ? marks_of(rises_mark, middle) : 0);
        verdicts[w] = 0;
        if (next_to_middle != ~uint64_t(0)) {
            uint64_t low;
            mark_low(x + middle + w * 64, std::min<intptr_t>(64, count - w * 64), plan.params.threshold, &low);
            verdicts[w] = seven_sample_word(marks_of, low, middle, left, right, tolerance);
        }
        sink.take(w, count, verdicts[w]);
    }
}

using seven_sample_words_of = void (*)(const filter_plan &, const double *, intptr_t, const pair_marks *, uint64_t *,
                                       const word_sink);

seven_sample_words_of seven_sample_words_for(int left, int right) {
    static const seven_sample_words_of table[4][4] = {
        {seven_sample_words<0, 0>, seven_sample_words<0, 1>, seven_sample_words<0, 2>, seven_sample_words<0, 3>},
        {seven_sample_words<1, 0>, seven_sample_words<1, 1>, seven_sample_words<1, 2>, seven_sample_words<1, 3>},
        {seven_sample_words<2, 0>, seven_sample_words<2, 1>, seven_sample_words<2, 2>, seven_sample_words<2, 3>},
        {seven_sample_words<3, 0>, seven_sample_words<3, 1>, seven_sample_words<3, 2>, seven_sample_words<3, 3>},
    };
    return table[left][right];
}

// The verdicts of a whole line's windows where the window is longer than the line with a few
// periods of its extension: x holds the line with reach_low and reach_high samples of that, and
// each window is decided by the run lengths at its middle (see run_lengths), as on the whole
// extension:
//   - where the mode repeats the extension with period P, a run of it is shorter than P pairs or
//     endless (P pairs in a run make every pair so), and an equal run then a strict one shorter
//     than 2 P or endless. So with the middles moved by whole periods to lie from 0 to P past their
//     elements, 2 P samples before the line and 3 P after it leave every middle 2 P samples on
//     either side: a run that reaches an end of x is endless;
//   - where the extension is constant beyond the ends, every pair past the first two samples of
//     it is alike: a run that reaches an end of x is endless, and a middle at an end of x or
//     beyond it has the runs of that end, longer by the pairs between, and endless outwards.
// An endless run is at least as long as any window's side.
void repeating_verdict_bits(const filter_plan &plan, const double *x, intptr_t count, scratch &work) {
    const intptr_t total = piece_total(plan, count), low = plan.reach_low, last = total - 1;
    const pair_marks marks = {work.pair_words.data(), work.pair_words.data() + work.words_per_mark,
                              work.pair_words.data() + 2 * work.words_per_mark};
    mark_pairs(x, x + 1, total - 1, marks, work.words_per_mark);
    run_lengths runs;
    make_runs(marks, total, &work.runs, &runs);  // held already: make_scratch made room for them
    const intptr_t period = extension_period(plan.mode, plan.input.shape[plan.axis]);
    intptr_t offset = plan.middle - plan.before;  // from an element to its window's middle
    if (period) offset = floor_mod(offset, period);
    const intptr_t before = plan.middle, after = plan.length - 1 - plan.middle;
    const intptr_t tolerance = plateau_tolerance(plan.params.fpeak);
    const double threshold = plan.params.threshold;
    constexpr intptr_t endless = std::numeric_limits<intptr_t>::max();
    const auto run = [](int32_t length, intptr_t room) { return length == room ? endless : intptr_t(length); };
    const auto longer = [](intptr_t length, intptr_t by) { return length == endless ? endless : length + by; };
    uint64_t *verdicts = work.verdict_words.data();
    for (intptr_t w = 0; w * 64 < count; ++w) verdicts[w] = 0;
    for (intptr_t i = 0; i < count; ++i) {
        const intptr_t c = low + i + offset, at = std::min(std::max<intptr_t>(c, 0), last);  // in x
        intptr_t equal_left = run(runs.equal_left[at], at), reach_left = run(runs.reach_left[at], at);
        intptr_t equal_right = run(runs.equal_right[at], last - at), reach_right = run(runs.reach_right[at], last - at);
        const bool alike = x[at] == x[at];  // beyond x: equal pairs, or pairs of NaN (strict ones)
        if (c >= last) {  // at x's end too, where no pair of x tells what lies beyond it
            equal_left = alike ? longer(equal_left, c - last) : 0;
            reach_left = longer(reach_left, c - last);
            equal_right = alike ? endless : 0;
            reach_right = endless;
        } else if (c <= 0) {
            equal_right = alike ? longer(equal_right, -c) : 0;
            reach_right = longer(reach_right, -c);
            equal_left = alike ? endless : 0;
            reach_left = endless;
        }
        const intptr_t width = std::min(equal_left, before) + std::min(equal_right, after);
        const bool peak = !(threshold > x[at]) && reach_left >= before && reach_right >= after && width <= tolerance;
        verdicts[i >> 6] |= uint64_t(peak) << (i & 63);
    }
}

// The verdicts of a piece's `count` windows as bits. A survivor of the seven samples in a longer
// window reads on while what the survivors have read stays within what making the run lengths
// would cost; past that it takes the run lengths, so that data on which most windows survive (NaN
// everywhere, long plateaus and slopes) costs no more a window as the window grows.
void line_verdict_bits(const filter_plan &plan, const double *x, intptr_t count, scratch &work, const word_sink sink) {
    if (plan.repeats) return repeating_verdict_bits(plan, x, count, work);
    const intptr_t length = plan.length, middle = plan.middle, total = count + length - 1;
    const int left = static_cast<int>(std::min<intptr_t>(middle, 3));
    const int right = static_cast<int>(std::min<intptr_t>(length - 1 - middle, 3));
    const int32_t tolerance = plateau_tolerance(plan.params.fpeak);
    const pair_marks marks = {work.pair_words.data(), work.pair_words.data() + work.words_per_mark,
                              work.pair_words.data() + 2 * work.words_per_mark};
    // The marks in memory are made only where something reads them: the words without AVX2, the
    // run lengths.
    bool marked = false;
    const auto marked_pairs = [&]() -> const pair_marks & {
        if (!marked && length > 1) mark_pairs(x, x + 1, total - 1, marks, work.words_per_mark);  // a window of one has no pairs
        marked = true;
        return marks;
    };
#if TALVOR_AVX2_MARKS
    const bool in_registers = have_avx2();
#else
    const bool in_registers = false;
#endif
    uint64_t *verdicts = work.verdict_words.data();
#if TALVOR_AVX2_MARKS
    if (const whole_window_words_of whole_window_words = whole_window_words_for(plan)) {
        whole_window_words(plan, x, count, verdicts, sink);
    } else
#endif
    {
        seven_sample_words_for(left, right)(plan, x, count, in_registers ? nullptr : &marked_pairs(), verdicts, sink);
    }
    if (count % 64) verdicts[count >> 6] &= (uint64_t(1) << (count % 64)) - 1;
    if (words_are_verdicts(plan)) return;

    // Where most windows survive, the run lengths settle them at once. Otherwise each survivor
    // walks on while what the walks read in all stays within about what making and reading the
    // run lengths costs; each walk is charged a few pairs more for its own start.
    intptr_t survivors = 0;
    for (intptr_t w = 0; w * 64 < count; ++w) survivors += __builtin_popcountll(verdicts[w]);
    if (survivors * 2 > count) return settle_by_runs(plan, x, marked_pairs(), 0, count, tolerance, work);
    constexpr intptr_t walk_start = 8;
    intptr_t allowance = total / 2;
    for (intptr_t w = 0; w * 64 < count; ++w) {
        for (uint64_t alive = verdicts[w]; alive != 0; alive &= alive - 1) {
            const intptr_t i = w * 64 + __builtin_ctzll(alive);
            bool settled = false;
            allowance -= walk_start;
            if (allowance <= 0) return settle_by_runs(plan, x, marked_pairs(), i, count, tolerance, work);
            const bool peak = walk_beyond_seven(x, i, length, middle, tolerance, &allowance, &settled);
            if (!settled) return settle_by_runs(plan, x, marked_pairs(), i, count, tolerance, work);
            if (!peak) verdicts[w] &= ~(uint64_t(1) << (i & 63));
        }
    }
}

// Four verdict bits as four values of an output's type: `one` (1 of the type) or +0.
template <typename stored>
struct nibble_table {
    stored values[16][4];
};
template <typename stored>
constexpr nibble_table<stored> make_nibble_table(stored one) {
    nibble_table<stored> table{};
    for (int nibble = 0; nibble < 16; ++nibble) {
        for (int bit = 0; bit < 4; ++bit) table.values[nibble][bit] = (nibble >> bit) & 1 ? one : stored(0);
    }
    return table;
}

// The verdicts as values of each output type but the long double.
template <sample_type type>
struct verdict_values;
#define TALVOR_VALUES(type, stored_type, one)                                         \
    template <>                                                                      \
    struct verdict_values<sample_type::type> {                                       \
        using stored = stored_type;                                                  \
        static constexpr nibble_table<stored> table = make_nibble_table<stored>(one); \
    };
TALVOR_VALUES(boolean, unsigned char, 1)
TALVOR_VALUES(int8, int8_t, 1)
TALVOR_VALUES(uint8, uint8_t, 1)
TALVOR_VALUES(int16, int16_t, 1)
TALVOR_VALUES(uint16, uint16_t, 1)
TALVOR_VALUES(int32, int32_t, 1)
TALVOR_VALUES(uint32, uint32_t, 1)
TALVOR_VALUES(int64, int64_t, 1)
TALVOR_VALUES(uint64, uint64_t, 1)
TALVOR_VALUES(float16, uint16_t, 0x3c00)  // 1.0 as a half
TALVOR_VALUES(float32, float, 1.0f)
TALVOR_VALUES(float64, double, 1.0)
#undef TALVOR_VALUES
constexpr const auto &verdicts_of_nibble = verdict_values<sample_type::float64>::table;

// Verdict bits into an output of `stored` values, four to a copy where they lie together.
template <typename stored>
void store_bits_as(const nibble_table<stored> &table, char *out, intptr_t stride, const uint64_t *verdicts,
                   intptr_t count) {
    const auto nibble = [verdicts](intptr_t i) { return (verdicts[i >> 6] >> (i & 63)) & 15; };
    intptr_t i = 0;
    if (stride == sizeof(stored)) {
        for (; i + 4 <= count; i += 4) std::memcpy(out + i * stride, table.values[nibble(i)], 4 * sizeof(stored));
    }
    for (; i < count; ++i) std::memcpy(out + i * stride, table.values[nibble(i) & 1], sizeof(stored));
}

// A long double's verdicts one at a time, copied from constants, so that its unused bytes are
// the same on every call rather than whatever the stack held.
void store_bits_as_long_doubles(char *out, intptr_t stride, const uint64_t *verdicts, intptr_t count) {
    static const long double values[2] = {0.0L, 1.0L};
    for (intptr_t i = 0; i < count; ++i) {
        std::memcpy(out + i * stride, &values[(verdicts[i >> 6] >> (i & 63)) & 1], sizeof(long double));
    }
}

// Verdict bits into an output of any type, its elements `stride` bytes apart.
void store_bits(sample_type type, char *out, intptr_t stride, const uint64_t *verdicts, intptr_t count) {
    switch (type) {
    case sample_type::long_double: return store_bits_as_long_doubles(out, stride, verdicts, count);
#define TALVOR_CASE(type) \
    case sample_type::type: return store_bits_as(verdict_values<sample_type::type>::table, out, stride, verdicts, count);
        TALVOR_FOR_EACH_TYPE_BUT_LONG_DOUBLE(TALVOR_CASE)
#undef TALVOR_CASE
    }
}

// A word's 64 verdicts from `out` on, into a run of elements of any output type but the long
// double (doubles have wider stores of their own with AVX2), a nibble's four values to a store.
// Streamed, they go past the caches (`out` lies on the bytes of a nibble, or on 16 where that is
// more): an output larger than the caches is not read into them first only to be overwritten.
template <sample_type type, bool streamed>
void store_word_as(char *out, uint64_t word) {
    using stored = typename verdict_values<type>::stored;
    constexpr intptr_t row = 4 * sizeof(stored);
    const auto &table = verdict_values<type>::table;
    for (int j = 0; j < 16; ++j, word >>= 4) {
        char *at = out + j * row;
        const stored *four = table.values[word & 15];
#if TALVOR_SSE2_KERNEL
        if (streamed) {
            if (row == 4) {
                int32_t bits;
                std::memcpy(&bits, four, sizeof bits);
                _mm_stream_si32(reinterpret_cast<int *>(at), bits);
            } else if (row == 8) {
                long long bits;
                std::memcpy(&bits, four, sizeof bits);
                _mm_stream_si64(reinterpret_cast<long long *>(at), bits);
            } else {
                for (intptr_t half = 0; half < row; half += 16) {
                    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i *>(reinterpret_cast<const char *>(four) + half));
                    _mm_stream_si128(reinterpret_cast<__m128i *>(at + half), values);
                }
            }
            continue;
        }
#endif
        std::memcpy(at, four, row);
    }
}

#if TALVOR_AVX2_MARKS
// A word's 64 verdicts as doubles from `out` on, four to a store. Streamed, a store must lie on
// 32 bytes: where `out` lies 16 bytes past them (`head` 2), the word's first two verdicts and its
// last two take a store of two.
template <bool streamed, int head>
__attribute__((target("avx2"))) void store_word_avx2(char *out, uint64_t word) {
    double *at = reinterpret_cast<double *>(out);
    if (head) {
        _mm_stream_pd(at, _mm_loadu_pd(verdicts_of_nibble.values[word & 3]));
        _mm_stream_pd(at + 62, _mm_loadu_pd(verdicts_of_nibble.values[word >> 62]));
    }
#pragma GCC unroll 16
    for (int j = head; j + 4 <= 64; j += 4) {
        const __m256d four = word == 0 ? _mm256_setzero_pd() : _mm256_loadu_pd(verdicts_of_nibble.values[(word >> j) & 15]);
        if (streamed) {
            _mm256_stream_pd(at + j, four);
        } else {
            _mm256_storeu_pd(at + j, four);
        }
    }
}
#endif

// The store for whole words of verdicts into a run of the output's elements from `out` on,
// streamed where the output is large; null where the output is not such a run, or a streamed
// store cannot lie where `out` does.
word_store word_store_for(const filter_plan &plan, const char *out) {
    const sample_type type = plan.output.type;
    if (type == sample_type::long_double || plan.output.strides[plan.axis] != size_of(type)) return nullptr;
    const uintptr_t past_32 = reinterpret_cast<uintptr_t>(out) % 32;
#if TALVOR_AVX2_MARKS
    if (type == sample_type::float64 && have_avx2() && (!plan.stream_output || past_32 % 16 == 0)) {
        return !plan.stream_output ? store_word_avx2<false, 0> : past_32 == 0 ? store_word_avx2<true, 0> : store_word_avx2<true, 2>;
    }
#endif
    if (plan.stream_output && past_32 % std::min<intptr_t>(16, 4 * size_of(type)) != 0) return nullptr;
    switch (type) {
#define TALVOR_CASE(type) \
    case sample_type::type: return plan.stream_output ? store_word_as<sample_type::type, true> : store_word_as<sample_type::type, false>;
        TALVOR_FOR_EACH_TYPE_BUT_LONG_DOUBLE(TALVOR_CASE)
#undef TALVOR_CASE
    default: return nullptr;
    }
}

// Verdict bits into the output: whole words through word_store_for's store where there is one,
// the rest through store_bits.
void store_verdict_bits(const filter_plan &plan, char *out, intptr_t count, const uint64_t *verdicts) {
    const intptr_t stride = plan.output.strides[plan.axis];
    const word_store store = word_store_for(plan, out);
    intptr_t i = 0;
    if (store) {
        for (; i + 64 <= count; i += 64) store(out + i * stride, verdicts[i >> 6]);
    }
    store_bits(plan.output.type, out + i * stride, stride, verdicts + (i >> 6), count - i);
#if TALVOR_SSE2_KERNEL
    if (store && plan.stream_output) _mm_sfence();  // before another thread, or the caller, reads what was streamed
#endif
}

// Where a word's verdicts are final once it is made, the words go into the output as they are
// made, so that its stores drain while the next words are worked out.
void line_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const double *samples = piece_samples(plan, place.input, first, count, work.samples.data());
    const intptr_t stride = plan.output.strides[plan.axis];
    char *out = place.output + first * stride;
    const word_sink sink = {words_are_verdicts(plan) ? word_store_for(plan, out) : nullptr, out, 64 * stride};
    line_verdict_bits(plan, samples, count, work, sink);
    const intptr_t stored = sink.store ? count / 64 * 64 : 0;
    store_verdict_bits(plan, out + stored * stride, count - stored, work.verdict_words.data() + stored / 64);
}

// A row of a bundle is more work than the processor looks ahead over, so where rows lie apart
// (rows_apart bytes or more, which its own prefetching does not follow) the row rows_ahead on is
// fetched while this one is read or written: `bytes` from `row` on (backwards where negative).
constexpr intptr_t rows_ahead = 8, rows_apart = 256;
inline void prefetch_row(const char *row, intptr_t bytes, bool for_writing) {
    const char *low = bytes < 0 ? row + bytes : row, *high = bytes < 0 ? row : row + bytes;
    for (const char *at = low; at < high + 64; at += 64) {
        if (for_writing) {
            __builtin_prefetch(at, 1);
        } else {
            __builtin_prefetch(at, 0);
        }
    }
}

// samples[b * apart + j] = sample start + j of line b of a bundle whose line 0 is at `line`,
// extended by the mode: read row by row, each row's samples of the bundle's lines close together.
template <sample_type type>
void fill_bundle(const filter_plan &plan, const char *line, intptr_t lines, intptr_t start, intptr_t total,
                 double *samples, intptr_t apart) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t step = plan.input.strides[plan.across], row_bytes = (lines - 1) * step;
    const bool far = std::abs(stride) >= rows_apart;
    for (intptr_t j = 0; j < total; ++j) {
        const intptr_t position = start + j;
        const intptr_t k = position >= 0 && position < length ? position : on_line(plan, position);
        const char *at = line + k * stride;
        if (far && position + rows_ahead >= 0 && position + rows_ahead < length) {
            prefetch_row(at + rows_ahead * stride, row_bytes, false);
        }
        for (intptr_t b = 0; b < lines; ++b) samples[b * apart + j] = k < 0 ? plan.cval : sample_at<type>(at + b * step);
    }
}

// A stretch of a bundle of neighbouring lines, each line's verdicts as line_piece makes them; the
// samples are read and the verdicts written a row of the bundle at a time.
void bundle_piece(const filter_plan &plan, const line_place &place, intptr_t lines, intptr_t first, intptr_t count,
                  scratch &work) {
    const intptr_t total = piece_total(plan, count), apart = bundle_apart(total), words = count / 64 + 1;
    double *samples = work.samples.data();
    switch (plan.input.type) {
#define TALVOR_CASE(type)                                                                                     \
    case sample_type::type:                                                                                   \
        fill_bundle<sample_type::type>(plan, place.input, lines, piece_start(plan, first), total, samples, apart); \
        break;
        TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
    }
    uint64_t *bits = work.bundle_words.data();
    for (intptr_t b = 0; b < lines; ++b) {
        line_verdict_bits(plan, samples + b * apart, count, work, {});
        std::copy(work.verdict_words.begin(), work.verdict_words.begin() + words, bits + b * words);
    }
    const intptr_t stride = plan.output.strides[plan.axis], step = plan.output.strides[plan.across];
    const auto verdict = [&](intptr_t b, intptr_t j) { return (bits[b * words + (j >> 6)] >> (j & 63)) & 1; };
    char *out = place.output + first * stride;
    const bool far = std::abs(stride) >= rows_apart;
    for (intptr_t j = 0; j < count; ++j, out += stride) {
        if (far && j + rows_ahead < count) prefetch_row(out + rows_ahead * stride, (lines - 1) * step, true);
        if (plan.output.type == sample_type::float64) {  // straight from the bits, as most outputs are
            for (intptr_t b = 0; b < lines; ++b) {
                std::memcpy(out + b * step, verdicts_of_nibble.values[verdict(b, j)], sizeof(double));
            }
            continue;
        }
        uint64_t *row = work.row_words.data();  // the row's verdicts, a bit for each line of the bundle
        for (intptr_t w = 0; w * 64 < lines; ++w) row[w] = 0;
        for (intptr_t b = 0; b < lines; ++b) row[b >> 6] |= verdict(b, j) << (b & 63);
        store_bits(plan.output.type, out, step, row, lines);
    }
}

// ---------------------------------------------------------------------------------------------
// The gather road
// ---------------------------------------------------------------------------------------------

// Whether the whole window of every element of the line lies inside the array on every axis but
// the line's own; then the elements from inside_from to inside_to have all of theirs inside.
// For elements near an end, across[j] is where the window's sample j lies on the other axes, in
// bytes from `across_base`, through the mode (constant_across for the constant): the same for
// every element of the line. On a line whose windows stay inside the array on the other axes it
// is the plan's other_bytes from the line's own start.
constexpr intptr_t constant_across = std::numeric_limits<intptr_t>::min();

struct line_interior {
    bool others_inside;
    intptr_t inside_from, inside_to;
    const char *across_base;
    const intptr_t *across;
};

bool others_inside(const filter_plan &plan, const line_place &place) {
    bool inside = true;
    for (int a = 0; a < plan.input.ndim; ++a) {
        if (a != plan.axis) inside &= place.index[a] + plan.lowest[a] >= 0 && place.index[a] + plan.highest[a] < plan.input.shape[a];
    }
    return inside;
}

line_interior interior_of(const filter_plan &plan, const line_place &place, scratch &work) {
    const array_view &input = plan.input;
    const int ndim = input.ndim, axis = plan.axis;
    line_interior interior{others_inside(plan, place), 0, 0, place.input, plan.other_bytes.data()};
    interior.inside_from = -plan.lowest[axis];
    interior.inside_to = std::max(interior.inside_from, input.shape[axis] - plan.highest[axis]);
    if (interior.others_inside) return interior;
    interior.across_base = input.data;
    interior.across = work.across.data();
    const intptr_t *axis_offsets = plan.axis_offsets.data();
    for (intptr_t j = 0; j < plan.length; ++j, axis_offsets += ndim) {
        intptr_t across = 0;
        for (int a = 0; a < ndim && across != constant_across; ++a) {
            if (a == axis) continue;
            const intptr_t k = extended_index(place.index[a] + axis_offsets[a], input.shape[a], plan.mode);
            across = k < 0 ? constant_across : across + k * input.strides[a];
        }
        work.across[static_cast<size_t>(j)] = across;
    }
    return interior;
}

// Element by element: each window gathered through the mode where it leaves the array, and given
// to the kernel's road for its length. A window of eight samples or more gathers its seven
// middle samples first: nearly every one fails within them, as the road would find, and needs
// no more. Flattened, so that the road is inlined into the loop too (the kernel's entry reaches
// it by a jump of its own).
template <sample_type type, int road_length>
[[gnu::flatten]] void gather_verdicts(const filter_plan &plan, const line_place &place, const line_interior &interior,
                                      intptr_t from, intptr_t to, scratch &work, uint64_t *bits, intptr_t first) {
    const array_view &input = plan.input;
    const int ndim = input.ndim, axis = plan.axis;
    const intptr_t length = plan.length, stride = input.strides[axis];
    const intptr_t *offsets = plan.byte_offsets.data();
    double *window = work.samples.data();
    for (intptr_t i = from; i < to; ++i) {
        const char *element = place.input + i * stride;
        const bool inside = interior.others_inside && i >= interior.inside_from && i < interior.inside_to;
        const auto gather = [&](intptr_t j, intptr_t end) {
            if (inside) {
                for (; j < end; ++j) window[j] = sample_at<type>(element + offsets[j]);
                return;
            }
            for (; j < end; ++j) {
                const intptr_t k = on_line(plan, i + plan.axis_offsets[static_cast<size_t>(j * ndim + axis)]);
                const intptr_t across = interior.across[j];
                window[j] = k < 0 || across == constant_across ? plan.cval
                                                               : sample_at<type>(interior.across_base + across + k * stride);
            }
        };
#if TALVOR_SSE2_KERNEL
        if constexpr (road_length == 0) {
            const intptr_t middle = plan.middle;
            gather(middle - 3, middle + 4);
            if (_mm_movemask_pd(fails_within_seven(compare_seven_samples<3, 3>(window + middle, plan.params))) != 0) {
                continue;
            }
            gather(0, middle - 3);
            gather(middle + 4, length);
        } else {
            gather(0, length);
        }
#else
        gather(0, length);
#endif
        if (road_verdict<road_length>(window, length, plan.params)) bits[(i - first) >> 6] |= uint64_t(1) << ((i - first) & 63);
    }
}

// Whether a window that has passed its seven middle samples fails at the pair next beyond them on
// either side, reading only the nine middle samples: that pair falls towards the middle, or it is
// equal where the three pairs inside it are not all equal (it lies on the slope, which must be
// strict). Nearly every survivor fails so, and need not be gathered whole.
template <typename sample_of>
bool fails_next_beyond_seven(sample_of sample, intptr_t length, intptr_t middle) {
    const double centre = sample(middle);
    bool fails = false;
    if (middle >= 4) {
        const double outer = sample(middle - 4), inner = sample(middle - 3), near = sample(middle - 1);
        const bool plateau = (inner == sample(middle - 2)) & (sample(middle - 2) == near) & (near == centre);
        fails |= (outer > inner) | ((outer == inner) & !plateau);
    }
    if (length - 1 - middle >= 4) {
        const double outer = sample(middle + 4), inner = sample(middle + 3), near = sample(middle + 1);
        const bool plateau = (inner == sample(middle + 2)) & (sample(middle + 2) == near) & (near == centre);
        fails |= (outer > inner) | ((outer == inner) & !plateau);
    }
    return fails;
}

// A stretch of elements whose windows lie wholly inside the array: the seven middle samples of
// all its windows are compared at once, as strips (strip j holds sample j of every window of the
// stretch: the input itself where it is a run of doubles along the line, else gathered), 64
// windows to a word as on the line road. That is the verdict of a window of up to seven samples;
// a longer one that passes is gathered whole for the kernel's road.
template <sample_type type>
[[gnu::flatten]] void strip_verdicts(const filter_plan &plan, const line_place &place, intptr_t from, intptr_t to,
                                     scratch &work, uint64_t *piece_bits, intptr_t first) {
    const intptr_t length = plan.length, middle = plan.middle, count = to - from;
    const intptr_t stride = plan.input.strides[plan.axis];
    const intptr_t *offsets = plan.byte_offsets.data();
    const intptr_t first_sample = std::max<intptr_t>(0, middle - 3), last_sample = std::min(length - 1, middle + 3);
    const int left = static_cast<int>(middle - first_sample), right = static_cast<int>(last_sample - middle);
    const char *stretch = place.input + from * stride;
    // A survivor's window may reach rows that the seven middle samples do not, and that the
    // strips have not read yet: its first and last samples' rows, brought in now, arrive while
    // the strips are compared.
    if (length >= 8 && std::abs(stride) <= 64) {
        const auto [low, high] = std::minmax_element(offsets + first_sample, offsets + last_sample + 1);
        for (const intptr_t reach : {offsets[0], offsets[length - 1]}) {
            if (reach < *low - 64 || reach > *high + 64) prefetch_row(stretch + reach, count * stride, false);
        }
    }
    const double *strips[7];
    for (intptr_t j = first_sample; j <= last_sample; ++j) {
        const char *start = stretch + offsets[j];
        if (type == sample_type::float64 && stride == sizeof(double) && is_aligned(start)) {
            strips[j - first_sample] = reinterpret_cast<const double *>(start);
        } else {
            double *strip = work.strips.data() + (j - first_sample) * work.strip_length;
            for (intptr_t i = 0; i < count; ++i) strip[i] = sample_at<type>(start + i * stride);
            strips[j - first_sample] = strip;
        }
    }
    uint64_t *bits = work.strip_words.data();
    const int32_t tolerance = plateau_tolerance(plan.params.fpeak);
    intptr_t w = 0;
#if TALVOR_AVX2_MARKS
    if (have_avx2()) {
        w = count / 64;
        seven_strip_bits_for(left, right)(strips, w * 64, plan.params.threshold, tolerance, bits);
    }
#endif
    // The rest (all of it without AVX2) from the marks of the pairs between the strips.
    const intptr_t words = work.words_per_mark, rest = count - w * 64;
    pair_marks marks[6];
    const double *rest_of[7];
    for (int k = 0; k <= left + right; ++k) rest_of[k] = strips[k] + w * 64;
    for (int k = 0; k < left + right; ++k) {
        uint64_t *row = work.pair_words.data() + 3 * k * words;
        marks[k] = {row - w, row + words - w, row + 2 * words - w};  // indexed by the stretch's words
        if (rest > 0) mark_pairs(rest_of[k], rest_of[k + 1], rest, {row, row + words, row + 2 * words}, words);
    }
    if (rest > 0) mark_low(rest_of[left], rest, plan.params.threshold, bits + w);
    for (; w * 64 < count; ++w) {
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const pair_marks &m = marks[pair - first_sample];
            return (kind == equal_mark ? m.equal : kind == falls_mark ? m.falls : m.rises)[w];
        };
        bits[w] = seven_sample_word(marks_of, bits[w], middle, left, right, tolerance);
    }
    if (count % 64) bits[count >> 6] &= (uint64_t(1) << (count % 64)) - 1;
    if (length >= 8) {
        double *window = work.samples.data();
        for (intptr_t w = 0; w * 64 < count; ++w) {
            for (uint64_t alive = bits[w]; alive != 0; alive &= alive - 1) {
                const intptr_t i = w * 64 + __builtin_ctzll(alive);
                const char *element = stretch + i * stride;
                const auto sample = [element, offsets](intptr_t j) { return sample_at<type>(element + offsets[j]); };
                bool peak = !fails_next_beyond_seven(sample, length, middle);
                if (peak) {
                    for (intptr_t j = 0; j < length; ++j) window[j] = sample(j);
                    peak = road_verdict<0>(window, length, plan.params);
                }
                if (!peak) bits[w] &= ~(uint64_t(1) << (i & 63));
            }
        }
    }
    // Into the piece's bits, which start `from - first` elements before the stretch's.
    const intptr_t offset = from - first;
    const int shift = static_cast<int>(offset & 63);
    for (w = 0; w * 64 < count; ++w) {
        uint64_t *at = piece_bits + (offset >> 6) + w;
        at[0] |= bits[w] << shift;
        if (shift) at[1] |= bits[w] >> (64 - shift);
    }
}

// The strips of the elements from `from` to `to`: whole words of windows, then, where some are
// left over, the last word again, ending at `to` and overlapping the word before it (its verdicts
// for the windows done already are the same bits). A stretch shorter than a word goes whole, from
// the pairs' marks.
template <sample_type type>
void strip_stretch(const filter_plan &plan, const line_place &place, intptr_t from, intptr_t to, scratch &work,
                   uint64_t *piece_bits, intptr_t first) {
    const intptr_t whole = to - from < 64 ? to : from + (to - from) / 64 * 64;
    strip_verdicts<type>(plan, place, from, whole, work, piece_bits, first);
    if (whole < to) strip_verdicts<type>(plan, place, to - 64, to, work, piece_bits, first);
}

template <sample_type type, int road_length>
void gather_stretch(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const line_interior interior = interior_of(plan, place, work);
    const intptr_t last = first + count;
    uint64_t *bits = work.verdict_words.data();
    for (intptr_t w = 0; w <= count >> 6; ++w) bits[w] = 0;
    if (!interior.others_inside) return gather_verdicts<type, road_length>(plan, place, interior, first, last, work, bits, first);
    const intptr_t from = std::min(std::max(first, interior.inside_from), last);
    const intptr_t to = std::max(from, std::min(last, interior.inside_to));
    // Strips where the stretch is a word of windows or more; fewer are cheaper element by element.
    const intptr_t strip_to = to - from < 64 ? from : to;
    gather_verdicts<type, road_length>(plan, place, interior, first, from, work, bits, first);
    if (strip_to > from) strip_stretch<type>(plan, place, from, strip_to, work, bits, first);
    gather_verdicts<type, road_length>(plan, place, interior, strip_to, last, work, bits, first);
}

template <sample_type type>
void gather_piece_of_type(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count,
                          scratch &work) {
    switch (plan.length) {
    case 1: return gather_stretch<type, 1>(plan, place, first, count, work);
    case 2: return gather_stretch<type, 2>(plan, place, first, count, work);
    case 3: return gather_stretch<type, 3>(plan, place, first, count, work);
    case 4: return gather_stretch<type, 4>(plan, place, first, count, work);
    case 5: return gather_stretch<type, 5>(plan, place, first, count, work);
    case 6: return gather_stretch<type, 6>(plan, place, first, count, work);
    case 7: return gather_stretch<type, 7>(plan, place, first, count, work);
    default: return gather_stretch<type, 0>(plan, place, first, count, work);
    }
}

// A run of `count` elements of lines that lie one after another (see filter_plan::run_lines),
// every window inside the array: one stretch for the strips, however short each line is.
template <sample_type type>
void gather_run_of_type(const filter_plan &plan, const line_place &place, intptr_t count, scratch &work) {
    uint64_t *bits = work.verdict_words.data();
    for (intptr_t w = 0; w <= count >> 6; ++w) bits[w] = 0;
    strip_stretch<type>(plan, place, 0, count, work, bits, 0);
}

void gather_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    switch (plan.input.type) {
#define TALVOR_CASE(type)                                                                 \
    case sample_type::type: gather_piece_of_type<sample_type::type>(plan, place, first, count, work); break;
        TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
    }
    store_verdict_bits(plan, place.output + first * plan.output.strides[plan.axis], count, work.verdict_words.data());
}

// The lines from `line` to `last_line`: runs of neighbouring lines whose windows all stay inside
// the array, each as one stretch, and the others line by line.
void gather_lines(const filter_plan &plan, intptr_t line, intptr_t last_line, scratch &work) {
    const int rows = plan.input.ndim - 2;  // the axis along which the lines follow one another
    const intptr_t length = plan.input.shape[plan.axis];
    line_place place = locate_line(plan, line);
    while (line < last_line) {
        // The lines after this one along `rows` keep their windows inside as far as the window's
        // reach along `rows` stays inside, and no further than the rows go.
        const intptr_t rows_left = plan.input.shape[rows] - place.index[rows];
        const intptr_t run = !others_inside(plan, place)
                                 ? 1
                                 : std::min({last_line - line, rows_left, rows_left - std::max<intptr_t>(0, plan.highest[rows])});
        if (run == 1) {
            gather_piece(plan, place, 0, length, work);
        } else {
            switch (plan.input.type) {
#define TALVOR_CASE(type)                                                                              \
    case sample_type::type: gather_run_of_type<sample_type::type>(plan, place, run * length, work); break;
                TALVOR_FOR_EACH_TYPE(TALVOR_CASE)
#undef TALVOR_CASE
            }
            store_verdict_bits(plan, place.output, run * length, work.verdict_words.data());
        }
        line += run;
        // On to the line after the run: along `rows` without a carry, then one step that may carry.
        place.index[rows] += run - 1;
        place.input += (run - 1) * plan.input.strides[rows];
        place.output += (run - 1) * plan.output.strides[rows];
        next_line(plan, &place);
    }
}

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

// A piece is a stretch of one line, of a bundle of lines, or several whole lines where lines are
// short.
intptr_t piece_count(const filter_plan &plan) {
    if (plan.across >= 0) return plan.lines / plan.input.shape[plan.across] * plan.bundles_per_row * plan.pieces_per_line;
    return (plan.lines + plan.lines_per_piece - 1) / plan.lines_per_piece * plan.pieces_per_line;
}

void run_piece(const filter_plan &plan, intptr_t piece, scratch &work) {
    const intptr_t group = piece / plan.pieces_per_line;
    const intptr_t first = (piece % plan.pieces_per_line) * plan.elements_per_piece;
    const intptr_t count = std::min(plan.elements_per_piece, plan.input.shape[plan.axis] - first);
    if (plan.across >= 0) {
        const intptr_t row = group / plan.bundles_per_row, in_row = group % plan.bundles_per_row * plan.bundle;
        const intptr_t lines = std::min(plan.bundle, plan.input.shape[plan.across] - in_row);
        return bundle_piece(plan, locate_line(plan, row * plan.input.shape[plan.across] + in_row), lines, first, count, work);
    }
    const intptr_t last_line = std::min(plan.lines, (group + 1) * plan.lines_per_piece);
    if (plan.run_lines) return gather_lines(plan, group * plan.lines_per_piece, last_line, work);
    line_place place = locate_line(plan, group * plan.lines_per_piece);
    for (intptr_t line = group * plan.lines_per_piece; line < last_line; ++line, next_line(plan, &place)) {
        (plan.line_road ? line_piece : gather_piece)(plan, place, first, count, work);
    }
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

// No more workers than memory holds, on the gather road, where each holds a window beside the
// plan's offsets (the plan has made sure of one); the result is the same for any number.
int threads_that_fit(const filter_plan &plan, int threads) {
    if (plan.line_road) return threads;
    const intptr_t plan_words = plan_words_per_sample(plan.input.ndim);
    while (threads > 1 && !fits_in_memory(plan.length, (plan_words + threads * scratch_words_per_sample) *
                                                           intptr_t(sizeof(intptr_t)))) {
        --threads;
    }
    return threads;
}

}  // namespace

bool sample_type_of_format(const char *format, intptr_t itemsize, sample_type *type) {
    if (format == nullptr) format = "B";  // the buffer protocol's default: unsigned bytes
    // Native byte order only; '<' or '>' names it where it is the host's, and '^' is native order
    // without alignment (a packed field, a view at any byte): every sample is read and every
    // verdict written by a copy of its bytes, wherever it lies.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const char native_order = '>';
#else
    const char native_order = '<';
#endif
    if (*format == '@' || *format == '=' || *format == '^' || *format == native_order) ++format;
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
    // A box too large to count has no footprint: no such footprint could lie in memory.
    const intptr_t box = box_size(window, input.ndim);
    const intptr_t samples = box < 0 ? box : window_samples(window, box);
    if (samples == 0) return filter_status::bad_request;
    if (box < 0 && has_elements(input)) return filter_status::no_memory;
    filter_plan *plan = new (std::nothrow) filter_plan;
    if (plan == nullptr) return filter_status::no_memory;
    plan->input = input;
    plan->output = output;
    plan->mode = mode;
    plan->cval = cval;
    plan->params = params;
    intptr_t low, high;
    byte_extent(output, &low, &high);
    plan->stream_output = high - low >= streamed_output_bytes;
    // The copy comes first: the gather road's offsets are in the bytes of the input it reads.
    filter_status status = share_memory(input, output) ? copy_shared_input(plan) : filter_status::done;
    if (!has_elements(input)) {
        plan_no_pieces(plan);
    } else {
        if (status == filter_status::done) status = plan_window(plan, window, box, samples);
        if (status == filter_status::done) {
            plan_pieces(plan);
            status = plan_ends(plan);
        }
    }
    if (status != filter_status::done) {
        delete plan;
        return status;
    }
    *made = plan;
    return filter_status::done;
}

void free_filter_plan(filter_plan *plan) { delete plan; }

filter_status run_filter_plan(const filter_plan &plan, int workers, bool (*poll)(void *), void *context) {
    const intptr_t pieces = piece_count(plan);
    if (pieces == 0) return filter_status::done;
    const int threads =
        threads_that_fit(plan, static_cast<int>(std::min<intptr_t>({std::max(workers, 1), pieces, most_threads})));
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
