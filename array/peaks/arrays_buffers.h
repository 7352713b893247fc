// The arrays that filter() reads and writes, taken from the caller's objects and described to the
// whole-array filter: new-style buffers as their exporters lay them out, and on 2 the old-style
// buffer of an array.array of doubles.
#ifndef TALVOR_ARRAY_PEAKS_ARRAYS_BUFFERS_H
#define TALVOR_ARRAY_PEAKS_ARRAYS_BUFFERS_H

#include "array_filter.h"
#include "host.h"

// A new-style buffer, held until the holder goes.
class held_buffer {
public:
    held_buffer() = default;
    ~held_buffer();
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;

    // PyObject_GetBuffer with these flags; false with the exporter's exception pending.
    bool get(PyObject *object, int flags);
    const Py_buffer &buffer() const { return buffer_; }

private:
    Py_buffer buffer_;
    bool held_ = false;
};

// One array argument of filter(), taken for the call. A new-style buffer is pinned until the
// holder goes, and is read or written where it lies, without the interpreter lock. An old-style
// one (an array.array of typecode 'd' on 2) is pinned by nothing: it is read or written where it
// lies too, but with the lock held, and only while no Python code runs, since any that runs (a
// signal handler, or another thread while one does) may resize the array and move or free its
// memory. So after any such code, and before the filter goes on, still_in_place asks whether the
// array's samples still lie where they were taken, as many of them.
class filter_array {
public:
    filter_array() = default;
    filter_array(const filter_array &) = delete;
    filter_array &operator=(const filter_array &) = delete;

    // Takes object as the argument called name (kept, a literal), for reading or for writing,
    // and checks its layout and element type; false with an exception pending.
    bool take(PyObject *object, const char *name, bool writable);
    const peaks::array_view &view() const { return view_; }
    bool is_old_style() const { return static_cast<bool>(array_); }
    // True for a new-style buffer, and for an old-style one whose samples lie where and as many as
    // when it was taken. Otherwise false with a RuntimeError pending that names the argument and
    // ends with `consequence`, what became of the output (or with the host's exception).
    bool still_in_place(const char *consequence) const;

private:
    bool take_new_style(PyObject *object, const char *name, bool writable);
    bool take_old_style(PyObject *object, bool writable);

    held_buffer buffer_;
    owned_ref array_;  // an old-style array
    const char *name_ = nullptr;
    bool writable_ = false;
    Py_ssize_t size_ = 0;  // an old-style array's, in bytes
    peaks::array_view view_ = {};
};

// The footprint, a new-style buffer of bytes in C order, nonzero where the sample is in the
// window. Takes object and checks its format, layout and size against a window of `samples`
// samples (that it takes a sample at all is the filter's to check); false with an exception
// pending. The bytes stay valid while the holder lives.
bool take_footprint(PyObject *object, intptr_t samples, held_buffer &holder);

#endif
