// Traceback entries inside an embedded interpreter: their code-object cache, the
// cline_in_traceback switch and the entry as the host shows it, with host and allocator failures
// injected.
#include "traceback_entries.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "embedded_support.h"

namespace {

using CodeObjectCache = Embedded;
using Switch = Embedded;
using TracebackEntry = Embedded;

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
        EXPECT_EQ(step < 64 ? 64 : 128, code_object_cache().capacity);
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
        const int32_t capacity_before = code_object_cache().capacity;

        arm(*row.site, 1, nullptr);
        pushed_entry uncached = push_onto_fresh_exception(qualified_call, 5, 77);
        EXPECT_EQ(1, row.site->calls);
        disarm_all();
        EXPECT_EQ(std::vector<shown_entry>{module_entry(77, qualified_call)}, uncached.shown);
        EXPECT_EQ(keys_before, cached_keys());
        EXPECT_EQ(capacity_before, code_object_cache().capacity);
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
        module_wide().runtime_support = row.registered ? runtime_support : nullptr;
        push_traceback_entry(qualified_call, 105, 93, source_file_name);
        module_wide().runtime_support = runtime_support;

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
    EXPECT_EQ(module_wide().module_dict, globals_of(frame));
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
        const Py_ssize_t dict_refs = Py_REFCNT(module_wide().module_dict);
        const Py_ssize_t bytes_refs = Py_REFCNT(module_wide().empty_bytes);
        const Py_ssize_t tuple_refs = Py_REFCNT(module_wide().empty_tuple);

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
        EXPECT_EQ(dict_refs, Py_REFCNT(module_wide().module_dict));
        EXPECT_EQ(bytes_refs, Py_REFCNT(module_wide().empty_bytes));
        EXPECT_EQ(tuple_refs, Py_REFCNT(module_wide().empty_tuple));
        expect_cache_invariants();
        disarm_all();
    }
}

}  // namespace
