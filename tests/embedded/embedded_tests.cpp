// The module's internals inside an interpreter that this program starts itself: traceback
// entries and their code-object cache, the cline_in_traceback switch, the kernel handle and
// its destructor, and start-up, with host and allocator failures injected (fault_injection.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fault_injection.h"
#include "kernels_internal.h"
#include "peak_kernel.h"

namespace {

// ---- What the tests see differently on the two host lines ----

// The frame's code object (a new reference), its line and its globals (borrowed). From 3.11 on
// a frame is opaque.
#if PY_VERSION_HEX >= 0x030B0000
PyObject *code_of(PyFrameObject *frame) { return reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)); }
int line_of(PyFrameObject *frame) { return PyFrame_GetLineNumber(frame); }
PyObject *globals_of(PyFrameObject *frame) {
    owned_ref globals(PyFrame_GetGlobals(frame));
    return globals.get();  // the frame holds it as well
}
#else
PyObject *code_of(PyFrameObject *frame) {
    Py_INCREF(frame->f_code);
    return reinterpret_cast<PyObject *>(frame->f_code);
}
int line_of(PyFrameObject *frame) { return frame->f_lineno; }
PyObject *globals_of(PyFrameObject *frame) { return frame->f_globals; }
#endif

#if PY_MAJOR_VERSION >= 3
// Start-up through the entry point, which hands the module over; kernels_module keeps its own.
void start_up_module() { Py_XDECREF(PyInit__kernels()); }
// On 3 the import machinery, not the entry point, enters a module into sys.modules.
const bool startup_enters_module_table = false;
const bool later_startup_gets_the_same_module = false;
const char unraisable_report[] = "Exception ignored in: 'talvor.array.peaks._kernels._destructor_cap'";
// From 3.11 on a frame's line cannot be set: the entry shows its code object's first line.
const bool frames_carry_their_own_line = PY_VERSION_HEX < 0x030B0000;
// Host version texts that start-up must warn about, and how the warning shows each: minor
// versions that a comparison of too few characters would take for the module's own.
const struct {
    const char *host_version;
    const char *shown;
} other_versions[] = {{"3.1.9 (main, Jan  1 2010, 00:00:00) [GCC 4.4]", "3.1"}, {"3.111.0 (main)", "3.111"}};
#else
void start_up_module() { init_kernels(); }
const bool startup_enters_module_table = true;
const bool later_startup_gets_the_same_module = true;
const char unraisable_report[] = "in 'talvor.array.peaks._kernels._destructor_cap' ignored";
const bool frames_carry_their_own_line = true;
const struct {
    const char *host_version;
    const char *shown;
} other_versions[] = {{"2.6.9 (default, Nov  1 2013, 00:00:00) \n[GCC 4.8]", "2.6"}};
#endif

const char qualified_call[] = "talvor.array.peaks._kernels.kernel_peak_function";
const char startup_name[] = "init talvor.array.peaks._kernels";

PyObject *python_namespace = nullptr;  // where the tests' Python snippets run
PyObject *injected_error = nullptr;    // the exception type that injected failures set
PyObject *runtime_support = nullptr;   // the module carrying the switch, as the first start-up registered it

// ---- Python from the tests ----

void run(const std::string &code) {
    owned_ref result(PyRun_String(code.c_str(), Py_file_input, python_namespace, python_namespace));
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python snippet failed:\n" << code;
    }
}

PyObject *evaluate(const std::string &expression) {
    PyObject *result = PyRun_String(expression.c_str(), Py_eval_input, python_namespace, python_namespace);
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python expression failed: " << expression;
    }
    return result;
}

// A new reference to an object that was only lent.
PyObject *keep(PyObject *borrowed) {
    Py_XINCREF(borrowed);
    return borrowed;
}

std::string text_of(PyObject *object) {
    owned_ref text(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return "<str() failed>";
    }
    const char *chars = host::text_of(text.get());
    return chars ? chars : "<not text>";
}

// Leaves the exception of a raising statement pending, with the statement's traceback.
void raise_in_python(const char *statement) {
    PyObject *result = PyRun_String(statement, Py_file_input, python_namespace, python_namespace);
    Py_XDECREF(result);
    EXPECT_EQ(nullptr, result) << "did not raise: " << statement;
}

// The pending exception, taken over and normalized; all null when nothing was pending.
struct caught_exception {
    owned_ref type, value, traceback;
};
caught_exception take_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type) PyErr_NormalizeException(&type, &value, &traceback);
    return caught_exception{owned_ref(type), owned_ref(value), owned_ref(traceback)};
}

// The pending exception's parts, borrowed, left pending.
struct pending_parts {
    PyObject *type, *value, *traceback;
};
pending_parts peek_exception() {
    pending_parts parts;
    PyErr_Fetch(&parts.type, &parts.value, &parts.traceback);
    PyErr_Restore(parts.type, parts.value, parts.traceback);
    return parts;
}

// The same exception is pending as before (or none, as before).
void expect_still_pending(const pending_parts &was) {
    const pending_parts now = peek_exception();
    EXPECT_EQ(was.type, now.type);
    EXPECT_EQ(was.value, now.value);
    EXPECT_EQ(was.traceback, now.traceback);
}

PyTracebackObject *as_traceback(PyObject *traceback) { return reinterpret_cast<PyTracebackObject *>(traceback); }

// ---- Traceback entries as the host shows them ----

struct shown_entry {
    std::string file;
    long line;
    std::string function;
    bool operator==(const shown_entry &other) const {
        return file == other.file && line == other.line && function == other.function;
    }
};
std::ostream &operator<<(std::ostream &out, const shown_entry &entry) {
    return out << entry.file << ":" << entry.line << " in " << entry.function;
}

shown_entry module_entry(long line, const std::string &function) { return {source_file_name, line, function}; }

std::string with_implementation_line(const std::string &function, int32_t implementation_line) {
    return function + " (" + source_file_name + ":" + std::to_string(implementation_line) + ")";
}

// What reads a traceback's entries, defined in a namespace of the interpreter that reads them.
const char entries_helper[] =
    "from traceback import extract_tb\n"
    "def shown_entries(tb):\n"
    "    return [tuple(entry)[:3] for entry in extract_tb(tb)]\n";

// traceback.extract_tb of a traceback, outermost entry first; empty for none. The helper is the
// one defined in namespace_, by default the tests' own.
std::vector<shown_entry> entries_of(PyObject *traceback, PyObject *namespace_ = python_namespace) {
    std::vector<shown_entry> entries;
    if (!traceback) return entries;
    PyObject *shown_entries = PyDict_GetItemString(namespace_, "shown_entries");
    owned_ref list(PyObject_CallFunctionObjArgs(shown_entries, traceback, nullptr));
    if (!list) {
        PyErr_Print();
        ADD_FAILURE() << "traceback.extract_tb failed";
        return entries;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(list.get(), i);  // (file, line, function)
        entries.push_back({text_of(PyTuple_GET_ITEM(item, 0)), PyLong_AsLong(PyTuple_GET_ITEM(item, 1)),
                           text_of(PyTuple_GET_ITEM(item, 2))});
    }
    return entries;
}

// The same for the pending exception, which is put aside meanwhile and then left pending.
std::vector<shown_entry> pending_entries() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::vector<shown_entry> entries = entries_of(traceback);
    PyErr_Restore(type, value, traceback);
    return entries;
}

// One entry pushed onto a fresh exception, which is cleared again; its code object is kept.
struct pushed_entry {
    owned_ref code;
    int frame_lineno;  // the frame's own line field
    std::vector<shown_entry> shown;
};
pushed_entry push_onto_fresh_exception(const char *function, int32_t implementation_line, int32_t source_line) {
    PyErr_SetString(PyExc_RuntimeError, "a failure being reported");
    push_traceback_entry(function, implementation_line, source_line, source_file_name);
    caught_exception pushed = take_exception();
    PyFrameObject *frame = pushed.traceback ? as_traceback(pushed.traceback.get())->tb_frame : nullptr;
    return pushed_entry{owned_ref(frame ? code_of(frame) : nullptr), frame ? line_of(frame) : -1,
                        entries_of(pushed.traceback.get())};
}

// ---- The switch ----

// The switch's value (a new reference), or null when it is absent.
PyObject *switch_value() {
    PyObject *value = PyObject_GetAttrString(runtime_support, "cline_in_traceback");
    if (!value) PyErr_Clear();
    return value;
}

// Sets the switch to an object (or to the value of a Python expression), or removes it for null.
void set_switch_object(PyObject *value) {
    if (value) {
        PyObject_SetAttrString(runtime_support, "cline_in_traceback", value);
    } else if (PyObject_DelAttrString(runtime_support, "cline_in_traceback") < 0) {
        PyErr_Clear();  // it was absent already
    }
}
void set_switch(const char *expression) {
    owned_ref value(expression ? evaluate(expression) : nullptr);
    set_switch_object(value.get());
}

// ---- The code-object cache ----

std::vector<int32_t> cached_keys() {
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < code_object_cache.count; ++i) keys.push_back(code_object_cache.entries[i].key);
    return keys;
}

PyObject *cached_code(int32_t key) {
    for (int32_t i = 0; i < code_object_cache.count; ++i) {
        if (code_object_cache.entries[i].key == key) return reinterpret_cast<PyObject *>(code_object_cache.entries[i].code);
    }
    return nullptr;
}

// What must hold after every step while the test itself holds no cached code object.
void expect_cache_invariants() {
    const code_object_cache_record &cache = code_object_cache;
    EXPECT_EQ(0, cache.capacity % 64);
    EXPECT_LE(0, cache.count);
    EXPECT_LE(cache.count, cache.capacity);
    EXPECT_EQ(cache.capacity != 0, cache.entries != nullptr);
    for (int32_t i = 0; i < cache.count; ++i) {
        EXPECT_NE(0, cache.entries[i].key) << "entry " << i;
        if (i > 0) {
            EXPECT_LT(cache.entries[i - 1].key, cache.entries[i].key) << "entry " << i;
        }
        EXPECT_EQ(1, Py_REFCNT(cache.entries[i].code)) << "entry " << i << " key " << cache.entries[i].key;
    }
}

void empty_code_object_cache() {
    for (int32_t i = 0; i < code_object_cache.count; ++i) Py_DECREF(code_object_cache.entries[i].code);
    PyMem_Free(code_object_cache.entries);
    code_object_cache = {0, 0, nullptr};
}

// ---- Capturing what the host prints on sys.stderr ----

class stderr_capture {
public:
    stderr_capture() : saved_(keep(PySys_GetObject(const_cast<char *>("stderr")))), buffer_(evaluate("StringIO()")) {
        PySys_SetObject(const_cast<char *>("stderr"), buffer_.get());
    }
    ~stderr_capture() { PySys_SetObject(const_cast<char *>("stderr"), saved_.get()); }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string text() const {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        owned_ref text(PyObject_CallMethod(buffer_.get(), const_cast<char *>("getvalue"), nullptr));
        std::string result = text ? text_of(text.get()) : "<getvalue failed>";
        PyErr_Restore(type, value, traceback);
        return result;
    }

private:
    owned_ref saved_;
    owned_ref buffer_;
};

// ---- Start-up as in a process of its own ----

PyObject **const module_globals[] = {
    &kernels_module,   &kernels_module_dict,       &builtins_module, &runtime_support_module, &empty_tuple,
    &empty_bytes,      &name_cline_in_traceback,   &name_fpeak,      &name_kernel_peak_function,
    &name_main,        &name_name,                 &name_qualified_module, &name_test, &name_threshold,
};
constexpr size_t module_global_count = sizeof module_globals / sizeof module_globals[0];

// No module-wide objects and no "_kernels" in sys.modules while it lives; afterwards whatever
// start-up made is released and the earlier state is back.
class fresh_startup {
public:
    fresh_startup() : saved_module_(keep(PyDict_GetItemString(PyImport_GetModuleDict(), "_kernels"))) {
        if (saved_module_) PyDict_DelItemString(PyImport_GetModuleDict(), "_kernels");
        for (size_t i = 0; i < module_global_count; ++i) {
            saved_globals_[i] = *module_globals[i];
            *module_globals[i] = nullptr;
        }
        saved_is_main_ = kernels_module_is_main;
    }
    ~fresh_startup() {
        PyErr_Clear();
        kernels_module_is_main = saved_is_main_;
        for (size_t i = 0; i < module_global_count; ++i) {
            Py_XDECREF(*module_globals[i]);
            *module_globals[i] = saved_globals_[i];
        }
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
    PyObject *saved_globals_[module_global_count];  // their references stay the module state's
    int32_t saved_is_main_;
};

// ---- The fixture: every test starts with the switch off, an empty cache and nothing armed ----

class Embedded : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PyErr_Occurred());
        saved_location_ = error_location;
        saved_switch_.reset(switch_value());
        set_switch_object(Py_False);
        empty_code_object_cache();
    }
    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "the test left an exception pending";
        }
        disarm_all();
        empty_code_object_cache();
        error_location = saved_location_;
        set_switch_object(saved_switch_.get());
    }

private:
    failure_location saved_location_;
    owned_ref saved_switch_;
};

using CodeObjectCache = Embedded;
using Switch = Embedded;
using TracebackEntry = Embedded;
using KernelHandle = Embedded;
using Destructor = Embedded;
using Startup = Embedded;
using OtherInterpreters = Embedded;
using EndToEnd = Embedded;

// ---- The code-object cache ----

TEST_F(CodeObjectCache, KeepsKeysSortedAndGrowsBy64) {
    // 500 first, then one below everything (index 0), one above (index count), one between;
    // then distinct places until the first array is full; the 65th, again the smallest, grows it.
    std::vector<int32_t> lines = {500, 100, 900, 300};
    for (int32_t line = 1000; lines.size() < 64; ++line) lines.push_back(line);
    lines.push_back(50);

    std::set<int32_t> expected;
    for (size_t step = 0; step < lines.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + ", source line " + std::to_string(lines[step]));
        pushed_entry pushed = push_onto_fresh_exception(qualified_call, 7, lines[step]);
        expected.insert(lines[step]);
        EXPECT_EQ(std::vector<shown_entry>{module_entry(lines[step], qualified_call)}, pushed.shown);
        EXPECT_EQ(std::vector<int32_t>(expected.begin(), expected.end()), cached_keys());
        EXPECT_EQ(pushed.code.get(), cached_code(lines[step]));
        EXPECT_EQ(step < 64 ? 64 : 128, code_object_cache.capacity);
        pushed.code.reset(nullptr);
        expect_cache_invariants();
    }
}

TEST_F(CodeObjectCache, ReusesOneCodeObjectPerKey) {
    pushed_entry first = push_onto_fresh_exception(qualified_call, 11, 80);
    pushed_entry again = push_onto_fresh_exception(qualified_call, 12, 80);
    EXPECT_EQ(first.code.get(), again.code.get());

    // Switch on: keyed by the implementation line, beside the entry keyed by the source line.
    set_switch("True");
    pushed_entry shown = push_onto_fresh_exception(qualified_call, 11, 80);
    EXPECT_NE(first.code.get(), shown.code.get());
    EXPECT_EQ(std::vector<shown_entry>{module_entry(80, with_implementation_line(qualified_call, 11))}, shown.shown);
    EXPECT_EQ((std::vector<int32_t>{-11, 80}), cached_keys());

    // The same implementation line at another source line: the cached code object keeps the
    // first line it was built with, the frame carries the current one.
    pushed_entry moved = push_onto_fresh_exception(qualified_call, 11, 90);
    EXPECT_EQ(shown.code.get(), moved.code.get());
    EXPECT_EQ(frames_carry_their_own_line ? 90 : 80, moved.frame_lineno);
    EXPECT_EQ(80, reinterpret_cast<PyCodeObject *>(moved.code.get())->co_firstlineno);

    // Key 0 (source line 0 and nothing shown) is built anew every time and never stored; an
    // implementation line 0 is never shown, whatever the switch says.
    pushed_entry zero_on = push_onto_fresh_exception(qualified_call, 0, 0);
    set_switch("False");
    pushed_entry zero_off = push_onto_fresh_exception(qualified_call, 13, 0);
    pushed_entry zero_again = push_onto_fresh_exception(qualified_call, 13, 0);
    EXPECT_EQ(std::vector<shown_entry>{module_entry(0, qualified_call)}, zero_on.shown);
    EXPECT_EQ(std::vector<shown_entry>{module_entry(0, qualified_call)}, zero_again.shown);
    EXPECT_NE(zero_off.code.get(), zero_again.code.get());
    EXPECT_NE(zero_on.code.get(), zero_off.code.get());
    EXPECT_EQ(1, Py_REFCNT(zero_again.code.get()));  // held by this test alone
    EXPECT_EQ((std::vector<int32_t>{-11, 80}), cached_keys());

    for (pushed_entry *entry : {&first, &again, &shown, &moved}) entry->code.reset(nullptr);
    expect_cache_invariants();

    // Start-up's binding failures share line 80 with the call's, and with the switch off the
    // key is the line alone. Whichever fails first, every entry names its own function, and
    // the key's one entry holds the code object of the function that failed last.
    for (const char *order : {"call first", "start-up first"}) {
        SCOPED_TRACE(order);
        empty_code_object_cache();
        const bool call_first = std::strcmp(order, "call first") == 0;
        const char *earlier = call_first ? qualified_call : startup_name;
        const char *later = call_first ? startup_name : qualified_call;
        pushed_entry earlier_entry = push_onto_fresh_exception(earlier, 11, 80);
        pushed_entry later_entry = push_onto_fresh_exception(later, 12, 80);
        EXPECT_EQ(std::vector<shown_entry>{module_entry(80, earlier)}, earlier_entry.shown);
        EXPECT_EQ(std::vector<shown_entry>{module_entry(80, later)}, later_entry.shown);
        EXPECT_EQ(later_entry.code.get(), cached_code(80));
        EXPECT_EQ(std::vector<shown_entry>{module_entry(80, later)}, push_onto_fresh_exception(later, 13, 80).shown);
        EXPECT_EQ(std::vector<shown_entry>{module_entry(80, earlier)}, push_onto_fresh_exception(earlier, 14, 80).shown);
        EXPECT_EQ((std::vector<int32_t>{80}), cached_keys());
    }
}

TEST_F(CodeObjectCache, FailedAllocationStillPushesAndCachesNothing) {
    struct row {
        const char *label;
        fault_site *site;
        int32_t places_before;
    };
    const row rows[] = {
        {"first array", &PyMem_Malloc_fault, 0},
        {"growth of a full array", &PyMem_Realloc_fault, 64},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        empty_code_object_cache();
        for (int32_t i = 0; i < row.places_before; ++i) push_onto_fresh_exception(qualified_call, 1, 1000 + i);
        const std::vector<int32_t> keys_before = cached_keys();
        const int32_t capacity_before = code_object_cache.capacity;

        arm(*row.site, 1, nullptr);
        pushed_entry uncached = push_onto_fresh_exception(qualified_call, 5, 77);
        EXPECT_EQ(1, row.site->calls);
        disarm_all();
        EXPECT_EQ(std::vector<shown_entry>{module_entry(77, qualified_call)}, uncached.shown);
        EXPECT_EQ(keys_before, cached_keys());
        EXPECT_EQ(capacity_before, code_object_cache.capacity);
        EXPECT_EQ(1, Py_REFCNT(uncached.code.get()));  // nobody but this test holds it
        expect_cache_invariants();

        // The next failure there builds afresh and, with memory to spare, caches it.
        pushed_entry rebuilt = push_onto_fresh_exception(qualified_call, 5, 77);
        EXPECT_NE(uncached.code.get(), rebuilt.code.get());
        EXPECT_EQ(rebuilt.code.get(), cached_code(77));
        EXPECT_EQ(std::vector<shown_entry>{module_entry(77, qualified_call)}, rebuilt.shown);
        rebuilt.code.reset(nullptr);
        expect_cache_invariants();
    }
}

// ---- The switch ----

TEST_F(Switch, DecidesWhetherTheImplementationLineIsShown) {
    struct row {
        const char *label;
        const char *value;  // a Python expression, or null for an absent switch
        bool registered;    // whether start-up has registered the runtime-support module
        bool shown;
    };
    const row rows[] = {
        {"absent", nullptr, true, false},
        {"1", "1", true, true},
        {"non-empty text", "'yes'", true, true},
        {"0", "0", true, false},
        {"empty text", "''", true, false},
        {"None", "None", true, false},
        {"truth test raises", "RaisingTruth()", true, false},
        {"not registered, absent", nullptr, false, true},
        {"not registered, false", "CountingTruth()", false, true},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        empty_code_object_cache();
        set_switch(row.value);
        run("CountingTruth.tests = 0");
        owned_ref before(switch_value());

        raise_in_python("raise ValueError('pending')");
        const pending_parts was = peek_exception();
        runtime_support_module = row.registered ? runtime_support : nullptr;
        push_traceback_entry(qualified_call, 105, 93, source_file_name);
        runtime_support_module = runtime_support;

        const pending_parts now = peek_exception();
        EXPECT_EQ(was.type, now.type);
        EXPECT_EQ(was.value, now.value);
        ASSERT_NE(nullptr, now.traceback);
        EXPECT_EQ(was.traceback, reinterpret_cast<PyObject *>(as_traceback(now.traceback)->tb_next));
        const std::vector<shown_entry> entries = pending_entries();
        ASSERT_EQ(2u, entries.size());  // ours, then the raising statement's
        EXPECT_EQ(module_entry(93, row.shown ? with_implementation_line(qualified_call, 105) : qualified_call),
                  entries[0]);
        PyErr_Clear();

        owned_ref after(switch_value());
        if (row.value) {
            EXPECT_EQ(before.get(), after.get());
        } else if (row.registered) {
            EXPECT_EQ(Py_False, after.get()) << "an absent switch is created as False";
        } else {
            EXPECT_EQ(nullptr, after.get()) << "the switch was created";
        }
        owned_ref truth_tests(evaluate("CountingTruth.tests"));
        if (!row.registered) {
            EXPECT_EQ(0, PyLong_AsLong(truth_tests.get())) << "the switch was read";
        }
    }
}

// ---- The entry as the host shows it ----

TEST_F(TracebackEntry, IsAFrameInTheModuleNamespaceAtTheSourceLine) {
    raise_in_python("raise ValueError('pending')");
    push_traceback_entry(qualified_call, 105, 97, source_file_name);
    caught_exception pushed = take_exception();
    ASSERT_NE(nullptr, pushed.traceback.get());
    PyFrameObject *frame = as_traceback(pushed.traceback.get())->tb_frame;
    EXPECT_EQ(kernels_module_dict, globals_of(frame));
    EXPECT_EQ(97, line_of(frame));
    const std::vector<shown_entry> entries = entries_of(pushed.traceback.get());
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(module_entry(97, qualified_call), entries[0]);
    EXPECT_EQ("<string>", entries[1].file);
}

TEST_F(TracebackEntry, FailureToBuildItLeavesThatFailurePendingAndPushesNothing) {
    struct row {
        const char *label;
        fault_site *site;
        int nth_call;
        bool shown;
        int32_t source_line;  // 0: the code object is built for this entry alone
        bool place_cached;
    };
    const row rows[] = {
        {"file-name string", &text_from_string_fault, 1, false, 80, false},
        {"function-name string", &text_from_string_fault, 2, false, 80, false},
        {"function name with the implementation line", &text_from_format_fault, 1, true, 80, false},
        {"code object", &code_object_fault, 1, false, 80, false},
        {"frame", &PyFrame_New_fault, 1, false, 0, false},
        {"frame for a cached place", &PyFrame_New_fault, 1, false, 80, true},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        empty_code_object_cache();
        set_switch_object(row.shown ? Py_True : Py_False);
        if (row.place_cached) push_onto_fresh_exception(qualified_call, 21, row.source_line);
        const std::vector<int32_t> keys_before = cached_keys();
        const Py_ssize_t dict_refs = Py_REFCNT(kernels_module_dict);
        const Py_ssize_t bytes_refs = Py_REFCNT(empty_bytes);
        const Py_ssize_t tuple_refs = Py_REFCNT(empty_tuple);

        PyErr_SetString(PyExc_RuntimeError, "a failure being reported");
        observing = true;
        arm(*row.site, row.nth_call, injected_error);
        push_traceback_entry(qualified_call, 21, row.source_line, source_file_name);
        observing = false;
        EXPECT_EQ(row.nth_call, row.site->calls);
        caught_exception failure = take_exception();
        EXPECT_EQ(injected_error, failure.type.get());
        EXPECT_EQ(std::string(row.site->name) + " failed (injected)", text_of(failure.value.get()));
        EXPECT_EQ(nullptr, failure.traceback.get()) << "an entry was pushed";

        // Released newest first, each object the operations made is held by the test alone.
        while (!observed.empty()) {
            PyObject *object = observed.back();
            observed.pop_back();
            EXPECT_EQ(1, Py_REFCNT(object)) << Py_TYPE(object)->tp_name << " " << text_of(object);
            Py_DECREF(object);
        }
        EXPECT_EQ(keys_before, cached_keys());
        EXPECT_EQ(dict_refs, Py_REFCNT(kernels_module_dict));
        EXPECT_EQ(bytes_refs, Py_REFCNT(empty_bytes));
        EXPECT_EQ(tuple_refs, Py_REFCNT(empty_tuple));
        expect_cache_invariants();
        disarm_all();
    }
}

// ---- The handle ----

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

TEST_F(KernelHandle, CarriesTheKernelAndOneBlockFreedOnce) {
    struct row {
        const char *label;
        double threshold;
        int32_t fpeak;
        bool by_defaults;  // made through kernel_peak_function() without arguments
    };
    const row rows[] = {
        {"defaults", 0.0, 1, true},
        {"fpeak -1", 0.5, -1, false},
        {"fpeak 2^31-1", 0.5, INT32_MAX, false},
        {"fpeak -2^31", 0.5, INT32_MIN, false},
        {"NaN with a payload", from_bits(0x7ff8000000000123u), 1, false},
        {"negative NaN", from_bits(0xfff8000000000000u), 1, false},
        {"+inf", std::numeric_limits<double>::infinity(), 1, false},
        {"-inf", -std::numeric_limits<double>::infinity(), 1, false},
        {"-0.0", -0.0, 1, false},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        owned_ref no_arguments(PyTuple_New(0));
        start_recording_blocks();
        PyObject *capsule = row.by_defaults ? _kernel_peak_function(nullptr, no_arguments.get(), nullptr)
                                            : make_kernel_handle(row.threshold, row.fpeak);
        ASSERT_NE(nullptr, capsule);
        ASSERT_EQ(1, ledger.count) << "one block per capsule";
        const block_record &block = ledger.blocks[0];
        EXPECT_EQ(sizeof(kernel_params), block.size);

        EXPECT_TRUE(PyCapsule_CheckExact(capsule));
        EXPECT_EQ(nullptr, PyCapsule_GetName(capsule));
        EXPECT_EQ(reinterpret_cast<void *>(&_kernel_function), PyCapsule_GetPointer(capsule, nullptr));
        EXPECT_EQ(block.address, PyCapsule_GetContext(capsule));
        EXPECT_FALSE(PyErr_Occurred());
        const auto *params = static_cast<const kernel_params *>(block.address);
        EXPECT_EQ(bits(row.threshold), bits(params->threshold));
        EXPECT_EQ(bits(static_cast<double>(row.fpeak)), bits(params->fpeak));

        EXPECT_EQ(0, block.frees);
        Py_DECREF(capsule);
        EXPECT_EQ(1, block.frees);
        disarm_all();
    }
}

TEST_F(KernelHandle, EachBlockIsFreedOnceAlsoWhileAnExceptionIsPending) {
    stderr_capture errors;
    start_recording_blocks();
    PyObject *first = make_kernel_handle(0.25, 3);
    PyObject *second = make_kernel_handle(-1.5, 7);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(2, ledger.count);
    EXPECT_NE(ledger.blocks[0].address, ledger.blocks[1].address);
    EXPECT_EQ(ledger.blocks[1].address, PyCapsule_GetContext(second));

    raise_in_python("raise ValueError('pending')");
    const pending_parts was = peek_exception();
    Py_DECREF(first);
    expect_still_pending(was);
    PyErr_Clear();
    EXPECT_EQ(1, ledger.blocks[0].frees);
    EXPECT_EQ(0, ledger.blocks[1].frees);

    const auto *params = static_cast<const kernel_params *>(PyCapsule_GetContext(second));
    EXPECT_EQ(-1.5, params->threshold);
    EXPECT_EQ(7.0, params->fpeak);
    Py_DECREF(second);
    EXPECT_EQ(1, ledger.blocks[0].frees);
    EXPECT_EQ(1, ledger.blocks[1].frees);
    EXPECT_EQ("", errors.text());
}

TEST_F(KernelHandle, FailuresLeaveNeitherBlockNorCapsule) {
    struct row {
        const char *label;
        fault_site *site;
        int32_t source_line;
        bool block_made;
    };
    const row rows[] = {
        {"block allocation", &malloc_fault, 87, true},
        {"capsule", &PyCapsule_New_fault, 93, true},
        {"context", &PyCapsule_SetContext_fault, 97, true},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.label);
        stderr_capture errors;
        start_recording_blocks();
        arm(*row.site, 1, row.site == &malloc_fault ? nullptr : injected_error);
        PyObject *capsule = make_kernel_handle(0.5, 2);
        EXPECT_EQ(1, row.site->calls);
        EXPECT_EQ(nullptr, capsule);
        Py_XDECREF(capsule);

        const std::vector<shown_entry> entries = pending_entries();
        caught_exception failure = take_exception();
        if (row.site == &malloc_fault) {
            EXPECT_TRUE(PyErr_GivenExceptionMatches(failure.type.get(), PyExc_MemoryError));
            EXPECT_EQ(0, ledger.count);
        } else {
            EXPECT_EQ(injected_error, failure.type.get());
            EXPECT_EQ(std::string(row.site->name) + " failed (injected)", text_of(failure.value.get()));
            ASSERT_EQ(1, ledger.count);
            EXPECT_EQ(1, ledger.blocks[0].frees);
        }
        EXPECT_EQ(std::vector<shown_entry>{module_entry(row.source_line, qualified_call)}, entries);
        EXPECT_EQ(row.source_line, error_location.source_line);
        EXPECT_STREQ(source_file_name, error_location.file);
        if (row.site == &PyCapsule_SetContext_fault) {
            EXPECT_EQ(1, context_failure_release.calls) << "the capsule was not released";
            EXPECT_FALSE(context_failure_release.exception_pending) << "the destructor saw the exception";
        }
        EXPECT_EQ("", errors.text());
        disarm_all();
    }
}

// ---- The destructor ----

TEST_F(Destructor, WithoutContextFreesNothingAndLeavesAPendingExceptionAlone) {
    void *const kernel = reinterpret_cast<void *>(&_kernel_function);
    const failure_location location_before = error_location;
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "an exception pending" : "nothing pending");
        stderr_capture errors;
        PyObject *capsule = PyCapsule_New(kernel, nullptr, _destructor_cap);
        ASSERT_NE(nullptr, capsule);
        if (pending) raise_in_python("raise ValueError('raised by the holder')");
        const pending_parts was = peek_exception();
        start_recording_blocks();
        Py_DECREF(capsule);
        EXPECT_EQ(0, ledger.unrecorded_frees);
        expect_still_pending(was);
        PyErr_Clear();
        EXPECT_EQ("", errors.text());
        EXPECT_EQ(location_before.source_line, error_location.source_line);
        disarm_all();
    }
}

// Its one failure of its own: the object it is handed is no capsule, so its context cannot be read.
TEST_F(Destructor, ReportsItsOwnFailureTwiceAndKeepsTheHoldersException) {
    PyCapsule_GetContext(python_namespace);
    const std::string own_message = text_of(take_exception().value.get());
    ASSERT_NE("", own_message);
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "the holder's exception pending" : "nothing pending");
        run("import sys\nsys.last_type = sys.last_value = sys.last_traceback = None");
        stderr_capture errors;
        if (pending) raise_in_python("raise KeyError('raised by the holder')");
        const pending_parts was = peek_exception();
        _destructor_cap(python_namespace);
        expect_still_pending(was);
        PyErr_Clear();

        const std::string text = errors.text();
        const std::string report = "ValueError: " + own_message + "\n";
        const size_t first = text.find(own_message);
        EXPECT_EQ(0u, text.find(report)) << text;
        EXPECT_NE(std::string::npos, text.find(own_message, first + 1)) << "printed once only:\n" << text;
        EXPECT_NE(std::string::npos, text.find(unraisable_report)) << text;
        EXPECT_LT(first, text.find(unraisable_report)) << text;
        EXPECT_EQ(std::string::npos, text.find("the holder")) << text;
        EXPECT_EQ(PyExc_ValueError, PySys_GetObject(const_cast<char *>("last_type")));
        EXPECT_EQ(76, error_location.source_line);
        EXPECT_STREQ(source_file_name, error_location.file);
        run("sys.last_type = sys.last_value = sys.last_traceback = None");
    }
}

// ---- Start-up ----

TEST_F(Startup, BindsTheFunctionAndNothingElse) {
    for (int32_t is_main : {0, 1}) {
        SCOPED_TRACE("kernels_module_is_main " + std::to_string(is_main));
        fresh_startup sandbox;
        kernels_module_is_main = is_main;
        start_up_module();
        ASSERT_FALSE(PyErr_Occurred());
        ASSERT_NE(nullptr, kernels_module);
        EXPECT_EQ(startup_enters_module_table ? kernels_module : nullptr,
                  PyDict_GetItemString(PyImport_GetModuleDict(), "_kernels"));
        EXPECT_EQ(PyModule_GetDict(kernels_module), kernels_module_dict);
        EXPECT_EQ(is_main ? "__main__" : "_kernels", text_of(PyDict_GetItemString(kernels_module_dict, "__name__")));

        EXPECT_EQ(PyImport_AddModule(host::builtins_module_name), PyDict_GetItemString(kernels_module_dict, "__builtins__"));
        EXPECT_EQ(Py_None, PyDict_GetItemString(kernels_module_dict, "__doc__"));
        PyObject *function = PyDict_GetItemString(kernels_module_dict, "kernel_peak_function");
        ASSERT_NE(nullptr, function);
        EXPECT_TRUE(PyCFunction_Check(function));
        EXPECT_EQ(nullptr, PyCFunction_GET_SELF(function));
        EXPECT_EQ(nullptr, reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_doc);
        owned_ref function_module(PyObject_GetAttrString(function, "__module__"));
        EXPECT_EQ("talvor.array.peaks._kernels", text_of(function_module.get()));
        PyObject *test_dict = PyDict_GetItemString(kernels_module_dict, "__test__");
        ASSERT_NE(nullptr, test_dict);
        EXPECT_TRUE(PyDict_CheckExact(test_dict));
        EXPECT_EQ(0, PyDict_Size(test_dict));
        EXPECT_EQ(nullptr, PyDict_GetItemString(kernels_module_dict, "_kernel_function"));
        EXPECT_EQ(nullptr, PyDict_GetItemString(kernels_module_dict, "_destructor_cap"));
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
                EXPECT_EQ(nullptr, kernels_module);
                EXPECT_EQ(2, error_location.source_line);
                EXPECT_EQ("", text_of(log.get()));
            } else {
                EXPECT_EQ(nullptr, failure.type.get()) << text_of(failure.value.get());
                EXPECT_NE(nullptr, kernels_module);
                EXPECT_TRUE(kernels_module_dict && PyDict_GetItemString(kernels_module_dict, "kernel_peak_function"));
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
        EXPECT_EQ(row.entry_line ? row.entry_line : 2, error_location.source_line);
        EXPECT_EQ(nullptr, kernels_module);
        const bool bound = kernels_module_dict && PyDict_GetItemString(kernels_module_dict, "kernel_peak_function");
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
    owned_ref first_function(keep(PyDict_GetItemString(kernels_module_dict, "kernel_peak_function")));
    ASSERT_NE(nullptr, first_function.get());
    // On 2 the host hands a later start-up the module already in sys.modules, so the module, its
    // dictionary and its reference to builtins stay as they were. On 3 every start-up makes a new
    // module, which replaces the earlier module or dictionary as the latest one.
    std::vector<PyObject *> held = {runtime_support_module, empty_tuple, empty_bytes, name_fpeak, name_threshold};
    if (later_startup_gets_the_same_module) held.insert(held.end(), {builtins_module, kernels_module, kernels_module_dict});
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
            EXPECT_EQ(kernels_module_dict, globals_of(as_traceback(failure.traceback.get())->tb_frame));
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
        PyObject *const globals_before[] = {builtins_module, runtime_support_module, empty_tuple, empty_bytes,
                                            name_fpeak, name_threshold};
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
        PyObject *const globals_after[] = {builtins_module, runtime_support_module, empty_tuple, empty_bytes,
                                           name_fpeak, name_threshold};
        EXPECT_TRUE(std::equal(std::begin(globals_before), std::end(globals_before), std::begin(globals_after)));
        std::vector<Py_ssize_t> counts_after;
        for (PyObject *object : held) counts_after.push_back(Py_REFCNT(object));
        EXPECT_EQ(counts_before, counts_after);

        expect_working(first_function.get());
        PyObject *bound = PyDict_GetItemString(kernels_module_dict, "kernel_peak_function");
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

std::vector<PyObject *> module_global_values() {
    std::vector<PyObject *> values;
    for (PyObject **place : module_globals) values.push_back(*place);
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
    const failure_location location_before = error_location;
    for (const bool isolated : isolated_kinds) {
        SCOPED_TRACE(isolated ? "isolated" : "legacy");
        const std::vector<PyObject *> objects_before = module_global_values();
        other_interpreter other(isolated);
        ASSERT_TRUE(other);
        start_up_module();  // as an import there runs it
        caught_exception refused = take_exception();
        EXPECT_EQ(PyExc_ImportError, refused.type.get());
        EXPECT_EQ(refused_startup, text_of(refused.value.get()));
        EXPECT_EQ(nullptr, refused.traceback.get());
        EXPECT_EQ(objects_before, module_global_values());
        EXPECT_EQ(0, code_object_cache.count);
        EXPECT_EQ(location_before.source_line, error_location.source_line);
        EXPECT_EQ(location_before.implementation_line, error_location.implementation_line);

        owned_ref imported(PyImport_ImportModule("_kernels"));
        if (host_starts_up_in_main) {
            // The host ran the start-up in the main interpreter; it gives a legacy interpreter a
            // copy and refuses an isolated one.
            EXPECT_NE(nullptr, kernels_module);
            EXPECT_EQ(!isolated, imported.get() != nullptr);
        } else {
            EXPECT_EQ(nullptr, imported.get());
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
            EXPECT_EQ(objects_before, module_global_values());
        }
        PyErr_Clear();
    }

    // The main interpreter starts the module afterwards as if nothing had happened.
    start_up_module();
    ASSERT_FALSE(PyErr_Occurred());
    ASSERT_NE(nullptr, kernels_module);
    EXPECT_EQ(runtime_support, runtime_support_module);
    PyObject *function = PyDict_GetItemString(kernels_module_dict, "kernel_peak_function");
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
    const std::vector<PyObject *> objects_before = module_global_values();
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
        EXPECT_EQ(objects_before, module_global_values());
        EXPECT_EQ(keys_before, cached_keys()) << "the other interpreter's entries were cached";
        owned_ref main_switch(switch_value());
        EXPECT_EQ(Py_False, main_switch.get());
        EXPECT_EQ(plain_failure, failing_call(function.get()));
        EXPECT_EQ(2.0, good_call(function.get()));
    }
}

// ---- End to end ----

TEST_F(EndToEnd, TheFunctionsCapsuleRunsTheKernelWithItsContext) {
    PyObject *function = PyDict_GetItemString(kernels_module_dict, "kernel_peak_function");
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
    error_location = {nullptr, 0, 0};
    owned_ref three(Py_BuildValue("(iii)", 1, 2, 3));
    EXPECT_EQ(nullptr, PyObject_Call(function, three.get(), nullptr));
    take_exception();
    EXPECT_STREQ(source_file_name, error_location.file);
    EXPECT_EQ(80, error_location.source_line);
    EXPECT_LT(0, error_location.implementation_line);
}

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
    if (PyErr_Occurred() || !kernels_module || !runtime_support_module) return false;
    runtime_support = runtime_support_module;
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
