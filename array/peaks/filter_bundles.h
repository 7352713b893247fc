// The line road down the columns of rows: a bundle of neighbouring lines is read a row at a time
// into scratch that keeps each line's samples together, and its verdicts are written back a row
// at a time (array_filter.md, the bundles under "Short lines packed into one run").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_BUNDLES_H
#define TALVOR_ARRAY_PEAKS_FILTER_BUNDLES_H

#include "filter_avx2.h"
#include "filter_lines.h"
#include "filter_packed_lines.h"
#include "filter_samples.h"

namespace peaks {

// The marks of a piece of a bundle's rows, `groups` words of 64 lines to a row: for the pair of
// positions p and p + 1 of the piece, words p groups to p groups + groups - 1 of the pairs' marks;
// `low` likewise for the sample at position p below the threshold.
struct row_marks {
    pair_marks pairs;
    uint64_t *low;
    intptr_t groups;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Samples in: rows into lines
// ---------------------------------------------------------------------------------------------

// samples[b * apart + j] = sample start + j of line b of a bundle whose line 0 is at `line`,
// extended by the mode: read row by row, each row's samples of the bundle's lines close together.
// (`rows` is scratch for fill_bundle_avx2.)
template <sample_type type>
void fill_bundle(const filter_plan &plan, const char *line, intptr_t lines, intptr_t start, intptr_t total,
                 double *samples, intptr_t apart, double *) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t step = plan.input.strides[plan.across], row_bytes = (lines - 1) * step;
    const bool far = std::abs(stride) >= rows_apart;
    for (intptr_t j = 0; j < total; ++j) {
        const intptr_t position = start + j;
        const intptr_t k = position >= 0 && position < length ? position : on_line(plan, position);
        const char *at = line + k * stride;
        if (far && position + rows_ahead >= 0 && position + rows_ahead < length) {
            prefetch_row(at + rows_ahead * stride, row_bytes, false);
        }
        for (intptr_t b = 0; b < lines; ++b) samples[b * apart + j] = k < 0 ? plan.cval : sample_at<type>(at + b * step);
    }
}

// The samples of a bundle's lines at `position` on them (a row), extended by the mode, as
// doubles: in place where they are a run of doubles, else converted into `into` (as is the
// constant). Where rows lie far apart, the row rows_ahead on is fetched now.
inline const double *bundle_row(const filter_plan &plan, const char *line, intptr_t lines, intptr_t position,
                                double *into) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t step = plan.input.strides[plan.across];
    const intptr_t k = position >= 0 && position < length ? position : on_line(plan, position);
    if (k < 0) {
        std::fill(into, into + lines, plan.cval);
        return into;
    }
    const char *at = line + k * stride;
    if (std::abs(stride) >= rows_apart && position + rows_ahead >= 0 && position + rows_ahead < length) {
        prefetch_row(at + rows_ahead * stride, (lines - 1) * step, false);
    }
    if (plan.input.type == sample_type::float64 && step == sizeof(double)) return reinterpret_cast<const double *>(at);
    plan.forms.convert_run(at, step, lines, into);
    return into;
}

#if TALVOR_AVX2_MARKS
// fill_bundle four rows and four lines at a time: the four rows' samples of four neighbouring
// lines, a load from each row, transposed into four runs of four samples, a store into each line.
// A row is read in place where it is a run of doubles, else converted into `rows` first (as is
// the constant); a bundle's last lines past a multiple of four take a masked load, which reads
// nothing beyond them.
template <sample_type type>
__attribute__((target("avx2"))) void fill_bundle_avx2(const filter_plan &plan, const char *line, intptr_t lines,
                                                      intptr_t start, intptr_t total, double *samples, intptr_t apart,
                                                      double *rows) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const bool far = std::abs(stride) >= rows_apart, in_place = type == sample_type::float64 && plan.input.strides[plan.across] == sizeof(double);
    const intptr_t row_length = bundle_rows_length(lines) / 4;
    const auto row_of = [&](intptr_t j, double *into) { return bundle_row(plan, line, lines, start + j, into); };
    const intptr_t tail = lines % 4, whole = lines - tail;
    const __m256i tail_mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(tail), _mm256_setr_epi64x(0, 1, 2, 3));
    // Rows inside the line's ends, read in place, are one stride apart.
    const intptr_t inside_from = std::max<intptr_t>(0, -start), inside_to = std::min(total, length - start);
    intptr_t j = 0;
    for (; j + 4 <= total; j += 4) {
        const double *r[4];
        if (in_place && !far && j >= inside_from && j + 4 <= inside_to) {
            for (int i = 0; i < 4; ++i) r[i] = reinterpret_cast<const double *>(line + (start + j + i) * stride);
        } else {
            for (int i = 0; i < 4; ++i) r[i] = row_of(j + i, rows + i * row_length);
        }
        double *to = samples + j;
        __m256d four[4];
        intptr_t b = 0;
        for (; b < whole; b += 4, to += 4 * apart) {
            transposed(_mm256_loadu_pd(r[0] + b), _mm256_loadu_pd(r[1] + b), _mm256_loadu_pd(r[2] + b),
                       _mm256_loadu_pd(r[3] + b), four);
            for (int i = 0; i < 4; ++i) _mm256_storeu_pd(to + i * apart, four[i]);
        }
        if (tail) {
            transposed(_mm256_maskload_pd(r[0] + b, tail_mask), _mm256_maskload_pd(r[1] + b, tail_mask),
                       _mm256_maskload_pd(r[2] + b, tail_mask), _mm256_maskload_pd(r[3] + b, tail_mask), four);
            for (int i = 0; i < tail; ++i) _mm256_storeu_pd(to + i * apart, four[i]);
        }
    }
    for (; j < total; ++j) {
        const double *r = row_of(j, rows);
        for (intptr_t b = 0; b < lines; ++b) samples[b * apart + j] = r[b];
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// Verdicts out: lines into rows
// ---------------------------------------------------------------------------------------------

// Bit j of m[i] becomes bit i of m[j]. Each round swaps the two off-diagonal blocks of `width`
// (bits k + width of word i and bits k of word i + width) within every block twice as wide.
inline void transpose_bits_64(uint64_t *m) {
    uint64_t mask = 0x00000000ffffffffULL;  // the bits of a word that lie in a block's first half
    for (int width = 32; width != 0; width >>= 1, mask ^= mask << width) {
        for (int base = 0; base < 64; base += 2 * width) {
            for (int i = base; i < base + width; ++i) {
                const uint64_t swapped = ((m[i] >> width) ^ m[i + width]) & mask;
                m[i] ^= swapped << width;
                m[i + width] ^= swapped;
            }
        }
    }
}

// One row of a bundle's verdicts, a bit for each of `count` lines, into an output whose lines lie
// `step` bytes apart: whole words through the plan's row stores where they lie side by side
// (plain stores where a row's part does not lie as a streamed store must), the rest one element
// at a time.
// One verdict (0 or 1) as a value of the output's type at `out`.
template <sample_type type>
inline void store_verdict(char *out, uint64_t bit) {
    if constexpr (type == sample_type::long_double) {
        static const long double values[2] = {0.0L, 1.0L};
        std::memcpy(out, &values[bit], sizeof(long double));
    } else {
        using stored = typename verdict_values<type>::stored;
        std::memcpy(out, &verdict_values<type>::table.values[bit][0], sizeof(stored));
    }
}

template <sample_type type>
void store_row(const word_stores &row_stores, char *out, intptr_t step, const uint64_t *row, intptr_t count) {
    intptr_t b = 0;
    word_store store = word_store_at(row_stores, out);
    if (!store) store = row_stores.unaligned;
    if (store) {
        for (; b + 64 <= count; b += 64) store(out + b * step, row[b >> 6]);
    }
    for (; b < count; ++b) store_verdict<type>(out + b * step, (row[b >> 6] >> (b & 63)) & 1);
}

// A bundle whose lines' verdict words are these rows, as few as this or fewer, is written an
// element at a time rather than transposed 64 lines at a time.
constexpr intptr_t few_bundle_lines = 8;

// The verdicts of a stretch of `count` elements of a bundle's `lines` lines from `out` on: line b's
// bits are words b * words to b * words + words - 1 of `bits`. Each word of 64 lines' verdicts is
// transposed into 64 rows' bits, so that a row's are stored together.
template <sample_type type>
void store_bundle(const filter_plan &plan, char *out, const uint64_t *bits, intptr_t words, intptr_t lines,
                  intptr_t count) {
    const intptr_t stride = plan.output.strides[plan.axis], step = plan.output.strides[plan.across];
    const bool far = std::abs(stride) >= rows_apart && !plan.stream_output;
    for (intptr_t g = 0; g < lines; g += 64) {
        const intptr_t n = std::min<intptr_t>(64, lines - g);
        for (intptr_t w = 0; w * 64 < count; ++w) {
            const intptr_t rows = std::min<intptr_t>(64, count - w * 64);
            char *at = out + w * 64 * stride + g * step;
            if (n <= few_bundle_lines) {  // a line at a time, down its rows
                for (intptr_t i = 0; i < n; ++i) {
                    uint64_t word = bits[(g + i) * words + w];
                    for (intptr_t j = 0; j < rows; ++j, word >>= 1) store_verdict<type>(at + j * stride + i * step, word & 1);
                }
                continue;
            }
            uint64_t m[64];
            for (intptr_t i = 0; i < 64; ++i) m[i] = i < n ? bits[(g + i) * words + w] : 0;
            transpose_bits_64(m);
            for (intptr_t j = 0; j < rows; ++j, at += stride) {
                if (far && w * 64 + j + rows_ahead < count) prefetch_row(at + rows_ahead * stride, (n - 1) * step, true);
                store_row<type>(plan.forms.row_stores, at, step, &m[j], n);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Rows as strips: every pair of a window down the columns, 64 lines to a word
// ---------------------------------------------------------------------------------------------

// A window with at most this many pairs on either side of its middle, down the columns of rows of
// 64 lines or more, is decided from the marks of the bundle's rows: each row is compared with the
// next once, a word for 64 lines, and a row's verdicts are every pair of the window in those
// words (word_within over the whole window), with no survivor to walk and nothing transposed.
constexpr int rows_reach_longest = 10;

// The marks and row_marks words of a piece of `groups` words to a row and `total` rows, from `words`
// (4 groups total at least).
inline row_marks row_marks_in(uint64_t *words, intptr_t groups, intptr_t total) {
    const intptr_t each = groups * total;
    return {{words, words + each, words + 2 * each}, words + 3 * each, groups};
}

// The marks of the rows of a piece from `start` on, `total` of them: each row's pair with the
// next, and the middles' samples below the threshold (rows middle to middle + count - 1).
void mark_rows(const filter_plan &plan, const char *line, intptr_t lines, intptr_t start, intptr_t total,
               intptr_t count, const row_marks &marks, double *rows) {
    const intptr_t groups = marks.groups, row_length = bundle_rows_length(lines) / 4;
    const double *previous = nullptr;
    for (intptr_t j = 0; j < total; ++j) {
        const double *row = bundle_row(plan, line, lines, start + j, rows + (j & 1) * row_length);
        if (j >= plan.middle && j < plan.middle + count) {
            mark_low(plan.forms, row, lines, plan.params.threshold, marks.low + j * groups);
        }
        if (j > 0) {
            const intptr_t at = (j - 1) * groups;
            const pair_marks pair = {marks.pairs.equal + at, marks.pairs.falls + at, marks.pairs.rises + at};
            mark_pairs(plan.forms, previous, row, lines, pair, groups);
        }
        previous = row;
    }
}

// The verdicts of a piece's `count` rows from its marks into the output from `out` on, a row at a
// time; `reach` is the window's pairs on its longer side.
template <int reach>
void rows_verdicts(const filter_plan &plan, const row_marks &marks, intptr_t lines, intptr_t count, char *out,
                   uint64_t *row) {
    const intptr_t middle = plan.middle, groups = marks.groups;
    const int left = static_cast<int>(middle), right = static_cast<int>(plan.length - 1 - middle);
    const int32_t tolerance = plan.forms.tolerance;
    const intptr_t stride = plan.output.strides[plan.axis], step = plan.output.strides[plan.across];
    for (intptr_t i = 0; i < count; ++i, out += stride) {
        for (intptr_t g = 0; g < groups; ++g) {
            const auto marks_of = [&](mark_kind kind, intptr_t pair) {
                const uint64_t *words = kind == equal_mark ? marks.pairs.equal : kind == falls_mark ? marks.pairs.falls : marks.pairs.rises;
                return words[(i + pair) * groups + g];
            };
            row[g] = word_within<reach>(marks_of, marks.low[(i + middle) * groups + g], middle, left, right, tolerance);
        }
        plan.forms.store_row(plan.forms.row_stores, out, step, row, lines);
    }
}

// Rows of fewer lines that follow one another, in the input and the output alike, are one run:
// the pair of a row's sample with the next row's is the run's pair `lines` apart, so the marks of
// a piece's rows are made over the run at once, and each word of 64 of its elements takes the
// window's pairs at multiples of `lines` from it (`marks` holds the run's marks, its low marks and
// room for its verdicts, each `words` words).
template <int reach>
void run_of_rows_verdicts(const filter_plan &plan, const double *x, intptr_t lines, intptr_t count, char *out,
                          uint64_t *words_of, intptr_t words) {
    const intptr_t middle = plan.middle, elements = count * lines;
    const int left = static_cast<int>(middle), right = static_cast<int>(plan.length - 1 - middle);
    const pair_marks marks = {words_of, words_of + words, words_of + 2 * words};
    uint64_t *low = words_of + 3 * words, *verdicts = words_of + 4 * words;
    if (plan.length > 1) mark_pairs(plan.forms, x, x + lines, (count + plan.length - 2) * lines, marks, words);
    mark_low(plan.forms, x + middle * lines, elements, plan.params.threshold, low);
    for (intptr_t w = 0; w * 64 < elements; ++w) {
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const uint64_t *kind_words = kind == equal_mark ? marks.equal : kind == falls_mark ? marks.falls : marks.rises;
            return bits_from(kind_words, w * 64 + pair * lines);
        };
        verdicts[w] = word_within<reach>(marks_of, low[w], middle, left, right, plan.forms.tolerance);
    }
    plan.forms.store_row(plan.forms.row_stores, out, plan.output.strides[plan.across], verdicts, elements);
}

// Where lines down the columns are at least this long, the verdicts of a packed bundle are taken
// out a line at a time and transposed as store_bundle does, rather than a row at a time: a row's
// bit extract reads every word of the run, a word of 64 lines' verdicts for every slot.
constexpr intptr_t packed_lines_transposed = 32;

// The verdicts of a packed bundle of `lines` lines (the run's `verdicts`) into the output from
// `out` on: the verdict of element j of line b is bit b slot + j of the run.
void store_packed_bundle(const filter_plan &plan, char *out, const uint64_t *verdicts, intptr_t lines, scratch &work) {
    const intptr_t slot = packed_slot(plan), length = plan.input.shape[plan.axis];
    if (length >= packed_lines_transposed) {
        const intptr_t words = (length + 63) / 64;
        uint64_t *bits = work.bundle_words.data();
        for (intptr_t b = 0; b < lines; ++b) {
            for (intptr_t w = 0; w < words; ++w) bits[b * words + w] = bits_from(verdicts, b * slot + 64 * w);
        }
        return plan.forms.store_bundle(plan, out, bits, words, lines, length);
    }
    const intptr_t stride = plan.output.strides[plan.axis], step = plan.output.strides[plan.across];
    for (intptr_t j = 0; j < length; ++j) {
        plan.forms.bundle_row_bits(plan, verdicts, lines, j, work.row_words.data());
        plan.forms.store_row(plan.forms.row_stores, out + j * stride, step, work.row_words.data(), lines);
    }
}

}  // namespace

}  // namespace peaks

#endif
