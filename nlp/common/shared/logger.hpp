// The package's own conventions shared by its modules, above the host layer.
#pragma once

#include "host/host.hpp"

namespace package {

// logger = LogUtil.get_logger(__name__), LogUtil being a module global: the
// platform's logger, as every module of the package binds it.
int bind_logger(PyObject* module) noexcept;

}  // namespace package
