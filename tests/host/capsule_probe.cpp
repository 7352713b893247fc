// capsule_probe: the host tests' window into capsules and into the host's own conversions,
// compiled against the headers of the interpreter under test, so the same tests read capsules on
// every host (not every host offers its C interface to Python code).
//
//   name(capsule)                   the capsule's name, or None
//   pointer(capsule)                its pointer, asked for with no name
//   context(capsule)                its context's address, or None
//   set_context(capsule, address)   attaches an address, or None for no context
//   make(pointer, name, context)    a capsule of the test's own, without a destructor
//   run_destructor(capsule, pending)  runs the capsule's destructor now, with pending (a
//                                   sys.exc_info() triple, or three Nones) as the pending
//                                   exception, then detaches the context
//   as_double(x), as_long(x)        what the host's PyFloat_AsDouble and PyLong_AsLong give or raise
//   run_destructor_on(capsule, x)   runs the capsule's destructor on x, which need not be a capsule
//   call(function, args, kwds)      function called with the tuple and the keyword mapping as they
//                                   are, as Python 2's apply() does for a dictionary; a mapping
//                                   that is no dictionary is passed on as C code may pass it
//
// Capsule errors are the host's own exceptions, raised as they are.
#include "host.h"

#include <cstdint>

namespace {

PyObject *address_or_none(void *address) {
    if (!address) Py_RETURN_NONE;
    return PyLong_FromVoidPtr(address);
}

// An address from an int, a long or None; false with an exception pending.
bool read_address(PyObject *object, void **address) {
    if (object == Py_None) {
        *address = nullptr;
        return true;
    }
    *address = PyLong_AsVoidPtr(object);
    return !(*address == nullptr && PyErr_Occurred());
}

PyObject *name(PyObject * /*self*/, PyObject *capsule) {
    const char *text = PyCapsule_GetName(capsule);
    if (!text) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    return host::text_from(text);
}

PyObject *pointer(PyObject * /*self*/, PyObject *capsule) {
    void *address = PyCapsule_GetPointer(capsule, nullptr);
    if (!address) return nullptr;
    return PyLong_FromVoidPtr(address);
}

PyObject *context(PyObject * /*self*/, PyObject *capsule) {
    void *address = PyCapsule_GetContext(capsule);
    if (!address && PyErr_Occurred()) return nullptr;
    return address_or_none(address);
}

PyObject *set_context(PyObject * /*self*/, PyObject *args) {
    PyObject *capsule, *address_object;
    void *address;
    if (!PyArg_ParseTuple(args, "OO:set_context", &capsule, &address_object)) return nullptr;
    if (!read_address(address_object, &address)) return nullptr;
    if (PyCapsule_SetContext(capsule, address) != 0) return nullptr;
    Py_RETURN_NONE;
}

// A capsule stores only a pointer to its name, so every name handed to make() stays alive in
// here for the rest of the process.
PyObject *kept_names = nullptr;

PyObject *make(PyObject * /*self*/, PyObject *args) {
    PyObject *pointer_object, *name_object = Py_None, *context_object = Py_None;
    void *address, *context_address;
    if (!PyArg_ParseTuple(args, "O|OO:make", &pointer_object, &name_object, &context_object)) return nullptr;
    if (!read_address(pointer_object, &address) || !read_address(context_object, &context_address)) return nullptr;
    const char *capsule_name = nullptr;
    if (name_object != Py_None) {
        if (!host::is_text(name_object)) {
            PyErr_SetString(PyExc_TypeError, "a capsule name must be a str or None");
            return nullptr;
        }
        if (PyList_Append(kept_names, name_object) < 0) return nullptr;
        capsule_name = host::text_of(name_object);  // lives as long as the kept name
        if (!capsule_name) return nullptr;
    }
    PyObject *capsule = PyCapsule_New(address, capsule_name, nullptr);
    if (!capsule) return nullptr;
    if (PyCapsule_SetContext(capsule, context_address) != 0) {
        Py_DECREF(capsule);
        return nullptr;
    }
    return capsule;
}

PyObject *run_destructor(PyObject * /*self*/, PyObject *args) {
    PyObject *capsule, *type, *value, *traceback;
    if (!PyArg_ParseTuple(args, "O(OOO):run_destructor", &capsule, &type, &value, &traceback)) return nullptr;
    PyCapsule_Destructor destructor = PyCapsule_GetDestructor(capsule);
    if (!destructor) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the capsule has no destructor");
        return nullptr;
    }
    if (type != Py_None) {  // PyErr_Restore takes over one reference to each
        Py_INCREF(type);
        Py_INCREF(value);
        Py_XINCREF(traceback == Py_None ? nullptr : traceback);
        PyErr_Restore(type, value, traceback == Py_None ? nullptr : traceback);
    }
    destructor(capsule);
    // Whatever the destructor left pending is this call's result; the capsule's own end must
    // not find the context again.
    PyErr_Fetch(&type, &value, &traceback);
    const int detached = PyCapsule_SetContext(capsule, nullptr);
    PyErr_Restore(type, value, traceback);
    if (type || detached != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *run_destructor_on(PyObject * /*self*/, PyObject *args) {
    PyObject *capsule, *object;
    if (!PyArg_ParseTuple(args, "OO:run_destructor_on", &capsule, &object)) return nullptr;
    PyCapsule_Destructor destructor = PyCapsule_GetDestructor(capsule);
    if (!destructor) return nullptr;
    destructor(object);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *as_double(PyObject * /*self*/, PyObject *object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value);
}

PyObject *as_long(PyObject * /*self*/, PyObject *object) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(value);
}

PyObject *call(PyObject * /*self*/, PyObject *args) {
    PyObject *function, *positional, *keywords;
    if (!PyArg_ParseTuple(args, "OO!O:call", &function, &PyTuple_Type, &positional, &keywords)) {
        return nullptr;
    }
    return PyObject_Call(function, positional, keywords);
}

PyMethodDef methods[] = {
    {"name", name, METH_O, nullptr},
    {"pointer", pointer, METH_O, nullptr},
    {"context", context, METH_O, nullptr},
    {"set_context", set_context, METH_VARARGS, nullptr},
    {"make", make, METH_VARARGS, nullptr},
    {"run_destructor", run_destructor, METH_VARARGS, nullptr},
    {"run_destructor_on", run_destructor_on, METH_VARARGS, nullptr},
    {"as_double", as_double, METH_O, nullptr},
    {"as_long", as_long, METH_O, nullptr},
    {"call", call, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

host::module_definition capsule_probe_module =
    MODULE_DEFINITION("capsule_probe", "Capsules and host conversions as the host under test sees them.", methods);

}  // namespace

MODULE_ENTRY_POINT(capsule_probe) {
    kept_names = PyList_New(0);
    return host::hand_over_module(kept_names ? host::create_module(capsule_probe_module) : nullptr);
}
