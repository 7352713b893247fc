// The whole-array filter's entry points, and the workers and pieces they run. The engine is this
// one translation unit: its rooms, included below in the order of array_filter.md, keep their
// functions internal to it (and the AVX2 forms with them). How the array is walked, and why, is
// in array_filter.md. What holds throughout:
//   - a window is the footprint's samples in C order, as doubles, the array's ends extended by the
//     mode, and its verdict is the kernel's;
//   - every element is written by exactly one piece, so the result is the same for every number
//     of workers;
//   - nothing is written before the plan and every worker's scratch exist.
#include "array_filter.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "filter_choices.h"
#include "filter_gather_road.h"
#include "filter_line_road.h"
#include "filter_plan.h"
#include "filter_samples.h"
#include "filter_short_lines.h"

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------------------------

// Where a word's verdicts are final once it is made, the words go into the output as they are
// made, so that its stores drain while the next words are worked out.
void line_piece(const filter_plan &plan, const line_place &place, intptr_t first, intptr_t count, scratch &work) {
    const double *samples = piece_samples(plan, place.input, first, count, work.samples.data());
    const intptr_t stride = plan.output.strides[plan.axis];
    char *out = place.output + first * stride;
    const word_sink sink = {plan.forms.words_are_verdicts ? word_store_at(plan.forms.stores, out) : nullptr, out, 64 * stride};
    line_verdict_bits(plan, samples, count, work, sink);
    const intptr_t stored = sink.store ? count / 64 * 64 : 0;
    store_verdict_bits(plan, out + stored * stride, count - stored, work.verdict_words.data() + stored / 64);
}

// A stretch of a bundle of neighbouring lines, each line's verdicts as line_piece makes them; the
// samples are read and the verdicts written a row of the bundle at a time.
void bundle_piece(const filter_plan &plan, const line_place &place, intptr_t lines, intptr_t first, intptr_t count,
                  scratch &work) {
    const intptr_t total = count + plan.length - 1, apart = bundle_apart(total), words = count / 64 + 1;
    double *samples = work.samples.data();
    plan.forms.fill_bundle(plan, place.input, lines, first - plan.before, total, samples, apart);
    uint64_t *bits = work.bundle_words.data();
    for (intptr_t b = 0; b < lines; ++b) {
        line_verdict_bits(plan, samples + b * apart, count, work, {});
        std::copy(work.verdict_words.begin(), work.verdict_words.begin() + words, bits + b * words);
    }
    const intptr_t stride = plan.output.strides[plan.axis], step = plan.output.strides[plan.across];
    const auto verdict = [&](intptr_t b, intptr_t j) { return (bits[b * words + (j >> 6)] >> (j & 63)) & 1; };
    char *out = place.output + first * stride;
    const bool far = std::abs(stride) >= rows_apart;
    for (intptr_t j = 0; j < count; ++j, out += stride) {
        if (far && j + rows_ahead < count) prefetch_row(out + rows_ahead * stride, (lines - 1) * step, true);
        if (plan.output.type == sample_type::float64) {  // straight from the bits, as most outputs are
            for (intptr_t b = 0; b < lines; ++b) {
                std::memcpy(out + b * step, verdicts_of_nibble.values[verdict(b, j)], sizeof(double));
            }
            continue;
        }
        uint64_t *row = work.row_words.data();  // the row's verdicts, a bit for each line of the bundle
        for (intptr_t w = 0; w * 64 < lines; ++w) row[w] = 0;
        for (intptr_t b = 0; b < lines; ++b) row[b >> 6] |= verdict(b, j) << (b & 63);
        plan.forms.store_bits(out, step, row, lines);
    }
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
    const uint64_t *bits = work.verdict_words.data();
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

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

// A piece is a stretch of one line, of a bundle of lines, or several whole lines where lines are
// short.
intptr_t piece_count(const filter_plan &plan) {
    if (plan.across >= 0) return plan.lines / plan.input.shape[plan.across] * plan.bundles_per_row * plan.pieces_per_line;
    return (plan.lines + plan.lines_per_piece - 1) / plan.lines_per_piece * plan.pieces_per_line;
}

void run_piece(const filter_plan &plan, intptr_t piece, scratch &work) {
    const intptr_t group = piece / plan.pieces_per_line;
    const intptr_t first = (piece % plan.pieces_per_line) * plan.elements_per_piece;
    const intptr_t count = std::min(plan.elements_per_piece, plan.input.shape[plan.axis] - first);
    if (plan.across >= 0) {
        const intptr_t row = group / plan.bundles_per_row, in_row = group % plan.bundles_per_row * plan.bundle;
        const intptr_t lines = std::min(plan.bundle, plan.input.shape[plan.across] - in_row);
        return bundle_piece(plan, locate_line(plan, row * plan.input.shape[plan.across] + in_row), lines, first, count, work);
    }
    const intptr_t last_line = std::min(plan.lines, (group + 1) * plan.lines_per_piece);
    if (plan.run_lines) return gather_lines(plan, group * plan.lines_per_piece, last_line, work);
    line_place place = locate_line(plan, group * plan.lines_per_piece);
    if (plan.short_lines) {
        return short_lines_piece(plan, place, group * plan.lines_per_piece, last_line - group * plan.lines_per_piece, work);
    }
    for (intptr_t line = group * plan.lines_per_piece; line < last_line; ++line, next_line(plan, &place)) {
        (plan.line_road ? line_piece : gather_piece)(plan, place, first, count, work);
    }
}

struct shared_run {
    const filter_plan *plan;
    intptr_t pieces;
    std::atomic<intptr_t> next{0};
    std::atomic<bool> stop{false};
};

constexpr auto poll_interval = std::chrono::milliseconds(20);

// Claims pieces until none is left or the run is stopped. Only the caller's thread polls.
void work_on(shared_run &run, scratch &work, bool (*poll)(void *), void *context) {
    auto polled = std::chrono::steady_clock::now();
    while (!run.stop.load(std::memory_order_relaxed)) {
        const intptr_t piece = run.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= run.pieces) return;
        run_piece(*run.plan, piece, work);
        if (poll != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - polled >= poll_interval) {
                polled = now;
                if (poll(context)) run.stop.store(true, std::memory_order_relaxed);
            }
        }
    }
}

constexpr int most_threads = 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------------------------

bool sample_type_of_format(const char *format, intptr_t itemsize, sample_type *type) {
    if (format == nullptr) format = "B";  // the buffer protocol's default: unsigned bytes
    // Native byte order only; '<' or '>' names it where it is the host's.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const char native_order = '>';
#else
    const char native_order = '<';
#endif
    if (*format == '@' || *format == '=' || *format == native_order) ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    const bool is_signed = std::strchr("bhilqn", format[0]) != nullptr;
    const bool is_unsigned = std::strchr("BHILQN", format[0]) != nullptr;
    if (is_signed || is_unsigned) {
        // The letter says signed or not; the item's size says how wide (a C long is 4 or 8).
        const sample_type widths[2][4] = {{sample_type::int8, sample_type::int16, sample_type::int32, sample_type::int64},
                                          {sample_type::uint8, sample_type::uint16, sample_type::uint32, sample_type::uint64}};
        const int width = itemsize == 1 ? 0 : itemsize == 2 ? 1 : itemsize == 4 ? 2 : itemsize == 8 ? 3 : -1;
        if (width < 0) return false;
        *type = widths[is_unsigned][width];
    } else {
        switch (format[0]) {
        case '?': *type = sample_type::boolean; break;
        case 'e': *type = sample_type::float16; break;
        case 'f': *type = sample_type::float32; break;
        case 'd': *type = sample_type::float64; break;
        case 'g': *type = sample_type::long_double; break;
        default: return false;
        }
    }
    return size_of(*type) == itemsize;
}

intptr_t size_of(sample_type type) {
    switch (type) {
    case sample_type::boolean:
    case sample_type::int8:
    case sample_type::uint8: return 1;
    case sample_type::int16:
    case sample_type::uint16:
    case sample_type::float16: return 2;
    case sample_type::int32:
    case sample_type::uint32:
    case sample_type::float32: return 4;
    case sample_type::int64:
    case sample_type::uint64:
    case sample_type::float64: return 8;
    case sample_type::long_double: return sizeof(long double);
    }
    return 0;
}

bool boundary_of_name(const char *name, boundary *mode) {
    const struct {
        const char *name;
        boundary mode;
    } names[] = {{"reflect", boundary::reflect}, {"mirror", boundary::mirror}, {"nearest", boundary::nearest},
                 {"wrap", boundary::wrap},       {"constant", boundary::constant}};
    for (const auto &entry : names) {
        if (std::strcmp(name, entry.name) == 0) {
            *mode = entry.mode;
            return true;
        }
    }
    return false;
}

filter_status make_filter_plan(const array_view &input, const array_view &output, const window_request &window,
                               boundary mode, double cval, const kernel_params &params, filter_plan **made) {
    *made = nullptr;
    if (!checked_request(input, output, window)) return filter_status::bad_request;
    const intptr_t box = box_size(window, input.ndim);
    if (box < 0) return filter_status::no_memory;
    filter_plan *plan = new (std::nothrow) filter_plan;
    if (plan == nullptr) return filter_status::no_memory;
    plan->input = input;
    plan->output = output;
    plan->mode = mode;
    plan->cval = cval;
    plan->params = params;
    intptr_t low, high;
    byte_extent(output, &low, &high);
    plan->stream_output = high - low >= streamed_output_bytes;
    // The copy comes first: the gather road's offsets are in the bytes of the input it reads.
    filter_status status = share_memory(input, output) ? copy_shared_input(plan) : filter_status::done;
    if (status == filter_status::done) status = plan_window(plan, window, box);
    if (status == filter_status::done) {
        plan_pieces(plan);
        if (plan->lines > 0) status = plan_ends(plan);
        if (plan->lines > 0 && status == filter_status::done) status = plan_short_offsets(plan);
    }
    if (status == filter_status::done) choose_forms(plan);
    if (status != filter_status::done) {
        delete plan;
        return status;
    }
    *made = plan;
    return filter_status::done;
}

void free_filter_plan(filter_plan *plan) { delete plan; }

filter_status run_filter_plan(const filter_plan &plan, int workers, bool (*poll)(void *), void *context) {
    const intptr_t pieces = piece_count(plan);
    if (pieces == 0) return filter_status::done;
    const int threads = static_cast<int>(std::min<intptr_t>({std::max(workers, 1), pieces, most_threads}));
    std::vector<scratch> scratches;
    try {
        scratches.resize(static_cast<size_t>(threads));
    } catch (const std::exception &) {
        return filter_status::no_memory;
    }
    for (scratch &work : scratches) {
        if (!make_scratch(plan, &work)) return filter_status::no_memory;
    }
    shared_run run;
    run.plan = &plan;
    run.pieces = pieces;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) {
            helpers.emplace_back(work_on, std::ref(run), std::ref(scratches[static_cast<size_t>(t)]), nullptr, nullptr);
        }
    } catch (const std::exception &) {
        // Fewer threads than asked for: those that started and the caller's share the pieces.
    }
    work_on(run, scratches[0], poll, context);
    for (std::thread &helper : helpers) helper.join();
    return run.stop.load() ? filter_status::stopped : filter_status::done;
}

}  // namespace peaks
