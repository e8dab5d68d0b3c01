// The embedding's engine against the plain definitions it replaces, and the
// word2vec reader's numbers against the general parse: cases the Python
// tests cannot reach in numbers or at all. The vocabulary index against a map,
// over keys and words of mixed widths (a key stored one byte a character
// found from a word stored four), keys in the slot and in the arena, and rows
// no slot holds; the fallback against its steps written out, on words long
// enough to spill every small list; the reader's numbers against
// std::from_chars, on tokens of every length around the eight-byte words the
// parse reads them by, in a file whose last line has no newline, read by one
// thread and by two.
#include "embedding_engine.hpp"
#include "word2vec.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using embedding::CodePoints;
using embedding::Span;

namespace {

int failures = 0;

// Counts every failure but prints only the first ten, so one broken rule does not flood the
// output. `seed` is whatever finds the case again: a seed, a thread count or the position of a
// number.
void fail(const char* what, unsigned long long seed) {
    if (++failures <= 10) std::printf("FAIL %s (case %llu)\n", what, seed);
}

// Code points kept as a str keeps them, `width` bytes each.
struct Stored {
    std::vector<unsigned char> bytes;
    int width;
    int64_t size;
    // The view points into `bytes`, so it is good only while this Stored lives.
    CodePoints view() const { return CodePoints(bytes.data(), width, size); }
};

// The bytes a character that the widest code point needs: "ab" gives 1, one U+4E2D among the
// letters gives 2, U+20000 gives 4. Empty text gives 1.
int narrowest(const std::u32string& text) {
    int width = 1;
    for (char32_t c : text) width = std::max(width, c < 0x100 ? 1 : c < 0x10000 ? 2 : 4);
    return width;
}

// `width` must be at least narrowest(text), or the high bytes of a character are lost. The one
// spare byte keeps the buffer from being empty when the text is.
Stored stored(const std::u32string& text, int width) {
    Stored out{std::vector<unsigned char>(text.size() * width + 1), width, static_cast<int64_t>(text.size())};
    // Low byte first, as a little-endian machine keeps an integer: U+4E2D at width 2 becomes 2D
    // 4E.
    for (size_t i = 0; i < text.size(); ++i)
        for (int b = 0; b < width; ++b) out.bytes[i * width + b] = static_cast<unsigned char>(text[i] >> (8 * b));
    return out;
}

// The text stored in its own width or any wider one, as strs of several kinds would hold it.
Stored some_width(const std::u32string& text, std::mt19937_64& rng) {
    const int least = narrowest(text);
    const int widths[] = {1, 2, 4};
    // A width too small for the text is doubled until it fits: 1 drawn for a text with U+20000
    // goes to 2, then 4.
    int width = widths[rng() % 3];
    while (width < least) width *= 2;
    return stored(text, width);
}

// The order matters, as random_text() draws from the first `letters` entries: up to four letters
// stay at one byte, the fifth needs two and the sixth four.
const char32_t alphabet[] = {U'a', U'b', U'c', U'\u00e9', U'\u4e2d', U'\U00020000'};

// A text of 0 to `most` characters, both ends included, so empty keys and words turn up too.
// `letters` must be from 1 to 6; the fewer there are, the more often n-grams repeat and are found.
std::u32string random_text(std::mt19937_64& rng, int letters, int64_t most) {
    std::u32string text(static_cast<size_t>(rng() % (most + 1)), U'a');
    for (char32_t& c : text) c = alphabet[rng() % letters];
    return text;
}

// ---- the index -------------------------------------------------------------------

void index_against_map(unsigned long long seed) {
    std::mt19937_64 rng(seed);
    std::map<std::u32string, int64_t> vocabulary;
    const int keys = static_cast<int>(rng() % 60);
    for (int k = 0; k < keys; ++k) {
        int64_t row = static_cast<int64_t>(rng() % 1000);
        // Gives 2147483647 or one of the two values above it, the rows at and past the limit of a
        // 32-bit slot.
        if (rng() % 10 == 0) row = std::numeric_limits<int32_t>::max() + static_cast<int64_t>(rng() % 3);
        if (rng() % 10 == 0) row = embedding::not_plain;
        // emplace keeps the first row of a repeated key, so the index is given each key just once.
        vocabulary.emplace(random_text(rng, 6, 5), row);
    }
    embedding::VocabularyIndex index;
    if (!index.reserve(vocabulary.size())) fail("reserve", seed);
    // The stored key is a temporary that is gone after its add(), so the lookups below run without
    // the bytes the key came from.
    for (const auto& [key, row] : vocabulary)
        if (!index.add(some_width(key, rng).view(), row)) fail("add", seed);
    for (int w = 0; w < 20; ++w) {
        const std::u32string word = random_text(rng, 6, 8);
        const Stored text = some_width(word, rng);
        // Every span is asked for, the empty ones included, even the one at the very end: a word
        // of 8 characters has 45.
        for (int64_t start = 0; start <= text.size; ++start)
            for (int64_t length = 0; start + length <= text.size; ++length) {
                const auto found = vocabulary.find(word.substr(start, length));
                int64_t expected = found == vocabulary.end() ? embedding::absent : found->second;
                // The index is expected to answer not_plain, not the number, for a row from
                // 2147483647 up; 2147483646 would still come back as itself.
                if (expected >= std::numeric_limits<int32_t>::max()) expected = embedding::not_plain;
                const Span span{start, length};
                // A lookup has two halves: what start() returns goes into finish() along with the
                // same text and span.
                if (index.finish(text.view(), span, index.start(text.view(), span)) != expected) fail("index", seed);
            }
    }
}

// ---- the fallback ----------------------------------------------------------------

// The steps of word2vec for n-gram lengths lo to hi (lo >= 1), as written:
// distinct longer n-grams in listing order, else every single character.
embedding::Mean steps(const std::u32string& word, int64_t lo, int64_t hi,
                      const std::map<std::u32string, int64_t>& vocabulary, const std::vector<float>& matrix,
                      int64_t dim, std::vector<float>& sum) {
    // For "abab" with lengths 1 to 2, `singles` becomes a, b and `longer` becomes ab, ba: the
    // second ab is dropped and the order of first sight is kept.
    std::vector<std::u32string> longer, singles;
    for (int64_t n = lo; n <= std::min<int64_t>(hi, static_cast<int64_t>(word.size())); ++n)
        for (int64_t i = 0; i + n <= static_cast<int64_t>(word.size()); ++i) {
            std::vector<std::u32string>& into = n > 1 ? longer : singles;
            const std::u32string gram = word.substr(i, n);
            if (std::find(into.begin(), into.end(), gram) == into.end()) into.push_back(gram);
        }
    std::vector<int64_t> rows;
    for (const std::u32string& gram : longer)
        if (vocabulary.count(gram)) rows.push_back(vocabulary.at(gram));
    // Single characters count only when no longer n-gram is known, and then a single unknown one
    // ends the steps with by_steps. With lo = 2 there are no singles, so `rows` can stay empty.
    if (rows.empty())
        for (const std::u32string& gram : singles) {
            if (!vocabulary.count(gram)) return embedding::Mean::by_steps;
            rows.push_back(vocabulary.at(gram));
        }
    sum.assign(dim, 0.0f);
    // Rows are added in listing order, because float addition rounds at each step and the caller
    // compares the sums exactly.
    for (int64_t row : rows)
        for (int64_t k = 0; k < dim; ++k) sum[k] += matrix[row * dim + k];
    // Holds when `rows` is empty, and also when the known rows are zero or cancel out; both count
    // as all_absent.
    if (std::all_of(sum.begin(), sum.end(), [](float x) { return x == 0.0f; })) return embedding::Mean::all_absent;
    // The scaling multiplies by the reciprocal in double and rounds to float once. A plain
    // division could differ in the last bit and fail the exact comparison.
    if (rows.size() > 1)
        for (float& x : sum) x = static_cast<float>(x * (1.0 / static_cast<double>(rows.size())));
    return embedding::Mean::ready;
}

void fallback_against_steps(unsigned long long seed) {
    std::mt19937_64 rng(seed);
    const int letters = 2 + static_cast<int>(rng() % 5);
    const int64_t dim = 1 + static_cast<int64_t>(rng() % 9);
    std::map<std::u32string, int64_t> vocabulary;
    std::vector<float> matrix;
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    const int keys = static_cast<int>(rng() % 200);
    for (int k = 0; k < keys; ++k) {
        // A repeated key is skipped before any values are added, so the row given to a key, the
        // number of distinct keys before it, is also its row in `matrix`.
        if (!vocabulary.emplace(random_text(rng, letters, 3), static_cast<int64_t>(vocabulary.size())).second) continue;
        const bool zero = rng() % 8 == 0;  // rows of zeros, which can make the sum zero
        for (int64_t c = 0; c < dim; ++c) matrix.push_back(zero ? 0.0f : value(rng));
    }
    embedding::VocabularyIndex index;
    index.reserve(vocabulary.size());
    for (const auto& [key, row] : vocabulary) index.add(some_width(key, rng).view(), row);
    // Taken only after the filling, since a growing vector may move its storage.
    const embedding::Matrix rows{matrix.data(), static_cast<int64_t>(vocabulary.size()), dim};
    for (int w = 0; w < 10; ++w) {
        const std::u32string word = random_text(rng, letters, rng() % 4 == 0 ? 40 : 8);  // 40: past 64 n-grams, 32 found
        const Stored text = some_width(word, rng);
        const int64_t lo = 1 + static_cast<int64_t>(rng() % 2);
        const int64_t hi = lo + static_cast<int64_t>(rng() % 4);
        // The upper length is cut to the word, and the last field says whether any length is left:
        // a word of 3 with lengths 2 to 5 gives {2, 3, true}, a word of 1 gives {2, 1, false}.
        const embedding::Lengths lengths{lo, std::min<int64_t>(hi, text.size), lo <= std::min<int64_t>(hi, text.size)};
        const embedding::VocabularyIndex& asked = index;
        embedding::Fallback<const embedding::VocabularyIndex> fallback(text.view(), lengths, asked);
        const auto known = vocabulary.find(word);
        // The whole word is looked up first; a word in the vocabulary has its own row, so no mean
        // is asked for.
        if (fallback.word_row() != (known == vocabulary.end() ? embedding::absent : known->second)) fail("word", seed);
        if (known != vocabulary.end()) continue;
        std::vector<float> sum(dim, 0.0f), expected;
        const embedding::Mean mean = fallback.into(rows, sum.data());
        // steps() gets the uncut `hi` and limits it to the word itself.
        const embedding::Mean wanted = steps(word, lo, hi, vocabulary, matrix, dim, expected);
        // The sums are compared only when both sides say ready, and then exactly, so order and
        // rounding have to agree as well.
        if (mean != wanted) fail("mean kind", seed);
        else if (mean == embedding::Mean::ready && sum != expected) fail("mean", seed);
    }
}

// ---- the reader's numbers --------------------------------------------------------

std::string random_number(std::mt19937_64& rng) {
    // Makes forms such as -12.5, +.5, 7. and 3e-9, with up to ten digits on each side of the
    // point.
    std::string token;
    if (rng() % 3 == 0) token += "-+"[rng() % 2];
    const auto digits = [&](int most) {
        std::string run(rng() % (most + 1), '0');
        for (char& c : run) c = static_cast<char>('0' + rng() % 10);
        return run;
    };
    std::string whole = digits(10), fraction = digits(10);
    const bool point = rng() % 4 != 0;
    // Makes sure of at least one digit: with no whole part, and no fraction that will be written,
    // the token would be empty, a bare sign or a bare point.
    if (whole.empty() && (!point || fraction.empty())) whole = "7";
    token += whole;
    if (point) token += "." + fraction;
    if (rng() % 4 == 0) token += std::string(1, "eE"[rng() % 2]) + (rng() % 2 ? "-" : "") + std::to_string(rng() % 30);
    return token;
}

// The value is parsed as a double and then narrowed. Parsing straight to float may round
// differently in rare cases, and the caller compares bytes.
float general_parse(const std::string& token) {
    // std::from_chars takes a leading minus but not a plus, so the plus is stepped over.
    const char* b = token.data() + (token[0] == '+');
    double value = 0.0;
    std::from_chars(b, token.data() + token.size(), value);
    return static_cast<float>(value);
}

void reader_against_from_chars(unsigned threads) {
    // A fixed seed, so the run with one thread and the run with two read the same file.
    std::mt19937_64 rng(99);
    const int lines = 60000, dim = 7;
    std::string file = std::to_string(lines) + " " + std::to_string(dim) + "\n";
    std::vector<float> expected;
    for (int line = 0; line < lines; ++line) {
        file += "w" + std::to_string(line);
        for (int k = 0; k < dim; ++k) {
            const std::string token = random_number(rng);
            file += " " + token;
            expected.push_back(general_parse(token));
        }
        if (line + 1 < lines) file += "\n";
    }
    // mkstemp writes the chosen name over the X's, so this must be an array of its own and not a
    // pointer to a literal.
    char path[] = "/tmp/embedding_engine_test_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        fail("temporary file", threads);
        return;
    }
    close(fd);
    word2vec::File opened;
    if (!opened.open(path)) fail("open", threads);
    word2vec::Reader reader(opened, {}, threads);
    word2vec::Header header;
    word2vec::Words words;
    std::vector<float> matrix(static_cast<size_t>(lines) * dim);
    // The header comes first: read_text() is handed what read_header() filled in.
    if (reader.read_header(header).stop != word2vec::Stop::none) fail("header", threads);
    const word2vec::Outcome outcome = reader.read_text(header, matrix.data(), words);
    if (outcome.stop != word2vec::Stop::none) {
        std::printf("stopped at line %llu: %s\n", static_cast<unsigned long long>(outcome.line), outcome.what.c_str());
        fail("read", threads);
    }
    // Bytes are compared, not values, so that -0.0 and 0.0 differ. The loop stops at the first
    // wrong number, as one slip could put all the later ones out of place.
    for (size_t k = 0; k < matrix.size(); ++k)
        if (std::memcmp(&matrix[k], &expected[k], sizeof(float)) != 0) {
            fail("number", k);
            break;
        }
    unlink(path);
}

}  // namespace

int main() {
    const unsigned long long cases = 3000;
    for (unsigned long long seed = 1; seed <= cases; ++seed) index_against_map(seed);
    for (unsigned long long seed = 1; seed <= cases; ++seed) fallback_against_steps(seed);
    embedding::VocabularyIndex too_many;
    // Here success is the failure: reserve() has to refuse 2^30 keys.
    if (too_many.reserve(size_t{1} << 30)) fail("reserve past the bound", 0);
    reader_against_from_chars(1);
    reader_against_from_chars(2);
    std::printf("%llu vocabularies indexed, %llu asked for means, a file of numbers read by one thread and two:"
                " %d failures\n", cases, cases, failures);
    // The exit status is what a test runner sees, and it covers the failures beyond the ten
    // printed.
    return failures ? 1 : 0;
}
