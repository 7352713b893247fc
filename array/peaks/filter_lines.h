// How the whole-array filter walks the array as lines: the road and the axis its lines run along,
// the order they are counted in (the array's memory order), the window's
// offsets from an element, the pieces the lines are cut into, and where a line lies
// (array_filter.md, "Lines, pieces and workers").
#ifndef TALVOR_ARRAY_PEAKS_FILTER_LINES_H
#define TALVOR_ARRAY_PEAKS_FILTER_LINES_H

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "filter_plan.h"

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// The road, the lines' axis and order, the window's offsets
// ---------------------------------------------------------------------------------------------

// The one axis along which the window takes every sample of its extent, with an extent of one
// on every other axis; -1 when there is none. A window of one sample lies along the last axis.
int line_axis(const window_request &window, int ndim, intptr_t box) {
    int axis = ndim - 1;
    for (int a = 0; a < ndim; ++a) {
        if (window.extent[a] > 1) {
            if (window.extent[axis] > 1 && axis != a) return -1;
            axis = a;
        }
    }
    if (window.footprint) {
        for (intptr_t i = 0; i < box; ++i) {
            if (!window.footprint[i]) return -1;
        }
    }
    return axis;
}

// Whether each line along `axis` starts where the one before it along `rows` ends.
bool lines_follow(const array_view &view, int axis, int rows) {
    return rows >= 0 && rows != axis && view.strides[rows] == view.shape[axis] * view.strides[axis];
}

// The axis along which neighbouring lines are counted: the fastest of the line order but the
// line's own (-1 for a 1-D array).
int following_axis(const filter_plan &plan) {
    const int ndim = plan.input.ndim;
    return plan.line_order[ndim - 1] != plan.axis ? plan.line_order[ndim - 1] : ndim >= 2 ? plan.line_order[ndim - 2] : -1;
}

// Samples at most this many bytes apart lie side by side (a long double's).
constexpr intptr_t side_by_side = 16;

// Whether a view's samples along `axis` lie apart.
bool lies_apart(const array_view &view, int axis) { return std::abs(view.strides[axis]) > side_by_side; }

// The line road's axis along which neighbouring lines lie next to each other, where the samples
// of each lie apart (a line down the columns of rows), in the input or else in the output: the
// fastest in the line order but the line's own; -1 where there is none.
int across_axis(const filter_plan &plan) {
    const int across = following_axis(plan);
    if (across < 0 || plan.input.shape[across] < 2) return -1;
    const array_view &view = lies_apart(plan.input, plan.axis) ? plan.input : plan.output;
    return lies_apart(view, plan.axis) && !lies_apart(view, across) ? across : -1;
}

// Whether every line of a view starts where the one before it in the line order ends.
bool lines_run_on(const filter_plan &plan, const array_view &view) {
    intptr_t next = view.shape[plan.axis] * view.strides[plan.axis];
    for (int k = view.ndim - 1; k >= 0; --k) {
        const int a = plan.line_order[k];
        if (a == plan.axis || view.shape[a] == 1) continue;
        if (view.strides[a] != next) return false;
        next *= view.shape[a];
    }
    return true;
}

// The axes in the order of the array's memory, slowest first: the closer an axis's samples lie
// together in `first` (then in `second`, the other of the input and the output), the later it
// comes. An axis of one sample makes no line, and one of stride 0 no run; ties go to the later
// axis, as in C order.
void memory_order(const array_view &first, const array_view &second, int *order) {
    const int ndim = first.ndim;
    const auto apart = [](const array_view &view, int a) {
        const intptr_t bytes = std::abs(view.strides[a]);
        return view.shape[a] <= 1 ? std::numeric_limits<intptr_t>::max() : bytes == 0 ? std::numeric_limits<intptr_t>::max() - 1 : bytes;
    };
    const auto farther = [&](int a, int b) {
        if (apart(first, a) != apart(first, b)) return apart(first, a) > apart(first, b);
        if (apart(second, a) != apart(second, b)) return apart(second, a) > apart(second, b);
        return a < b;
    };
    for (int a = 0; a < ndim; ++a) order[a] = a;
    std::sort(order, order + ndim, farther);
}

// Both roads count their lines in the array's memory order, so that the next line lies beside the
// last (and a C-ordered, a Fortran-ordered and a transposed array are walked alike). The gather
// road's lines run along the axis whose samples lie closest in the input, so that a strip is a
// run of it.
void gather_axes(filter_plan *plan) {
    memory_order(plan->input, plan->output, plan->line_order);
    plan->axis = plan->line_order[plan->input.ndim - 1];
    // Long lines whose output lies apart go in blocks of neighbouring lines in the output (see
    // gathered_across), so they are counted in its order.
    if (plan->input.shape[plan->axis] >= 64 && lies_apart(plan->output, plan->axis)) {
        memory_order(plan->output, plan->input, plan->line_order);
    }
}

// The gather road's axis along which neighbouring long lines lie next to each other in the
// output, where the output's samples along each lie apart: their verdicts are written a row of a
// block of them at a time. -1 where there is none.
int gathered_across(const filter_plan &plan) {
    const int across = following_axis(plan);
    if (across < 0 || plan.input.shape[across] < 2 || plan.input.shape[plan.axis] < 64) return -1;
    return lies_apart(plan.output, plan.axis) && !lies_apart(plan.output, across) ? across : -1;
}

// The line road's lines run along the window's axis, wherever it comes in that order. They are
// counted in the output's order where the output's samples along them lie apart and the input's
// do not, so that the verdicts of the next line go beside the last's, and else in the input's,
// so that lines whose samples lie apart have their neighbours next to them.
void line_axes(filter_plan *plan, int axis) {
    const bool by_output = lies_apart(plan->output, axis) && !lies_apart(plan->input, axis);
    memory_order(by_output ? plan->output : plan->input, by_output ? plan->input : plan->output, plan->line_order);
    plan->axis = axis;
}

// Whether the gather road's strips, which read the lines along `across` as they lie, take a
// window along another axis: where `across` is the axis the gather road's lines would run along
// (the last in memory order), its verdicts go along the output's rows too (else the line road's
// bundles write each line's verdicts where they lie together), and those lines are long or lie
// one after another, in the input and the output alike.
bool strips_read_across(const filter_plan &plan, int across) {
    const int ndim = plan.input.ndim, rows = plan.line_order[ndim - 2];
    return lies_apart(plan.input, plan.axis) && across == plan.line_order[ndim - 1] &&
           std::abs(plan.output.strides[across]) < std::abs(plan.output.strides[plan.axis]) &&
           (plan.input.shape[across] >= 64 || (lines_follow(plan.input, across, rows) && lines_follow(plan.output, across, rows)));
}

// The rule reads an odd window the same either way along its line (the middle is the same
// sample, the rise and the fall trade places, and every mode extends the line alike at both
// ends). So where a long line's samples lie side by side backwards, the line road reads them
// forwards: the input and output run the other way along the axis, the window's start mirrored,
// and the verdicts of a piece are stored reversed (store_verdict_bits). Doubles are then read in
// place and every other type converted forwards.
void read_line_forwards(filter_plan *plan) {
    const int axis = plan->axis;
    const intptr_t length = plan->input.shape[axis], stride = plan->input.strides[axis];
    if (plan->length % 2 == 0 || plan->repeats || stride != -size_of(plan->input.type) || length <= packed_line_longest) {
        return;
    }
    for (array_view *view : {&plan->input, &plan->output}) {
        view->data += (length - 1) * view->strides[axis];
        view->strides[axis] = -view->strides[axis];
    }
    plan->before = plan->length - 1 - plan->before;
    std::swap(plan->reach_low, plan->reach_high);
}

filter_status plan_window(filter_plan *plan, const window_request &window, intptr_t box, intptr_t samples) {
    const int ndim = plan->input.ndim;
    int axis = line_axis(window, ndim, box);
    // Across rows that are long or lie one after another, a window of up to seven samples is the
    // gather road's strips alone, which read the rows as they lie; the line road reads its lines
    // a sample a row. But down columns of a few rows, where every row is near an end of the
    // column, the line road takes them in bundles packed whole.
    if (axis >= 0) line_axes(plan, axis);
    if (axis >= 0 && window.extent[axis] <= 7 && plan->input.shape[axis] > packed_across_longest) {
        const int across = across_axis(*plan);
        if (across >= 0 && strips_read_across(*plan, across)) axis = -1;
    }
    plan->line_road = axis >= 0;
    if (plan->line_road) {
        plan->length = window.extent[axis];
        plan->before = window.extent[axis] / 2 + window.origin[axis];
        plan->reach_low = plan->before;
        plan->reach_high = plan->length - 1 - plan->before;
        plan->repeats = repeating_reach(plan->mode, plan->input.shape[axis], plan->length, &plan->reach_low,
                                        &plan->reach_high);
        read_line_forwards(plan);
    } else {
        gather_axes(plan);
        const intptr_t length = samples;
        plan->length = length;
        const intptr_t words = plan_words_per_sample(ndim) + scratch_words_per_sample;
        if (!fits_in_memory(length, words * intptr_t(sizeof(intptr_t)))) return filter_status::no_memory;
        try {
            plan->byte_offsets.resize(static_cast<size_t>(length));
            plan->other_bytes.resize(static_cast<size_t>(length));
            plan->axis_offsets.resize(static_cast<size_t>(length) * static_cast<size_t>(ndim));
        } catch (const std::bad_alloc &) {
            return filter_status::no_memory;
        }
        for (int a = 0; a < ndim; ++a) {
            plan->lowest[a] = std::numeric_limits<intptr_t>::max();
            plan->highest[a] = std::numeric_limits<intptr_t>::min();
        }
        intptr_t index[max_axes] = {0};
        intptr_t sample = 0;
        for (intptr_t i = 0; i < box; ++i) {
            if (window.footprint == nullptr || window.footprint[i] != 0) {
                intptr_t bytes = 0;
                for (int a = 0; a < ndim; ++a) {
                    const intptr_t offset = index[a] - (window.extent[a] / 2 + window.origin[a]);
                    plan->axis_offsets[static_cast<size_t>(sample * ndim + a)] = offset;
                    plan->lowest[a] = std::min(plan->lowest[a], offset);
                    plan->highest[a] = std::max(plan->highest[a], offset);
                    bytes += offset * plan->input.strides[a];
                }
                plan->byte_offsets[static_cast<size_t>(sample)] = bytes;
                plan->other_bytes[static_cast<size_t>(sample)] =
                    bytes - plan->axis_offsets[static_cast<size_t>(sample * ndim + plan->axis)] * plan->input.strides[plan->axis];
                ++sample;
            }
            int a = ndim - 1;
            while (a >= 0 && ++index[a] == window.extent[a]) index[a--] = 0;
        }
    }
    plan->middle = plan->length / 2;
    return filter_status::done;
}

// The gather road's mark for a sample's place that is the constant, beyond the array's edge.
constexpr intptr_t constant_across = std::numeric_limits<intptr_t>::min();

// The plan's end_offsets: the same for every line whose windows stay inside on the other axes.
filter_status plan_end_offsets(filter_plan *plan) {
    if (plan->line_road) return filter_status::done;
    const int ndim = plan->input.ndim, axis = plan->axis;
    const intptr_t length = plan->input.shape[axis], stride = plan->input.strides[axis];
    const intptr_t low = std::max<intptr_t>(0, -plan->lowest[axis]), high = std::max<intptr_t>(0, plan->highest[axis]);
    if (low + high > length) return filter_status::done;
    const intptr_t first_sample = std::max<intptr_t>(0, plan->middle - 3);
    const intptr_t samples = std::min(plan->length - 1, plan->middle + 3) - first_sample + 1;
    try {
        plan->end_offsets.resize(static_cast<size_t>(7 * (low + high)));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (intptr_t q = 0; q < low + high; ++q) {
        const intptr_t i = q < low ? q : length - high + (q - low);
        for (intptr_t s = 0; s < samples; ++s) {
            const size_t j = static_cast<size_t>(first_sample + s);
            const intptr_t k = on_line(*plan, i + plan->axis_offsets[j * static_cast<size_t>(ndim) + static_cast<size_t>(axis)]);
            plan->end_offsets[static_cast<size_t>(7 * q + s)] = k < 0 ? constant_across : plan->other_bytes[j] + k * stride;
        }
    }
    return filter_status::done;
}

// ---------------------------------------------------------------------------------------------
// The pieces, and where a line lies
// ---------------------------------------------------------------------------------------------

// No piece at all: an empty array, which needs no window planned, however large the window is.
void plan_no_pieces(filter_plan *plan) {
    plan->lines = plan->pieces_per_line = 0;
    plan->elements_per_piece = plan->lines_per_piece = 1;
}

void plan_pieces(filter_plan *plan) {
    const array_view &input = plan->input;
    intptr_t lines = 1;
    for (int a = 0; a < input.ndim; ++a) {
        if (a != plan->axis) lines *= input.shape[a];
    }
    const intptr_t line_length = input.shape[plan->axis];
    // A gathered window reads `length` samples: fewer elements to a piece for long windows, so
    // that a piece takes well under the poll's interval.
    intptr_t elements = piece_length;
    if (!plan->line_road) elements = std::max<intptr_t>(1, std::min<intptr_t>(piece_length, (1 << 20) / plan->length));
    // Bundles of lines by up to 1024 elements: a row of a bundle is a few cache lines of
    // neighbouring samples, and its scratch stays in the cache.
    const int across = plan->line_road ? across_axis(*plan) : gathered_across(*plan);
    if (across >= 0) elements = std::min<intptr_t>(elements, 1024);
    const intptr_t budget = elements;  // a piece's elements on a long line
    elements = plan->repeats ? line_length : std::min(elements, line_length);  // every run may cross the line
    plan->lines = lines;
    plan->elements_per_piece = elements;
    plan->pieces_per_line = (line_length + elements - 1) / elements;
    if (across >= 0) {
        // 64 lines to a bundle, or more where lines are short (a multiple of 64, so that each
        // bundle's part of a row starts as the row does), the whole row where that is no more than
        // four bundles (rather than a last bundle of a few lines), fewer where the window is long; a
        // bundle takes the place of several lines to a piece.
        plan->across = across;
        intptr_t bundle = std::max<intptr_t>(64, std::min<intptr_t>(1024, piece_length / elements));
        bundle -= bundle % 64;
        plan->bundle = input.shape[across] <= 4 * bundle ? input.shape[across] : bundle;
        if (plan->line_road) {
            plan->bundle = std::max<intptr_t>(1, std::min(plan->bundle, bundle_samples / bundle_apart(piece_total(*plan, elements))));
        }
        plan->bundles_per_row = (input.shape[across] + plan->bundle - 1) / plan->bundle;
        plan->lines_per_piece = 1;
    } else if (plan->pieces_per_line == 1) {
        // Several short lines to a piece, with no more work than a piece of a long line: the
        // samples its lines convert and extend on the line road, those its windows read on the
        // gather road (where the budget has counted them already).
        const intptr_t work = plan->line_road ? piece_total(*plan, budget) / piece_total(*plan, line_length)
                                              : budget / line_length;
        plan->lines_per_piece = std::max<intptr_t>(1, work);
    } else {
        plan->lines_per_piece = 1;
    }
    const int axis = plan->axis;
    const int rows = following_axis(*plan);
    // A window that reaches along the line leaves it at a few elements of each end; the lines'
    // other elements, a word of them or more, are still one stretch with their neighbours'.
    const intptr_t ends = std::max<intptr_t>(0, -plan->lowest[axis]) + std::max<intptr_t>(0, plan->highest[axis]);
    plan->run_lines = !plan->line_road && input.ndim >= 2 && plan->lines_per_piece > 1 &&
                      (ends == 0 || line_length - ends >= 64) && lines_follow(input, axis, rows) &&
                      lines_follow(plan->output, axis, rows);
    plan->short_lines = !plan->line_road && !plan->run_lines && input.ndim >= 2 && plan->lines_per_piece > 1 &&
                        line_length - (plan->highest[axis] - plan->lowest[axis]) < 64;
    if (plan->short_lines) {  // whole words of elements to a piece, where there are lines enough
        const intptr_t lines_to_a_word = 64 / std::gcd<intptr_t>(line_length, 64);
        if (plan->lines_per_piece >= lines_to_a_word) plan->lines_per_piece = plan->lines_per_piece / lines_to_a_word * lines_to_a_word;
    }
    plan->output_lines_follow = lines_run_on(*plan, plan->output);
}

// The line after `place`'s, as locate_line would give it: the index on the other axes counted
// on in the line order.
void next_line(const filter_plan &plan, line_place *place) {
    for (int k = plan.input.ndim - 1; k >= 0; --k) {
        const int axis = plan.line_order[k];
        if (axis == plan.axis) continue;
        place->input += plan.input.strides[axis];
        place->output += plan.output.strides[axis];
        if (++place->index[axis] < plan.input.shape[axis]) return;
        place->input -= place->index[axis] * plan.input.strides[axis];
        place->output -= place->index[axis] * plan.output.strides[axis];
        place->index[axis] = 0;
    }
}

line_place locate_line(const filter_plan &plan, intptr_t line) {
    line_place place;
    place.input = plan.input.data;
    place.output = plan.output.data;
    for (int k = plan.input.ndim - 1; k >= 0; --k) {
        const int axis = plan.line_order[k];
        place.index[axis] = 0;
        if (axis == plan.axis) continue;
        place.index[axis] = line % plan.input.shape[axis];
        line /= plan.input.shape[axis];
        place.input += place.index[axis] * plan.input.strides[axis];
        place.output += place.index[axis] * plan.output.strides[axis];
    }
    return place;
}

}  // namespace

}  // namespace peaks

#endif
