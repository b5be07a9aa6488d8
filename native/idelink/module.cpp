#include "pycore/pycore.hpp"

namespace py = pybind11;

QELVORA_MODULE(idelink, m, py::mod_gil_used()) {
    pycore::init_module(m);
    m.doc() = "The IDE's WebSocket link to the routing server.\n\n"
              "IdeLink keeps the IDE connected from its own thread and event loop, reconnects with back-off, "
              "matches each reply to the callback of the request it answers (with time-outs) and hands every "
              "other incoming message to the IDE window's handler for its type, on the GUI thread.";
}
