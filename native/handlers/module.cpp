#include "pycore/pycore.hpp"

namespace py = pybind11;

PYBIND11_MODULE(handlers, m, py::mod_gil_not_used()) {
    pycore::init_module(m);
}
