// A thin wrapper over the package's get_logger(__name__).
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

class Logger {
public:
    Logger() = default;
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}

    // get_logger(name) of qelvora_master.logging_config.
    static Logger for_module(const std::string &name) {
        py::object get_logger = py::module_::import("qelvora_master.logging_config").attr("get_logger");
        return Logger(get_logger(name));
    }

    const py::object &object() const { return logger_; }

    bool enabled_for(int level) const {
        return logger_.attr("isEnabledFor")(level).cast<bool>();
    }
    bool debug_enabled() const { return enabled_for(10); }

    // Each call passes one finished text; logging does no %-formatting on it.
    void debug(std::string_view msg) const { call("debug", msg); }
    void info(std::string_view msg) const { call("info", msg); }
    void warning(std::string_view msg) const { call("warning", msg); }
    void error(std::string_view msg) const { call("error", msg); }
    // error() with the traceback of an exception object attached.
    void error(std::string_view msg, py::handle exc) const {
        logger_.attr("error")(py::str(msg.data(), msg.size()), py::arg("exc_info") = exc);
    }

    // Debug texts are only built when debug is enabled.
    template <class F>
    void debug_lazy(F &&make) const {
        if (debug_enabled()) debug(make());
    }

private:
    void call(const char *method, std::string_view msg) const {
        logger_.attr(method)(py::str(msg.data(), msg.size()));
    }
    py::object logger_;
};

}  // namespace pycore
