// The gather road's short lines: a piece of lines too short for strips of their own takes the
// strips of all its lines one after another, from offsets the plan makes once, and compares them
// as one stretch (array_filter.md, "The gather road").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_SHORT_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_SHORT_LINES_H

#include "filter_gather_road.h"
#include "filter_lines.h"

namespace peaks {

namespace {

constexpr intptr_t short_constant = std::numeric_limits<intptr_t>::min();

// The gather road's short lines' offsets (filter_plan::short_offsets), from the line's ends.
filter_status plan_short_offsets(filter_plan *plan) {
    if (!plan->short_lines) return filter_status::done;
    const int ndim = plan->input.ndim, axis = plan->axis;
    const intptr_t length = plan->input.shape[axis], stride = plan->input.strides[axis];
    const intptr_t first_strip = std::max<intptr_t>(0, plan->middle - 3);
    const intptr_t strips = std::min(plan->length - 1, plan->middle + 3) - first_strip + 1;
    try {
        plan->short_offsets.resize(static_cast<size_t>(strips * length));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (intptr_t s = 0; s < strips; ++s) {
        const size_t j = static_cast<size_t>(first_strip + s);
        for (intptr_t i = 0; i < length; ++i) {
            const intptr_t k = on_line(*plan, i + plan->axis_offsets[j * static_cast<size_t>(ndim) + static_cast<size_t>(axis)]);
            plan->short_offsets[static_cast<size_t>(s * length + i)] = k < 0 ? short_constant : plan->other_bytes[j] + k * stride;
        }
    }
    return filter_status::done;
}

// Elements `from` to `to` of every line of a run of short lines in strip, `length` apart, from
// the offsets of their samples from each line's start (the first line at `line`, each next one
// `apart` bytes on); where the run is read backwards, element i of the strip's line is element
// length - 1 - i of the input's.
template <sample_type type, bool backwards>
inline void short_run_ends(const filter_plan &plan, const char *line, intptr_t apart, intptr_t run,
                           const intptr_t *offsets, intptr_t from, intptr_t to, double *strip) {
    const intptr_t length = plan.input.shape[plan.axis];
    for (intptr_t i = from; i < to; ++i) {
        const intptr_t offset = offsets[backwards ? length - 1 - i : i];
        double *at = strip + i;
        if (offset == short_constant) {
            for (intptr_t r = 0; r < run; ++r, at += length) *at = plan.cval;
            continue;
        }
        const char *sample = line + offset;
        for (intptr_t r = 0; r < run; ++r, at += length, sample += apart) *at = sample_at<type>(sample);
    }
}

// The same from a strip of the same row of the input whose every element's sample lies on the
// line (`row`, converted already): doubles copied along the strips, as the samples are laid out
// there, rather than each converted again from the input.
template <bool backwards>
inline void short_run_ends_from_row(const filter_plan &plan, const double *row, intptr_t row_bytes, intptr_t run,
                                    const intptr_t *offsets, intptr_t from, intptr_t to, double *strip) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    for (intptr_t i = from; i < to; ++i) {
        const intptr_t offset = offsets[backwards ? length - 1 - i : i];
        double *at = strip + i;
        if (offset == short_constant) {
            for (intptr_t r = 0; r < run; ++r, at += length) *at = plan.cval;
            continue;
        }
        // The sample's element on the line (any of them on a line of one place, stride 0).
        const intptr_t k = stride == 0 ? 0 : (offset - row_bytes) / stride;
        const double *sample = row + (backwards ? length - 1 - k : k);
        for (intptr_t r = 0; r < run; ++r, at += length, sample += length) *at = *sample;
    }
}

// The seven middle strips of a run of `run` short lines from `line` on, each `apart` bytes after
// the one before along the plan's following axis, every window inside on the other axes, into
// strips[k] + at. Sample j of element i lies on the line where i + its step along the line does:
// those elements are a run of the input, one for all the run's lines where the lines follow one
// another (the elements between a line's and the next's are then the next line's), else one per
// line; the others, near the line's ends, through the plan's short_offsets: copied from a strip
// of the same row whose samples all lie on the line, where there is one (those are made first),
// else converted from the input. Where `in_place` is given (the run is all the strips hold), a
// strip that is a run of aligned doubles with no ends to write over is read where it lies:
// in_place[k] points at it; and a run that lies backwards in memory, its lines one after another,
// is read forwards (`backwards`): element r of the strips is then the run's r-th from its end.
template <sample_type type, bool backwards>
void short_run_strips(const filter_plan &plan, const char *line, intptr_t run, double *const *strips, intptr_t at,
                      const double **in_place) {
    const int ndim = plan.input.ndim, axis = plan.axis;
    const intptr_t length = plan.input.shape[axis];
    intptr_t stride = plan.input.strides[axis], apart = plan.input.strides[following_axis(plan)];
    const bool follow = apart == length * stride;
    if (backwards) {  // the run's last element first: it lies lowest in memory
        line += (run - 1) * apart + (length - 1) * stride;
        stride = -stride;
        apart = -apart;
    }
    // Where the strips' first line starts, for the ends' offsets from it.
    const char *first_line = backwards ? line + (length - 1) * stride : line;
    const intptr_t first_sample = std::max<intptr_t>(0, plan.middle - 3);
    const intptr_t strip_count = std::min(plan.length - 1, plan.middle + 3) - first_sample + 1;
    const double *whole_row[7] = {};  // strip k where its samples all lie on the line
    const auto step_of = [&](intptr_t k) {
        return plan.axis_offsets[static_cast<size_t>((first_sample + k) * ndim + axis)];
    };
    const auto fill = [&](intptr_t k) {
        const intptr_t *offsets = plan.short_offsets.data() + k * length;
        const size_t j = static_cast<size_t>(first_sample + k);
        const intptr_t step = step_of(k);
        // The elements of a line whose sample j lies on it, in the strips' order.
        intptr_t on_from = std::min(std::max<intptr_t>(0, -step), length);
        intptr_t on_to = std::max(on_from, std::min(length, length - step));
        if (backwards) {
            const intptr_t from = length - on_to;
            on_to = length - on_from;
            on_from = from;
        }
        double *strip = strips[k] + at;
        const intptr_t on_line = plan.byte_offsets[j] + on_from * stride;  // element on_from's sample
        if (in_place && follow && on_from == 0 && on_to == length && type == sample_type::float64 &&
            stride == sizeof(double) && is_aligned(line + on_line)) {
            in_place[k] = reinterpret_cast<const double *>(line + on_line);
            whole_row[k] = in_place[k];
            return;
        }
        if (step == 0) whole_row[k] = strip;
        if (follow && on_to > on_from) {
            plan.forms.convert_run(line + on_line, stride, run * length - on_from - (length - on_to), strip + on_from);
        }
        // Lines apart from one another: a conversion a line, or, where a line holds too few
        // samples for a conversion of its own to pay, element i of every line in turn, as at the ends.
        if (!follow && on_to - on_from >= 8) {
            for (intptr_t r = 0; r < run; ++r) {
                plan.forms.convert_run(line + r * apart + on_line, stride, on_to - on_from, strip + r * length + on_from);
            }
        } else if (!follow) {
            for (intptr_t i = on_from; i < on_to; ++i) {
                const char *sample = line + on_line + (i - on_from) * stride;
                for (intptr_t r = 0; r < run; ++r) strip[r * length + i] = sample_at<type>(sample + r * apart);
            }
        }
        // The ends: element i of every line of the run in turn.
        const double *row = nullptr;
        for (intptr_t r = 0; r < strip_count; ++r) {
            const bool same_row = plan.other_bytes[static_cast<size_t>(first_sample + r)] == plan.other_bytes[j];
            if (whole_row[r] && same_row) row = whole_row[r];
        }
        if (row) {
            short_run_ends_from_row<backwards>(plan, row, plan.other_bytes[j], run, offsets, 0, on_from, strip);
            short_run_ends_from_row<backwards>(plan, row, plan.other_bytes[j], run, offsets, on_to, length, strip);
            return;
        }
        short_run_ends<type, backwards>(plan, first_line, apart, run, offsets, 0, on_from, strip);
        short_run_ends<type, backwards>(plan, first_line, apart, run, offsets, on_to, length, strip);
    };
    for (intptr_t k = 0; k < strip_count; ++k) {
        if (step_of(k) == 0) fill(k);
    }
    for (intptr_t k = 0; k < strip_count; ++k) {
        if (step_of(k) != 0) fill(k);
    }
}

// The whole lines of a piece of short lines, from line `first_line` (at `place`) on: their strips
// made one after another (from the plan's short_offsets where a line's windows stay inside on the
// other axes, else through the mode), and compared as one stretch, however short each line is. A
// survivor of a longer window is read on through its own line's mode. Flattened, so that the
// survivors' reads stay inlined into the loop over them.
template <sample_type type>
[[gnu::flatten]] void gather_short_lines(const filter_plan &plan, const line_place &place, intptr_t first_line,
                                         intptr_t lines, scratch &work) {
    const intptr_t length = plan.input.shape[plan.axis], count = lines * length;
    double *strips[7];
    for (int k = 0; k < 7; ++k) strips[k] = work.strips.data() + k * work.strip_length;
    const double *read[7] = {strips[0], strips[1], strips[2], strips[3], strips[4], strips[5], strips[6]};
    // A line whose windows stay inside on the other axes, and those after it along `rows` that
    // keep theirs inside, as gather_lines finds them: a run of lines `apart` bytes apart.
    const int rows = following_axis(plan);
    const intptr_t apart = plan.input.strides[rows], stride = plan.input.strides[plan.axis];
    line_place line = place;
    bool backwards = false;  // all the piece's lines read backwards, as one run
    for (intptr_t l = 0; l < lines;) {
        if (!others_inside(plan, line)) {
            strips_through_mode<type>(plan, interior_of(plan, line, work), strips, l * length);
            ++l;
            next_line(plan, &line);
            continue;
        }
        const intptr_t rows_left = plan.input.shape[rows] - line.index[rows];
        const intptr_t run = std::min({lines - l, rows_left, rows_left - std::max<intptr_t>(0, plan.highest[rows])});
        const bool whole = l == 0 && run == lines;
        // All the piece's lines one run, lying backwards in memory one after another.
        backwards = whole && stride < 0 && apart == length * stride;
        (backwards ? short_run_strips<type, true> : short_run_strips<type, false>)(plan, line.input, run, strips,
                                                                                  l * length, whole ? read : nullptr);
        l += run;
        line.index[rows] += run - 1;
        line.input += (run - 1) * apart;
        line.output += (run - 1) * plan.output.strides[rows];
        next_line(plan, &line);
    }
    intptr_t at_line = -1;
    line_interior interior{};
    verdicts_from_strips(plan, read, count, work, [&](intptr_t e, intptr_t j) {
        if (backwards) e = count - 1 - e;
        if (e / length != at_line) {
            at_line = e / length;
            line = locate_line(plan, first_line + at_line);
            interior = interior_of(plan, line, work);
        }
        return sample_through_mode<type>(plan, interior, e - at_line * length, j);
    });
    if (backwards) reverse_bit_order(work.strip_words.data(), count);
    uint64_t *bits = work.verdict_words.data();
    for (intptr_t w = 0; w <= count >> 6; ++w) bits[w] = 0;
    merge_stretch_bits(work.strip_words.data(), 0, count, bits);
}

}  // namespace

}  // namespace peaks

#endif
