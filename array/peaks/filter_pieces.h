// The pieces: what a worker does with one piece of the array, on each road, and which piece is
// which (array_filter.md, "Lines, pieces and workers"). Every element is written by exactly one
// piece.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_PIECES_H
#define TALVOR_ARRAY_PEAKS_FILTER_PIECES_H

#include "filter_bundles.h"
#include "filter_gather_road.h"
#include "filter_line_road.h"
#include "filter_lines.h"
#include "filter_packed_lines.h"
#include "filter_plan.h"
#include "filter_samples.h"
#include "filter_short_lines.h"
#include "filter_tiny_lines.h"

namespace peaks {

namespace {

// Where a word's verdicts are final once it is made, the words go into the output as they are
// made, so that its stores drain while the next words are worked out (forwards only: backwards,
// the piece's bits are reversed first).
void line_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const double *samples = piece_samples(plan, place.input, first, count, work.samples.data());
    const intptr_t stride = plan.output.strides[plan.axis];
    char *out = place.output + first * stride;
    const bool sunk = plan.forms.words_are_verdicts && stride > 0;
    const word_sink sink = {sunk ? word_store_at(plan.forms.stores, out) : nullptr, out, 64 * stride};
    line_verdict_bits(plan, samples, count, work, sink);
    const intptr_t stored = sink.store ? count / 64 * 64 : 0;
    store_verdict_bits(plan, out + stored * stride, count - stored, work.verdict_words.data() + stored / 64);
}

// Whether a bundle's lines lie together in the output (its verdicts along each line lie closer
// than those of neighbouring lines), where a bundle writes each line's verdicts in turn rather
// than a row of the bundle at a time.
bool lines_lie_together(const filter_plan &plan) {
    return std::abs(plan.output.strides[plan.axis]) < std::abs(plan.output.strides[plan.across]);
}

// A stretch of a bundle of neighbouring lines, each line's verdicts as line_piece makes them.
// Where the input's lines lie apart, its samples are read a row of the bundle at a time, else a
// line at a time; where the output's lie apart, the verdicts are written a row at a time, else a
// line at a time. So a bundle is also the block through which verdicts go across the lines where
// the output's memory order is not the input's.
void bundle_piece(const filter_plan &plan, const line_place &place, intptr_t lines, intptr_t first, intptr_t count,
                  scratch &work) {
    const intptr_t total = piece_total(plan, count), apart = bundle_apart(total), words = count / 64 + 1;
    double *samples = work.samples.data();
    const bool rows_in = lies_apart(plan.input, plan.axis);
    const intptr_t in_step = plan.input.strides[plan.across];
    if (rows_in) plan.forms.fill_bundle(plan, place.input, lines, piece_start(plan, first), total, samples, apart, work.bundle_rows.data());
    uint64_t *bits = work.bundle_words.data();
    for (intptr_t b = 0; b < lines; ++b) {
        const double *x = rows_in ? samples + b * apart : piece_samples(plan, place.input + b * in_step, first, count, samples);
        line_verdict_bits(plan, x, count, work, {});
        std::copy(work.verdict_words.begin(), work.verdict_words.begin() + words, bits + b * words);
    }
    char *out = place.output + first * plan.output.strides[plan.axis];
    if (lines_lie_together(plan)) {
        const intptr_t step = plan.output.strides[plan.across];
        for (intptr_t b = 0; b < lines; ++b) store_verdict_bits(plan, out + b * step, count, bits + b * words);
        return;
    }
    plan.forms.store_bundle(plan, out, bits, words, lines, count);
}

// The gather road's long lines that lie next to each other in the output where its samples along
// each lie apart: each line's verdicts as gather_piece makes them, written as a bundle's are.
void gathered_bundle_piece(const filter_plan &plan, line_place place, intptr_t lines, intptr_t first, intptr_t count,
                           scratch &work) {
    const intptr_t words = count / 64 + 1;
    char *out = place.output + first * plan.output.strides[plan.axis];
    uint64_t *bits = work.bundle_words.data();
    for (intptr_t b = 0; b < lines; ++b, next_line(plan, &place)) {
        plan.forms.gather_piece(plan, place, first, count, work);
        std::copy(work.verdict_words.begin(), work.verdict_words.begin() + words, bits + b * words);
    }
    plan.forms.store_bundle(plan, out, bits, words, lines, count);
}

// A stretch of a bundle whose rows are strips: their marks, then the verdicts a row at a time.
void rows_piece(const filter_plan &plan, const line_place &place, intptr_t lines, intptr_t first, intptr_t count,
                scratch &work) {
    const intptr_t total = piece_total(plan, count);
    const row_marks marks = row_marks_in(work.row_marks.data(), (lines + 63) / 64, total);
    mark_rows(plan, place.input, lines, piece_start(plan, first), total, count, marks, work.bundle_rows.data());
    plan.forms.rows_verdicts(plan, marks, lines, count, place.output + first * plan.output.strides[plan.axis],
                             work.row_words.data());
}

// A stretch of rows that follow one another, as one run: the rows with the window's reach, each
// extended by the mode at the lines' ends and the rest converted at once (or read in place).
void run_of_rows_piece(const filter_plan &plan, const line_place &place, intptr_t lines, intptr_t first,
                       intptr_t count, scratch &work) {
    const intptr_t total = piece_total(plan, count), start = piece_start(plan, first), length = plan.input.shape[plan.axis];
    const intptr_t stride = plan.input.strides[plan.axis], step = plan.input.strides[plan.across];
    const intptr_t inside_from = std::max<intptr_t>(0, -start), inside_to = std::min(total, length - start);
    const double *x = reinterpret_cast<const double *>(place.input + start * stride);
    if (!(plan.input.type == sample_type::float64 && step == sizeof(double) && is_aligned(place.input) &&
          inside_from == 0 && inside_to == total)) {
        double *samples = work.samples.data();
        for (intptr_t j = 0; j < total; ++j) {
            if (j == inside_from && inside_from < inside_to) {
                plan.forms.convert_run(place.input + (start + j) * stride, step, (inside_to - inside_from) * lines, samples + j * lines);
                j = inside_to - 1;
                continue;
            }
            const double *row = bundle_row(plan, place.input, lines, start + j, samples + j * lines);
            if (row != samples + j * lines) std::copy(row, row + lines, samples + j * lines);
        }
        x = samples;
    }
    plan.forms.run_of_rows_verdicts(plan, x, lines, count, place.output + first * plan.output.strides[plan.axis],
                                    work.row_marks.data(), run_of_rows_words(plan));
}

// A bundle of short lines whole, packed: each line's slot (its samples with the window's reach on
// either side) right after the one before, so that the bundle is one run for the line road's
// words (filter_packed_lines.h), the windows straddling two slots dropped.
void packed_bundle_piece(const filter_plan &plan, const line_place &place, intptr_t lines, scratch &work) {
    const intptr_t slot = packed_slot(plan), length = plan.input.shape[plan.axis];
    const intptr_t stride = plan.input.strides[plan.axis], step = plan.input.strides[plan.across];
    double *samples = work.samples.data();
    if (lies_apart(plan.input, plan.axis)) {
        // The next bundle's rows are fetched while this one is worked on: a row of a bundle is a
        // few pages, where the processor's own prefetching stops, and its rows lie far apart.
        if (place.index[plan.across] + 2 * lines <= plan.input.shape[plan.across]) {
            for (intptr_t k = 0; k < length; ++k) prefetch_row(place.input + k * stride + lines * step, (lines - 1) * step, false);
        }
        plan.forms.fill_bundle(plan, place.input, lines, -plan.before, slot, samples, slot, work.bundle_rows.data());
    } else {
        for (intptr_t b = 0; b < lines; ++b) plan.forms.fill_samples(plan, place.input + b * step, -plan.before, slot, samples + b * slot);
    }
    line_verdict_bits(plan, samples, lines * slot - plan.length + 1, work, {});
    if (lines_lie_together(plan)) {
        const intptr_t out_step = plan.output.strides[plan.across];
        for (intptr_t b = 0; b < lines; ++b) {
            keep_line_verdicts(work.verdict_words.data(), slot, length, b, b + 1, work.packed_words.data());
            store_verdict_bits(plan, place.output + b * out_step, length, work.packed_words.data());
        }
        return;
    }
    store_packed_bundle(plan, place.output, work.verdict_words.data(), lines, work);
}

void gather_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    plan.forms.gather_piece(plan, place, first, count, work);
    store_verdict_bits(plan, place.output + first * plan.output.strides[plan.axis], count, work.verdict_words.data());
}

// The lines from `line` to `last_line`: runs of neighbouring lines whose windows all stay inside
// the array, each as one stretch, and the others line by line.
void gather_lines(const filter_plan &plan, intptr_t line, intptr_t last_line, scratch &work) {
    const int rows = following_axis(plan);  // the axis along which the lines follow one another
    const intptr_t length = plan.input.shape[plan.axis];
    line_place place = locate_line(plan, line);
    while (line < last_line) {
        // The lines after this one along `rows` keep their windows inside as far as the window's
        // reach along `rows` stays inside, and no further than the rows go.
        const intptr_t rows_left = plan.input.shape[rows] - place.index[rows];
        const intptr_t run = !others_inside(plan, place)
                                 ? 1
                                 : std::min({last_line - line, rows_left, rows_left - std::max<intptr_t>(0, plan.highest[rows])});
        if (run == 1) {
            gather_piece(plan, place, 0, length, work);
        } else {
            plan.forms.gather_run(plan, place, run * length, work);
            store_verdict_bits(plan, place.output, run * length, work.verdict_words.data());
        }
        line += run;
        // On to the line after the run: along `rows` without a carry, then one step that may carry.
        place.index[rows] += run - 1;
        place.input += (run - 1) * plan.input.strides[rows];
        place.output += (run - 1) * plan.output.strides[rows];
        next_line(plan, &place);
    }
}

// Whole short lines from `place` on, their verdicts one after another in the verdict words: at
// once where the output's lines follow one another, else each line's bits taken out in turn.
void short_lines_piece(const filter_plan &plan, line_place place, intptr_t first_line, intptr_t lines, scratch &work) {
    plan.forms.gather_short(plan, place, first_line, lines, work);
    const intptr_t length = plan.input.shape[plan.axis];
    uint64_t *bits = work.verdict_words.data();
    if (plan.output_lines_follow) return store_verdict_bits(plan, place.output, lines * length, bits);
    uint64_t *line_bits = work.strip_words.data();  // free once the verdicts are made
    for (intptr_t l = 0; l < lines; ++l, next_line(plan, &place)) {
        for (intptr_t w = 0; w * 64 < length; ++w) {
            const intptr_t at = l * length + w * 64;
            const int shift = static_cast<int>(at & 63);
            line_bits[w] = bits[at >> 6] >> shift | (shift ? bits[(at >> 6) + 1] << (64 - shift) : 0);
        }
        store_verdict_bits(plan, place.output, length, line_bits);
    }
}

// A piece is a stretch of one line, of a bundle of lines, or several whole lines where lines are
// short.
intptr_t piece_count(const filter_plan &plan) {
    if (plan.tiny) return plan.lines / plan.input.shape[plan.tiny_next] * plan.tiny_groups_per_row;
    if (plan.across >= 0) return plan.lines / plan.input.shape[plan.across] * plan.bundles_per_row * plan.pieces_per_line;
    return (plan.lines + plan.lines_per_piece - 1) / plan.lines_per_piece * plan.pieces_per_line;
}

void run_piece(const filter_plan &plan, intptr_t piece, scratch &work) {
    if (plan.tiny) return tiny_piece(plan, piece, work);
    const intptr_t group = piece / plan.pieces_per_line;
    const intptr_t first = (piece % plan.pieces_per_line) * plan.elements_per_piece;
    const intptr_t count = std::min(plan.elements_per_piece, plan.input.shape[plan.axis] - first);
    if (plan.across >= 0) {
        const intptr_t row = group / plan.bundles_per_row, in_row = group % plan.bundles_per_row * plan.bundle;
        const intptr_t lines = std::min(plan.bundle, plan.input.shape[plan.across] - in_row);
        const line_place place = locate_line(plan, row * plan.input.shape[plan.across] + in_row);
        if (!plan.line_road) return gathered_bundle_piece(plan, place, lines, first, count, work);
        if (plan.forms.rows_verdicts) return rows_piece(plan, place, lines, first, count, work);
        if (plan.forms.run_of_rows_verdicts) return run_of_rows_piece(plan, place, lines, first, count, work);
        if (plan.packed_bundles) return packed_bundle_piece(plan, place, lines, work);
        return bundle_piece(plan, place, lines, first, count, work);
    }
    const intptr_t last_line = std::min(plan.lines, (group + 1) * plan.lines_per_piece);
    if (plan.packed_lines > 1) return packed_lines(plan, group * plan.lines_per_piece, last_line, work);
    if (plan.run_lines) return gather_lines(plan, group * plan.lines_per_piece, last_line, work);
    line_place place = locate_line(plan, group * plan.lines_per_piece);
    if (plan.short_lines) {
        return short_lines_piece(plan, place, group * plan.lines_per_piece, last_line - group * plan.lines_per_piece, work);
    }
    for (intptr_t line = group * plan.lines_per_piece; line < last_line; ++line, next_line(plan, &place)) {
        (plan.line_road ? line_piece : gather_piece)(plan, place, first, count, work);
    }
}

}  // namespace

}  // namespace peaks

#endif
