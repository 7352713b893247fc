// The whole-array filter's plan and a worker's scratch: what a run needs, made before it starts
// (the window's offsets, the pieces, the mode's extension beyond the line's ends, the choices of
// filter_choices.h), and where a line lies.
//
// The engine is one translation unit, array_filter.cpp, which includes its rooms in the order of
// array_filter.md: this one, filter_samples.h, filter_rule.h, filter_avx2.h, filter_line_road.h,
// filter_gather_road.h, filter_short_lines.h, filter_choices.h. So each function keeps internal
// linkage (an anonymous namespace: inlined as one file's would be), and the AVX2 forms stay inside
// that one unit.
// The types are the engine's own, in namespace peaks, since the plan holds them.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PLAN_H
#define TALVOR_ARRAY_PEAKS_FILTER_PLAN_H

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

#include "array_filter.h"
#include "peak_roads.h"

namespace peaks {

namespace {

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

// An output of this many bytes or more is written past the caches: it would not stay in them,
// and each of its lines would be read into them first, only to be overwritten.
constexpr intptr_t streamed_output_bytes = intptr_t(4) << 20;

}  // namespace

struct filter_plan;
struct scratch;
struct pair_marks;
struct run_lengths;
struct line_place;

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

// The stores for whole words of verdicts into a run of the output's elements (see
// word_store_at): one for a run that starts on 32 bytes, one for any other start that lies on
// `alignment` bytes; null where the output's elements do not lie side by side.
struct word_stores {
    word_store on_32 = nullptr, off_32 = nullptr;
    uintptr_t alignment = 1;
};

// What the plan chooses once, for every run and every piece (filter_choices.h): the forms of the
// processor's instruction set, the line road's words, the gather road's pieces for the window's
// length, the forms for the input's and the output's types, and the tolerance. A null AVX2 form
// is one the processor or the build does not have.
struct plan_forms {
    int32_t tolerance = 0;  // plateau_tolerance(params.fpeak)

    void (*mark_64_pairs)(const double *a, const double *b, uint64_t *up, uint64_t *down) = nullptr;
    uint64_t (*mark_64_low)(const double *middles, double threshold) = nullptr;
    uint64_t (*admitted_64)(const run_lengths &at_middle, intptr_t base, int32_t before, int32_t after,
                            int32_t tolerance) = nullptr;

    // The line road: the verdicts of a piece's windows a word at a time (from the pairs' marks
    // where words_read_marks), and whether each word is final once it is made.
    void (*line_words)(const filter_plan &plan, const double *x, intptr_t count, const pair_marks *marks,
                       uint64_t *verdicts, const word_sink sink) = nullptr;
    bool words_read_marks = true, words_are_verdicts = false;
    void (*fill_samples)(const filter_plan &plan, const char *line, intptr_t first, intptr_t count,
                         double *samples) = nullptr;
    void (*fill_bundle)(const filter_plan &plan, const char *line, intptr_t lines, intptr_t start, intptr_t total,
                        double *samples, intptr_t apart) = nullptr;

    // The gather road: the seven-sample verdicts of whole words of windows from their strips, a
    // piece of a line, and a run of lines that lie one after another.
    void (*seven_strip_bits)(const double *const *strips, intptr_t count, double threshold, int32_t tolerance,
                             uint64_t *bits) = nullptr;
    void (*gather_piece)(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count,
                         scratch &work) = nullptr;
    void (*gather_run)(const filter_plan &plan, const line_place &place, intptr_t count, scratch &work) = nullptr;
    void (*gather_short)(const filter_plan &plan, const line_place &place, intptr_t first_line, intptr_t lines,
                         scratch &work) = nullptr;

    // Verdict bits into the output, its elements `stride` bytes apart; and whole words of them.
    void (*store_bits)(char *out, intptr_t stride, const uint64_t *verdicts, intptr_t count) = nullptr;
    word_stores stores;
};

struct filter_plan {
    array_view input, output;
    boundary mode;
    double cval;
    kernel_params params;

    int axis;         // the axis the lines run along
    // The axes in the order the lines are counted, the fastest last: C order on the line road,
    // the input's memory order on the gather road (see gather_axes).
    int line_order[max_axes];
    bool line_road;   // else the gather road
    intptr_t length;  // window samples
    intptr_t middle;  // length / 2

    // The line road: the window of element i starts at i - before on the axis.
    intptr_t before;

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

    // The gather road's other pieces of lines too short for strips of their own: all their
    // lines' strips one stretch (filter_short_lines.h), the verdicts stored at once where the
    // output's lines lie one after another in the order they are counted. For a line whose
    // windows stay inside on the other axes, short_offsets[s * line length + i] is where sample
    // s of the seven middle ones of element i's window lies, in bytes from the line's start
    // (short_constant for the constant).
    bool short_lines = false, output_lines_follow = false;
    std::vector<intptr_t> short_offsets;

    // Where the mode puts the positions beyond the line's ends that a window reaches (as far as
    // reach_low before its start and reach_high past its end): the index on the line, or -1 for
    // the constant. Made once, so that no window works the extension out again.
    intptr_t reach_low, reach_high;
    std::vector<intptr_t> low_ends, high_ends;

    std::vector<double> input_copy;  // the input as doubles, when it shares memory with the output
    bool stream_output = false;  // verdicts written past the caches: the output is larger than they are

    plan_forms forms;
};

// A worker's scratch, made before the run starts.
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


// Where a line lies: its first element in the input and the output, and its index.
struct line_place {
    const char *input;  // element 0 of the line
    char *output;
    intptr_t index[max_axes];  // the line's index on every other axis (0 on its own)
};

namespace {

// ---------------------------------------------------------------------------------------------
// Making the plan: the request checked, the road, the window's offsets, the pieces, the ends
// ---------------------------------------------------------------------------------------------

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

// The axis along which the lines along `axis` lie next to each other, where the samples of each
// lie apart (a line down the columns of rows); -1 where there is none.
int across_axis(const array_view &input, int axis) {
    const int across = axis == input.ndim - 1 ? input.ndim - 2 : input.ndim - 1;
    if (across < 0 || input.shape[across] < 2) return -1;
    const intptr_t apart = std::abs(input.strides[axis]), next = std::abs(input.strides[across]);
    return apart > 16 && next <= 16 && next < apart ? across : -1;
}

// Whether each line along `axis` starts where the one before it along `rows` ends.
bool lines_follow(const array_view &view, int axis, int rows) {
    return rows >= 0 && rows != axis && view.strides[rows] == view.shape[axis] * view.strides[axis];
}

// Whether each row (a line along the last axis) starts where the one before it along the axis
// before ends, in the input and the output alike.
bool rows_follow(const array_view &view) { return lines_follow(view, view.ndim - 1, view.ndim - 2); }
bool rows_run_on(const filter_plan &plan) { return rows_follow(plan.input) && rows_follow(plan.output); }

// The axis along which neighbouring lines are counted: the fastest of the line order but the
// line's own (-1 for a 1-D array).
int following_axis(const filter_plan &plan) {
    const int ndim = plan.input.ndim;
    return plan.line_order[ndim - 1] != plan.axis ? plan.line_order[ndim - 1] : ndim >= 2 ? plan.line_order[ndim - 2] : -1;
}

// Whether every line of a view starts where the one before it in the line order ends.
bool lines_run_on(const filter_plan &plan, const array_view &view) {
    intptr_t next = view.shape[plan.axis] * view.strides[plan.axis];
    for (int k = view.ndim - 1; k >= 0; --k) {
        const int a = plan.line_order[k];
        if (a == plan.axis || view.shape[a] == 1) continue;
        if (view.strides[a] != next) return false;
        next *= view.shape[a];
    }
    return true;
}

// The gather road's lines follow the array's memory: they run along the axis whose samples lie
// closest together in the input (then in the output), so that a strip is a run of the input,
// and are counted with the axes whose lines lie closest fastest, so that the next line lies
// beside the last. An axis of one sample makes no line, and one of stride 0 no run; ties go to
// the later axis, as in C order. The line order, slowest first, ends with the line's axis.
void gather_axes(filter_plan *plan) {
    const array_view &input = plan->input, &output = plan->output;
    const int ndim = input.ndim;
    const auto apart = [](const array_view &view, int a) {
        const intptr_t bytes = std::abs(view.strides[a]);
        return view.shape[a] <= 1 ? std::numeric_limits<intptr_t>::max() : bytes == 0 ? std::numeric_limits<intptr_t>::max() - 1 : bytes;
    };
    const auto farther = [&](int a, int b) {
        if (apart(input, a) != apart(input, b)) return apart(input, a) > apart(input, b);
        if (apart(output, a) != apart(output, b)) return apart(output, a) > apart(output, b);
        return a < b;
    };
    for (int a = 0; a < ndim; ++a) plan->line_order[a] = a;
    std::sort(plan->line_order, plan->line_order + ndim, farther);
    plan->axis = plan->line_order[ndim - 1];
}

filter_status plan_window(filter_plan *plan, const window_request &window, intptr_t box) {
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
    for (int a = 0; a < ndim; ++a) plan->line_order[a] = a;
    if (plan->line_road) {
        plan->axis = axis;
        plan->length = window.extent[axis];
        plan->before = window.extent[axis] / 2 + window.origin[axis];
    } else {
        gather_axes(plan);
        intptr_t length = 0;
        for (intptr_t i = 0; i < box; ++i) length += window.footprint == nullptr || window.footprint[i] != 0;
        if (length == 0) return filter_status::bad_request;
        plan->length = length;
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

void plan_pieces(filter_plan *plan) {
    const array_view &input = plan->input;
    intptr_t lines = 1;
    for (int a = 0; a < input.ndim; ++a) {
        if (a != plan->axis) lines *= input.shape[a];
    }
    const intptr_t line_length = input.shape[plan->axis];
    if (lines == 0 || line_length == 0) {
        plan->lines = plan->pieces_per_line = 0;
        plan->elements_per_piece = plan->lines_per_piece = 1;
        return;
    }
    // A gathered window reads `length` samples: fewer elements to a piece for long windows, so
    // that a piece takes well under the poll's interval.
    intptr_t elements = piece_length;
    if (!plan->line_road) elements = std::max<intptr_t>(1, std::min<intptr_t>(piece_length, (1 << 20) / plan->length));
    // Bundles of lines by up to 1024 elements: a row of a bundle is a few cache lines of
    // neighbouring samples, and its scratch stays in the cache.
    const int across = plan->line_road ? across_axis(input, plan->axis) : -1;
    if (across >= 0) elements = std::min<intptr_t>(elements, 1024);
    elements = std::min(elements, line_length);
    plan->lines = lines;
    plan->elements_per_piece = elements;
    plan->pieces_per_line = (line_length + elements - 1) / elements;
    if (across >= 0) {
        // 64 lines to a bundle, or more where lines are short; a bundle takes the place of
        // several lines to a piece.
        plan->across = across;
        plan->bundle = std::min(input.shape[across], std::max<intptr_t>(64, std::min<intptr_t>(1024, piece_length / elements)));
        plan->bundles_per_row = (input.shape[across] + plan->bundle - 1) / plan->bundle;
        plan->lines_per_piece = 1;
    } else {
        plan->lines_per_piece = plan->pieces_per_line == 1 ? std::max<intptr_t>(1, piece_length / line_length) : 1;
    }
    const int axis = plan->axis;
    const int rows = following_axis(*plan);
    plan->run_lines = !plan->line_road && input.ndim >= 2 && plan->lines_per_piece > 1 && plan->lowest[axis] == 0 &&
                      plan->highest[axis] == 0 && lines_follow(input, axis, rows) && lines_follow(plan->output, axis, rows);
    plan->short_lines = !plan->line_road && !plan->run_lines && input.ndim >= 2 && plan->lines_per_piece > 1 &&
                        line_length - (plan->highest[axis] - plan->lowest[axis]) < 64;
    if (plan->short_lines) {  // whole words of elements to a piece, where there are lines enough
        const intptr_t lines_to_a_word = 64 / std::gcd<intptr_t>(line_length, 64);
        if (plan->lines_per_piece >= lines_to_a_word) plan->lines_per_piece = plan->lines_per_piece / lines_to_a_word * lines_to_a_word;
    }
    plan->output_lines_follow = lines_run_on(*plan, plan->output);
}

filter_status plan_ends(filter_plan *plan) {
    const intptr_t length = plan->input.shape[plan->axis];
    if (plan->line_road) {
        plan->reach_low = plan->before;
        plan->reach_high = plan->length - 1 - plan->before;
    } else {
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

// Doubles between the starts of a bundle's lines in scratch: an odd number of cache lines, so
// that the same sample of every line falls in a different set of the cache.
intptr_t bundle_apart(intptr_t total) { return ((total + 7) / 8 | 1) * 8; }

bool make_scratch(const filter_plan &plan, scratch *made) {
    try {
        const intptr_t stretch = plan.elements_per_piece * (plan.run_lines || plan.short_lines ? plan.lines_per_piece : 1);
        if (plan.line_road) {
            const intptr_t total = plan.elements_per_piece + plan.length - 1;
            made->samples.resize(static_cast<size_t>(plan.bundle == 1 ? total : bundle_apart(total) * plan.bundle));
            made->bundle_words.resize(static_cast<size_t>(plan.elements_per_piece / 64 + 1) * static_cast<size_t>(plan.bundle));
            made->row_words.resize(static_cast<size_t>(plan.bundle / 64 + 1));
            made->words_per_mark = total / 64 + 2;  // a word to spare for bits_from
            made->pair_words.resize(3 * static_cast<size_t>(made->words_per_mark));
            made->verdict_words.resize(static_cast<size_t>(plan.elements_per_piece / 64 + 1));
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

// The line after `place`'s, as locate_line would give it: the index on the other axes counted
// on in the line order.
void next_line(const filter_plan &plan, line_place *place) {
    for (int k = plan.input.ndim - 1; k >= 0; --k) {
        const int axis = plan.line_order[k];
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
    for (int k = plan.input.ndim - 1; k >= 0; --k) {
        const int axis = plan.line_order[k];
        place.index[axis] = 0;
        if (axis == plan.axis) continue;
        place.index[axis] = line % plan.input.shape[axis];
        line /= plan.input.shape[axis];
        place.input += place.index[axis] * plan.input.strides[axis];
        place.output += place.index[axis] * plan.output.strides[axis];
    }
    return place;
}

}  // namespace

}  // namespace peaks

#endif
