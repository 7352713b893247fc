// The arrays of filter(): taking the caller's buffers, checking them, and describing them.
#include "arrays_buffers.h"


namespace {

// A writable buffer was refused. The exporter's words say why, but not which argument; when the
// object gives a read-only buffer, it is read-only, and that is said instead. Otherwise the
// first refusal stands. Always false, with the exception pending.
bool refuse_writing(PyObject *object, const char *name) {
    host::exception_aside refusal;
    held_buffer readable;
    if (!readable.get(object, PyBUF_RECORDS_RO)) return false;  // puts the first refusal back
    refusal.discard();
    PyErr_Format(PyExc_TypeError, "%s must be writable, not read-only", name);
    return false;
}

}  // namespace

held_buffer::~held_buffer() {
    if (!held_) return;
    // An exporter's release may run Python code, which must neither see nor consume the exception
    // of a failing call.
    host::exception_aside pending;
    PyBuffer_Release(&buffer_);
}

bool held_buffer::get(PyObject *object, int flags) {
    held_ = PyObject_GetBuffer(object, &buffer_, flags) == 0;
    return held_;
}

// On 2 an array.array is looked for first: PyPy says it has the new-style buffer, then refuses it.
bool filter_array::take(PyObject *object, const char *name, bool writable) {
    name_ = name;
    writable_ = writable;
    char typecode = '\0';
    const int is_array = host::exact_array_typecode(object, &typecode);
    if (is_array < 0) return false;
    if (is_array && typecode == 'd') return take_old_style(object, writable);
    if (!is_array && PyObject_CheckBuffer(object)) return take_new_style(object, name, writable);
    if (is_array) {
        PyErr_Format(PyExc_TypeError,
                     "%s is an array.array of typecode '%c': without the buffer interface only typecode 'd' is "
                     "taken",
                     name, typecode);
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be an array with the buffer interface, not %.200s", name,
                     Py_TYPE(object)->tp_name);
    }
    return false;
}

bool filter_array::take_new_style(PyObject *object, const char *name, bool writable) {
    if (!buffer_.get(object, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO)) {
        return writable ? refuse_writing(object, name) : false;
    }
    const Py_buffer &taken = buffer_.buffer();
    if (taken.ndim < 1 || taken.ndim > peaks::max_axes) {
        PyErr_Format(PyExc_ValueError, "%s must have from 1 to %d axes, not %d", name, peaks::max_axes, taken.ndim);
        return false;
    }
    if (!taken.shape) {
        PyErr_Format(PyExc_TypeError, "%s gives a buffer without a shape", name);
        return false;
    }
    for (int axis = 0; taken.suboffsets && axis < taken.ndim; ++axis) {
        if (taken.suboffsets[axis] >= 0) {
            PyErr_Format(PyExc_TypeError, "%s gives a buffer with suboffsets: only strides are followed", name);
            return false;
        }
    }
    const char *format = taken.format ? taken.format : "B";  // no format means unsigned bytes
    if (!peaks::sample_type_of_format(format, taken.itemsize, &view_.type)) {
        PyErr_Format(PyExc_TypeError, "%s has the format '%.100s', which is not a real number's", name, format);
        return false;
    }
    view_.data = static_cast<char *>(taken.buf);
    view_.ndim = taken.ndim;
    // No strides means C order, which the shape and the item size give.
    intptr_t contiguous_stride = taken.itemsize;
    for (int axis = taken.ndim - 1; axis >= 0; --axis) {
        view_.shape[axis] = taken.shape[axis];
        view_.strides[axis] = taken.strides ? taken.strides[axis] : contiguous_stride;
        contiguous_stride *= taken.shape[axis];
    }
    return true;
}

bool filter_array::take_old_style(PyObject *object, bool writable) {
    char *data;
    if (!host::old_style_address(object, writable, &data, &size_)) return false;
    array_.reset(keep(object));
    view_.data = data;
    view_.type = peaks::sample_type::float64;
    view_.ndim = 1;
    view_.shape[0] = size_ / static_cast<Py_ssize_t>(sizeof(double));
    view_.strides[0] = sizeof(double);
    return true;
}

bool filter_array::still_in_place(const char *consequence) const {
    if (!array_) return true;
    char *data;
    Py_ssize_t size;
    if (!host::old_style_address(array_.get(), writable_, &data, &size)) return false;
    if (data == view_.data && size == size_) return true;
    // An array.array's samples move only when it is resized, so a move is a change of size too.
    PyErr_Format(PyExc_RuntimeError, "%s changed size during the call; %s", name_, consequence);
    return false;
}

bool take_footprint(PyObject *object, intptr_t samples, held_buffer &holder) {
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, "footprint must be None or an array with the buffer interface, not %.200s",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    if (!holder.get(object, PyBUF_RECORDS_RO)) return false;
    const Py_buffer &taken = holder.buffer();
    const char *format = taken.format ? taken.format : "B";
    peaks::sample_type type;
    if (!peaks::sample_type_of_format(format, taken.itemsize, &type) ||
        (type != peaks::sample_type::boolean && type != peaks::sample_type::uint8)) {
        PyErr_Format(PyExc_TypeError, "footprint must have the format '?' or 'B', not '%.100s'", format);
        return false;
    }
    if (!PyBuffer_IsContiguous(const_cast<Py_buffer *>(&taken), 'C')) {
        PyErr_SetString(PyExc_ValueError, "footprint must be C-contiguous");
        return false;
    }
    if (taken.len != samples) {
        PyErr_Format(PyExc_ValueError, "footprint has %zd bytes and the window %zd samples", taken.len,
                     static_cast<Py_ssize_t>(samples));
        return false;
    }
    return true;
}
