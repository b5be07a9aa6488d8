// The kernel-wide standard streams: every write leaves as a stdout or stderr message.
#include "kernel/kernel.hpp"

namespace kernel {

py::object make_kernel_stream_hook_class(py::module_ &m) {
    pycore::ClassBuilder cls("KernelStreamHook", py::make_tuple(py::module_::import("io").attr("TextIOBase")),
                             m.attr("__name__").cast<std::string>());
    py::object built = cls.build();
    m.attr("KernelStreamHook") = built;
    return built;
}

void add_stream_hooks(pycore::ClassBuilder &cls) {
    cls.method("_install_stream_hooks", [](py::object) {});
}

}  // namespace kernel
