// How errors travel through the package's native code.
//
// At every boundary with the interpreter: nullptr or -1 with a Python
// exception set, as the C API does.
//
// A helper that may find it does not apply (a fast path, a read of one
// layout among several, a guard) answers as PyDict_GetItemRef does:
//     -1  error, with an exception set;
//      0  does not apply: nothing was done, no exception is set, and the
//         caller takes the general way;
//      1  done, its result in an out-parameter.
// A helper that cannot fail says so and answers 0 or 1 only. An empty
// reference then never means "does not apply", and no caller asks
// PyErr_Occurred() to tell the two apart.
//
// C++ exceptions (std::bad_alloc from a container, say) are translated once,
// at the entry points: a host function's call (function.cpp) and a module's
// initialisation (module.cpp). Code below them lets them pass and catches
// none to translate on its own.
#pragma once

#include "ref.hpp"

namespace host {

// Sets the Python exception matching the C++ exception being handled; call it
// from a catch (...) block at an entry point (a function body, a module's
// initialisation). std::bad_alloc and length errors become MemoryError,
// std::overflow_error OverflowError, std::out_of_range IndexError,
// std::invalid_argument and std::domain_error ValueError, anything else RuntimeError.
void set_error_from_exception() noexcept;

// An exception taken out of the interpreter's error indicator, to be raised
// again later or dropped.
class HeldError {
public:
    // exception(): the exception object itself, as an except clause binds it
    // (normalised, its traceback attached); the error stays held.
#if PY_VERSION_HEX >= 0x030C0000
    explicit operator bool() const noexcept { return static_cast<bool>(value_); }
    void fetch() noexcept { value_ = Ref::steal(PyErr_GetRaisedException()); }
    void restore() noexcept { PyErr_SetRaisedException(value_.release()); }
    PyObject* exception() noexcept { return value_.get(); }

private:
    Ref value_;
#else
    // The value may be missing until the exception is normalised; the type is always there.
    explicit operator bool() const noexcept { return static_cast<bool>(type_); }
    void fetch() noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        traceback_ = Ref::steal(traceback);
    }
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }
    PyObject* exception() noexcept {
        PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        traceback_ = Ref::steal(traceback);
        return value_.get();
    }

private:
    Ref type_;
    Ref value_;
    Ref traceback_;
#endif
};

// Runs `body` (a callable returning R) and turns a C++ exception escaping it
// into the matching Python exception, returning `failed` then.
template <typename R, typename F>
R translate_exceptions(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_exception();
        return failed;
    }
}

}  // namespace host
