#include "peak_kernel.h"

// Windows of five samples or more take an SSE2 road wherever the compiler offers SSE2 (every
// x86-64 build). TALVOR_PORTABLE_KERNEL keeps the plain road for every length, so that both are
// built and tested here.
#if defined(__SSE2__) && !defined(TALVOR_PORTABLE_KERNEL)
#define TALVOR_SSE2_KERNEL 1
#include <emmintrin.h>
#endif

namespace {

// The tolerance is stored as a double; anything that is not a whole 32-bit number's worth
// (NaN, an infinity, a whole part outside the int32 range) becomes INT32_MIN, which no width
// satisfies. The range test comes first because converting such values is undefined in C++.
int32_t plateau_tolerance(double fpeak) {
    if (fpeak > -2147483649.0 && fpeak < 2147483648.0) {
        return static_cast<int32_t>(fpeak);  // truncates toward zero
    }
    return INT32_MIN;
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

#if TALVOR_SSE2_KERNEL
// The same rule for n >= 5. The two pairs on each side of the middle are compared two at a time,
// and what they show settles most windows in one branch:
//   - a middle below the threshold, a strict fall before it or a strict rise after it fails;
//   - an equal pair beyond an unequal one on the same side lies outside the plateau, and fails;
//   - otherwise, unless the plateau runs on past those pairs, its width is known, and only the
//     slopes beyond them are left to walk.
// Each sample is loaded on its own: the filter routine has just stored them one by one, and a
// 16-byte load that spans two of those stores would have to wait for both to reach the cache.
bool is_wide_peak(const double *w, intptr_t n, intptr_t m, double threshold, int32_t tolerance) {
    const double *middle = w + m;
    const __m128d a = _mm_load_sd(middle - 2), b = _mm_load_sd(middle - 1), c = _mm_load_sd(middle);
    const __m128d d = _mm_load_sd(middle + 1), e = _mm_load_sd(middle + 2);
    // Lane 0 holds the pair further left on each side: (m-2, m-1) and (m, m+1).
    const __m128d left_firsts = _mm_unpacklo_pd(a, b), left_seconds = _mm_unpacklo_pd(b, c);
    const __m128d right_firsts = _mm_unpacklo_pd(c, d), right_seconds = _mm_unpacklo_pd(d, e);

    const __m128d strict_fault = _mm_or_pd(_mm_cmpgt_pd(left_firsts, left_seconds),
                                           _mm_cmpgt_pd(right_seconds, right_firsts));
    const __m128d below_threshold = _mm_cmpgt_sd(_mm_set_sd(threshold), c);  // upper lane stays 0.0
    const bool near_fault = _mm_movemask_pd(_mm_or_pd(strict_fault, below_threshold)) != 0;
    const int left_equal = _mm_movemask_pd(_mm_cmpeq_pd(left_firsts, left_seconds));    // 2: w[m-1] == w[m]
    const int right_equal = _mm_movemask_pd(_mm_cmpeq_pd(right_firsts, right_seconds));  // 1: w[m] == w[m+1]

    const bool equal_outside = (left_equal == 1) | (right_equal == 2);
    // The plateau's pairs among these four: its whole width unless it runs on past them, and
    // never more than that, so a width above the tolerance fails either way.
    const int width = (left_equal >> 1) + (right_equal & 1);
    if (near_fault | equal_outside | (tolerance < width)) return false;
    if ((left_equal == 3) | (right_equal == 3)) return plateau_and_slopes_pass(w, n, m, tolerance);
    return rises_strictly(w, 0, m - 2) && falls_strictly(w, m + 2, n - 1);
}
#endif

// The peak test: w[m], m = n/2 rounded down, is at least the threshold and passes the plateau
// and slope tests. Every failing test gives the same verdict, so the order in which they are
// made only decides how much is read.
bool is_peak(const double *w, intptr_t n, const kernel_params &params) {
    const intptr_t m = n / 2;
    const int32_t tolerance = plateau_tolerance(params.fpeak);
#if TALVOR_SSE2_KERNEL
    if (n >= 5) return is_wide_peak(w, n, m, params.threshold, tolerance);
#endif
    if (fails_near_middle(w, n, m, params.threshold)) return false;
    return plateau_and_slopes_pass(w, n, m, tolerance);
}

}  // namespace

extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
    const bool peak = length >= 1 && is_peak(window, length, *static_cast<const kernel_params *>(user_data));
    *result = peak ? 1.0 : 0.0;
    return 1;
}
