// The place of the last failure, and the traceback entry of each failure inside the module: a
// synthetic frame whose code object names the failing function and the source file, at the
// failing source line. Repeated failures at one place reuse one code object from
// code_object_cache. The interpreter-wide switch cline_in_traceback decides whether the name also
// carries the implementation line.
#include "traceback_entries.h"

#include <cstring>

namespace {

failure_location location = {nullptr, 0, 0};
code_object_cache_record cache_record = {0, 0, nullptr};

const int32_t cache_growth = 64;

const char switch_name[] = "cline_in_traceback";

// Consulting the switch must leave the pending exception exactly as it was: it is taken aside,
// and any error from reading, testing or creating the switch is dropped when it is put back.
// The switch is read on the module found in the running interpreter; the main interpreter's is
// the one start-up registered. The module and the switch's name are held while the attribute is
// read or set, which can run Python code.
bool implementation_line_shown(int32_t implementation_line, bool in_main_interpreter) {
    if (implementation_line == 0) return false;
    const module_objects &objects = module_wide();
    if (in_main_interpreter && !objects.runtime_support) return true;  // start-up has not got that far

    host::exception_aside reported;
    owned_ref support(keep(in_main_interpreter ? objects.runtime_support
                                               : PyImport_AddModule(runtime_support_module_name)));
    // The name object is made at start-up, in the main interpreter; before that, and in any other
    // interpreter, the switch is looked up by its text.
    PyObject *name_object = objects.names.cline_in_traceback;
    owned_ref name(in_main_interpreter && name_object ? keep(name_object) : host::text_from(switch_name));
    if (!support || !name) return false;
    owned_ref flag(PyObject_GetAttr(support.get(), name.get()));
    if (!flag) {
        PyErr_Clear();
        PyObject_SetAttr(support.get(), name.get(), Py_False);
        return false;
    }
    return PyObject_Not(flag.get()) == 0;
}

// The index of the entry holding key, or else where key belongs to keep the order. The cache
// must hold at least one entry.
int32_t search_cache(int32_t key) {
    const code_object_cache_entry *entries = cache_record.entries;
    int32_t start = 0, end = cache_record.count;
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
    if (key == 0 || !cache_record.entries) return nullptr;
    const int32_t position = search_cache(key);
    if (position >= cache_record.count) return nullptr;
    const code_object_cache_entry &entry = cache_record.entries[position];
    if (entry.key != key || std::strcmp(entry.function_name, function_name) != 0) return nullptr;
    Py_INCREF(entry.code);
    return entry.code;
}

// Keeps a reference to code under key. Running out of memory only means it is not cached.
void store_code_object(int32_t key, PyCodeObject *code, const char *function_name) {
    code_object_cache_record &cache = cache_record;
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
    owned_ref file(host::text_from(file_name));
    if (!file) return nullptr;
    owned_ref function(shown ? host::text_from_format("%s (%s:%d)", function_name, source_file_name, implementation_line)
                             : host::text_from(function_name));
    if (!function) return nullptr;
    const module_objects &objects = module_wide();
    return host::new_entry_code(file.get(), function.get(), source_line, objects.empty_bytes, objects.empty_tuple);
}

}  // namespace

failure_location &error_location() { return location; }

void record_failure(int32_t source_line, int32_t implementation_line) {
    location = {source_file_name, source_line, implementation_line};
}

code_object_cache_record &code_object_cache() { return cache_record; }

void report_failure(const char *function_name, int32_t source_line, int32_t implementation_line) {
    record_failure(source_line, implementation_line);
    push_traceback_entry(function_name, implementation_line, source_line, source_file_name);
}

void push_traceback_entry(const char *function_name, int32_t implementation_line, int32_t source_line,
                          const char *file_name) {
    PyThreadState *thread_state = PyThreadState_Get();
    // The cache is the main interpreter's, as every module-wide object is. Another interpreter,
    // calling through the host's copy of the module, builds each of its entries afresh, so that
    // nothing it made outlives it in the cache.
    const bool in_main_interpreter = host::in_main_interpreter();
    const bool shown = implementation_line_shown(implementation_line, in_main_interpreter);
    const int32_t key = shown ? -implementation_line : source_line;
    const bool cached = in_main_interpreter && key != 0;

    PyCodeObject *code = cached ? find_code_object(key, function_name) : nullptr;
    if (!code) {
        code = build_code_object(function_name, implementation_line, shown, source_line, file_name);
        if (!code) return;
        if (cached) store_code_object(key, code, function_name);
    }
    owned_ref held_code(reinterpret_cast<PyObject *>(code));
    // PyFrame_New looks __builtins__ up in the globals, which can run a key's __eq__, and that can
    // start the module again and replace its dictionary: the globals are held until it returns.
    owned_ref globals(keep(module_wide().module_dict));
    owned_ref frame(reinterpret_cast<PyObject *>(host::new_entry_frame(thread_state, code, globals.get())));
    if (!frame) return;
    auto *entry_frame = reinterpret_cast<PyFrameObject *>(frame.get());
    host::set_frame_line(entry_frame, source_line);  // the line the entry shows, whichever call built the code object
    PyTraceBack_Here(entry_frame);
}
