// The word2vec reader (word2vec.hpp). What gensim does with each piece of the
// file is written next to the code that does the same here; the one rule
// throughout is that a result this reader gives is the result gensim gives.
#include "word2vec.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace word2vec {
namespace {

constexpr size_t block = size_t{1} << 20;             // bytes read from the file at a time
constexpr uint64_t report_every = uint64_t{1} << 20;  // bytes between progress reports
// gensim reads the binary form in pieces of this size (its binary_chunk_size),
// and the pieces decide how many words it takes when the file repeats words.
constexpr uint64_t gensim_binary_chunk = 100 * 1024;

const char* const end_of_input = "unexpected end of input; is count incorrect or file otherwise damaged?";

// ---- bytes --------------------------------------------------------------------------

// bytes.isspace(), which bytes.rstrip() strips.
bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether [p, e) is UTF-8 as Python's strict decoder takes it: no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const unsigned char* p, const unsigned char* e) noexcept {
    while (p < e) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto continuation = [&](ptrdiff_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return e - p > k && p[k] >= lo && p[k] <= hi;
        };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!continuation(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!continuation(1, lo, hi) || !continuation(2)) return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(1, lo, hi) || !continuation(2) || !continuation(3)) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool valid_utf8(const char* b, const char* e) noexcept {
    return valid_utf8(reinterpret_cast<const unsigned char*>(b), reinterpret_cast<const unsigned char*>(e));
}

std::string shown(const char* b, const char* e) {
    std::string text(b, std::min<size_t>(static_cast<size_t>(e - b), 40));
    if (static_cast<size_t>(e - b) > 40) text += "...";
    return "'" + text + "'";
}

// ---- numbers ------------------------------------------------------------------------

enum class Number { ok, unsupported, malformed };

// Python's float() syntax, for ASCII text without surrounding whitespace:
// [sign] (digits ["." [digits]] | "." digits) [(e|E) [sign] digits], digits
// with single underscores between them, or inf, infinity, nan in any case.
bool python_float_syntax(const char* p, const char* e) noexcept {
    if (p != e && (*p == '+' || *p == '-')) ++p;
    std::string word(p, e);
    std::transform(word.begin(), word.end(), word.begin(), [](char c) { return c | 0x20; });
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    auto digits = [&]() {
        if (p == e || !is_digit(*p)) return false;
        ++p;
        while (p != e && (is_digit(*p) || (*p == '_' && p + 1 != e && is_digit(p[1])))) ++p;
        return true;
    };
    const bool whole = digits();
    if (p != e && *p == '.') {
        ++p;
        const bool fraction = digits();
        if (!whole && !fraction) return false;
    } else if (!whole) {
        return false;
    }
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != e && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    return p == e;
}

// A token this reader does not parse itself: one Python may take (gensim
// then decides), or one it refuses whatever else happens.
Number classify(const char* b, const char* e) noexcept {
    for (const char* p = b; p != e; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Beyond ASCII, or whitespace that float() would strip: gensim's to say.
        if (c >= 0x80 || ascii_space(c) || (c >= 0x1C && c <= 0x1F)) return Number::unsupported;
    }
    return python_float_syntax(b, e) ? Number::unsupported : Number::malformed;
}

// One number of a text line as gensim stores it: numpy.float32(token), which
// is float(token) (correctly rounded to double) cast to float32. The plain
// decimal forms are parsed here; anything else is classified.
Number parse_number(const char* b, const char* e, float& out) noexcept {
    const char* p = b;
    if (p != e && *p == '+') ++p;  // from_chars takes no plus sign
    const char* digits = p != e && *p == '-' && p == b ? p + 1 : p;
    if (digits == e || !(is_digit(*digits) || *digits == '.')) return classify(b, e);
    double value = 0.0;
    const auto [stop, error] = std::from_chars(p, e, value, std::chars_format::general);
    // Out of range (an infinite or zero result) is left to gensim as well.
    if (error != std::errc() || stop != e) return classify(b, e);
    out = static_cast<float>(value);
    return Number::ok;
}

// ---- the words met so far ------------------------------------------------------------

// An open-addressing table of the distinct words' indices, to find repeats.
class WordTable {
public:
    explicit WordTable(Words& words) : words_(words) {}

    // The index of the word with these bytes, or -1 after adding it.
    int64_t find_or_add(const char* b, const char* e) {
        if ((words_.size() + 1) * 2 > slots_.size()) grow();
        const uint64_t hash = hash_of(b, e);
        const size_t mask = slots_.size() - 1;
        const size_t length = static_cast<size_t>(e - b);
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const int64_t index = slots_[slot];
            if (index < 0) {
                slots_[slot] = static_cast<int64_t>(words_.size());
                words_.bytes.insert(words_.bytes.end(), b, e);
                words_.ends.push_back(words_.bytes.size());
                hashes_.push_back(hash);
                return -1;
            }
            const size_t i = static_cast<size_t>(index);
            const size_t start = words_.begin_of(i);
            if (hashes_[i] == hash && words_.ends[i] - start == length &&
                std::memcmp(words_.bytes.data() + start, b, length) == 0)
                return index;
        }
    }

private:
    static uint64_t hash_of(const char* b, const char* e) noexcept {
        uint64_t hash = 0xCBF29CE484222325ULL;
        for (const char* p = b; p != e; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001B3ULL;
        return hash ^ (hash >> 32);
    }

    void grow() {
        const size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
        slots_.assign(size, -1);
        for (size_t i = 0; i < hashes_.size(); ++i) {
            size_t slot = hashes_[i] & (size - 1);
            while (slots_[slot] >= 0) slot = (slot + 1) & (size - 1);
            slots_[slot] = static_cast<int64_t>(i);
        }
    }

    Words& words_;
    std::vector<int64_t> slots_;
    std::vector<uint64_t> hashes_;
};

Outcome stopped(Stop stop, uint64_t line, std::string what) { return Outcome{stop, line, 0, std::move(what)}; }

}  // namespace

// ---- the file ----------------------------------------------------------------------

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

bool File::open(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return true;
}

// A window on the file: the bytes from `begin()` to `end()`, by their offsets
// in the file, read on demand.
class Reader::Buffer {
public:
    Buffer(int fd, uint64_t start) : fd_(fd), base_(start), read_at_(start), data_(block) {}

    uint64_t end() const noexcept { return base_ + length_; }
    bool at_eof() const noexcept { return eof_; }
    int error() const noexcept { return error_; }
    const char* at(uint64_t offset) const noexcept { return data_.data() + (offset - base_); }

    // Reads on until the window reaches `want` (or the end of the file),
    // dropping what lies before `keep`. False on a read error.
    bool extend(uint64_t keep, uint64_t want) {
        if (want <= end() || eof_) return true;
        const size_t kept = static_cast<size_t>(end() - keep);
        std::memmove(data_.data(), at(keep), kept);
        base_ = keep;
        length_ = kept;
        const size_t needed = static_cast<size_t>(want - base_);
        if (needed > data_.size()) data_.resize(std::max(needed, data_.size() * 2));
        while (end() < want && !eof_) {
            const ssize_t got = ::pread(fd_, data_.data() + length_, data_.size() - length_,
                                        static_cast<off_t>(read_at_));
            if (got < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            if (got == 0) eof_ = true;
            length_ += static_cast<size_t>(got);
            read_at_ += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
    uint64_t base_;     // the file offset of data_[0]
    uint64_t read_at_;  // the file offset of the next byte to read
    size_t length_ = 0;
    bool eof_ = false;
    int error_ = 0;
    std::vector<char> data_;
};

// ---- the header ------------------------------------------------------------------------

// gensim: header = fin.readline().decode('utf8'); vocab_size, vector_size =
// [int(x) for x in header.split()]. Taken here: two runs of ASCII digits
// between ASCII blanks, a dimension of at least 1 and a matrix whose size
// fits; anything else is gensim's to judge.
Outcome Reader::read_header(Header& header) {
    Buffer buffer(file_.descriptor(), 0);
    uint64_t line_end = 0;
    for (;;) {
        const uint64_t have = buffer.end();
        const void* newline = std::memchr(buffer.at(0), '\n', static_cast<size_t>(have));
        if (newline) {
            line_end = static_cast<uint64_t>(static_cast<const char*>(newline) - buffer.at(0));
            body_offset_ = line_end + 1;
            break;
        }
        if (buffer.at_eof()) {
            line_end = body_offset_ = have;
            break;
        }
        if (have > 4096) return stopped(Stop::unsupported, 1, "a long first line");
        if (!buffer.extend(0, have + 4096)) return Outcome{Stop::io_error, 1, buffer.error(), "read error"};
    }
    const char* p = buffer.at(0);
    const char* e = buffer.at(line_end);
    int64_t values[2] = {0, 0};
    int found = 0;
    while (true) {
        while (p != e && ascii_space(static_cast<unsigned char>(*p))) ++p;
        if (p == e) break;
        const char* start = p;
        while (p != e && !ascii_space(static_cast<unsigned char>(*p))) ++p;
        uint64_t value = 0;
        const auto [stop, error] = std::from_chars(start, p, value);
        if (found == 2 || error != std::errc() || stop != p || !is_digit(*start) || value > (uint64_t{1} << 40))
            return stopped(valid_utf8(buffer.at(0), e) ? Stop::unsupported : Stop::malformed, 1,
                           "the first line is not '<words> <dimensions>'");
        values[found++] = static_cast<int64_t>(value);
    }
    if (found != 2) return stopped(Stop::malformed, 1, "the first line is not '<words> <dimensions>'");
    header.words = values[0];
    header.dim = values[1];
    if (header.dim < 1 || (header.words > 0 && header.dim > (int64_t{1} << 40) / header.words))
        return stopped(Stop::unsupported, 1, "no dimension, or a matrix too large");
    return Outcome{};
}

// ---- the text form ---------------------------------------------------------------------

// gensim, for each of the declared number of lines:
//   line = fin.readline()                          (b'' at the end: EOFError)
//   parts = line.rstrip().decode('utf8').split(" ")
//   word, weights = parts[0], [float32(x).item() for x in parts[1:]]
//   a word met before: a warning, and the line is dropped
//   otherwise the word takes the next row: vectors[row] = weights, which
//   broadcasts a single number and refuses any other count but the dimension.
// Lines after the declared number are never read.
Outcome Reader::read_text(const Header& header, float* matrix, Words& words) {
    Buffer buffer(file_.descriptor(), body_offset_);
    WordTable table(words);
    const size_t dim = static_cast<size_t>(header.dim);
    uint64_t pos = body_offset_;
    uint64_t reported = pos;
    size_t row = 0;
    std::vector<float> scratch(dim);
    for (int64_t entry = 0; entry < header.words; ++entry) {
        const uint64_t line_number = static_cast<uint64_t>(entry) + 2;
        uint64_t scan = pos;
        const char* newline = nullptr;
        for (;;) {
            const uint64_t have = buffer.end();
            newline = static_cast<const char*>(std::memchr(buffer.at(scan), '\n', static_cast<size_t>(have - scan)));
            if (newline || buffer.at_eof()) break;
            scan = have;
            if (!buffer.extend(pos, have + block))
                return Outcome{Stop::io_error, line_number, buffer.error(), "read error"};
        }
        const char* b = buffer.at(pos);
        const char* e = newline ? newline : buffer.at(buffer.end());
        if (!newline && b == e) return stopped(Stop::malformed, line_number, end_of_input);
        pos += static_cast<uint64_t>(e - b) + (newline ? 1 : 0);

        while (e != b && ascii_space(static_cast<unsigned char>(e[-1]))) --e;
        const char* word_end = static_cast<const char*>(std::memchr(b, ' ', static_cast<size_t>(e - b)));
        if (!word_end) word_end = e;
        if (!valid_utf8(b, word_end)) return stopped(Stop::malformed, line_number, "not UTF-8");
        size_t count = 0;
        for (const char* p = word_end; p != e;) {
            const char* token = p + 1;
            const char* token_end = static_cast<const char*>(std::memchr(token, ' ', static_cast<size_t>(e - token)));
            if (!token_end) token_end = e;
            float value = 0.0f;
            const Number parsed = parse_number(token, token_end, value);
            if (parsed != Number::ok)
                return stopped(parsed == Number::unsupported ? Stop::unsupported : Stop::malformed, line_number,
                               "not a number: " + shown(token, token_end));
            if (count < dim) scratch[count] = value;
            ++count;
            p = token_end;
        }
        const int64_t seen = table.find_or_add(b, word_end);
        if (seen >= 0) {
            words.repeats.push_back(static_cast<size_t>(seen));
            continue;
        }
        float* out = matrix + row * dim;
        if (count == dim) std::memcpy(out, scratch.data(), dim * sizeof(float));
        else if (count == 1) std::fill(out, out + dim, scratch[0]);
        else
            return stopped(Stop::malformed, line_number,
                           std::to_string(count) + " numbers where the first line declares " + std::to_string(dim));
        ++row;
        if (progress_ && pos - reported >= report_every) {
            reported = pos;
            if (!progress_(pos, file_.size())) return stopped(Stop::cancelled, line_number, "cancelled");
        }
    }
    // Done: the rest of the file, if any, is never read.
    if (progress_ && !progress_(file_.size(), file_.size())) return stopped(Stop::cancelled, 0, "cancelled");
    return Outcome{};
}

// ---- the binary form -------------------------------------------------------------------

// gensim reads the body in pieces of 100 KiB, each added to what was left of
// the last, and takes words from the start of that chunk while one is
// complete (bytes up to a space, the space, dim float32s), at most
// vocab_size - next_index of them per piece, where next_index counts the
// distinct words only. A word's text loses its leading newlines. It stops
// once it has taken vocab_size words, repeats included, or after a piece
// shorter than 100 KiB, and refuses the file unless it took exactly
// vocab_size. The pieces matter only when words repeat (a piece may then
// take more words than remain); they are followed here by their offsets.
Outcome Reader::read_binary(const Header& header, float* matrix, Words& words) {
    Buffer buffer(file_.descriptor(), body_offset_);
    WordTable table(words);
    const uint64_t total = static_cast<uint64_t>(header.words);
    const size_t dim = static_cast<size_t>(header.dim);
    const uint64_t vector_bytes = dim * sizeof(float);
    const uint64_t size = file_.size();
    uint64_t pos = body_offset_;
    uint64_t reported = pos;
    uint64_t taken = 0;     // gensim's tot_processed_words
    uint64_t distinct = 0;  // its next_index
    for (uint64_t pieces = 1; taken < total; ++pieces) {
        const uint64_t piece_end = body_offset_ + pieces * gensim_binary_chunk;
        const uint64_t available = std::min(piece_end, size);
        const uint64_t most = total - distinct;
        for (uint64_t k = 0; k < most; ++k) {
            if (!buffer.extend(pos, std::min(available, pos + block)))
                return Outcome{Stop::io_error, taken + 2, buffer.error(), "read error"};
            const uint64_t seen_end = std::min(available, buffer.end());
            const char* b = buffer.at(pos);
            const char* space = static_cast<const char*>(std::memchr(b, ' ', static_cast<size_t>(seen_end - pos)));
            if (!space) {
                if (seen_end < available) return stopped(Stop::unsupported, taken + 2, "a word longer than a block");
                break;
            }
            const uint64_t vector_at = pos + static_cast<uint64_t>(space - b) + 1;
            if (available - vector_at < vector_bytes || available < vector_at) break;
            const uint64_t word_length = vector_at - 1 - pos;
            if (!buffer.extend(pos, vector_at + vector_bytes))
                return Outcome{Stop::io_error, taken + 2, buffer.error(), "read error"};
            b = buffer.at(pos);
            const char* word_end = b + word_length;
            if (!valid_utf8(b, word_end)) return stopped(Stop::malformed, taken + 2, "not UTF-8");
            const char* key = b;
            while (key != word_end && *key == '\n') ++key;
            const int64_t seen = table.find_or_add(key, word_end);
            if (seen >= 0) {
                words.repeats.push_back(static_cast<size_t>(seen));
            } else {
                std::memcpy(matrix + distinct * dim, word_end + 1, vector_bytes);
                ++distinct;
            }
            pos = vector_at + vector_bytes;
            ++taken;
        }
        if (progress_ && pos - reported >= report_every) {
            reported = pos;
            if (!progress_(pos, size)) return stopped(Stop::cancelled, taken + 2, "cancelled");
        }
        if (piece_end > size) break;  // that piece came out short: the end of the file
    }
    if (taken != total) return stopped(Stop::malformed, taken + 2, end_of_input);
    if (progress_ && !progress_(size, size)) return stopped(Stop::cancelled, 0, "cancelled");
    return Outcome{};
}

}  // namespace word2vec
