// The message batcher: queued messages leave together as one "batch" message.
#include "kernel/kernel.hpp"

namespace kernel {

namespace {

// Drains the queue without waiting and sends what it took. A lone message goes out unchanged; two
// or more go out as one message of type "batch" whose "messages" list keeps queue order. For
// example, three queued dicts become a single send carrying a three-item list. An empty queue
// sends nothing.
Task<void> flush_now(py::object self) {
    py::object queue = self.attr("_queue");
    py::list batch;
    // A QueueEmpty from get_nowait after empty() reported items is not an error. It only ends the
    // drain early, and whatever was already taken is still sent.
    while (!queue.attr("empty")().cast<bool>()) {
        try {
            batch.append(queue.attr("get_nowait")());
        } catch (py::error_already_set &e) {
            if (!e.matches(state().QueueEmpty)) throw;
            break;
        }
    }
    if (py::len(batch) == 0) co_return;
    py::object kernel = self.attr("_kernel");
    if (py::len(batch) == 1) {
        co_await kernel.attr("_send_message_direct")(batch[0]);
    } else {
        py::dict message;
        message["type"] = "batch";
        message["messages"] = batch;
        co_await kernel.attr("_send_message_direct")(message);
    }
}

// Checks _running only between flushes, so stop() cancels this task rather than waiting out the
// current sleep.
Task<void> flush_loop(py::object self) {
    State &st = state();
    while (self.attr("_running").cast<bool>()) {
        co_await st.sleep(self.attr("FLUSH_INTERVAL"));
        co_await self.attr("_flush_now")();
    }
}

// The message goes out with the next flush. That is at most one FLUSH_INTERVAL later while
// running, or at stop().
Task<void> enqueue(py::object self, py::dict message) { co_await self.attr("_queue").attr("put")(message); }

}  // namespace

Task<void> batcher_start(py::object self) {
    self.attr("_running") = true;
    // The task is kept so stop() can cancel and await it. start() must therefore run on the event
    // loop that will drive the flushes.
    self.attr("_flush_task") = state().create_task(self.attr("_flush_loop")());
    co_return;
}

Task<void> batcher_stop(py::object self) {
    State &st = state();
    self.attr("_running") = false;
    py::object task = self.attr("_flush_task");
    // Before start() the task is None and nothing is cancelled. Awaiting the cancelled task
    // swallows only its CancelledError; any other failure of the loop propagates.
    if (py::bool_(task)) {
        task.attr("cancel")();
        try {
            co_await task;
        } catch (py::error_already_set &e) {
            if (!e.matches(st.CancelledError)) throw;
        }
    }
    // Runs after the loop task has finished, so this last flush cannot race a periodic one.
    // Nothing enqueued before stop() is lost.
    co_await self.attr("_flush_now")();
}

py::object make_message_batcher_class(py::module_ &m) {
    pycore::ClassBuilder cls("MessageBatcher", py::tuple(), m.attr("__name__").cast<std::string>());
    cls.doc("Collects outgoing messages for a short interval and sends them as one batch message.");
    cls.attr("FLUSH_INTERVAL", py::float_(FLUSH_INTERVAL));
    cls.method("__init__", [](py::object self, py::object kernel) {
        self.attr("_kernel") = kernel;
        self.attr("_queue") = state().Queue();
        self.attr("_flush_task") = py::none();
        self.attr("_running") = false;
    }, py::arg("self"), py::arg("kernel"), "A stopped batcher that sends through the given kernel.");
    cls.method("start", [](py::object self) { return batcher_start(self); },
               "Coroutine: starts the flush loop on the running event loop.");
    cls.method("stop", [](py::object self) { return batcher_stop(self); },
               "Coroutine: stops the flush loop and sends what is still queued.");
    cls.method("enqueue", [](py::object self, py::object message) {
        return enqueue(self, pycore::arg_dict(message, "message"));
    }, py::arg("self"), py::arg("message"), "Coroutine: queues a message for the next flush.");
    cls.method("_flush_loop", [](py::object self) { return flush_loop(self); },
               "Coroutine: flushes the queue every FLUSH_INTERVAL seconds while running.");
    cls.method("_flush_now", [](py::object self) { return flush_now(self); },
               "Coroutine: sends what is queued: one message as itself, several as one batch.");
    py::object built = cls.build();
    m.attr("MessageBatcher") = built;
    return built;
}

}  // namespace kernel
