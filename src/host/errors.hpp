// C++ exceptions meet the interpreter at the layer's entry points only.
#pragma once

#include "ref.hpp"

namespace host {

// Sets the Python exception matching the C++ exception being handled; call it
// from a catch (...) block at an entry point (a function body, a module's
// initialisation). std::bad_alloc and length errors become MemoryError,
// std::overflow_error OverflowError, std::out_of_range IndexError,
// std::invalid_argument and std::domain_error ValueError, anything else RuntimeError.
void set_error_from_exception() noexcept;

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
