// Workbooks and their modules: the explorer, the caches, editor tabs and a
// debugger stop waiting for its module's tab.
#include "idelink/idelink.hpp"

namespace idelink {

namespace {

// Copies the keys into a list, so the caller gets its names before the mapping can change; a value
// without keys() raises AttributeError.
py::list keys_of(const py::object &mapping) { return py::list(mapping.attr("keys")()); }

// Uses Python's `in`, which tests keys for a dict; a failing test, such as one with an unhashable
// key, is raised again as a C++ exception.
bool contains(const py::object &container, const py::object &key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Deletes only a key that is present, so removing a workbook that was never cached does nothing.
void discard(const py::object &container, const py::object &key) {
    if (contains(container, key) && PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// Registers a newly connected workbook with the explorer, both module caches and the timer
// manager, then writes a console line.
void handle_workbook_connected(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object name = field(data, "name");
    py::object modules = field(data, "modules", py::dict());
    py::list module_names = keys_of(modules);
    if (!truthy(workbook_id)) return;
    py::object window = self.attr("main_window");
    py::object explorer = window.attr("project_explorer");
    explorer.attr("add_workbook")(workbook_id, name);
    // The explorer gets module names only when there is at least one, so an empty modules dict
    // leaves its module list unchanged.
    if (py::len(module_names) > 0) explorer.attr("set_modules")(workbook_id, module_names);
    window.attr("_module_cache")[workbook_id] = modules;
    window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
    window.attr("timer_manager").attr("add_workbook")(workbook_id, name);
    // When the name is falsy the id is shown instead: name "" with id "wb1" writes "Workbook
    // connected: wb1".
    console_line(self, py::str(pycore::format("Workbook connected: {}", truthy(name) ? name : workbook_id)),
                 state().DETAILED);
}

void handle_workbook_disconnected(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    if (!truthy(workbook_id)) return;
    py::object window = self.attr("main_window");
    // The debugger of this workbook stops before anything of it is removed.
    if (truthy(window.attr("_debug_active")) && py::object(window.attr("_current_debug_workbook")).equal(workbook_id)) {
        log().info(pycore::format("[IDE] Stopping debugger - workbook {} disconnected", workbook_id));
        window.attr("_debug_stop")();
    }
    // Removes the workbook from the explorer and the timers, closes its tabs, and drops its
    // entries from the window cache, the event manager's cache and the synced hashes; a missing
    // entry is skipped.
    window.attr("project_explorer").attr("remove_workbook")(workbook_id);
    window.attr("timer_manager").attr("remove_workbook")(workbook_id);
    window.attr("_close_tabs_for_workbook")(workbook_id);
    discard(window.attr("_module_cache"), workbook_id);
    discard(window.attr("event_manager").attr("_module_cache"), workbook_id);
    discard(window.attr("_synced_module_hashes"), workbook_id);
    console_line(self, py::str(pycore::format("Workbook disconnected: {}", workbook_id)), state().DETAILED);
}

void handle_workbook_name_changed(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object old_name = field(data, "old_name");
    py::object new_name = field(data, "new_name");
    // A falsy new name ignores the message; old_name is used only in the console line, where None
    // shows as "None".
    if (!truthy(workbook_id) || !truthy(new_name)) return;
    py::object window = self.attr("main_window");
    window.attr("_update_workbook_name")(workbook_id, new_name);
    // Each of the five components is called in turn, so an exception from one leaves the
    // components after it with the old name.
    for (const char *component : {"event_manager", "function_publisher", "object_inspector", "package_manager",
                                  "timer_manager"})
        window.attr(component).attr("update_workbook_name")(workbook_id, new_name);
    console_line(self, py::str(pycore::format("Workbook renamed: {} -> {}", old_name, new_name)), state().DETAILED);
}

// Brings the explorer in line with the list: ids that are new are added and ids that are no longer
// listed are removed.
void handle_workbook_list(py::object self, py::dict data) {
    py::object workbooks = field(data, "workbooks", py::list());
    // A list only: a text would otherwise be read as one workbook per character.
    if (!PyList_Check(workbooks.ptr()))
        pycore::raise(PyExc_TypeError, pycore::format("workbook_list: 'workbooks' must be a list, not {}",
                                                      py::type::of(workbooks).attr("__name__")));
    py::object window = self.attr("main_window");
    py::object explorer = window.attr("project_explorer");
    py::object timers = window.attr("timer_manager");
    // A snapshot of the ids shown before any change, so the additions below don't affect the
    // removal pass.
    py::set shown(explorer.attr("_workbook_items").attr("keys")());

    py::dict names, module_maps;
    // A dict entry gives its id, name and modules, while any other entry is itself an id with no
    // name and no modules. For example, ["wb1", {"id": "wb2", "name": "Book2"}] gives wb1 -> None
    // and wb2 -> "Book2". When an id repeats, the later entry wins.
    for (auto entry : workbooks) {
        if (PyDict_Check(entry.ptr())) {
            py::dict e = py::reinterpret_borrow<py::dict>(entry);
            py::object id = field(e, "id");
            // A dict entry whose id is None adds nothing to the list.
            if (id.is_none()) continue;
            names[id] = field(e, "name");
            module_maps[id] = field(e, "modules", py::dict());
        } else {
            names[entry] = py::none();
            module_maps[entry] = py::dict();
        }
    }

    for (auto item : names) {
        py::object id = py::reinterpret_borrow<py::object>(item.first);
        // A workbook already shown keeps its name and modules; the list's values are used only for
        // new ids.
        if (shown.contains(id)) continue;
        py::object name = py::reinterpret_borrow<py::object>(item.second);
        window.attr("set_workbook_name")(id, name);
        explorer.attr("add_workbook")(id, name);
        timers.attr("add_workbook")(id, name);
        py::object map = module_maps[id];
        py::list module_names = keys_of(map);
        if (py::len(module_names) > 0) explorer.attr("set_modules")(id, module_names);
        window.attr("_module_cache")[id] = map;
    }
    // Removes each shown id that the list leaves out from the explorer, the timers, the window's
    // module cache and the synced hashes. Its tabs stay open, and the event manager's cache keeps
    // its entry.
    for (auto item : shown) {
        py::object id = py::reinterpret_borrow<py::object>(item);
        if (names.contains(id)) continue;
        explorer.attr("remove_workbook")(id);
        timers.attr("remove_workbook")(id);
        discard(window.attr("_module_cache"), id);
        discard(window.attr("_synced_module_hashes"), id);
    }
    // The count is the length of the list received, including skipped and repeated entries:
    // [{"name": "x"}, "wb1", "wb1"] reports 3.
    console_line(self, py::str(pycore::format("Received workbook list: {} workbooks", py::len(workbooks))),
                 state().DETAILED);
}

// A debugger stop that waited for this module's tab is highlighted there.
void apply_pending_debug_line(const py::object &window, const py::object &editor_class, const py::object &workbook_id,
                              const py::object &module_name) {
    py::object pending = window.attr("_pending_debug_line");
    // A falsy value, None or an empty mapping, means that no stop is waiting.
    if (!truthy(pending)) return;
    // Both the workbook and the module must match before the stop is used.
    if (!pending.attr("get")("workbook_id").equal(workbook_id) ||
        !pending.attr("get")("module_name").equal(module_name))
        return;  // stays for the module it names
    py::object line = pending.attr("get")("line");
    py::object tabs = window.attr("editor_tabs");
    const long count = tabs.attr("count")().cast<long>();
    for (long index = 0; index < count; ++index) {
        py::object tab = tabs.attr("widget")(index);
        if (!py::isinstance(tab, editor_class)) continue;
        // Tab titles are compared without a ".py" suffix: the tab "Module1.py" matches the module
        // "Module1".
        py::object title = tabs.attr("tabText")(index).attr("removesuffix")(".py");
        if (title.equal(module_name) && py::object(tab.attr("workbook_id")).equal(workbook_id)) {
            // The highlight runs after DEBUG_LINE_HIGHLIGHT_DELAY_MS through a single-shot timer;
            // the lambda holds its own references to the tab and the line.
            py::cpp_function highlight([tab, line]() { tab.attr("set_debug_line")(line); });
            state().QTimer.attr("singleShot")(window.attr("DEBUG_LINE_HIGHLIGHT_DELAY_MS"), highlight);
            // The current debug editor is set right away, before the delayed highlight runs.
            window.attr("_current_debug_editor") = tab;
            break;
        }
    }
    // Cleared whenever workbook and module match, even when no tab matched, so a stop is applied
    // at most once.
    window.attr("_pending_debug_line") = py::none();
}

void handle_module_content(py::object self, py::dict data) {
    // The editor class is imported on every call, before any field is checked.
    py::object editor_class =
        py::module_::import((state().gui_package + ".monaco_editor").c_str()).attr("MonacoEditor");
    py::object workbook_id = field(data, "workbook_id");
    py::object module_name = field(data, "module_name");
    py::object code = field(data, "code");
    py::object window = self.attr("main_window");
    // An empty code text still opens a tab, because only None counts as missing; a falsy workbook
    // or module name with code present does nothing.
    if (truthy(workbook_id) && truthy(module_name) && !code.is_none()) {
        py::object cache = window.attr("_module_cache");
        // A workbook's first module creates its dict in the cache, so the later assignment always
        // has a dict to fill.
        if (!contains(cache, workbook_id)) cache[workbook_id] = py::dict();
        py::object modules = cache[workbook_id];
        modules[module_name] = code;
        window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
        // The tab is added before the waiting debug stop is looked at, so the tab search can find
        // the new tab.
        window.attr("add_editor_tab")(module_name, code, workbook_id);
        console_line(self, py::str(pycore::format("Opened module: {}", module_name)), state().DETAILED);
        apply_pending_debug_line(window, editor_class, workbook_id, module_name);
    } else if (code.is_none()) {
        console_line(self, py::str(pycore::format("Module not found: {}", module_name)), py::str(COLOR_ERROR),
                     state().DETAILED);
    }
}

void handle_module_deleted(py::object self, py::dict data) {
    py::object module_name = field(data, "module_name");
    // A missing success field counts as false, so the failure warning is logged.
    if (truthy(field(data, "success", py::bool_(false))))
        log().debug_lazy([&] { return pycore::format("Module '{}' deleted from Business Layer", module_name); });
    else
        log().warning(pycore::format("Failed to delete module '{}' from Business Layer", module_name));
    (void)self;
}

void handle_module_saved(py::object, py::dict data) {
    py::object module_name = field(data, "module_name");
    log().debug_lazy([&] { return pycore::format("Module '{}' saved to Business Layer", module_name); });
}

void handle_module_list(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    // Unlike the other module handlers, passes the modules value to set_modules as it arrives,
    // without taking its keys.
    py::object modules = field(data, "modules", py::list());
    if (truthy(workbook_id)) self.attr("main_window").attr("project_explorer").attr("set_modules")(workbook_id, modules);
}

void handle_all_modules(py::object self, py::dict data) {
    py::object workbook_id = field(data, "workbook_id");
    py::object modules = field(data, "modules", py::dict());
    // An empty modules mapping is ignored, so this message never clears a workbook's cached
    // sources.
    if (!truthy(workbook_id) || !truthy(modules)) return;
    py::object window = self.attr("main_window");
    // Replaces the workbook's whole cache entry instead of merging the new modules into it.
    window.attr("_module_cache")[workbook_id] = modules;
    window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
    window.attr("project_explorer").attr("set_modules")(workbook_id, keys_of(modules));
}

}  // namespace

// Registers the nine workbook and module handlers under underscore names with their descriptions.
void add_workbook_handlers(pycore::ClassBuilder &cls) {
    handler(cls, "_handle_workbook_connected", &handle_workbook_connected,
            "Adds a connected workbook to the explorer, the caches and the timer manager.");
    handler(cls, "_handle_workbook_disconnected", &handle_workbook_disconnected,
            "Removes a workbook everywhere, closing its tabs and stopping its debugger.");
    handler(cls, "_handle_workbook_name_changed", &handle_workbook_name_changed,
            "Passes a workbook's new name to the window and its components.");
    handler(cls, "_handle_workbook_list", &handle_workbook_list,
            "Reconciles the explorer with the routing server's list of workbooks.");
    handler(cls, "_handle_module_content", &handle_module_content,
            "Opens a module's source in an editor tab and caches it.");
    handler(cls, "_handle_module_deleted", &handle_module_deleted, "Logs the acknowledgement of a module deletion.");
    handler(cls, "_handle_module_saved", &handle_module_saved, "Logs the acknowledgement of a module save.");
    handler(cls, "_handle_module_list", &handle_module_list, "Sets a workbook's module names in the explorer.");
    handler(cls, "_handle_all_modules", &handle_all_modules, "Replaces a workbook's cached module sources.");
}

}  // namespace idelink
