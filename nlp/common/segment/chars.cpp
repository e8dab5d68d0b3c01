/*
 * Converts between code point arrays and UTF-8 bytes and classifies whitespace by Python's Unicode
 * rules. Encoding accepts its input unchecked, while decoding validates strictly and stops at the
 * first malformed sequence.
 */
#include "segment/chars.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace segment {

// Ideographic space U+3000 counts too, not just ASCII blanks.
bool is_space(Char c) noexcept { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

std::string to_utf8(const Char* text, size_t length) {
    std::string utf8;
    // Three bytes per character suffice up to U+FFFF; beyond that the string may reallocate.
    utf8.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        const Char c = text[i];
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+4E2D splits into 4, 0x38 and 0x2D, giving E4 B8 AD.
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

// On false, out keeps the characters decoded before the bad sequence; empty input succeeds with
// out empty.
bool decode_utf8(const unsigned char* s, size_t n, Text& out) {
    out.clear();
    for (size_t i = 0; i < n;) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        size_t extra;
        Char c;
        Char lowest;
        // C0 and C1 are excluded because they could only start overlong forms of ASCII.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, c = b0 & 0x1F, lowest = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, c = b0 & 0x0F, lowest = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, c = b0 & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        // Keeps the continuation reads in bounds: E4 B8 alone has 0 + 2 >= 2 and fails.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        // Catches what lead bytes cannot: E0 80 80 yields 0, below 0x800, and F4 90 80 80 yields
        // 0x110000.
        if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

}  // namespace segment
