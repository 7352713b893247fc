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
// and the pieces they share below (plateau_and_slopes_pass, the seven samples' masks and the least
// tolerances); the tolerance's reading is plateau_tolerance() alone. Then every statement of the
// rule in the whole-array filter, each named with its instruction set and its test in the map
// that opens filter_rule.h. A road that disagrees fails its exhaustive case, whose name gives the
// length and so the road, and which prints the window, threshold and fpeak; tests/arrays pins
// the whole-array filter to the same statement.
//
// Why the roads are built as they are, one window traced through them, and what each costs in
// instructions: peak_kernel.md beside this file.
#ifndef TALVOR_ARRAY_PEAKS_PEAK_ROADS_H
#define TALVOR_ARRAY_PEAKS_PEAK_ROADS_H

#include "peak_kernel.h"

// Every road but plain_road needs SSE2 and 64-bit registers, which every x86-64 build has.
// Elsewhere, and wherever TALVOR_PORTABLE_KERNEL is defined (so that both are built and tested here), every
// window takes the plain statement of the rule (plain_road).
#if defined(__SSE2__) && defined(__x86_64__) && !defined(TALVOR_PORTABLE_KERNEL)
#define TALVOR_SSE2_KERNEL 1
#include <emmintrin.h>

#include <cstring>
#include <limits>
#endif

namespace {

// The shortest window that takes the wide road (roads_by_length has the roads of the others).
constexpr intptr_t shortest_wide = 8;

// ---------------------------------------------------------------------------------------------
// The plain road, and what every road shares
// ---------------------------------------------------------------------------------------------

// The tolerance is stored as a double; anything that is not a whole 32-bit number's worth
// (NaN, an infinity, a whole part outside the int32 range) becomes INT32_MIN, which no width
// satisfies. In plain C++ the range test comes first because converting such values is
// undefined; SSE2's cvttsd2si is defined for every input and yields INT32_MIN for exactly those.
int32_t plateau_tolerance(double fpeak) {
#if TALVOR_SSE2_KERNEL
    return _mm_cvttsd_si32(_mm_set_sd(fpeak));
#else
    if (fpeak > -2147483649.0 && fpeak < 2147483648.0) {
        return static_cast<int32_t>(fpeak);  // truncates toward zero
    }
    return INT32_MIN;
#endif
}

// Every pair (i, i+1) with first <= i < last rises strictly. Walked from the last pair down,
// outwards from the plateau, where a slope fails first.
bool rises_strictly(const double *w, intptr_t first, intptr_t last) {
    for (intptr_t i = last; i > first; --i) {
        if (w[i - 1] >= w[i]) return false;
    }
    return true;
}

// Every pair (k, k+1) with first <= k < last falls strictly.
bool falls_strictly(const double *w, intptr_t first, intptr_t last) {
    for (intptr_t k = first; k < last; ++k) {
        if (w[k + 1] >= w[k]) return false;
    }
    return true;
}

// The rule after the threshold: the plateau of equal neighbours holding w[m] is at most
// `tolerance` pairs wide, and the window rises strictly from w[0] to the plateau and falls
// strictly from it to w[n-1]. Each test fails only on a comparison that holds, so a NaN never
// fails one, yet it never equals anything and so ends a plateau.
bool plateau_and_slopes_pass(const double *w, intptr_t n, intptr_t m, int32_t tolerance) {
    intptr_t right = m;
    while (right < n - 1 && w[right] == w[right + 1]) ++right;
    if (!falls_strictly(w, right, n - 1)) return false;
    intptr_t left = m;
    while (left > 0 && w[left] == w[left - 1]) --left;
    if (!rises_strictly(w, 0, left)) return false;
    return static_cast<int64_t>(tolerance) >= right - left;  // 64 bits: a window may be wider
}

// Stores the verdict and returns the kernel's 1, so that a road can end in a tail call.
int store_verdict(double *result, bool peak) {
    *result = peak ? 1.0 : 0.0;
    return 1;
}

#if !TALVOR_SSE2_KERNEL
// A plateau holds only equal pairs, so a strict rise anywhere after the middle or a strict fall
// anywhere before it fails the window, wherever the plateau ends: the threshold and the two
// pairs on each side of the middle, within its five samples, are tested without short-circuits,
// in one branch (peak_kernel.md, "The plain road").
bool fails_within_five(const double *w, intptr_t n, intptr_t m, double threshold) {
    bool fails = threshold > w[m];
    if (m + 1 < n) fails |= w[m + 1] > w[m];
    if (m + 2 < n) fails |= w[m + 2] > w[m + 1];
    if (m >= 1) fails |= w[m - 1] > w[m];
    if (m >= 2) fails |= w[m - 2] > w[m - 1];
    return fails;
}

// The peak test for any n >= 1 and any tolerance: w[m], m = n/2 rounded down, is at least the
// threshold and passes the plateau and slope tests. Every failing test gives the same verdict,
// so the order in which they are made only decides how much is read. A negative tolerance admits
// no window, so it is settled before any sample is read.
bool is_peak_plain(const double *w, intptr_t n, double threshold, int32_t tolerance) {
    if (tolerance < 0) return false;
    const intptr_t m = n / 2;
    if (fails_within_five(w, n, m, threshold)) return false;
    return plateau_and_slopes_pass(w, n, m, tolerance);
}

int plain_road(const double *w, intptr_t n, double *result, const kernel_params &params) {
    return store_verdict(result, is_peak_plain(w, n, params.threshold, plateau_tolerance(params.fpeak)));
}
#endif

#if TALVOR_SSE2_KERNEL
// The middle sample in lane 0 and its fault against the threshold, t > w[m], which a NaN on
// either side does not make. The comparison reads only lane 0 of the parameter block's two
// doubles and keeps the middle's lane 1, so the threshold is read by the comparison itself, with
// no load of its own.
inline __m128d below_threshold(__m128d middle, const kernel_params &params) {
    return _mm_cmplt_sd(middle, _mm_loadu_pd(&params.threshold));
}

// ---------------------------------------------------------------------------------------------
// The seven samples around the middle
// ---------------------------------------------------------------------------------------------
//
// Every road from five samples on starts from the seven samples l3 = w[m-3], l2, l1, c = w[m],
// r1, r2, r3 = w[m+3], as far as the window has them, compared without a branch.
//
// The samples are paired by their distance from the middle, the left side in lane 0 and the
// right side in lane 1: near = (l1, r1), far = (l2, r2) and outer = (l3, r3) are the outer
// samples of the pairs whose inner samples are (c, c), near and far; the pairs themselves are
// named after their outer samples. So each packed comparison tests one pair of each side. A pair
// is either equal, or a fault (its outer sample above its inner one: the window falls towards
// the middle), or neither (a strict step outwards, or a NaN). A fault anywhere on a side, or a
// middle below the threshold, fails the window.
//
// The plateau is the run of equal pairs from the middle outwards, so a side passes when it has
// no fault and its equal pairs are such a run (none, near, near and far, all three): an equal
// pair beyond an unequal one lies outside the plateau, where the slope must be strict. The
// plateau's width is the number of those pairs on both sides, and it must not exceed the
// tolerance. A sample that the window does not have is taken as NaN, which equals nothing and
// fails no comparison, so every pair that holds it is as good as absent.
struct seven_sample_masks {
    __m128d faults;                              // all ones in the lane of a side with a fault
    __m128d equal_near, equal_far, equal_outer;  // all ones in the lane of a side whose pair is equal
};

// (middle[-k], middle[k]), each NaN when the window has fewer than k samples on that side (known
// when the kernel is compiled). Each sample is an 8-byte load of its own: a 16-byte load over two
// of the filter routine's 8-byte stores waits for both to reach the cache (peak_kernel.md, "What
// a window costs").
template <int k, int left_samples, int right_samples>
[[gnu::always_inline]] inline __m128d samples_at(const double *middle) {
    const __m128d none = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m128d left = k <= left_samples ? _mm_load_sd(middle - k) : none;
    return k <= right_samples ? _mm_loadh_pd(left, middle + k) : _mm_move_sd(none, left);
}

// The masks for the samples around `middle`, of which the window has `left_samples` (at least 1)
// before it and `right_samples` after it; only three of each are looked at. Pairs that the window
// has on neither side are left out when the kernel is compiled. Always inlined into the roads
// that use it: a call would cost more than the comparisons.
template <int left_samples, int right_samples>
[[gnu::always_inline]] inline seven_sample_masks compare_seven_samples(const double *middle,
                                                                       const kernel_params &params) {
    const __m128d sample = _mm_load_sd(middle);
    const __m128d centre = _mm_unpacklo_pd(sample, sample);
    const __m128d near = samples_at<1, left_samples, right_samples>(middle);
    seven_sample_masks masks;
    masks.equal_near = _mm_cmpeq_pd(centre, near);
    masks.faults = _mm_or_pd(below_threshold(sample, params), _mm_cmplt_pd(centre, near));
    masks.equal_far = masks.equal_outer = _mm_setzero_pd();
    if (left_samples >= 2 || right_samples >= 2) {
        const __m128d far = samples_at<2, left_samples, right_samples>(middle);
        masks.equal_far = _mm_cmpeq_pd(near, far);
        masks.faults = _mm_or_pd(masks.faults, _mm_cmplt_pd(near, far));
        if (left_samples >= 3 && right_samples < 3) {
            // Only the left side has an outer pair (six samples): compared in lane 0 alone, each
            // comparison leaving lane 1 as its first operand's, which is zero for a sample loaded
            // alone. That takes no stand-in and no copy of the far pair.
            const __m128d outer = _mm_load_sd(middle - 3);
            masks.faults = _mm_or_pd(masks.faults, _mm_cmplt_sd(_mm_load_sd(middle - 2), outer));
            masks.equal_outer = _mm_cmpeq_sd(outer, far);
        } else if (left_samples >= 3 || right_samples >= 3) {
            const __m128d outer = samples_at<3, left_samples, right_samples>(middle);
            masks.equal_outer = _mm_cmpeq_pd(far, outer);
            masks.faults = _mm_or_pd(masks.faults, _mm_cmplt_pd(far, outer));
        }
    }
    return masks;
}

// All ones in the lane of a side that fails within the seven samples whatever the tolerance: it
// has a fault, or an equal pair beyond an unequal one.
inline __m128d fails_within_seven(const seven_sample_masks &masks) {
    const __m128d far_beyond = _mm_andnot_pd(masks.equal_near, masks.equal_far);
    const __m128d outer_beyond = _mm_andnot_pd(masks.equal_far, masks.equal_outer);
    return _mm_or_pd(_mm_or_pd(masks.faults, far_beyond), outer_beyond);
}

// ---------------------------------------------------------------------------------------------
// The table of the least tolerance that admits a window of five to seven samples
// ---------------------------------------------------------------------------------------------
//
// When the seven samples are the whole window, they decide it. Their masks are reduced to one
// bit pattern, three bits a side, each set when the pair is equal; a side with a fault is given
// the bits of an equal far pair beyond an unequal near one, which can never pass:
//   bits 0 and 1:    outer pair equal (l3 == l2, r3 == r2);
//   bits 2 and 3:    near pair equal (l1 == c, r1 == c), and no fault on that side;
//   bits 4 and 5:    far pair equal (l2 == l1, r2 == r1), or a fault on that side.
// (The outer bits come first so that one address computation, outer + 4 * the rest, joins the
// two masks.) The table holds, for each pattern, one less than the least tolerance that admits
// it, the plateau's width less one, and INT32_MAX, which no tolerance exceeds, where a side fails.
// So the verdict is the tolerance compared with one entry: no branch on the data and none on the
// tolerance, whose every value, negative ones included, is the same one comparison.
constexpr unsigned pattern_count = 64;
constexpr unsigned outer_bits = 1, near_bits = 4, far_bits = 16;  // times 1 for the left, 2 for the right

constexpr uint64_t peak_bits = 0x3FF0000000000000;  // 1.0
constexpr uint64_t no_peak_bits = 0;                // +0.0

// The pairs of a plateau on one side, or -1 when the side's bits are not a run from the middle.
constexpr int side_width(unsigned pattern, unsigned side) {
    const bool near = pattern & (near_bits << side), far = pattern & (far_bits << side);
    const bool outer = pattern & (outer_bits << side);
    if ((far && !near) || (outer && !far)) return -1;
    return near + far + outer;
}

constexpr int32_t width_less_one(unsigned pattern) {
    const int left = side_width(pattern, 0), right = side_width(pattern, 1);
    if (left < 0 || right < 0) return INT32_MAX;
    return left + right - 1;
}

struct tolerance_table {
    int32_t width_less_one[pattern_count];
};

constexpr tolerance_table make_tolerance_table() {
    tolerance_table table{};
    for (unsigned pattern = 0; pattern < pattern_count; ++pattern) {
        table.width_less_one[pattern] = width_less_one(pattern);
    }
    return table;
}

constexpr tolerance_table least_tolerances = make_tolerance_table();

[[gnu::always_inline]] inline unsigned seven_sample_pattern(const seven_sample_masks &masks) {
    // The near and far masks with the faults folded in, narrowed to four 32-bit lanes in the
    // order of the bits.
    const __m128i near_and_far = _mm_packs_epi32(_mm_castpd_si128(_mm_andnot_pd(masks.faults, masks.equal_near)),
                                                 _mm_castpd_si128(_mm_or_pd(masks.equal_far, masks.faults)));
    return static_cast<unsigned>(_mm_movemask_pd(masks.equal_outer)) +
           static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(near_and_far))) * near_bits;
}

// Stores 1.0 when the tolerance exceeds the entry, else +0.0, by a select.
inline int store_admitted(double *result, int32_t tolerance, int32_t width_less_one) {
    const uint64_t verdict = tolerance > width_less_one ? peak_bits : no_peak_bits;
    std::memcpy(result, &verdict, sizeof verdict);
    return 1;
}

// Every road has the kernel's own signature, so that the kernel reaches it with a jump and
// hands it its arguments in the registers they came in.
using road = int (*)(double *, intptr_t, double *, void *);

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
