#include "segment/dictionary.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace segment {

using host::Ref;

bool read_file(const char* path, std::string& content) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, got);
        if (got < sizeof buffer) {
            if (std::ferror(file)) ok = false;
            break;
        }
    }
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

namespace {

// A frequency as int() reads it. Plain digits are read here; anything else
// int() might accept (a sign, underscores, other decimal digits) is left to int().
// -1 with an exception set on failure, 1 if the field is no frequency, 0 if read.
int read_frequency(const Char* field, size_t length, int64_t& value) {
    if (length > 0 && length <= 18 &&
        std::all_of(field, field + length, [](Char c) { return is_ascii_digit(c); })) {
        value = 0;
        for (size_t i = 0; i < length; ++i) value = value * 10 + static_cast<int64_t>(field[i] - '0');
        return 0;
    }
    Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, field, static_cast<Py_ssize_t>(length)));
    if (!text) return -1;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 1;
    }
    int overflow = 0;
    const long long read = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (read == -1 && PyErr_Occurred()) return -1;
    if (overflow != 0 || read < 0) return 1;
    value = read;
    return 0;
}

int raise_entry(PyObject* path, size_t line_number, const char* problem) {
    PyErr_Format(PyExc_ValueError, "invalid dictionary entry in %S at line %zu: %s", path, line_number, problem);
    return -1;
}

}  // namespace

int parse_dictionary(Lexicon& lex, TagNames& tags, const std::string& content, PyObject* path) {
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
        if (!decode_utf8(bytes + first, last - first, line)) return raise_entry(path, line_number, "not UTF-8");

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
        if (field_count < 2) return raise_entry(path, line_number, "no frequency");
        int64_t freq = 0;
        const int read = read_frequency(line.data() + fields[1][0], fields[1][1] - fields[1][0], freq);
        if (read < 0) return -1;
        if (read > 0) return raise_entry(path, line_number, "the frequency is not a whole number from 0 to 2**63-1");
        if (freq > std::numeric_limits<int64_t>::max() - lex.total())
            return raise_entry(path, line_number, "the frequencies add up beyond 2**63-1");
        int32_t tag = -1;
        if (field_count == 3 && fields[2][1] > fields[2][0])
            tag = tags.intern(to_utf8(line.data() + fields[2][0], fields[2][1] - fields[2][0]));
        lex.set_word(line.data() + fields[0][0], fields[0][1] - fields[0][0], freq, tag);
    }
    if (lex.total() <= 0) {
        PyErr_Format(PyExc_ValueError, "no word in dictionary %S has a positive frequency", path);
        return -1;
    }
    return 0;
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
    const size_t tag_space = group_before(length, is_lower);
    const size_t digits_end = tag_space == std::string::npos ? length : tag_space;
    const size_t digits_space = group_before(digits_end, is_ascii_digit);
    // Candidates from the longest suffix down: digits and tag, the tag alone
    // (or the digits alone when there is no tag), nothing.
    size_t word_end = length;
    size_t freq_begin = std::string::npos, freq_end = 0, tag_begin = std::string::npos;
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
            if (entry.frequency > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
            entry.frequency = entry.frequency * 10 + digit;
        }
    }
    entry.tag = tag_begin == std::string::npos ? std::string() : to_utf8(line + tag_begin, length - tag_begin);
    return true;
}

}  // namespace segment
