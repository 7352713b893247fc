// The kernel's roads: the peak test of one window, by length and tolerance class, free of any
// interpreter. _kernel_function (peak_kernel.cpp) takes one road per window; the whole-array
// filter (array_filter.cpp and its rooms, one translation unit) inlines them in its loops. Each
// of the two gets its own copy of these internal functions; which road serves which length is
// road_of_length, read by both.
//
// ---- The map ----
//
// The rule has one statement, tests/kernel/reference_rule.h (support/peak_rule.py is its Python
// twin): the middle sample w[n/2] is at least the threshold (a NaN on either side passes), the
// plateau of equal neighbours that holds it is at most plateau_tolerance(fpeak) pairs wide, and
// the window rises strictly up to the plateau and falls strictly after it. Every road gives that
// statement's verdict, bit for bit, for every window, threshold and tolerance.
//
// The tolerance enters every road through plateau_tolerance() alone: fpeak truncated toward zero
// to an int32, and INT32_MIN, which admits no window, for anything that is not such a number.
//
//   road                 lengths    how it reads the tolerance                    pinned by
//   road_of_none         0          not at all                                    length_0
//   road_of_one          1          its sign, before any sample is read           length_1
//   road_of_two          2          one branch per class: < 0, 0, >= 1            length_2
//   road_of_three        3          the same: < 0, 0, 1, >= 2                     length_3
//   road_of_four         4          the same: < 0, 0, 1, 2, >= 3                  length_4
//   pattern_road<5>, <6> 5, 6       one comparison with the least tolerance of    length_5, _6
//                                   the seven samples' pattern, no branch
//   road_of_seven        7          only when the seven samples pass: as          length_7
//                                   pattern_road<7>
//   wide_road, walk_on   8 and up,  only when the seven samples pass: against a   length_8 to _10,
//                        negative   plateau within them when below 4, in          random windows
//                                   plateau_and_slopes_pass when the plateau      up to 80
//                                   may run past them
//   plain_road           all        plateau_and_slopes_pass                       the same tests in
//                                                                                 kernel_tests_portable
//
// length_N is the exhaustive case Lengths/EveryWindow.AgreesWithThePlainRule/length_N of
// tests/kernel/kernel_tests.cpp: every window of N samples drawn from a palette of ties, both
// zeros, NaN and infinities, under every class of tolerance and threshold. The random windows of
// lengths 0 to 80 and the lengths below one (the same file) and the fuzz target (tests/fuzz, up to
// 400 samples) run against both builds too.
//
// Changing the rule: first reference_rule.h and its Python twin, then the roads: every road above
// and the pieces they share in peak_road_parts.h (plateau_and_slopes_pass, the seven samples'
// masks and the least tolerances); the tolerance's reading is plateau_tolerance() alone. Then every statement of the
// rule in the whole-array filter, each named with its instruction set and its test in the map
// that opens filter_rule.h. A road that disagrees fails its exhaustive case, whose name gives the
// length and so the road, and which prints the window, threshold and fpeak; tests/arrays pins
// the whole-array filter to the same statement.
//
// Why the roads are built as they are, one window traced through them, and what each costs in
// instructions: peak_kernel.md beside this file.
#ifndef TALVOR_ARRAY_PEAKS_PEAK_ROADS_H
#define TALVOR_ARRAY_PEAKS_PEAK_ROADS_H

#include "peak_road_parts.h"

namespace {

#if TALVOR_SSE2_KERNEL
// ---------------------------------------------------------------------------------------------
// n = 1 to 4: a few comparisons decide, without the pattern and the table
// ---------------------------------------------------------------------------------------------
//
// Each length compares its few pairs directly. The tolerance is the same for every call with one
// block, so a branch on its class (how many pairs of a plateau it admits, up to the most the
// window can hold) is predicted, keeps the tolerance off the way from the samples to the verdict,
// and picks the comparisons: a plateau pair that the tolerance cannot admit must not be equal
// either, so its test becomes "at least" instead of "above". Each comparison holds on a fault, and
// NaN fails none of them, so the masks are the rule's own tests. Every sample is an 8-byte load of
// its own (see samples_at).
//
// The branches on the class come first, one after another, and the class that admits every
// plateau runs on after them, taking none; every other class is one taken jump away from its own
// comparisons and store. Each class takes its mask's other lane by a shuffle of its own (any that
// brings lane 1 to lane 0 will do), so that no two classes share a tail behind a further jump; the
// return itself is kept apart by other_class (peak_kernel.md, "The roads of one to four samples").
// ---------------------------------------------------------------------------------------------

// Masks that hold where the outer sample is above, or at least, the inner one: a fault of a pair.
// The scalar forms compare lane 0 and keep the inner operand's lane 1, which is zero for a sample
// loaded alone, so a pair that only one side has leaves lane 1 clear.
inline __m128d above(__m128d inner, __m128d outer) { return _mm_cmplt_pd(inner, outer); }
inline __m128d at_least(__m128d inner, __m128d outer) { return _mm_cmple_pd(inner, outer); }
inline __m128d above_sd(__m128d inner, __m128d outer) { return _mm_cmplt_sd(inner, outer); }
inline __m128d at_least_sd(__m128d inner, __m128d outer) { return _mm_cmple_sd(inner, outer); }

// Lane 1 of `x` in lane 0, by the shuffle that `order` picks: pshufd's order of 32-bit lanes,
// 3 and 2 first. Each leaves `x` as it is. The lanes above 0 of some are not the swap, so only
// lane 0 of the result may be relied on.
template <int order>
inline __m128d other_lane(__m128d x) {
    return _mm_castsi128_pd(_mm_shuffle_epi32(_mm_castpd_si128(x), _MM_SHUFFLE(order / 10, order % 10, 3, 2)));
}
// The lanes swapped, as a mask that both lanes are read from.
inline __m128d swapped(__m128d x) { return other_lane<10>(x); }

// +0.0 when lane 0 of `faults` holds, else 1.0: the verdict's bit pattern in lane 0, stored.
inline int store_unless_sd(double *result, __m128d faults) {
    _mm_store_sd(result, _mm_andnot_pd(faults, _mm_set_sd(1.0)));
    return 1;
}

// The same when lane 0 of `faults` or of `faults` shuffled by `order` holds.
template <int order>
inline int store_unless(double *result, __m128d faults) {
    return store_unless_sd(result, _mm_or_pd(faults, other_lane<order>(faults)));
}

// Marks the branch to a class other than the one that admits every plateau as the one not
// taken, with a weight at which the compiler keeps the layout above and gives each class a
// return of its own (peak_kernel.md, "The roads of one to four samples").
#if defined(__has_builtin)
#if __has_builtin(__builtin_expect_with_probability)
#define TALVOR_HAS_EXPECT_WITH_PROBABILITY 1
#endif
#endif
inline bool other_class(bool taken) {
#if TALVOR_HAS_EXPECT_WITH_PROBABILITY
    return __builtin_expect_with_probability(taken, 0, 0.8);
#else
    return __builtin_expect(taken, 0);
#endif
}

// A negative tolerance admits no window: +0.0 before any sample is read, stored as an immediate,
// so that no register is zeroed on the way of the other classes (at n = 1 see road_of_one).
inline int refuse(double *result) {
    const uint64_t bits = no_peak_bits;
    std::memcpy(result, &bits, sizeof bits);
    return 1;
}

// n = 1: the sample is its own plateau, so the threshold and the tolerance's sign decide. A
// negative tolerance's +0.0 is stored from a vector register here, by the same store as the other
// class's verdict, not by refuse (peak_kernel.md, "The roads of one to four samples").
int road_of_one(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    if (plateau_tolerance(params.fpeak) < 0) return store_verdict(result, false);
    return store_unless_sd(result, below_threshold(_mm_load_sd(w), params));
}

// n = 2: w[1] is the middle and the last sample; the one pair (w[0], w[1]) is a plateau of one
// pair when equal, so a tolerance of 0 fails it when w[0] is at least w[1]. The faults are in
// lane 0 alone.
int road_of_two(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const int32_t tolerance = plateau_tolerance(params.fpeak);
    const __m128d middle = _mm_load_sd(w + 1), left = _mm_load_sd(w);
    if (other_class(tolerance < 0)) return refuse(result);
    if (other_class(tolerance == 0)) {
        return store_unless_sd(result, _mm_or_pd(below_threshold(middle, params), at_least_sd(middle, left)));
    }
    return store_unless_sd(result, _mm_or_pd(below_threshold(middle, params), above_sd(middle, left)));
}

// n = 3: the pairs (w[0], w[1]) and (w[2], w[1]) in one comparison, left in lane 0. The plateau
// is the equal ones among them: a tolerance of 1 fails both equal, one of 0 fails either.
int road_of_three(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const int32_t tolerance = plateau_tolerance(params.fpeak);
    const __m128d middle = _mm_load_sd(w + 1);
    const __m128d centre = _mm_unpacklo_pd(middle, middle);
    const __m128d sides = _mm_loadh_pd(_mm_load_sd(w), w + 2);
    const __m128d low = below_threshold(middle, params);
    if (other_class(tolerance < 0)) return refuse(result);
    if (other_class(tolerance == 0)) return store_unless<11>(result, _mm_or_pd(low, at_least(centre, sides)));
    if (other_class(tolerance == 1)) {
        const __m128d equal = _mm_cmpeq_pd(centre, sides);
        const __m128d both_equal = _mm_and_pd(equal, swapped(equal));
        return store_unless<33>(result, _mm_or_pd(_mm_or_pd(low, above(centre, sides)), both_equal));
    }
    return store_unless<10>(result, _mm_or_pd(low, above(centre, sides)));
}

// n = 4: the near pairs (w[1], w[2]) and (w[3], w[2]) in one comparison, left in lane 0, and the
// far pair (w[0], w[1]) on its own. The far pair lies on the plateau only when it is equal and
// the near left pair is too; otherwise it must rise strictly, so an equal far pair beside an
// unequal near one fails. The plateau's pairs are the equal near ones and that far one:
//   - a tolerance of 3 or more admits all three, so only that stray far pair fails;
//   - one of 2 fails all three equal, so the far pair equal fails unless the near left one is
//     equal and the right one is not;
//   - one of 1 fails the two near ones equal, and the far one equal at all (beside an unequal
//     near one it is stray, beside an equal one it makes two);
//   - one of 0 fails any pair equal.
int road_of_four(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const int32_t tolerance = plateau_tolerance(params.fpeak);
    const __m128d middle = _mm_load_sd(w + 2);
    const __m128d centre = _mm_unpacklo_pd(middle, middle);
    const __m128d near = _mm_loadh_pd(_mm_load_sd(w + 1), w + 3);
    const __m128d far_inner = _mm_load_sd(w + 1), far = _mm_load_sd(w);  // lane 1 zero in both
    const __m128d low = below_threshold(middle, params);
    if (other_class(tolerance < 0)) return refuse(result);
    if (other_class(tolerance == 0)) {
        const __m128d slopes = _mm_or_pd(at_least(centre, near), at_least_sd(far_inner, far));
        return store_unless<11>(result, _mm_or_pd(low, slopes));
    }
    const __m128d equal_near = _mm_cmpeq_pd(centre, near);
    if (other_class(tolerance == 1)) {
        const __m128d slopes = _mm_or_pd(above(centre, near), at_least_sd(far_inner, far));
        const __m128d both_near = _mm_and_pd(equal_near, swapped(equal_near));
        return store_unless<33>(result, _mm_or_pd(_mm_or_pd(low, slopes), both_near));
    }
    const __m128d slopes = _mm_or_pd(above(centre, near), above_sd(far_inner, far));
    const __m128d equal_far = _mm_cmpeq_sd(far_inner, far);  // lane 1 zero
    if (other_class(tolerance == 2)) {
        const __m128d left_only = _mm_andnot_pd(swapped(equal_near), equal_near);  // lane 1 zero
        return store_unless<22>(result, _mm_or_pd(_mm_or_pd(low, slopes), _mm_andnot_pd(left_only, equal_far)));
    }
    return store_unless<10>(result, _mm_or_pd(_mm_or_pd(low, slopes), _mm_andnot_pd(equal_near, equal_far)));
}

// Kept out of line, so that the road that calls it needs no stack frame and reaches it with a
// jump. For GCC also left with its arguments as they are (no interprocedural change of
// signature), so that the road does not compute anything for it.
#if defined(__GNUC__) && !defined(__clang__)
#define TALVOR_OUT_OF_LINE __attribute__((noipa))
#elif defined(__GNUC__)
#define TALVOR_OUT_OF_LINE __attribute__((noinline))
#else
#define TALVOR_OUT_OF_LINE
#endif

// ---------------------------------------------------------------------------------------------
// n = 5 to 7: the seven samples' pattern and its least tolerance are the verdict. No branch
// depends on the samples or on the tolerance. One road for the three lengths: the compiler drops
// what a shorter window has no samples for, and its NaN stand-ins decide nothing.
// ---------------------------------------------------------------------------------------------
template <intptr_t n>
[[gnu::always_inline]] inline int pattern_road_inline(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    constexpr intptr_t m = n / 2;
    const seven_sample_masks masks = compare_seven_samples<int(m), int(n - 1 - m)>(w + m, params);
    const int32_t least = least_tolerances.width_less_one[seven_sample_pattern(masks)];
    return store_admitted(result, plateau_tolerance(params.fpeak), least);
}

// The same out of line, as roads_by_length reaches it; the whole-array filter takes the inline
// form, so that its loops call nothing per window.
template <intptr_t n>
TALVOR_OUT_OF_LINE int pattern_road(double *w, intptr_t length, double *result, void *user_data) {
    return pattern_road_inline<n>(w, length, result, user_data);
}

// ---------------------------------------------------------------------------------------------
// n = 7: one branch on whether a side fails within the seven samples, the whole window, whatever
// the tolerance. Nearly every window fails so; only the few that pass take the pattern road too,
// for their plateau's width.
// ---------------------------------------------------------------------------------------------
int road_of_seven(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const seven_sample_masks masks = compare_seven_samples<3, 3>(w + 3, params);
    if (_mm_movemask_pd(fails_within_seven(masks)) != 0) return store_verdict(result, false);
    return pattern_road<7>(w, 7, result, user_data);
}

// ---------------------------------------------------------------------------------------------
// n >= 8: one branch on whether a side fails within the seven samples, which settles nearly every
// window, since an equal pair outside the plateau fails it too. The tolerance is not read on that
// way: only the few windows that pass walk on, to the plateau's width, the plateau beyond the
// seven samples when it may run past them, and the slopes beyond them.
// ---------------------------------------------------------------------------------------------
// Both slopes beyond the seven samples, walked outwards with one pair of each side in each
// comparison: lane 0 the rise before the middle, lane 1 the fall after it. A pair fails when its
// outer sample is at least its inner one. A walk mostly ends after a pair or two, at a branch
// that cannot be predicted: taking both sides at once halves those branches.
bool outer_slopes_pass(const double *w, intptr_t n, intptr_t m) {
    const intptr_t right_pairs = n - 4 - m;  // (m+3, m+4) ... (n-2, n-1)
    // An even window has one pair more before the middle than after it: (0, 1).
    if (m - 3 > right_pairs && w[0] >= w[1]) return false;
    __m128d inner = _mm_loadh_pd(_mm_load_sd(w + m - 3), w + m + 3);
    for (intptr_t j = 0; j < right_pairs; ++j) {
        const __m128d outer = _mm_loadh_pd(_mm_load_sd(w + m - 4 - j), w + m + 4 + j);
        if (_mm_movemask_pd(_mm_cmpge_pd(outer, inner)) != 0) return false;
        inner = outer;
    }
    return true;
}

// The seven samples have passed: on each side the equal pairs are a run from the middle and the
// rest step strictly outwards. When a side's three pairs are all equal, its plateau may run on
// past them, and the whole rule is walked from the middle. Otherwise the plateau is the equal
// pairs among the near and far ones, and only its width and the slopes beyond the seven samples
// are left. Those pairs are compared again for the width rather than handed over from the road:
// only a tolerance below four needs them, and handing them over would cost every window that
// gets this far.
TALVOR_OUT_OF_LINE int walk_on(const double *w, intptr_t n, double *result, const kernel_params &params,
                               unsigned runs_on) {
    const intptr_t m = n >> 1;  // n >= 8
    const int64_t tolerance = plateau_tolerance(params.fpeak);
    if (runs_on == 0) {
        // Four pairs at most: a tolerance of four or more admits the plateau unseen.
        if (tolerance < 4) {
            const __m128d centre = _mm_load1_pd(w + m);
            const __m128d near = samples_at<1, 3, 3>(w + m), far = samples_at<2, 3, 3>(w + m);
            const unsigned equal_near = static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(centre, near)));
            const unsigned equal_far = static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(near, far)));
            const int64_t width = (equal_near & 1) + (equal_near >> 1) + (equal_far & 1) + (equal_far >> 1);
            if (tolerance < width) return store_verdict(result, false);
        }
        return store_verdict(result, outer_slopes_pass(w, n, m));
    }
    return store_verdict(result, plateau_and_slopes_pass(w, n, m, static_cast<int32_t>(tolerance)));
}

int wide_road(double *w, intptr_t n, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const intptr_t m = n >> 1;
    if (m < 0) return store_verdict(result, false);  // a negative length: no sample to read
    const seven_sample_masks masks = compare_seven_samples<3, 3>(w + m, params);
    if (_mm_movemask_pd(fails_within_seven(masks)) != 0) return store_verdict(result, false);
    return walk_on(w, n, result, params, static_cast<unsigned>(_mm_movemask_pd(masks.equal_outer)));
}

// A window of no samples: nothing to read, and no peak.
int road_of_none(double *, intptr_t, double *result, void *) { return store_verdict(result, false); }

// Which road serves a window of each length: the one table. Every length below shortest_wide has
// a road of its own, every longer window takes wide_road. `in_line` asks for the form that a loop
// inlines (the whole-array filter's, where the 5- and 6-sample pattern roads are inlined too);
// the kernel's entry takes the others.
template <intptr_t length, bool in_line = false>
constexpr road road_of_length() {
    if constexpr (length == 0) {
        return road_of_none;
    } else if constexpr (length == 1) {
        return road_of_one;
    } else if constexpr (length == 2) {
        return road_of_two;
    } else if constexpr (length == 3) {
        return road_of_three;
    } else if constexpr (length == 4) {
        return road_of_four;
    } else if constexpr ((length == 5 || length == 6) && in_line) {
        return pattern_road_inline<length>;
    } else if constexpr (length == 5 || length == 6) {
        return pattern_road<length>;
    } else if constexpr (length == 7) {
        return road_of_seven;
    } else {
        return wide_road;
    }
}

// The roads of the windows of up to seven samples, by length, for the kernel's entry: one
// indirect jump reaches each, and each is a function of its own, so none shares its tail with
// another behind a further jump.
const road roads_by_length[shortest_wide] = {road_of_length<0>(), road_of_length<1>(), road_of_length<2>(),
                                             road_of_length<3>(), road_of_length<4>(), road_of_length<5>(),
                                             road_of_length<6>(), road_of_length<7>()};
#endif

}  // namespace

#endif
