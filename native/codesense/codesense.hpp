// Shared declarations of the language-services module: module state, the
// helpers every concern uses, and each concern's entry point.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "pycore/pycore.hpp"

namespace codesense {

namespace py = pybind11;

// Python objects the module needs, looked up once at import. Leaked on
// purpose: static Python objects must not be destroyed after the interpreter.
struct State {
    py::object module_dict;  // the module's globals
    pycore::Logger logger;

    // Standard library modules; their functions are looked up when used, the
    // way a module-level `tempfile.TemporaryDirectory()` would be.
    py::object builtins, os, os_path, tempfile, threading;

    // One lock around jedi, which is not thread-safe: the warm-up and every
    // query hold it while they are inside jedi.
    py::object jedi_lock;

    py::object jedi_import_name;  // jedi's ImportName class, None when not found
    py::object quoted_name;   // a name in single quotes that opens a text
    py::object first_two_lines, coding_declaration;  // where and how jedi finds a file's declared encoding
    py::object ast, ast_Import, ast_ImportFrom, ast_AST;
    py::object severity_key;  // d.get("severity", 0)
    py::object sys, find_spec, path_finder;
};

State &state();

inline const pycore::Logger &log() { return state().logger; }

// A module global, looked up when used (as a Python function body would):
// `jedi`, `PYLSP_AVAILABLE`, `__file__`, ... NameError when it is not bound.
py::object global(const char *name);

// logger.<level>(fmt, *args): the record keeps its %-style arguments, and
// logging formats them only when a handler takes the record.
template <class... A>
void log_args(const char *level, const char *fmt, A &&...args) {
    log().object().attr(level)(py::str(fmt), std::forward<A>(args)...);
}

// Runs body(); an Exception raised in it (a Python one, or a C++ one turned
// into the Python exception pybind11 would raise) is handed to on_error as
// the exception object. A BaseException that is not an Exception (SystemExit,
// KeyboardInterrupt) and a thread's forced unwinding pass through.
template <class Body, class OnError>
void guarded(Body &&body, OnError &&on_error) {
    py::object exc;
    try {
        body();
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = pycore::caught_exception(e);  // keeps its traceback, for exc_info
    } catch (py::builtin_exception &e) {
        e.set_error();
        exc = py::error_already_set().value();
    } catch (std::exception &e) {
        py::set_error(PyExc_RuntimeError, e.what());
        exc = py::error_already_set().value();
    }
    on_error(exc);
}

// Puts the wrappers in parso's cache module that keep the parses of the
// files under the services' folders in memory (once per process), and adds
// and removes such a folder (removed once its object is released).
void keep_parses_in_memory();
void keep_parses_in_memory_under(py::handle folder);
void forget_parses_folder(py::handle folder);

// Holds the jedi lock for a scope. threading.Lock.acquire releases the
// interpreter lock while it waits, so a query that arrives during the
// warm-up waits without stalling other threads.
class JediLock {
public:
    JediLock() : lock_(state().jedi_lock) { lock_.attr("acquire")(); }
    ~JediLock() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the jedi lock");
        }
    }
    JediLock(const JediLock &) = delete;
    JediLock &operator=(const JediLock &) = delete;

private:
    py::object lock_;
};

// A module's file in the sync-to-disk directory, or the reason it is refused.
struct ModuleFile {
    py::object path;
    const char *refused = nullptr;
};

// The file of a module name (in its text form): refused unless the name is a
// module name, is no device name, and the file is no link and lies directly
// in the directory. AttributeError once the directory is gone.
ModuleFile module_file(py::handle self, py::handle module_name);
// The module-name test of a request's path (a str).
bool is_module_name_text(py::handle text);
// Writes the given module texts (unsaved ones first) into the directory.
void sync_modules(py::object self, py::object modules, py::object dirty_files);

// The unresolved-import markers of a parsed module, in the order a
// breadth-first walk of the tree meets its import statements.
py::list unresolved_imports(py::handle self, py::handle tree);

// The parameter part of a jedi signature's text: "(a, b=1) -> int".
py::object format_signature(py::handle signature);

// Concern by concern: each adds its methods to the CodeSense class.
void add_lifecycle(pycore::ClassBuilder &cls);     // __init__, cleanup, set_workspace
void add_warmup(pycore::ClassBuilder &cls);        // preload_qelvora_module(_async)
void add_project(pycore::ClassBuilder &cls);       // update_sys_paths
void add_module_files(pycore::ClassBuilder &cls);  // _is_module_name, sync_modules, delete_module
void add_hover_mode(pycore::ClassBuilder &cls);    // set_hover_mode
void add_completions(pycore::ClassBuilder &cls);   // get_completions, _get_word_prefix, _format_signature
void add_signature_help(pycore::ClassBuilder &cls);  // get_signature_help
void add_hover(pycore::ClassBuilder &cls);         // get_hover, _format_compact_hover, _get_type_description
void add_diagnostics(pycore::ClassBuilder &cls);   // get_diagnostics, _run_pyflakes, _parse_pyflakes_message
void add_import_check(pycore::ClassBuilder &cls);  // _check_unresolved_imports, _can_resolve_import
void add_serve(py::module_ &m);                    // _serve: the language services' own process

}  // namespace codesense

namespace codesense {

// The arguments of the three position queries, checked on entry.
struct Query {
    py::str code;
    py::int_ line, column;  // line 1-based, column 0-based
    py::object path;        // str or None
    py::object modules, dirty_files;  // dict or None
};

// Exact type checks (TypeError before anything runs); line and column are
// converted with int() when they are other numbers.
Query parse_query(py::handle code, py::handle line, py::handle column, py::handle path, py::handle modules,
                  py::handle dirty_files);

// The range checks: ValueError for a line below 1 or a negative column.
void check_range(const Query &q);

// An int as it is; any other number through int(); anything else refused.
py::int_ arg_number(py::handle o, const char *name);

// Writes the request's modules when it carries any. The caller holds the jedi lock.
void sync_query_modules(py::handle self, const Query &q);

// Picks the path jedi sees and builds the jedi Script on the request's text.
// The caller holds the jedi lock.
py::object make_script(py::handle self, const Query &q);

// Registers a position query: fn(self, code, line, column, path=None,
// modules=None, dirty_files=None).
using QueryBody = py::dict (*)(py::object self, py::object code, py::object line, py::object column,
                               py::object path, py::object modules, py::object dirty_files);
void add_query(pycore::ClassBuilder &cls, const char *name, QueryBody body, const char *doc);

}  // namespace codesense
