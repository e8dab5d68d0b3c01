// Calling into Python from the modules' loops.
#pragma once

#include "ref.hpp"

#include <array>

namespace host {

// obj.name(*args) through the vectorcall method protocol: no bound method is
// made, and `name` is an interned Name. A new reference, or empty with an
// exception set.
template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) noexcept {
    std::array<PyObject*, 1 + sizeof...(Args)> stack{obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack.data(), stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

// callable(*args) through vectorcall. A new reference, or empty with an exception set.
template <typename... Args>
Ref call(PyObject* callable, Args... args) noexcept {
    // One spare slot in front lets a bound method prepend self without copying.
    std::array<PyObject*, 1 + sizeof...(Args)> stack{nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(callable, stack.data() + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}

}  // namespace host
