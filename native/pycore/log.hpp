// A thin wrapper over the package's get_logger(__name__).
//
// Logging costs nothing when a level is off: the level check reads the
// logger's own cache of isEnabledFor answers (which logging empties in place
// whenever a level changes) instead of calling Python, and the forms that take
// a format and its arguments build their text only once the level is known to
// be on.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "pycore/compat.hpp"
#include "pycore/text.hpp"

namespace pycore {

namespace py = pybind11;

class Logger {
public:
    static constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

    Logger() = default;
    explicit Logger(py::object logger) : logger_(std::move(logger)) {
        // logging.Logger keeps its answers per level in `_cache`; another
        // kind of logger is asked every time.
        py::object cache = py::getattr(logger_, "_cache", py::none());
        if (PyDict_CheckExact(cache.ptr())) cache_ = cache;
    }

    // get_logger(name) of qelvora_master.logging_config.
    static Logger for_module(const std::string &name) {
        py::object get_logger = py::module_::import("qelvora_master.logging_config").attr("get_logger");
        return Logger(get_logger(name));
    }

    const py::object &object() const { return logger_; }

    // logger.isEnabledFor(level), answered from the logger's cache when it
    // holds the answer.
    bool enabled_for(int level) const {
        if (cache_) {
            py::object key = py::reinterpret_steal<py::object>(PyLong_FromLong(level));
            PyObject *hit = nullptr;
            int found = dict_get_item_ref(cache_.ptr(), key.ptr(), &hit);
            if (found < 0) throw py::error_already_set();
            if (found) {
                const bool on = hit == Py_True;
                Py_DECREF(hit);
                if (!on) return false;
                // isEnabledFor looks at `disabled` before its cache.
                py::object disabled = py::getattr(logger_, "disabled", py::none());
                return !py::bool_(disabled);
            }
        }
        return logger_.attr("isEnabledFor")(level).cast<bool>();
    }
    bool debug_enabled() const { return enabled_for(DEBUG); }

    // Each call passes one finished text; logging does no %-formatting on it.
    void debug(std::string_view msg) const { call(DEBUG, "debug", msg); }
    void info(std::string_view msg) const { call(INFO, "info", msg); }
    void warning(std::string_view msg) const { call(WARNING, "warning", msg); }
    void error(std::string_view msg) const { call(ERROR, "error", msg); }
    // error() with the traceback of an exception object attached.
    void error(std::string_view msg, py::handle exc) const {
        logger_.attr("error")(py::str(msg.data(), msg.size()), py::arg("exc_info") = exc);
    }

    // debug(fmt, args...) and its siblings: str.format(fmt, *args), built
    // only when the level is on (a text argument that cannot be encoded
    // appears as its repr).
    template <class A0, class... A>
    void debug(const char *fmt, A0 &&a0, A &&...args) const {
        if (enabled_for(DEBUG)) emit("debug", fmt, std::forward<A0>(a0), std::forward<A>(args)...);
    }
    template <class A0, class... A>
    void info(const char *fmt, A0 &&a0, A &&...args) const {
        if (enabled_for(INFO)) emit("info", fmt, std::forward<A0>(a0), std::forward<A>(args)...);
    }
    template <class A0, class... A>
    void warning(const char *fmt, A0 &&a0, A &&...args) const {
        if (enabled_for(WARNING)) emit("warning", fmt, std::forward<A0>(a0), std::forward<A>(args)...);
    }
    template <class A0, class... A>
    void error(const char *fmt, A0 &&a0, A &&...args) const {
        if (enabled_for(ERROR)) emit("error", fmt, std::forward<A0>(a0), std::forward<A>(args)...);
    }

    // Debug texts are only built when debug is enabled.
    template <class F>
    void debug_lazy(F &&make) const {
        if (debug_enabled()) debug(make());
    }

private:
    void call(int level, const char *method, std::string_view msg) const {
        if (enabled_for(level)) logger_.attr(method)(py::str(msg.data(), msg.size()));
    }
    template <class... A>
    void emit(const char *method, const char *fmt, A &&...args) const {
        py::object text = py::str(fmt).attr("format")(detail::format_arg(std::forward<A>(args))...);
        if (!encodable(text)) text = py::str(utf8(text));
        logger_.attr(method)(text);
    }

    py::object logger_;
    py::object cache_;  // the logger's own {level: enabled} dict, or empty
};

}  // namespace pycore
