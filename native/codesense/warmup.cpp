// The warm-up: one completion on the user-facing package, on a daemon thread
// started at construction, so that the editor's first completion on it finds
// jedi's caches warm.
#include "codesense/codesense.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace codesense {

namespace {

void preload_qelvora_module(py::object self) {
    // At interpreter exit a daemon thread still inside jedi may be unwound by
    // the runtime; the objects below must then be leaked rather than released
    // without the interpreter's lock.
    py::object script, completions;
    auto warm_up = [&] {
        guarded(
            [&] {
                script = global("jedi").attr("Script")(py::arg("code") = "import qelvora\nqelvora.",
                                                        py::arg("path") = "<warmup>",
                                                        py::arg("project") = self.attr("_jedi_project"));
                completions = py::list(script.attr("complete")(py::arg("line") = 2, py::arg("column") = 8));
                log_args("info", "[LSP] Preloaded qelvora module cache (%d completions found)", py::len(completions));
            },
            [&](py::object exc) { log_args("warning", "[LSP] Failed to preload qelvora module: %s", exc); });
    };
#if defined(__GLIBCXX__)
    try {
        warm_up();
    } catch (abi::__forced_unwind &) {
        script.release();
        completions.release();
        throw;
    }
#else
    warm_up();
#endif
}

void preload_qelvora_module_async(py::object self) {
    State &st = state();
    py::object thread = st.threading.attr("Thread")(py::arg("target") = self.attr("preload_qelvora_module"),
                                                     py::arg("name") = "LSP-qelvora-preload",
                                                     py::arg("daemon") = true);
    thread.attr("start")();
    log().debug("[LSP] Started async qelvora module preloading");
}

}  // namespace

void add_warmup(pycore::ClassBuilder &cls) {
    cls.method("preload_qelvora_module", &preload_qelvora_module, py::arg("self"),
               "Completes on the user-facing package once, on the calling thread, to warm jedi's caches.");
    cls.method("preload_qelvora_module_async", &preload_qelvora_module_async, py::arg("self"),
               "Starts the warm-up on a daemon thread and returns at once.");
}

}  // namespace codesense
