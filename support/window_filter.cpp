// window_filter: the stand-in for the windowed filter routine, for tests on a host that has no
// scientific stack.
//
// generic_filter(values, capsule, size, mode="reflect", cval=0.0) runs the capsule's callback,
// int (double *window, intptr_t length, double *result, void *user_data), over a 1-D sequence of
// numbers the way the real routine runs it over a one-dimensional array: one window of `size`
// samples per output element, with the element itself at index size // 2 of its window, the edges
// extended by the mode, and the capsule's context handed over as user data on every call. It
// returns the results as a list of floats.
#include "host.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace {

using kernel_function = int (*)(double *window, intptr_t length, double *result, void *user_data);

enum class boundary { reflect, constant };

bool parse_mode(const char *name, boundary *mode) {
    if (std::strcmp(name, "reflect") == 0) {
        *mode = boundary::reflect;
    } else if (std::strcmp(name, "constant") == 0) {
        *mode = boundary::constant;
    } else {
        PyErr_Format(PyExc_ValueError, "mode must be 'reflect' or 'constant', not '%.200s'", name);
        return false;
    }
    return true;
}

// Every item of values as a double; false with an exception pending. The size is read again on
// each step and each item is held while it converts, because converting may run code that
// changes the sequence.
bool read_samples(PyObject *values, std::vector<double> &samples) {
    owned_ref sequence(PySequence_Fast(values, "values must be a sequence of numbers"));
    if (!sequence) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
        PyObject *borrowed = PySequence_Fast_GET_ITEM(sequence.get(), i);
        Py_INCREF(borrowed);
        owned_ref item(borrowed);
        const double sample = PyFloat_AsDouble(item.get());
        if (sample == -1.0 && PyErr_Occurred()) return false;
        samples.push_back(sample);
    }
    return true;
}

// The input index that position j of the extended line shows, or -1 for the constant. Reflection
// mirrors about the outer edges of the end samples (d c b a | a b c d | d c b a) and repeats with
// period 2 * length, so it covers windows longer than the input too.
Py_ssize_t source_index(Py_ssize_t j, Py_ssize_t length, boundary mode) {
    if (j >= 0 && j < length) return j;
    if (mode == boundary::constant) return -1;
    const Py_ssize_t period = 2 * length;
    Py_ssize_t phase = j % period;
    if (phase < 0) phase += period;
    return phase < length ? phase : period - 1 - phase;
}

// One kernel call per output element; false as soon as the kernel reports a failure. Touches no
// Python object, so it runs without the interpreter's lock.
bool run_kernel(kernel_function kernel, void *user_data, const std::vector<double> &samples, boundary mode,
                double cval, std::vector<double> &window, std::vector<double> &output) {
    const Py_ssize_t length = static_cast<Py_ssize_t>(samples.size());
    const Py_ssize_t size = static_cast<Py_ssize_t>(window.size());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_ssize_t first = i - size / 2;
        for (Py_ssize_t k = 0; k < size; ++k) {
            const Py_ssize_t source = source_index(first + k, length, mode);
            window[k] = source < 0 ? cval : samples[source];
        }
        if (kernel(window.data(), size, &output[i], user_data) == 0) return false;
    }
    return true;
}

PyObject *make_float_list(const std::vector<double> &output) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(output.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < output.size(); ++i) {
        PyObject *item = PyFloat_FromDouble(output[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);  // the list takes the reference
    }
    return list;
}

PyObject *filter_with(PyObject *values, PyObject *capsule, Py_ssize_t size, const char *mode_name, double cval) {
    boundary mode;
    if (!parse_mode(mode_name, &mode)) return nullptr;
    if (size < 1) {
        PyErr_Format(PyExc_ValueError, "size must be at least 1, not %zd", size);
        return nullptr;
    }
    auto kernel = reinterpret_cast<kernel_function>(PyCapsule_GetPointer(capsule, nullptr));
    if (!kernel) return nullptr;
    void *user_data = PyCapsule_GetContext(capsule);
    if (!user_data && PyErr_Occurred()) return nullptr;

    std::vector<double> samples;
    if (!read_samples(values, samples)) return nullptr;
    std::vector<double> window(static_cast<size_t>(size));
    std::vector<double> output(samples.size());

    // The capsule owns the kernel's context: it must outlive every call, whatever other threads
    // do with their references while the lock is released.
    Py_INCREF(capsule);
    owned_ref held(capsule);
    bool succeeded;
    Py_BEGIN_ALLOW_THREADS
    succeeded = run_kernel(kernel, user_data, samples, mode, cval, window, output);
    Py_END_ALLOW_THREADS
    if (!succeeded) {
        PyErr_SetString(PyExc_RuntimeError, "the kernel reported a failure");
        return nullptr;
    }
    return make_float_list(output);
}

PyObject *generic_filter(PyObject * /*self*/, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"values", "capsule", "size", "mode", "cval", nullptr};
    PyObject *values, *capsule;
    Py_ssize_t size;
    const char *mode = "reflect";
    double cval = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOn|sd:generic_filter", const_cast<char **>(keywords), &values,
                                     &capsule, &size, &mode, &cval)) {
        return nullptr;
    }
    // Only the vectors allocate; an exception must not cross into the interpreter.
    try {
        return filter_with(values, capsule, size, mode, cval);
    } catch (const std::exception &) {
        return PyErr_NoMemory();
    }
}

PyMethodDef methods[] = {
    {"generic_filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generic_filter)),
     METH_VARARGS | METH_KEYWORDS,
     "generic_filter(values, capsule, size, mode='reflect', cval=0.0) -> list of floats\n\n"
     "Calls the capsule's kernel once per element of values on the window of `size` samples\n"
     "around it; mode 'reflect' mirrors the edges, 'constant' fills with cval."},
    {nullptr, nullptr, 0, nullptr},
};

host::module_definition window_filter_module =
    MODULE_DEFINITION("window_filter", "A windowed filter routine for testing capsule kernels.", methods);

}  // namespace

MODULE_ENTRY_POINT(window_filter) { return host::hand_over_module(host::create_module(window_filter_module)); }
