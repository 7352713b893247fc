// What a window's size asks of the plan before anything is allocated: the samples it holds,
// whether the gather road's tables for them fit in the machine's memory, and where a window so
// long that the mode's extension of its line repeats within it needs only a few periods of that.
#ifndef TALVOR_ARRAY_PEAKS_FILTER_WINDOW_BOUNDS_H
#define TALVOR_ARRAY_PEAKS_FILTER_WINDOW_BOUNDS_H

#include <limits>

#include <unistd.h>

#include "array_filter.h"

namespace peaks {

namespace {

bool has_elements(const array_view &view) {
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] == 0) return false;
    }
    return true;
}

// The window's samples: the whole box's, counted by its extents, or the footprint's marks, which
// lie in memory already.
intptr_t window_samples(const window_request &window, intptr_t box) {
    if (window.footprint == nullptr) return box;
    intptr_t count = 0;
    for (intptr_t i = 0; i < box; ++i) count += window.footprint[i] != 0;
    return count;
}

// The machine's memory in bytes (the most a process could ever hold without swapping).
intptr_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && pages <= std::numeric_limits<intptr_t>::max() / page) return intptr_t(pages) * page;
#endif
    return std::numeric_limits<intptr_t>::max();
}

// Whether `count` items of `bytes_each` bytes fit in the machine's memory. The system promises
// far more than it has and ends the process once the promised pages are cleared, so a table that
// could never be held is refused at once rather than allocated.
bool fits_in_memory(intptr_t count, intptr_t bytes_each) {
    static const intptr_t memory = physical_memory();
    return count <= memory / bytes_each;
}

// What the gather road holds for each sample of the window, in words: the plan's offsets (in bytes,
// on every axis, and in bytes on the axes but the line's), and each worker's gathered window and
// the places of its samples across the line.
intptr_t plan_words_per_sample(int ndim) { return 2 + ndim; }
constexpr intptr_t scratch_words_per_sample = 2;

// The period of the extension of an axis of `length` samples, where the mode repeats it over the
// whole of it, the axis included: 2 length (reflect), 2 length - 2 (mirror; 1 on an axis of one
// sample), length (wrap); 0 for nearest and constant, which are constant beyond the ends instead.
intptr_t extension_period(boundary mode, intptr_t length) {
    switch (mode) {
    case boundary::reflect: return 2 * length;
    case boundary::mirror: return length == 1 ? 1 : 2 * length - 2;
    case boundary::wrap: return length;
    default: return 0;
    }
}

// Whether a window of `length` samples along a line of `line` samples is longer than the line with
// a few periods of its extension (or two samples of it, where it is constant), and so is decided
// from the runs of those (repeating_verdict_bits): then the reach it needs before and after the
// line, 2 and 3 periods (2 and 2 where constant).
bool repeating_reach(boundary mode, intptr_t line, intptr_t length, intptr_t *low, intptr_t *high) {
    const intptr_t period = extension_period(mode, line);
    const intptr_t before = period ? 2 * period : 2, after = period ? 3 * period : 2;
    if (line > std::numeric_limits<intptr_t>::max() / 16 || length <= line + before + after) return false;
    *low = before;
    *high = after;
    return true;
}

}  // namespace

}  // namespace peaks

#endif
