// talvor.array.peaks._arrays: the whole-array peak filter (array_filter.h) run on the caller's
// buffers, with the parameters of a kernel capsule that talvor.array.peaks._kernels made.
//
//   filter(input, output, kernel, extent, origin, footprint, mode, cval, workers) -> None
//   kernel_description(kernel) -> (threshold, fpeak)
//
// filter converts every argument and checks it before any work. The conversions that may run the
// caller's code (__iter__, __index__, __float__) come first, then the arrays are taken
// (arrays_buffers), then they are checked against the window, and only then does the filter run:
// with the interpreter lock released, unless an array is old-style (see filter_array), and with
// the caller's thread running the signal handlers about every 20 ms under the lock, so that a
// handler that raises (Ctrl-C's KeyboardInterrupt) stops it.
//
// The module's only state is the kernel's address, a plain pointer that is the same for every
// interpreter of the process; it keeps no Python object, and so is made for every interpreter
// on its own (host::stateless_module).
#include <climits>
#include <cstring>

#include "arrays_buffers.h"
#include "module_names.h"

namespace {

const char kernel_maker[] = QUALIFIED_MODULE_NAME "." FUNCTION_NAME;

// The address that every capsule of kernel_peak_function points to, found at start-up.
void *peak_kernel_address = nullptr;

// The start-up step: asks _kernels for a capsule and keeps its pointer. 0, or -1 with the
// exception pending (an ImportError where _kernels cannot be loaded).
int find_peak_kernel(PyObject * /*module*/) {
    owned_ref kernels(PyImport_ImportModule(QUALIFIED_MODULE_NAME));
    owned_ref maker(kernels ? PyObject_GetAttrString(kernels.get(), FUNCTION_NAME) : nullptr);
    owned_ref capsule(maker ? PyObject_CallObject(maker.get(), nullptr) : nullptr);
    void *address = capsule ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
    if (!address) return -1;
    peak_kernel_address = address;
    return 0;
}

// ---- Conversions ----

// The parameter block of a capsule that kernel_peak_function made: one without a name that points
// to the kernel. false with a TypeError pending for any other object.
bool read_kernel(PyObject *kernel, kernel_params *params) {
    if (!PyCapsule_CheckExact(kernel)) {
        PyErr_Format(PyExc_TypeError, "kernel must be a capsule made by %s, not %.200s", kernel_maker,
                     Py_TYPE(kernel)->tp_name);
        return false;
    }
    void *block = nullptr;
    if (!PyCapsule_GetName(kernel) && PyCapsule_GetPointer(kernel, nullptr) == peak_kernel_address) {
        block = PyCapsule_GetContext(kernel);
    }
    if (!block) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "kernel is a capsule, but not one made by %s", kernel_maker);
        return false;
    }
    std::memcpy(params, block, sizeof *params);
    return true;
}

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

bool read_mode(PyObject *name, peaks::boundary *mode) {
    if (!host::is_name_text(name)) {
        PyErr_Format(PyExc_TypeError, "mode must be a str, not %.200s", Py_TYPE(name)->tp_name);
        return false;
    }
    owned_ref holder;
    Py_ssize_t size;
    const char *text = host::name_utf8(name, holder, &size);
    if (!text) return false;
    if (std::strlen(text) == static_cast<size_t>(size) && peaks::boundary_of_name(text, mode)) return true;
    // Shown as the host shows it, so that a NUL or a character beyond ASCII shows too.
    owned_ref shown(PyObject_Repr(name));
    const char *shown_text = shown ? host::text_of(shown.get()) : nullptr;
    if (!shown_text) return false;
    PyErr_Format(PyExc_ValueError, "mode must be one of 'reflect', 'mirror', 'nearest', 'wrap', 'constant', not %.200s",
                 shown_text);
    return false;
}

// An int of at least 1. The filter caps the threads it starts itself, so any count is taken.
bool read_workers(PyObject *object, int *workers) {
    Py_ssize_t count;
    if (!read_index(object, &count)) {
        if (lacks_index(object)) {
            PyErr_Format(PyExc_TypeError, "workers must be an int, not %.200s", Py_TYPE(object)->tp_name);
        }
        return false;
    }
    if (count < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1, not %zd", count);
        return false;
    }
    *workers = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    return true;
}

// ---- The window against the arrays ----

// The arrays agree, and extent and origin fit them: fills the window but its footprint, and gives
// its number of samples in *samples (the size a footprint must have). false with the exception
// pending; a window whose samples cannot even be counted is a MemoryError. Whether a countable one
// can be held is the filter's to say.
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
        const intptr_t least = -(length / 2), most = (length - 1) / 2;
        if (shift < least || shift > most) {
            PyErr_Format(PyExc_ValueError,
                         "origin %zd on axis %d moves the window of %zd samples off its element: it must lie from "
                         "%zd to %zd",
                         static_cast<Py_ssize_t>(shift), axis, static_cast<Py_ssize_t>(length),
                         static_cast<Py_ssize_t>(least), static_cast<Py_ssize_t>(most));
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
// while it is held), the host's way of running signal handlers, and whether a handler has raised,
// leaving its exception pending.
struct poll_state {
    PyThreadState *released;
    host::signal_handlers *handlers;
    bool raised;
};

// Runs the signal handlers that are due, under the lock; true, which stops the run, once one has
// raised.
bool run_signal_handlers(void *context) {
    poll_state &state = *static_cast<poll_state *>(context);
    if (state.raised) return true;
    if (state.released) PyEval_RestoreThread(state.released);
    state.raised = state.handlers->run() < 0;
    if (state.released) state.released = PyEval_SaveThread();
    return state.raised;
}

// Plans and runs the filter. Touches no Python object: with new-style arrays it runs without the
// interpreter lock.
peaks::filter_status run_filter(const filter_array &input, const filter_array &output,
                                const peaks::window_request &window, peaks::boundary mode, double cval,
                                const kernel_params &params, int workers, poll_state &state) {
    peaks::filter_plan *plan = nullptr;
    peaks::filter_status status =
        peaks::make_filter_plan(input.view(), output.view(), window, mode, cval, params, &plan);
    if (status == peaks::filter_status::done) {
        status = peaks::run_filter_plan(*plan, workers, run_signal_handlers, &state);
        peaks::free_filter_plan(plan);
    }
    return status;
}

// The run and its outcome, once every argument has passed: None, or null with the exception
// pending. An old-style output gets the copy written back whenever any of it was written, also
// after a signal handler stopped the run; that handler's exception is what the call raises.
PyObject *filter_arrays(const filter_array &input, filter_array &output, const peaks::window_request &window,
                        peaks::boundary mode, double cval, const kernel_params &params, int workers) {
    host::signal_handlers handlers;
    if (!handlers.ready()) return nullptr;
    const bool release_lock = !input.is_old_style() && !output.is_old_style();
    poll_state state = {nullptr, &handlers, false};
    if (release_lock) state.released = PyEval_SaveThread();
    const peaks::filter_status status = run_filter(input, output, window, mode, cval, params, workers, state);
    if (release_lock) PyEval_RestoreThread(state.released);

    if (output.is_old_style() && state.raised) {
        host::exception_aside interruption;
        if (!output.write_back()) PyErr_Clear();
    } else if (output.is_old_style() && status == peaks::filter_status::done && !output.write_back()) {
        return nullptr;
    }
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

const char *const filter_keywords[] = {"input", "output", "kernel", "extent", "origin",
                                       "footprint", "mode", "cval", "workers", nullptr};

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
    PyObject *input, *output, *kernel, *extent, *origin, *footprint, *mode, *cval, *workers;
    if (!PyArg_ParseTupleAndKeywords(args, keywords.get(), "OOOOOOOOO:filter", const_cast<char **>(filter_keywords),
                                     &input, &output, &kernel, &extent, &origin, &footprint, &mode, &cval, &workers)) {
        return nullptr;
    }

    kernel_params params;
    axis_values extents, origins;
    peaks::boundary boundary;
    int worker_count;
    if (!read_kernel(kernel, &params) || !read_axes(extent, "extent", &extents) ||
        !read_axes(origin, "origin", &origins) || !read_mode(mode, &boundary)) {
        return nullptr;
    }
    const double constant = PyFloat_AsDouble(cval);
    if ((constant == -1.0 && PyErr_Occurred()) || !read_workers(workers, &worker_count)) return nullptr;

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

PyObject *kernel_description(PyObject * /*self*/, PyObject *kernel) {
    kernel_params params;
    if (!read_kernel(kernel, &params)) return nullptr;
    // The block holds fpeak as the double of a 32-bit int; any other double it holds (a block
    // attached by hand) is read as the host reads a float as an int.
    if (params.fpeak >= INT32_MIN && params.fpeak <= INT32_MAX) {
        return Py_BuildValue("(di)", params.threshold, static_cast<int>(params.fpeak));
    }
    return Py_BuildValue("(dN)", params.threshold, PyLong_FromDouble(params.fpeak));
}

const char filter_doc[] =
    "filter(input, output, kernel, extent, origin, footprint, mode, cval, workers)\n\n"
    "Writes 1 into output where an element of input is a peak of its window and 0 elsewhere, with\n"
    "the parameters of kernel, a capsule made by kernel_peak_function. extent and origin give the\n"
    "window on each axis, footprint (None for the whole box) the samples in it; mode and cval\n"
    "extend the array beyond its ends. Runs on `workers` threads, the caller's among them.";
const char kernel_description_doc[] =
    "kernel_description(kernel) -> (threshold, fpeak)\n\n"
    "The parameters held by a capsule that kernel_peak_function made.";

PyMethodDef arrays_methods[] = {
    {"filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&filter)), METH_VARARGS | METH_KEYWORDS,
     filter_doc},
    {"kernel_description", kernel_description, METH_O, kernel_description_doc},
    {nullptr, nullptr, 0, nullptr},
};

host::stateless_module arrays_module =
    STATELESS_MODULE("_arrays", "The whole-array peak filter on the caller's buffers.", arrays_methods,
                     find_peak_kernel);

}  // namespace

MODULE_ENTRY_POINT(_arrays) { return host::hand_over_stateless_module(arrays_module); }
