// What the kernel's roads share (peak_roads.h has their map): whether the SSE2 roads are built,
// the plain statement of the rule that every other build takes and that the roads fall back on,
// and, with SSE2, the seven samples' masks around the middle and the table of the least tolerance
// that admits a window of five to seven samples.
#ifndef TALVOR_ARRAY_PEAKS_PEAK_ROAD_PARTS_H
#define TALVOR_ARRAY_PEAKS_PEAK_ROAD_PARTS_H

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
#endif

}  // namespace

#endif
