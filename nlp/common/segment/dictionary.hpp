// The dictionary formats: jieba's main dictionary file ("word frequency
// [tag]" per line) and its user dictionaries ("word [frequency] [tag]").
#pragma once
#include "segment/lexicon.hpp"

#include <string>
#include <vector>

namespace segment {

// Reads a whole file; false with errno set on failure.
bool read_file(const char* path, std::string& content);
// ... from an open descriptor, from its start.
bool read_descriptor(int fd, std::string& content);

// What makes a dictionary file unreadable, and where: the binding words it.
struct DictionaryProblem {
    enum Kind { none, not_utf8, no_frequency, bad_frequency, total_overflow, no_positive_total };
    Kind kind = none;
    size_t line = 0;  // counted from 1; 0 for no_positive_total, which is the whole file's
};
// What the binding says of a problem after naming the file and line.
const char* describe(DictionaryProblem::Kind kind) noexcept;

// How int() reads a frequency: its limit on the number of digits
// (sys.get_int_max_str_digits(), 0 for none) ...
struct NumberRules {
    size_t max_digits = 0;
};
// ... and whether a file met a number whose reading depends on it, which then
// must not be kept in a compiled form made for another limit.
struct ParseNotes {
    bool long_number = false;
};

// Fills an empty lexicon from a dictionary file's content, as jieba reads its
// dictionary: each line is stripped of ASCII white space and split on single
// spaces into the word, its frequency and its tag (fields after those are
// ignored, as jieba ignores all but the first two); a later line for the same
// word replaces its frequency and tag while every frequency counts towards
// the total. The frequency is read as int() reads it. False with `problem`
// set on a bad entry.
bool parse_dictionary(Lexicon& lexicon, TagNames& tags, const std::string& content, const NumberRules& rules,
                      DictionaryProblem& problem, ParseNotes& notes);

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
