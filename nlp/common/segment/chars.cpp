/*
 * Answers character questions from constant tables and converts between code points and UTF-8,
 * keeping no state between calls. The space and digit tests take a short path for ASCII, then
 * search the included tables. The two converters are not mirror images: decoding rejects malformed
 * input, surrogates included, while encoding writes whatever code points it is given.
 */
#include "segment/chars.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace segment {

namespace {

struct DigitRun {
    char32_t first;
    char32_t last;
    int value;  // of `first`; each code point after it counts one up
};

#include "char_tables.inc"

}  // namespace

bool is_space(Char c) noexcept {
    // The mask holds one bit per ASCII code: c >> 6 picks the word, c & 63 the bit, so a space
    // (32) is bit 32 of word 0.
    if (c < 128) return (ascii_space_mask[c >> 6] >> (c & 63)) & 1;
    return std::find(std::begin(wide_spaces), std::end(wide_spaces), c) != std::end(wide_spaces);
}

int decimal_value(Char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    // Finds the first run starting after `c`, so only the run before it can contain `c`; this
    // needs digit_runs sorted by `first`, without overlaps.
    const auto run = std::upper_bound(std::begin(digit_runs), std::end(digit_runs), c,
                                      [](Char code, const DigitRun& r) { return code < r.first; });
    if (run == std::begin(digit_runs)) return -1;
    const DigitRun& found = *std::prev(run);
    return c <= found.last ? found.value + static_cast<int>(c - found.first) : -1;
}

const char* unicode_version() noexcept { return unicode_version_text; }

std::string to_utf8(const Char* text, size_t length) {
    std::string utf8;
    // Three bytes each covers everything below 0x10000; longer text still fits, by reallocation.
    utf8.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        const Char c = text[i];
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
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

// On false, `out` keeps what was decoded before the bad sequence.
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
        // C0 and C1 could only begin overlong forms, and F5 upward would pass 0x10FFFF, so neither
        // is accepted as a lead byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, c = b0 & 0x1F, lowest = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, c = b0 & 0x0F, lowest = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, c = b0 & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a cut-off sequence fails before
        // being read.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        // `lowest` catches overlong forms the lead byte lets through: E0 80 80 gives 0, below
        // 0x800.
        if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

}  // namespace segment
