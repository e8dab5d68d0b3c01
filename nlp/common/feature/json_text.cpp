/*
 * Appends the JSON text of a Python value to a std::string. write_value picks a writer by exact
 * type, and the list and dict writers call back into it one level deeper, so nesting is limited in
 * one place. A result of 1 means the text is complete; anything lower passes straight up through
 * the enclosing containers, whose opening brackets and earlier elements stay in the string.
 */
#include "json_text.hpp"

#include "host/text.hpp"

#include <charconv>
#include <climits>

namespace json_text {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Room for one code unit written out: \u00XX is the longest, 6 bytes.
constexpr size_t most_bytes_per_unit = 6;

char* put_ascii(char* p, unsigned char c) {
    if (c >= 0x20 && c != '"' && c != '\\') {
        *p++ = static_cast<char>(c);
        return p;
    }
    *p++ = '\\';
    switch (c) {
    case '"': *p++ = '"'; return p;
    case '\\': *p++ = '\\'; return p;
    case '\n': *p++ = 'n'; return p;
    case '\r': *p++ = 'r'; return p;
    case '\t': *p++ = 't'; return p;
    case '\b': *p++ = 'b'; return p;
    case '\f': *p++ = 'f'; return p;
    default: break;
    }
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    *p++ = hex_digits[c >> 4];
    *p++ = hex_digits[c & 0xf];
    return p;
}

// nullptr for a lone surrogate, which UTF-8 cannot hold.
template <typename Unit>
char* put_units(char* p, const Unit* units, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = units[i];
        // Each unit is a whole code point. For example 0xe9 takes the two-byte branch: 0xc0 | 3 =
        // 0xc3, then 0x80 | 0x29 = 0xa9.
        if (c < 0x80) {
            p = put_ascii(p, static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xc0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // Units are judged one at a time, so a high surrogate followed by its low partner is
            // refused too.
            if (c >= 0xd800 && c <= 0xdfff) return nullptr;
            *p++ = static_cast<char>(0xe0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *p++ = static_cast<char>(0xf0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return p;
}

int write_list(std::string& out, PyObject* list, int depth) {
    out += '[';
    // No Python code runs while the list is written, but its size is read
    // afresh at each step all the same.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i) out += ',';
        const int written = write_value(out, PyList_GET_ITEM(list, i), depth + 1);
        if (written <= 0) return written;
    }
    out += ']';
    return 1;
}

int write_dict(std::string& out, PyObject* dict, int depth) {
    out += '{';
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // PyDict_Next's position is opaque, not an element count, so a flag decides the comma.
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!first) out += ',';
        first = false;
        int written;
        if (PyUnicode_CheckExact(key)) {
            written = write_str(out, key);
        } else if (PyLong_CheckExact(key)) {
            out += '"';
            written = write_int(out, key);
            out += '"';
        } else {
            // True and False as keys end here as well: bool is a subclass of int, not exact int.
            return 0;
        }
        if (written <= 0) return written;
        out += ':';
        written = write_value(out, value, depth + 1);
        if (written <= 0) return written;
    }
    out += '}';
    return 1;
}

}  // namespace

int write_str(std::string& out, PyObject* text) {
    if (!host::is_ready(text)) return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const size_t start = out.size();
    // put_units has no bounds check, so the worst case is reserved first: "abc" gets 2 + 3 * 6 =
    // 20 bytes and is trimmed to 5 at the end. The pointer is taken after the resize, which may
    // move the buffer.
    out.resize(start + 2 + static_cast<size_t>(n) * most_bytes_per_unit);
    char* p = out.data() + start;
    *p++ = '"';
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: p = put_units(p, PyUnicode_1BYTE_DATA(text), n); break;
    case PyUnicode_2BYTE_KIND: p = put_units(p, PyUnicode_2BYTE_DATA(text), n); break;
    default: p = put_units(p, PyUnicode_4BYTE_DATA(text), n); break;
    }
    if (!p) {
        out.resize(start);
        return 0;
    }
    *p++ = '"';
    out.resize(static_cast<size_t>(p - out.data()));
    return 1;
}

int write_int(std::string& out, PyObject* number) {
    // The longest results, -2^63 and 2^64 - 1, take 20 characters each; no terminator is stored.
    char digits[24];
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
    std::to_chars_result end;
    if (overflow == 0) {
        // -1 is both a valid value and the error mark, so only a pending exception tells them
        // apart.
        if (small == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        end = std::to_chars(digits, digits + sizeof digits, small);
    } else if (overflow > 0) {
        // orjson writes up to the largest 64-bit unsigned value.
        const unsigned long long large = PyLong_AsUnsignedLongLong(number);
        // From 2^64 up the conversion raises OverflowError, cleared here so that the caller sees a
        // plain 0.
        if (large == ULLONG_MAX && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        end = std::to_chars(digits, digits + sizeof digits, large);
    } else {
        return 0;
    }
    out.append(digits, static_cast<size_t>(end.ptr - digits));
    return 1;
}

int write_value(std::string& out, PyObject* value, int depth) {
    // Depth 250 still passes and 251 does not. This also ends the recursion for a list that
    // contains itself.
    if (depth > most_depth) return 0;
    if (value == Py_None) {
        out += "null";
        return 1;
    }
    if (value == Py_True || value == Py_False) {
        out += value == Py_True ? "true" : "false";
        return 1;
    }
    if (PyUnicode_CheckExact(value)) return write_str(out, value);
    if (PyLong_CheckExact(value)) return write_int(out, value);
    if (PyList_CheckExact(value)) return write_list(out, value, depth);
    if (PyDict_CheckExact(value)) return write_dict(out, value, depth);
    return 0;
}

}  // namespace json_text
