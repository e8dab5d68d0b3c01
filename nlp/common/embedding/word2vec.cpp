// The word2vec reader (word2vec.hpp). What gensim does with each piece of the
// file is written next to the code that does the same here; the one rule
// throughout is that a result this reader gives is the result gensim gives.
#include "word2vec.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace word2vec {
namespace {

constexpr size_t block = size_t{1} << 20;             // bytes read from the file at a time
constexpr uint64_t report_every = uint64_t{1} << 20;  // bytes between progress reports
// A text body from this size on is parsed by two threads, when there are two CPUs.
constexpr uint64_t shared_parse_from = uint64_t{8} << 20;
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

// Digits eight at a time, as a 64-bit word of eight bytes, the first byte the
// lowest (this reader is built for little-endian machines).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digit words are read little-endian");

uint64_t eight_bytes(const char* p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// How many of the word's bytes, from the first, are ASCII digits: a byte is
// one when, xor '0', it is at most 9, which the sum below tells by its high
// bit without a carry into the next byte.
unsigned digit_run(uint64_t word) noexcept {
    const uint64_t x = word ^ 0x3030303030303030ULL;
    const uint64_t not_digit = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    return not_digit ? static_cast<unsigned>(__builtin_ctzll(not_digit)) / 8 : 8;
}

// The value of the first `n` bytes of the word, 1 to 8 digits: moved up to
// the top of the word with '0's below them, then read as eight digits by
// multiplications that join neighbours, pairs and fours.
uint64_t digits_value(uint64_t word, unsigned n) noexcept {
    const unsigned low = 8 - n;  // the bytes of leading '0's
    const uint64_t zeros = (0x3030303030303030ULL >> 1) >> (8 * n - 1);
    word = (word << (8 * low)) | zeros;
    word -= 0x3030303030303030ULL;
    word = word * 10 + (word >> 8);
    word = (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
            (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
    return static_cast<uint32_t>(word);
}

constexpr uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The powers of ten a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal's digits as an integer and a power of ten, read from [s, e),
// which holds no sign. Both false, with nothing promised, for what they do
// not take. The digits are read a word at a time, which spares the branches
// that a digit-by-digit loop mispredicts on numbers of varying length; the
// bytes past `e` are read too (Buffer's padding) but never taken.

// "ddd.ddddd", at most eight digits in all: the point taken out of the word,
// and the digits read at once. The most common form by far.
bool short_point_form(const char* s, const char* e, uint64_t& significand, int& exponent) noexcept {
    const size_t length = static_cast<size_t>(e - s);
    if (length > 9) return false;
    const uint64_t word = eight_bytes(s);
    const unsigned whole = digit_run(word);
    if (whole >= length || s[whole] != '.') return false;
    const unsigned digits = static_cast<unsigned>(length) - 1;
    const uint64_t below = whole ? ~uint64_t{0} >> (64 - 8 * whole) : 0;
    const uint64_t joined =
        (word & below) | ((word >> 8) & ~below) | (static_cast<uint64_t>(static_cast<unsigned char>(s[8])) << 56);
    if (digits == 0 || digit_run(joined) < digits) return false;
    significand = digits_value(joined, digits);
    exponent = static_cast<int>(whole) - static_cast<int>(digits);
    return true;
}

// digits ["." digits] [(e|E) [sign] digits], fewer than eight digits on either
// side of the point.
bool digits_and_exponent(const char* s, const char* e, uint64_t& significand, int& exponent) noexcept {
    uint64_t word = eight_bytes(s);
    const unsigned whole = digit_run(word);
    if (whole == 8 || s + whole > e) return false;
    significand = whole ? digits_value(word, whole) : 0;
    exponent = 0;
    s += whole;
    unsigned digits = whole;
    if (s != e && *s == '.') {
        ++s;
        word = eight_bytes(s);
        const unsigned fraction = digit_run(word);
        if (fraction == 8 || s + fraction > e) return false;
        if (fraction) significand = significand * powers_of_ten[fraction] + digits_value(word, fraction);
        s += fraction;
        digits += fraction;
        exponent = -static_cast<int>(fraction);
    }
    if (digits == 0) return false;
    if (s != e && (*s == 'e' || *s == 'E')) {
        ++s;
        const bool negative = s != e && *s == '-';
        if (s != e && (*s == '-' || *s == '+')) ++s;
        if (s == e || !is_digit(*s)) return false;
        int written = 0;
        for (; s != e && is_digit(*s); ++s) {
            written = written * 10 + (*s - '0');
            if (written > 1000) return false;
        }
        exponent += negative ? -written : written;
    }
    return s == e;
}

// The common case of a number in a word2vec file, the token [b, e) a
// decimal of a few digits, as the two forms above take it. When its digits
// make an integer w of at most 2^53 and its decimal exponent q lies within 22
// of zero, w and 10^|q| are both exact doubles, so the one rounding of
// w * 10^q (or w / 10^-q) is the correctly rounded value float() gives. False,
// with nothing promised, for anything else: the general parse decides then.
bool plain_decimal(const char* b, const char* e, double& out) noexcept {
    const bool negative = *b == '-';
    const char* s = b + (negative || *b == '+');
    uint64_t significand = 0;
    int exponent = 0;
    if (!short_point_form(s, e, significand, exponent) && !digits_and_exponent(s, e, significand, exponent))
        return false;
    double value = 0.0;
    if (significand != 0) {
        if (significand > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
        value = static_cast<double>(significand);
        value = exponent < 0 ? value / exact_powers_of_ten[-exponent] : value * exact_powers_of_ten[exponent];
    }
    // The sign set by its bit: a branch on it would be mispredicted half the time.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits |= static_cast<uint64_t>(negative) << 63;
    std::memcpy(&out, &bits, sizeof bits);
    return true;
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
// A slot holds a word's index and some bits of its hash, so that a probe reads
// one slot and a word's bytes only when those bits agree: adding a new word,
// the common case, touches one place in memory. That place can be asked for
// ahead (prefetch), for the misses of several words to overlap. Sized for
// the words the file can hold, it seldom grows.
class WordTable {
public:
    // `expected`: about how many distinct words the file will give.
    WordTable(Words& words, uint64_t expected) : words_(words) {
        size_t size = 1024;
        while (size / 2 < expected && size < (size_t{1} << 32)) size *= 2;
        slots_.assign(size, 0);
        words_.ends.reserve(static_cast<size_t>(std::min<uint64_t>(expected, size / 2)));
    }

    static uint64_t hash_of(const char* b, const char* e) noexcept {
        uint64_t hash = 0xCBF29CE484222325ULL;
        for (const char* p = b; p != e; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001B3ULL;
        // spread every byte over the high bits too, which make the tag
        hash ^= hash >> 33;
        hash *= 0xFF51AFD7ED558CCDULL;
        hash ^= hash >> 33;
        return hash;
    }

    void prefetch(uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

    // The index of the word with these bytes and hash, or -1 after adding it.
    int64_t find_or_add(const char* b, const char* e, uint64_t hash) {
        if ((words_.size() + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        const size_t length = static_cast<size_t>(e - b);
        const uint64_t tag = hash >> index_bits;
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const uint64_t entry = slots_[slot];
            if (entry == 0) {
                slots_[slot] = (tag << index_bits) | (words_.size() + 1);
                words_.bytes.insert(words_.bytes.end(), b, e);
                words_.ends.push_back(words_.bytes.size());
                return -1;
            }
            if (entry >> index_bits != tag) continue;
            const size_t i = static_cast<size_t>((entry & index_mask) - 1);
            const size_t start = words_.begin_of(i);
            if (words_.ends[i] - start == length && std::memcmp(words_.bytes.data() + start, b, length) == 0)
                return static_cast<int64_t>(i);
        }
    }

private:
    // A slot: 0 when free, else the tag above index_bits and the index + 1 below.
    // The header allows at most 2^40 rows, so index + 1 fits in 41 bits.
    static constexpr unsigned index_bits = 41;
    static constexpr uint64_t index_mask = (uint64_t{1} << index_bits) - 1;

    void grow() {
        const size_t size = slots_.size() * 2;
        slots_.assign(size, 0);
        for (size_t i = 0; i < words_.size(); ++i) {
            const size_t start = words_.begin_of(i);
            const uint64_t hash = hash_of(words_.bytes.data() + start, words_.bytes.data() + words_.ends[i]);
            size_t slot = hash & (size - 1);
            while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
            slots_[slot] = ((hash >> index_bits) << index_bits) | (i + 1);
        }
    }

    Words& words_;
    std::vector<uint64_t> slots_;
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
// in the file, read on demand. A few bytes past the end can always be read
// (their values are not promised), for the number parse's eight-byte loads.
class Reader::Buffer {
public:
    static constexpr size_t padding = 16;

    Buffer(int fd, uint64_t start) : fd_(fd), base_(start), read_at_(start), data_(block + padding) {}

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
        if (needed > capacity()) data_.resize(std::max(needed, capacity() * 2) + padding);
        while (end() < want && !eof_) {
            const ssize_t got =
                ::pread(fd_, data_.data() + length_, capacity() - length_, static_cast<off_t>(read_at_));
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
    size_t capacity() const noexcept { return data_.size() - padding; }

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
//
// Here the body is read a piece at a time, in two passes over each piece.
// The first, in file order, finds the lines and their words and gives each
// new word its row; the second parses the numbers of each line into its row,
// lines being independent of one another then, so two threads may share it.
// The first line to go wrong is the one reported, whichever pass found it.

namespace {

// A line of the piece being read, between the two passes.
struct TextLine {
    const char* word;
    const char* numbers;  // just after the word: a space, or the end
    const char* end;      // the end, stripped of trailing whitespace
    uint64_t hash;        // of the word
    int64_t row;          // the row it fills; -1 for a repeated word, whose numbers are only checked
};

// The first of some lines that went wrong, by its index among them.
struct LineFault {
    size_t index = SIZE_MAX;
    Stop stop = Stop::none;
    std::string what;
};

// The number of bits set in a 16-bit mask, without the instruction that not
// every x86-64 processor has.
size_t bits_set(uint32_t mask) noexcept {
    static constexpr auto in_byte = [] {
        std::array<uint8_t, 256> table{};
        for (unsigned k = 1; k < 256; ++k) table[k] = static_cast<uint8_t>(table[k / 2] + (k & 1));
        return table;
    }();
    return in_byte[mask & 0xFF] + in_byte[(mask >> 8) & 0xFF];
}

// The offsets from `b` of the spaces in [b, e), in order, into `spaces`
// (which is made large enough); their count. Sixteen bytes are compared at a
// time, and their spaces written out four at a time without a branch on how
// many there are: a fixed number of stores costs less than mispredicting
// the count. The bytes past `e` are read too (Buffer's padding).
size_t find_spaces(const char* b, const char* e, std::vector<uint32_t>& spaces) {
    const size_t length = static_cast<size_t>(e - b);
    if (spaces.size() < length + 20) spaces.resize(length + 20);
    uint32_t* out = spaces.data();
    size_t count = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    for (size_t at = 0; at < length; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, space)));
        if (length - at < 16) mask &= (uint32_t{1} << (length - at)) - 1;
        const size_t found = bits_set(mask);
        uint32_t rest = mask | 0xFFFF0000;  // bits past the sixteen, so that ctz is defined when they are spent
        for (int k = 0; k < 4; ++k) {
            out[count + k] = static_cast<uint32_t>(at) + static_cast<uint32_t>(__builtin_ctz(rest));
            rest &= rest - 1;
        }
        for (size_t k = 4; k < found; ++k) {
            out[count + k] = static_cast<uint32_t>(at) + static_cast<uint32_t>(__builtin_ctz(rest));
            rest &= rest - 1;
        }
        count += found;
    }
#else
    for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(e - p))));)
        out[count++] = static_cast<uint32_t>(p++ - b);
#endif
    return count;
}

// The numbers after a word, [p, e), p a space or `e`, into `row` when it is
// given (dim floats); for a repeated word (no row) only checked. The tokens
// are found first, then parsed one by one: independent of one another, their
// parses overlap in the processor.
Stop parse_numbers(const char* p, const char* e, float* row, size_t dim, std::vector<uint32_t>& spaces,
                   std::string& what) {
    const size_t count = find_spaces(p, e, spaces);
    const uint32_t* starts = spaces.data();
    spaces[count] = static_cast<uint32_t>(e - p);  // where the last token ends
    for (size_t k = 0; k < count; ++k) {
        const char* token = p + starts[k] + 1;
        const char* token_end = p + starts[k + 1];
        float value = 0.0f;
        double plain = 0.0;
        if (plain_decimal(token, token_end, plain)) {
            value = static_cast<float>(plain);
        } else {
            const Number parsed = parse_number(token, token_end, value);
            if (parsed != Number::ok) {
                what = "not a number: " + shown(token, token_end);
                return parsed == Number::unsupported ? Stop::unsupported : Stop::malformed;
            }
        }
        if (row && k < dim) row[k] = value;
    }
    if (!row || count == dim) return Stop::none;
    if (count == 1) {
        std::fill(row, row + dim, row[0]);
        return Stop::none;
    }
    what = std::to_string(count) + " numbers where the first line declares " + std::to_string(dim);
    return Stop::malformed;
}

// The second pass over lines [from, to): their numbers into their rows.
void parse_lines(const TextLine* lines, size_t from, size_t to, float* matrix, size_t dim, LineFault& fault) {
    std::vector<uint32_t> spaces;
    for (size_t k = from; k < to; ++k) {
        const TextLine& line = lines[k];
        float* row = line.row < 0 ? nullptr : matrix + static_cast<size_t>(line.row) * dim;
        const Stop stop = parse_numbers(line.numbers, line.end, row, dim, spaces, fault.what);
        if (stop != Stop::none) {
            fault.index = k;
            fault.stop = stop;
            return;
        }
    }
}

// Where to split lines [0, count) so that both parts hold about as many bytes.
size_t middle_line(const std::vector<TextLine>& lines) {
    if (lines.empty()) return 0;
    const char* half = lines.front().word + (lines.back().end - lines.front().word) / 2;
    size_t k = 0;
    while (k < lines.size() && lines[k].end < half) ++k;
    return k;
}

// Whether a second thread may share the parse: two CPUs for this process.
bool two_cpus() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) >= 2;
}

}  // namespace

// A second thread, which takes one task at a time from the reader; what a
// task throws is thrown again by wait().
class Reader::Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // False when no thread could be had: the reader goes on alone.
    bool start() {
        try {
            thread_ = std::thread([this] { serve(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    bool running() const noexcept { return thread_.joinable(); }

    void run(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
        }
        wake_.notify_one();
    }

    // Until the task is done.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !task_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || task_; });
            if (stopping_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                task_();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            task_ = nullptr;
            done_.notify_one();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> task_;
    std::exception_ptr failure_;
    bool stopping_ = false;
};

Outcome Reader::read_text(const Header& header, float* matrix, Words& words) {
    Buffer buffer(file_.descriptor(), body_offset_);
    const size_t dim = static_cast<size_t>(header.dim);
    const uint64_t body = file_.size() - std::min(file_.size(), body_offset_);
    WordTable table(words, std::min<uint64_t>(static_cast<uint64_t>(header.words), body / (2 * dim + 1) + 1));
    Helper helper;
    if (threads_ == 2 || (threads_ == 0 && body >= shared_parse_from && two_cpus())) helper.start();

    uint64_t pos = body_offset_;
    uint64_t line_number = 2;
    uint64_t remaining = static_cast<uint64_t>(header.words);
    int64_t next_row = 0;
    std::vector<TextLine> lines;
    while (remaining > 0) {
        // First pass: the whole lines the window holds, as many as remain.
        if (!buffer.extend(pos, pos + block)) return Outcome{Stop::io_error, line_number, buffer.error(), "read error"};
        lines.clear();
        Outcome stop;
        const char* p = buffer.at(pos);
        const char* data_end = buffer.at(buffer.end());
        while (lines.size() < remaining) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(data_end - p)));
            if (!newline && !buffer.at_eof()) break;  // its end is not read yet
            const char* b = p;
            const char* e = newline ? newline : data_end;
            const uint64_t number = line_number + lines.size();
            if (!newline && b == e) {
                stop = stopped(Stop::malformed, number, end_of_input);
                break;
            }
            if (e - b >= std::numeric_limits<uint32_t>::max() - 64) {
                stop = stopped(Stop::unsupported, number, "a line of 4 GiB");  // beyond find_spaces' offsets
                break;
            }
            p = newline ? newline + 1 : e;
            while (e != b && ascii_space(static_cast<unsigned char>(e[-1]))) --e;
            const char* word_end = static_cast<const char*>(std::memchr(b, ' ', static_cast<size_t>(e - b)));
            if (!word_end) word_end = e;
            if (!valid_utf8(b, word_end)) {
                stop = stopped(Stop::malformed, number, "not UTF-8");
                break;
            }
            const uint64_t hash = WordTable::hash_of(b, word_end);
            table.prefetch(hash);
            lines.push_back(TextLine{b, word_end, e, hash, 0});
        }
        if (lines.empty() && stop.stop == Stop::none) {
            // A line longer than the window: read on until it ends.
            if (!buffer.extend(pos, buffer.end() + block))
                return Outcome{Stop::io_error, line_number, buffer.error(), "read error"};
            continue;
        }
        for (TextLine& line : lines) {
            const int64_t seen = table.find_or_add(line.word, line.numbers, line.hash);
            if (seen >= 0) words.repeats.push_back(static_cast<size_t>(seen));
            line.row = seen >= 0 ? -1 : next_row++;
        }

        // Second pass: the numbers, the later lines by the helper if there is one.
        LineFault fault;
        LineFault later;
        const size_t split = helper.running() ? middle_line(lines) : lines.size();
        const bool shared = split < lines.size();
        if (shared) helper.run([&] { parse_lines(lines.data(), split, lines.size(), matrix, dim, later); });
        try {
            parse_lines(lines.data(), 0, split, matrix, dim, fault);
        } catch (...) {
            // The helper's lines are these: it must be done with them first.
            if (shared) helper.wait();
            throw;
        }
        if (shared) helper.wait();
        if (fault.stop == Stop::none) fault = std::move(later);
        if (fault.stop != Stop::none)
            return stopped(fault.stop, line_number + fault.index, std::move(fault.what));
        if (stop.stop != Stop::none) return stop;

        pos += static_cast<uint64_t>(p - buffer.at(pos));
        line_number += lines.size();
        remaining -= lines.size();
        if (progress_ && !progress_(pos, file_.size())) return stopped(Stop::cancelled, line_number, "cancelled");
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
//
// Each entry is looked at as soon as it is found and its word's place in the
// table asked for, but taken (its word added, its vector copied) only a few
// entries later, so that the wait for that place overlaps the work on the
// entries between.
Outcome Reader::read_binary(const Header& header, float* matrix, Words& words) {
    Buffer buffer(file_.descriptor(), body_offset_);
    const uint64_t total = static_cast<uint64_t>(header.words);
    const size_t dim = static_cast<size_t>(header.dim);
    const uint64_t vector_bytes = dim * sizeof(float);
    const uint64_t size = file_.size();
    WordTable table(words, std::min(total, (size - std::min(size, body_offset_)) / (vector_bytes + 1) + 1));
    uint64_t pos = body_offset_;
    uint64_t reported = pos;
    uint64_t taken = 0;     // gensim's tot_processed_words
    uint64_t distinct = 0;  // its next_index

    // The entries found and not yet taken, oldest first, by their offsets in the file.
    struct Found {
        uint64_t start;
        uint64_t key;       // the word without its leading newlines
        uint64_t word_end;  // the space before the vector
        uint64_t hash;
    };
    constexpr size_t ahead = 8;
    std::array<Found, ahead> pending{};
    size_t oldest = 0;
    size_t held = 0;
    auto take_oldest = [&] {
        const Found& entry = pending[oldest];
        oldest = (oldest + 1) % ahead;
        --held;
        const char* word_end = buffer.at(entry.word_end);
        const int64_t seen = table.find_or_add(buffer.at(entry.key), word_end, entry.hash);
        if (seen >= 0) {
            words.repeats.push_back(static_cast<size_t>(seen));
        } else {
            std::memcpy(matrix + distinct * dim, word_end + 1, vector_bytes);
            ++distinct;
        }
    };

    for (uint64_t pieces = 1; taken < total; ++pieces) {
        const uint64_t piece_end = body_offset_ + pieces * gensim_binary_chunk;
        const uint64_t available = std::min(piece_end, size);
        const uint64_t most = total - distinct;
        for (uint64_t k = 0; k < most; ++k) {
            const uint64_t keep = held ? pending[oldest].start : pos;
            if (!buffer.extend(keep, std::min(available, pos + block)))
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
            if (!buffer.extend(keep, vector_at + vector_bytes))
                return Outcome{Stop::io_error, taken + 2, buffer.error(), "read error"};
            b = buffer.at(pos);
            const char* word_end = b + word_length;
            if (!valid_utf8(b, word_end)) return stopped(Stop::malformed, taken + 2, "not UTF-8");
            const char* key = b;
            while (key != word_end && *key == '\n') ++key;
            const uint64_t hash = WordTable::hash_of(key, word_end);
            table.prefetch(hash);
            if (held == ahead) take_oldest();
            pending[(oldest + held) % ahead] = Found{pos, pos + static_cast<uint64_t>(key - b), vector_at - 1, hash};
            ++held;
            pos = vector_at + vector_bytes;
            ++taken;
        }
        // Every entry of the piece is taken before the next piece counts the distinct words.
        while (held) take_oldest();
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
