// The capsule that carries the kernel and its parameter block, and the destructor that frees the
// block.
#include "capsule.h"

#include <cstdlib>

#include "peak_kernel.h"

namespace {

const char qualified_destructor_name[] = QUALIFIED_MODULE_NAME "._destructor_cap";

// Releases an object while the pending exception is kept aside, so that whatever the release
// runs (a destructor) neither sees nor consumes it.
void release_keeping_exception(PyObject *object) {
    host::exception_aside pending;
    Py_DECREF(object);
}

// A destructor cannot pass its own failure on: it is shown in full, then as unraisable here.
void report_unraisable() {
    record_failure(destructor_line, __LINE__);
    const host::raised_exception failure = host::take_raised();
    host::add_reference(failure);
    host::put_back(failure);  // hands over the first set of references
    PyErr_PrintEx(1);
    owned_ref context_name(host::text_from(qualified_destructor_name));
    host::put_back(failure);  // the second set; drops a failure of the line above
    PyErr_WriteUnraisable(context_name ? context_name.get() : Py_None);
}

}  // namespace

PyObject *new_capsule(double threshold, int32_t fpeak) {
    auto *data = static_cast<kernel_params *>(std::malloc(sizeof(kernel_params)));
    if (!data) {
        PyErr_NoMemory();
        CALL_FAILED(allocation_line);
        return nullptr;
    }
    data->threshold = threshold;
    data->fpeak = fpeak;  // exact: a double holds every 32-bit integer

    PyObject *result = PyCapsule_New(reinterpret_cast<void *>(&_kernel_function), nullptr, _destructor_cap);
    if (!result) {
        CALL_FAILED(capsule_line);
        std::free(data);
        return nullptr;
    }
    if (PyCapsule_SetContext(result, data) == -1) {
        CALL_FAILED(context_line);
        release_keeping_exception(result);  // its destructor finds no context and frees nothing
        std::free(data);
        return nullptr;
    }
    return result;
}

// The host may destroy a capsule at any moment, also while an exception of its holder is on its
// way (a capsule dropped while that exception unwinds a frame). That exception is not the
// destructor's: it is kept aside meanwhile and left exactly as it was found.
extern "C" void _destructor_cap(PyObject *capsule) {
    host::exception_aside holders;
    void *context = PyCapsule_GetContext(capsule);
    if (!context && PyErr_Occurred()) {
        report_unraisable();
        return;
    }
    std::free(context);
}
