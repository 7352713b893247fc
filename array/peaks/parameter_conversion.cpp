// threshold and fpeak read as the kernel's block holds them.
#include "parameter_conversion.h"

namespace {

// Narrows a host integer to 32 bits; false with an exception pending on failure (beyond a long,
// the host's own).
bool narrow_integer(PyObject *integer, int32_t *value) {
    const long read = host::integer_value(integer);
    if (read == -1 && PyErr_Occurred()) return false;
    if (read < INT32_MIN || read > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *value = static_cast<int32_t>(read);
    return true;
}

}  // namespace

bool read_double(PyObject *object, double *value) {
    *value = PyFloat_AsDouble(object);
    return !(*value == -1.0 && PyErr_Occurred());
}

bool read_fpeak(PyObject *object, int32_t *value) {
    if (host::is_integer(object)) return narrow_integer(object, value);
    if (!host::is_exact_text(object)) {
        owned_ref number(host::number_as_integer(object));
        if (number) {
            if (host::is_integer(number.get())) return narrow_integer(number.get(), value);
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(number.get())->tp_name);
            return false;
        }
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
}
