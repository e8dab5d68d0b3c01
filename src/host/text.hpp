// Small str helpers shared by the modules.
#pragma once

#include "ref.hpp"

#include <cstring>

namespace host {

// A str made through the old wchar_t API (3.11 and before) has no code point
// data until it is made ready: call this before reading a str that came from
// outside. 0, or -1 with an exception set; nothing to do from 3.12 on.
inline int ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// Whether `text` can be read without ready() (always, from 3.12 on).
inline bool is_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

// Equality of two exact, ready str objects, as str.__eq__ answers it.
inline bool str_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// "".join(items) for items already known to be str; a single exact str comes
// back as itself, as join returns it. The items are made ready first.
Ref concat(PyObject* const* items, Py_ssize_t count) noexcept;

// The str of `size` bytes of UTF-8 that the caller has already checked (no
// overlong forms, no surrogates, nothing past U+10FFFF), as
// PyUnicode_DecodeUTF8 would make it, in one pass into a str of the right
// kind: the general decoder starts narrow and widens as it meets wider
// characters, which costs more than the decoding itself on short words.
Ref str_from_utf8(const char* data, size_t size) noexcept;

// The TypeError str.join raises for an item that is not a str.
void raise_join_item(Py_ssize_t index, PyObject* item) noexcept;

// "".join(items) for items of any type: the TypeError str.join raises at the
// first that is not a str, else concat().
Ref join(PyObject* const* items, Py_ssize_t count) noexcept;

}  // namespace host
