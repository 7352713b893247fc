// The rule over words: the whole-array filter's own statements of the kernel's rule, 64 windows
// to a word, from marks of neighbouring pairs and run lengths.
//
// ---- The map ----
//
// The rule has one statement, tests/kernel/reference_rule.h: the middle is at least the threshold,
// its plateau of equal neighbours is at most plateau_tolerance(fpeak) pairs wide, and the window
// rises strictly to the plateau and falls strictly after it. The kernel's roads, which the gather
// road inlines (road_verdict), have their own map in peak_roads.h. Every other statement of the
// rule in the engine is here, each giving the reference's verdict bit for bit; the tolerance is
// read once, when the plan is made (plan_forms::tolerance).
//
//   statement                 what of the rule it tests           set        pinned by
//   mark_pairs,               each pair equal, falling or rising  portable,  every test below
//   mark_low                  (a NaN none); a middle below the    SSE2
//                             threshold
//   mark_64_pairs_avx2,       the same marks, four to a           AVX2       the same
//   mark_64_low_avx2          comparison (filter_avx2.h)
//   word_within<3>            the seven middle samples: the       all        LineRoad.*, and the
//   (seven_sample_word)       threshold, no fall towards the                 strips' last words:
//                             middle, no equal pair beyond an                GatherRoad.*
//                             unequal one, the width
//   word_within<before>       the same over every pair of a       AVX2       LineRoad.WindowsOfEight-
//   (whole_window_words_avx2) window of 8 to 17: the verdict                 ToSeventeenSamples
//   word_within<4>            the same over the nine middle       AVX2       LineRoad.LongWindowsOn-
//   (nine_sample_words_avx2)  samples of a longer window whose               Plateaus
//                             tolerance admits two pairs
//   seven_strip_bits_avx2,    the seven middle samples from the   AVX2       GatherRoad.*, LineRoad.
//   compare_side_avx2         gather road's strips, as                       LinesAcrossRows; the
//                             word_within<3>, a form for each                widths: GatherRoad.
//                             width admitted (filter_avx2.h)                 EveryPlateauWidth...
//   walk_beyond_seven         a survivor of 8 samples or more:    all        LineRoad.LongSignals-
//                             its plateau past the seven, the                OfEveryKindAndLong-
//                             strict slopes to its ends                      Windows, LineRoad.
//                                                                            MatchesTheReference...
//   runs_from_left/_right,    the same from run lengths: rises    all        LineRoad.LongSignals-
//   settle_by_runs            to the plateau, falls from it,                 OfEveryKindAndLong-
//                             width (a NaN breaks no slope)                  Windows (NaN, plateaus)
//   admitted_64_avx2          settle_by_runs' test, eight         AVX2       the same
//                             windows to a comparison
//   fails_next_beyond_seven   the pair next beyond the seven:     all        GatherRoad.Plateaus-
//                             a fall towards the middle, or an               PastTheSevenMiddle-
//                             equal pair off the plateau                     Samples, GatherRoad.
//                                                                            FootprintsBoxesAnd...
//   read_line_forwards        an odd window's verdict is the same all        LineRoad.LinesBack-
//   (filter_lines.h)          read backwards: the middle stays,              wardsReadForwards
//                             rise and fall trade places, every
//                             mode extends both ends alike
//   tiny_verdicts,            a line of up to four samples: its   all,       LineRoad.TinyLines-
//   tiny_verdicts_avx2        values' ranks (every pair's order)  AVX2       EveryArrangementOf-
//   (plan_tiny_lines)         look up the kernel's verdicts on               TheirSamples
//                             every window of the line; a middle
//                             below the threshold fails
//                             (filter_tiny_lines.h)
//   repeating_verdict_bits    a window longer than its line with  all        LineRoad.WindowsMany-
//                             a few periods of the extension:                TimesTheirAxis
//                             settle_by_runs' test at a middle
//                             moved by whole periods, a run that
//                             reaches the samples' end endless
//                             (filter_line_road.h)
//
// The tests are tests/arrays/array_filter_tests.cpp, each against reference_rule.h over ties, both
// zeros, NaN and infinities and every class of tolerance, run three ways: array_filter_tests (AVX2
// where the processor has it), array_filter_sse2_tests (the SSE2 forms) and
// array_filter_portable_tests (the portable ones). A test that fails prints the window's case.
//
// Changing the rule: reference_rule.h first, then the kernel's roads (peak_roads.h's map), then
// every statement in the table above.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_RULE_H
#define TALVOR_ARRAY_PEAKS_FILTER_RULE_H

#include "filter_plan.h"

namespace peaks {

// The seven samples around every middle of a piece at once, 64 windows to a word. Each pair
// (x[p], x[p+1]) of the piece's samples is marked once: equal, falling or rising (a NaN makes it
// none of them). For the window whose middle is c, the pair k places to its left is p = c - k and
// the pair k places to its right is p = c + k - 1; the masks of a word of windows are the marks
// shifted by those distances. Bit j of word w stands for pair or window 64 w + j.
struct pair_marks {
    uint64_t *equal, *falls, *rises;  // x[p] == x[p+1], x[p] > x[p+1], x[p] < x[p+1]
};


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

namespace {

inline uint64_t bits_from(const uint64_t *words, intptr_t bit) {
    const intptr_t word = bit >> 6;
    const int shift = static_cast<int>(bit & 63);
    return shift == 0 ? words[word] : (words[word] >> shift) | (words[word + 1] << (64 - shift));
}

// The bits set in `count` words (filter_avx2.h has the form with the processor's own count).
inline intptr_t bits_set(const uint64_t *words, intptr_t count) {
    intptr_t set = 0;
    for (intptr_t w = 0; w < count; ++w) set += __builtin_popcountll(words[w]);
    return set;
}


// ---------------------------------------------------------------------------------------------
// The marks of pairs
// ---------------------------------------------------------------------------------------------

// Marks the pairs (a[i], b[i]) for i < count into words that are all zero beyond them: the
// pairs of a line's samples with b = a + 1, or the same sample of two windows' strips.
void mark_pairs(const plan_forms &forms, const double *a, const double *b, intptr_t count, const pair_marks &marks,
                intptr_t words) {
    intptr_t p = 0;
    if (const auto mark_64_pairs = forms.mark_64_pairs) {
        for (; p + 64 <= count; p += 64) {
            uint64_t up, down;
            mark_64_pairs(a + p, b + p, &up, &down);
            marks.equal[p >> 6] = up & down;
            marks.falls[p >> 6] = down & ~up;
            marks.rises[p >> 6] = up & ~down;
        }
    }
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
void mark_low(const plan_forms &forms, const double *middles, intptr_t count, double threshold, uint64_t *low) {
    for (intptr_t w = 0; w * 64 < count; ++w) low[w] = 0;
    intptr_t i = 0;
    if (const auto mark_64_low = forms.mark_64_low) {
        for (; i + 64 <= count; i += 64) low[i >> 6] = mark_64_low(middles + i, threshold);
    }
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

// ---------------------------------------------------------------------------------------------
// The rule within a reach of the middle, 64 windows to a word
// ---------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------
// Beyond the seven samples: a survivor's walk, and the gather road's next pair
// ---------------------------------------------------------------------------------------------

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


// ---------------------------------------------------------------------------------------------
// Run lengths: every survivor in a few reads
// ---------------------------------------------------------------------------------------------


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
        if (stop - w * 64 == 64 && plan.forms.admitted_64) {
            admitted = plan.forms.admitted_64(at_middle, w * 64, before, after, tolerance);
        } else {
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

}  // namespace

}  // namespace peaks

#endif
