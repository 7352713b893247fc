#include "peak_kernel.h"

// The SSE2 form of the near-middle test is used wherever the compiler offers it (every x86-64
// build); TALVOR_PORTABLE_KERNEL keeps the plain form, so that both are built and tested here.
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

#if TALVOR_SSE2_KERNEL
// The test below for windows of five samples or more, two pairs per comparison and one branch in
// all. Each sample is loaded on its own: the filter routine has just stored them one by one, and
// a 16-byte load that spans two of those stores would have to wait for both to reach the cache.
bool fails_near_middle_sse2(const double *middle, double threshold) {
    const __m128d a = _mm_load_sd(middle - 2), b = _mm_load_sd(middle - 1), c = _mm_load_sd(middle);
    const __m128d d = _mm_load_sd(middle + 1), e = _mm_load_sd(middle + 2);
    const __m128d falls_before = _mm_cmpgt_pd(_mm_unpacklo_pd(a, b), _mm_unpacklo_pd(b, c));
    const __m128d rises_after = _mm_cmpgt_pd(_mm_unpacklo_pd(d, e), _mm_unpacklo_pd(c, d));
    const __m128d below_threshold = _mm_cmpgt_sd(_mm_set_sd(threshold), c);  // upper lane 0.0
    return _mm_movemask_pd(_mm_or_pd(_mm_or_pd(falls_before, rises_after), below_threshold)) != 0;
}
#endif

// A plateau holds only equal pairs, so a strict rise anywhere after the middle or a strict fall
// anywhere before it fails the window, wherever the plateau ends. The threshold and the two
// nearest pairs on each side are tested without short-circuits: on most data that settles most
// windows in one well-predicted branch instead of several that are taken at random.
bool fails_near_middle(const double *w, intptr_t n, intptr_t m, double threshold) {
#if TALVOR_SSE2_KERNEL
    if (n >= 5) return fails_near_middle_sse2(w + m, threshold);
#endif
    bool fails = threshold > w[m];
    if (m + 1 < n) fails |= w[m + 1] > w[m];
    if (m + 2 < n) fails |= w[m + 2] > w[m + 1];
    if (m >= 1) fails |= w[m - 1] > w[m];
    if (m >= 2) fails |= w[m - 2] > w[m - 1];
    return fails;
}

// The rule: w[m] (m = n/2 rounded down) is at least the threshold, the plateau of equal
// neighbours holding it is at most fpeak pairs wide, and the window rises strictly from w[0]
// to the plateau and falls strictly from it to w[n-1]. Each test fails only on a comparison
// that holds, so a NaN never fails one, yet it never equals anything and so ends a plateau.
// Every failing test gives the same verdict, so their order only decides how much is read.
bool is_peak(const double *w, intptr_t n, const kernel_params &params) {
    const intptr_t m = n / 2;
    if (fails_near_middle(w, n, m, params.threshold)) return false;

    intptr_t right = m;
    while (right < n - 1 && w[right] == w[right + 1]) ++right;
    for (intptr_t k = right; k < n - 1; ++k) {
        if (w[k + 1] >= w[k]) return false;
    }

    intptr_t left = m;
    while (left > 0 && w[left] == w[left - 1]) --left;
    for (intptr_t i = left; i > 0; --i) {  // outwards from the plateau, where a slope fails first
        if (w[i - 1] >= w[i]) return false;
    }

    // Compared in 64 bits: a window may be wider than any int32 tolerance.
    return static_cast<int64_t>(plateau_tolerance(params.fpeak)) >= right - left;
}

}  // namespace

extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
    const bool peak = length >= 1 && is_peak(window, length, *static_cast<const kernel_params *>(user_data));
    *result = peak ? 1.0 : 0.0;
    return 1;
}
