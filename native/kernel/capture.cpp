// Output capture of one run of user code.
#include "kernel/kernel.hpp"

namespace kernel {

py::object make_stream_capture_class(py::module_ &m) {
    pycore::ClassBuilder cls("StreamCapture", py::make_tuple(py::module_::import("io").attr("TextIOBase")),
                             m.attr("__name__").cast<std::string>());
    py::object built = cls.build();
    m.attr("StreamCapture") = built;
    return built;
}


}  // namespace kernel
