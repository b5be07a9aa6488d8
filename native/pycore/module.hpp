// QELVORA_MODULE(name, m, gil) { ... }: the module's one PyInit_ entry, as
// PYBIND11_MODULE(name, m, gil) gives it, except that an
// exception raised while the module body runs reaches the importer as itself
// (a RuntimeError stays a RuntimeError) instead of being rewrapped as
// ImportError("initialization failed"): importers that fall back only on
// ImportError must see the real failure. Follows pybind11's own exec slot;
// check it again on every pybind11 upgrade.
//
// `gil` is py::mod_gil_used() for a module that relies on the interpreter
// lock (importing it on a free-threaded interpreter switches the lock on) and
// py::mod_gil_not_used() for one that keeps all its shared state under its own
// locks.
#pragma once

#include <pybind11/pybind11.h>

#include "pycore/coroutine.hpp"

#define QELVORA_MODULE(name, variable, gil)                                                         \
    PYBIND11_MODULE_PYINIT(name, gil)                                                               \
    static void PYBIND11_CONCAT(qelvora_init_, name)(::pybind11::module_ &);                        \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                      \
        try {                                                                                       \
            ::pybind11::detail::ensure_internals();                                                 \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                       \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {          \
                PYBIND11_CONCAT(qelvora_init_, name)(m);                                            \
                ::pybind11::detail::cache_completed_module(m);                                      \
            }                                                                                       \
            return 0;                                                                               \
        } catch (...) {                                                                             \
            ::pycore::set_python_error(std::current_exception());                                   \
        }                                                                                           \
        return -1;                                                                                  \
    }                                                                                               \
    void PYBIND11_CONCAT(qelvora_init_, name)(::pybind11::module_ & variable)
