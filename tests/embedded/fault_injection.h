// Failures of host and allocator operations on demand, for the module's code linked into this
// program. The link redirects this program's own calls to the wrapped operations (see
// CMakeLists.txt); each wrapper passes the call through unless its site is armed.
#ifndef TALVOR_TESTS_EMBEDDED_FAULT_INJECTION_H
#define TALVOR_TESTS_EMBEDDED_FAULT_INJECTION_H

#include <Python.h>

#include <cstddef>
#include <vector>

// One operation that can be made to fail. Once armed, the calls are counted and the chosen one
// fails, once; every other call passes through.
struct fault_site {
    const char *name;
    int fail_on_call;  // 0: no call fails; n: the nth call after arming fails
    int calls;         // calls since arming
    PyObject *raises;  // the exception type the failing call sets, or null to set none
};

extern fault_site malloc_fault;
extern fault_site PyMem_Malloc_fault;
extern fault_site PyMem_Realloc_fault;
extern fault_site PyString_FromString_fault;
extern fault_site PyString_FromFormat_fault;
extern fault_site PyCode_New_fault;
extern fault_site PyFrame_New_fault;
extern fault_site PyCapsule_New_fault;
extern fault_site PyCapsule_SetContext_fault;
extern fault_site PyTuple_New_fault;
extern fault_site PyCFunction_NewEx_fault;
extern fault_site PyDict_New_fault;
extern fault_site PyDict_SetItem_fault;
extern fault_site PyObject_SetAttrString_fault;
extern fault_site PyModule_GetDict_fault;
extern fault_site PyObject_Hash_fault;

// The failing call sets raises (if not null) with the message "NAME failed (injected)".
void arm(fault_site &site, int nth_call, PyObject *raises);

// While observing, every object a wrapped operation returns gets a reference of the test's
// own, kept here oldest first, so a test can see who else still holds it afterwards.
extern bool observing;
extern std::vector<PyObject *> observed;

// Every block malloc hands out while recording, and how often free is called on it meanwhile.
struct block_record {
    void *address;
    std::size_t size;
    int frees;
};
struct block_ledger {
    bool recording;
    int count;
    block_record blocks[16];
    int unrecorded_frees;  // frees of addresses malloc did not hand out while recording
};
extern block_ledger ledger;
void start_recording_blocks();

// Py_GetVersion answers this instead of the host's version while it is set.
extern const char *version_override;

// A capsule whose PyCapsule_SetContext was made to fail gets a destructor that records how it
// ran before it hands over to the capsule's own destructor.
struct capsule_release {
    int calls;
    bool exception_pending;  // at the time of the last call
};
extern capsule_release context_failure_release;

// Puts every site back to passing through, drops the observed references, stops recording.
void disarm_all();

#endif
