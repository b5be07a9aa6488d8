// The parser's cache of parse trees stays in memory for the language
// services: parso (jedi's parser) otherwise pickles every tree it parses into
// the user's cache folder and unpickles it there in later processes. Both run
// in one C call that holds the interpreter lock for as long as the tree is
// large: 0.1-0.3 s for each of numpy's and pandas' big files, dozens of them
// during a package's first completion, and each time every other thread of
// the process (the kernel's loop answering requests, the calls printing)
// waits. Parsing in Python hands the lock over every few milliseconds. The
// pickles would also keep the parse trees of the workbook's modules in the
// user's cache folder after the session.
//
// Only a thread inside the language services (InMemoryParses) skips the
// folder: anything else in the process that uses parso keeps its cache.
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

thread_local int in_memory_depth = 0;

// parso.cache's functions that read, write or prune the folder: each is
// looked up by name when parso calls it, so a wrapper in its place does
// nothing (None: "no tree on disk") on a thread inside the language services.
constexpr const char *FOLDER_FUNCTIONS[] = {"_load_from_file_system", "_save_to_file_system",
                                            "_remove_cache_and_update_lock"};

}  // namespace

InMemoryParses::InMemoryParses() { ++in_memory_depth; }
InMemoryParses::~InMemoryParses() { --in_memory_depth; }

void keep_parses_in_memory() {
    // Called from the module's initialisation, which the import system runs
    // once per process, holding the import lock.
    static bool in_place = false;
    if (in_place) return;
    py::module_ cache;
    try {
        cache = py::module_::import("parso.cache");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;  // no parso: no folder to skip
    }
    for (const char *name : FOLDER_FUNCTIONS) {
        if (!py::hasattr(cache, name)) continue;
        py::object original = cache.attr(name);
        py::cpp_function wrapper(
            [original](py::args args, py::kwargs kwargs) -> py::object {
                if (in_memory_depth > 0) return py::none();
                return original(*args, **kwargs);
            },
            py::name(name));
        cache.attr(name) = wrapper;
    }
    in_place = true;
}

}  // namespace codesense
