// The module-wide objects and their making.
#include "module_objects.h"

namespace {

module_objects objects = {};

bool made_once(PyObject *&object, PyObject *(*make)()) {
    if (!object) object = make();
    return object != nullptr;
}

// Puts a new reference in a module-wide place, then gives up the one it held: that release may
// run code that reads the place again.
void replace(PyObject *&place, PyObject *object) {
    PyObject *old = place;
    place = object;
    Py_XDECREF(old);
}

struct name_entry {
    PyObject *module_names::*object;
    const char *text;
};
// In the order of their making.
const name_entry name_table[] = {
    {&module_names::cline_in_traceback, "cline_in_traceback"},
    {&module_names::fpeak, "fpeak"},
    {&module_names::kernel_peak_function, FUNCTION_NAME},
    {&module_names::main, "__main__"},
    {&module_names::name, "__name__"},
    {&module_names::qualified_module, QUALIFIED_MODULE_NAME},
    {&module_names::test, "__test__"},
    {&module_names::threshold, "threshold"},
};

}  // namespace

module_objects &module_wide() { return objects; }

bool make_empty_tuple() {
    return made_once(objects.empty_tuple, [] { return PyTuple_New(0); });
}

bool make_empty_bytes() {
    return made_once(objects.empty_bytes, [] { return host::bytes_from("", 0); });
}

void keep_module_dict(PyObject *dict) { replace(objects.module_dict, keep(dict)); }

bool find_builtins() {
    return made_once(objects.builtins, [] { return keep(PyImport_AddModule(host::builtins_module_name)); });
}

bool find_runtime_support() {
    return made_once(objects.runtime_support, [] { return keep(PyImport_AddModule(runtime_support_module_name)); });
}

bool make_names() {
    for (const name_entry &entry : name_table) {
        PyObject *&place = objects.names.*entry.object;
        if (place) continue;
        owned_ref made(host::interned_text(entry.text));
        if (!made || PyObject_Hash(made.get()) == -1) return false;
        place = made.release();
    }
    return true;
}

void keep_module(PyObject *module) { replace(objects.module, module); }
