// The two conversions of the wire value format, shared by serializer.cpp
// (the rules) and tables.cpp (numpy arrays and pandas/polars frames).
#pragma once

#include <stdexcept>
#include <vector>

#include "hostproxy/bridge.hpp"

namespace hostproxy {

// The tags of the wire format, in one list for both directions. None stands
// for a text that names no tag.
enum class Tag { Null, Bool, Int, Float, String, Date, Bytes, Array, Dict, COM_Object, Python_Function, None };

// Wire values that are not references are copied from a private template
// holding their tag (the tags before Python_Function have one): a copy of a
// small dict costs less than three insertions.
inline constexpr int TEMPLATE_TAGS = static_cast<int>(Tag::Python_Function);
PyObject *wire_template(Tag kind);  // borrowed; never leaves the module

// A new wire value of a template tag. `value` is held across the copy: an
// allocation may run the collector and, with it, finalizers that drop it.
inline py::object wire_from(Tag kind, PyObject *value) {
    py::object held = py::reinterpret_borrow<py::object>(value);
    PyObject *d = PyDict_Copy(wire_template(kind));
    if (d == nullptr) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(d);
    if (PyDict_SetItem(d, names().value, value) < 0) throw py::error_already_set();
    return out;
}
inline py::object wire_from(Tag kind, const py::object &value) { return wire_from(kind, value.ptr()); }

// A new wire value {"type": tag, "value": value, "isSpec": spec}, keys in that order.
inline py::object make_wire(PyObject *tag, PyObject *value, bool spec) {
    const Names &n = names();
    PyObject *d = PyDict_New();
    if (d == nullptr) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(d);
    if (PyDict_SetItem(d, n.type, tag) < 0 || PyDict_SetItem(d, n.value, value) < 0 ||
        PyDict_SetItem(d, n.isSpec, spec ? Py_True : Py_False) < 0)
        throw py::error_already_set();
    return out;
}
inline py::object make_wire(PyObject *tag, const py::object &value, bool spec) {
    return make_wire(tag, value.ptr(), spec);
}

// New references gathered for a list that is made only once every item
// exists. Converting an item can run Python code (its own methods, a
// finalizer or a collector callback that an allocation sets off), and any of
// it may walk gc.get_objects(): a list made by PyList_New(n) is visible there
// at once, and its empty slots would be read as items.
class Items {
public:
    Items() = default;
    explicit Items(size_t n) : v_(n, nullptr) {}
    ~Items() { clear(); }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;

    void reserve(size_t n) { v_.reserve(n); }
    size_t size() const { return v_.size(); }
    void push(py::object o) {
        v_.push_back(nullptr);
        v_.back() = o.release().ptr();
    }
    void set(size_t i, py::object o) {
        PyObject *old = v_[i];
        v_[i] = o.release().ptr();
        Py_XDECREF(old);
    }
    // A new list of the items [from, to), which leave this holder. Nothing
    // runs between making the list and filling its last slot.
    py::object take_list(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (v_[i] == nullptr) throw std::logic_error("list item missing");
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(to - from));
        if (list == nullptr) throw py::error_already_set();
        for (size_t i = from; i < to; ++i) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - from), v_[i]);
            v_[i] = nullptr;
        }
        return py::reinterpret_steal<py::object>(list);
    }
    py::object take_list() { return take_list(0, v_.size()); }

private:
    void clear() {
        std::vector<PyObject *> held;
        held.swap(v_);
        for (PyObject *o : held) Py_XDECREF(o);
    }
    std::vector<PyObject *> v_;
};

// True when the calling thread's C stack is close to its end. A level of
// frame or array nesting takes far more C stack than a level of list nesting
// (more so under the address sanitizer), and a thread may have a small stack:
// the recursion limit alone does not keep the stack from running out.
bool stack_nearly_full();

// Guards one level of nesting against runaway depth (RecursionError, as the
// plain recursive rules would raise), by the interpreter's recursion limit
// and by the C stack left to the thread.
struct NestingGuard {
    explicit NestingGuard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
        if (stack_nearly_full()) {
            Py_LeaveRecursiveCall();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
    }
    ~NestingGuard() { Py_LeaveRecursiveCall(); }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// One top-level `Serializer.to_wire` call. The module globals that the rules
// consult (np, pd, pl, _HAS_POLARS, _HAS_COM, the COM functions, messaging,
// OfficeJsObject) are read when a value first needs them.
class ToWire {
public:
    explicit ToWire(Bridge *b);

    // The wire value of any object.
    py::object convert(py::handle v);
    // A nested value: natively while `Serializer.to_wire` is ours, otherwise
    // through whatever the class attribute now holds.
    py::object nested(py::handle v) { return native_ ? convert(v) : py::reinterpret_steal<py::object>(call_replaced(v)); }
    bool native() const { return native_; }

    // The wire value of a cell that holds an exact float, int, str, bool or None;
    // anything else goes through the full rules.
    py::object cell(PyObject *v) {
        if (!native_) return nested(v);
        Tag kind;
        if (scalar_kind(v, kind)) return wire_from(kind, v);
        return nested(v);
    }

    // The tag of an exact float, int, str, bool or None: values that no
    // earlier rule can take and whose conversion runs no Python code.
    static bool scalar_kind(PyObject *v, Tag &kind) {
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyFloat_Type) kind = Tag::Float;
        else if (t == &PyLong_Type) kind = Tag::Int;
        else if (t == &PyUnicode_Type) kind = Tag::String;
        else if (v == Py_None) kind = Tag::Null;
        else if (t == &PyBool_Type) kind = Tag::Bool;
        else return false;
        return true;
    }

    // Date wire values.
    py::object date_text(py::handle text) { return wire_from(Tag::Date, text.ptr()); }
    py::object date_null() { return wire_from(Tag::Date, Py_None); }

    Bridge *bridge() const { return b_; }
    py::object np();  // the module global np
    py::object pd();

private:
    [[gnu::cold, gnu::noinline]] py::object general(py::handle v);
    py::object sequence(py::handle v);
    py::object mapping(py::handle v);
    py::object date(py::handle v);
    py::object bytes(py::handle v);
    PyObject *call_replaced(py::handle v);
    void need_numpy();
    void need_pandas();

    Bridge *b_;
    bool native_ = true;
    py::object replaced_;
    bool numpy_ready_ = false;
    py::object np_, np_bool_, np_integer_, np_floating_, np_datetime64_, np_timedelta64_, np_ndarray_, np_masked_;
    bool pandas_ready_ = false;
    py::object pd_, pd_Series_, pd_DataFrame_, pd_Timestamp_, pd_NaT_, pd_NA_;
};

// numpy arrays and data frames (tables.cpp).
py::object ndarray_to_wire(ToWire &tw, py::handle arr);
py::object datetime64_to_wire(ToWire &tw, py::handle scalar);
py::object timedelta64_to_wire(ToWire &tw, py::handle scalar);
py::object pandas_to_wire(ToWire &tw, py::handle value, bool is_series);
py::object polars_to_wire(ToWire &tw, py::handle pl, py::handle value, bool is_series);

// One top-level `Serializer.from_wire` call.
class FromWire {
public:
    explicit FromWire(Bridge *b);
    py::object convert(py::handle wire);
    py::object nested(py::handle wire);

private:
    py::object array(py::handle id, py::handle value);
    py::object dict(py::handle id, py::handle value);
    py::object date(py::handle value);
    py::object tagged(py::handle tag, py::handle wire);

    Bridge *b_;
    bool native_ = true;
    py::object replaced_;
    py::object array_cls_, dict_cls_;
};

}  // namespace hostproxy
