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
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "filter_bundles.h"
#include "filter_choices.h"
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

// ---------------------------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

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

struct shared_run {
    const filter_plan *plan;
    intptr_t pieces;
    std::atomic<intptr_t> next{0};
    std::atomic<bool> stop{false};
    // For a poll alone: while `pausing`, the helpers wait between pieces. `working` counts the
    // helpers not yet done and `waiting` those that wait; both change under `gate`, and every
    // change is told on `changed`.
    std::atomic<bool> pausing{false};
    std::mutex gate;
    std::condition_variable changed;
    int working = 0, waiting = 0;
};

constexpr auto poll_interval = std::chrono::milliseconds(20);

// A helper's side of a poll alone: it waits, between two pieces, until the poll is over.
void wait_out_poll(shared_run &run) {
    std::unique_lock<std::mutex> lock(run.gate);
    ++run.waiting;
    run.changed.notify_all();
    run.changed.wait(lock, [&] { return !run.pausing.load(std::memory_order_relaxed); });
    --run.waiting;
}

// The caller's poll, which stops the run when it returns true. Alone, it runs only once every
// helper at work waits between pieces, and they go on (or see the stop) when it is over: the
// gate orders their pieces before the poll and the poll before their next pieces.
void poll_now(shared_run &run, bool (*poll)(void *), void *context, bool alone) {
    if (!alone) {
        if (poll(context)) run.stop.store(true, std::memory_order_relaxed);
        return;
    }
    std::unique_lock<std::mutex> lock(run.gate);
    run.pausing.store(true, std::memory_order_relaxed);
    run.changed.wait(lock, [&] { return run.waiting == run.working; });
    if (poll(context)) run.stop.store(true, std::memory_order_relaxed);
    run.pausing.store(false, std::memory_order_relaxed);
    lock.unlock();
    run.changed.notify_all();
}

// Claims pieces until none is left or the run is stopped. Only the caller's thread polls; the
// helpers (poll null) wait between pieces while it polls alone.
void work_on(shared_run &run, scratch &work, bool (*poll)(void *), void *context, bool alone) {
    auto polled = std::chrono::steady_clock::now();
    while (!run.stop.load(std::memory_order_relaxed)) {
        if (poll == nullptr && run.pausing.load(std::memory_order_relaxed)) {
            wait_out_poll(run);
            continue;
        }
        const intptr_t piece = run.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= run.pieces) break;
        run_piece(*run.plan, piece, work);
        end_streamed_stores(*run.plan);
        if (poll != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - polled >= poll_interval) {
                polled = now;
                poll_now(run, poll, context, alone);
            }
        }
    }
}

// A helper thread: it works on the run's pieces, then counts itself out.
void help(shared_run &run, scratch &work) {
    work_on(run, work, nullptr, nullptr, false);
    {
        std::lock_guard<std::mutex> lock(run.gate);
        --run.working;
    }
    run.changed.notify_all();
}

constexpr int most_threads = 1024;

// No more workers than memory holds, on the gather road, where each holds a window beside the
// plan's offsets (the plan has made sure of one); the result is the same for any number.
int threads_that_fit(const filter_plan &plan, int threads) {
    if (plan.line_road) return threads;
    const intptr_t plan_words = plan_words_per_sample(plan.input.ndim);
    while (threads > 1 && !fits_in_memory(plan.length, (plan_words + threads * scratch_words_per_sample) *
                                                           intptr_t(sizeof(intptr_t)))) {
        --threads;
    }
    return threads;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------------------------

bool sample_type_of_format(const char *format, intptr_t itemsize, sample_type *type) {
    if (format == nullptr) format = "B";  // the buffer protocol's default: unsigned bytes
    // Native byte order only; '<' or '>' names it where it is the host's, and '^' is native order
    // without alignment (a packed field, a view at any byte): every sample is read and every
    // verdict written by a copy of its bytes, wherever it lies.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const char native_order = '>';
#else
    const char native_order = '<';
#endif
    if (*format == '@' || *format == '=' || *format == '^' || *format == native_order) ++format;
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

intptr_t size_of(sample_type type) { return bytes_of(type); }

filter_status make_filter_plan(const array_view &input, const array_view &output, const window_request &window,
                               boundary mode, double cval, const kernel_params &params, filter_plan **made) {
    *made = nullptr;
    if (!checked_request(input, output, window)) return filter_status::bad_request;
    // A box too large to count has no footprint: no such footprint could lie in memory.
    const intptr_t box = box_size(window, input.ndim);
    const intptr_t samples = box < 0 ? box : window_samples(window, box);
    if (samples == 0) return filter_status::bad_request;
    if (box < 0 && has_elements(input)) return filter_status::no_memory;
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
    if (!has_elements(input)) {
        plan_no_pieces(plan);
    } else {
        if (status == filter_status::done) status = plan_window(plan, window, box, samples);
        if (status == filter_status::done) {
            plan_pieces(plan);
            status = plan_ends(plan);
        }
        if (status == filter_status::done) status = plan_tiny_lines(plan);
        if (status == filter_status::done) status = plan_packed_lines(plan);
        if (status == filter_status::done) status = plan_short_offsets(plan);
        if (status == filter_status::done) status = plan_end_offsets(plan);
        if (status == filter_status::done) choose_forms(plan);
    }
    if (status != filter_status::done) {
        delete plan;
        return status;
    }
    *made = plan;
    return filter_status::done;
}

void free_filter_plan(filter_plan *plan) { delete plan; }

filter_status run_filter_plan(const filter_plan &plan, int workers, bool (*poll)(void *), void *context,
                              bool poll_alone) {
    const intptr_t pieces = piece_count(plan);
    if (pieces == 0) return filter_status::done;
    const int threads =
        threads_that_fit(plan, static_cast<int>(std::min<intptr_t>({std::max(workers, 1), pieces, most_threads})));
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
            helpers.emplace_back(help, std::ref(run), std::ref(scratches[static_cast<size_t>(t)]));
            // Counted in once started: it may be done, and counted out, already; the count is
            // whole again before the caller's first poll.
            std::lock_guard<std::mutex> lock(run.gate);
            ++run.working;
        }
    } catch (const std::exception &) {
        // Fewer threads than asked for: those that started and the caller's share the pieces.
    }
    work_on(run, scratches[0], poll, context, poll_alone);
    for (std::thread &helper : helpers) helper.join();
    return run.stop.load() ? filter_status::stopped : filter_status::done;
}

}  // namespace peaks
