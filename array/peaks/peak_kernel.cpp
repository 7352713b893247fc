#include "peak_kernel.h"

// Three roads, one per width class of window:
//   - n = 5: no data-dependent branch at all (road_of_five);
//   - n >= 7: the seven samples around the middle settle all but a few windows in one branch, and
//     only those few walk on (wide_road);
//   - every other n (1 to 4, and 6), and tolerances outside 0 to 7: the plain statement of the
//     rule (plain_road).
// The first two need SSE2 and 64-bit registers, which every x86-64 build has. Elsewhere, and
// wherever TALVOR_PORTABLE_KERNEL is defined (so that both are built and tested here), every
// window takes the plain road. All roads give the same verdict for every window, threshold and
// tolerance. bench/README.md has what each choice below was measured to cost.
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
// so the order in which they are made only decides how much is read.
bool is_peak_plain(const double *w, intptr_t n, double threshold, int32_t tolerance) {
    const intptr_t m = n / 2;
    if (fails_near_middle(w, n, m, threshold)) return false;
    return plateau_and_slopes_pass(w, n, m, tolerance);
}

// Stores the verdict and returns the kernel's 1, so that a road can end in a tail call.
int store_verdict(double *result, bool peak) {
    *result = peak ? 1.0 : 0.0;
    return 1;
}

// Kept out of line, as the walks below are, so that the roads that call them need no stack frame
// and reach them with a jump. For GCC also left with the block's address as its argument (no
// interprocedural change of signature), so that the roads do not load its fields for it.
#if defined(__GNUC__) && !defined(__clang__)
#define TALVOR_OUT_OF_LINE __attribute__((noipa))
#elif defined(__GNUC__)
#define TALVOR_OUT_OF_LINE __attribute__((noinline))
#else
#define TALVOR_OUT_OF_LINE
#endif
TALVOR_OUT_OF_LINE int plain_road(const double *w, intptr_t n, double *result, const kernel_params &params) {
    return store_verdict(result, is_peak_plain(w, n, params.threshold, plateau_tolerance(params.fpeak)));
}

#if TALVOR_SSE2_KERNEL
// ---------------------------------------------------------------------------------------------
// The five samples around the middle, and the table of what they decide
// ---------------------------------------------------------------------------------------------
//
// Inside the filter routine the kernel's cost is the number of instructions it adds (the routine
// is bound by instruction fetch and issue), and a mispredicted branch costs dozens of cycles. So
// the five samples a = w[m-2] ... e = w[m+2] are reduced to one bit pattern without a branch, and
// a table indexed by that pattern and the tolerance holds the verdict's bit pattern, to be stored
// as it is.
//
// The pattern, bit by bit (each bit is one comparison that holds):
//   bits 0 and 1:    a fault that fails the window whatever else holds: a fall before the middle
//                    or a rise after it, or a middle below the threshold. Bit 0: a > b, d > c or
//                    threshold > c; bit 1: b > c or e > d. Which of the two is set does not matter.
//                    For n >= 7 they also take the next pair out (see near_middle_pattern).
//   bits 2 to 5:     a == b, b == c, c == d, d == e.
//
// Given no fault, the four equalities decide the rest, as the rule's plateau and slope tests do:
//   - an equal pair beyond an unequal one on the same side lies outside the plateau, where the
//     slope must be strict: a == b without b == c, or d == e without c == d, fails;
//   - otherwise the plateau's pairs among these four are b == c (with a == b) and c == d (with
//     d == e), and its width within them must not exceed the tolerance.
// For n = 5 that is the whole rule. For a longer window a plateau that takes in a == b == c or
// c == d == e may run on past them, so the width found here is only a lower bound: an entry of
// +0.0 still fails the window, and an entry of 1.0 leaves the rest of the window to be walked.
constexpr unsigned fault_bits = 1 | 2;
constexpr unsigned equal_ab = 4, equal_bc = 8, equal_cd = 16, equal_de = 32;
constexpr unsigned pattern_count = 64;
// The tolerances 0 to 7 take the table (the widest plateau it sees is 4, so 4 to 7 agree); the
// few others take the plain road. Eight per pattern make the index pattern * 8 + tolerance, one
// address computation, and one pattern's entries one 64-byte cache line.
constexpr unsigned table_tolerances = 8;

constexpr uint64_t peak_bits = 0x3FF0000000000000;  // 1.0
constexpr uint64_t no_peak_bits = 0;                // +0.0

constexpr uint64_t near_middle_verdict(unsigned pattern, unsigned tolerance) {
    if (pattern & fault_bits) return no_peak_bits;
    const bool ab = pattern & equal_ab, bc = pattern & equal_bc;
    const bool cd = pattern & equal_cd, de = pattern & equal_de;
    if ((ab && !bc) || (de && !cd)) return no_peak_bits;  // an equal pair outside the plateau
    const unsigned width = (bc ? 1 + ab : 0) + (cd ? 1 + de : 0);
    return width <= tolerance ? peak_bits : no_peak_bits;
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

// The pattern above for the five samples around `middle`. Each sample is loaded on its own: the
// filter routine has just stored them one by one, and a 16-byte load that spans two of those
// stores is not forwarded from them; it waits until both reach the cache. Always inlined into
// the two roads that use it: a call would cost more than the pattern itself.
//
// With `outer_pairs` (windows of seven or more) the fault bits also take the next pair out on
// each side: w[m-3] > a or w[m+3] > e. Such a pair always fails the window: it is not equal, so it
// lies outside the plateau, on a slope that it breaks. Random data pass the five samples in about
// one window in twenty and these seven in about one in 250, and every window that passes costs a
// mispredicted branch, so the two loads and one comparison pay for themselves.
template <bool outer_pairs>
[[gnu::always_inline]] inline unsigned near_middle_pattern(const double *middle, const double *threshold) {
    const __m128d a = _mm_load_sd(middle - 2), b = _mm_load_sd(middle - 1), c = _mm_load_sd(middle);
    const __m128d d = _mm_load_sd(middle + 1), e = _mm_load_sd(middle + 2);
    // Lane 0 holds the pair further left on each side: (a, b) and (c, d).
    const __m128d left_firsts = _mm_unpacklo_pd(a, b), left_seconds = _mm_unpacklo_pd(b, c);
    const __m128d right_firsts = _mm_unpacklo_pd(c, d), right_seconds = _mm_unpacklo_pd(d, e);

    // The threshold rides in the comparison d > c, as max(d, threshold) > c: it holds when
    // either does. maxsd yields its second operand when either is NaN, so a NaN d leaves the
    // threshold test alone (a pair with a NaN never fails). A NaN threshold must pass, so it is
    // first made -inf, which every c passes, by the same rule: max(threshold, -inf).
    const __m128d passing = _mm_max_sd(_mm_load_sd(threshold), _mm_set_sd(-std::numeric_limits<double>::infinity()));
    const __m128d right_seconds_or_threshold = _mm_max_sd(right_seconds, passing);

    __m128d faults = _mm_or_pd(_mm_cmpgt_pd(left_firsts, left_seconds),
                               _mm_cmpgt_pd(right_seconds_or_threshold, right_firsts));
    if (outer_pairs) {
        const __m128d inner = _mm_unpacklo_pd(a, e);  // lane 0 the left side, lane 1 the right
        const __m128d outer = _mm_loadh_pd(_mm_load_sd(middle - 3), middle + 3);
        faults = _mm_or_pd(faults, _mm_cmpgt_pd(outer, inner));
    }
    // The two sides' equality masks, narrowed to four 32-bit lanes in the order of the bits.
    const __m128i equal = _mm_packs_epi32(_mm_castpd_si128(_mm_cmpeq_pd(left_firsts, left_seconds)),
                                          _mm_castpd_si128(_mm_cmpeq_pd(right_firsts, right_seconds)));
    const unsigned fault_mask = static_cast<unsigned>(_mm_movemask_pd(faults));
    const unsigned equal_mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(equal)));
    return fault_mask + equal_mask * 4;
}

// The table's column for fpeak, or table_tolerances or more when the table does not serve it:
// one truncating conversion (to 64 bits, which the index needs) and one unsigned range test. A
// fpeak whose whole part is 0 to 7 is that tolerance. Every other value (negative, large, NaN or
// infinite, which cvttsd2si makes INT64_MIN) fails the test and takes the plain road, which
// converts it as the rule says.
uint64_t table_column(const double *fpeak) {
    return static_cast<uint64_t>(_mm_cvttsd_si64(_mm_load_sd(fpeak)));
}

// ---------------------------------------------------------------------------------------------
// n == 5: the table's entry is the verdict. No branch depends on the samples, so random data
// costs no mispredictions; the only branch left depends on the tolerance alone.
// ---------------------------------------------------------------------------------------------
int road_of_five(const double *w, double *result, const kernel_params &params) {
    const uint64_t column = table_column(&params.fpeak);
    if (column >= table_tolerances) return plain_road(w, 5, result, params);
    const unsigned pattern = near_middle_pattern<false>(w + 2, &params.threshold);
    const uint64_t verdict = near_middle_table.verdict[pattern][column];
    std::memcpy(result, &verdict, sizeof verdict);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// n >= 7: one branch on the near-middle verdict (the five samples' pattern with the next pair out
// on each side), which fails all but about one window in 250 on random data (one in 70 on the
// integers 0 to 3 with fpeak 3). Those that pass walk on: the plateau too when it may run past
// the five samples, otherwise only the slopes beyond them.
// ---------------------------------------------------------------------------------------------
// Both slopes beyond the five samples, walked outwards with one pair of each side in each
// comparison: lane 0 the rise before the middle, lane 1 the fall after it. A pair fails when its
// outer sample is at least its inner one. On most data a walk ends after a pair or two, at a
// branch that cannot be predicted, so taking both sides at once halves those branches.
bool outer_slopes_pass(const double *w, intptr_t n, intptr_t m) {
    const intptr_t right_pairs = n - 3 - m;  // (m+2, m+3) ... (n-2, n-1)
    // An even window has one pair more before the middle than after it: (0, 1).
    if (m - 2 > right_pairs && w[0] >= w[1]) return false;
    __m128d inner = _mm_loadh_pd(_mm_load_sd(w + m - 2), w + m + 2);
    for (intptr_t j = 0; j < right_pairs; ++j) {
        const __m128d outer = _mm_loadh_pd(_mm_load_sd(w + m - 3 - j), w + m + 3 + j);
        if (_mm_movemask_pd(_mm_cmpge_pd(outer, inner)) != 0) return false;
        inner = outer;
    }
    return true;
}

TALVOR_OUT_OF_LINE int walk_on(const double *w, intptr_t n, intptr_t m, unsigned pattern, int32_t tolerance,
                               double *result) {
    const bool may_run_on = (pattern & (equal_ab | equal_bc)) == (equal_ab | equal_bc) ||
                            (pattern & (equal_cd | equal_de)) == (equal_cd | equal_de);
    if (may_run_on) return store_verdict(result, plateau_and_slopes_pass(w, n, m, tolerance));
    return store_verdict(result, outer_slopes_pass(w, n, m));
}

int wide_road(const double *w, intptr_t n, double *result, const kernel_params &params) {
    const uint64_t column = table_column(&params.fpeak);
    if (column >= table_tolerances) return plain_road(w, n, result, params);
    const intptr_t m = n / 2;
    const unsigned pattern = near_middle_pattern<true>(w + m, &params.threshold);
    if (near_middle_table.verdict[pattern][column] == no_peak_bits) return store_verdict(result, false);
    return walk_on(w, n, m, pattern, static_cast<int32_t>(column), result);
}
#endif

}  // namespace

extern "C" int _kernel_function(double *window, intptr_t length, double *result, void *user_data) {
    const kernel_params &params = *static_cast<const kernel_params *>(user_data);
#if TALVOR_SSE2_KERNEL
    // n >= 7 first: it saves size 11 more than it costs size 5 (bench/README.md).
    if (length >= 7) return wide_road(window, length, result, params);
    if (length == 5) return road_of_five(window, result, params);
#endif
    if (length < 1) return store_verdict(result, false);
    return plain_road(window, length, result, params);
}
