// Workbook modules held in memory: the loader, error locations and the module messages.
//
// A workbook module never exists as a file in the kernel process: its source
// text arrives in `update_module` messages, lives in the loader's
// `source_cache` and is compiled under the file name "<virtual:{name}>", whose
// lines the loader registers with `linecache` so that tracebacks show them.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// Removes `key` from a mapping if it is there; true when this call removed it.
// (Another thread may remove it between a membership test and the deletion.)
bool discard(py::handle mapping, py::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object sys_modules() { return state().sys.attr("modules"); }

py::str virtual_file_name(py::handle module_name) { return py::str("<virtual:{}>").format(module_name); }

// Holds one module's import lock (the import system's own, which an import of
// the module holds while the module runs); acquiring releases the GIL while it
// waits.
class ModuleLocked {
public:
    explicit ModuleLocked(const py::object &name) : manager_(state().ModuleLockManager(name)) {
        manager_.attr("__enter__")();
    }
    ~ModuleLocked() {
        try {
            manager_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a module's import lock");
        }
    }
    ModuleLocked(const ModuleLocked &) = delete;
    ModuleLocked &operator=(const ModuleLocked &) = delete;

private:
    py::object manager_;
};

// Whether the import of a sys.modules entry is still running: the import
// system marks the module it puts there as initializing until it has run.
bool import_running(const py::object &entry) {
    try {
        py::object spec = py::getattr(entry, "__spec__", py::none());
        return !spec.is_none() && py::bool_(py::getattr(spec, "_initializing", py::bool_(false)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Under the module's import lock: drops the module's entry when it is the
// module whose running import a save or a delete met (see unload).
void drop_if_pending(const py::object &name) {
    py::dict pending = state().pending_unloads;
    py::object stale = pycore::dict_get(pending, name, py::object());
    if (!stale) return;
    discard(pending, name);
    py::object now = pycore::dict_get(sys_modules().cast<py::dict>(), name, py::object());
    // Another entry is a later import's, of the current source.
    if (now && now.is(stale) && discard(sys_modules(), name))
        log().debug("[InMemoryModuleLoader] Removed '{}' from sys.modules once its import had ended", name);
}

// Drops a workbook module's sys.modules entry, so that its next import runs
// the cached source. The removal is made under the module's import lock: the
// import system takes the entry out again once the module has run, and an
// import that finds it gone fails with a bare KeyError. While an import of
// the module runs in another thread, the loop does not wait for it (the
// import may wait for the loop, or sit at a breakpoint): the module it makes
// is recorded, a kernel call that imported it drops it right after reading it
// (the call finishes with the module it ran), and a daemon thread waits for
// the lock and drops it after an import by user code. True when the entry
// was dropped here and now.
// Whether sys.modules holds, under a workbook module's name, a module that did
// not come from the workbook (a standard or an installed module): the kernel,
// its libraries and user code rely on it, and it stays.
bool held_elsewhere(const py::object &name) {
    py::object entry = pycore::dict_get(sys_modules().cast<py::dict>(), name, py::object());
    if (!entry || entry.is_none()) return false;
    try {
        py::object spec = py::getattr(entry, "__spec__", py::none());
        py::object loader = spec.is_none() ? py::getattr(entry, "__loader__", py::none())
                                           : py::getattr(spec, "loader", py::none());
        if (loader.is(state().in_memory_loader)) return false;
        // An object a workbook module put in its own place is the workbook's.
        py::object replacement = pycore::dict_get(state().own_replacements, name, py::object());
        return !(replacement && replacement.is(entry));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

bool unload(const py::str &name) {
    py::object entry = pycore::dict_get(sys_modules().cast<py::dict>(), name, py::object());
    if (!entry) return false;
    if (held_elsewhere(name)) {
        log().warning("[InMemoryModuleLoader] '{}' is loaded from outside the workbook: it stays in sys.modules", name);
        return false;
    }
    discard(state().own_replacements, name);
    if (!import_running(entry)) {
        ModuleLocked locked(name);  // held only by another thread's lookup, at most that long
        return discard(sys_modules(), name);
    }
    state().pending_unloads[name] = entry;  // before any Python code runs: the import is still running
    log().debug("[InMemoryModuleLoader] '{}' is being imported: it leaves sys.modules once that import ends", name);
    py::cpp_function drop([name]() {
        ModuleLocked locked(name);
        drop_if_pending(name);
    });
    state().threading_Thread(py::arg("target") = drop, py::arg("name") = py::str("unload-{}").format(name),
                             py::arg("daemon") = true).attr("start")();
    return false;
}

// A name that `import` can spell: dot-separated identifiers.
bool is_dotted_identifier(const py::str &name) {
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return false;
    for (py::handle part : py::list(name.attr("split")("."))) {
        if (PyUnicode_IsIdentifier(part.ptr()) != 1) return false;
    }
    return true;
}

// The line-cache entry of a virtual file: (size, None, lines, file name), each
// line ending in exactly one "\n".
py::tuple line_cache_entry(const py::str &source, const py::str &filename) {
    py::list lines;
    py::str newline("\n");
    for (py::handle line : py::list(source.attr("splitlines")())) {
        PyObject *joined = PyUnicode_Concat(line.ptr(), newline.ptr());
        if (joined == nullptr) throw py::error_already_set();
        lines.append(py::reinterpret_steal<py::object>(joined));
    }
    return py::make_tuple(py::len(source), py::none(), lines, filename);
}

// ---------------------------------------------------------------------------
// InMemoryModuleLoader

void loader_init(py::object self) { self.attr("source_cache") = py::dict(); }

py::object find_spec(py::object self, py::object fullname, py::object /*path*/, py::object /*target*/) {
    py::str name = pycore::arg_str(fullname, "fullname");
    py::dict cache = self.attr("source_cache");
    if (!cache.contains(name)) return py::none();
    return state().ModuleSpec(name, self);
}

// The importing code sees only its own frames: leading traceback entries of
// the kernel module itself are dropped.
py::object without_kernel_frames(py::object tb) {
    py::object kernel_name = state().module.attr("__name__");
    while (!tb.is_none()) {
        py::object globals = tb.attr("tb_frame").attr("f_globals");
        py::object name = PyDict_Check(globals.ptr()) ? pycore::dict_get(globals.cast<py::dict>(), "__name__", py::none())
                                                      : py::object(py::none());
        if (!name.equal(kernel_name)) break;
        tb = tb.attr("tb_next");
    }
    return tb;
}

void exec_module(py::object self, py::object module) {
    State &st = state();
    py::object module_name = module.attr("__name__");
    py::dict cache = self.attr("source_cache");
    PyObject *found = nullptr;
    int present = pycore::dict_get_item_ref(cache.ptr(), module_name.ptr(), &found);
    if (present < 0) throw py::error_already_set();
    if (present == 0)
        pycore::raise(PyExc_ImportError, pycore::format("No source code found for module '{}'", module_name));
    py::object source = py::reinterpret_steal<py::object>(found);
    py::str filename = virtual_file_name(module_name);
    if (PyUnicode_Check(source.ptr()))
        state().linecache.attr("cache")[filename] = line_cache_entry(source.cast<py::str>(), filename);

    py::object error, error_type, trace;
    try {
        py::object code = state().compile(source, filename, "exec");
        state().exec(code, module.attr("__dict__"));
        // A module that put another object in its own place (a module
        // subclass instance, say) is still the workbook's under that name.
        py::object entry = pycore::dict_get(sys_modules().cast<py::dict>(), module_name, py::object());
        if (entry && !entry.is(module))
            state().own_replacements[module_name] = entry;
        else
            discard(state().own_replacements, module_name);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error_type = e.type();
        error = e.value();
        trace = e.trace() ? e.trace() : py::object(py::none());
    }
    st.logger.error("[InMemoryModuleLoader] Error executing module '{}': {}", module_name, error);
    trace = without_kernel_frames(trace);
    // raise error.with_traceback(trace) from None
    error.attr("__cause__") = py::none();
    error.attr("__suppress_context__") = true;
    if (PyException_SetTraceback(error.ptr(), trace.ptr()) < 0) throw py::error_already_set();
    PyErr_Restore(error_type.release().ptr(), error.release().ptr(),
                  trace.is_none() ? nullptr : trace.release().ptr());
    throw py::error_already_set();
}

void update_module(py::object self, py::object module_name, py::object code) {
    py::str name = pycore::arg_str(module_name, "module_name");
    py::str source = pycore::arg_str(code, "code");
    py::dict cache = self.attr("source_cache");
    cache[name] = source;
    if (unload(name)) log().debug("[InMemoryModuleLoader] Removed '{}' from sys.modules to force reload", name);
}

void delete_module(py::object self, py::object module_name) {
    const pycore::Logger &logger = log();
    py::str name = pycore::arg_str(module_name, "module_name");
    // Only a workbook module is unloaded: any other name (a standard or an
    // installed module) changes nothing.
    if (!discard(self.attr("source_cache"), name)) {
        logger.info("[InMemoryModuleLoader] '{}' is not a workbook module: nothing deleted", name);
        return;
    }
    logger.debug("[InMemoryModuleLoader] Removed '{}' from source_cache", name);
    if (unload(name)) logger.debug("[InMemoryModuleLoader] Removed '{}' from sys.modules", name);
    py::str filename = virtual_file_name(name);
    if (discard(state().linecache.attr("cache"), filename))
        logger.debug("[InMemoryModuleLoader] Removed '{}' from linecache", filename);
}

// ---------------------------------------------------------------------------
// Error location

py::dict error_location(py::handle module, py::handle line) {
    py::dict location;
    location["module"] = module;
    location["line"] = py::int_(py::reinterpret_borrow<py::object>(line));
    location["file"] = virtual_file_name(module);
    return location;
}

// Only frames of workbook modules count: a file named exactly
// "<virtual:{name}>". The innermost such frame with a plain name wins; a
// dotted name is looked for among `in_memory_modules`.
py::dict parse_error_location(py::object traceback_str, py::object in_memory_modules) {
    py::str text = pycore::arg_str(traceback_str, "traceback_str");
    py::set names = pycore::arg_set(in_memory_modules, "in_memory_modules");

    py::list matches = state().re_findall(R"(File ["']<virtual:(\w+)>["'], line (\d+))", text);
    if (py::len(matches) > 0) {
        py::tuple last = matches[py::len(matches) - 1];
        return error_location(last[0], last[1]);
    }
    for (py::handle name : py::list(names)) {
        if (!PyUnicode_Check(name.ptr())) continue;  // cannot name a file
        py::str pattern = py::str(R"(File ["']<virtual:{}>["'], line (\d+))").format(state().re_escape(name));
        py::object match = state().re_search(pattern, text);
        if (!match.is_none()) return error_location(name, match.attr("group")(1));
    }
    return py::dict();
}

// ---------------------------------------------------------------------------
// Messages

py::dict reply(const char *type, const char *key, py::object value) {
    py::dict message;
    message["type"] = type;
    message[key] = std::move(value);
    return message;
}

// The name of an update/delete message, or the error reply that refuses it.
struct Checked {
    py::object name;
    std::optional<py::dict> refusal;
};

Checked check_name(const py::dict &message, const char *type) {
    py::object name = pycore::dict_get(message, "module_name", py::str(""));
    if (!py::bool_(name)) {
        log().warning("[Kernel] Received {} without module_name", type);
        return {name, reply("error", "message", py::str(pycore::format("{} requires module_name", type)))};
    }
    // A text that no import can spell is refused; any other type goes on to
    // the loader, which refuses it with TypeError.
    if (PyUnicode_Check(name.ptr()) && !is_dotted_identifier(name.cast<py::str>())) {
        std::string text = pycore::format("Invalid module name: {}", name);
        log().warning("[Kernel] {} refused: {}", type, text);
        return {name, reply("error", "message", py::str(text))};
    }
    return {name, std::nullopt};
}

// One warning on the kernel's console output (as its stream hooks send it)
// when a workbook module's name is held by a module from elsewhere.
void warn_if_held_elsewhere(const py::object &self, const py::object &name) {
    if (!PyUnicode_CheckExact(name.ptr()) || !held_elsewhere(name)) return;
    py::str text = py::str("Warning: a module named '{}' is already loaded from outside the workbook; it stays "
                           "loaded, and the workbook's module '{}' is not imported under that name\n")
                       .format(name, name);
    try {
        post_output(self, pycore::make_dict("type", py::str("stderr"), "content", text, "workbook_id",
                                            self.attr("workbook_id")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log().debug_lazy([&] { return pycore::format("[Kernel] stderr streaming error: {}", e.value()); });
    }
}

Task<void> handle_update_module(py::object self, py::dict message) {
    State &st = state();
    Checked checked = check_name(message, "update_module");
    if (checked.refusal) {
        co_await send_message_direct(self, *checked.refusal);
        co_return;
    }
    py::object code = pycore::dict_get(message, "code", py::str(""));
    warn_if_held_elsewhere(self, checked.name);
    st.in_memory_loader.attr("update_module")(checked.name, code);
    st.logger.info("[Kernel] Updated virtual module: {}", checked.name);
    co_await send_message_direct(self, reply("module_updated", "module_name", checked.name));
}

Task<void> handle_delete_module(py::object self, py::dict message) {
    State &st = state();
    Checked checked = check_name(message, "delete_module");
    if (checked.refusal) {
        co_await send_message_direct(self, *checked.refusal);
        co_return;
    }
    if (PyUnicode_CheckExact(checked.name.ptr()) &&
        py::dict(st.in_memory_loader.attr("source_cache")).contains(checked.name))
        warn_if_held_elsewhere(self, checked.name);
    st.in_memory_loader.attr("delete_module")(checked.name);
    language_upkeep(self, "delete_module", checked.name);
    st.logger.info("[Kernel] Deleted virtual module: {}", checked.name);
    co_await send_message_direct(self, reply("module_deleted", "module_name", checked.name));
}

}  // namespace

py::object import_and_get_module(const py::object &module_name) {
    // A module imported already needs no import, and no Python code runs
    // between reading the entry and returning it: no lock for the common case.
    py::object entry = pycore::dict_get(sys_modules().cast<py::dict>(), module_name, py::object());
    if (entry && !entry.is_none() && !import_running(entry) && !state().pending_unloads.contains(module_name))
        return entry;
    ModuleLocked locked(module_name);
    state().import_module(module_name);
    py::object module = pycore::dict_get(sys_modules().cast<py::dict>(), module_name, py::object());
    drop_if_pending(module_name);
    return module;
}

py::object make_in_memory_loader_class(py::module_ &m) {
    py::object abc = py::module_::import("importlib.abc");
    pycore::ClassBuilder cls("InMemoryModuleLoader", py::make_tuple(abc.attr("MetaPathFinder"), abc.attr("Loader")),
                             m.attr("__name__").cast<std::string>());
    cls.doc("Finds and loads workbook modules from their source texts in `source_cache`.");
    cls.method("__init__", &loader_init, py::arg("self"), "Starts with an empty source_cache.");
    cls.method("find_spec", &find_spec, py::arg("self"), py::arg("fullname"), py::arg("path"),
               py::arg("target") = py::none(), "A spec for a name in source_cache, else None.");
    cls.method("create_module", [](py::object, py::object) { return py::none(); }, py::arg("self"), py::arg("spec"),
               "None: the import system creates the module.");
    cls.method("exec_module", &exec_module, py::arg("self"), py::arg("module"),
               "Runs the module's cached source in its namespace under the file name <virtual:{name}>.");
    cls.method("update_module", &update_module, py::arg("self"), py::arg("module_name"), py::arg("code"),
               "Stores a module's source; the next import of the name runs it afresh.");
    cls.method("delete_module", &delete_module, py::arg("self"), py::arg("module_name"),
               "Forgets a module: its source, its sys.modules entry and its cached lines.");
    py::object built = cls.build();
    m.attr("InMemoryModuleLoader") = built;
    return built;
}

void add_module_messages(pycore::ClassBuilder &cls) {
    cls.method("_handle_update_module", [](py::object self, py::object message) {
        return handle_update_module(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: the update_module message: stores the source and acknowledges it.");
    cls.method("_handle_delete_module", [](py::object self, py::object message) {
        return handle_delete_module(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: the delete_module message: forgets the module and acknowledges it.");
}

void add_module_functions(py::module_ &m) {
    m.def("_parse_error_location", &parse_error_location, py::arg("traceback_str"), py::arg("in_memory_modules"),
          "The workbook module and line where a formatted traceback's error happened, or {}.");
}

}  // namespace kernel
