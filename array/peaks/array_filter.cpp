// The whole-array filter's entry points, and the workers that run its pieces (filter_pieces.h). The engine is this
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
#include "filter_pieces.h"
#include "filter_plan.h"
#include "filter_samples.h"
#include "filter_short_lines.h"
#include "filter_tiny_lines.h"

namespace peaks {

namespace {

// ---------------------------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------------------------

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
