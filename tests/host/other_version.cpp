// The host version that the module sees in its other-version build: the linker sends the
// module's own calls of Py_GetVersion here (--wrap), and only those, so the interpreter itself
// and every other library keep the real one.
#include <Python.h>

// Py_GetVersion may be a macro for the host's own name of it; the wrapper takes that name.
#define WRAPPER_NAME(name) WRAPPER_NAME_OF(name)
#define WRAPPER_NAME_OF(name) __wrap_##name

extern "C" const char *WRAPPER_NAME(Py_GetVersion)(void) {
    return "2.6.9 (default, Nov  1 2013, 00:00:00) \n[GCC 4.8]";
}
