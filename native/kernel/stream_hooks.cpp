// The kernel-wide standard streams: every write is shown on the console the
// hook replaced and leaves as a stdout or stderr message.
#include "kernel/output.hpp"

namespace kernel {

namespace {

py::object *TextIOBase_init = nullptr;  // leaked on purpose

// Set while this thread is inside a hook's send: a write made then (a log
// handler on standard error, say) goes to the console only, so a send never
// sends again.
thread_local bool inside_send = false;

struct SendGuard {
    SendGuard() { inside_send = true; }
    ~SendGuard() { inside_send = false; }
};

// Writes to the replaced stream; a missing or closed console is ignored.
void write_through(const py::object &original, const py::str &text, bool flush) {
    try {
        original.attr("write")(text);
        if (flush) original.attr("flush")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void hook_init(py::object self, py::object stream_type, py::object send_callback) {
    py::str type = pycore::arg_str(stream_type, "stream_type");
    (*TextIOBase_init)(self);
    self.attr("stream_type") = type;
    self.attr("send_callback") = send_callback;
    // While calls capture their output, sys.stdout is the routing pair; the
    // hook replaces what stands behind it.
    py::object current = state().sys.attr(py::str("stdout").equal(type) ? "stdout" : "stderr");
    self.attr("_original_stream") = output::unrouted(current);
}

py::int_ hook_write(py::object self, py::object text) {
    py::str s = pycore::arg_str(text, "text");
    const Py_ssize_t length = pycore::text_length(s);
    if (length == 0) return py::int_(0);
    py::object original = self.attr("_original_stream");
    write_through(original, s, true);
    if (inside_send) return py::int_(length);

    py::object send_callback = self.attr("send_callback");
    if (py::bool_(send_callback)) {
        SendGuard guard;
        try {
            send_callback(self.attr("stream_type"), s);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            write_through(original, py::str("[KernelStreamHook Error] {}\n").format(e.value()), false);
        }
    }
    return py::int_(length);
}

void hook_flush(py::object self) {
    try {
        self.attr("_original_stream").attr("flush")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// send_stream_message(stream_type, content) of one kernel: one message per
// write, handed to the kernel's loop without waiting for it to be sent (a
// writer off the loop waits only while the outbox is full: post_output).
py::cpp_function make_send_stream_message(py::object self) {
    return py::cpp_function([self](py::object stream_type, py::object content) {
        py::str type = pycore::arg_str(stream_type, "stream_type");
        pycore::arg_str(content, "content");
        State &st = state();
        try {
            py::dict message;
            message["type"] = type;
            message["content"] = content;
            message["workbook_id"] = self.attr("workbook_id");
            post_output(self, message);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            st.logger.debug_lazy([&] { return pycore::format("[Kernel] {} streaming error: {}", type, e.value()); });
        }
    }, py::name("send_stream_message"), py::arg("stream_type"), py::arg("content"));
}

void install_stream_hooks(py::object self) {
    State &st = state();
    py::object hook_cls = st.module.attr("KernelStreamHook");
    py::cpp_function send = make_send_stream_message(self);
    py::object out = hook_cls("stdout", send);
    py::object err = hook_cls("stderr", send);
    output::set_standard_streams(out, err, output::no_input());
}

}  // namespace

py::object make_kernel_stream_hook_class(py::module_ &m) {
    py::object TextIOBase = py::module_::import("io").attr("TextIOBase");
    TextIOBase_init = new py::object(TextIOBase.attr("__init__"));

    pycore::ClassBuilder cls("KernelStreamHook", py::make_tuple(TextIOBase), m.attr("__name__").cast<std::string>());
    cls.doc("Stands for sys.stdout or sys.stderr while the kernel is connected: shows each write and sends it.");
    cls.method("__init__", &hook_init, py::arg("self"), py::arg("stream_type"), py::arg("send_callback"),
               "A hook for \"stdout\" or \"stderr\" that keeps the stream it replaces.");
    cls.method("write", &hook_write, py::arg("self"), py::arg("text"),
               "Writes the text to the replaced stream and sends it; returns its length.");
    cls.method("flush", &hook_flush, "Flushes the replaced stream.");
    cls.method("readable", [](py::object) { return false; }, "False: the hook is write-only.");
    cls.method("writable", [](py::object) { return true; }, "True.");
    output::add_text_stream_answers(cls);
    py::object built = cls.build();
    m.attr("KernelStreamHook") = built;
    return built;
}

void add_stream_hooks(pycore::ClassBuilder &cls) {
    cls.method("_install_stream_hooks", &install_stream_hooks,
               "Puts stream hooks in place of sys.stdout and sys.stderr for this connection.");
}

}  // namespace kernel
