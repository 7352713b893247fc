#include "peak_kernel.h"

// Roads by width class of window, each taken for every threshold and tolerance:
//   - n = 1 to 4: a road of its own for each length, a few comparisons without a branch on the
//     data or a table (road_of_one to road_of_four);
//   - n = 5 to 7: the seven samples around the middle, as far as the window has them, decide the
//     window without a branch on the data (short_road);
//   - n >= 8: those seven samples settle all but a few windows in one branch, and only those few
//     walk on (wide_road).
// A negative tolerance admits no window and is settled before any sample is read; a tolerance of
// n - 1 or more admits every plateau the window can hold, and takes the same road as any other.
// The roads need SSE2 and 64-bit registers, which every x86-64 build has. Elsewhere, and
// wherever TALVOR_PORTABLE_KERNEL is defined (so that both are built and tested here), every
// window takes the plain statement of the rule (plain_road). All roads give the same verdict for
// every window, threshold and tolerance. bench/README.md has what they were measured to cost.
#if defined(__SSE2__) && defined(__x86_64__) && !defined(TALVOR_PORTABLE_KERNEL)
#define TALVOR_SSE2_KERNEL 1
#include <emmintrin.h>

#include <cstring>
#include <limits>
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// The plain road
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
// anywhere before it fails the window, wherever the plateau ends. The threshold and the two
// nearest pairs on each side are tested without short-circuits: on most data that settles most
// windows in one well-predicted branch instead of several that are taken at random.
bool fails_near_middle(const double *w, intptr_t n, intptr_t m, double threshold) {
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
    if (fails_near_middle(w, n, m, threshold)) return false;
    return plateau_and_slopes_pass(w, n, m, tolerance);
}

int plain_road(const double *w, intptr_t n, double *result, const kernel_params &params) {
    return store_verdict(result, is_peak_plain(w, n, params.threshold, plateau_tolerance(params.fpeak)));
}
#endif

#if TALVOR_SSE2_KERNEL
// ---------------------------------------------------------------------------------------------
// The seven samples around the middle, and the table of what they decide
// ---------------------------------------------------------------------------------------------
//
// Inside the filter routine the kernel's cost is, above all, its mispredicted branches (one
// costs as much as the whole test), then the time from the samples to the verdict (the routine
// reads the verdict at once), then its instructions. So the seven samples l3 = w[m-3], l2, l1,
// c = w[m], r1, r2, r3 = w[m+3] are reduced to one bit pattern without a branch, and a table
// indexed by that pattern and the tolerance holds the verdict's bit pattern, to be stored as it
// is.
//
// The samples are paired by their distance from the middle, the left side in lane 0 and the
// right side in lane 1: near = (l1, r1), far = (l2, r2) and outer = (l3, r3) are the outer
// samples of the pairs whose inner samples are (c, c), near and far. So each packed comparison
// tests one pair of each side. A pair is either equal, or a fault (its outer sample above its
// inner one: the window falls towards the middle), or neither (a strict step outwards, or a NaN).
// A fault anywhere on a side, or a middle below the threshold, fails the window. The pattern
// holds three bits a side, one per pair, each set when the pair is equal; a side with a fault is
// given the bits of an equal far pair beyond an unequal near one, which can never pass:
//   bits 0 and 1:    outer pair equal (l3 == l2, r3 == r2);
//   bits 2 and 3:    near pair equal (l1 == c, r1 == c), and no fault on that side;
//   bits 4 and 5:    far pair equal (l2 == l1, r2 == r1), or a fault on that side.
// (The outer bits come first so that one address computation, outer + 4 * the rest, joins the
// two masks.)
//
// The plateau is the run of equal pairs from the middle outwards, so a side passes when its bits
// are such a run (none, near, near and far, all three): an equal pair beyond an unequal one lies
// outside the plateau, where the slope must be strict. The plateau's width is the number of those
// pairs on both sides, and it must not exceed the tolerance. For n <= 7 that is the whole rule:
// a sample that the window does not have is taken as NaN, which equals nothing and fails no
// comparison, so every pair that holds it is as good as absent. For a longer window a side whose
// three pairs are all equal may run on past them, and both slopes go on beyond the seven samples,
// so an entry of 1.0 only means that the rest of the window must be walked.
constexpr unsigned pattern_count = 64;
constexpr unsigned outer_bits = 1, near_bits = 4, far_bits = 16;  // times 1 for the left, 2 for the right
// The widest plateau the table sees is 6 pairs, so every tolerance from 7 up, to the unbounded
// 2^31 - 1, reads as column 7; eight columns make the index pattern * 8 + column, one address
// computation, and one pattern's entries one 64-byte cache line.
constexpr unsigned table_tolerances = 8;
constexpr unsigned widest_column = table_tolerances - 1;

constexpr uint64_t peak_bits = 0x3FF0000000000000;  // 1.0
constexpr uint64_t no_peak_bits = 0;                // +0.0

// The pairs of a plateau on one side, or -1 when the side's bits are not a run from the middle.
constexpr int side_width(unsigned pattern, unsigned side) {
    const bool near = pattern & (near_bits << side), far = pattern & (far_bits << side);
    const bool outer = pattern & (outer_bits << side);
    if ((far && !near) || (outer && !far)) return -1;
    return near + far + outer;
}

constexpr uint64_t near_middle_verdict(unsigned pattern, unsigned tolerance) {
    const int left = side_width(pattern, 0), right = side_width(pattern, 1);
    if (left < 0 || right < 0) return no_peak_bits;
    return static_cast<unsigned>(left + right) <= tolerance ? peak_bits : no_peak_bits;
}

// Whether the plateau takes in all three pairs of a side, so that it may run on past them.
constexpr bool may_run_on(unsigned pattern) {
    return side_width(pattern, 0) == 3 || side_width(pattern, 1) == 3;
}

struct verdict_table {
    uint64_t verdict[pattern_count][table_tolerances];
};

constexpr verdict_table make_verdict_table() {
    verdict_table table{};
    for (unsigned pattern = 0; pattern < pattern_count; ++pattern) {
        for (unsigned tolerance = 0; tolerance < table_tolerances; ++tolerance) {
            table.verdict[pattern][tolerance] = near_middle_verdict(pattern, tolerance);
        }
    }
    return table;
}

constexpr verdict_table near_middle_table = make_verdict_table();

// (middle[-k], middle[k]), each NaN when the window has fewer than k samples on that side (known
// when the kernel is compiled). Each sample is loaded on its own: the filter routine has just
// stored them one by one, and a 16-byte load that spans two of those stores is not forwarded from
// them; it waits until both reach the cache.
template <int k, int left_samples, int right_samples>
[[gnu::always_inline]] inline __m128d samples_at(const double *middle) {
    const __m128d none = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m128d left = k <= left_samples ? _mm_load_sd(middle - k) : none;
    return k <= right_samples ? _mm_loadh_pd(left, middle + k) : _mm_move_sd(none, left);
}

// The pattern above for the samples around `middle`, of which the window has `left_samples`
// (at least 1) before it and `right_samples` after it; only three of each are looked at.
// Pairs that the window has on neither side are left out when the kernel is compiled. Always
// inlined into the roads that use it: a call would cost more than the pattern itself.
template <int left_samples, int right_samples>
[[gnu::always_inline]] inline unsigned near_middle_pattern(const double *middle, const double *threshold) {
    const __m128d centre = _mm_load1_pd(middle);
    const __m128d near = samples_at<1, left_samples, right_samples>(middle);

    // The threshold rides in the comparison l1 > c, as max(l1, threshold) > c: it holds when
    // either does. maxsd yields its second operand when either is NaN, so a NaN l1 leaves the
    // threshold test alone (a pair with a NaN never fails). A NaN threshold must pass without
    // hiding l1 > c, so it is first made -inf, which every c passes, by the same rule:
    // max(threshold, -inf).
    const __m128d passing = _mm_max_sd(_mm_load_sd(threshold), _mm_set_sd(-std::numeric_limits<double>::infinity()));
    __m128d faults = _mm_cmpgt_pd(_mm_max_sd(near, passing), centre);
    const __m128d equal_near = _mm_cmpeq_pd(near, centre);
    __m128d equal_far = _mm_setzero_pd(), equal_outer = _mm_setzero_pd();
    if (left_samples >= 2 || right_samples >= 2) {
        const __m128d far = samples_at<2, left_samples, right_samples>(middle);
        faults = _mm_or_pd(faults, _mm_cmpgt_pd(far, near));
        equal_far = _mm_cmpeq_pd(far, near);
        if (left_samples >= 3 || right_samples >= 3) {
            const __m128d outer = samples_at<3, left_samples, right_samples>(middle);
            faults = _mm_or_pd(faults, _mm_cmpgt_pd(outer, far));
            equal_outer = _mm_cmpeq_pd(outer, far);
        }
    }
    // The near and far masks with the faults folded in, narrowed to four 32-bit lanes in the
    // order of the bits.
    const __m128i near_and_far = _mm_packs_epi32(_mm_castpd_si128(_mm_andnot_pd(faults, equal_near)),
                                                 _mm_castpd_si128(_mm_or_pd(equal_far, faults)));
    return static_cast<unsigned>(_mm_movemask_pd(equal_outer)) +
           static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(near_and_far))) * near_bits;
}

// The table's column for a tolerance of 0 or more. A negative tolerance never reaches the table:
// it admits no window, and each road stores +0.0 for it at once, on a branch that goes the same
// way on every call with one block.
size_t table_column(int32_t tolerance) {
    return tolerance < static_cast<int32_t>(widest_column) ? static_cast<size_t>(tolerance) : widest_column;
}

// Every road has the kernel's own signature, so that the kernel reaches it with a jump and
// hands it its arguments in the registers they came in.
using road = int (*)(double *, intptr_t, double *, void *);

// ---------------------------------------------------------------------------------------------
// n = 1 to 4: a few comparisons decide. At these lengths the floor kernel costs little beyond the
// call itself, so every instruction of the road, every taken jump, and every step from the
// samples to the verdict (the filter routine reads the verdict at once) is a visible part of the
// call: each length has a road of its own that compares its few pairs directly, without the
// pattern and the table. The tolerance is the same for every call with one block, so a branch on
// its class (how many pairs of a plateau it admits, up to the most the window can hold) is
// predicted, keeps the tolerance off the way from the samples to the verdict, and picks the
// comparisons: a plateau pair that the tolerance cannot admit must not be equal either, so its
// test becomes "at least" instead of "above". Each comparison holds on a fault, and NaN fails
// none of them, so the masks are the rule's own tests. Every sample is an 8-byte load of its own
// (see samples_at).
//
// How the classes are reached: the branches on the class come first, one after another, and the
// class that admits every plateau (most tolerances a user can give) runs on after them, taking
// none; every other class is one taken jump away from its own comparisons and store. Were the
// classes' alike tails shared, each class but one would take a jump more, into the shared tail
// before the store, so each class takes its mask's other lane by a shuffle of its own (any that
// brings lane 1 to lane 0 will do): the tails differ, and the compiler leaves each class its own
// store. GCC still shares the last two instructions (the return value and the return) behind one
// more jump for those other classes, except a negative tolerance's.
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

// The middle sample in lane 0 and its fault against the threshold, t > w[m], which a NaN on
// either side does not make. The comparison reads only lane 0 of the parameter block's two
// doubles and keeps the middle's lane 1, so the threshold is read by the comparison itself, with
// no load of its own.
inline __m128d below_threshold(__m128d middle, const kernel_params &params) {
    return _mm_cmplt_sd(middle, _mm_loadu_pd(&params.threshold));
}

// +0.0 when lane 0 of `faults` or of `faults` shuffled by `order` holds, else 1.0: the verdict's
// bit pattern in lane 0, stored.
template <int order>
inline int store_unless(double *result, __m128d faults) {
    faults = _mm_or_pd(faults, other_lane<order>(faults));
    _mm_store_sd(result, _mm_andnot_pd(faults, _mm_set_sd(1.0)));
    return 1;
}

// Marks the branch to a class other than the one that admits every plateau as the one not
// taken, so that the compiler lays the classes out as above.
inline bool other_class(bool taken) { return __builtin_expect(taken, 0); }

// A negative tolerance admits no window: +0.0 before any sample is read, stored as an immediate,
// so that no register is zeroed on the way of the other classes (at n = 1 see road_of_one).
inline int refuse(double *result) {
    const uint64_t bits = no_peak_bits;
    std::memcpy(result, &bits, sizeof bits);
    return 1;
}

// n = 1: the sample is its own plateau, so the threshold and the tolerance's sign decide. A
// negative tolerance's +0.0 is stored from a vector register here, by the same store as the other
// class's verdict: at this length the immediate store of refuse measured slower.
int road_of_one(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    if (plateau_tolerance(params.fpeak) < 0) return store_verdict(result, false);
    _mm_store_sd(result, _mm_andnot_pd(below_threshold(_mm_load_sd(w), params), _mm_set_sd(1.0)));
    return 1;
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
        _mm_store_sd(result, _mm_andnot_pd(_mm_or_pd(below_threshold(middle, params), at_least_sd(middle, left)),
                                           _mm_set_sd(1.0)));
        return 1;
    }
    _mm_store_sd(result, _mm_andnot_pd(_mm_or_pd(below_threshold(middle, params), above_sd(middle, left)),
                                       _mm_set_sd(1.0)));
    return 1;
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

// ---------------------------------------------------------------------------------------------
// n = 5 to 7: the table's entry is the verdict. No branch depends on the samples, so random data
// costs no mispredictions; the only branch left depends on the tolerance alone. One road for the
// three lengths: the compiler drops what a shorter window has no samples for, and its NaN stand-ins
// decide nothing.
// ---------------------------------------------------------------------------------------------
template <intptr_t n>
int short_road(double *w, intptr_t, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const int32_t tolerance = plateau_tolerance(params.fpeak);
    if (tolerance < 0) return store_verdict(result, false);
    constexpr intptr_t m = n / 2;
    const size_t pattern = near_middle_pattern<int(m), int(n - 1 - m)>(w + m, &params.threshold);
    const uint64_t verdict = near_middle_table.verdict[pattern][table_column(tolerance)];
    std::memcpy(result, &verdict, sizeof verdict);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// n >= 8: one branch on the seven samples' verdict, which fails nearly every window of random
// data, and of data with plateaus everywhere too, since an equal pair outside the plateau fails
// it. Those that pass walk on: the plateau too when it may run past the seven samples, otherwise
// only the slopes beyond them.
// ---------------------------------------------------------------------------------------------
// Both slopes beyond the seven samples, walked outwards with one pair of each side in each
// comparison: lane 0 the rise before the middle, lane 1 the fall after it. A pair fails when its
// outer sample is at least its inner one. On most data a walk ends after a pair or two, at a
// branch that cannot be predicted, so taking both sides at once halves those branches.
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
TALVOR_OUT_OF_LINE int walk_on(const double *w, intptr_t n, unsigned pattern, int32_t tolerance, double *result) {
    const intptr_t m = n / 2;
    if (may_run_on(pattern)) return store_verdict(result, plateau_and_slopes_pass(w, n, m, tolerance));
    return store_verdict(result, outer_slopes_pass(w, n, m));
}

int wide_road(double *w, intptr_t n, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
    const int32_t tolerance = plateau_tolerance(params.fpeak);
    if (tolerance < 0) return store_verdict(result, false);
    const size_t pattern = near_middle_pattern<3, 3>(w + n / 2, &params.threshold);
    if (near_middle_table.verdict[pattern][table_column(tolerance)] == no_peak_bits) {
        return store_verdict(result, false);
    }
    return walk_on(w, n, static_cast<unsigned>(pattern), tolerance, result);
}

// The roads of the windows of one to seven samples, by length: one indirect jump reaches each,
// and each is a function of its own, so none shares its tail with another behind a further jump.
constexpr intptr_t shortest_wide = 8;
const road short_roads[shortest_wide] = {nullptr,      road_of_one,   road_of_two,   road_of_three,
                                         road_of_four, short_road<5>, short_road<6>, short_road<7>};
#endif

}  // namespace

extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
#if TALVOR_SSE2_KERNEL
    // The length is the same for every call of one filter run, so these branches are predicted.
    // One unsigned comparison tells the lengths 1 to 7 from all others, and one indirect jump
    // reaches the road of each: a chain of compares would put a taken jump more on the way to
    // all but one of them.
    if (static_cast<uintptr_t>(length) - 1 < shortest_wide - 1) return short_roads[length](window, length, result, user_data);
    if (length >= shortest_wide) return wide_road(window, length, result, user_data);
    return store_verdict(result, false);
#else
    if (length < 1) return store_verdict(result, false);
    return plain_road(window, length, result, *static_cast<const kernel_params *>(user_data));
#endif
}
