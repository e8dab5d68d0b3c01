// Character classes of the segmenter: the ranges jieba's regular expressions
// use, as plain functions, so that segmentation runs without the interpreter.
#pragma once
#include <cstdint>
#include <limits>
#include <string>

namespace segment {

using Char = char32_t;
using Text = std::u32string;

constexpr uint32_t no_index = UINT32_MAX;

// jieba's stand-in for the log-probability of something its tables lack.
constexpr double min_float = -3.14e100;
constexpr double min_inf = -std::numeric_limits<double>::infinity();

// Tags given by rule rather than from the tables; every tag registry starts with them.
constexpr int32_t tag_x = 0;
constexpr int32_t tag_eng = 1;
constexpr int32_t tag_m = 2;

constexpr bool is_han(Char c) noexcept { return c >= 0x4E00 && c <= 0x9FD5; }
constexpr bool is_ascii_digit(Char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(Char c) noexcept {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
// A block that is looked up in the dictionary: Han, ASCII letters and digits
// and a few joiners. The tagger's blocks leave out '%' and '-'.
constexpr bool in_cut_block(Char c) noexcept {
    return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' ||
           c == '-';
}
constexpr bool in_tag_block(Char c) noexcept {
    return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_';
}

// What `\s` matches in a str pattern, and what int() strips: str.isspace() of
// the interpreter the package was built for, from tables generated with it.
bool is_space(Char c) noexcept;
// int()'s value of a decimal digit of any script (str.isdecimal()), or -1.
int decimal_value(Char c) noexcept;
// The Unicode version those tables follow: what a compiled dictionary read
// with them depends on.
const char* unicode_version() noexcept;

// UTF-8 of a run of code points.
std::string to_utf8(const Char* text, size_t length);

// Strict UTF-8, as Python decodes it; false on any invalid sequence.
bool decode_utf8(const unsigned char* s, size_t n, Text& out);

}  // namespace segment
