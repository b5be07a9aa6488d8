// The hover mode the hover query reads: "compact" or "detailed".
#include "codesense/codesense.hpp"

namespace codesense {

namespace {

// Stores the mode only when the text equals "compact" or "detailed" exactly, so "Compact" is
// refused too. A refused mode leaves _hover_mode unchanged and logs a warning that names both the
// refused mode and the one kept.
void set_hover_mode(py::object self, py::object mode) {
    py::str requested = pycore::arg_str(mode, "mode");
    if (requested.equal(py::str("compact")) || requested.equal(py::str("detailed"))) {
        self.attr("_hover_mode") = requested;
        log().object().attr("info")(py::str("[LSP] Hover mode set to: {}").format(requested));
        return;
    }
    log().object().attr("warning")(
        py::str("[LSP] Invalid hover mode '{}', keeping current: {}").format(requested, self.attr("_hover_mode")));
}

}  // namespace

// Binds set_hover_mode on the class with self and mode as its only parameters.
void add_hover_mode(pycore::ClassBuilder &cls) {
    cls.method("set_hover_mode", &set_hover_mode, py::arg("self"), py::arg("mode"),
               "Switches the hover text between \"compact\" and \"detailed\"; any other mode is refused "
               "with a warning.");
}

}  // namespace codesense
