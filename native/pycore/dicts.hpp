// Dictionary helpers: strong-reference look-ups and dicts built in key order.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "pycore/compat.hpp"

namespace pycore {

namespace py = pybind11;

// d.get(key, fallback), with a strong reference (never a borrowed one into a
// dict that another thread may change).
inline py::object dict_get(const py::dict &d, py::handle key, py::object fallback = py::none()) {
    PyObject *value = nullptr;
    int found = dict_get_item_ref(d.ptr(), key.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(value) : std::move(fallback);
}
inline py::object dict_get(const py::dict &d, const char *key, py::object fallback = py::none()) {
    return dict_get(d, py::str(key), std::move(fallback));
}

namespace detail {
inline void fill(py::dict &) {}
template <class V, class... Rest>
void fill(py::dict &d, const char *key, V &&value, Rest &&...rest) {
    d[key] = std::forward<V>(value);
    fill(d, std::forward<Rest>(rest)...);
}
}  // namespace detail

// make_dict("type", value, "key", value, ...): a dict with its keys in the order given.
template <class... A>
py::dict make_dict(A &&...entries) {
    py::dict d;
    detail::fill(d, std::forward<A>(entries)...);
    return d;
}

}  // namespace pycore
