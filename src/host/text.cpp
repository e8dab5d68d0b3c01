/*
 * Builds each new str in two passes: the first measures the length and the widest character, the
 * second fills a PyUnicode_New object of exactly that size and kind. join() checks the item types
 * and hands over to concat(), which measures the items and has copy_into() place each one.
 * str_from_utf8() measures raw bytes instead and leaves the filling to decode_utf8(), or to memcpy
 * for plain ASCII. A failure comes back as an empty Ref with a Python exception set.
 */
#include "text.hpp"

namespace host {
namespace {

template <typename From, typename To>
void widen(const void* from, void* to, Py_ssize_t length) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < length; ++i) target[i] = source[i];
}

// Copies the whole of `item` into `result` at `at`, where it fits by
// construction: the result's kind holds every item's characters. Words are
// short, and the general copy's checks cost more than the copy itself.
void copy_into(PyObject* result, Py_ssize_t at, PyObject* item, Py_ssize_t length) noexcept {
    const int to = PyUnicode_KIND(result);
    const int from = PyUnicode_KIND(item);
    // `at` counts characters and the kind is the bytes per character, so character 3 of a 2-byte
    // str starts at byte 6.
    char* target = static_cast<char*>(PyUnicode_DATA(result)) + at * to;
    const void* source = PyUnicode_DATA(item);
    if (from == to) {
        std::memcpy(target, source, static_cast<size_t>(length) * to);
    } else if (from == PyUnicode_1BYTE_KIND && to == PyUnicode_2BYTE_KIND) {
        widen<Py_UCS1, Py_UCS2>(source, target, length);
    } else if (from == PyUnicode_1BYTE_KIND) {
        widen<Py_UCS1, Py_UCS4>(source, target, length);
    } else {
        // Only 2 to 4 bytes is left here: concat() takes the result's maximum over all items, so
        // no item is wider than the result.
        widen<Py_UCS2, Py_UCS4>(source, target, length);
    }
}

// The code points of valid UTF-8 into `out`.
template <typename Unit>
void decode_utf8(const unsigned char* p, const unsigned char* e, Unit* out) noexcept {
    // Only the lead byte is tested against `e`; the bytes after it are read on trust that each
    // sequence is complete. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    while (p < e) {
        const unsigned c = *p;
        if (c < 0x80) {
            *out++ = static_cast<Unit>(c);
            p += 1;
        } else if (c < 0xE0) {
            *out++ = static_cast<Unit>(((c & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (c < 0xF0) {
            *out++ = static_cast<Unit>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            *out++ = static_cast<Unit>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                       (p[3] & 0x3F));
            p += 4;
        }
    }
}

}  // namespace

Ref str_from_utf8(const char* data, size_t size) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* e = p + size;
    // The code points are the bytes that do not continue a sequence; the
    // widest lead byte tells the kind (C2-C3: up to U+FF, to EF: up to U+FFFF).
    Py_ssize_t length = 0;
    unsigned widest = 0;
    for (const unsigned char* q = p; q < e; ++q) {
        length += (*q & 0xC0) != 0x80;
        widest = *q > widest ? *q : widest;
    }
    // The kind must be the narrowest that fits, because str_equal() takes strs of different kinds
    // as unequal. Lead byte C3 gives 0xFF and one byte a character, E4 gives 0xFFFF and two. Empty
    // input leaves `widest` at 0 and counts as ASCII.
    const Py_UCS4 max_char = widest < 0x80 ? 0x7F : widest < 0xC4 ? 0xFF : widest < 0xF0 ? 0xFFFF : 0x10FFFF;
    Ref text = Ref::steal(PyUnicode_New(length, max_char));
    if (!text) return {};
    if (max_char == 0x7F) std::memcpy(PyUnicode_DATA(text.get()), data, size);
    else if (max_char == 0xFF) decode_utf8(p, e, static_cast<Py_UCS1*>(PyUnicode_DATA(text.get())));
    else if (max_char == 0xFFFF) decode_utf8(p, e, static_cast<Py_UCS2*>(PyUnicode_DATA(text.get())));
    else decode_utf8(p, e, static_cast<Py_UCS4*>(PyUnicode_DATA(text.get())));
    return text;
}

Ref concat(PyObject* const* items, Py_ssize_t count) noexcept {
    // An instance of a str subclass goes the long way round, so that the result is an exact str.
    if (count == 1 && PyUnicode_CheckExact(items[0])) return Ref::borrow(items[0]);
    Py_ssize_t total = 0;
    Py_UCS4 max_char = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (ready(items[i]) < 0) return {};
        const Py_ssize_t length = PyUnicode_GET_LENGTH(items[i]);
        // Subtracting keeps the test itself from overflowing: `total` never passes PY_SSIZE_T_MAX.
        if (length > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        total += length;
        // This is the upper bound of the item's storage (0x7F, 0xFF, 0xFFFF or 0x10FFFF), read
        // without scanning its characters.
        const Py_UCS4 item_max = PyUnicode_MAX_CHAR_VALUE(items[i]);
        if (item_max > max_char) max_char = item_max;
    }
    Ref result = Ref::steal(PyUnicode_New(total, max_char));
    if (!result) return {};
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(items[i]);
        copy_into(result.get(), at, items[i], length);
        at += length;
    }
    return result;
}

void raise_join_item(Py_ssize_t index, PyObject* item) noexcept {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", index,
                 Py_TYPE(item)->tp_name);
}

Ref join(PyObject* const* items, Py_ssize_t count) noexcept {
    // Every type is checked before concat() runs, since its macros read the items as str objects.
    // Subclasses of str pass.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Check(items[i])) continue;
        raise_join_item(i, items[i]);
        return {};
    }
    return concat(items, count);
}

}  // namespace host
