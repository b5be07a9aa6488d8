#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(handlers, m) {
    pycore::init_module(m);
}
