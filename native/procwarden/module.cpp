#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(procwarden, m, py::mod_gil_used()) {
    pycore::init_module(m);
    m.doc() = "The add-in server launcher.\n\n"
              "AddinProcWarden builds the command line of the HTTPS server that serves the add-in, starts it, "
              "waits until it is ready, stops it and ends its whole process tree.";
}
