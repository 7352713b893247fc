// The whole-array filter's plan and a worker's scratch: what a run needs, made before it starts
// (the request checked, the mode's extension beyond the line's ends, the choices of
// filter_choices.h; the lines, the window's offsets and the pieces in filter_lines.h).
//
// The engine is one translation unit, array_filter.cpp, which includes its rooms (the table in
// array_filter.md). So each function keeps internal linkage (an anonymous namespace: inlined as
// one file's would be), and the AVX2 forms stay inside that one unit.
// The types are the engine's own, in namespace peaks, since the plan holds them.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PLAN_H
#define TALVOR_ARRAY_PEAKS_FILTER_PLAN_H

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "array_filter.h"
#include "filter_window_bounds.h"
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

// The gather road's strips on one row of the input are converted together where they lie within
// this many samples of each other (filter_gather_road.h, fill_strips).
constexpr intptr_t strip_reach = 64;

// Short lines are packed many to a run (filter_packed_lines.h) up to this many samples a line,
// and as many lines as fit this many samples with their extensions.
constexpr intptr_t packed_line_longest = 256, packed_run_samples = 8192;
// A bundle of short lines is packed whole where its run holds this many samples at most; down
// columns of up to packed_across_longest rows, a window of up to seven samples takes such bundles
// rather than the gather road's strips.
constexpr intptr_t packed_bundle_samples = 32768, packed_across_longest = 16;

// An output of this many bytes or more is written past the caches: it would not stay in them,
// and each of its lines would be read into them first, only to be overwritten.
constexpr intptr_t streamed_output_bytes = intptr_t(4) << 20;

}  // namespace

struct filter_plan;
struct scratch;
struct pair_marks;
struct row_marks;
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
// `alignment` bytes, and a plain one for a start that does not; null where the output's elements
// do not lie side by side.
struct word_stores {
    word_store on_32 = nullptr, off_32 = nullptr;
    uintptr_t alignment = 1;
    word_store unaligned = nullptr;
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
    intptr_t (*bits_set)(const uint64_t *words, intptr_t count) = nullptr;  // of `count` words

    // The line road: the verdicts of a piece's windows a word at a time (from the pairs' marks
    // where words_read_marks), and whether each word is final once it is made.
    void (*line_words)(const filter_plan &plan, const double *x, intptr_t count, const pair_marks *marks,
                       uint64_t *verdicts, const word_sink sink) = nullptr;
    bool words_read_marks = true, words_are_verdicts = false;
    void (*fill_samples)(const filter_plan &plan, const char *line, intptr_t first, intptr_t count,
                         double *samples) = nullptr;
    void (*fill_bundle)(const filter_plan &plan, const char *line, intptr_t lines, intptr_t start, intptr_t total,
                        double *samples, intptr_t apart, double *rows) = nullptr;
    // Both roads: `count` samples of the input's type from `at` on, `stride` bytes apart, as doubles.
    void (*convert_run)(const char *at, intptr_t stride, intptr_t count, double *out) = nullptr;
    void (*fill_packed)(const filter_plan &plan, line_place *place, intptr_t lines, double *samples,
                        char **out) = nullptr;
    void (*keep_run_verdicts)(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines,
                              uint64_t *kept) = nullptr;
    void (*bundle_row_bits)(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, intptr_t j,
                            uint64_t *row) = nullptr;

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
    // A bundle's verdicts into the output a row at a time (filter_bundles.h): a stretch of its
    // lines' verdict words, one row's bits; and whole words of a row's, where its lines' elements
    // lie side by side.
    void (*store_bundle)(const filter_plan &plan, char *out, const uint64_t *bits, intptr_t words, intptr_t lines,
                         intptr_t count) = nullptr;
    void (*store_row)(const word_stores &row_stores, char *out, intptr_t step, const uint64_t *row,
                      intptr_t count) = nullptr;
    word_stores row_stores;
    // Rows as strips (filter_bundles.h): a piece's verdicts from its rows' marks; null where the
    // window or the bundle does not take them.
    void (*rows_verdicts)(const filter_plan &plan, const row_marks &marks, intptr_t lines, intptr_t count, char *out,
                          uint64_t *row) = nullptr;
    void (*run_of_rows_verdicts)(const filter_plan &plan, const double *x, intptr_t lines, intptr_t count, char *out,
                                 uint64_t *words_of, intptr_t words) = nullptr;

    // Tiny lines (filter_tiny_lines.h): a group's verdicts from its samples, a byte a line; as
    // one stretch of bits, line after line; as the bits of element i of each line; and whole
    // words of the latter into the output along the axis the group's lines lie side by side on.
    void (*tiny_verdicts)(const filter_plan &plan, const double *samples, intptr_t apart, intptr_t lines,
                          uint8_t *verdicts) = nullptr;
    void (*tiny_stretch_bits)(intptr_t length, const uint8_t *verdicts, intptr_t lines, uint64_t *words) = nullptr;
    void (*tiny_row_bits)(int i, const uint8_t *verdicts, intptr_t lines, uint64_t *words) = nullptr;
    word_stores tiny_row_stores;
};

struct filter_plan {
    array_view input, output;
    boundary mode;
    double cval;
    kernel_params params;

    int axis;         // the axis the lines run along
    // The axes in the order the lines are counted, the fastest last: the array's memory order
    // (see gather_axes and line_axes), the line's own axis skipped.
    int line_order[max_axes];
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
    // neighbouring lines (along the `across` axis, the fastest in the line order but the line's)
    // lie close, lines go in bundles of up to `bundle`, read and written row by row. The gather
    // road's long lines go in such bundles where they lie so in the output, written row by row.
    int across = -1;
    intptr_t bundle = 1, bundles_per_row = 1;

    // The gather road where the lines of a piece lie one after another, in input and output
    // alike, and are short (or a word or more of their windows stay on them where the window
    // reaches along them): neighbouring lines whose windows stay inside the array are one
    // stretch, the few elements at each line's ends whose windows leave it then gathered anew.
    bool run_lines = false;

    // The line road for short lines: up to packed_lines lines (more than one) at a time, each
    // with its extension, back to back in one run (filter_packed_lines.h); slot_index[j] is
    // the index on the line of sample j of a line's slot, -1 for the constant; bit j of
    // keep_masks[r] marks a line's element at position r + j of a run whose slots start at 0.
    intptr_t packed_lines = 1;
    bool packed_bundles = false;  // a bundle of short lines whole, as one run
    std::vector<intptr_t> slot_index;
    std::vector<uint64_t> keep_masks;
    std::vector<uint64_t> row_masks;  // a packed bundle's: bit j of [r] marks position r + j of a slot's start

    // The line road for lines of at most four samples (filter_tiny_lines.h): each line's
    // verdicts, the threshold aside, are tiny_table's entry for how its samples and the constant
    // compare (tiny_index), but for the elements whose middle lies below the threshold: bit i
    // of tiny_passes[p] marks element i, whose middle is not below where bit a of p marks each
    // sample a that is not. The lines go in groups of up to tiny_group lines side by side along
    // tiny_next, one group to a piece, their samples read as one stretch where the input's lines
    // follow one another along it (tiny_rows), and their verdicts stored as one where the
    // output's do (tiny_stretch).
    bool tiny = false, tiny_rows = false, tiny_stretch = false;
    int tiny_next = -1;
    intptr_t tiny_group = 1, tiny_groups_per_row = 1;
    std::vector<uint8_t> tiny_table;
    uint8_t tiny_passes[16] = {};

    // The gather road's other pieces of lines too short for strips of their own: all their
    // lines' strips one stretch (filter_short_lines.h), the verdicts stored at once where the
    // output's lines lie one after another in the order they are counted. For a line whose
    // windows stay inside on the other axes, short_offsets[s * line length + i] is where sample
    // s of the seven middle ones of element i's window lies, in bytes from the line's start
    // (short_constant for the constant).
    bool short_lines = false, output_lines_follow = false;
    std::vector<intptr_t> short_offsets;

    // The gather road's elements near a line's ends, whose windows leave it (the first `low` and
    // the last `high`), on a line whose windows stay inside on the other axes: end_offsets[7 q +
    // s] is where sample s of the seven middle ones of the q-th such element's window lies, in
    // bytes from the line's start (constant_across for the constant). Empty where a line's ends
    // overlap.
    std::vector<intptr_t> end_offsets;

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
    std::vector<double> bundle_rows;     // and rows of its samples as doubles (bundle_rows_length)
    std::vector<uint64_t> row_marks;     // and the marks of its rows, where rows are strips
    std::vector<uint64_t> packed_words;  // a packed run's verdicts of its lines' elements
    std::vector<char *> line_outputs;    // and where each of its lines' verdicts go
    std::vector<uint8_t> tiny_verdicts;  // a group of tiny lines' verdicts, a byte a line
    std::vector<double> strips;  // the gather road's: sample j of every window of a stretch
    intptr_t strip_length = 0;   // elements of a strip, at most (strip_reach more to a row of strips)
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
// Making the plan: the request checked, a piece's samples, the ends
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

// Where the samples of a line road's piece start on its line, and how many there are: the piece's
// `count` elements with the window's reach on either side (bounded where the window repeats).
intptr_t piece_start(const filter_plan &plan, intptr_t first) { return first - plan.reach_low; }
intptr_t piece_total(const filter_plan &plan, intptr_t count) { return count + plan.reach_low + plan.reach_high; }

// Doubles between the starts of a bundle's lines in scratch: an odd number of cache lines, so
// that the same sample of every line falls in a different set of the cache.
intptr_t bundle_apart(intptr_t total) { return ((total + 7) / 8 | 1) * 8; }

// The words of each kind of mark of a piece of rows that follow one another as one run (the
// run's pairs, a word to spare for bits_from).
inline intptr_t run_of_rows_words(const filter_plan &plan) {
    return plan.bundle * piece_total(plan, plan.elements_per_piece) / 64 + 2;
}

// The doubles of fill_bundle_avx2's scratch for a bundle of `lines`: four rows, and a vector's
// room past each.
inline intptr_t bundle_rows_length(intptr_t lines) { return 4 * (lines + 4); }

// A bundle's samples at most (1 MiB): long windows take fewer lines to a bundle.
constexpr intptr_t bundle_samples = intptr_t(1) << 17;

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

// The doubles of a packed run, at most; 0 where there is none.
intptr_t packed_run_length(const filter_plan &plan) {
    const intptr_t slot = plan.input.shape[plan.axis] + plan.length - 1;
    // A packed run's narrow fill writes up to eight samples past its last slot.
    return plan.packed_bundles ? plan.bundle * slot : plan.packed_lines > 1 ? plan.packed_lines * slot + 8 : 0;
}

// ---------------------------------------------------------------------------------------------
// A worker's scratch
// ---------------------------------------------------------------------------------------------

bool make_scratch(const filter_plan &plan, scratch *made) {
    try {
        made->bundle_words.resize(static_cast<size_t>(plan.elements_per_piece / 64 + 1) * static_cast<size_t>(plan.bundle));
        made->row_words.resize(static_cast<size_t>(plan.bundle / 64 + 2));  // a word to spare for bundle_row_bits
        const intptr_t stretch = plan.elements_per_piece * (plan.run_lines || plan.short_lines ? plan.lines_per_piece : 1);
        if (plan.line_road) {
            const intptr_t total = std::max(piece_total(plan, plan.elements_per_piece), packed_run_length(plan));
            made->samples.resize(static_cast<size_t>(plan.bundle == 1 || plan.packed_bundles ? total : bundle_apart(total) * plan.bundle));
            if (plan.across >= 0) made->bundle_rows.resize(static_cast<size_t>(bundle_rows_length(plan.bundle)));
            if (plan.forms.rows_verdicts) {
                const intptr_t groups = (plan.bundle + 63) / 64, rows = piece_total(plan, plan.elements_per_piece);
                made->row_marks.resize(4 * static_cast<size_t>(groups) * static_cast<size_t>(rows));
            }
            if (plan.forms.run_of_rows_verdicts) {
                made->row_marks.resize(5 * static_cast<size_t>(run_of_rows_words(plan)));
                made->samples.resize(static_cast<size_t>(plan.bundle * piece_total(plan, plan.elements_per_piece)));
            }
            made->words_per_mark = total / 64 + 2;  // a word to spare for bits_from
            made->pair_words.resize(3 * static_cast<size_t>(made->words_per_mark));
            made->verdict_words.resize(static_cast<size_t>(total / 64 + 2));  // a word to spare for bits_from
            made->packed_words.resize(static_cast<size_t>(total / 64 + 2));
            made->line_outputs.resize(static_cast<size_t>(plan.packed_lines));
            if (plan.tiny) {  // a group's samples a row of tiny_row_apart to each sample of its lines, and its verdicts
                const size_t group = static_cast<size_t>(plan.tiny_group + 3) / 4 * 4;
                made->samples.resize(std::max(made->samples.size(), group * static_cast<size_t>(plan.input.shape[plan.axis])));
                made->tiny_verdicts.resize(group + 64);  // whole loads of 64 to spare
                made->packed_words.resize(std::max(made->packed_words.size(), group * 4 / 64 + 2));
            }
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
            made->strips.resize(7 * static_cast<size_t>(stretch + strip_reach));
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

}  // namespace

}  // namespace peaks

#endif
