#include "segment/dictionary.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <sys/types.h>
#include <unistd.h>

namespace segment {

namespace {

bool read_stream(std::FILE* file, std::string& content) {
    char buffer[1 << 16];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, got);
        if (got < sizeof buffer) return !std::ferror(file);
    }
}

}  // namespace

bool read_file(const char* path, std::string& content) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    const bool ok = read_stream(file, content);
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

bool read_descriptor(int fd, std::string& content) {
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        content.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

const char* describe(DictionaryProblem::Kind kind) noexcept {
    switch (kind) {
        case DictionaryProblem::not_utf8: return "not UTF-8";
        case DictionaryProblem::no_frequency: return "no frequency";
        case DictionaryProblem::bad_frequency: return "the frequency is not a whole number from 0 to 2**63-1";
        case DictionaryProblem::total_overflow: return "the frequencies add up beyond 2**63-1";
        case DictionaryProblem::no_positive_total: return "no word has a positive frequency";
        case DictionaryProblem::none: break;
    }
    return "";
}

namespace {

// int()'s own white space in an ASCII literal (str.isspace() of the ASCII
// separators 0x1C to 0x1F is true, but int() keeps those, and refuses them).
constexpr bool is_literal_space(Char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// As int() reads a str, a code point of the literal: white space and decimal
// digits of every script become their ASCII forms; anything else outside
// ASCII (or NUL, which ends the literal early) makes it no number: -1.
int literal_char(Char c) noexcept {
    if (c == 0) return -1;
    if (c < 127) return static_cast<int>(c);
    if (is_space(c)) return ' ';
    const int digit = decimal_value(c);
    return digit < 0 ? -1 : '0' + digit;
}

// The lowest limit sys.set_int_max_str_digits() takes: a number with more
// digits reads or not depending on the limit.
constexpr size_t lowest_digit_limit = 640;

// A frequency as int() reads it: white space around it, a sign, decimal
// digits with single underscores between them. True with `value` set when it
// is a whole number from 0 to 2**63-1.
bool read_frequency(const Char* field, size_t length, const NumberRules& rules, int64_t& value, ParseNotes& notes) {
    if (length > 0 && length <= 18 &&
        std::all_of(field, field + length, [](Char c) { return is_ascii_digit(c); })) {
        value = 0;
        for (size_t i = 0; i < length; ++i) value = value * 10 + static_cast<int64_t>(field[i] - '0');
        return true;
    }
    std::string literal(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        const int c = literal_char(field[i]);
        if (c < 0) return false;
        literal[i] = static_cast<char>(c);
    }
    size_t at = 0;
    while (at < length && is_literal_space(literal[at])) ++at;
    bool negative = false;
    if (at < length && (literal[at] == '+' || literal[at] == '-')) negative = literal[at++] == '-';
    uint64_t magnitude = 0;
    bool too_large = false;
    size_t digits = 0;
    while (at < length && is_ascii_digit(literal[at])) {
        const uint64_t digit = static_cast<uint64_t>(literal[at] - '0');
        if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) too_large = true;
        if (!too_large) magnitude = magnitude * 10 + digit;
        ++digits;
        ++at;
        if (at + 1 < length && literal[at] == '_' && is_ascii_digit(literal[at + 1])) ++at;
    }
    while (at < length && is_literal_space(literal[at])) ++at;
    if (digits > lowest_digit_limit) notes.long_number = true;
    if (digits == 0 || at != length) return false;
    if (rules.max_digits > 0 && digits > rules.max_digits) return false;
    if (too_large || (negative && magnitude != 0)) return false;
    value = static_cast<int64_t>(magnitude);
    return true;
}

bool refuse(DictionaryProblem& problem, DictionaryProblem::Kind kind, size_t line) {
    problem.kind = kind;
    problem.line = line;
    return false;
}

}  // namespace

bool parse_dictionary(Lexicon& lex, TagNames& tags, const std::string& content, const NumberRules& rules,
                      DictionaryProblem& problem, ParseNotes& notes) {
    Text line;
    size_t line_number = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    for (size_t at = 0; at < content.size();) {
        ++line_number;
        size_t stop = content.find('\n', at);
        const size_t next = stop == std::string::npos ? content.size() : stop + 1;
        if (stop == std::string::npos) stop = content.size();
        size_t first = at;
        size_t last = stop;
        while (first < last && is_ascii_space(bytes[first])) ++first;
        while (last > first && is_ascii_space(bytes[last - 1])) --last;
        at = next;
        if (!decode_utf8(bytes + first, last - first, line))
            return refuse(problem, DictionaryProblem::not_utf8, line_number);

        // jieba's Tokenizer reads the first two fields and ignores the rest; the tag is the third's.
        size_t fields[3][2];
        size_t field_count = 0;
        size_t field_begin = 0;
        for (size_t k = 0; k <= line.size() && field_count < 3; ++k) {
            if (k == line.size() || line[k] == ' ') {
                fields[field_count][0] = field_begin;
                fields[field_count][1] = k;
                ++field_count;
                field_begin = k + 1;
            }
        }
        if (field_count < 2) return refuse(problem, DictionaryProblem::no_frequency, line_number);
        int64_t freq = 0;
        if (!read_frequency(line.data() + fields[1][0], fields[1][1] - fields[1][0], rules, freq, notes))
            return refuse(problem, DictionaryProblem::bad_frequency, line_number);
        if (freq > std::numeric_limits<int64_t>::max() - lex.total())
            return refuse(problem, DictionaryProblem::total_overflow, line_number);
        int32_t tag = -1;
        if (field_count == 3 && fields[2][1] > fields[2][0])
            tag = tags.intern(to_utf8(line.data() + fields[2][0], fields[2][1] - fields[2][0]));
        lex.set_word(line.data() + fields[0][0], fields[0][1] - fields[0][0], freq, tag);
    }
    if (lex.total() <= 0) return refuse(problem, DictionaryProblem::no_positive_total, 0);
    return true;
}

// The shortest word that leaves a suffix of the form " digits", " letters",
// " digits letters" or nothing: the longest such suffix that leaves a word of
// at least one character.
bool parse_user_line(const Char* line, size_t length, UserEntry& entry) {
    const auto is_lower = [](Char c) { return c >= 'a' && c <= 'z'; };
    // A group " run" ending at `end`: where its space is, or npos.
    const auto group_before = [&](size_t end, auto in_run) -> size_t {
        size_t begin = end;
        while (begin > 0 && in_run(line[begin - 1])) --begin;
        if (begin == end || begin == 0 || line[begin - 1] != ' ') return std::string::npos;
        return begin - 1;
    };
    // Worked from the right: in "ab 12 n" the tag's space is at 5, so the digits must end at 5 and
    // their space is at 2. That leaves the word "ab", frequency 12 and tag "n".
    const size_t tag_space = group_before(length, is_lower);
    const size_t digits_end = tag_space == std::string::npos ? length : tag_space;
    const size_t digits_space = group_before(digits_end, is_ascii_digit);
    // Candidates from the longest suffix down: digits and tag, the tag alone
    // (or the digits alone when there is no tag), nothing.
    size_t word_end = length;
    size_t freq_begin = std::string::npos, freq_end = 0, tag_begin = std::string::npos;
    // A space at index 0 would leave no word, so that group stays part of it: " 5 n" becomes the
    // word " 5" with tag n.
    if (digits_space != std::string::npos && digits_space >= 1) {
        word_end = digits_space;
        freq_begin = digits_space + 1;
        freq_end = digits_end;
        if (tag_space != std::string::npos) tag_begin = tag_space + 1;
    } else if (tag_space != std::string::npos && tag_space >= 1) {
        word_end = tag_space;
        tag_begin = tag_space + 1;
    }
    entry.word.assign(line, word_end);
    entry.has_frequency = freq_begin != std::string::npos;
    entry.frequency = 0;
    if (entry.has_frequency) {
        for (size_t k = freq_begin; k < freq_end; ++k) {
            const int64_t digit = static_cast<int64_t>(line[k] - '0');
            // Tests before multiplying: after 922337203685477580 a 7 still fits and gives 2**63-1,
            // while an 8 is refused. The word is already stored by then, so a false result leaves
            // entry half filled.
            if (entry.frequency > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
            entry.frequency = entry.frequency * 10 + digit;
        }
    }
    entry.tag = tag_begin == std::string::npos ? std::string() : to_utf8(line + tag_begin, length - tag_begin);
    return true;
}

}  // namespace segment
