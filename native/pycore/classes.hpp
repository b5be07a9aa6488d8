// Real Python classes (Python bases, an instance __dict__, per-instance
// subclasses, properties) built by calling the metaclass with a namespace of
// C++ functions bound as methods.
#pragma once

#include <string>
#include <type_traits>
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

// The parameters of a function, a function pointer or a lambda.
template <class F>
struct params_of : params_of<decltype(&std::remove_reference_t<F>::operator())> {};
template <class R, class... A>
struct params_of<R (*)(A...)> {
    static constexpr std::size_t count = sizeof...(A);
    static constexpr std::size_t variadic =
        (std::size_t(0) + ... + std::size_t(std::is_same_v<std::decay_t<A>, py::args> ||
                                            std::is_same_v<std::decay_t<A>, py::kwargs>));
};
template <class R, class... A>
struct params_of<R (&)(A...)> : params_of<R (*)(A...)> {};
template <class R, class C, class... A>
struct params_of<R (C::*)(A...) const> : params_of<R (*)(A...)> {};
template <class R, class C, class... A>
struct params_of<R (C::*)(A...)> : params_of<R (*)(A...)> {};

// True when the names in `Extra` cover every parameter of F but the first:
// the instance, which is then named "self" so that help() never shows arg0.
template <class F, class... Extra>
constexpr bool lacks_only_self() {
    using P = params_of<std::decay_t<F>>;
    constexpr std::size_t named = (std::size_t(0) + ... + std::size_t(std::is_base_of_v<py::arg, Extra>));
    return P::count >= 1 && named + P::variadic + 1 == P::count;
}

class ClassBuilder {
public:
    ClassBuilder(std::string name, py::tuple bases, std::string module)
        : name_(std::move(name)), bases_(std::move(bases)) {
        ns_["__module__"] = py::str(module);
        ns_["__qualname__"] = py::str(name_);
    }

    // A method; the C++ callable takes the instance as its first parameter,
    // named "self" unless `extra` names it. "__init__" is bound under another
    // name first: pybind11 treats a function record named __init__ as one of
    // its own constructors.
    template <class F, class... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        std::string bound = std::string(name) == "__init__" ? std::string("_init_") + name_ : name;
        if constexpr (lacks_only_self<F, Extra...>()) {
            py::cpp_function fn(std::forward<F>(f), py::name(bound.c_str()), py::arg("self"), extra...);
            ns_[name] = as_method(fn);
        } else {
            py::cpp_function fn(std::forward<F>(f), py::name(bound.c_str()), extra...);
            ns_[name] = as_method(fn);
        }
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

    // A property; `doc` (optional) is its docstring.
    template <class G>
    ClassBuilder &property(const char *name, G &&getter, const char *doc = nullptr) {
        py::cpp_function get(std::forward<G>(getter), py::name(name), py::arg("self"));
        ns_[name] = py::module_::import("builtins").attr("property")(get, py::none(), py::none(), doc_or_none(doc));
        return *this;
    }

    template <class G, class S>
    ClassBuilder &property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        py::cpp_function get(std::forward<G>(getter), py::name(name), py::arg("self"));
        py::cpp_function set(std::forward<S>(setter), py::name(name), py::arg("self"), py::arg("value"));
        ns_[name] = py::module_::import("builtins").attr("property")(get, set, py::none(), doc_or_none(doc));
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
    static py::object doc_or_none(const char *doc) { return doc ? py::object(py::str(doc)) : py::object(py::none()); }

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
