// The holder of one new host reference, for every file that talks to the host.
#ifndef TALVOR_ARRAY_PEAKS_OWNED_REF_H
#define TALVOR_ARRAY_PEAKS_OWNED_REF_H

#include <Python.h>

// Owns one new reference and releases it when it goes out of scope.
class owned_ref {
public:
    explicit owned_ref(PyObject *object = nullptr) : object_(object) {}
    ~owned_ref() { Py_XDECREF(object_); }
    owned_ref(const owned_ref &) = delete;
    owned_ref &operator=(const owned_ref &) = delete;

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // The old object is released after the new one is in place: its release may run user code
    // that looks at this holder again.
    void reset(PyObject *object) {
        PyObject *old = object_;
        object_ = object;
        Py_XDECREF(old);
    }
    PyObject *release() {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject *object_;
};

// A reference of the caller's own to an object that the host only lent; null stays null.
inline PyObject *keep(PyObject *borrowed) {
    Py_XINCREF(borrowed);
    return borrowed;
}

#endif
