// Traceback entries for failures inside the module: a synthetic frame whose code object names
// the failing function and the source file, at the failing source line. Repeated failures at one
// place reuse one code object from code_object_cache. The interpreter-wide switch
// cline_in_traceback decides whether the name also carries the implementation line.
#include "kernels_internal.h"

#include <frameobject.h>

#include <cstring>

code_object_cache_record code_object_cache = {0, 0, nullptr};

namespace {

const int32_t cache_growth = 64;

// The switch's name object is made at start-up; a start-up failure before that looks it up by text.
PyObject *read_switch() {
    return name_cline_in_traceback ? PyObject_GetAttr(runtime_support_module, name_cline_in_traceback)
                                   : PyObject_GetAttrString(runtime_support_module, "cline_in_traceback");
}

void create_switch_as_false() {
    if (name_cline_in_traceback) {
        PyObject_SetAttr(runtime_support_module, name_cline_in_traceback, Py_False);
    } else {
        PyObject_SetAttrString(runtime_support_module, "cline_in_traceback", Py_False);
    }
}

// Consulting the switch must leave the pending exception exactly as it was: it is taken aside,
// and any error from reading, testing or creating the switch is dropped when it is put back.
bool implementation_line_shown(int32_t implementation_line) {
    if (implementation_line == 0) return false;
    if (!runtime_support_module) return true;  // start-up has not got that far

    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool shown = false;
    owned_ref flag(read_switch());
    if (!flag) {
        PyErr_Clear();
        create_switch_as_false();
    } else {
        shown = PyObject_Not(flag.get()) == 0;
    }
    PyErr_Restore(type, value, traceback);
    return shown;
}

// The index of the entry holding key, or else where key belongs to keep the order. The cache
// must hold at least one entry.
int32_t search_cache(int32_t key) {
    const code_object_cache_entry *entries = code_object_cache.entries;
    int32_t start = 0, end = code_object_cache.count;
    if (entries[end - 1].key < key) return end;
    while (start < end) {
        const int32_t mid = start + (end - start) / 2;
        if (key < entries[mid].key) {
            end = mid;
        } else if (key > entries[mid].key) {
            start = mid + 1;
        } else {
            return mid;
        }
    }
    return start;
}

// A new reference to the code object cached for key, or null. A code object that names another
// function is no hit: start-up and the call both fail at line 80, and each entry must name its own.
PyCodeObject *find_code_object(int32_t key, const char *function_name) {
    if (key == 0 || !code_object_cache.entries) return nullptr;
    const int32_t position = search_cache(key);
    if (position >= code_object_cache.count) return nullptr;
    const code_object_cache_entry &entry = code_object_cache.entries[position];
    if (entry.key != key || std::strcmp(entry.function_name, function_name) != 0) return nullptr;
    Py_INCREF(entry.code);
    return entry.code;
}

// Keeps a reference to code under key. Running out of memory only means it is not cached.
void store_code_object(int32_t key, PyCodeObject *code, const char *function_name) {
    code_object_cache_record &cache = code_object_cache;
    if (!cache.entries) {
        auto *entries = static_cast<code_object_cache_entry *>(PyMem_Malloc(cache_growth * sizeof(code_object_cache_entry)));
        if (!entries) return;
        Py_INCREF(code);
        entries[0] = {code, key, function_name};
        cache = {1, cache_growth, entries};
        return;
    }
    const int32_t position = search_cache(key);
    if (position < cache.count && cache.entries[position].key == key) {
        // Another function's code object under the same key, or one stored meanwhile by code
        // that building this one ran: the newer takes its place.
        PyCodeObject *replaced = cache.entries[position].code;
        Py_INCREF(code);
        cache.entries[position] = {code, key, function_name};
        Py_DECREF(replaced);
        return;
    }
    if (cache.count == cache.capacity) {
        const int32_t capacity = cache.count + cache_growth;
        auto *entries = static_cast<code_object_cache_entry *>(
            PyMem_Realloc(cache.entries, capacity * sizeof(code_object_cache_entry)));
        if (!entries) return;
        cache.entries = entries;
        cache.capacity = capacity;
    }
    std::memmove(&cache.entries[position + 1], &cache.entries[position],
                 (cache.count - position) * sizeof(code_object_cache_entry));
    Py_INCREF(code);
    cache.entries[position] = {code, key, function_name};
    ++cache.count;
}

// A code object that carries nothing but the names and the line that the entry shows.
PyCodeObject *build_code_object(const char *function_name, int32_t implementation_line, bool shown,
                                int32_t source_line, const char *file_name) {
    owned_ref file(PyString_FromString(file_name));
    if (!file) return nullptr;
    owned_ref function(shown ? PyString_FromFormat("%s (%s:%d)", function_name, source_file_name, implementation_line)
                             : PyString_FromString(function_name));
    if (!function) return nullptr;
    return PyCode_New(0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                      file.get(), function.get(), source_line, empty_bytes);
}

}  // namespace

void push_traceback_entry(const char *function_name, int32_t implementation_line, int32_t source_line,
                          const char *file_name) {
    PyThreadState *thread_state = PyThreadState_Get();
    const bool shown = implementation_line_shown(implementation_line);
    const int32_t key = shown ? -implementation_line : source_line;

    PyCodeObject *code = find_code_object(key, function_name);
    if (!code) {
        code = build_code_object(function_name, implementation_line, shown, source_line, file_name);
        if (!code) return;
        if (key != 0) store_code_object(key, code, function_name);
    }
    PyFrameObject *frame = PyFrame_New(thread_state, code, kernels_module_dict, nullptr);
    Py_DECREF(code);
    if (!frame) return;
    frame->f_lineno = source_line;  // the line the entry shows, whichever call built the code object
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
