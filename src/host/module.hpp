// Module initialisation: the body of a module runs once, in order, as the
// body of a Python module would (imports, constants and logger, classes).
#pragma once

#include "classes.hpp"

#include <initializer_list>

namespace host {

using ModuleBody = int (*)(PyObject* module);

// Creates the module `name` and runs `body` on it; for PyInit_*.
PyObject* init_module(const char* name, ModuleBody body) noexcept;

// Binds `value` as a module global.
int add(PyObject* module, const char* name, Ref value) noexcept;

// import <module_name> [as <alias>]
int import_module(PyObject* module, const char* module_name, const char* alias = nullptr) noexcept;

// from <module_name> import <name>, ... ; every name is bound as a module global.
int import_from(PyObject* module, const char* module_name, std::initializer_list<const char*> names) noexcept;

// The module global `name`, as a new reference (hold it for as long as it is
// used: any call into Python may rebind or free the global); empty with
// NameError when it is missing.
Ref global(PyObject* globals, PyObject* name) noexcept;

// logger = LogUtil.get_logger(__name__), LogUtil being a module global.
int bind_logger(PyObject* module) noexcept;

}  // namespace host
