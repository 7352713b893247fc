// What the plan chooses once, when it is made, and keeps for every run and piece (plan_forms in
// filter_plan.h): the processor's instruction set, asked once; the line road's words for the
// window's sides; the gather road's pieces for the window's length and the input's type; the
// stores for the output's type and layout; and the tolerance, the one reading of fpeak.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_CHOICES_H
#define TALVOR_ARRAY_PEAKS_FILTER_CHOICES_H

#include <array>
#include <utility>

#include "filter_avx2.h"
#include "filter_bundles.h"
#include "filter_gather_road.h"
#include "filter_line_road.h"
#include "filter_packed_lines.h"
#include "filter_short_lines.h"
#include "filter_tiny_lines.h"

namespace peaks {

namespace {

// A window's samples on each side of the middle within its seven middle samples: 0 to 3 each.
template <int on_left, int on_right>
struct sides {
    static constexpr int left = on_left, right = on_right;
};

// form(sides<left, right>{}) for every left and right from 0 to 3, at [4 left + right].
template <typename form_of, std::size_t... k>
auto forms_by_sides(form_of form, std::index_sequence<k...>) {
    return std::array<decltype(form(sides<0, 0>{})), sizeof...(k)>{form(sides<int(k / 4), int(k % 4)>{})...};
}

template <typename form_of>
auto form_for_sides(form_of form, int left, int right) {
    return forms_by_sides(form, std::make_index_sequence<16>{})[static_cast<size_t>(4 * left + right)];
}

// A tiny line's length (1 to tiny_longest), whether the mode has the constant, and whether the
// lines are read one after another: form(tiny_line<...>{}) for each, at [tiny_form_at(plan)].
template <int line_length, bool has_constant, bool in_rows>
struct tiny_line {
    static constexpr int length = line_length;
    static constexpr bool constant = has_constant, rows = in_rows;
};

template <typename form_of, std::size_t... k>
auto forms_by_tiny_line(form_of form, std::index_sequence<k...>) {
    return std::array<decltype(form(tiny_line<1, false, false>{})), sizeof...(k)>{
        form(tiny_line<int(k / 4) + 1, (k & 2) != 0, (k & 1) != 0>{})...};
}

inline size_t tiny_form_at(const filter_plan &plan) {
    const intptr_t length = plan.tiny ? plan.input.shape[plan.axis] : 1;
    return static_cast<size_t>(4 * (length - 1) + 2 * (plan.mode == boundary::constant) + plan.tiny_rows);
}

#if TALVOR_AVX2_MARKS
// The gather road's strips' form for the window's sides and the widest plateau admitted within
// them: each width from 0 to left + right, at [widest].
template <int left, int right, std::size_t... widths>
auto strip_forms_by_width(std::index_sequence<widths...>) {
    return std::array<decltype(plan_forms::seven_strip_bits), sizeof...(widths)>{
        seven_strip_bits_avx2<left, right, int(widths)>...};
}
#endif

// The gather road's piece for windows of `length` samples, shortest_wide for that many or more.
template <sample_type type, std::size_t... lengths>
auto gather_piece_for(intptr_t length, std::index_sequence<lengths...>) {
    constexpr decltype(plan_forms::gather_piece) pieces[] = {gather_stretch<type, intptr_t(lengths) + 1>...};
    return pieces[std::min(length, shortest_wide) - 1];
}

// The gather road's run of lines for windows of `length` samples, as gather_piece_for.
template <sample_type type, std::size_t... lengths>
auto gather_run_for(intptr_t length, std::index_sequence<lengths...>) {
    constexpr decltype(plan_forms::gather_run) runs[] = {gather_run<type, intptr_t(lengths) + 1>...};
    return runs[std::min(length, shortest_wide) - 1];
}

// The stores for whole words of verdicts into the output's elements `stride` bytes apart, where
// they lie side by side (none for a long double, whose verdicts go one at a time); a streamed
// store lies on its width (a nibble's four values, or 16 bytes where that is more).
template <sample_type type>
word_stores word_stores_for(intptr_t stride, bool streamed) {
    word_stores stores;
    if constexpr (type != sample_type::long_double) {
        if (stride != size_of(type)) return stores;
        const word_store store = streamed ? store_word_as<type, true> : store_word_as<type, false>;
        const intptr_t width = streamed ? std::min<intptr_t>(16, 4 * size_of(type)) : 1;
        stores = {store, store, static_cast<uintptr_t>(width), store_word_as<type, false>};
    }
    return stores;
}

// A bundle's rows are streamed where the output is, but for bundles whose part of a row ends
// within a word: its last elements' plain stores would meet the next part's streamed ones in
// the same cache lines.
bool rows_streamed(const filter_plan &plan) { return plan.stream_output && plan.bundle % 64 == 0; }

#if TALVOR_AVX2_MARKS
// The AVX2 forms of word_stores_for's stores: doubles four to a store; streamed, on 32 bytes, or
// 16 past them with a store of two at each end of the word. Bytes 32 to a store; streamed, off 32
// bytes, a nibble's four to a store as before.
word_stores wider_stores(const filter_plan &plan, word_stores stores, bool streamed) {
    if (plan.output.type == sample_type::float64 && stores.on_32) {
        stores = {streamed ? store_word_avx2<true, 0> : store_word_avx2<false, 0>,
                  streamed ? store_word_avx2<true, 2> : store_word_avx2<false, 0>, streamed ? uintptr_t(16) : 1,
                  store_word_avx2<false, 0>};
    }
    if (size_of(plan.output.type) == 1 && stores.on_32) {
        stores.on_32 = streamed ? store_word_bytes_avx2<true> : store_word_bytes_avx2<false>;
        if (!streamed) stores.off_32 = store_word_bytes_avx2<false>;
        stores.unaligned = store_word_bytes_avx2<false>;
    }
    return stores;
}
#endif

// rows_verdicts and run_of_rows_verdicts for a window of `reach` pairs on its longer side.
template <std::size_t... reaches>
auto rows_verdicts_for(int reach, std::index_sequence<reaches...>) {
    constexpr decltype(plan_forms::rows_verdicts) forms[] = {rows_verdicts<int(reaches)>...};
    return forms[reach];
}

template <std::size_t... reaches>
auto run_of_rows_verdicts_for(int reach, std::index_sequence<reaches...>) {
    constexpr decltype(plan_forms::run_of_rows_verdicts) forms[] = {run_of_rows_verdicts<int(reaches)>...};
    return forms[reach];
}

void choose_forms(filter_plan *plan) {
    plan_forms &forms = plan->forms;
    const intptr_t length = plan->length, middle = plan->middle;
    const int left = static_cast<int>(std::min<intptr_t>(middle, 3));
    const int right = static_cast<int>(std::min<intptr_t>(length - 1 - middle, 3));
    forms.tolerance = plateau_tolerance(plan->params.fpeak);
    forms.line_words = form_for_sides([](auto s) { return seven_sample_words<s.left, s.right>; }, left, right);
    forms.words_read_marks = true;
    // A repeating window's verdicts are made a whole line at a time (repeating_verdict_bits), never
    // a word at a time into the output.
    forms.words_are_verdicts = length < 8 && !plan->repeats;
    with_sample_type(plan->input.type, [&](auto type) {
        forms.fill_samples = fill_samples<type.value>;
        forms.fill_bundle = fill_bundle<type.value>;
        forms.convert_run = convert_run<type.value>;
        forms.fill_packed = fill_packed<type.value>;
        forms.gather_piece = gather_piece_for<type.value>(length, std::make_index_sequence<shortest_wide>{});
        forms.gather_run = gather_run_for<type.value>(length, std::make_index_sequence<shortest_wide>{});
        forms.gather_short = gather_short_lines<type.value>;
    });
    // Rows as strips, where a bundle's rows are 64 lines or more and the window short enough (and
    // the bundle's rows are the input's, not the output's alone).
    const int reach = static_cast<int>(std::max(middle, length - 1 - middle));
    const bool input_rows = plan->line_road && plan->across >= 0 && lies_apart(plan->input, plan->axis);
    if (input_rows && !plan->repeats && plan->bundle >= 64 && reach <= rows_reach_longest) {
        forms.rows_verdicts = rows_verdicts_for(reach, std::make_index_sequence<rows_reach_longest + 1>{});
    }
    // And rows of fewer lines that follow one another, whole rows to a bundle, as one run.
    if (input_rows && !plan->repeats && plan->bundle < 64 && plan->bundle == plan->input.shape[plan->across] &&
        reach <= rows_reach_longest && lines_follow(plan->input, plan->across, plan->axis) &&
        lines_follow(plan->output, plan->across, plan->axis)) {
        forms.run_of_rows_verdicts = run_of_rows_verdicts_for(reach, std::make_index_sequence<rows_reach_longest + 1>{});
    }
    forms.bits_set = bits_set;
    forms.keep_run_verdicts = keep_run_verdicts;
    forms.bundle_row_bits = bundle_row_bits;
    with_sample_type(plan->output.type, [&](auto type) {
        forms.store_bits = store_bits<type.value>;
        // Backwards, store_verdict_bits reverses the bits and stores them forwards with these.
        forms.stores = word_stores_for<type.value>(std::abs(plan->output.strides[plan->axis]), plan->stream_output);
        forms.store_bundle = store_bundle<type.value>;
        forms.store_row = store_row<type.value>;
        if (plan->across >= 0) forms.row_stores = word_stores_for<type.value>(plan->output.strides[plan->across], rows_streamed(*plan));
        forms.tiny_row_stores = plan->tiny_next < 0 ? word_stores{}
            : word_stores_for<type.value>(plan->output.strides[plan->tiny_next], plan->stream_output);
    });
    // Tiny lines' verdicts for the line's length, with the constant or without.
    const auto tiny_form_for = [&](auto form) {
        return forms_by_tiny_line(form, std::make_index_sequence<4 * tiny_longest>{})[tiny_form_at(*plan)];
    };
    forms.tiny_verdicts = tiny_form_for([](auto line) { return tiny_verdicts<line.length, line.constant, line.rows>; });
    forms.tiny_stretch_bits = tiny_stretch_bits;
    forms.tiny_row_bits = tiny_row_bits;
#if TALVOR_AVX2_MARKS
    if (have_popcnt()) forms.bits_set = bits_set_popcnt;
    if (have_bmi2()) {
        forms.keep_run_verdicts = keep_run_verdicts_bmi2;
        forms.bundle_row_bits = bundle_row_bits_bmi2;
        forms.tiny_stretch_bits = tiny_stretch_bits_bmi2;
    }
    if (!have_avx2()) return;
    forms.tiny_verdicts = tiny_form_for([](auto line) { return tiny_verdicts_avx2<line.length, line.constant, line.rows>; });
    forms.tiny_row_bits = tiny_row_bits_avx2;
    // Lines of up to four doubles side by side, in slots of up to eight samples.
    if (plan->packed_lines > 1 && plan->input.type == sample_type::float64 &&
        plan->input.strides[plan->axis] == sizeof(double) && plan->input.shape[plan->axis] <= 4 && packed_slot(*plan) <= 8) {
        forms.fill_packed = fill_packed_narrow_avx2;
    }
    forms.mark_64_pairs = mark_64_pairs_avx2;
    forms.mark_64_low = mark_64_low_avx2;
    forms.admitted_64 = admitted_64_avx2;
    with_sample_type(plan->input.type, [&](auto type) {
        if constexpr (widened_avx2(type.value)) forms.convert_run = convert_run_avx2<type.value>;
    });
    with_sample_type(plan->input.type, [&](auto type) { forms.fill_bundle = fill_bundle_avx2<type.value>; });
    const int widest = std::clamp(forms.tolerance, 0, left + right);  // any form where it is negative
    forms.seven_strip_bits = form_for_sides(
        [widest](auto s) {
            return strip_forms_by_width<s.left, s.right>(std::make_index_sequence<s.left + s.right + 1>{})[
                static_cast<size_t>(std::min(widest, s.left + s.right))];
        },
        left, right);
    // The line road's marks in registers. Centred windows of eight to seventeen samples take
    // every pair of the window in their words where that pays (filter_avx2.h): windows of eight
    // or nine samples, and longer ones where the tolerance admits a plateau of two pairs or more.
    forms.words_read_marks = false;
    forms.line_words = form_for_sides([](auto s) { return seven_sample_words_avx2<s.left, s.right>; }, left, right);
    if (length >= 8 && length <= 17 && (length <= 9 || forms.tolerance >= 2) && !plan->repeats) {
        constexpr decltype(plan_forms::line_words) whole_window_words[10] = {
            whole_window_words_avx2<4, 3>, whole_window_words_avx2<4, 4>, whole_window_words_avx2<5, 4>,
            whole_window_words_avx2<5, 5>, whole_window_words_avx2<6, 5>, whole_window_words_avx2<6, 6>,
            whole_window_words_avx2<7, 6>, whole_window_words_avx2<7, 7>, whole_window_words_avx2<8, 7>,
            whole_window_words_avx2<8, 8>,
        };
        forms.line_words = whole_window_words[length - 8];
        forms.words_are_verdicts = true;
    }
    // Longer ones where the tolerance admits such plateaus take the nine middle samples' pairs,
    // and their survivors walk on.
    if (length > 17 && forms.tolerance >= 2 && !plan->repeats) forms.line_words = nine_sample_words_avx2;
    forms.stores = wider_stores(*plan, forms.stores, plan->stream_output);
    forms.row_stores = wider_stores(*plan, forms.row_stores, rows_streamed(*plan));
    forms.tiny_row_stores = wider_stores(*plan, forms.tiny_row_stores, plan->stream_output);
#endif
}

}  // namespace

}  // namespace peaks

#endif
