// The IDE link module: imports, the logger and the class IdeLink.
#include "idelink/idelink.hpp"

namespace py = pybind11;

namespace idelink {

// Every file of the module reads its cached Python objects through this one State, made on the
// first call; the module init below must fill it before any IdeLink method runs.
State &state() {
    static State *s = new State();  // leaked on purpose: outlives the interpreter's objects
    return *s;
}

}  // namespace idelink

QELVORA_MODULE(idelink, m, py::mod_gil_used()) {
    using namespace idelink;
    pycore::init_module(m);
    m.doc() =
        "The IDE's WebSocket link to the routing server.\n\n"
        "IdeLink keeps one connection to the routing server's IDE endpoint on a\n"
        "thread and event loop of its own, reconnects with back-off after every\n"
        "loss, matches replies to the requests that asked for them and hands\n"
        "every other incoming message to the handler of its type, whose body runs\n"
        "on the Qt GUI thread and drives the IDE's main window.";
    State &st = state();
    // gui_method reads module and run_in_qt_thread when it binds a method, so both are set here
    // and at 754, before the add_* calls at 772.
    st.module = py::reinterpret_borrow<py::object>(m);
    const std::string name = m.attr("__name__").cast<std::string>();
    const std::string package = pycore::parent_of(name);  // the IDE's GUI package

    // Each asyncio function is looked up once, so patching asyncio after import does not reach
    // these calls; only reconnect's sleep is looked up at every wait.
    st.asyncio = py::module_::import("asyncio");
    st.new_event_loop = st.asyncio.attr("new_event_loop");
    st.set_event_loop = st.asyncio.attr("set_event_loop");
    st.all_tasks = st.asyncio.attr("all_tasks");
    st.gather = st.asyncio.attr("gather");
    st.run_coroutine_threadsafe = st.asyncio.attr("run_coroutine_threadsafe");
    st.get_running_loop = st.asyncio.attr("get_running_loop");
    st.wait_for = st.asyncio.attr("wait_for");
    st.CancelledError = st.asyncio.attr("CancelledError");
    py::module_ json = py::module_::import("json");
    st.json_loads = json.attr("loads");
    st.json_dumps = json.attr("dumps");
    st.JSONDecodeError = json.attr("JSONDecodeError");
    st.os_environ = py::module_::import("os").attr("environ");
    st.ssl_create_default_context = py::module_::import("ssl").attr("create_default_context");
    py::module_ threading = py::module_::import("threading");
    st.Thread = threading.attr("Thread");
    st.current_thread = threading.attr("current_thread");
    st.uuid4 = py::module_::import("uuid").attr("uuid4");

    // Required: the WebSocket library, Qt, the IDE's thread hop and output
    // levels, and the package's logging set-up.
    py::module_ websockets = py::module_::import("websockets");
    st.ws_connect = websockets.attr("connect");
    py::module_ ws_exceptions = py::module_::import("websockets.exceptions");
    st.ConnectionClosed = ws_exceptions.attr("ConnectionClosed");
    st.ConnectionClosedOK = ws_exceptions.attr("ConnectionClosedOK");
    st.QTimer = py::module_::import("PySide6.QtCore").attr("QTimer");
    st.QMessageBox = py::module_::import("PySide6.QtWidgets").attr("QMessageBox");
    st.PlainText = py::module_::import("PySide6.QtCore").attr("Qt").attr("TextFormat").attr("PlainText");
    st.gui_package = package;
    // The thread hop and output levels are imported from modules beside this one, as
    // <package>.qt_thread and <package>.output_level, so a missing module fails the import of this
    // module itself.
    st.run_in_qt_thread = py::module_::import((package + ".qt_thread").c_str()).attr("run_in_qt_thread");
    st.OutputLevel = py::module_::import((package + ".output_level").c_str()).attr("OutputLevel");
    st.SIMPLE = st.OutputLevel.attr("SIMPLE");
    st.DETAILED = st.OutputLevel.attr("DETAILED");

    // The root is the text before the first dot: a module named "ide.gui.idelink" gets its logger
    // from ide.logging_config; a name without a dot keeps the whole name, since find returns npos
    // and substr then takes everything.
    const std::string root = name.substr(0, name.find('.'));
    py::object get_logger = py::module_::import((root + ".logging_config").c_str()).attr("get_logger");
    st.logger = pycore::Logger(get_logger(name));
    // The same logger is also exposed as the module attribute logger, so Python code logs through
    // the same object.
    m.attr("logger") = st.logger.object();

    pycore::ClassBuilder cls("IdeLink", py::tuple(), name);
    cls.doc(
        "The IDE's one connection to the routing server.\n\n"
        "IdeLink(main_window, host='localhost', port=8000): start() connects on a\n"
        "daemon thread with its own event loop and reconnects after every loss;\n"
        "stop() ends it. send_message, send_text_message and\n"
        "send_and_wait_response never block the caller; replies and incoming\n"
        "messages reach callbacks and handlers on the Qt GUI thread.");
    add_lifecycle(cls);
    add_sending(cls);
    add_dispatch(cls);
    add_workbook_handlers(cls);
    add_console_handlers(cls);
    add_package_handlers(cls);
    add_component_handlers(cls);
    add_window_handlers(cls);
    py::object link_class = cls.build();
    // These two are taken from the built class, after add_dispatch has added them, so that
    // receive() can see whether an object still uses them and, if so, dispatch without a Python
    // call in between.
    st.own_handle_message = link_class.attr("_handle_message");
    st.own_try_handle_response = link_class.attr("_try_handle_response");
    m.attr("IdeLink") = link_class;
}
