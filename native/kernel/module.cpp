// The kernel module: imports, constants, classes and the entry coroutine, in the
// order the module's users expect to find them.
#include "kernel/kernel.hpp"

namespace py = pybind11;

namespace kernel {

// Every part of the kernel reaches the same State through this function, which creates it on first
// call; because it is never destroyed, none of the Python objects it holds are released by static
// destruction at process exit.
State &state() {
    static State *s = new State();  // leaked on purpose
    return *s;
}

namespace {

// `from .name import attrs` with a fall-back to the top-level module `name`;
// only ImportError of the relative import triggers the fall-back.
py::module_ import_sibling(const std::string &package, const char *name) {
    // An empty package means the kernel was imported as a top-level module, so there is no
    // relative name to try; with package "a.b" and name "agent", "a.b.agent" is tried first.
    if (!package.empty()) {
        try {
            return py::module_::import((package + "." + name).c_str());
        } catch (py::error_already_set &e) {
            // ModuleNotFoundError is a subclass of ImportError and also falls back, but any other
            // error raised while the sibling runs (a SyntaxError, say) propagates and fails the
            // kernel's import.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    // Reached when there is no package or the relative import raised ImportError; a failure here
    // propagates.
    return py::module_::import(name);
}

}  // namespace

}  // namespace kernel

// The order below matters: State is filled with library objects before any class builder runs, the
// qelvora package is imported before the loader instance goes on sys.meta_path, and every add_*
// call on the PythonKernel builder comes before build().
QELVORA_MODULE(kernel, m, py::mod_gil_used()) {
    using namespace kernel;
    pycore::init_module(m);
    m.doc() = "The kernel of a workbook's Python process.\n\n"
              "main(workbook_id, port, connection_args) builds the workbook's PythonKernel and runs it: the kernel "
              "connects to the routing server's endpoint /ws/kernel/<workbook_id>, receives messages, runs code and "
              "functions on worker threads and sends results, output and errors back, until the connection ends.\n\n"
              "Importing the module sets up logging, puts the in-memory loader of workbook modules first on "
              "sys.meta_path and publishes the user-facing package as the module qelvora.";
    State &st = state();
    // The module object is kept so that other code can compare frame globals against the kernel's
    // own __name__, as without_kernel_frames does.
    st.module = py::reinterpret_borrow<py::object>(m);
    const std::string name = m.attr("__name__").cast<std::string>();
    // Sibling modules are looked up under this package, and logging_config one level above it.
    const std::string package = pycore::parent_of(name);

    // Standard library.
    st.asyncio = py::module_::import("asyncio");
    // These objects are looked up once here; the rest of the kernel reads them from State instead
    // of importing the modules again.
    st.create_task = st.asyncio.attr("create_task");
    st.sleep = st.asyncio.attr("sleep");
    st.Lock = st.asyncio.attr("Lock");
    st.Queue = st.asyncio.attr("Queue");
    st.QueueEmpty = st.asyncio.attr("QueueEmpty");
    st.CancelledError = st.asyncio.attr("CancelledError");
    st.run_coroutine_threadsafe = st.asyncio.attr("run_coroutine_threadsafe");
    st.ThreadPoolExecutor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    st.deque = py::module_::import("collections").attr("deque");
    py::module_ json = py::module_::import("json");
    st.json_loads = json.attr("loads");
    st.json_dumps = json.attr("dumps");
    st.JSONDecodeError = json.attr("JSONDecodeError");
    st.os_environ = py::module_::import("os").attr("environ");
    st.ssl_create_default_context = py::module_::import("ssl").attr("create_default_context");
    st.sys = py::module_::import("sys");
    py::module_ threading = py::module_::import("threading");
    st.threading_current_thread = threading.attr("current_thread");
    st.threading_Lock = threading.attr("Lock");
    st.threading_Thread = threading.attr("Thread");
    py::module_ time = py::module_::import("time");
    st.time_time = time.attr("time");
    st.monotonic = time.attr("monotonic");
    st.uuid4 = py::module_::import("uuid").attr("uuid4");
    py::module_ traceback = py::module_::import("traceback");
    st.format_exception = traceback.attr("format_exception");
    st.print_exception = traceback.attr("print_exception");
    py::module_ builtins = py::module_::import("builtins");
    st.builtins_module = builtins;
    st.compile = builtins.attr("compile");
    st.eval = builtins.attr("eval");
    st.exec = builtins.attr("exec");
    st.generate_tokens = py::module_::import("tokenize").attr("generate_tokens");
    st.token_OP = py::module_::import("token").attr("OP");
    st.token_INDENT = py::module_::import("token").attr("INDENT");
    st.token_DEDENT = py::module_::import("token").attr("DEDENT");
    st.StringIO = py::module_::import("io").attr("StringIO");
    st.ModuleSpec = py::module_::import("importlib.machinery").attr("ModuleSpec");
    st.import_module = py::module_::import("importlib").attr("import_module");
    st.ModuleLockManager = py::module_::import("importlib._bootstrap").attr("_ModuleLockManager");
    st.os_module = py::module_::import("os");
    st.os_path = py::module_::import("os.path");
    st.linecache = py::module_::import("linecache");
    py::module_ re = py::module_::import("re");
    st.re_findall = re.attr("findall");
    st.re_search = re.attr("search");
    st.re_escape = re.attr("escape");
    // The largest timeout threading's blocking calls accept, kept as a double.
    st.timeout_max = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
    // PyUnicode_InternFromString returns a new reference or NULL with a Python error set; the NULL
    // case becomes a C++ exception, and the reference is stolen so it is released exactly once.
    auto interned = [](const char *text) {
        PyObject *s = PyUnicode_InternFromString(text);
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    };
    // Interned keys for "type", "request_id" and the chunk header type, so that dictionary lookups
    // with equal interned strings can match by identity.
    st.names = State::Names{interned("type"), interned("request_id"), interned(CHUNK_HEADER_TYPE)};

    // The WebSocket library is required.
    py::module_ websockets = py::module_::import("websockets");
    // Imported outside any try, so a missing websockets package fails the kernel's import.
    st.websockets_connect = websockets.attr("connect");
    st.ConnectionClosed = websockets.attr("ConnectionClosed");

    // orjson when present, the standard json module otherwise.
    try {
        st.encoder = py::module_::import("orjson").attr("dumps");
        // orjson.dumps returns bytes while json.dumps returns str, and this flag records which of
        // the two encoder holds.
        st.orjson = true;
    } catch (py::error_already_set &e) {
        // Only a missing orjson selects the fallback; an error raised while orjson itself loads
        // propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        st.encoder = json.attr("dumps");
        st.orjson = false;
    }
    m.def("json_dumps", [](py::object obj) { return json_dumps(obj); }, py::arg("obj"),
          "Encodes a message as JSON text.");
    m.def("_encode_message", [](py::object obj) { return encode_message(obj).payload; }, py::arg("obj"),
          "What the send path writes for a message: orjson's UTF-8 bytes (one text frame, or sliced into "
          "chunks), or the text of the standard json encoder.");

    // Sibling modules of the kernel's package.
    // The language services run in a process of their own (language_process.cpp),
    // which imports them; this interpreter only names their module.
    st.codesense_module = py::str(package.empty() ? std::string("codesense") : package + ".codesense");
    st.Agent = import_sibling(package, "agent").attr("Agent");
    st.QelvoraDebugger = import_sibling(package, "debugger").attr("QelvoraDebugger");
    py::module_ win32 = import_sibling(package, "win32_event_manager");
    st.get_win32_events_dictionary = win32.attr("get_win32_events_dictionary");
    st.Win32ComWatcher = win32.attr("Win32ComWatcher");
    st.Win32ComEventRegistrar = win32.attr("Win32ComEventRegistrar");
    // These re-exports let users of the kernel module find the sibling classes and functions as
    // its attributes.
    m.attr("Agent") = st.Agent;
    m.attr("QelvoraDebugger") = st.QelvoraDebugger;
    m.attr("get_win32_events_dictionary") = st.get_win32_events_dictionary;
    m.attr("get_win32_workbook_tree") = win32.attr("get_win32_workbook_tree");
    m.attr("Win32ComWatcher") = st.Win32ComWatcher;
    m.attr("Win32ComEventRegistrar") = st.Win32ComEventRegistrar;

    // Logging set-up of the package (two levels up), then our logger.
    py::module_ logging_config = py::module_::import((pycore::parent_of(package) + ".logging_config").c_str());
    // Called before get_logger, so the logger stored in State is fetched after the subprocess's
    // logging has been set up.
    logging_config.attr("setup_logging_subprocess")();
    py::object get_logger = logging_config.attr("get_logger");
    st.logger = pycore::Logger(get_logger(name));
    m.attr("setup_logging_subprocess") = logging_config.attr("setup_logging_subprocess");
    m.attr("get_logger") = get_logger;
    m.attr("logger") = st.logger.object();

    m.attr("DEBUG_MESSAGE_SEND_TIMEOUT") = DEBUG_MESSAGE_SEND_TIMEOUT;
    add_module_functions(m);
    add_executor_functions(m);
    // The loader class exists from here on, but its one instance is created only after the qelvora
    // package is imported.
    py::object loader_cls = make_in_memory_loader_class(m);

    // The user-facing package, shared with user code under the name "qelvora".
    try {
        st.qelvora = py::module_::import((package + ".qelvora").c_str());
        // The same module object is registered under the top-level name, so an `import qelvora` in
        // user code gets the kernel's copy instead of importing a second one.
        st.sys.attr("modules")["qelvora"] = st.qelvora;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Without a qelvora sibling, the top-level package is imported and used as is.
        st.qelvora = py::module_::import("qelvora");
    }
    m.attr("qelvora") = st.qelvora;

    m.attr("MAX_MESSAGE_SIZE") = MAX_MESSAGE_SIZE;
    m.attr("CHUNK_SIZE") = CHUNK_SIZE;
    m.attr("CHUNK_HEADER_TYPE") = CHUNK_HEADER_TYPE;

    // The process's one in-memory module loader, ahead of every other finder.
    st.in_memory_loader = loader_cls();
    m.attr("in_memory_loader") = st.in_memory_loader;
    py::list meta_path = st.sys.attr("meta_path");
    // At the front of sys.meta_path, find_spec is consulted before the standard finders, so a name
    // in source_cache is loaded from memory even when a file of that name lies on sys.path; names
    // already in sys.modules reach no finder at all.
    if (!meta_path.contains(st.in_memory_loader)) meta_path.insert(0, st.in_memory_loader);

    // The classes whose objects are stored in State are used by code elsewhere in the kernel; the
    // stream capture, stream hook and standard input builders are only added to the module.
    st.VirtualEnvironment = make_virtual_environment_class(m);
    make_stream_capture_class(m);
    make_kernel_stream_hook_class(m);
    make_standard_input(m);
    st.CodeExecutor = make_code_executor_class(m);
    st.LanguageProcess = make_language_process_class(m);
    st.MessageBatcher = make_message_batcher_class(m);

    add_outbox_class(m);
    add_chunk_assembler_class(m);
    add_debug_tracer(m);
    // PythonKernel has no base classes, and its methods come entirely from the add_* calls that
    // follow.
    pycore::ClassBuilder kernel_cls("PythonKernel", py::tuple(), name);
    kernel_cls.doc("The kernel of one workbook: its connection to the routing server, the messages it handles "
                   "and the worker threads that run user code.");
    kernel_cls.attr("WORKER_POOL_SIZE", py::int_(WORKER_POOL_SIZE));
    kernel_cls.attr("PING_INTERVAL", py::float_(PING_INTERVAL));
    kernel_cls.attr("PING_TIMEOUT", py::float_(PING_TIMEOUT));
    add_lifecycle(kernel_cls);
    add_sending(kernel_cls);
    add_chunks(kernel_cls);
    add_code_requests(kernel_cls);
    add_module_messages(kernel_cls);
    add_path_messages(kernel_cls);
    add_request_bridge(kernel_cls);
    add_stream_hooks(kernel_cls);
    add_listener(kernel_cls);
    add_function_calls(kernel_cls);
    add_callable_calls(kernel_cls);
    add_event_calls(kernel_cls);
    add_language_requests(kernel_cls);
    add_object_keeper(kernel_cls);
    add_debug_runs(kernel_cls);
    add_streaming(kernel_cls);
    // build() runs only after every method group has been added, and the built class is kept in
    // State as well as on the module.
    st.PythonKernel = kernel_cls.build();
    m.attr("PythonKernel") = st.PythonKernel;
}
