// Small str helpers shared by the modules.
#pragma once

#include "ref.hpp"

#include <cstring>

namespace host {

// Equality of two exact str objects, as str.__eq__ answers it.
inline bool str_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// "".join(items) for items already known to be str; a single exact str comes
// back as itself, as join returns it.
Ref concat(PyObject* const* items, Py_ssize_t count) noexcept;

// The TypeError str.join raises for an item that is not a str.
void raise_join_item(Py_ssize_t index, PyObject* item) noexcept;

}  // namespace host
