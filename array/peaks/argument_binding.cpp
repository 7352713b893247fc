// kernel_peak_function(threshold=0.0, fpeak=1): binding and converting the arguments, and
// every failure of that, before the capsule is made from them.
#include "argument_binding.h"

#include "parameter_conversion.h"

namespace {

enum { threshold_slot, fpeak_slot, parameter_count };

// The parameter names in positional order; the name objects themselves are made at start-up.
PyObject *module_names::*const parameter_names[parameter_count] = {&module_names::threshold, &module_names::fpeak};

PyObject *parameter_name(int position) { return module_wide().names.*parameter_names[position]; }

// The index in [first, end) of the parameter that a keyword key names, -1 when it names none of
// them, -2 when a comparison failed (its exception is pending).
int find_parameter(PyObject *key, int first, int end) {
    for (int i = first; i < end; ++i) {
        PyObject *name = parameter_name(i);
        if (key == name) return i;
        const int order = host::compare_key(name, key);
        if (order == 0) return i;
        if (order < 0 && PyErr_Occurred()) return -2;
    }
    return -1;
}

enum keyword_fault { multiple_values, unexpected_keyword };

// Raises the TypeError for a key that names a parameter already given, or none at all.
int raise_keyword_error(keyword_fault fault, PyObject *key) {
    owned_ref holder;
    const auto shown_key = host::key_for_message(key, holder);
    if (fault == multiple_values) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%" KEY_CONVERSION "'",
                     function_name, shown_key);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200" KEY_CONVERSION "'",
                     function_name, shown_key);
    }
    return -1;
}

// Ends a walk over the dictionary at a faulty key: -1. The walk is still run to its end, because
// PyPy keeps the state of a PyDict_Next walk until the walk has seen the last entry and loses
// it, memory and all, when the walk is left early.
int abandon_walk(PyObject *kwds, Py_ssize_t position) {
    PyObject *key, *value;
    while (PyDict_Next(kwds, &position, &key, &value)) {
    }
    return -1;
}

// The slow road, taken only when a keyword was left unmatched by the direct lookups: every key
// is matched by identity, then by content; the first faulty key in the host's order is reported.
// The key is held while it is examined, since comparing it may run the default codec.
int walk_keywords(PyObject *kwds, int positional, owned_ref *slots) {
    Py_ssize_t position = 0;
    PyObject *borrowed_key, *value;
    while (PyDict_Next(kwds, &position, &borrowed_key, &value)) {
        if (!host::is_keyword_text(borrowed_key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return abandon_walk(kwds, position);
        }
        owned_ref key(keep(borrowed_key));
        owned_ref bound(keep(value));
        const int open = find_parameter(key.get(), positional, parameter_count);
        if (open == -2) return abandon_walk(kwds, position);
        if (open >= 0) {
            slots[open].reset(bound.release());
            continue;
        }
        const int taken = find_parameter(key.get(), 0, positional);
        if (taken == -2) return abandon_walk(kwds, position);
        raise_keyword_error(taken >= 0 ? multiple_values : unexpected_keyword, key.get());
        return abandon_walk(kwds, position);
    }
    return 0;
}

// Fills the slots of parameters not given positionally; 0, or -1 with an exception pending.
// Each value is held from the moment it is found: a colliding key's __eq__ may delete it from
// the dictionary during the next lookup.
int bind_keywords(PyObject *kwds, int positional, owned_ref *slots) {
    // Called from C, a function may be handed any mapping; the host fails such a call as a bad
    // internal call. Its text is set here directly: the host's macro would put this file's build
    // path into the message.
    if (!PyDict_Check(kwds)) {
        PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
        return -1;
    }
    Py_ssize_t remaining = PyDict_Size(kwds);
    for (int i = positional; i < parameter_count && remaining > 0; ++i) {
        PyObject *value = host::dict_lookup(kwds, parameter_name(i));
        if (value) {
            slots[i].reset(keep(value));
            --remaining;
        } else if (PyErr_Occurred()) {
            return -1;
        }
    }
    return remaining > 0 ? walk_keywords(kwds, positional, slots) : 0;
}

}  // namespace

PyObject *_kernel_peak_function(PyObject * /*self*/, PyObject *args, PyObject *kwds) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > parameter_count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function_name, "at most", static_cast<Py_ssize_t>(parameter_count), "s", positional);
        CALL_FAILED(binding_line);
        return nullptr;
    }
    // Every bound value is held until the call ends: converting one runs user code (__float__,
    // __int__) that may drop the caller's last reference to the other, even clear the caller's
    // own ** dictionary, which the host passes on as it is.
    owned_ref slots[parameter_count];
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i].reset(keep(PyTuple_GET_ITEM(args, i)));
    if (kwds && bind_keywords(kwds, static_cast<int>(positional), slots) < 0) {
        CALL_FAILED(binding_line);
        return nullptr;
    }

    double threshold = 0.0;
    if (slots[threshold_slot] && !read_double(slots[threshold_slot].get(), &threshold)) {
        CALL_FAILED(binding_line);
        return nullptr;
    }
    int32_t fpeak = 1;
    if (slots[fpeak_slot] && !read_fpeak(slots[fpeak_slot].get(), &fpeak)) {
        CALL_FAILED(binding_line);
        return nullptr;
    }
    return new_capsule(threshold, fpeak);
}
