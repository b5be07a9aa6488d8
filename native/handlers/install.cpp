// Installing one package: the installer's output goes to the IDE item by item
// while it runs, and after a success the installation directory goes to the
// workbook's kernel.
#include "handlers/handlers.hpp"

namespace handlers {

namespace {

// Names that pip takes for a local archive when a file of that name lies in
// its working directory (wheels and source archives, whose build code runs).
py::tuple archive_suffixes() {
    // A tuple lets str.endswith test every suffix in one call. Compound forms such as .tar.gz are
    // listed, so a name ending only in .gz is not refused.
    return py::make_tuple(".whl", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
                          ".tar.lz", ".tlz", ".tar.lzma");
}

// Only a requirement (name, extras, version specifier, markers) reaches the
// installer: options, URLs, paths and archive file names are refused before
// anything runs.
void check_requirement(const py::str &package_spec) {
    State &st = state();
    py::object requirement;
    try {
        // Parsing with packaging's Requirement raises InvalidRequirement for text that is not a
        // requirement, such as an option like "-r file". Any other Python error from the parse
        // propagates unchanged.
        requirement = st.Requirement(package_spec);
    } catch (py::error_already_set &e) {
        // Only InvalidRequirement becomes the ValueError below; every other exception is rethrown
        // as it came.
        if (!e.matches(st.InvalidRequirement)) throw;
        pycore::raise(PyExc_ValueError,
                      pycore::format("Only a package requirement can be installed, not {!r}", package_spec));
    }
    if (!requirement.attr("url").is_none())
        pycore::raise(PyExc_ValueError,
                      pycore::format("Only a package requirement can be installed, not a URL: {!r}", package_spec));
    // The name is lowered first, so "Foo.TAR.GZ" becomes "foo.tar.gz" and matches ".tar.gz".
    py::object name = requirement.attr("name").attr("lower")();
    if (truthy(name.attr("endswith")(archive_suffixes())))
        pycore::raise(PyExc_ValueError, pycore::format(
                                            "Only a package requirement can be installed, not an archive file: {!r}",
                                            package_spec));
}

// `output_type, content = item`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::object values[2];
    size_t n = 0;
    // Iteration stops at the third value without reading the rest, as Python's unpacking does. So
    // ("stdout", "x", 1) raises "too many", and ("stdout",) raises "got 1".
    for (py::handle value : item) {
        if (n == 2) pycore::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        values[n++] = py::reinterpret_borrow<py::object>(value);
    }
    if (n < 2)
        pycore::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {std::move(values[0]), std::move(values[1])};
}

bool is_text(const py::object &o, const char *s) {
    // Only str objects (subclasses included) can match. An output type of any other kind matches
    // none of the branches in stream_install and is ignored.
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

py::dict pip_output(const py::object &workbook_id, py::object output_type, py::object content) {
    return pycore::make_dict("type", py::str("pip_output"), "workbook_id", workbook_id, "output_type", output_type,
                             "content", content);
}

// Runs the installer and forwards its items. installation_path holds the last "path" item seen so
// far. It is sent to the kernel only when a "success" item arrives after it, so a success that
// comes before any path sends no add_path.
Task<void> stream_install(py::str ide_client_id, py::str workbook_id, py::str package_spec) {
    py::object ide = py::str("ide");
    py::object installation_path = py::none();
    py::object error;
    try {
        check_requirement(package_spec);
        py::object install = package_manager().attr("install_package");
        // install_package is called, not awaited: its result must be an async iterable, which
        // aiter turns into the iterator that anext walks.
        py::object items = state().aiter(install(package_spec));
        for (;;) {
            // An empty optional marks the end of the iteration and ends the loop.
            std::optional<py::object> item = co_await pycore::anext(items);
            if (!item) break;
            auto [output_type, content] = unpack_pair(*item);
            if (is_text(output_type, "stdout") || is_text(output_type, "stderr")) {
                co_await manager().attr("send_message")(ide, ide_client_id,
                                                        pip_output(workbook_id, output_type, shown_content(content)));
            } else if (is_text(output_type, "path")) {
                // A later "path" item overwrites this one; nothing is sent at this point.
                installation_path = content;
            } else if (is_text(output_type, "success")) {
                co_await manager().attr("send_message")(ide, ide_client_id,
                                                        pip_output(workbook_id, py::str("success"), shown_content(content)));
                // An empty or None path is falsy, so no add_path goes to the kernel then. The
                // add_path is addressed to the kernel by workbook_id, not to the IDE client.
                if (truthy(installation_path)) {
                    co_await manager().attr("send_message")(
                        py::str("kernel"), workbook_id,
                        pycore::make_dict("type", py::str("add_path"), "path", installation_path));
                }
            } else if (is_text(output_type, "error")) {
                // Item types other than stdout, stderr, path, success and error fall through every
                // branch and are dropped.
                co_await manager().attr("send_message")(ide, ide_client_id,
                                                        pip_output(workbook_id, py::str("error"), shown_content(content)));
            }
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler in C++. So the failure is kept in `error`
        // and reported after the try block.
        error = ordinary_failure(std::current_exception());
    }
    if (error) {
        // The same text goes to the log and to the IDE's error item.
        py::str text = shown_text(error);
        log().error(pycore::format("Error during package installation: {!s}", text));
        co_await manager().attr("send_message")(
            ide, ide_client_id,
            pip_output(workbook_id, py::str("error"), py::str(pycore::format("Installation error: {!s}", text))));
    }
}

// When workbook_id or package is missing or falsy, nothing happens and nothing is logged. The
// installation is spawned, so the request returns before pip runs.
Task<void> install_request(py::str client_id, py::dict message) {
    py::object workbook_id = field(message, "workbook_id");
    py::object package = field(message, "package");
    if (truthy(workbook_id) && truthy(package)) {
        // arg_str runs before spawning, so a value of the wrong type fails in the request handler
        // itself, not inside the task.
        py::str wb = pycore::arg_str(workbook_id, "workbook_id");
        py::str spec = pycore::arg_str(package, "package_spec");
        spawn(package_install(client_id, wb, spec).to_python());
    }
    co_return;
}

}  // namespace

Task<void> package_install(py::str ide_client_id, py::str workbook_id, py::str package_spec) {
    return stream_install(std::move(ide_client_id), std::move(workbook_id), std::move(package_spec));
}

void def_install(py::module_ &m) {
    // There are two entries. The request handler spawns the installation and returns at once,
    // while handle_package_install returns the task for the caller to await.
    def_request_handler(m, "handle_package_install_request", install_request,
                        "Start installing the requested package for the workbook as a task.");
    m.def(
        "handle_package_install",
        [](py::object ide_client_id, py::object workbook_id, py::object package_spec) {
            return package_install(pycore::arg_str(ide_client_id, "ide_client_id"),
                                   pycore::arg_str(workbook_id, "workbook_id"),
                                   pycore::arg_str(package_spec, "package_spec"));
        },
        py::arg("ide_client_id"), py::arg("workbook_id"), py::arg("package_spec"),
        "Install one package, streaming the installer's output to the IDE and the new path to the kernel.");
}

}  // namespace handlers
