// The AVX2 forms: the marks four pairs to a comparison, samples widened to doubles four at a time,
// the line road's words with their marks in registers, the gather road's strips, the run lengths'
// verdicts eight to a comparison, and a word of verdicts as doubles four to a store or as bytes
// 32 to a store. Each gives the same bits as the form it stands in for
// (filter_rule.h's map says which); filter_choices.h asks the processor once, when a plan is
// made, and the plan keeps the forms it takes. Compiled only where the compiler can target AVX2
// for a function of its own, and never with TALVOR_SSE2_ONLY (so that the SSE2 forms are tested on
// a processor with AVX2 too); nothing outside this translation unit sees them.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_AVX2_H
#define TALVOR_ARRAY_PEAKS_FILTER_AVX2_H

#include "filter_rule.h"
#include "filter_samples.h"

#if TALVOR_SSE2_KERNEL && defined(__GNUC__) && !defined(TALVOR_SSE2_ONLY)
#define TALVOR_AVX2_MARKS 1
#include <immintrin.h>

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// Marks, four pairs to a comparison: the same bits as mark_pairs' two-pair form, in half the
// instructions
// ---------------------------------------------------------------------------------------------

// Whether the processor has AVX2: asked when a plan is made, which keeps the forms it takes.
bool have_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// bits_set with the processor's own count of a word's bits, where it has one (asked when a plan
// is made): the build targets processors without it, where each word's count is a call.
bool have_popcnt() {
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
}

__attribute__((target("popcnt"))) intptr_t bits_set_popcnt(const uint64_t *words, intptr_t count) {
    return bits_set(words, count);
}

// Bit j of *up: a[j] <= b[j]; of *down: a[j] >= b[j]. Both for an equal pair, neither with a NaN.
__attribute__((target("avx2"))) inline void mark_64_pairs_avx2(const double *a, const double *b, uint64_t *up,
                                                                uint64_t *down) {
    *up = *down = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 64; j += 4) {
        const __m256d here = _mm256_loadu_pd(a + j), next = _mm256_loadu_pd(b + j);
        *up |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(here, next, _CMP_LE_OQ))) << j;
        *down |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(here, next, _CMP_GE_OQ))) << j;
    }
}

__attribute__((target("avx2"))) inline uint64_t mark_64_low_avx2(const double *middles, double threshold) {
    const __m256d lanes = _mm256_set1_pd(threshold);
    uint64_t word = 0;
#pragma GCC unroll 16
    for (int j = 0; j < 64; j += 4) {
        word |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(middles + j), lanes, _CMP_LT_OQ)))
                << j;
    }
    return word;
}

// ---------------------------------------------------------------------------------------------
// Samples as doubles, four to a conversion: each exact, as the one-sample form (sample_at) is
// ---------------------------------------------------------------------------------------------

// The types whose samples widen to doubles in an instruction or two (uint32 has no signed lanes
// to go through, float16 and the 8-byte integers no conversion of their own), and doubles.
constexpr bool widened_avx2(sample_type type) {
    switch (type) {
    case sample_type::boolean:
    case sample_type::int8:
    case sample_type::uint8:
    case sample_type::int16:
    case sample_type::uint16:
    case sample_type::int32:
    case sample_type::float32:
    case sample_type::float64: return true;
    default: return false;
    }
}

// Four samples side by side from `at` on, as doubles. Integers go through 32-bit lanes, which
// hold each exactly; a float widens exactly, a NaN staying a NaN; a boolean byte is 1 unless 0.
template <sample_type type>
__attribute__((target("avx2"), always_inline)) inline __m256d four_as_doubles_avx2(const char *at) {
    if constexpr (type == sample_type::float64) {
        return _mm256_loadu_pd(reinterpret_cast<const double *>(at));
    } else if constexpr (type == sample_type::float32) {
        return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float *>(at)));
    } else if constexpr (type == sample_type::int32) {
        return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
    } else if constexpr (bytes_of(type) == 2) {
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at));
        return _mm256_cvtepi32_pd(type == sample_type::int16 ? _mm_cvtepi16_epi32(two) : _mm_cvtepu16_epi32(two));
    } else {
        int32_t four;
        std::memcpy(&four, at, sizeof four);
        const __m128i bytes = _mm_cvtsi32_si128(four);
        __m128i lanes = type == sample_type::int8 ? _mm_cvtepi8_epi32(bytes) : _mm_cvtepu8_epi32(bytes);
        if (type == sample_type::boolean) lanes = _mm_min_epu32(lanes, _mm_set1_epi32(1));
        return _mm256_cvtepi32_pd(lanes);
    }
}

// out[i] = the sample at `at` + i `stride`, four to a conversion where the samples lie side by
// side, either way; as convert_run otherwise.
template <sample_type type>
__attribute__((target("avx2"))) void convert_run_avx2(const char *at, intptr_t stride, intptr_t count, double *out) {
    constexpr intptr_t size = bytes_of(type);
    intptr_t i = 0;
    if (type == sample_type::float64 && stride == size) {
        // doubles side by side: convert_run copies them, below
    } else if (stride == size) {
#pragma GCC unroll 4
        for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, four_as_doubles_avx2<type>(at + i * size));
    } else if (stride == -size) {
#pragma GCC unroll 4
        for (; i + 4 <= count; i += 4) {
            const __m256d four = four_as_doubles_avx2<type>(at - (i + 3) * size);
            _mm256_storeu_pd(out + i, _mm256_permute4x64_pd(four, 0x1b));
        }
    }
    convert_run<type>(at + i * stride, stride, count - i, out + i);
}

// ---------------------------------------------------------------------------------------------
// The run lengths' verdicts, eight to a comparison
// ---------------------------------------------------------------------------------------------

// The windows of a word that the run lengths admit (see settle_by_runs), eight to a comparison;
// `at_middle` is indexed by window.
__attribute__((target("avx2"))) uint64_t admitted_64_avx2(const run_lengths &at_middle, intptr_t base, int32_t before,
                                                           int32_t after, int32_t tolerance) {
    const __m256i before_lanes = _mm256_set1_epi32(before), after_lanes = _mm256_set1_epi32(after);
    const __m256i short_before = _mm256_set1_epi32(before - 1), short_after = _mm256_set1_epi32(after - 1);
    const __m256i tolerance_lanes = _mm256_set1_epi32(tolerance);
    uint64_t admitted = 0;
    for (int j = 0; j < 64; j += 8) {
#define TALVOR_LOAD(run) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at_middle.run + base + j))
        const __m256i width = _mm256_add_epi32(_mm256_min_epi32(TALVOR_LOAD(equal_left), before_lanes),
                                               _mm256_min_epi32(TALVOR_LOAD(equal_right), after_lanes));
        const __m256i reaches = _mm256_and_si256(_mm256_cmpgt_epi32(TALVOR_LOAD(reach_left), short_before),
                                                 _mm256_cmpgt_epi32(TALVOR_LOAD(reach_right), short_after));
#undef TALVOR_LOAD
        const __m256i admits = _mm256_andnot_si256(_mm256_cmpgt_epi32(width, tolerance_lanes), reaches);
        admitted |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(admits)))) << j;
    }
    return admitted;
}

// ---------------------------------------------------------------------------------------------
// The gather road's strips
// ---------------------------------------------------------------------------------------------

// One side of four windows' middles: the `samples` strips `step` apart from the middle's, each
// pair's fault (its outer sample above its inner one) and stray equality (an equal pair beyond an
// unequal one) into `faults`, and equal[k]: the pair k places out is equal (equal[0] all ones).
// Inlined with constant counts, so that the walk out is unrolled.
__attribute__((target("avx2"), always_inline)) inline void compare_side_avx2(const double *const *middle, int step,
                                                                          int samples, intptr_t at, __m256d centre,
                                                                          __m256d *faults, __m256d *equal) {
    __m256d inner = centre;
    equal[0] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
#pragma GCC unroll 3
    for (int k = 1; k <= samples; ++k) {
        const __m256d outer = _mm256_loadu_pd(middle[step * k] + at);
        equal[k] = _mm256_cmp_pd(outer, inner, _CMP_EQ_OQ);
        *faults = _mm256_or_pd(*faults, _mm256_cmp_pd(inner, outer, _CMP_LT_OQ));
        if (k > 1) *faults = _mm256_or_pd(*faults, _mm256_andnot_pd(equal[k - 1], equal[k]));
        inner = outer;
    }
}

// The seven-sample verdicts of `count` windows (a multiple of 64) straight from their strips,
// four windows to a comparison: strips[left] holds the middles, strips[left - k] and
// strips[left + k] the samples k places out. The same bits as seven_sample_word gives from the
// pairs' marks, with each strip loaded once. `widest` is the widest plateau the tolerance admits
// within the seven samples (left + right where it admits every one), so that the width's test is
// a few constant masks: a plateau is too wide where j pairs on the left and widest + 1 - j on the
// right are equal, for some j (the equal pairs are a run from the middle on each side, or the
// window has failed already). A negative tolerance admits no window.
template <int left, int right, int widest>
__attribute__((target("avx2"))) void seven_strip_bits_avx2(const double *const *strips, intptr_t count,
                                                           double threshold, int32_t tolerance, uint64_t *bits) {
    const __m256d threshold_lanes = _mm256_set1_pd(threshold);
    const double *strip[7];
    for (int k = 0; k <= left + right; ++k) strip[k] = strips[k];
    for (intptr_t base = 0; base < count; base += 64) {
        uint64_t word = 0;
        for (int j = 0; j < 64; j += 4) {
            const intptr_t at = base + j;
            const __m256d centre = _mm256_loadu_pd(strip[left] + at);
            __m256d faults = _mm256_cmp_pd(centre, threshold_lanes, _CMP_LT_OQ);
            __m256d equal_left[4], equal_right[4];
            compare_side_avx2(strip + left, -1, left, at, centre, &faults, equal_left);
            compare_side_avx2(strip + left, 1, right, at, centre, &faults, equal_right);
            if constexpr (widest < left + right) {
#pragma GCC unroll 4
                for (int k = 0; k <= left; ++k) {
                    const int rest = widest + 1 - k;
                    if (rest < 0 || rest > right) continue;
                    const __m256d too_wide = k == 0      ? equal_right[rest]
                                             : rest == 0 ? equal_left[k]
                                                         : _mm256_and_pd(equal_left[k], equal_right[rest]);
                    faults = _mm256_or_pd(faults, too_wide);
                }
            }
            word |= static_cast<uint64_t>(_mm256_movemask_pd(faults)) << j;
        }
        bits[base >> 6] = tolerance < 0 ? 0 : ~word;
    }
}

// ---------------------------------------------------------------------------------------------
// The line road's words, their marks in registers (the marks in memory: filter_line_road.h)
// ---------------------------------------------------------------------------------------------

// The marks of 64 pairs (p[j], p[j+1]) and of the 64 samples p[j] below the threshold, from
// p[0] to p[64], in registers.
struct mark_word {
    uint64_t up, down, low;  // p[j] <= p[j+1], p[j] >= p[j+1], p[j] < threshold
};

__attribute__((target("avx2"))) inline mark_word mark_64_avx2(const double *p, double threshold) {
    mark_word marks;
    mark_64_pairs_avx2(p, p + 1, &marks.up, &marks.down);
    marks.low = mark_64_low_avx2(p, threshold);
    return marks;
}

// The marks from p[start] on, of `samples` samples in all: near their end, from a copy padded
// with NaN (whose marks only windows past the piece's end read).
__attribute__((target("avx2"))) inline mark_word marks_from(const double *p, intptr_t start, intptr_t samples,
                                                             double threshold) {
    if (start + 65 <= samples) return mark_64_avx2(p + start, threshold);
    double padded[65];
    for (intptr_t j = 0; j < 65; ++j) padded[j] = start + j < samples ? p[start + j] : std::nan("");
    return mark_64_avx2(padded, threshold);
}

// Words of windows with the marks made in registers as the words go, each word's and the next's:
// no pass of marks through memory. The marks start `left` samples ahead of window 0's middle (the
// first of its seven middle samples, or of the whole window), so that a word's shifts are the same
// for every word: constants, with `left` and `right` constants in the callers.
template <int reach>
__attribute__((target("avx2"), always_inline)) inline void words_in_registers(const filter_plan &plan, const double *x,
                                                                           intptr_t count, int left, int right,
                                                                           uint64_t *verdicts, const word_sink sink) {
    const double *from = x + plan.middle - left;
    const intptr_t samples = count + plan.length - 1 - (plan.middle - left);
    const double threshold = plan.params.threshold;
    const int32_t tolerance = plan.forms.tolerance;
    mark_word here = marks_from(from, 0, samples, threshold);
    for (intptr_t w = 0; w * 64 < count; ++w) {
        const mark_word next = marks_from(from, w * 64 + 64, samples, threshold);
        const auto bits = [](uint64_t word, uint64_t after, intptr_t shift) {  // shift from 0 to 63
            return (word >> shift) | ((after << 1) << (63 - shift));
        };
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const uint64_t up = bits(here.up, next.up, pair), down = bits(here.down, next.down, pair);
            return kind == equal_mark ? up & down : kind == falls_mark ? down & ~up : up & ~down;
        };
        verdicts[w] = word_within<reach>(marks_of, bits(here.low, next.low, left), left, left, right, tolerance);
        sink.take(w, count, verdicts[w]);
        here = next;
    }
}

template <int left, int right>
__attribute__((target("avx2"))) void seven_sample_words_avx2(const filter_plan &plan, const double *x, intptr_t count,
                                                              const pair_marks *, uint64_t *verdicts,
                                                              const word_sink sink) {
    words_in_registers<3>(plan, x, count, left, right, verdicts, sink);
}

// Centred windows of eight to seventeen samples (`before` pairs on the left of the middle, as
// many or one fewer on the right) can take every pair of the window in their words, a few word
// operations a pair with constant shifts, rather than walking each survivor of the seven samples
// out to its window's ends, which costs a mispredicted branch or two a survivor on plateaus. That
// pays for windows of eight or nine samples, and for longer ones where plateaus wider than a pair
// pass (where survivors are many); elsewhere the pairs beyond the seven samples cost more than
// the few walks.
template <int before, int after>
__attribute__((target("avx2"))) void whole_window_words_avx2(const filter_plan &plan, const double *x, intptr_t count,
                                                              const pair_marks *, uint64_t *verdicts,
                                                              const word_sink sink) {
    words_in_registers<before>(plan, x, count, before, after, verdicts, sink);
}

// Windows of more than seventeen samples whose tolerance admits a plateau of two pairs or more:
// on plateaus (runs of equal samples with an unbounded tolerance) many pass their seven middle
// samples, and each survivor's walk costs a mispredicted branch or two. Their words take the
// pairs of the nine middle samples instead, which fail most of those survivors for a few word
// operations more a word (more pairs cost more than the walks they spare); the rest walk on.
__attribute__((target("avx2"))) void nine_sample_words_avx2(const filter_plan &plan, const double *x, intptr_t count,
                                                             const pair_marks *, uint64_t *verdicts,
                                                             const word_sink sink) {
    words_in_registers<4>(plan, x, count, 4, 4, verdicts, sink);
}

// ---------------------------------------------------------------------------------------------
// Verdicts into doubles, four to a store, and into bytes, 32 to a store
// ---------------------------------------------------------------------------------------------

// A word's 64 verdicts as doubles from `out` on, four to a store. Streamed, a store must lie on
// 32 bytes: where `out` lies 16 bytes past them (`head` 2), the word's first two verdicts and its
// last two take a store of two.
template <bool streamed, int head>
__attribute__((target("avx2"))) void store_word_avx2(char *out, uint64_t word) {
    double *at = reinterpret_cast<double *>(out);
    if (head) {
        _mm_stream_pd(at, _mm_loadu_pd(verdicts_of_nibble.values[word & 3]));
        _mm_stream_pd(at + 62, _mm_loadu_pd(verdicts_of_nibble.values[word >> 62]));
    }
#pragma GCC unroll 16
    for (int j = head; j + 4 <= 64; j += 4) {
        const __m256d four = word == 0 ? _mm256_setzero_pd() : _mm256_loadu_pd(verdicts_of_nibble.values[(word >> j) & 15]);
        if (streamed) {
            _mm256_stream_pd(at + j, four);
        } else {
            _mm256_storeu_pd(at + j, four);
        }
    }
}

// A word's 64 verdicts as bytes (an output of booleans, int8 or uint8) from `out` on, 32 to a
// store: each byte of the word spread over eight bytes, each of those kept where its own bit is
// set. Streamed, `out` lies on 32 bytes.
template <bool streamed>
__attribute__((target("avx2"))) void store_word_bytes_avx2(char *out, uint64_t word) {
    const __m256i byte_of_bit = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                                 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
    for (int half = 0; half < 2; ++half) {
        // Every 128-bit lane holds the 32 bits, so that each lane's shuffle reaches its bytes.
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(word >> (32 * half))), byte_of_bit);
        const __m256i ones = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(1));
        __m256i *at = reinterpret_cast<__m256i *>(out + 32 * half);
        if (streamed) {
            _mm256_stream_si256(at, ones);
        } else {
            _mm256_storeu_si256(at, ones);
        }
    }
}

// Four runs of four doubles from four rows of them: lane j of run i is lane i of row j.
__attribute__((target("avx2"))) inline void transposed(const __m256d r0, const __m256d r1, const __m256d r2,
                                                       const __m256d r3, __m256d *line) {
    const __m256d low01 = _mm256_unpacklo_pd(r0, r1), high01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d low23 = _mm256_unpacklo_pd(r2, r3), high23 = _mm256_unpackhi_pd(r2, r3);
    line[0] = _mm256_permute2f128_pd(low01, low23, 0x20);
    line[1] = _mm256_permute2f128_pd(high01, high23, 0x20);
    line[2] = _mm256_permute2f128_pd(low01, low23, 0x31);
    line[3] = _mm256_permute2f128_pd(high01, high23, 0x31);
}

}  // namespace

}  // namespace peaks

#endif

#endif
