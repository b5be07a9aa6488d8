#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(idelink, m) {
    pycore::init_module(m);
}
