// Standard input of the code that the kernel runs: there is none. No one
// sits at the kernel's console, and no message of the protocol carries input
// to a call, so a read that waited would hold its worker for good.
#include "kernel/output.hpp"

namespace kernel {

namespace {

constexpr const char *NO_INPUT =
    "no input here: code that the kernel runs has no standard input to read from (input(), sys.stdin, getpass)";

py::object *no_input_stream = nullptr;  // leaked on purpose
py::object *original_getpass = nullptr;

[[noreturn]] void refuse() { pycore::raise(PyExc_EOFError, NO_INPUT); }

py::object refuse_read(py::object, py::args) { refuse(); }

// getpass.getpass: reads the terminal itself before it falls back on
// sys.stdin, and a kernel started from a shell has one. While sys.stdin is
// the kernel's, it fails at once as any read of it does.
py::object getpass(py::args args, py::kwargs kwargs) {
    if (py::object(state().sys.attr("stdin")).is(*no_input_stream)) refuse();
    return (*original_getpass)(*args, **kwargs);
}

}  // namespace

namespace output {

py::object no_input() { return *no_input_stream; }

}  // namespace output

void make_standard_input(py::module_ &m) {
    py::object TextIOBase = py::module_::import("io").attr("TextIOBase");
    pycore::ClassBuilder cls("KernelStandardInput", py::make_tuple(TextIOBase), m.attr("__name__").cast<std::string>());
    cls.doc("Stands for sys.stdin while the kernel is connected: every read fails at once with EOFError.");
    for (const char *name : {"read", "readline", "readlines"})
        cls.method(name, &refuse_read, py::arg("self"), "Fails at once with EOFError: there is no input here.");
    cls.method("close", [](py::object) {}, "Does nothing: the stream stays in place for the calls that follow.");
    cls.method("readable", [](py::object) { return false; }, "False: there is no input here.");
    output::add_text_stream_answers(cls);
    no_input_stream = new py::object(cls.build()());

    py::module_ getpass_module = py::module_::import("getpass");
    original_getpass = new py::object(getpass_module.attr("getpass"));
    getpass_module.attr("getpass") = py::cpp_function(&getpass, py::name("getpass"),
                                                      "Reads a password; fails at once while the kernel runs calls.");
}

}  // namespace kernel
