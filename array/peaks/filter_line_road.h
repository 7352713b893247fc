// The line road: the windows of a piece are stretches of one run of doubles, 64 windows to a
// word from the marks of their pairs; survivors of longer windows walk on or take the run
// lengths (array_filter.md, "The line road").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_LINE_ROAD_H
#define TALVOR_ARRAY_PEAKS_FILTER_LINE_ROAD_H

#include "filter_rule.h"
#include "filter_samples.h"

namespace peaks {

namespace {


// A piece converted into scratch reads its samples in a burst, with nothing to overlap the wait
// for memory; where they lie side by side, the samples of the piece after it (as many, from
// `position` on) are fetched now, and arrive while this one is filtered.
void prefetch_next_piece(const filter_plan &plan, const char *line, intptr_t position, intptr_t count) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    if (std::abs(stride) != size_of(plan.input.type) || position >= length) return;
    prefetch_row(line + position * stride, std::min(count, length - position) * stride, false);
}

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
    plan.forms.convert_run(line + (first + inside_from) * stride, stride, inside_to - inside_from, samples + inside_from);
    prefetch_next_piece(plan, line, first + inside_to, inside_to - inside_from);
    for (intptr_t j = inside_to; j < count; ++j) {
        const intptr_t k = on_line(plan, first + j);
        samples[j] = k < 0 ? plan.cval : sample_at<type>(line + k * stride);
    }
}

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
    plan.forms.fill_samples(plan, line, start, total, samples);
    return samples;
}

// The seven-sample verdicts of a piece's windows, a word at a time, for windows with `left` and
// `right` pairs on each side of the middle within those seven: constants, so that the word's
// tests are unrolled and those a window has no samples for are gone. From the pairs' marks
// (seven_sample_words_avx2 makes its own in registers).
template <int left, int right>
void seven_sample_words(const filter_plan &plan, const double *x, intptr_t count, const pair_marks *marks,
                        uint64_t *verdicts, const word_sink sink) {
    const intptr_t middle = plan.middle;
    const int32_t tolerance = plan.forms.tolerance;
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
            mark_low(plan.forms, x + middle + w * 64, std::min<intptr_t>(64, count - w * 64), plan.params.threshold, &low);
            verdicts[w] = seven_sample_word(marks_of, low, middle, left, right, tolerance);
        }
        sink.take(w, count, verdicts[w]);
    }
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
    mark_pairs(plan.forms, x, x + 1, total - 1, marks, work.words_per_mark);
    run_lengths runs;
    make_runs(marks, total, &work.runs, &runs);  // held already: make_scratch made room for them
    const intptr_t period = extension_period(plan.mode, plan.input.shape[plan.axis]);
    intptr_t offset = plan.middle - plan.before;  // from an element to its window's middle
    if (period) offset = floor_mod(offset, period);
    const intptr_t before = plan.middle, after = plan.length - 1 - plan.middle;
    const intptr_t tolerance = plan.forms.tolerance;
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
    const int32_t tolerance = plan.forms.tolerance;
    const pair_marks marks = {work.pair_words.data(), work.pair_words.data() + work.words_per_mark,
                              work.pair_words.data() + 2 * work.words_per_mark};
    // The marks in memory are made only where something reads them: the words that read them,
    // the run lengths.
    bool marked = false;
    const auto marked_pairs = [&]() -> const pair_marks & {
        if (!marked && length > 1) mark_pairs(plan.forms, x, x + 1, total - 1, marks, work.words_per_mark);  // a window of one has no pairs
        marked = true;
        return marks;
    };
    uint64_t *verdicts = work.verdict_words.data();
    plan.forms.line_words(plan, x, count, plan.forms.words_read_marks ? &marked_pairs() : nullptr, verdicts, sink);
    if (count % 64) verdicts[count >> 6] &= (uint64_t(1) << (count % 64)) - 1;
    if (plan.forms.words_are_verdicts) return;

    // Where most windows survive, the run lengths settle them at once. Otherwise each survivor
    // walks on while what the walks read in all stays within about what making and reading the
    // run lengths costs; each walk is charged a few pairs more for its own start.
    const intptr_t survivors = plan.forms.bits_set(verdicts, (count + 63) / 64);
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

}  // namespace

}  // namespace peaks

#endif
