// The package request handlers: imports, module globals and the functions, in
// the order the routing server expects to find them.
#include "handlers/handlers.hpp"

namespace py = pybind11;

namespace handlers {

// One State for the whole process, created on the first call and shared by every handler file. The
// module init below fills it before any handler can run.
State &state() {
    static State *s = new State();  // leaked on purpose: outlives the interpreter's objects
    return *s;
}

namespace {

// top_of("a.b.c") gives "a". When there is no dot, find returns npos and the whole string comes
// back.
std::string top_of(const std::string &dotted) { return dotted.substr(0, dotted.find('.')); }

}  // namespace

}  // namespace handlers

QELVORA_MODULE(handlers, m, py::mod_gil_used()) {
    using namespace handlers;
    pycore::init_module(m);
    State &st = state();
    // A borrowed reference that State keeps, so init_handlers and install_all can read and write
    // the module's globals later.
    st.module = py::reinterpret_borrow<py::object>(m);
    const std::string name = m.attr("__name__").cast<std::string>();
    const std::string package = pycore::parent_of(name);

    m.doc() =
        "Package request handlers of the routing server.\n\n"
        "One coroutine function per package message type that the IDE sends, named\n"
        "handle_ followed by the type and called with the IDE connection's id and the\n"
        "parsed message. They keep each workbook's ordered package list and Python\n"
        "paths in the connection manager, answer package queries, and stream package\n"
        "installations to the IDE and the new import path to the workbook's kernel.\n"
        "init_handlers hands the module its collaborators before the first request.";

    // Imports, in the order the module makes them.
    py::module_ asyncio = py::module_::import("asyncio");
    st.create_task = asyncio.attr("create_task");
    m.attr("asyncio") = asyncio;
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    // The logger module is looked up under the top-level package of this module's own dotted name.
    const std::string logging_config = top_of(name) + ".logging_config";
    py::object get_logger = py::module_::import(logging_config.c_str()).attr("get_logger");
    m.attr("get_logger") = get_logger;

    st.import_module = py::module_::import("importlib").attr("import_module");
    st.deepcopy = py::module_::import("copy").attr("deepcopy");
    st.aiter = py::module_::import("builtins").attr("aiter");
    py::module_ requirements = py::module_::import("packaging.requirements");
    st.Requirement = requirements.attr("Requirement");
    st.InvalidRequirement = requirements.attr("InvalidRequirement");
    st.redact_urls = py::module_::import((package + ".redaction").c_str()).attr("redact_urls");
    st.tasks = py::set();
    // Only the name is stored. update_python_paths imports this module on each request.
    st.bl_master_name = pycore::parent_of(package) + ".bl_master";

    // Module globals, in this order; init_handlers sets the last three.
    st.log = pycore::Logger(get_logger(name));
    m.attr("logger") = st.log.object();
    // These stay None until init_handlers runs, so init_handlers must be called before the first
    // request.
    m.attr("_manager") = py::none();
    m.attr("_package_manager") = py::none();
    m.attr("_handle_workbook_packages_install") = py::none();

    m.def(
        "init_handlers",
        [](py::object manager, py::object package_manager, py::object handle_workbook_packages_install_func) {
            // The collaborators are kept as module attributes, not in State. Readers such as
            // install_all fetch them at call time and see whatever was set last.
            py::object mod = state().module;
            mod.attr("_manager") = manager;
            mod.attr("_package_manager") = package_manager;
            mod.attr("_handle_workbook_packages_install") = handle_workbook_packages_install_func;
        },
        py::arg("manager"), py::arg("package_manager"), py::arg("handle_workbook_packages_install_func"),
        "Hand the module its connection manager, package manager and whole-list installer.");

    def_install(m);
    def_queries(m);
    def_package_lists(m);
    def_python_paths(m);
}
