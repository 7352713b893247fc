// The line road for short lines: many lines, each with the mode's extension on both sides, laid
// back to back as one run of doubles, so that the words, marks and walks of the line road run
// once over the whole run rather than once a line (array_filter.md, "Short lines packed into one
// run"). A line's windows read only its own slot of the run, so no window sees a neighbour's
// samples; the windows that straddle two slots are worked out with the rest and dropped.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H

#include "filter_avx2.h"
#include "filter_line_road.h"

namespace peaks {

namespace {

// A line's slot in a packed run: its samples with the window's reach before and after them.
inline intptr_t packed_slot(const filter_plan &plan) { return plan.input.shape[plan.axis] + plan.length - 1; }

// samples[s * slot + j] = sample j - before of line s of the `lines` lines from `place` on,
// extended by the mode (plan.slot_index); out[s] = where line s's verdicts go. Leaves `place` at
// the line after them: a step along the lines' last axis, but where it carries.
template <sample_type type>
void fill_packed(const filter_plan &plan, line_place *place, intptr_t lines, double *samples, char **out) {
    const intptr_t stride = plan.input.strides[plan.axis], slot = packed_slot(plan);
    const intptr_t before = plan.before, length = plan.input.shape[plan.axis];
    const int next = plan.axis == plan.input.ndim - 1 ? plan.axis - 1 : plan.input.ndim - 1;  // the lines' last axis
    const intptr_t next_input = plan.input.strides[next], next_output = plan.output.strides[next];
    const intptr_t next_length = plan.input.shape[next];
    const intptr_t *const index = plan.slot_index.data();
    const double cval = plan.cval;
    const auto extended = [&](const char *line, intptr_t j) {
        const double sample = sample_at<type>(line + std::max<intptr_t>(index[j], 0) * stride);
        return index[j] < 0 ? cval : sample;
    };
    // The place in locals while it steps, so that no line waits on the last one's stores.
    const char *line = place->input;
    char *output = place->output;
    intptr_t at = place->index[next];
    for (intptr_t s = 0; s < lines; ++s, samples += slot) {
        out[s] = output;
        for (intptr_t j = 0; j < before; ++j) samples[j] = extended(line, j);
        if (type == sample_type::float64 && stride == sizeof(double) && length >= 16) {
            std::memcpy(samples + before, line, static_cast<size_t>(length) * sizeof(double));
        } else {
            for (intptr_t k = 0; k < length; ++k) samples[before + k] = sample_at<type>(line + k * stride);
        }
        for (intptr_t j = before + length; j < slot; ++j) samples[j] = extended(line, j);
        if (at + 1 < next_length) {
            ++at;
            line += next_input;
            output += next_output;
        } else {
            place->input = line;
            place->output = output;
            place->index[next] = at;
            next_line(plan, place);
            line = place->input;
            output = place->output;
            at = place->index[next];
        }
    }
    place->input = line;
    place->output = output;
    place->index[next] = at;
}

// Appends `count` bits from bit `from` of `words` at bit `at` of `kept` (zero from `at` on).
inline void append_bits(const uint64_t *words, intptr_t from, intptr_t count, uint64_t *kept, intptr_t at) {
    for (intptr_t done = 0; done < count; done += 64) {
        const intptr_t take = std::min<intptr_t>(64, count - done), to = at + done;
        const uint64_t chunk = bits_from(words, from + done) & (take == 64 ? ~uint64_t(0) : (uint64_t(1) << take) - 1);
        const int shift = static_cast<int>(to & 63);
        kept[to >> 6] |= chunk << shift;
        if (shift + take > 64) kept[(to >> 6) + 1] = chunk >> (64 - shift);
    }
}

// The verdicts of lines `first` to `last` of a packed run, the first `length` windows of each
// slot, one after another into `kept` from bit 0.
void keep_line_verdicts(const uint64_t *verdicts, intptr_t slot, intptr_t length, intptr_t first, intptr_t last,
                        uint64_t *kept) {
    const intptr_t bits = (last - first) * length;
    for (intptr_t w = 0; w * 64 < bits; ++w) kept[w] = 0;
    for (intptr_t s = first; s < last; ++s) append_bits(verdicts, s * slot, length, kept, (s - first) * length);
}

// The same for every line of a run of `lines`, a word of the run's verdicts at a time: the bits
// of the word that stand for a line's element are the plan's keep mask for where the word starts
// in its slot, and one bit extract takes them out (BMI2, where the processor has it).
void keep_run_verdicts(const filter_plan &plan, const uint64_t *verdicts, intptr_t lines, uint64_t *kept) {
    keep_line_verdicts(verdicts, packed_slot(plan), plan.input.shape[plan.axis], 0, lines, kept);
}

#if TALVOR_AVX2_MARKS
bool have_bmi2() {
    static const bool has = __builtin_cpu_supports("bmi2");
    return has;
}

__attribute__((target("bmi2,popcnt"))) void keep_run_verdicts_bmi2(const filter_plan &plan, const uint64_t *verdicts,
                                                                   intptr_t lines, uint64_t *kept) {
    const intptr_t slot = packed_slot(plan), bits = lines * plan.input.shape[plan.axis], step = 64 % slot;
    const uint64_t *const masks = plan.keep_masks.data();
    kept[0] = 0;
    intptr_t at = 0, start = 0;  // the bits kept so far; where word w starts in its slot
    for (intptr_t w = 0; at < bits; ++w) {
        const uint64_t taken = _pext_u64(verdicts[w], masks[start]);
        const int shift = static_cast<int>(at & 63);
        // The word after `at`'s holds no kept bit yet: what spills into it is its start.
        kept[at >> 6] |= taken << shift;
        kept[(at >> 6) + 1] = (taken >> 1) >> (63 - shift);
        at += __builtin_popcountll(masks[start]);
        start += step;
        if (start >= slot) start -= slot;
    }
}
#endif

// The lines from `line` to `last_line`, a packed run of up to plan.packed_lines lines at a time.
// The verdicts of lines whose outputs follow one another are stored as one stretch.
void packed_lines(const filter_plan &plan, intptr_t line, intptr_t last_line, scratch &work) {
    const intptr_t length = plan.input.shape[plan.axis], slot = packed_slot(plan);
    const intptr_t stride = plan.output.strides[plan.axis];
    line_place place = locate_line(plan, line);
    char **const out = work.line_outputs.data();
    while (line < last_line) {
        const intptr_t lines = std::min(plan.packed_lines, last_line - line);
        plan.forms.fill_packed(plan, &place, lines, work.samples.data(), out);
        line_verdict_bits(plan, work.samples.data(), lines * slot - plan.length + 1, work, {});
        for (intptr_t first = 0, last; first < lines; first = last) {
            for (last = first + 1; last < lines && out[last] == out[last - 1] + length * stride;) ++last;
            if (first == 0 && last == lines) {
                plan.forms.keep_run_verdicts(plan, work.verdict_words.data(), lines, work.packed_words.data());
            } else {
                keep_line_verdicts(work.verdict_words.data(), slot, length, first, last, work.packed_words.data());
            }
            store_verdict_bits(plan, out[first], (last - first) * length, work.packed_words.data());
        }
        line += lines;
    }
}

}  // namespace

}  // namespace peaks

#endif
