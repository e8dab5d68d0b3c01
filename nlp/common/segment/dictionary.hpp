// The dictionary formats: jieba's main dictionary file ("word frequency
// [tag]" per line) and its user dictionaries ("word [frequency] [tag]").
#pragma once
#include "segment/lexicon.hpp"

#include "host/ref.hpp"

#include <string>
#include <vector>

namespace segment {

// Reads a whole file; false with errno set on failure. Needs no interpreter lock.
bool read_file(const char* path, std::string& content);

// Fills an empty lexicon from a dictionary file's content, as jieba reads its
// dictionary: each line is stripped of ASCII white space and split on single
// spaces into the word, its frequency and its tag (fields after those are
// ignored, as jieba ignores all but the first two); a later line for the same
// word replaces its frequency and tag while every frequency counts towards
// the total. -1 with ValueError on a bad entry.
int parse_dictionary(Lexicon& lexicon, TagNames& tags, const std::string& content, PyObject* path);

// One line of a user dictionary, as jieba's pattern ^(.+?)( [0-9]+)?( [a-z]+)?$ reads it.
struct UserEntry {
    Text word;
    bool has_frequency = false;
    int64_t frequency = 0;
    std::string tag;  // empty when the line has none
};

// Splits a stripped, non-empty line; false when its frequency does not fit 64 bits.
bool parse_user_line(const Char* line, size_t length, UserEntry& entry);

// ASCII white space as bytes.strip() removes it.
constexpr bool is_ascii_space(unsigned char b) noexcept {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == 0x0B || b == 0x0C;
}

}  // namespace segment
