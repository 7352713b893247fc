// talvor.array.peaks._arrays: the whole-array peak filter (array_filter.h) run on the caller's
// buffers. It takes numbers: the Python layer maps the caller's forms (mode names, workers of
// every core) before it calls.
//
//   filter(input, output, extent, origin, footprint, mode, cval, threshold, fpeak, workers) -> None
//   kernel_description(threshold, fpeak) -> (threshold, fpeak)
//   as_double(number) -> float
//   capsule_pointer(capsule) -> int or None
//
// filter converts every argument and checks it before any work. The conversions that may run the
// caller's code (__float__, __int__, __iter__, __index__) come first, then the arrays are taken
// (arrays_buffers), then they are checked against the window, and only then does the filter run:
// with the interpreter lock released, unless an array is old-style (see filter_array), and with
// the caller's thread running the signal handlers about every 20 ms under the lock, so that a
// handler that raises (Ctrl-C's KeyboardInterrupt) stops it. threshold and fpeak are read as
// kernel_peak_function reads them (parameter_conversion), and so is cval, as threshold is;
// kernel_description gives the Python layer those numbers first, so that its errors come before
// any other argument's, as they would from the kernel's own module.
//
// The module keeps no state at all, and so is made for every interpreter on its own
// (host::stateless_module).
#include <climits>

#include "arrays_buffers.h"
#include "parameter_conversion.h"

namespace {

// ---- Conversions ----

// An object with __index__ as an int of Py_ssize_t's range, clipped to its bounds; false with the
// exception pending. Through PyNumber_Index and the overflow's sign: PyPy's PyNumber_AsSsize_t
// neither calls a Python class's __index__ nor clips a negative int to the right bound.
bool read_index(PyObject *object, Py_ssize_t *value) {
    owned_ref index(PyNumber_Index(object));
    if (!index) return false;
    int overflow;
    const long long read = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (read == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || read > PY_SSIZE_T_MAX || read < PY_SSIZE_T_MIN) {
        *value = overflow > 0 || read > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
    } else {
        *value = static_cast<Py_ssize_t>(read);
    }
    return true;
}

// After a failed read_index: whether the object's type has no __index__ at all, in which case the
// host's TypeError is dropped, for one that names the argument to be set in its place. (Not asked
// with PyIndex_Check before the conversion: PyPy's calls __index__ itself, and says no when it
// raises.)
bool lacks_index(PyObject *object) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    host::exception_aside refusal;
    const bool lacking = !PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(object)), "__index__");
    if (lacking) refusal.discard();
    return lacking;
}

// extent or origin: one int per axis.
struct axis_values {
    Py_ssize_t count;                  // the number of items
    intptr_t values[peaks::max_axes];  // the items, when there are at most max_axes of them
};

// The items of a sequence of ints. The items are read from a tuple of the module's own, so that
// their __index__ cannot take items out of the caller's sequence during the walk. bool is taken as
// the int it is (True is 1), as the host's own index conversions take it. An int beyond
// Py_ssize_t is clipped to its bounds, which no extent or origin of a real array reaches. More
// items than any array has axes are left unread: that is reported once the arrays are known.
bool read_axes(PyObject *sequence, const char *name, axis_values *axes) {
    if (!PySequence_Check(sequence)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of ints, one per axis, not %.200s", name,
                     Py_TYPE(sequence)->tp_name);
        return false;
    }
    owned_ref items(PySequence_Tuple(sequence));
    if (!items) return false;
    axes->count = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; axes->count <= peaks::max_axes && i < axes->count; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.get(), i);
        Py_ssize_t value;
        if (!read_index(item, &value)) {
            if (lacks_index(item)) {
                PyErr_Format(PyExc_TypeError, "%s must be a sequence of ints, one per axis; item %zd is %.200s", name,
                             i, Py_TYPE(item)->tp_name);
            }
            return false;
        }
        axes->values[i] = value;
    }
    return true;
}

// A bounded int: an object with __index__ from least to most. false with a TypeError (no
// __index__), a ValueError (out of bounds, shown clipped to Py_ssize_t) or the object's own
// exception pending.
bool read_bounded(PyObject *object, const char *name, Py_ssize_t least, Py_ssize_t most, Py_ssize_t *value) {
    if (!read_index(object, value)) {
        if (lacks_index(object)) {
            PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", name, Py_TYPE(object)->tp_name);
        }
        return false;
    }
    if (*value < least || *value > most) {
        PyErr_Format(PyExc_ValueError, "%s must be from %zd to %zd, not %zd", name, least, most, *value);
        return false;
    }
    return true;
}

// The mode by its number in peaks::boundary's order, constant the last.
bool read_mode(PyObject *object, peaks::boundary *mode) {
    Py_ssize_t number;
    if (!read_bounded(object, "mode", 0, static_cast<Py_ssize_t>(peaks::boundary::constant), &number)) return false;
    *mode = static_cast<peaks::boundary>(number);
    return true;
}

// A count of threads that a C int holds, from 1; the filter starts at most its own cap of them.
bool read_workers(PyObject *object, int *workers) {
    Py_ssize_t count;
    if (!read_bounded(object, "workers", 1, INT_MAX, &count)) return false;
    *workers = static_cast<int>(count);
    return true;
}

// ---- The window against the arrays ----

// The arrays agree, and extent and origin fit them: fills the window but its footprint, and gives
// its number of samples in *samples (the size a footprint must have). false with the exception
// pending; a window whose samples cannot even be counted is a MemoryError. Whether a countable one
// can be held, whether each origin keeps the window on its element and whether the footprint takes
// a sample are the filter's to say (bad_request): the Python layer words those for its callers.
bool fit_window(const peaks::array_view &input, const peaks::array_view &output, const axis_values &extent,
                const axis_values &origin, peaks::window_request *window, intptr_t *samples) {
    if (output.ndim != input.ndim) {
        PyErr_Format(PyExc_ValueError, "output has %d axes and input %d", output.ndim, input.ndim);
        return false;
    }
    for (int axis = 0; axis < input.ndim; ++axis) {
        if (output.shape[axis] != input.shape[axis]) {
            PyErr_Format(PyExc_ValueError, "output has %zd elements on axis %d and input %zd",
                         static_cast<Py_ssize_t>(output.shape[axis]), axis, static_cast<Py_ssize_t>(input.shape[axis]));
            return false;
        }
    }
    const axis_values *sequences[] = {&extent, &origin};
    const char *names[] = {"extent", "origin"};
    for (int which = 0; which < 2; ++which) {
        if (sequences[which]->count != input.ndim) {
            PyErr_Format(PyExc_ValueError, "%s has %zd items and input %d axes", names[which], sequences[which]->count,
                         input.ndim);
            return false;
        }
    }
    intptr_t count = 1;
    bool countable = true;
    for (int axis = 0; axis < input.ndim; ++axis) {
        const intptr_t length = extent.values[axis], shift = origin.values[axis];
        if (length < 1) {
            PyErr_Format(PyExc_ValueError, "extent must be at least 1 on every axis, not %zd",
                         static_cast<Py_ssize_t>(length));
            return false;
        }
        countable = countable && !__builtin_mul_overflow(count, length, &count);
        window->extent[axis] = length;
        window->origin[axis] = shift;
    }
    if (!countable) {
        PyErr_SetString(PyExc_MemoryError, "the window has more samples than memory can hold");
        return false;
    }
    *samples = count;
    return true;
}

// ---- The run ----

// What the poll of a run needs: the caller's thread state while the lock is released (null
// while it is held), the host's way of running signal handlers, the arrays, and whether a handler
// has raised or moved an old-style array, leaving the exception pending.
struct poll_state {
    PyThreadState *released;
    host::signal_handlers *handlers;
    const filter_array *arrays[2];
    bool raised;
};

const char partly_written[] = "the output is partly written";

// Runs the signal handlers that are due, under the lock, and then asks whether the old-style
// arrays are where the filter reads and writes them; true, which stops the run, once a handler
// has raised or an array has moved.
bool run_signal_handlers(void *context) {
    poll_state &state = *static_cast<poll_state *>(context);
    if (state.raised) return true;
    if (state.released) PyEval_RestoreThread(state.released);
    state.raised = state.handlers->run() < 0 || !state.arrays[0]->still_in_place(partly_written) ||
                   !state.arrays[1]->still_in_place(partly_written);
    if (state.released) state.released = PyEval_SaveThread();
    return state.raised;
}

// Plans and runs the filter. Touches no Python object: with new-style arrays it runs without the
// interpreter lock. With an old-style one the lock stays held, and the poll runs alone: no worker
// touches the arrays while the handlers run and the arrays are asked after.
peaks::filter_status run_filter(const filter_array &input, const filter_array &output,
                                const peaks::window_request &window, peaks::boundary mode, double cval,
                                const kernel_params &params, int workers, poll_state &state, bool poll_alone) {
    peaks::filter_plan *plan = nullptr;
    peaks::filter_status status =
        peaks::make_filter_plan(input.view(), output.view(), window, mode, cval, params, &plan);
    if (status == peaks::filter_status::done) {
        status = peaks::run_filter_plan(*plan, workers, run_signal_handlers, &state, poll_alone);
        peaks::free_filter_plan(plan);
    }
    return status;
}

// The run and its outcome, once every argument has passed: None, or null with the exception
// pending. The caller's code may have run since the arrays were taken (the output's look-up of
// the array type, for one), so the old-style ones are asked first whether they are still there.
PyObject *filter_arrays(const filter_array &input, const filter_array &output, const peaks::window_request &window,
                        peaks::boundary mode, double cval, const kernel_params &params, int workers) {
    host::signal_handlers handlers;
    if (!handlers.ready()) return nullptr;
    const char untouched[] = "nothing was written to the output";
    if (!input.still_in_place(untouched) || !output.still_in_place(untouched)) return nullptr;
    const bool old_style = input.is_old_style() || output.is_old_style();
    poll_state state = {nullptr, &handlers, {&input, &output}, false};
    if (!old_style) state.released = PyEval_SaveThread();
    const peaks::filter_status status =
        run_filter(input, output, window, mode, cval, params, workers, state, old_style);
    if (!old_style) PyEval_RestoreThread(state.released);

    if (state.raised) return nullptr;
    switch (status) {
    case peaks::filter_status::done:
        Py_RETURN_NONE;
    case peaks::filter_status::no_memory:
        PyErr_SetString(PyExc_MemoryError, "the window or the filter's scratch cannot be allocated");
        return nullptr;
    case peaks::filter_status::bad_request:
        PyErr_SetString(PyExc_ValueError, "the filter refused the arrays or the window");
        return nullptr;
    case peaks::filter_status::stopped:
        break;
    }
    PyErr_SetString(PyExc_SystemError, "the filter stopped, but no signal handler raised");
    return nullptr;
}

// ---- The functions ----

const char *const filter_keywords[] = {"input", "output",  "extent", "origin",  "footprint",
                                       "mode",  "cval",    "threshold", "fpeak", "workers", nullptr};

PyObject *filter(PyObject * /*self*/, PyObject *args, PyObject *kwds) {
    // The arguments are borrowed from the call's tuple and from a copy of the keywords of the
    // module's own, so they live through the call, whatever the caller's code does meanwhile to
    // its own dictionary (which the host may hand over as it is). Called from C with a keyword
    // mapping that is no dictionary, the call fails as the host fails a bad internal call.
    owned_ref keywords;
    if (kwds) {
        if (!PyDict_Check(kwds)) {
            PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
            return nullptr;
        }
        keywords.reset(PyDict_Copy(kwds));
        if (!keywords) return nullptr;
    }
    PyObject *input, *output, *extent, *origin, *footprint, *mode, *cval, *threshold, *fpeak, *workers;
    if (!PyArg_ParseTupleAndKeywords(args, keywords.get(), "OOOOOOOOOO:filter", const_cast<char **>(filter_keywords),
                                     &input, &output, &extent, &origin, &footprint, &mode, &cval, &threshold, &fpeak,
                                     &workers)) {
        return nullptr;
    }

    kernel_params params;
    int32_t fpeak_value;
    axis_values extents, origins;
    peaks::boundary boundary;
    double constant;
    int worker_count;
    if (!read_double(threshold, &params.threshold) || !read_fpeak(fpeak, &fpeak_value) ||
        !read_axes(extent, "extent", &extents) || !read_axes(origin, "origin", &origins) ||
        !read_mode(mode, &boundary) || !read_double(cval, &constant) || !read_workers(workers, &worker_count)) {
        return nullptr;
    }
    params.fpeak = fpeak_value;  // exact: a double holds every 32-bit int

    filter_array in, out;
    peaks::window_request window;
    intptr_t samples;
    if (!in.take(input, "input", false) || !out.take(output, "output", true) ||
        !fit_window(in.view(), out.view(), extents, origins, &window, &samples)) {
        return nullptr;
    }
    held_buffer marks;
    window.footprint = nullptr;
    if (footprint != Py_None) {
        if (!take_footprint(footprint, samples, marks)) return nullptr;
        window.footprint = static_cast<const unsigned char *>(marks.buffer().buf);
    }
    return filter_arrays(in, out, window, boundary, constant, params, worker_count);
}

PyObject *kernel_description(PyObject * /*self*/, PyObject *args) {
    PyObject *threshold, *fpeak;
    if (!PyArg_UnpackTuple(args, "kernel_description", 2, 2, &threshold, &fpeak)) return nullptr;
    double threshold_value;
    int32_t fpeak_value;
    if (!read_double(threshold, &threshold_value) || !read_fpeak(fpeak, &fpeak_value)) return nullptr;
    return Py_BuildValue("(di)", threshold_value, static_cast<int>(fpeak_value));
}

PyObject *as_double(PyObject * /*self*/, PyObject *number) {
    double value;
    return read_double(number, &value) ? PyFloat_FromDouble(value) : nullptr;
}

// Only the pointer, which tells the kernel's capsules (their pointer is the kernel) from others;
// a capsule's name and context are its maker's business.
PyObject *capsule_pointer(PyObject * /*self*/, PyObject *capsule) {
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_Format(PyExc_TypeError, "capsule_pointer() takes a capsule, not %.200s", Py_TYPE(capsule)->tp_name);
        return nullptr;
    }
    if (PyCapsule_GetName(capsule)) Py_RETURN_NONE;
    void *pointer = PyCapsule_GetPointer(capsule, nullptr);
    return pointer ? PyLong_FromVoidPtr(pointer) : nullptr;
}

const char filter_doc[] =
    "filter(input, output, extent, origin, footprint, mode, cval, threshold, fpeak, workers)\n\n"
    "Writes 1 into output where an element of input is a peak of its window and 0 elsewhere, by the\n"
    "kernel's rule with threshold and fpeak. extent and origin give the window on each axis,\n"
    "footprint (None for the whole box) the samples in it; mode (the number of a peaks::boundary)\n"
    "and cval extend the array beyond its ends. Runs on `workers` threads, the caller's among them.";
const char kernel_description_doc[] =
    "kernel_description(threshold, fpeak) -> (threshold, fpeak)\n\n"
    "The numbers that kernel_peak_function(threshold, fpeak) would store in its block.";
const char as_double_doc[] = "as_double(number) -> float\n\nnumber read as a C double, as filter reads cval.";
const char capsule_pointer_doc[] =
    "capsule_pointer(capsule) -> int or None\n\nThe pointer of a capsule without a name; None for a named one.";

PyMethodDef arrays_methods[] = {
    {"filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&filter)), METH_VARARGS | METH_KEYWORDS,
     filter_doc},
    {"kernel_description", kernel_description, METH_VARARGS, kernel_description_doc},
    {"as_double", as_double, METH_O, as_double_doc},
    {"capsule_pointer", capsule_pointer, METH_O, capsule_pointer_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Nothing to prepare: the module keeps no state.
int prepare(PyObject * /*module*/) { return 0; }

host::stateless_module arrays_module =
    STATELESS_MODULE("_arrays", "The whole-array peak filter on the caller's buffers.", arrays_methods, prepare);

}  // namespace

MODULE_ENTRY_POINT(_arrays) { return host::hand_over_stateless_module(arrays_module); }
