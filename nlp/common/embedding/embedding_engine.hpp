// The embedding's arithmetic, with no Python objects: the n-grams of a word,
// an index of the vocabulary by code points, and the vector of a word the
// vocabulary lacks as the mean of the rows of the n-grams it shares with it.
// The binding gives the word as its str keeps it (the code points in place),
// the n-gram lengths as plain integers and the matrix as a view; what the
// vocabulary holds the engine asks through a Vocabulary, which is either the
// index here or the binding's look-ups in the vocabulary dict itself.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace embedding {

// ---- a word ---------------------------------------------------------------------------

// A word's code points where its str keeps them, `width` bytes each (1, 2 or 4).
class CodePoints {
public:
    CodePoints(const void* data, int width, int64_t size) noexcept
        : data_(static_cast<const unsigned char*>(data)), width_(width), size_(size) {}

    int64_t size() const noexcept { return size_; }
    uint32_t operator[](int64_t i) const noexcept {
        const unsigned char* p = data_ + i * width_;
        if (width_ == 1) return *p;
        if (width_ == 2) {
            uint16_t unit;
            std::memcpy(&unit, p, sizeof unit);
            return unit;
        }
        uint32_t unit;
        std::memcpy(&unit, p, sizeof unit);
        return unit;
    }

    // Whether [a, a + length) and [b, b + length) hold the same code points.
    bool same_run(int64_t a, int64_t b, int64_t length) const noexcept {
        return std::memcmp(data_ + a * width_, data_ + b * width_, static_cast<size_t>(length * width_)) == 0;
    }

    // A hash of the code points in [start, start + length) (FNV-1a over their storage).
    uint64_t run_hash(int64_t start, int64_t length) const noexcept {
        const unsigned char* p = data_ + start * width_;
        uint64_t hash = 14695981039346656037ULL;
        for (int64_t i = 0; i < length * width_; ++i) hash = (hash ^ p[i]) * 1099511628211ULL;
        return hash;
    }

private:
    const unsigned char* data_;
    int64_t width_;
    int64_t size_;
};

// ---- n-grams --------------------------------------------------------------------------

// A substring of the word: `length` code points from `start`.
struct Span {
    int64_t start;
    int64_t length;
};

// word[i:j] for i >= 0, clamped as slicing clamps it (j may be negative).
inline Span slice_span(int64_t word_length, int64_t i, int64_t j) noexcept {
    const int64_t start = i < word_length ? i : word_length;
    int64_t stop = j < 0 ? j + word_length : j;
    if (stop < 0) stop = 0;
    if (stop > word_length) stop = word_length;
    return {start, stop > start ? stop - start : 0};
}

// The n-gram lengths to list, n from lo to hi (the binding works them out
// from the bounds it is given); none when `any` is false.
struct Lengths {
    int64_t lo = 0;
    int64_t hi = 0;
    bool any = false;
};

// Calls visit(span) for word[i:i + n], n from lo to hi and i from 0 to
// length - n, in that order, repetitions included; `keep(n)` may rule out
// a length n >= 0, where every slice is n code points long (or empty past the end).
template <typename Keep, typename Visit>
void each_ngram(int64_t length, const Lengths& lengths, Keep keep, Visit visit) {
    if (!lengths.any) return;
    for (int64_t n = lengths.lo; n <= lengths.hi; ++n) {
        if (n >= 0 && !keep(n)) continue;
        for (int64_t i = 0; i <= length - n; ++i) visit(slice_span(length, i, i + n));
    }
}

// The distinct substrings of one word, in the order first seen, compared by
// their code points (an open-addressing table of indices into the list).
class DistinctSpans {
public:
    explicit DistinctSpans(const CodePoints& word) : word_(word) {}

    // True when the span's text was not seen before.
    bool add(Span span);
    const std::vector<Span>& spans() const noexcept { return spans_; }

private:
    void grow();

    const CodePoints& word_;
    std::vector<Span> spans_;
    std::vector<uint64_t> hashes_;
    std::vector<int64_t> table_;
};

// _compute_ngrams for int bounds: the distinct n-grams, in the order first met.
void distinct_ngrams(const CodePoints& word, const Lengths& lengths, DistinctSpans& out);

// A list that keeps its first items in place, so that the n-grams of a word
// of ordinary length need no allocation.
template <typename T>
class SmallList {
public:
    void clear() noexcept {
        size_ = 0;
        spill_.clear();
    }
    void push_back(const T& item) {
        if (size_ < inline_capacity) inline_[size_] = item;
        else spill_.push_back(item);
        ++size_;
    }
    size_t size() const noexcept { return size_; }
    const T& operator[](size_t k) const noexcept { return k < inline_capacity ? inline_[k] : spill_[k - inline_capacity]; }

private:
    static constexpr size_t inline_capacity = 64;
    T inline_[inline_capacity];
    size_t size_ = 0;
    std::vector<T> spill_;
};

// The same as DistinctSpans for the few n-grams a word has in the
// vocabulary: compared one by one while they are few, so that the common
// case allocates nothing.
class FoundOnce {
public:
    explicit FoundOnce(const CodePoints& word) : word_(word), many_(word) {}

    // True the first time a span's text is given.
    bool first(Span span);

private:
    static constexpr int few = 32;
    const CodePoints& word_;
    Span few_[few];
    int count_ = 0;
    DistinctSpans many_;
};

// ---- the vocabulary -------------------------------------------------------------------

// What a look-up answers: a row of the matrix, or one of these.
constexpr int64_t absent = -1;
constexpr int64_t not_plain = -2;  // a value the store would not read as vectors[value]
constexpr int64_t lookup_failed = -3;

// A look-up in two steps: start() asks for what the answer is read from,
// finish() reads it. Starting every look-up of a word before finishing any
// lets their memory reads overlap instead of waiting for one another.
struct Probe {
    uint64_t hash;
};

// What the fallback asks the vocabulary.
template <typename V>
concept Vocabulary = requires(V& vocabulary, const CodePoints& word, Span span, Probe probe) {
    { vocabulary.start(word, span) } -> std::same_as<Probe>;
    { vocabulary.finish(word, span, probe) } -> std::same_as<int64_t>;
};

// The vocabulary's keys by their code points, each with its row (or
// not_plain), for a vocabulary that stays unchanged over many calls: it
// answers without a new str for each n-gram and with fewer cache misses than
// a large dict. Keys are kept in the slots while they are short (two code
// points at most), longer ones in an arena, so that most look-ups read one slot.
class VocabularyIndex {
public:
    // Room for `keys` keys: false when they are too many to index.
    bool reserve(size_t keys);
    // One key of the vocabulary, once: false when it cannot be indexed (too long).
    bool add(const CodePoints& key, int64_t row);

    Probe start(const CodePoints& text, Span span) const noexcept {
        const uint64_t hash = code_point_hash(text, span.start, span.length);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        return {hash};
    }

    // The row of the span's code points, or absent / not_plain.
    int64_t finish(const CodePoints& text, Span span, Probe probe) const noexcept {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = probe.hash & mask; slots_[slot].length >= 0; slot = (slot + 1) & mask) {
            const Slot& entry = slots_[slot];
            if (entry.hash != probe.hash || entry.length != span.length) continue;
            const uint32_t* key = entry.length <= 2 ? entry.text : arena_.data() + entry.text[0];
            int64_t k = 0;
            while (k < span.length && key[k] == text[span.start + k]) ++k;
            if (k == span.length) return entry.row;
        }
        return absent;
    }

private:
    // A hash of code points by their values, whatever their width in the
    // str: a key and an n-gram of a wider word must agree.
    static uint64_t code_point_hash(const CodePoints& text, int64_t start, int64_t length) noexcept {
        uint64_t hash = 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(length);
        for (int64_t k = 0; k < length; ++k) {
            hash = (hash ^ text[start + k]) * 0x100000001B3ULL;
            hash ^= hash >> 29;
        }
        return hash;
    }

    struct Slot {
        uint64_t hash = 0;
        int32_t length = -1;  // -1: a free slot
        int32_t row = 0;
        uint32_t text[2] = {0, 0};  // the code points, or text[0] the key's offset in the arena
    };
    std::vector<uint32_t> arena_;
    std::vector<Slot> slots_;
};

// The indexes of the few vocabularies in use. A dict is indexed once it has
// been seen unchanged for a number of calls in proportion to its size, so a
// vocabulary that keeps changing never pays for builds it cannot use. The
// binding tells a dict by its identity and its version tag (which the
// interpreter renews on every change and never gives two dicts), and builds
// an index when asked: build(index) -> bool, false when the dict cannot be
// indexed (then it is not asked again until the dict changes).
class VocabularyIndexes {
public:
    template <typename Build>
    const VocabularyIndex* for_dict(const void* dict, uint64_t version, size_t keys, Build&& build) {
        Watched& watched = watch(dict, version);
        if (watched.index || watched.unusable) return watched.index.get();
        // Worth building after about as many calls as a sixty-fourth of its keys.
        if (++watched.calls * 64 < keys) return nullptr;
        auto index = std::make_unique<VocabularyIndex>();
        if (build(*index)) watched.index = std::move(index);
        else watched.unusable = true;
        return watched.index.get();
    }

private:
    struct Watched {
        const void* dict = nullptr;  // identity only: never read through
        uint64_t version = 0;
        uint64_t calls = 0;
        uint64_t last_use = 0;
        bool unusable = false;
        std::unique_ptr<VocabularyIndex> index;
    };
    Watched& watch(const void* dict, uint64_t version);

    Watched watched_[4];
    uint64_t clock_ = 0;
};

// ---- rows -----------------------------------------------------------------------------

// The store's matrix, C-contiguous float32 rows.
struct Matrix {
    const float* data;
    int64_t rows;
    int64_t dim;
};

// sum += matrix[row] for each row in turn, as NumPy adds them one after the other.
void sum_rows(float* sum, const Matrix& matrix, const SmallList<int64_t>& rows) noexcept;

// sum / count in float32 (count > 0).
void mean_of_sum(float* sum, int64_t dim, int64_t count) noexcept;

// Whether some component is not zero; NaN counts, as ndarray.any() counts it.
inline bool any_nonzero(const float* row, int64_t dim) noexcept {
    for (int64_t k = 0; k < dim; ++k)
        if (row[k] != 0.0f) return true;
    return false;
}

// ---- the vector of a word the vocabulary lacks ----------------------------------------

// How the mean came out.
enum class Mean {
    ready,       // in the sum
    all_absent,  // the n-grams found sum to zero: "all ngrams for word ... absent from model"
    by_steps,    // a case only the steps in Python answer as the store does
    failed,      // a look-up failed (the binding's error stands)
};

// The steps of Embedding.word2vec for a word, over the vocabulary `V`:
// the word itself looked up first, then, when it is unknown, the mean of the
// rows of its distinct longer n-grams in the vocabulary, or failing any, of
// its single characters, every one of which must be there. The look-ups are
// started all at once (Probe): the word's with its longer n-grams'.
template <Vocabulary V>
class Fallback {
public:
    Fallback(const CodePoints& word, const Lengths& lengths, V& vocabulary)
        : word_(word), lengths_(lengths), vocabulary_(vocabulary) {
        const Probe probe = vocabulary_.start(word_, whole());
        list(false);
        word_row_ = vocabulary_.finish(word_, whole(), probe);
    }

    // The word's own look-up: a row, not_plain (known all the same), absent or lookup_failed.
    int64_t word_row() const noexcept { return word_row_; }

    // The mean into `sum` (dim floats, zero), for a word word_row() says is absent.
    Mean into(const Matrix& matrix, float* sum) {
        FoundOnce counted(word_);
        SmallList<int64_t> rows;
        for (int pass = 0; pass < 2 && rows.size() == 0 && lengths_.any; ++pass) {
            const bool singles = pass == 1;
            if (singles) list(true);
            for (size_t g = 0; g < spans_.size(); ++g) {
                const int64_t row = vocabulary_.finish(word_, spans_[g], probes_[g]);
                if (row == lookup_failed) return Mean::failed;
                if (row == absent) {
                    if (singles) return Mean::by_steps;  // the store's own KeyError comes from the steps
                    continue;
                }
                if (row == not_plain || row >= matrix.rows) return Mean::by_steps;
                if (counted.first(spans_[g])) rows.push_back(row);
            }
        }
        sum_rows(sum, matrix, rows);
        if (!any_nonzero(sum, matrix.dim)) return Mean::all_absent;
        mean_of_sum(sum, matrix.dim, static_cast<int64_t>(rows.size()));  // not zero: a zero sum was refused above
        return Mean::ready;
    }

private:
    Span whole() const noexcept { return {0, word_.size()}; }

    // The n-grams of one pass, longer ones or single characters, their look-ups started.
    void list(bool singles) {
        spans_.clear();
        probes_.clear();
        auto keep = [singles](int64_t n) { return singles ? n == 1 : n > 1; };
        each_ngram(word_.size(), lengths_, keep, [&](Span span) {
            if (singles ? span.length == 1 : span.length > 1) spans_.push_back(span);
        });
        for (size_t k = 0; k < spans_.size(); ++k) probes_.push_back(vocabulary_.start(word_, spans_[k]));
    }

    const CodePoints& word_;
    const Lengths& lengths_;
    V& vocabulary_;
    int64_t word_row_ = absent;
    SmallList<Span> spans_;
    SmallList<Probe> probes_;
};

}  // namespace embedding
