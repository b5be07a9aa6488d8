// OfficeJsTransaction: a handle on the add-in's transaction object. Used as a
// context manager it starts the transaction on entry and commits it on exit.
#include "hostproxy/bridge.hpp"

namespace hostproxy {

namespace {

// Fetches the add-in's "start" member through op_getattr and calls it with the bridge's Context
// global and this handle's _block_gets flag, so the remote side decides from that flag whether
// reads are blocked during the transaction.
void start(Bridge *b, py::handle self) {
    py::object remote_start = op_getattr(b, self, py::str("start"));
    remote_start(b->global(names().g_Context), self.attr("_block_gets"));
}

// Sends the commit first. Only then, while the handle is inside a with block, it starts a fresh
// transaction, so any sets that follow in the same block are batched into a new one.
void commit(Bridge *b, py::handle self) {
    py::object remote_commit = op_getattr(b, self, py::str("commit"));
    remote_commit();
    // __exit__ clears _isInWith before it commits, so the last commit of a block does not open a
    // transaction that nobody would commit.
    if (truthy(self.attr("_isInWith"))) start(b, self);
}

}  // namespace

py::object make_transaction_class(Bridge *b) {
    py::object object_type = borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    pycore::ClassBuilder cls("OfficeJsTransaction", py::make_tuple(object_type), b->module_name);
    cls.doc("Transaction object to batch multiple set operations into a single request.");

    cls.method(
        "__init__",
        [b](py::object self, py::object roolback_at_error, py::object raiseError, py::object error_callback,
            py::object block_gets) {
            const Names &n = names();
            // The id is whatever the bridge's g_UNIQUE_TRANSACTION_ID global holds when the handle
            // is made.
            self.attr(py::handle(n._internal_id)) = b->global(n.g_UNIQUE_TRANSACTION_ID);
            self.attr(py::handle(n._internal_typeName)) = py::str("Transaction");
            self.attr(py::handle(n._msg_guid)) = current_guid(b);
            self.attr(py::handle(n._typ)) = py::str("officejs_transaction");
            // The constructor's argument keeps its spelling roolback_at_error, but the value is
            // stored as _rollback_at_error, the name __exit__ reads.
            self.attr("_rollback_at_error") = roolback_at_error;
            self.attr("_error_callback") = error_callback;
            self.attr("_raiseError") = raiseError;
            // Starts false, so calling commit() outside a with block sends one commit and does not
            // start another transaction.
            self.attr("_isInWith") = py::bool_(false);
            self.attr("_block_gets") = block_gets;
        },
        py::arg("self"), py::arg("roolback_at_error") = false, py::arg("raiseError") = true, py::arg("error_callback") = py::none(),
        py::arg("block_gets") = false, "A handle on the add-in's transaction object, with what to do when a block raises.");

    cls.method("_start", [b](py::object self) { start(b, self); }, "Start the add-in's transaction.");
    cls.method("commit", [b](py::object self) { commit(b, self); },
               "Commit the add-in's transaction; inside a with block, start the next one.");
    cls.method("__enter__", [b](py::object self) {
        // Set on entry so that every explicit commit() inside the block starts the next
        // transaction.
        self.attr("_isInWith") = py::bool_(true);
        start(b, self);
        return self;
    }, "Starts the transaction; returns the handle.");
    cls.method(
        "__exit__",
        [b](py::object self, py::object exc_type, py::object exc_val, py::object exc_tb) -> py::object {
            // Cleared before any commit below, so those commits do not restart the transaction.
            self.attr("_isInWith") = py::bool_(false);
            if (exc_type.is_none()) {
                commit(b, self);
                return py::none();
            }
            // If rollback is chosen, no commit is sent when the block raised. Otherwise the
            // batched sets are committed even though the block failed.
            if (!truthy(self.attr("_rollback_at_error"))) commit(b, self);
            py::object callback = self.attr("_error_callback");
            // The callback runs only if it is truthy, after the commit decision, and receives the
            // exception type, value and traceback.
            if (truthy(callback)) callback(exc_type, exc_val, exc_tb);
            // A true return makes Python suppress the exception. With raiseError=False this
            // returns True and the error is swallowed; with the default True it returns False and
            // the error propagates. The clean path above returns None, which is falsy.
            return py::bool_(!truthy(self.attr("_raiseError")));
        },
        py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"),
        "Commits, or on an error rolls back or commits as chosen; True suppresses the error.");
    // Sends the DEL request through op_del, run inside forward_trimmed.
    cls.method("__del__", [b](py::object self) { forward_trimmed(b, [&] { op_del(b, self); }); },
               "Tells the add-in that the handle was released (a DEL request).");
    cls.method("__repr__", [](py::object self) {
        py::object id = self.attr(py::handle(names()._internal_id));
        // %S inserts str() of the id. steal takes ownership of the new string reference.
        return steal(PyUnicode_FromFormat("<OfficeJsTransaction id=%S>", id.ptr()));
    }, "<OfficeJsTransaction id={id}>.");
    return cls.build();
}

}  // namespace hostproxy
