#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(pkgplanner, m) {
    pycore::init_module(m);
}
