// The embedded tests' program: it starts the interpreter, prepares what the tests' Python
// snippets use, starts the module up once and runs every test.
#include <cstdio>
#include <string>

#include "embedded_support.h"

namespace {

// Imports and helpers that the tests' Python snippets use, and the module's first start-up.
bool prepare() {
    python_namespace = PyDict_New();
    if (!python_namespace || PyDict_SetItemString(python_namespace, "__builtins__", PyEval_GetBuiltins()) < 0) {
        return false;
    }
    owned_ref prepared(PyRun_String(
        (std::string(entries_helper) +
        "import sys, warnings\n"
        "try:\n"
        "    from StringIO import StringIO\n"
        "except ImportError:\n"
        "    from io import StringIO\n"
        "class InjectedFailure(Exception):\n"
        "    pass\n"
        "class RaisingTruth(object):\n"
        "    def __bool__(self):\n"
        "        raise ZeroDivisionError('truth test')\n"
        "    __nonzero__ = __bool__\n"
        "class CountingTruth(object):\n"
        "    tests = 0\n"
        "    def __bool__(self):\n"
        "        CountingTruth.tests += 1\n"
        "        return False\n"
        "    __nonzero__ = __bool__\n").c_str(),
        Py_file_input, python_namespace, python_namespace));
    if (!prepared) return false;
    injected_error = PyDict_GetItemString(python_namespace, "InjectedFailure");

    start_up_module();
    if (PyErr_Occurred() || !module_wide().module || !module_wide().runtime_support) return false;
    runtime_support = module_wide().runtime_support;
    return true;
}

// No site, no environment, no bytecode files, no signal handlers; the interpreter's home is the
// one the build found.
void start_interpreter() {
#if PY_MAJOR_VERSION >= 3
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.site_import = 0;
    config.use_environment = 0;
    config.write_bytecode = 0;
    config.install_signal_handlers = 0;
    PyConfig_SetBytesString(&config, &config.program_name, TALVOR_PYTHON_PROGRAM);
    PyConfig_SetBytesString(&config, &config.home, TALVOR_PYTHON_HOME);
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
#else
    Py_NoSiteFlag = 1;
    Py_IgnoreEnvironmentFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_SetProgramName(const_cast<char *>(TALVOR_PYTHON_PROGRAM));
    Py_SetPythonHome(const_cast<char *>(TALVOR_PYTHON_HOME));
    Py_InitializeEx(0);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // The module is also importable as "_kernels", so that other interpreters can import it or
    // get the host's copy of it.
#if PY_MAJOR_VERSION >= 3
    PyImport_AppendInittab("_kernels", &PyInit__kernels);
#else
    PyImport_AppendInittab(const_cast<char *>("_kernels"), &init_kernels);
#endif
    start_interpreter();
    if (!prepare()) {
        if (PyErr_Occurred()) PyErr_Print();
        std::fprintf(stderr, "embedded_tests: the interpreter or the module did not start\n");
        return 1;
    }
    const int failed = RUN_ALL_TESTS();
    // A run in which nothing passed proves nothing, whatever gtest's own verdict.
    return failed || testing::UnitTest::GetInstance()->successful_test_count() == 0 ? 1 : 0;
}
