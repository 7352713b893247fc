// The line road for tiny lines: on a line of a few samples, every element's verdict, whatever the
// window's length, origin and mode, follows from how the line's samples (and the constant, in
// mode constant) compare with each other and which of them lie below the threshold. So the plan
// makes a table once, by those comparisons, and each line's verdicts are one look-up
// (array_filter.md, "Tiny lines by table").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_TINY_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_TINY_LINES_H

#include "filter_avx2.h"
#include "filter_lines.h"
#include "filter_packed_lines.h"
#include "filter_samples.h"

namespace peaks {

namespace {

// Lines of up to four samples, whose table has at most 2^15 entries of a byte (32 KiB, of which a
// line's data reaches few), in groups of up to 2048 neighbouring lines: down columns, each row of
// a group is a long run of the input and of the output (16 KiB of doubles), which the memory
// streams well; fewer cost more. Making the table reads every window of the line for each
// arrangement of its values, at most tiny_fill_samples samples (a millisecond or so): a longer
// window, which repeats the line many times over, takes the line road's runs instead.
constexpr intptr_t tiny_longest = 4, tiny_group_lines = 2048, tiny_fewest_neighbours = 64;
constexpr intptr_t tiny_fill_samples = intptr_t(1) << 21;

// The values a line's comparisons take: its samples, then the constant where the mode has one.
inline intptr_t tiny_values(const filter_plan &plan) {
    return plan.input.shape[plan.axis] + (plan.mode == boundary::constant ? 1 : 0);
}

// A line's comparison index: three bits for each value, its rank, the number of values below it,
// or 7 for a NaN. Ranks order the values as the values themselves do, equal ones alike, so the
// index tells how every pair of them compares (less, equal, greater, or unordered with a NaN):
// every neighbouring pair a window of the line can hold, a sample beside itself included, and,
// the threshold aside, all the rule reads.
inline int tiny_index_bits(intptr_t values) { return static_cast<int>(3 * values); }

inline uint32_t tiny_index(const double *v, intptr_t values) {
    uint32_t index = 0;
    for (intptr_t a = 0; a < values; ++a) {
        uint32_t rank = v[a] != v[a] ? 7 : 0;
        for (intptr_t b = 0; b < values; ++b) rank += v[b] < v[a];
        index |= rank << (3 * a);
    }
    return index;
}

// The axis along which a group's lines lie side by side: the one the line order counts fastest
// but the line's own, which passes over axes of one sample as they make no neighbours.
inline int tiny_next_axis(const filter_plan &plan) { return following_axis(plan); }

// The verdict of the kernel's road on a window of any length, where the threshold passes it.
bool kernel_verdict(double *w, intptr_t n, const kernel_params &params) {
    double result;
#if TALVOR_SSE2_KERNEL
    (n < shortest_wide ? roads_by_length[n] : wide_road)(w, n, &result, const_cast<kernel_params *>(&params));
#else
    plain_road(w, n, &result, params);
#endif
    return result != 0.0;
}

// Where lines have at most tiny_longest samples, the plan takes this road instead of packed lines,
// bundles or runs: the table's entry for each index is the verdicts, the threshold aside (bit i
// for element i), found by giving the kernel's road every window of the line for values in every
// arrangement that their comparisons can take: each value one of `values` levels or NaN (the
// constant NaN exactly where it is). Entries that no line can reach stay 0.
filter_status plan_tiny_lines(filter_plan *plan) {
    const intptr_t length = plan->input.shape[plan->axis], values = tiny_values(*plan), n = plan->length;
    if (!plan->line_road || plan->input.ndim < 2 || length > tiny_longest) return filter_status::done;
    intptr_t arrangements = 1;
    for (intptr_t a = 0; a < values; ++a) arrangements *= values + 1;
    // The table pays where there are at least as many lines as arrangements of their values (its
    // making costs less than filtering them otherwise), where it is quick to make, and where the
    // groups are long: a few neighbours to a group cost a piece each, which packed runs share.
    if (plan->lines < arrangements || n > tiny_fill_samples / (arrangements * length) ||
        plan->input.shape[tiny_next_axis(*plan)] < tiny_fewest_neighbours) {
        return filter_status::done;
    }
    std::vector<intptr_t> windows;  // the value that sample j of element i's window is, at [i n + j]
    std::vector<double> window;
    try {
        plan->tiny_table.assign(size_t(1) << tiny_index_bits(values), 0);
        windows.resize(static_cast<size_t>(length * n));
        window.resize(static_cast<size_t>(n));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    const auto value_at = [&](intptr_t k) {
        const intptr_t index = extended_index(k, length, plan->mode);
        return index < 0 ? length : index;
    };
    const bool constant_passes = !(plan->cval < plan->params.threshold);
    for (uint32_t passing = 0; passing < 16; ++passing) plan->tiny_passes[passing] = 0;
    for (intptr_t i = 0; i < length; ++i) {
        for (intptr_t j = 0; j < n; ++j) windows[static_cast<size_t>(i * n + j)] = value_at(i - plan->before + j);
        const intptr_t middle = value_at(i - plan->before + plan->middle);
        for (uint32_t passing = 0; passing < 16; ++passing) {
            if (middle == length ? constant_passes : (passing >> middle) & 1) plan->tiny_passes[passing] |= uint8_t(1u << i);
        }
    }
    const kernel_params passing = {std::numeric_limits<double>::quiet_NaN(), plan->params.fpeak};
    double v[tiny_longest + 1], *w = window.data();
    // Each arrangement once: the levels that are not NaN are 0 to some k - 1, each used (any other
    // orders the values as one of those does). They are counted on like the digits of a number,
    // level `values` standing for a NaN.
    intptr_t levels[tiny_longest + 1] = {};
    for (intptr_t code = 0; code < arrangements; ++code) {
        uint32_t used = 0;
        for (intptr_t a = 0; a < values; ++a) {
            v[a] = levels[a] == values ? std::numeric_limits<double>::quiet_NaN() : double(levels[a]);
            if (levels[a] < values) used |= 1u << levels[a];
        }
        for (intptr_t a = 0; a < values && ++levels[a] > values; ++a) levels[a] = 0;
        if ((used & (used + 1)) != 0) continue;
        if (values > length && std::isnan(v[length]) != std::isnan(plan->cval)) continue;  // no line reaches it
        uint8_t verdicts = 0;
        for (intptr_t i = 0; i < length; ++i) {
            for (intptr_t j = 0; j < n; ++j) w[j] = v[windows[static_cast<size_t>(i * n + j)]];
            verdicts |= uint8_t(kernel_verdict(w, n, passing)) << i;
        }
        plan->tiny_table[tiny_index(v, values)] = verdicts;
    }
    plan->tiny = true;
    plan->tiny_next = tiny_next_axis(*plan);
    const intptr_t stride = plan->input.strides[plan->axis];
    plan->tiny_rows = std::abs(stride) == size_of(plan->input.type) && plan->input.strides[plan->tiny_next] == length * stride;
    // Rows of another type than doubles are converted into scratch a group at a time, which a
    // quarter of the lines keeps in the first cache.
    const bool converted_rows = plan->tiny_rows && plan->input.type != sample_type::float64;
    plan->tiny_group = std::min(converted_rows ? tiny_group_lines / 4 : tiny_group_lines, plan->input.shape[plan->tiny_next]);
    plan->tiny_groups_per_row = (plan->input.shape[plan->tiny_next] + plan->tiny_group - 1) / plan->tiny_group;
    plan->tiny_stretch = plan->output.strides[plan->tiny_next] == length * plan->output.strides[plan->axis];
    plan->across = -1;  // neither bundles nor packed runs
    plan->bundle = plan->bundles_per_row = plan->lines_per_piece = 1;
    return filter_status::done;
}

// Doubles between the rows of a group's samples in scratch (sample k of every line), a whole
// number of four-lane loads.
inline intptr_t tiny_row_apart(const filter_plan &plan) { return (plan.tiny_group + 3) / 4 * 4; }

// The verdicts of a group's `lines` lines, a byte each (bit i for element i), from their samples:
// sample k of line g at samples[g length + k] where `rows` (the lines one after another), else
// at samples[k apart + g] (a row for each sample of the lines, in scratch or in place). Each is the table's
// entry for the line's index, but for the elements whose middle lies below the threshold
// (tiny_passes, by which of the line's samples are not below it).
template <int length, bool constant, bool rows>
void tiny_verdicts(const filter_plan &plan, const double *samples, intptr_t apart, intptr_t lines, uint8_t *verdicts) {
    constexpr intptr_t values = length + (constant ? 1 : 0);
    if (rows) apart = 1;
    const intptr_t step = rows ? length : 1;
    const double threshold = plan.params.threshold;
    const uint8_t *table = plan.tiny_table.data();
    for (intptr_t g = 0; g < lines; ++g) {
        double v[values];
        uint32_t passing = 0;
        for (intptr_t a = 0; a < length; ++a) {
            v[a] = samples[a * apart + g * step];
            passing |= uint32_t(!(v[a] < threshold)) << a;
        }
        if (constant) v[length] = plan.cval;
        verdicts[g] = static_cast<uint8_t>(table[tiny_index(v, values)] & plan.tiny_passes[passing]);
    }
}

#if TALVOR_AVX2_MARKS
// A comparison's lanes, all ones where it holds, as bit `at` of each lane.
__attribute__((target("avx2"))) inline __m256i tiny_bit(__m256d holds, int at) {
    return _mm256_and_si256(_mm256_castpd_si256(holds), _mm256_set1_epi64x(int64_t(1) << at));
}

// Sample a of four lines into v[a]: from rows of scratch, `apart` doubles apart; or from four
// lines one after another, moved across by blends and permutations, the lines then in the lanes
// of tiny_lanes<length>.
template <int length, bool rows>
__attribute__((target("avx2"))) inline void tiny_load_avx2(const double *at, intptr_t apart, __m256d *v) {
    if constexpr (!rows || length == 1) {
        for (int a = 0; a < length; ++a) v[a] = _mm256_loadu_pd(at + a * apart);
    } else if constexpr (length == 2) {  // (a0 a1 b0 b1), (c0 c1 d0 d1)
        const __m256d first = _mm256_loadu_pd(at), second = _mm256_loadu_pd(at + 4);
        v[0] = _mm256_unpacklo_pd(first, second);  // a0 c0 b0 d0
        v[1] = _mm256_unpackhi_pd(first, second);
    } else if constexpr (length == 3) {  // (a0 a1 a2 b0), (b1 b2 c0 c1), (c2 d0 d1 d2)
        const __m256d first = _mm256_loadu_pd(at), second = _mm256_loadu_pd(at + 4), third = _mm256_loadu_pd(at + 8);
        v[0] = _mm256_blend_pd(_mm256_blend_pd(first, second, 0x4), third, 0x2);  // a0 d0 c0 b0
        const __m256d one = _mm256_blend_pd(_mm256_blend_pd(first, second, 0x9), third, 0x4);  // b1 a1 d1 c1
        const __m256d two = _mm256_blend_pd(_mm256_blend_pd(first, second, 0x2), third, 0x9);  // c2 b2 a2 d2
        v[1] = _mm256_permute4x64_pd(one, 1 | 2 << 2 | 3 << 4 | 0 << 6);  // a1 d1 c1 b1
        v[2] = _mm256_permute4x64_pd(two, 2 | 3 << 2 | 0 << 4 | 1 << 6);  // a2 d2 c2 b2
    } else {  // four rows of four: a transpose
        const __m256d a = _mm256_loadu_pd(at), b = _mm256_loadu_pd(at + 4);
        const __m256d c = _mm256_loadu_pd(at + 8), d = _mm256_loadu_pd(at + 12);
        transposed(a, b, c, d, v);
    }
}

// The line in each lane after tiny_load_avx2 from lines one after another.
template <int length>
constexpr int tiny_lane_line(int lane) {
    return length == 2 ? (lane == 1 ? 2 : lane == 2 ? 1 : lane) : length == 3 ? (lane == 0 ? 0 : 4 - lane) : lane;
}

// tiny_verdicts four lines to a comparison, each comparison keeping its bit of the index; the
// samples' bits that pass the threshold go above the index, in the same lane.
template <int length, bool constant, bool rows>
__attribute__((target("avx2"))) void tiny_verdicts_avx2(const filter_plan &plan, const double *samples, intptr_t apart,
                                                        intptr_t lines, uint8_t *verdicts) {
    constexpr int values = length + (constant ? 1 : 0);
    const __m256d threshold = _mm256_set1_pd(plan.params.threshold), cval = _mm256_set1_pd(plan.cval);
    const uint8_t *table = plan.tiny_table.data(), *passes = plan.tiny_passes;
    alignas(32) double tail[4 * length] = {};  // the last lines, where fewer than four are left
    for (intptr_t g = 0; g < lines; g += 4) {
        const double *at = rows ? samples + g * length : samples + g;
        intptr_t at_apart = apart;
        if (g + 4 > lines) {  // read no further than the lines: the samples may be the input itself
            const intptr_t left = lines - g;
            for (intptr_t a = 0; a < length; ++a) {
                for (intptr_t j = 0; j < left; ++j) tail[rows ? j * length + a : a * 4 + j] = at[rows ? j * length + a : a * apart + j];
            }
            at = tail;
            at_apart = 4;
        }
        __m256d v[values];
        tiny_load_avx2<length, rows>(at, at_apart, v);
        if (constant) v[length] = cval;
        // Each value's rank counts the values below it, a comparison's lanes (all ones where it
        // holds) subtracted; a NaN's is 7, which no comparison adds to.
        __m256i rank[values];
#pragma GCC unroll 5
        for (int a = 0; a < values; ++a) {
            rank[a] = _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(v[a], v[a], _CMP_UNORD_Q)), _mm256_set1_epi64x(7));
        }
#pragma GCC unroll 5
        for (int a = 0; a < values; ++a) {
#pragma GCC unroll 5
            for (int b = a + 1; b < values; ++b) {
                rank[b] = _mm256_sub_epi64(rank[b], _mm256_castpd_si256(_mm256_cmp_pd(v[a], v[b], _CMP_LT_OQ)));
                rank[a] = _mm256_sub_epi64(rank[a], _mm256_castpd_si256(_mm256_cmp_pd(v[b], v[a], _CMP_LT_OQ)));
            }
        }
        __m256i index = rank[0];
#pragma GCC unroll 5
        for (int a = 1; a < values; ++a) index = _mm256_or_si256(index, _mm256_slli_epi64(rank[a], 3 * a));
#pragma GCC unroll 4
        for (int a = 0; a < length; ++a) index = _mm256_or_si256(index, tiny_bit(_mm256_cmp_pd(v[a], threshold, _CMP_NLT_UQ), 32 + a));
        const __m128i low = _mm256_castsi256_si128(index), high = _mm256_extracti128_si256(index, 1);
        const uint64_t lanes[4] = {uint64_t(_mm_cvtsi128_si64(low)), uint64_t(_mm_extract_epi64(low, 1)),
                                   uint64_t(_mm_cvtsi128_si64(high)), uint64_t(_mm_extract_epi64(high, 1))};
        const auto verdict = [&](int j) { return static_cast<uint8_t>(table[uint32_t(lanes[j])] & passes[lanes[j] >> 32]); };
        verdicts[g + tiny_lane_line<rows ? length : 1>(0)] = verdict(0);
        verdicts[g + tiny_lane_line<rows ? length : 1>(1)] = verdict(1);
        verdicts[g + tiny_lane_line<rows ? length : 1>(2)] = verdict(2);
        verdicts[g + tiny_lane_line<rows ? length : 1>(3)] = verdict(3);
    }
}
#endif

// The group's verdicts as one stretch of its elements, line after line (bit L g + i for element i
// of line g), where the output's lines follow one another.
void tiny_stretch_bits(intptr_t length, const uint8_t *verdicts, intptr_t lines, uint64_t *words) {
    uint64_t word = 0;
    int at = 0;
    for (intptr_t g = 0; g < lines; ++g) {
        word |= uint64_t(verdicts[g]) << at;
        at += static_cast<int>(length);
        if (at >= 64) {
            *words++ = word;
            at -= 64;
            word = uint64_t(verdicts[g]) >> (length - at);
        }
    }
    *words = word;
}

#if TALVOR_AVX2_MARKS
// The same eight lines to a bit extract: the low `length` bits of each byte, one after another.
__attribute__((target("bmi2"))) void tiny_stretch_bits_bmi2(intptr_t length, const uint8_t *verdicts, intptr_t lines,
                                                            uint64_t *words) {
    const uint64_t mask = 0x0101010101010101u * ((1u << length) - 1);
    const int chunk = static_cast<int>(8 * length);
    uint64_t word = 0;
    int at = 0;
    for (intptr_t g = 0; g < lines; g += 8) {
        uint64_t eight;
        std::memcpy(&eight, verdicts + g, sizeof eight);
        const uint64_t taken = _pext_u64(eight, mask);
        word |= taken << at;
        at += chunk;
        if (at >= 64) {
            *words++ = word;
            at -= 64;
            word = at ? taken >> (chunk - at) : 0;
        }
    }
    *words = word;
}
#endif

// Element i of every line of the group, a bit for each line.
void tiny_row_bits(int i, const uint8_t *verdicts, intptr_t lines, uint64_t *words) {
    for (intptr_t w = 0; w * 64 < lines; ++w) {
        uint64_t word = 0;
        for (intptr_t g = w * 64; g < std::min<intptr_t>(lines, w * 64 + 64); ++g) word |= uint64_t((verdicts[g] >> i) & 1) << (g & 63);
        words[w] = word;
    }
}

#if TALVOR_AVX2_MARKS
// The same 32 lines to an instruction: shifted left by 7 - i in 16-bit lanes, bit i of each byte
// is the byte's top bit, which the byte mask takes.
__attribute__((target("avx2"))) void tiny_row_bits_avx2(int i, const uint8_t *verdicts, intptr_t lines, uint64_t *words) {
    for (intptr_t g = 0; g < lines; g += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(verdicts + g));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(verdicts + g + 32));
        const uint32_t first = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(low, 7 - i)));
        const uint32_t second = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(high, 7 - i)));
        words[g / 64] = uint64_t(second) << 32 | first;
    }
}
#endif

// Element i of a group's lines into the output, `step` bytes apart. Where the row's first elements
// lie off the word stores' alignment (rows of an odd number of doubles), those are stored alone and
// the rest of the row's bits moved down to start where the stores can.
void store_tiny_row(const filter_plan &plan, char *out, intptr_t step, intptr_t lines, uint64_t *words) {
    const word_stores &stores = plan.forms.tiny_row_stores;
    const auto whole_words_at = [&](intptr_t lead) { return word_store_at(stores, out + lead * step) != nullptr; };
    const intptr_t most = std::min<intptr_t>(lines, 64);
    intptr_t lead = 0;
    if (stores.on_32 && !whole_words_at(0)) {
        while (lead < most && !whole_words_at(lead)) ++lead;
    }
    if (lead > 0 && lead < most) {
        plan.forms.store_bits(out, step, words, lead);
        for (intptr_t w = 0; w * 64 < lines - lead; ++w) words[w] = words[w] >> lead | words[w + 1] << (64 - lead);
        out += lead * step;
        lines -= lead;
    }
    store_bits_through(plan, stores, out, step, lines, words);
}

// A group of up to tiny_group lines side by side along tiny_next: its samples converted a row at
// a time (sample k of each line), its verdicts looked up, and stored as one stretch where the
// output's lines follow one another, else a row at a time.
void tiny_piece(const filter_plan &plan, intptr_t piece, scratch &work) {
    const int axis = plan.axis, next = plan.tiny_next;
    const intptr_t length = plan.input.shape[axis], row = piece / plan.tiny_groups_per_row;
    const intptr_t in_row = piece % plan.tiny_groups_per_row * plan.tiny_group;
    const intptr_t lines = std::min(plan.tiny_group, plan.input.shape[next] - in_row);
    const line_place place = locate_line(plan, row * plan.input.shape[next] + in_row);
    const intptr_t stride = plan.input.strides[axis], step = plan.input.strides[next];
    intptr_t apart = tiny_row_apart(plan);
    double *samples = work.samples.data();
    const double *read = samples;
    const bool doubles = plan.input.type == sample_type::float64 && is_aligned(place.input);
    if (doubles && plan.tiny_rows && stride == sizeof(double)) {
        read = reinterpret_cast<const double *>(place.input);  // in place
    } else if (doubles && !plan.tiny_rows && step == sizeof(double) && stride % intptr_t(sizeof(double)) == 0) {
        read = reinterpret_cast<const double *>(place.input);  // in place, its rows `stride` apart
        apart = stride / intptr_t(sizeof(double));
    } else if (plan.tiny_rows) {
        plan.forms.convert_run(place.input, stride, lines * length, samples);
    } else {
        for (intptr_t k = 0; k < length; ++k) {
            plan.forms.convert_run(place.input + k * stride, step, lines, samples + k * apart);
        }
    }
    uint8_t *verdicts = work.tiny_verdicts.data();
    plan.forms.tiny_verdicts(plan, read, apart, lines, verdicts);
    uint64_t *words = work.packed_words.data();
    if (plan.tiny_stretch) {
        plan.forms.tiny_stretch_bits(length, verdicts, lines, words);
        return store_verdict_bits(plan, place.output, lines * length, words);
    }
    for (int i = 0; i < length; ++i) {
        plan.forms.tiny_row_bits(i, verdicts, lines, words);
        store_tiny_row(plan, place.output + i * plan.output.strides[axis], plan.output.strides[next], lines, words);
    }
}

}  // namespace

}  // namespace peaks

#endif
