// What the embedded tests share: an interpreter that the test program starts itself, with the
// module started up in it once; Python snippets run from the tests; exceptions and traceback
// entries as the host shows them; the switch and the code-object cache; and the fixture every
// test starts from. Host and allocator failures are injected through fault_injection.h.
#ifndef TALVOR_TESTS_EMBEDDED_SUPPORT_H
#define TALVOR_TESTS_EMBEDDED_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "kernels_module.h"
#include "traceback_entries.h"

// ---- What the tests see differently on the two host lines ----

// The frame's code object (a new reference), its line and its globals (borrowed). From 3.11 on
// a frame is opaque.
#if PY_VERSION_HEX >= 0x030B0000
inline PyObject *code_of(PyFrameObject *frame) { return reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)); }
inline int line_of(PyFrameObject *frame) { return PyFrame_GetLineNumber(frame); }
inline PyObject *globals_of(PyFrameObject *frame) {
    owned_ref globals(PyFrame_GetGlobals(frame));
    return globals.get();  // the frame holds it as well
}
#else
inline PyObject *code_of(PyFrameObject *frame) {
    Py_INCREF(frame->f_code);
    return reinterpret_cast<PyObject *>(frame->f_code);
}
inline int line_of(PyFrameObject *frame) { return frame->f_lineno; }
inline PyObject *globals_of(PyFrameObject *frame) { return frame->f_globals; }
#endif

#if PY_MAJOR_VERSION >= 3
// Start-up through the entry point, which hands the module over; module_wide().module keeps its own.
inline void start_up_module() { Py_XDECREF(PyInit__kernels()); }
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
inline void start_up_module() { init_kernels(); }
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

inline PyObject *python_namespace = nullptr;  // where the tests' Python snippets run
inline PyObject *injected_error = nullptr;    // the exception type that injected failures set
inline PyObject *runtime_support = nullptr;   // the module carrying the switch, as the first start-up registered it

// ---- Python from the tests ----

inline void run(const std::string &code) {
    owned_ref result(PyRun_String(code.c_str(), Py_file_input, python_namespace, python_namespace));
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python snippet failed:\n" << code;
    }
}

inline PyObject *evaluate(const std::string &expression) {
    PyObject *result = PyRun_String(expression.c_str(), Py_eval_input, python_namespace, python_namespace);
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python expression failed: " << expression;
    }
    return result;
}

inline std::string text_of(PyObject *object) {
    owned_ref text(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return "<str() failed>";
    }
    const char *chars = host::text_of(text.get());
    return chars ? chars : "<not text>";
}

// Leaves the exception of a raising statement pending, with the statement's traceback.
inline void raise_in_python(const char *statement) {
    PyObject *result = PyRun_String(statement, Py_file_input, python_namespace, python_namespace);
    Py_XDECREF(result);
    EXPECT_EQ(nullptr, result) << "did not raise: " << statement;
}

// The pending exception, taken over and normalized; all null when nothing was pending.
struct caught_exception {
    owned_ref type, value, traceback;
};
inline caught_exception take_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type) PyErr_NormalizeException(&type, &value, &traceback);
    return caught_exception{owned_ref(type), owned_ref(value), owned_ref(traceback)};
}

// The pending exception's parts, borrowed, left pending.
struct pending_parts {
    PyObject *type, *value, *traceback;
};
inline pending_parts peek_exception() {
    pending_parts parts;
    PyErr_Fetch(&parts.type, &parts.value, &parts.traceback);
    PyErr_Restore(parts.type, parts.value, parts.traceback);
    return parts;
}

// The same exception is pending as before (or none, as before).
inline void expect_still_pending(const pending_parts &was) {
    const pending_parts now = peek_exception();
    EXPECT_EQ(was.type, now.type);
    EXPECT_EQ(was.value, now.value);
    EXPECT_EQ(was.traceback, now.traceback);
}

inline PyTracebackObject *as_traceback(PyObject *traceback) { return reinterpret_cast<PyTracebackObject *>(traceback); }

// ---- Traceback entries as the host shows them ----

struct shown_entry {
    std::string file;
    long line;
    std::string function;
    bool operator==(const shown_entry &other) const {
        return file == other.file && line == other.line && function == other.function;
    }
};
inline std::ostream &operator<<(std::ostream &out, const shown_entry &entry) {
    return out << entry.file << ":" << entry.line << " in " << entry.function;
}

inline shown_entry module_entry(long line, const std::string &function) { return {source_file_name, line, function}; }

inline std::string with_implementation_line(const std::string &function, int32_t implementation_line) {
    return function + " (" + source_file_name + ":" + std::to_string(implementation_line) + ")";
}

// What reads a traceback's entries, defined in a namespace of the interpreter that reads them.
const char entries_helper[] =
    "from traceback import extract_tb\n"
    "def shown_entries(tb):\n"
    "    return [tuple(entry)[:3] for entry in extract_tb(tb)]\n";

// traceback.extract_tb of a traceback, outermost entry first; empty for none. The helper is the
// one defined in namespace_, by default the tests' own.
inline std::vector<shown_entry> entries_of(PyObject *traceback, PyObject *namespace_ = python_namespace) {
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
inline std::vector<shown_entry> pending_entries() {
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
inline pushed_entry push_onto_fresh_exception(const char *function, int32_t implementation_line, int32_t source_line) {
    PyErr_SetString(PyExc_RuntimeError, "a failure being reported");
    push_traceback_entry(function, implementation_line, source_line, source_file_name);
    caught_exception pushed = take_exception();
    PyFrameObject *frame = pushed.traceback ? as_traceback(pushed.traceback.get())->tb_frame : nullptr;
    return pushed_entry{owned_ref(frame ? code_of(frame) : nullptr), frame ? line_of(frame) : -1,
                        entries_of(pushed.traceback.get())};
}

// ---- The switch ----

// The switch's value (a new reference), or null when it is absent.
inline PyObject *switch_value() {
    PyObject *value = PyObject_GetAttrString(runtime_support, "cline_in_traceback");
    if (!value) PyErr_Clear();
    return value;
}

// Sets the switch to an object (or to the value of a Python expression), or removes it for null.
inline void set_switch_object(PyObject *value) {
    if (value) {
        PyObject_SetAttrString(runtime_support, "cline_in_traceback", value);
    } else if (PyObject_DelAttrString(runtime_support, "cline_in_traceback") < 0) {
        PyErr_Clear();  // it was absent already
    }
}
inline void set_switch(const char *expression) {
    owned_ref value(expression ? evaluate(expression) : nullptr);
    set_switch_object(value.get());
}

// ---- The code-object cache ----

inline std::vector<int32_t> cached_keys() {
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < code_object_cache().count; ++i) keys.push_back(code_object_cache().entries[i].key);
    return keys;
}

inline PyObject *cached_code(int32_t key) {
    for (int32_t i = 0; i < code_object_cache().count; ++i) {
        if (code_object_cache().entries[i].key == key) return reinterpret_cast<PyObject *>(code_object_cache().entries[i].code);
    }
    return nullptr;
}

// What must hold after every step while the test itself holds no cached code object.
inline void expect_cache_invariants() {
    const code_object_cache_record &cache = code_object_cache();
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

inline void empty_code_object_cache() {
    for (int32_t i = 0; i < code_object_cache().count; ++i) Py_DECREF(code_object_cache().entries[i].code);
    PyMem_Free(code_object_cache().entries);
    code_object_cache() = {0, 0, nullptr};
}

// ---- The fixture: every test starts with the switch off, an empty cache and nothing armed ----

class Embedded : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PyErr_Occurred());
        saved_location_ = error_location();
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
        error_location() = saved_location_;
        set_switch_object(saved_switch_.get());
    }

private:
    failure_location saved_location_;
    owned_ref saved_switch_;
};

#endif
