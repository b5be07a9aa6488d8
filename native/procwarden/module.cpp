#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(procwarden, m, py::mod_gil_used()) {
    pycore::init_module(m);
}
