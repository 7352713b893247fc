// The line road for short lines: many lines, each with the mode's extension on both sides, laid
// back to back as one run of doubles, so that the words, marks and walks of the line road run
// once over the whole run rather than once a line (array_filter.md, "Short lines packed into one
// run"). A line's windows read only its own slot of the run, so no window sees a neighbour's
// samples; the windows that straddle two slots are worked out with the rest and dropped.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_PACKED_LINES_H

#include "filter_line_road.h"

namespace peaks {

namespace {

// A line's slot in a packed run: its samples with the window's reach before and after them.
inline intptr_t packed_slot(const filter_plan &plan) { return plan.input.shape[plan.axis] + plan.length - 1; }

// samples[s * slot + j] = sample j - before of line s of the `lines` lines from `place` on,
// extended by the mode (plan.slot_index); out[s] = where line s's verdicts go. Leaves `place` at
// the line after them.
template <sample_type type>
void fill_packed(const filter_plan &plan, line_place *place, intptr_t lines, double *samples, char **out) {
    const intptr_t length = plan.input.shape[plan.axis], stride = plan.input.strides[plan.axis];
    const intptr_t before = plan.before, slot = packed_slot(plan);
    const intptr_t *const index = plan.slot_index.data();
    const double cval = plan.cval;
    for (intptr_t s = 0; s < lines; ++s, samples += slot, next_line(plan, place)) {
        const char *line = place->input;
        out[s] = place->output;
        for (intptr_t j = 0; j < before; ++j) samples[j] = index[j] < 0 ? cval : sample_at<type>(line + index[j] * stride);
        for (intptr_t k = 0; k < length; ++k) samples[before + k] = sample_at<type>(line + k * stride);
        for (intptr_t j = before + length; j < slot; ++j) {
            samples[j] = index[j] < 0 ? cval : sample_at<type>(line + index[j] * stride);
        }
    }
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
            keep_line_verdicts(work.verdict_words.data(), slot, length, first, last, work.packed_words.data());
            store_verdict_bits(plan, out[first], (last - first) * length, work.packed_words.data());
        }
        line += lines;
    }
}

}  // namespace

}  // namespace peaks

#endif
