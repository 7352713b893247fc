// The capsule inside an embedded interpreter: what it carries, its parameter block and its
// destructor, with host and allocator failures injected.
#include "capsule.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "argument_binding.h"
#include "embedded_support.h"
#include "peak_kernel.h"

namespace {

using Capsule = Embedded;
using Destructor = Embedded;

// ---- Capturing what the host prints on sys.stderr ----

class stderr_capture {
public:
    // PySys_GetObject lends its reference, so it goes through keep() before saved_ owns it, while
    // evaluate() already returns a new one. StringIO is a name that prepare() put into the tests'
    // namespace.
    stderr_capture() : saved_(keep(PySys_GetObject(const_cast<char *>("stderr")))), buffer_(evaluate("StringIO()")) {
        PySys_SetObject(const_cast<char *>("stderr"), buffer_.get());
    }
    // Runs before the members are released, so sys.stderr points at the old stream again by the
    // time buffer_ drops its reference.
    ~stderr_capture() { PySys_SetObject(const_cast<char *>("stderr"), saved_.get()); }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // May be called with an exception pending: it is put aside first, because calling into Python
    // with one set could fail or lose it, and restored afterwards.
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

// ---- The capsule ----

uint64_t bits(double x) {
    // Comparing bits tells apart what == cannot: a NaN is unequal even to itself, and -0.0 equals
    // 0.0.
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

TEST_F(Capsule, CarriesTheKernelAndOneBlockFreedOnce) {
    struct row {
        const char *label;
        double threshold;
        int32_t fpeak;
        bool by_defaults;  // made through kernel_peak_function() without arguments
    };
    // The first row's values are what a call without arguments must produce. The extreme fpeak
    // values check the conversion to double, which is exact for every int32_t; a float would round
    // 2^31-1 up to 2^31.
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
                                            : new_capsule(row.threshold, row.fpeak);
        ASSERT_NE(nullptr, capsule);
        ASSERT_EQ(1, ledger.count) << "one block per capsule";
        // A reference into the ledger, not a copy, so the same name shows the count of frees
        // change once the capsule is gone.
        const block_record &block = ledger.blocks[0];
        EXPECT_EQ(sizeof(kernel_params), block.size);

        EXPECT_TRUE(PyCapsule_CheckExact(capsule));
        // The capsule is unnamed, and PyCapsule_GetPointer succeeds only when given the matching
        // name, hence the nullptr below.
        EXPECT_EQ(nullptr, PyCapsule_GetName(capsule));
        EXPECT_EQ(reinterpret_cast<void *>(&_kernel_function), PyCapsule_GetPointer(capsule, nullptr));
        EXPECT_EQ(block.address, PyCapsule_GetContext(capsule));
        EXPECT_FALSE(PyErr_Occurred());
        const auto *params = static_cast<const kernel_params *>(block.address);
        EXPECT_EQ(bits(row.threshold), bits(params->threshold));
        EXPECT_EQ(bits(static_cast<double>(row.fpeak)), bits(params->fpeak));

        // The test holds the only reference, so the count must go from 0 to 1 exactly at the
        // Py_DECREF. The block's contents must not be read after that.
        EXPECT_EQ(0, block.frees);
        Py_DECREF(capsule);
        EXPECT_EQ(1, block.frees);
        disarm_all();
    }
}

TEST_F(Capsule, EachBlockIsFreedOnceAlsoWhileAnExceptionIsPending) {
    stderr_capture errors;
    start_recording_blocks();
    PyObject *first = new_capsule(0.25, 3);
    PyObject *second = new_capsule(-1.5, 7);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(2, ledger.count);
    EXPECT_NE(ledger.blocks[0].address, ledger.blocks[1].address);
    EXPECT_EQ(ledger.blocks[1].address, PyCapsule_GetContext(second));

    // Dropping the first capsule runs its destructor while this exception is set; it must come out
    // as the identical type, value and traceback objects.
    raise_in_python("raise ValueError('pending')");
    const pending_parts was = peek_exception();
    Py_DECREF(first);
    expect_still_pending(was);
    PyErr_Clear();
    EXPECT_EQ(1, ledger.blocks[0].frees);
    EXPECT_EQ(0, ledger.blocks[1].frees);

    // Read after the first capsule's release, to show that its destructor left the second one's
    // parameters intact.
    const auto *params = static_cast<const kernel_params *>(PyCapsule_GetContext(second));
    EXPECT_EQ(-1.5, params->threshold);
    EXPECT_EQ(7.0, params->fpeak);
    Py_DECREF(second);
    EXPECT_EQ(1, ledger.blocks[0].frees);
    EXPECT_EQ(1, ledger.blocks[1].frees);
    EXPECT_EQ("", errors.text());
}

TEST_F(Capsule, FailuresLeaveNeitherBlockNorCapsule) {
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
        // A failing allocator sets no exception itself, so the MemoryError expected below has to
        // come from new_capsule. The host calls do set one, and that must reach the caller
        // unchanged.
        arm(*row.site, 1, row.site == &malloc_fault ? nullptr : injected_error);
        PyObject *capsule = new_capsule(0.5, 2);
        // Shows that the injected failure was really reached; without it a null result could have
        // another cause.
        EXPECT_EQ(1, row.site->calls);
        EXPECT_EQ(nullptr, capsule);
        Py_XDECREF(capsule);

        // Must come before take_exception(), which clears the pending exception that this only
        // reads and leaves in place.
        const std::vector<shown_entry> entries = pending_entries();
        caught_exception failure = take_exception();
        if (row.site == &malloc_fault) {
            EXPECT_TRUE(PyErr_GivenExceptionMatches(failure.type.get(), PyExc_MemoryError));
            EXPECT_EQ(0, ledger.count);
        } else {
            EXPECT_EQ(injected_error, failure.type.get());
            EXPECT_EQ(std::string(row.site->name) + " failed (injected)", text_of(failure.value.get()));
            // In both of these rows the block exists but no capsule leads to it: either there is
            // no capsule, or it never received its context. Its single free therefore cannot
            // depend on the destructor finding it through the context.
            ASSERT_EQ(1, ledger.count);
            EXPECT_EQ(1, ledger.blocks[0].frees);
        }
        EXPECT_EQ(std::vector<shown_entry>{module_entry(row.source_line, qualified_call)}, entries);
        EXPECT_EQ(row.source_line, error_location().source_line);
        EXPECT_STREQ(source_file_name, error_location().file);
        if (row.site == &PyCapsule_SetContext_fault) {
            // Here a capsule already exists and has to be released once, with the injected
            // exception put aside for the duration and pending again afterwards.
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
    const failure_location location_before = error_location();
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "an exception pending" : "nothing pending");
        stderr_capture errors;
        // A new capsule's context is null until it is set, so the real destructor runs here with
        // no block to find.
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
        // An unchanged location shows that the destructor did not take its failure path, which
        // records a source line.
        EXPECT_EQ(location_before.source_line, error_location().source_line);
        disarm_all();
    }
}

// Its one failure of its own: the object it is handed is no capsule, so its context cannot be read.
TEST_F(Destructor, ReportsItsOwnFailureTwiceAndKeepsTheHoldersException) {
    // Provokes the same host error beforehand to learn its wording, so that the test does not
    // depend on the host version's text.
    PyCapsule_GetContext(python_namespace);
    const std::string own_message = text_of(take_exception().value.get());
    // An empty message would be found at any position, and the searches below would prove nothing.
    ASSERT_NE("", own_message);
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "the holder's exception pending" : "nothing pending");
        // Cleared in each round so that the last_type found later can only come from this round's
        // report.
        run("import sys\nsys.last_type = sys.last_value = sys.last_traceback = None");
        stderr_capture errors;
        if (pending) raise_in_python("raise KeyError('raised by the holder')");
        const pending_parts was = peek_exception();
        // Called directly with a dictionary, since the host would never run a capsule destructor
        // on another kind of object.
        _destructor_cap(python_namespace);
        expect_still_pending(was);
        PyErr_Clear();

        const std::string text = errors.text();
        const std::string report = "ValueError: " + own_message + "\n";
        const size_t first = text.find(own_message);
        // Position 0 means that nothing precedes the first report, not even a traceback header.
        // The second report, the host's notice of an ignored exception, must follow it.
        EXPECT_EQ(0u, text.find(report)) << text;
        EXPECT_NE(std::string::npos, text.find(own_message, first + 1)) << "printed once only:\n" << text;
        EXPECT_NE(std::string::npos, text.find(unraisable_report)) << text;
        EXPECT_LT(first, text.find(unraisable_report)) << text;
        EXPECT_EQ(std::string::npos, text.find("the holder")) << text;
        // PyErr_Print sets sys.last_type but the unraisable notice does not, so this identifies
        // how the first report was made.
        EXPECT_EQ(PyExc_ValueError, PySys_GetObject(const_cast<char *>("last_type")));
        EXPECT_EQ(76, error_location().source_line);
        EXPECT_STREQ(source_file_name, error_location().file);
        run("sys.last_type = sys.last_value = sys.last_traceback = None");
    }
}

}  // namespace
