// The gather road: every other window, gathered; where a stretch's windows lie inside the array,
// the seven middle samples of 64 windows compared at once as strips, and only the survivors of
// longer windows gathered whole for the kernel's road of their length (array_filter.md, "The
// gather road").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_GATHER_ROAD_H
#define TALVOR_ARRAY_PEAKS_FILTER_GATHER_ROAD_H

#include "filter_lines.h"
#include "filter_rule.h"
#include "filter_samples.h"

namespace peaks {

namespace {


// The verdict of the kernel's road for windows of `length` samples (shortest_wide: that many or
// more) on the window at w: the road that _kernel_function takes for that length
// (road_of_length in peak_roads.h), inline, without the call.
template <intptr_t length>
[[gnu::always_inline]] inline bool road_verdict(double *w, intptr_t n, const kernel_params &params) {
    double result;
#if TALVOR_SSE2_KERNEL
    constexpr road inline_road = road_of_length<length, true>();
    inline_road(w, n, &result, const_cast<kernel_params *>(&params));
#else
    plain_road(w, n, &result, params);
#endif
    return result != 0.0;
}

// Whether the whole window of every element of the line lies inside the array on every axis but
// the line's own; then the elements from inside_from to inside_to have all of theirs inside.
// For elements near an end, across[j] is where the window's sample j lies on the other axes, in
// bytes from `across_base`, through the mode (constant_across for the constant): the same for
// every element of the line. On a line whose windows stay inside the array on the other axes it
// is the plan's other_bytes from the line's own start.
struct line_interior {
    bool others_inside;
    intptr_t inside_from, inside_to;
    const char *across_base;
    const intptr_t *across;
};

bool others_inside(const filter_plan &plan, const line_place &place) {
    bool inside = true;
    for (int a = 0; a < plan.input.ndim; ++a) {
        if (a != plan.axis) inside &= place.index[a] + plan.lowest[a] >= 0 && place.index[a] + plan.highest[a] < plan.input.shape[a];
    }
    return inside;
}

line_interior interior_of(const filter_plan &plan, const line_place &place, scratch &work) {
    const array_view &input = plan.input;
    const int ndim = input.ndim, axis = plan.axis;
    line_interior interior{others_inside(plan, place), 0, 0, place.input, plan.other_bytes.data()};
    interior.inside_from = -plan.lowest[axis];
    interior.inside_to = std::max(interior.inside_from, input.shape[axis] - plan.highest[axis]);
    if (interior.others_inside) return interior;
    interior.across_base = input.data;
    interior.across = work.across.data();
    const intptr_t *axis_offsets = plan.axis_offsets.data();
    for (intptr_t j = 0; j < plan.length; ++j, axis_offsets += ndim) {
        intptr_t across = 0;
        for (int a = 0; a < ndim && across != constant_across; ++a) {
            if (a == axis) continue;
            const intptr_t k = extended_index(place.index[a] + axis_offsets[a], input.shape[a], plan.mode);
            across = k < 0 ? constant_across : across + k * input.strides[a];
        }
        work.across[static_cast<size_t>(j)] = across;
    }
    return interior;
}

// Element by element: each window gathered through the mode where it leaves the array, and given
// to the kernel's road for its length. A window of eight samples or more gathers its seven
// middle samples first: nearly every one fails within them, as the road would find, and needs
// no more. Flattened, so that the road is inlined into the loop too (the kernel's entry reaches
// it by a jump of its own).
template <sample_type type, intptr_t road_length>
[[gnu::flatten]] void gather_verdicts(const filter_plan &plan, const line_place &place, const line_interior &interior,
                                      intptr_t from, intptr_t to, scratch &work, uint64_t *bits, intptr_t first) {
    const array_view &input = plan.input;
    const int ndim = input.ndim, axis = plan.axis;
    const intptr_t length = plan.length, stride = input.strides[axis];
    const intptr_t *offsets = plan.byte_offsets.data();
    double *window = work.samples.data();
    const intptr_t first_sample = std::max<intptr_t>(0, plan.middle - 3), last_sample = std::min(length - 1, plan.middle + 3);
    const intptr_t low = std::max<intptr_t>(0, -plan.lowest[axis]), high = std::max<intptr_t>(0, plan.highest[axis]);
    const intptr_t line_length = input.shape[axis];
    for (intptr_t i = from; i < to; ++i) {
        const char *element = place.input + i * stride;
        const bool inside = interior.others_inside && i >= interior.inside_from && i < interior.inside_to;
        // Near an end of a line whose windows stay inside on the other axes, the seven middle
        // samples' places are the plan's.
        const intptr_t *ends = inside || !interior.others_inside || plan.end_offsets.empty()
                                   ? nullptr
                                   : plan.end_offsets.data() + 7 * (i < low ? i : low + i - (line_length - high));
        const auto gather = [&](intptr_t j, intptr_t end) {
            if (inside) {
                for (; j < end; ++j) window[j] = sample_at<type>(element + offsets[j]);
                return;
            }
            if (ends && j >= first_sample && end <= last_sample + 1) {
                for (; j < end; ++j) {
                    const intptr_t at = ends[j - first_sample];
                    window[j] = at == constant_across ? plan.cval : sample_at<type>(place.input + at);
                }
                return;
            }
            for (; j < end; ++j) {
                const intptr_t k = on_line(plan, i + plan.axis_offsets[static_cast<size_t>(j * ndim + axis)]);
                const intptr_t across = interior.across[j];
                window[j] = k < 0 || across == constant_across ? plan.cval
                                                               : sample_at<type>(interior.across_base + across + k * stride);
            }
        };
#if TALVOR_SSE2_KERNEL
        if constexpr (road_length == shortest_wide) {
            const intptr_t middle = plan.middle;
            gather(middle - 3, middle + 4);
            if (_mm_movemask_pd(fails_within_seven(compare_seven_samples<3, 3>(window + middle, plan.params))) != 0) {
                continue;
            }
            gather(0, middle - 3);
            gather(middle + 4, length);
        } else {
            gather(0, length);
        }
#else
        gather(0, length);
#endif
        if (road_verdict<road_length>(window, length, plan.params)) bits[(i - first) >> 6] |= uint64_t(1) << ((i - first) & 63);
    }
}

// The strips of a stretch of `count` elements, strip k holding sample first_sample + k of every
// window, its element r that of the element at first + r step bytes (step 0 or more): read in
// place where they are runs of aligned doubles, else converted a row at a time. Strips whose
// samples lie on one row of the input (the same place on the other axes) within strip_reach
// samples of each other share one converted run, so that a sample is converted once a stretch,
// not once for each strip that holds it. Every sample of such a run lies between two strips' on
// that row, inside the array.
template <sample_type type>
void fill_strips(const filter_plan &plan, const char *first, intptr_t step, intptr_t count, intptr_t first_sample,
                 intptr_t samples, scratch &work, const double **strips) {
    const intptr_t *offsets = plan.byte_offsets.data() + first_sample, *others = plan.other_bytes.data() + first_sample;
    struct row {
        intptr_t other;
        const char *low, *high;  // the first and the last strip's start on it
    } rows[7];
    int row_of[7], row_count = 0;
    const auto samples_apart = [step](const char *low, const char *high) { return step == 0 ? 0 : (high - low) / step; };
    for (intptr_t k = 0; k < samples; ++k) {
        const char *start = first + offsets[k];
        row_of[k] = -1;
        if (type == sample_type::float64 && step == sizeof(double) && is_aligned(start)) {
            strips[k] = reinterpret_cast<const double *>(start);
            continue;
        }
        int r = 0;
        for (; r < row_count; ++r) {
            const row &on = rows[r];
            if (on.other == others[k] && samples_apart(std::min(on.low, start), std::max(on.high, start)) <= strip_reach) break;
        }
        if (r == row_count) rows[row_count++] = {others[k], start, start};
        rows[r].low = std::min(rows[r].low, start);
        rows[r].high = std::max(rows[r].high, start);
        row_of[k] = r;
    }
    if (row_count == 0) return;  // every strip read in place
    const intptr_t pitch = work.strip_length + strip_reach;
    for (int r = 0; r < row_count; ++r) {
        const intptr_t span = samples_apart(rows[r].low, rows[r].high);
        plan.forms.convert_run(rows[r].low, step, count + span, work.strips.data() + r * pitch);
    }
    for (intptr_t k = 0; k < samples; ++k) {
        if (row_of[k] < 0) continue;
        const row &on = rows[row_of[k]];
        strips[k] = work.strips.data() + row_of[k] * pitch + samples_apart(on.low, first + offsets[k]);
    }
}

// The verdicts of `count` windows from their seven middle strips (strips[0] holding the first
// of the seven, or sample 0 of a shorter window), into the scratch's strip_words: 64 windows to a
// word, and where a window of eight samples or more passes them, on through
// sample_of_window(i, j), sample j of window i.
template <typename sample_of>
void verdicts_from_strips(const filter_plan &plan, const double *const *strips, intptr_t count, scratch &work,
                          const sample_of &sample_of_window) {
    const intptr_t length = plan.length, middle = plan.middle;
    const intptr_t first_sample = std::max<intptr_t>(0, middle - 3), last_sample = std::min(length - 1, middle + 3);
    const int left = static_cast<int>(middle - first_sample), right = static_cast<int>(last_sample - middle);
    uint64_t *bits = work.strip_words.data();
    const int32_t tolerance = plan.forms.tolerance;
    intptr_t w = 0;
    if (plan.forms.seven_strip_bits) {
        w = count / 64;
        plan.forms.seven_strip_bits(strips, w * 64, plan.params.threshold, tolerance, bits);
    }
    // The rest (all of it without the strips' AVX2 form) from the marks of the pairs between the
    // strips.
    const intptr_t words = work.words_per_mark, rest = count - w * 64;
    pair_marks marks[6];
    const double *rest_of[7];
    for (int k = 0; k <= left + right; ++k) rest_of[k] = strips[k] + w * 64;
    for (int k = 0; k < left + right; ++k) {
        uint64_t *row = work.pair_words.data() + 3 * k * words;
        marks[k] = {row - w, row + words - w, row + 2 * words - w};  // indexed by the stretch's words
        if (rest > 0) mark_pairs(plan.forms, rest_of[k], rest_of[k + 1], rest, {row, row + words, row + 2 * words}, words);
    }
    if (rest > 0) mark_low(plan.forms, rest_of[left], rest, plan.params.threshold, bits + w);
    for (; w * 64 < count; ++w) {
        const auto marks_of = [&](mark_kind kind, intptr_t pair) {
            const pair_marks &m = marks[pair - first_sample];
            return (kind == equal_mark ? m.equal : kind == falls_mark ? m.falls : m.rises)[w];
        };
        bits[w] = seven_sample_word(marks_of, bits[w], middle, left, right, tolerance);
    }
    if (count % 64) bits[count >> 6] &= (uint64_t(1) << (count % 64)) - 1;
    if (length >= 8) {
        double *window = work.samples.data();
        for (intptr_t w = 0; w * 64 < count; ++w) {
            for (uint64_t alive = bits[w]; alive != 0; alive &= alive - 1) {
                const intptr_t i = w * 64 + __builtin_ctzll(alive);
                const auto sample = [&sample_of_window, i](intptr_t j) { return sample_of_window(i, j); };
                bool peak = !fails_next_beyond_seven(sample, length, middle);
                if (peak) {
                    for (intptr_t j = 0; j < length; ++j) window[j] = sample(j);
                    peak = road_verdict<shortest_wide>(window, length, plan.params);
                }
                if (!peak) bits[w] &= ~(uint64_t(1) << (i & 63));
            }
        }
    }
}

// A stretch's verdicts into the piece's bits, which start `offset` elements before the stretch's.
void merge_stretch_bits(const uint64_t *bits, intptr_t offset, intptr_t count, uint64_t *piece_bits) {
    const int shift = static_cast<int>(offset & 63);
    for (intptr_t w = 0; w * 64 < count; ++w) {
        uint64_t *at = piece_bits + (offset >> 6) + w;
        at[0] |= bits[w] << shift;
        if (shift) at[1] |= bits[w] >> (64 - shift);
    }
}

// A stretch of elements whose windows lie wholly inside the array: the seven middle samples of
// all its windows are compared at once, as strips (strip j holds sample j of every window of the
// stretch: the input itself where it is a run of doubles along the line, else converted a row at
// a time, fill_strips), 64 windows to a word as on the line road. That is the verdict of a window
// of up to seven samples; a longer one that passes is gathered whole for the kernel's road.
template <sample_type type>
[[gnu::flatten]] void strip_verdicts(const filter_plan &plan, const line_place &place, intptr_t from, intptr_t to,
                                     scratch &work, uint64_t *piece_bits, intptr_t first) {
    const intptr_t length = plan.length, middle = plan.middle, count = to - from;
    const intptr_t stride = plan.input.strides[plan.axis];
    const intptr_t *offsets = plan.byte_offsets.data();
    const intptr_t first_sample = std::max<intptr_t>(0, middle - 3), last_sample = std::min(length - 1, middle + 3);
    const char *stretch = place.input + from * stride;
    // A survivor's window may reach rows that the seven middle samples do not, and that the
    // strips have not read yet: its first and last samples' rows, brought in now, arrive while
    // the strips are compared.
    if (length >= 8 && std::abs(stride) <= 64) {
        const auto [low, high] = std::minmax_element(offsets + first_sample, offsets + last_sample + 1);
        for (const intptr_t reach : {offsets[0], offsets[length - 1]}) {
            if (reach < *low - 64 || reach > *high + 64) prefetch_row(stretch + reach, count * stride, false);
        }
    }
    // Element r of the strips is element from + r of the line, or to - 1 - r where the line runs
    // backwards in memory: the strips always run forwards, `step` bytes from one to the next.
    const bool backwards = stride < 0;
    const intptr_t step = backwards ? -stride : stride;
    const char *first_element = backwards ? stretch + (count - 1) * stride : stretch;
    const double *strips[7];
    fill_strips<type>(plan, first_element, step, count, first_sample, last_sample + 1 - first_sample, work, strips);
    verdicts_from_strips(plan, strips, count, work, [first_element, step, offsets](intptr_t i, intptr_t j) {
        return sample_at<type>(first_element + i * step + offsets[j]);
    });
    if (backwards) reverse_bit_order(work.strip_words.data(), count);
    merge_stretch_bits(work.strip_words.data(), from - first, count, piece_bits);
}

// Sample j of the window of element i of the line that `interior` describes, through the mode on
// every axis: the other axes' part from the line's across table, the line's own through its ends.
template <sample_type type>
inline double sample_through_mode(const filter_plan &plan, const line_interior &interior, intptr_t i, intptr_t j) {
    const intptr_t across = interior.across[j];
    const intptr_t k = on_line(plan, i + plan.axis_offsets[static_cast<size_t>(j * plan.input.ndim + plan.axis)]);
    return k < 0 || across == constant_across
               ? plan.cval
               : sample_at<type>(interior.across_base + across + k * plan.input.strides[plan.axis]);
}

// Strip j of the elements from `from` to `to` of a line, through the mode, into strip[0] on:
// a run of the line gathered where sample j lies on it, the ends through the plan's tables, the
// constant where the sample's place on another axis is.
template <sample_type type>
void strip_through_mode(const filter_plan &plan, const line_interior &interior, intptr_t j, intptr_t from, intptr_t to,
                        double *strip) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t across = interior.across[j];
    if (across == constant_across) {
        std::fill(strip, strip + (to - from), plan.cval);
        return;
    }
    const intptr_t step = plan.axis_offsets[static_cast<size_t>(j * plan.input.ndim + plan.axis)];
    const intptr_t on_from = std::min(std::max(from, -step), to), on_to = std::max(on_from, std::min(to, length - step));
    for (intptr_t i = from; i < on_from; ++i) strip[i - from] = sample_through_mode<type>(plan, interior, i, j);
    if (on_to > on_from) {
        const char *run = interior.across_base + across + (on_from + step) * stride;  // element on_from's sample
        for (intptr_t i = on_from; i < on_to; ++i) strip[i - from] = sample_at<type>(run + (i - on_from) * stride);
    }
    for (intptr_t i = on_to; i < to; ++i) strip[i - from] = sample_through_mode<type>(plan, interior, i, j);
}

// The seven middle strips of a whole line through the mode, into strips[k] + at.
template <sample_type type>
void strips_through_mode(const filter_plan &plan, const line_interior &interior, double *const *strips, intptr_t at) {
    const intptr_t first_sample = std::max<intptr_t>(0, plan.middle - 3);
    const intptr_t last_sample = std::min(plan.length - 1, plan.middle + 3);
    for (intptr_t j = first_sample; j <= last_sample; ++j) {
        strip_through_mode<type>(plan, interior, j, 0, plan.input.shape[plan.axis], strips[j - first_sample] + at);
    }
}

// The elements from `from` to `to` of a line whose windows may leave the array on any axis, as
// strips made through the mode (read where they lie where a strip is a run of aligned doubles of
// the line, all of it); a survivor of a longer window is read on through the mode too.
template <sample_type type>
[[gnu::flatten]] void mode_strip_verdicts(const filter_plan &plan, const line_interior &interior, intptr_t from,
                                          intptr_t to, scratch &work, uint64_t *piece_bits, intptr_t first) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t first_sample = std::max<intptr_t>(0, plan.middle - 3);
    const intptr_t last_sample = std::min(plan.length - 1, plan.middle + 3);
    const double *strips[7];
    for (intptr_t j = first_sample; j <= last_sample; ++j) {
        const intptr_t step = plan.axis_offsets[static_cast<size_t>(j * plan.input.ndim + plan.axis)];
        if (type == sample_type::float64 && stride == sizeof(double) && interior.across[j] != constant_across &&
            from + step >= 0 && to + step <= length) {
            const char *start = interior.across_base + interior.across[j] + (from + step) * stride;
            if (is_aligned(start)) {
                strips[j - first_sample] = reinterpret_cast<const double *>(start);
                continue;
            }
        }
        double *strip = work.strips.data() + (j - first_sample) * work.strip_length;
        strip_through_mode<type>(plan, interior, j, from, to, strip);
        strips[j - first_sample] = strip;
    }
    verdicts_from_strips(plan, strips, to - from, work, [&plan, &interior, from](intptr_t i, intptr_t j) {
        return sample_through_mode<type>(plan, interior, from + i, j);
    });
    merge_stretch_bits(work.strip_words.data(), from - first, to - from, piece_bits);
}

// The strips of the elements from `from` to `to`: whole words of windows, then, where some are
// left over, the last word again, ending at `to` and overlapping the word before it (its verdicts
// for the windows done already are the same bits). A stretch shorter than a word goes whole, from
// the pairs' marks. A long stretch goes a few words at a time, so that strips converted for them
// are read back from the nearest cache.
constexpr intptr_t strip_part = 1024;

template <sample_type type>
void strip_stretch(const filter_plan &plan, const line_place &place, intptr_t from, intptr_t to, scratch &work,
                   uint64_t *piece_bits, intptr_t first) {
    // The parts in the order of memory, each run forwards: down the line where it runs backwards.
    if (plan.input.strides[plan.axis] < 0) {
        for (; to - from >= strip_part + 64; to -= strip_part) {
            strip_verdicts<type>(plan, place, to - strip_part, to, work, piece_bits, first);
        }
    }
    for (; to - from >= strip_part + 64; from += strip_part) {
        strip_verdicts<type>(plan, place, from, from + strip_part, work, piece_bits, first);
    }
    const intptr_t whole = to - from < 64 ? to : from + (to - from) / 64 * 64;
    strip_verdicts<type>(plan, place, from, whole, work, piece_bits, first);
    if (whole < to) strip_verdicts<type>(plan, place, to - 64, to, work, piece_bits, first);
}

// The verdicts of a piece of one line as bits: strips where its windows lie inside the array,
// element by element elsewhere. The plan's gather_piece, for the input's type and the window's
// length up to shortest_wide.
template <sample_type type, intptr_t road_length>
void gather_stretch(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const line_interior interior = interior_of(plan, place, work);
    const intptr_t last = first + count;
    uint64_t *bits = work.verdict_words.data();
    for (intptr_t w = 0; w <= count >> 6; ++w) bits[w] = 0;
    if (!interior.others_inside) return mode_strip_verdicts<type>(plan, interior, first, last, work, bits, first);
    const intptr_t from = std::min(std::max(first, interior.inside_from), last);
    const intptr_t to = std::max(from, std::min(last, interior.inside_to));
    // Strips where the stretch is a word of windows or more; fewer are cheaper element by element.
    const intptr_t strip_to = to - from < 64 ? from : to;
    gather_verdicts<type, road_length>(plan, place, interior, first, from, work, bits, first);
    if (strip_to > from) strip_stretch<type>(plan, place, from, strip_to, work, bits, first);
    gather_verdicts<type, road_length>(plan, place, interior, strip_to, last, work, bits, first);
}

// A run of `count` elements of lines that lie one after another (see filter_plan::run_lines),
// every window inside the array on the other axes: one stretch for the strips, however short each
// line is. Where the window reaches along the lines, the windows of the few elements at each
// line's ends leave it, and the strips have read the lines beside it there (they are the run's
// own samples, in memory): those elements are gathered again through the mode, each line's
// from its own place.
template <sample_type type, intptr_t road_length>
void gather_run(const filter_plan &plan, const line_place &place, intptr_t count, scratch &work) {
    const int axis = plan.axis, rows = following_axis(plan);
    const intptr_t length = plan.input.shape[axis];
    const intptr_t low = std::max<intptr_t>(0, -plan.lowest[axis]), high = std::max<intptr_t>(0, plan.highest[axis]);
    uint64_t *bits = work.verdict_words.data();
    for (intptr_t w = 0; w <= count >> 6; ++w) bits[w] = 0;
    strip_stretch<type>(plan, place, low, count - high, work, bits, 0);
    if (low == 0 && high == 0) return;
    line_place line = place;
    for (intptr_t start = 0; start < count; start += length) {
        for (intptr_t i = start; i < start + low; ++i) bits[i >> 6] &= ~(uint64_t(1) << (i & 63));
        for (intptr_t i = start + length - high; i < start + length; ++i) bits[i >> 6] &= ~(uint64_t(1) << (i & 63));
        const line_interior interior = interior_of(plan, line, work);
        gather_verdicts<type, road_length>(plan, line, interior, 0, low, work, bits, -start);
        gather_verdicts<type, road_length>(plan, line, interior, length - high, length, work, bits, -start);
        ++line.index[rows];
        line.input += plan.input.strides[rows];
    }
}

}  // namespace

}  // namespace peaks

#endif
