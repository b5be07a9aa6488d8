// Real Python classes (Python bases, an instance __dict__, per-instance
// subclasses, properties) built by calling the metaclass with a namespace of
// C++ functions bound as methods.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

// A builtin function is not a descriptor; wrapping it in an instancemethod makes
// it bind to the instance the way a Python function does.
inline py::object as_method(py::object fn) {
    PyObject *m = PyInstanceMethod_New(fn.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

class ClassBuilder {
public:
    ClassBuilder(std::string name, py::tuple bases, std::string module)
        : name_(std::move(name)), bases_(std::move(bases)) {
        ns_["__module__"] = py::str(module);
        ns_["__qualname__"] = py::str(name_);
    }

    // A method; the C++ callable takes the instance as its first parameter.
    // "__init__" is bound under another name first: pybind11 treats a function
    // record named __init__ as one of its own constructors.
    template <class F, class... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        std::string bound = std::string(name) == "__init__" ? std::string("_init_") + name_ : name;
        py::cpp_function fn(std::forward<F>(f), py::name(bound.c_str()), extra...);
        ns_[name] = as_method(fn);
        return *this;
    }

    template <class F, class... Extra>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        ns_[name] = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    template <class F, class... Extra>
    ClassBuilder &classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        ns_[name] = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    template <class G>
    ClassBuilder &property(const char *name, G &&getter) {
        py::cpp_function get(std::forward<G>(getter), py::name(name));
        ns_[name] = py::module_::import("builtins").attr("property")(get);
        return *this;
    }

    template <class G, class S>
    ClassBuilder &property(const char *name, G &&getter, S &&setter) {
        py::cpp_function get(std::forward<G>(getter), py::name(name));
        py::cpp_function set(std::forward<S>(setter), py::name(name));
        ns_[name] = py::module_::import("builtins").attr("property")(get, set);
        return *this;
    }

    ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    ClassBuilder &doc(const char *text) {
        ns_["__doc__"] = py::str(text);
        return *this;
    }

    py::dict &namespace_() { return ns_; }

    // Resolves the metaclass from the bases (as a class statement does) and calls it.
    py::object build() const {
        py::object types = py::module_::import("types");
        py::tuple prepared = types.attr("prepare_class")(name_, bases_);
        py::object meta = prepared[0];
        py::dict ns = prepared[1];
        for (auto item : ns_) ns[item.first] = item.second;
        return meta(name_, bases_, ns);
    }

private:
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// A subclass of cls made for one instance (or one use), with extra namespace entries.
inline py::object make_subclass(py::handle cls, const std::string &name, py::dict ns = py::dict()) {
    if (!ns.contains("__module__")) ns["__module__"] = cls.attr("__module__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = py::str(name);
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr())));
    return meta(name, py::make_tuple(cls), ns);
}

}  // namespace pycore
