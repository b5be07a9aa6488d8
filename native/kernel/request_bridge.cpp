// Workbook requests from worker threads: sys_request out, the matching sys_response wakes the worker.
#include "kernel/kernel.hpp"

namespace kernel {

void add_request_bridge(pycore::ClassBuilder &cls) {
    cls.method("_handle_sys_response", [](py::object, py::object) {
        log().warning("[Kernel] sys_response received but workbook requests are not available in this build");
    }, py::arg("self"), py::arg("payload"));
    cls.method("_install_request_bridge", [](py::object) {});
    cls.method("_release_waiting_requests", [](py::object) {});
}

}  // namespace kernel
