// The object keeper and the add-in calls of user code: named objects kept
// between calls, the registry the IDE lists, and the requests to switch the
// workbook's events or show a message box. Plain methods, callable from any
// thread; each notification is queued for the loop without waiting.
#include <vector>

#include "kernel/worker_calls.hpp"

namespace kernel {

namespace {

// Holds the keeper's threading.Lock for one dictionary step; acquiring
// releases the GIL while it waits.
class Held {
public:
    explicit Held(const py::object &self) : lock_(self.attr("_object_keeper_lock")) { lock_.attr("acquire")(); }
    ~Held() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the object keeper's lock");
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    py::object lock_;
};

py::dict keeper(const py::object &self) { return self.attr("_object_keeper"); }

// Queues a message for the loop; refused before connect has recorded the loop.
void post(const py::object &self, const py::dict &message) {
    if (self.attr("_loop").is_none())
        pycore::raise(PyExc_RuntimeError, "The kernel has no event loop yet: connect() has not run");
    post_message(self, message);
}

py::object type_name(py::handle value) { return py::type::of(value).attr("__name__"); }

void save_object(py::object self, py::object key, py::object value) {
    pycore::arg_str(key, "key");
    if (pycore::text_length(key) == 0) pycore::raise(PyExc_ValueError, "ObjectKeeper key must be a non-empty string");
    // The replaced value is released at the end, after unlocking and after the
    // update is posted: its __del__ may use the keeper, and what it posts then
    // comes after this update.
    py::object replaced;
    {
        Held held(self);
        py::dict kept = keeper(self);
        replaced = pycore::dict_get(kept, key, py::object());
        kept[key] = value;
    }
    py::object object_type = type_name(value);
    py::str text = py::repr(value);
    post(self, pycore::make_dict("type", py::str("object_registry_update"), "action", py::str("update"), "key", key,
                                 "object_type", object_type, "repr", text, "workbook_id", self.attr("workbook_id")));
    log().debug("[Kernel] Saved object: {} (type: {})", key, object_type);
}

py::object get_object(py::object self, py::object key) {
    pycore::arg_str(key, "key");
    Held held(self);
    return pycore::dict_get(keeper(self), key, py::none());
}

void clear_object(py::object self, py::object key) {
    pycore::arg_str(key, "key");
    py::object removed;  // released at the end, as in save_object
    {
        Held held(self);
        py::dict kept = keeper(self);
        removed = pycore::dict_get(kept, key, py::object());
        if (removed && PyDict_DelItem(kept.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    post(self, pycore::make_dict("type", py::str("object_registry_update"), "action", py::str("delete"), "key", key,
                                 "workbook_id", self.attr("workbook_id")));
    log().debug("[Kernel] Cleared object: {}", key);
}

void clear_all_objects(py::object self) {
    // The values move to a dict made before locking (filling it allocates no
    // tracked object, so no collection runs under the lock) and are released
    // with it at the end, as in save_object.
    py::dict removed;
    {
        Held held(self);
        py::dict kept = keeper(self);
        if (PyDict_Update(removed.ptr(), kept.ptr()) < 0) throw py::error_already_set();
        PyDict_Clear(kept.ptr());
    }
    post(self, pycore::make_dict("type", py::str("object_registry_update"), "action", py::str("clear_all"),
                                 "workbook_id", self.attr("workbook_id")));
    log().debug("[Kernel] Cleared all objects");
}

// The entries are copied under the lock and formatted after it is released,
// so a repr that itself uses the keeper works, and a failing repr shows as a
// placeholder instead of failing the whole registry.
py::list get_object_registry(py::object self) {
    std::vector<std::pair<py::object, py::object>> entries;
    {
        Held held(self);
        for (auto item : keeper(self))
            entries.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                 py::reinterpret_borrow<py::object>(item.second));
    }
    py::list registry;
    for (auto &[key, value] : entries)
        registry.append(pycore::make_dict("key", key, "type", type_name(value), "repr", worker::safe_repr(value)));
    return registry;
}

void set_enable_events(py::object self, py::object enable) {
    const bool on = py::bool_(enable);
    post(self, pycore::make_dict("type", py::str("set_enable_events"), "enable", on, "workbook_id",
                                 self.attr("workbook_id")));
    log().debug("[Kernel] Set enable_events: {}", py::bool_(on));
}

void show_message_box(py::object self, py::object message, py::object title, py::object type) {
    pycore::arg_str(message, "message");
    pycore::arg_str(title, "title");
    pycore::arg_str(type, "type");
    post(self, pycore::make_dict("type", py::str("show_message_box"), "message", message, "title", title, "msg_type",
                                 type, "workbook_id", self.attr("workbook_id")));
    log().debug("[Kernel] Requested message box: title='{}', type='{}'", title, type);
}

}  // namespace

void add_object_keeper(pycore::ClassBuilder &cls) {
    cls.method("save_object", &save_object, py::arg("self"), py::arg("key"), py::arg("value"),
               "Keeps a value under a key between calls.");
    cls.method("get_object", &get_object, py::arg("self"), py::arg("key"), "The value kept under a key, or None.");
    cls.method("clear_object", &clear_object, py::arg("self"), py::arg("key"), "Forgets the value kept under a key.");
    cls.method("clear_all_objects", &clear_all_objects, py::arg("self"), "Forgets every kept value.");
    cls.method("get_object_registry", &get_object_registry, py::arg("self"),
               "One {key, type, repr} entry per kept value, in keeping order.");
    cls.method("set_enable_events", &set_enable_events, py::arg("self"), py::arg("enable"),
               "Asks the add-in to switch the workbook's events on or off.");
    cls.method("show_message_box", &show_message_box, py::arg("self"), py::arg("message"),
               py::arg("title") = "Qelvora", py::arg("type") = "Info", "Asks the add-in to show a message box.");
}

}  // namespace kernel
