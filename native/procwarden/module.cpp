#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(procwarden, m) {
    pycore::init_module(m);
}
