// The shared toolkit of our extension modules.
#pragma once

#include <pybind11/pybind11.h>

#include "pycore/args.hpp"
#include "pycore/classes.hpp"
#include "pycore/compat.hpp"
#include "pycore/coroutine.hpp"
#include "pycore/dicts.hpp"
#include "pycore/errors.hpp"
#include "pycore/log.hpp"
#include "pycore/module.hpp"
#include "pycore/refs.hpp"
#include "pycore/text.hpp"

namespace pycore {

// Module set-up shared by every module (creates the coroutine type once).
void init_module(pybind11::module_ &m);

}  // namespace pycore
