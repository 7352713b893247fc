// The arrays that filter() reads and writes, taken from the caller's objects and described to the
// whole-array filter: new-style buffers as their exporters lay them out, and on 2 the old-style
// buffer of an array.array of doubles, through a copy of the module's own.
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

// One array argument of filter(), taken for the call. A new-style buffer is read or written where
// it lies, without the interpreter lock. An old-style one (an array.array of typecode 'd' on 2) is
// pinned by nothing, so the filter works on a copy instead, which write_back puts into the array
// once the filter is done; the interpreter lock stays held meanwhile.
class filter_array {
public:
    filter_array() = default;
    ~filter_array();
    filter_array(const filter_array &) = delete;
    filter_array &operator=(const filter_array &) = delete;

    // Takes object as the argument called name, for reading or for writing, and checks its
    // layout and element type; false with an exception pending.
    bool take(PyObject *object, const char *name, bool writable);
    const peaks::array_view &view() const { return view_; }
    bool is_old_style() const { return copy_ != nullptr; }
    // The copy of an old-style output into its array; false with an exception pending when the
    // array no longer has the size it had when it was taken.
    bool write_back();

private:
    bool take_new_style(PyObject *object, const char *name, bool writable);
    bool take_old_style(PyObject *object, bool writable);

    held_buffer buffer_;
    owned_ref array_;  // an old-style array
    char *copy_ = nullptr;
    Py_ssize_t copy_size_ = 0;
    peaks::array_view view_ = {};
};

// The footprint, a new-style buffer of bytes in C order, nonzero where the sample is in the
// window. Takes object and checks its format, layout and size against a window of `samples`
// samples (that it takes a sample at all is the filter's to check); false with an exception
// pending. The bytes stay valid while the holder lives.
bool take_footprint(PyObject *object, intptr_t samples, held_buffer &holder);

#endif
