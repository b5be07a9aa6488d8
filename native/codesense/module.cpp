// The language-services module: jedi, the optional pyflakes and
// python-lsp-server probes, the logger, the constants the queries share and
// the class CodeSense, in that order.
#include "codesense/codesense.hpp"

namespace py = pybind11;

namespace codesense {

// The State is made on the first call and never deleted, so every caller shares one instance for
// the whole process and no destructor runs for it.
State &state() {
    static State *s = new State();  // leaked on purpose
    return *s;
}

// Reads a name from this module's own namespace. It relies on module_dict, which the module
// initialisation stores before anything else.
py::object global(const char *name) { return pycore::module_global(state().module_dict, name); }

namespace {

// Only ImportError, or a subclass such as ModuleNotFoundError, marks an optional package as
// absent. Any other error propagates and fails the whole module import.
bool is_import_error(py::error_already_set &e) { return e.matches(PyExc_ImportError); }

}  // namespace

}  // namespace codesense

QELVORA_MODULE(codesense, m, py::mod_gil_used()) {
    using namespace codesense;
    pycore::init_module(m);
    m.doc() = "Language services of a kernel process: completions, signature help, hover text and diagnostics "
              "for the workbook's modules, computed with jedi and pyflakes over a directory that mirrors them.";
    State &st = state();
    // Stored first because global() and every registered method read module names through it.
    st.module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    const std::string name = m.attr("__name__").cast<std::string>();

    st.builtins = py::module_::import("builtins");
    st.os = py::module_::import("os");
    st.os_path = st.os.attr("path");
    st.tempfile = py::module_::import("tempfile");
    st.threading = py::module_::import("threading");
    py::object re_compile = py::module_::import("re").attr("compile");
    st.jedi_lock = st.threading.attr("Lock")();
    st.quoted_name = re_compile("^'([^']+)'");
    // Matches up to two lines with their endings (\r\n, \r or \n), so a coding declaration is only
    // looked for where jedi would honour it.
    st.first_two_lines = re_compile(R"re((?:[^\r\n]*(?:\r\n|\r|\n)){0,2})re");
    // With re.ASCII, \w matches only ASCII letters, digits and underscore, so only such characters
    // are taken as the encoding name.
    st.coding_declaration = re_compile(R"re(coding[=:]\s*([-\w.]+))re", py::module_::import("re").attr("ASCII"));
    py::object ast = py::module_::import("ast");
    st.ast = ast;
    st.ast_Import = ast.attr("Import");
    st.ast_ImportFrom = ast.attr("ImportFrom");
    st.ast_AST = ast.attr("AST");
    // Sort key for diagnostics markers; a marker dict without "severity" sorts as 0.
    st.severity_key = py::cpp_function([](py::object d) { return d.attr("get")("severity", 0); }, py::arg("d"),
                                       "The sort key of a marker: its severity.");
    st.sys = py::module_::import("sys");
    // find_spec and PathFinder let the import check locate modules without importing them.
    st.find_spec = py::module_::import("importlib.util").attr("find_spec");
    st.path_finder = py::module_::import("importlib.machinery").attr("PathFinder");

    // jedi is required: without it the module does not import.
    m.attr("jedi") = py::module_::import("jedi");
    // Runs once jedi has imported; when parso.cache cannot be imported it returns without changing
    // anything.
    keep_parses_in_memory();
    try {
        // Only an ImportError or AttributeError leaves jedi_import_name as None; any other failure
        // aborts the import.
        st.jedi_import_name = py::module_::import("jedi.inference.names").attr("ImportName");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        st.jedi_import_name = py::none();
    }

    // pyflakes is optional; each name is bound only when it imports.
    bool pyflakes_available = true;
    // Stops at the first part that fails. If api imports but reporter does not, pyflakes_api stays
    // bound on the module while PYFLAKES_AVAILABLE is False.
    for (const char *part : {"api", "reporter"}) {
        try {
            m.attr((std::string("pyflakes_") + part).c_str()) = pycore::from_import("pyflakes", part);
        } catch (py::error_already_set &e) {
            if (!is_import_error(e)) throw;
            pyflakes_available = false;
            break;
        }
    }
    m.attr("PYFLAKES_AVAILABLE") = py::bool_(pyflakes_available);

    // python-lsp-server is only probed; the flag shows in the construction log line.
    bool pylsp_available = true;
    const std::pair<const char *, const char *> pylsp_names[] = {{"pylsp", "uris"},
                                                                 {"pylsp.config.config", "Config"},
                                                                 {"pylsp.workspace", "Workspace"},
                                                                 {"pylsp.workspace", "Document"}};
    // Each name is bound under its attribute name alone (uris, Config, Workspace, Document); as
    // with pyflakes, names bound before a failure remain.
    for (const auto &[package, attr] : pylsp_names) {
        try {
            m.attr(attr) = pycore::from_import(package, attr);
        } catch (py::error_already_set &e) {
            if (!is_import_error(e)) throw;
            pylsp_available = false;
            break;
        }
    }
    m.attr("PYLSP_AVAILABLE") = py::bool_(pylsp_available);

    // Not optional: if logging_config cannot be imported, the module fails to import. The logger
    // is named after this module.
    py::object get_logger = py::module_::import("qelvora_master.logging_config").attr("get_logger");
    m.attr("get_logger") = get_logger;
    st.logger = pycore::Logger(get_logger(name));
    m.attr("logger") = st.logger.object();

    // Jedi's completion type word -> the editor's completion-kind number
    // (a word not listed counts as 4).
    py::dict kinds;
    const std::pair<const char *, int> kind_table[] = {
        {"function", 1}, {"class", 5},  {"module", 7},  {"property", 8}, {"instance", 4},
        {"param", 4},    {"statement", 4}, {"keyword", 13}, {"path", 17}};
    for (const auto &[word, kind] : kind_table) kinds[py::str(word)] = py::int_(kind);
    m.attr("JEDI_TO_MONACO_KIND") = kinds;

    // Marker severities on the editor's scale: an error is 8 and a warning is 4.
    m.attr("MONACO_MARKER_SEVERITY_ERROR") = py::int_(8);
    m.attr("MONACO_MARKER_SEVERITY_WARNING") = py::int_(4);

    // file:line[:column]: message, as pyflakes reports.
    m.attr("PYFLAKES_MESSAGE_PATTERN") = re_compile(R"re(^(.+?):(\d+)(?::(\d+))?:\s*(.+)$)re");
    // An import clause that ends in "as", optionally with a partly typed alias.
    m.attr("IMPORT_ALIAS_PATTERN") = re_compile(
        R"re(^\s*(import\s+[\w.]+\s+as(\s+\w*)?|from\s+[\w.]+\s+import\s+[\w.]+\s+as(\s+\w*)?)$)re");

    // The class has no bases. Each add_ call registers its own methods on the builder before
    // build(), and add_serve then receives the module rather than the class.
    pycore::ClassBuilder cls("CodeSense", py::tuple(), name);
    cls.doc("Language services of a kernel process: completions, signature help, hover text and "
            "diagnostics computed with jedi over a directory that holds a copy of every workbook module.");
    add_lifecycle(cls);
    add_warmup(cls);
    add_project(cls);
    add_module_files(cls);
    add_hover_mode(cls);
    add_completions(cls);
    add_signature_help(cls);
    add_hover(cls);
    add_diagnostics(cls);
    add_import_check(cls);
    m.attr("CodeSense") = cls.build();
    add_serve(m);
}
