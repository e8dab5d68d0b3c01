/*
 * Gets a logger named after the module and stores it on that module; LogUtil must already be among
 * its globals.
 */
#include "shared/logger.hpp"

namespace package {
namespace {
host::Name n_LogUtil{"LogUtil"};
host::Name n_get_logger{"get_logger"};
}  // namespace

int bind_logger(PyObject* module) noexcept {
    host::Ref log_util = host::global(PyModule_GetDict(module), n_LogUtil);
    if (!log_util) return -1;
    host::Ref module_name = host::Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    // If get_logger raises, add receives an empty Ref with the exception set.
    return host::add(module, "logger", host::call_method(log_util.get(), n_get_logger, module_name.get()));
}

}  // namespace package
