// Start-up inside an embedded interpreter, as in a process of its own: what it binds, the
// version warning, its failures, a later start-up, other interpreters, and the whole module from
// start-up to the kernel.
#include "kernels_module.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "embedded_support.h"
#include "module_objects.h"
#include "peak_kernel.h"

namespace {

using Startup = Embedded;
using OtherInterpreters = Embedded;
using StartedModule = Embedded;

// ---- Start-up as in a process of its own ----

// Every reference of the module-wide record, in a fixed order.
std::vector<PyObject **> module_object_places(module_objects &objects) {
    module_names &names = objects.names;
    return {&objects.module,   &objects.module_dict,         &objects.builtins, &objects.runtime_support,
            &objects.empty_tuple, &objects.empty_bytes,      &names.cline_in_traceback, &names.fpeak,
            &names.kernel_peak_function, &names.main,        &names.name,     &names.qualified_module,
            &names.test,       &names.threshold};
}
const size_t module_object_count = module_object_places(module_wide()).size();

// No module-wide objects and no "_kernels" in sys.modules while it lives; afterwards whatever
// start-up made is released and the earlier state is back.
class fresh_startup {
public:
    fresh_startup() : saved_module_(keep(PyDict_GetItemString(PyImport_GetModuleDict(), "_kernels"))) {
        if (saved_module_) PyDict_DelItemString(PyImport_GetModuleDict(), "_kernels");
        saved_objects_ = module_wide();
        module_wide() = module_objects{};
        saved_is_main_ = kernels_module_is_main;
    }
    ~fresh_startup() {
        PyErr_Clear();
        kernels_module_is_main = saved_is_main_;
        for (PyObject **place : module_object_places(module_wide())) Py_XDECREF(*place);
        module_wide() = saved_objects_;
        if (saved_module_) {
            PyDict_SetItemString(PyImport_GetModuleDict(), "_kernels", saved_module_.get());
        } else if (PyDict_DelItemString(PyImport_GetModuleDict(), "_kernels") < 0) {
            PyErr_Clear();
        }
    }
    fresh_startup(const fresh_startup &) = delete;
    fresh_startup &operator=(const fresh_startup &) = delete;

private:
    owned_ref saved_module_;
    module_objects saved_objects_;  // their references stay the record's
    int32_t saved_is_main_;
};

// ---- Start-up ----

TEST_F(Startup, BindsTheFunctionAndNothingElse) {
    for (int32_t is_main : {0, 1}) {
        SCOPED_TRACE("kernels_module_is_main " + std::to_string(is_main));
        fresh_startup sandbox;
        kernels_module_is_main = is_main;
        start_up_module();
        ASSERT_FALSE(PyErr_Occurred());
        ASSERT_NE(nullptr, module_wide().module);
        EXPECT_EQ(startup_enters_module_table ? module_wide().module : nullptr,
                  PyDict_GetItemString(PyImport_GetModuleDict(), "_kernels"));
        EXPECT_EQ(PyModule_GetDict(module_wide().module), module_wide().module_dict);
        EXPECT_EQ(is_main ? "__main__" : "_kernels", text_of(PyDict_GetItemString(module_wide().module_dict, "__name__")));

        EXPECT_EQ(PyImport_AddModule(host::builtins_module_name), PyDict_GetItemString(module_wide().module_dict, "__builtins__"));
        EXPECT_EQ(Py_None, PyDict_GetItemString(module_wide().module_dict, "__doc__"));
        PyObject *function = PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function");
        ASSERT_NE(nullptr, function);
        EXPECT_TRUE(PyCFunction_Check(function));
        EXPECT_EQ(nullptr, PyCFunction_GET_SELF(function));
        EXPECT_EQ(nullptr, reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_doc);
        owned_ref function_module(PyObject_GetAttrString(function, "__module__"));
        EXPECT_EQ("talvor.array.peaks._kernels", text_of(function_module.get()));
        PyObject *test_dict = PyDict_GetItemString(module_wide().module_dict, "__test__");
        ASSERT_NE(nullptr, test_dict);
        EXPECT_TRUE(PyDict_CheckExact(test_dict));
        EXPECT_EQ(0, PyDict_Size(test_dict));
        EXPECT_EQ(nullptr, PyDict_GetItemString(module_wide().module_dict, "_kernel_function"));
        EXPECT_EQ(nullptr, PyDict_GetItemString(module_wide().module_dict, "_destructor_cap"));
    }
}

TEST_F(Startup, AnotherHostVersionWarnsUnlessWarningsAreErrors) {
    for (const auto &other : other_versions) {
        const std::string warning = "compiletime version " + std::to_string(PY_MAJOR_VERSION) + "." +
                                    std::to_string(PY_MINOR_VERSION) +
                                    " of module 'talvor.array.peaks._kernels' does not match runtime version " + other.shown;
        for (const char *action : {"always", "error"}) {
            SCOPED_TRACE(std::string(action) + " on " + other.host_version);
            const bool as_error = std::strcmp(action, "error") == 0;
            fresh_startup sandbox;
            run(std::string("recorder = warnings.catch_warnings(record=True)\n"
                            "log = recorder.__enter__()\n"
                            "warnings.simplefilter('") + action + "')");
            version_override = other.host_version;
            start_up_module();
            version_override = nullptr;
            caught_exception failure = take_exception();
            run("recorder.__exit__(None, None, None)");
            owned_ref log(evaluate("'\\n'.join('%s: %s' % (w.category.__name__, w.message) for w in log)"));

            if (as_error) {
                EXPECT_EQ(PyExc_RuntimeWarning, failure.type.get());
                EXPECT_EQ(warning, text_of(failure.value.get()));
                EXPECT_EQ(nullptr, failure.traceback.get()) << "a traceback entry was pushed";
                EXPECT_EQ(nullptr, module_wide().module);
                EXPECT_EQ(2, error_location().source_line);
                EXPECT_EQ("", text_of(log.get()));
            } else {
                EXPECT_EQ(nullptr, failure.type.get()) << text_of(failure.value.get());
                EXPECT_NE(nullptr, module_wide().module);
                EXPECT_TRUE(module_wide().module_dict && PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function"));
                EXPECT_EQ("RuntimeWarning: " + warning, text_of(log.get()));
            }
        }
    }
}

TEST_F(Startup, FailuresEndTheImport) {
    struct row {
        const char *label;
        fault_site *site;
        int nth_call;
        bool raises;         // whether the failing operation sets an exception
        int32_t entry_line;  // the traceback entry's line, 0 for none
        bool function_bound;
    };
    const row rows[] = {
        {"before the module, nothing pending", &PyTuple_New_fault, 1, false, 0, false},
        {"before the module", &PyTuple_New_fault, 1, true, 0, false},
        // The switch is read before its name object exists: it must be looked up by its text.
        {"__builtins__, before the names exist", &PyObject_SetAttrString_fault, 1, true, 2, false},
        {"the function object", &function_object_fault, 1, true, 80, false},
        {"binding the function", &PyDict_SetItem_fault, 1, true, 80, false},
        {"the __test__ dictionary", &PyDict_New_fault, 1, true, 2, true},
        {"binding __test__", &PyDict_SetItem_fault, 2, true, 2, true},
        {"hashing a name", &PyObject_Hash_fault, 1, true, 2, false},
        {"the module's dictionary", &PyModule_GetDict_fault, 1, true, 0, false},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        empty_code_object_cache();
        fresh_startup sandbox;
        arm(*row.site, row.nth_call, row.raises ? injected_error : nullptr);
        start_up_module();
        EXPECT_EQ(row.nth_call, row.site->calls);
        disarm_all();
        caught_exception failure = take_exception();

        if (row.raises) {
            EXPECT_EQ(injected_error, failure.type.get());
            EXPECT_EQ(std::string(row.site->name) + " failed (injected)", text_of(failure.value.get()));
        } else {
            EXPECT_EQ(PyExc_ImportError, failure.type.get());
            EXPECT_EQ(startup_name, text_of(failure.value.get()));
        }
        std::vector<shown_entry> expected_entries;
        if (row.entry_line) expected_entries.push_back(module_entry(row.entry_line, startup_name));
        EXPECT_EQ(expected_entries, entries_of(failure.traceback.get()));
        EXPECT_EQ(row.entry_line ? row.entry_line : 2, error_location().source_line);
        EXPECT_EQ(nullptr, module_wide().module);
        const bool bound = module_wide().module_dict && PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function");
        EXPECT_EQ(row.function_bound, bound);
    }
}

// The library loaded again under another spelling of its path starts up again in the same
// process, while the function of the first start-up lives on.
TEST_F(Startup, ALaterStartUpLeavesEarlierFunctionsWorking) {
    struct row {
        const char *label;
        fault_site *site;  // null: the start-up succeeds, or fails through the version warning
        int nth_call;
        bool warning_as_error;
    };
    const row rows[] = {
        {"the version warning as an error", nullptr, 0, true},
        {"the module's dictionary", &PyModule_GetDict_fault, 1, false},
        {"__builtins__", &PyObject_SetAttrString_fault, 1, false},
        {"the function object", &function_object_fault, 1, false},
        {"binding the function", &PyDict_SetItem_fault, 1, false},
        {"the __test__ dictionary", &PyDict_New_fault, 1, false},
        {"binding __test__", &PyDict_SetItem_fault, 2, false},
        {"nothing fails", nullptr, 0, false},
    };
    owned_ref first_function(keep(PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function")));
    ASSERT_NE(nullptr, first_function.get());
    // On 2 the host hands a later start-up the module already in sys.modules, so the module, its
    // dictionary and its reference to builtins stay as they were. On 3 every start-up makes a new
    // module, which replaces the earlier module or dictionary as the latest one.
    const module_objects &objects = module_wide();
    std::vector<PyObject *> held = {objects.runtime_support, objects.empty_tuple, objects.empty_bytes,
                                    objects.names.fpeak, objects.names.threshold};
    if (later_startup_gets_the_same_module) held.insert(held.end(), {objects.builtins, objects.module, objects.module_dict});
    owned_ref three_arguments(Py_BuildValue("(iii)", 1, 2, 3));
    owned_ref good_arguments(Py_BuildValue("(di)", 0.5, 2));
    const std::string too_many = "kernel_peak_function() takes at most 2 positional arguments (3 given)";

    // A function fails as it always does, and works as it always does.
    auto expect_working = [&](PyObject *function) {
        PyObject_Call(function, three_arguments.get(), nullptr);
        caught_exception failure = take_exception();
        EXPECT_EQ(PyExc_TypeError, failure.type.get());
        EXPECT_EQ(too_many, text_of(failure.value.get()));
        EXPECT_EQ(std::vector<shown_entry>{module_entry(80, qualified_call)}, entries_of(failure.traceback.get()));
        if (failure.traceback) {
            EXPECT_EQ(module_wide().module_dict, globals_of(as_traceback(failure.traceback.get())->tb_frame));
        }
        owned_ref capsule(PyObject_Call(function, good_arguments.get(), nullptr));
        ASSERT_NE(nullptr, capsule.get()) << text_of(take_exception().value.get());
        EXPECT_EQ(2.0, static_cast<kernel_params *>(PyCapsule_GetContext(capsule.get()))->fpeak);
    };

    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        empty_code_object_cache();
        std::vector<Py_ssize_t> counts_before;
        for (PyObject *object : held) counts_before.push_back(Py_REFCNT(object));
        PyObject *const globals_before[] = {objects.builtins,    objects.runtime_support, objects.empty_tuple,
                                            objects.empty_bytes, objects.names.fpeak,    objects.names.threshold};
        if (row.warning_as_error) {
            run("warnings.simplefilter('error')");
            version_override = other_versions[0].host_version;
        }
        if (row.site) arm(*row.site, row.nth_call, injected_error);
        start_up_module();
        if (row.site) {
            EXPECT_EQ(row.nth_call, row.site->calls);
        }
        disarm_all();
        const bool failed = PyErr_Occurred() != nullptr;
        take_exception();
        if (row.warning_as_error) run("warnings.resetwarnings()");
        EXPECT_EQ(row.site != nullptr || row.warning_as_error, failed);
        empty_code_object_cache();  // the cached entries of its failure hold () and ''

        // The earlier start-up's objects are still there, and no new reference to them stays.
        PyObject *const globals_after[] = {objects.builtins,    objects.runtime_support, objects.empty_tuple,
                                           objects.empty_bytes, objects.names.fpeak,    objects.names.threshold};
        EXPECT_TRUE(std::equal(std::begin(globals_before), std::end(globals_before), std::begin(globals_after)));
        std::vector<Py_ssize_t> counts_after;
        for (PyObject *object : held) counts_after.push_back(Py_REFCNT(object));
        EXPECT_EQ(counts_before, counts_after);

        expect_working(first_function.get());
        PyObject *bound = PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function");
        if (bound && bound != first_function.get()) expect_working(bound);
        if (!failed) {
            ASSERT_NE(nullptr, bound);
            EXPECT_NE(first_function.get(), bound);  // the later start-up's own function
        }
    }
}

// ---- Other interpreters ----

// An interpreter of the process's own, made current while it lives, and the main one made
// current again when it ends. From 3.12 on an isolated one, with its own lock and allocator, can
// be made as well; ending an interpreter there leaves no lock held.
class other_interpreter {
public:
    explicit other_interpreter(bool isolated) : main_(PyThreadState_Get()) {
#if PY_VERSION_HEX >= 0x030C0000
        if (isolated) {
            PyInterpreterConfig config;
            config.use_main_obmalloc = 0;
            config.allow_fork = 0;
            config.allow_exec = 0;
            config.allow_threads = 1;
            config.allow_daemon_threads = 0;
            config.check_multi_interp_extensions = 1;
            config.gil = PyInterpreterConfig_OWN_GIL;
            if (PyStatus_Exception(Py_NewInterpreterFromConfig(&state_, &config))) state_ = nullptr;
            return;
        }
#endif
        (void)isolated;
        state_ = Py_NewInterpreter();
    }
    ~other_interpreter() {
        if (!state_) return;
        Py_EndInterpreter(state_);
#if PY_VERSION_HEX >= 0x030C0000
        PyEval_RestoreThread(main_);
#else
        PyThreadState_Swap(main_);
#endif
    }
    other_interpreter(const other_interpreter &) = delete;
    other_interpreter &operator=(const other_interpreter &) = delete;
    explicit operator bool() const { return state_ != nullptr; }

private:
    PyThreadState *main_;
    PyThreadState *state_ = nullptr;
};

#if PY_VERSION_HEX >= 0x030C0000
const bool isolated_kinds[] = {true, false};
#else
const bool isolated_kinds[] = {false};
#endif

std::vector<PyObject *> module_object_values() {
    std::vector<PyObject *> values;
    for (PyObject **place : module_object_places(module_wide())) values.push_back(*place);
    return values;
}

// Calls kernel_peak_function with too many arguments in the running interpreter: the message,
// and the entries read by that interpreter's own traceback module.
std::pair<std::string, std::vector<shown_entry>> failing_call(PyObject *function) {
    owned_ref three(Py_BuildValue("(iii)", 1, 2, 3));
    EXPECT_EQ(nullptr, PyObject_Call(function, three.get(), nullptr));
    caught_exception failure = take_exception();
    EXPECT_EQ(PyExc_TypeError, failure.type.get());
    owned_ref namespace_(PyDict_New());
    PyDict_SetItemString(namespace_.get(), "__builtins__", PyEval_GetBuiltins());
    owned_ref defined(PyRun_String(entries_helper, Py_file_input, namespace_.get(), namespace_.get()));
    EXPECT_NE(nullptr, defined.get());
    return {text_of(failure.value.get()), entries_of(failure.traceback.get(), namespace_.get())};
}

// The fpeak of the capsule of a good call, or -1 when the call failed.
double good_call(PyObject *function) {
    owned_ref arguments(Py_BuildValue("(di)", 0.5, 2));
    owned_ref capsule(PyObject_Call(function, arguments.get(), nullptr));
    if (!capsule) {
        ADD_FAILURE() << text_of(take_exception().value.get());
        return -1;
    }
    return static_cast<kernel_params *>(PyCapsule_GetContext(capsule.get()))->fpeak;
}

// From 3.13 on the host runs the start-up of a module such as this one in the main interpreter
// when another one imports it first, and then hands that one its copy, unless it is isolated.
const bool host_starts_up_in_main = PY_VERSION_HEX >= 0x030D0000;

const char too_many[] = "kernel_peak_function() takes at most 2 positional arguments (3 given)";
const char refused_startup[] = "module talvor.array.peaks._kernels does not support loading in subinterpreters";

// Before any import here has left the host a copy of the module, which is why this test comes
// first of those that import.
TEST_F(OtherInterpreters, AStartUpOutsideTheMainInterpreterIsRefusedBeforeItMakesAnything) {
    fresh_startup sandbox;
    const failure_location location_before = error_location();
    for (const bool isolated : isolated_kinds) {
        SCOPED_TRACE(isolated ? "isolated" : "legacy");
        const std::vector<PyObject *> objects_before = module_object_values();
        other_interpreter other(isolated);
        ASSERT_TRUE(other);
        start_up_module();  // as an import there runs it
        caught_exception refused = take_exception();
        EXPECT_EQ(PyExc_ImportError, refused.type.get());
        EXPECT_EQ(refused_startup, text_of(refused.value.get()));
        EXPECT_EQ(nullptr, refused.traceback.get());
        EXPECT_EQ(objects_before, module_object_values());
        EXPECT_EQ(0, code_object_cache().count);
        EXPECT_EQ(location_before.source_line, error_location().source_line);
        EXPECT_EQ(location_before.implementation_line, error_location().implementation_line);

        owned_ref imported(PyImport_ImportModule("_kernels"));
        if (host_starts_up_in_main) {
            // The host ran the start-up in the main interpreter; it gives a legacy interpreter a
            // copy and refuses an isolated one.
            EXPECT_NE(nullptr, module_wide().module);
            EXPECT_EQ(!isolated, imported.get() != nullptr);
        } else {
            EXPECT_EQ(nullptr, imported.get());
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
            EXPECT_EQ(objects_before, module_object_values());
        }
        PyErr_Clear();
    }

    // The main interpreter starts the module afterwards as if nothing had happened.
    start_up_module();
    ASSERT_FALSE(PyErr_Occurred());
    ASSERT_NE(nullptr, module_wide().module);
    EXPECT_EQ(runtime_support, module_wide().runtime_support);
    PyObject *function = PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function");
    ASSERT_NE(nullptr, function);
    EXPECT_EQ(std::make_pair(std::string(too_many), std::vector<shown_entry>{module_entry(80, qualified_call)}),
              failing_call(function));
    set_switch_object(Py_True);
    const auto shown = failing_call(function);
    ASSERT_EQ(1u, shown.second.size());
    EXPECT_EQ(0u, shown.second[0].function.find(qualified_call + std::string(" (") + source_file_name + ":"))
        << shown.second[0];
    EXPECT_EQ(2.0, good_call(function));
}

// The main interpreter imports first; another one then gets the host's copy of the module, with
// no start-up of its own, and reads the switch of its own runtime-support module. The host keeps
// the module of the first import for every later one, whether or not that import started it up
// here: start-up is run first, so the objects are this test's either way.
TEST_F(OtherInterpreters, ALegacyOneCallsThroughTheHostsCopy) {
    fresh_startup sandbox;
    start_up_module();
    ASSERT_FALSE(PyErr_Occurred());
    // On 2 that start-up entered the module in sys.modules, where an import would find it
    // without leaving the host a copy.
    if (startup_enters_module_table) PyDict_DelItemString(PyImport_GetModuleDict(), "_kernels");
    owned_ref module(PyImport_ImportModule("_kernels"));
    ASSERT_NE(nullptr, module.get()) << text_of(take_exception().value.get());
    owned_ref function(PyObject_GetAttrString(module.get(), "kernel_peak_function"));
    ASSERT_NE(nullptr, function.get());
    const std::vector<PyObject *> objects_before = module_object_values();
    const std::pair<std::string, std::vector<shown_entry>> plain_failure = {
        too_many, {module_entry(80, qualified_call)}};
    EXPECT_EQ(plain_failure, failing_call(function.get()));
    const std::vector<int32_t> keys_before = cached_keys();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("interpreter " + std::to_string(round));
        {
            other_interpreter other(false);
            ASSERT_TRUE(other);
            owned_ref copy(PyImport_ImportModule("_kernels"));
            ASSERT_NE(nullptr, copy.get()) << text_of(take_exception().value.get());
            owned_ref copied_function(PyObject_GetAttrString(copy.get(), "kernel_peak_function"));
            ASSERT_NE(nullptr, copied_function.get());
            EXPECT_EQ(2.0, good_call(copied_function.get()));
            EXPECT_EQ(plain_failure, failing_call(copied_function.get()));

            // That first failure created this interpreter's switch as false; turned on, it shows
            // the implementation line here alone.
            PyObject *own_support = PyImport_AddModule("_extension_runtime");
            ASSERT_NE(nullptr, own_support);
            ASSERT_NE(runtime_support, own_support);
            owned_ref own_switch(PyObject_GetAttrString(own_support, "cline_in_traceback"));
            EXPECT_EQ(Py_False, own_switch.get());
            PyErr_Clear();
            PyObject_SetAttrString(own_support, "cline_in_traceback", Py_True);
            const auto shown = failing_call(copied_function.get());
            ASSERT_EQ(1u, shown.second.size());
            EXPECT_NE(std::string::npos, shown.second[0].function.find(std::string(" (") + source_file_name + ":"))
                << shown.second[0];
        }
        EXPECT_EQ(objects_before, module_object_values());
        EXPECT_EQ(keys_before, cached_keys()) << "the other interpreter's entries were cached";
        owned_ref main_switch(switch_value());
        EXPECT_EQ(Py_False, main_switch.get());
        EXPECT_EQ(plain_failure, failing_call(function.get()));
        EXPECT_EQ(2.0, good_call(function.get()));
    }
}

// ---- The started module at work ----

TEST_F(StartedModule, ItsFunctionsCapsuleRunsTheKernelWithItsBlock) {
    PyObject *function = PyDict_GetItemString(module_wide().module_dict, "kernel_peak_function");
    ASSERT_NE(nullptr, function);
    owned_ref arguments(Py_BuildValue("(d)", 0.5));
    owned_ref keywords(Py_BuildValue("{s:i}", "fpeak", 2));
    start_recording_blocks();
    PyObject *capsule = PyObject_Call(function, arguments.get(), keywords.get());
    ASSERT_NE(nullptr, capsule) << text_of(take_exception().value.get());
    auto *kernel = reinterpret_cast<int (*)(double *, intptr_t, double *, void *)>(PyCapsule_GetPointer(capsule, nullptr));
    void *context = PyCapsule_GetContext(capsule);
    ASSERT_NE(nullptr, kernel);

    struct window_case {
        std::vector<double> window;
        double expected;
    };
    const window_case windows[] = {
        {{0, 1, 2, 2, 1}, 1.0},
        {{0, 1, 2, 2, 2, 2, 1}, 0.0},     // a plateau of three pairs, wider than fpeak
        {{0, 0.2, 0.4, 0.2, 0}, 0.0},    // the middle is below the threshold
    };
    for (const window_case &w : windows) {
        std::vector<double> window = w.window;
        double result = -1.0;
        EXPECT_EQ(1, kernel(window.data(), static_cast<intptr_t>(window.size()), &result, context));
        EXPECT_EQ(w.expected, result) << "window of " << window.size();
    }
    ASSERT_EQ(1, ledger.count);
    Py_DECREF(capsule);
    EXPECT_EQ(1, ledger.blocks[0].frees);

    // A failing call records its place as well as pushing its entry.
    error_location() = {nullptr, 0, 0};
    owned_ref three(Py_BuildValue("(iii)", 1, 2, 3));
    EXPECT_EQ(nullptr, PyObject_Call(function, three.get(), nullptr));
    take_exception();
    EXPECT_STREQ(source_file_name, error_location().file);
    EXPECT_EQ(80, error_location().source_line);
    EXPECT_LT(0, error_location().implementation_line);
}

}  // namespace
