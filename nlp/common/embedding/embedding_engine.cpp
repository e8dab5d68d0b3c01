#include "embedding_engine.hpp"

#include <limits>

namespace embedding {

// ---- n-grams --------------------------------------------------------------------------

bool DistinctSpans::add(Span span) {
    if ((spans_.size() + 1) * 2 > table_.size()) grow();
    const uint64_t hash = word_.run_hash(span.start, span.length);
    const size_t mask = table_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const int64_t index = table_[slot];
        if (index < 0) {
            table_[slot] = static_cast<int64_t>(spans_.size());
            spans_.push_back(span);
            hashes_.push_back(hash);
            return true;
        }
        const Span& seen = spans_[static_cast<size_t>(index)];
        if (hashes_[static_cast<size_t>(index)] == hash && seen.length == span.length &&
            word_.same_run(seen.start, span.start, span.length))
            return false;
    }
}

void DistinctSpans::grow() {
    const size_t size = table_.empty() ? 64 : table_.size() * 2;
    table_.assign(size, -1);
    for (size_t k = 0; k < spans_.size(); ++k) {
        size_t slot = hashes_[k] & (size - 1);
        while (table_[slot] >= 0) slot = (slot + 1) & (size - 1);
        table_[slot] = static_cast<int64_t>(k);
    }
}

void distinct_ngrams(const CodePoints& word, const Lengths& lengths, DistinctSpans& out) {
    each_ngram(word.size(), lengths, [](int64_t) { return true; }, [&](Span span) { out.add(span); });
}

bool FoundOnce::first(Span span) {
    if (count_ < few) {
        for (int k = 0; k < count_; ++k)
            if (few_[k].length == span.length && word_.same_run(few_[k].start, span.start, span.length)) return false;
        few_[count_++] = span;
        if (count_ == few)
            for (const Span& seen : few_) many_.add(seen);
        return true;
    }
    return many_.add(span);
}

// ---- the vocabulary -------------------------------------------------------------------

bool VocabularyIndex::reserve(size_t keys) {
    if (keys >= (size_t{1} << 30)) return false;
    size_t size = 16;
    while (size < keys * 2) size *= 2;
    slots_.assign(size, Slot{});
    return true;
}

bool VocabularyIndex::add(const CodePoints& key, int64_t row) {
    const int64_t length = key.size();
    if (length >= std::numeric_limits<int32_t>::max() ||
        arena_.size() + static_cast<size_t>(length) > std::numeric_limits<uint32_t>::max())
        return false;
    Slot entry;
    entry.hash = code_point_hash(key, 0, length);
    entry.length = static_cast<int32_t>(length);
    entry.row = row >= 0 && row < std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(row)
                                                                        : static_cast<int32_t>(not_plain);
    if (length <= 2) {
        for (int64_t k = 0; k < length; ++k) entry.text[k] = key[k];
    } else {
        entry.text[0] = static_cast<uint32_t>(arena_.size());
        for (int64_t k = 0; k < length; ++k) arena_.push_back(key[k]);
    }
    const size_t mask = slots_.size() - 1;
    size_t slot = entry.hash & mask;
    while (slots_[slot].length >= 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
    return true;
}

VocabularyIndexes::Watched& VocabularyIndexes::watch(const void* dict, uint64_t version) {
    Watched* watched = nullptr;
    for (Watched& candidate : watched_)
        if (candidate.dict == dict) watched = &candidate;
    if (!watched) {
        watched = &watched_[0];
        for (Watched& candidate : watched_)
            if (candidate.last_use < watched->last_use) watched = &candidate;
        *watched = Watched{};
        watched->dict = dict;
        watched->version = version;
    } else if (watched->version != version) {
        watched->version = version;
        watched->calls = 0;
        watched->index.reset();
        watched->unusable = false;
    }
    watched->last_use = ++clock_;
    return *watched;
}

// ---- rows -----------------------------------------------------------------------------

namespace {

// sum += row, one component at a time as NumPy adds them, so the result is
// the same; the pointers never overlap (the sum is a new array), which lets
// the compiler add several components per instruction (kept out of line:
// inside a large caller the loop is not vectorised).
[[gnu::noinline]] void add_row(float* __restrict sum, const float* __restrict row, int64_t dim) noexcept {
    for (int64_t k = 0; k < dim; ++k) sum[k] += row[k];
}

}  // namespace

// The rows lie anywhere in a matrix far larger than the caches, so the start
// of every row is asked for first and their misses overlap.
void sum_rows(float* sum, const Matrix& matrix, const SmallList<int64_t>& rows) noexcept {
    constexpr int64_t line = 64 / sizeof(float);
    const int64_t ahead = std::min<int64_t>(matrix.dim, 4 * line);
    for (size_t r = 0; r < rows.size(); ++r)
        for (int64_t k = 0; k < ahead; k += line) __builtin_prefetch(matrix.data + rows[r] * matrix.dim + k);
    for (size_t r = 0; r < rows.size(); ++r) add_row(sum, matrix.data + rows[r] * matrix.dim, matrix.dim);
}

// The product with the reciprocal, taken in double, rounds to the float32
// quotient (bar rare halfway cases, where it is one unit in the last place
// off) and costs a fraction of a division. Out of line for the same reason
// as add_row.
[[gnu::noinline]] void mean_of_sum(float* sum, int64_t dim, int64_t count) noexcept {
    if (count == 1) return;
    const double scale = 1.0 / static_cast<double>(count);
    for (int64_t k = 0; k < dim; ++k) sum[k] = static_cast<float>(sum[k] * scale);
}

// The fallback compiled here over the index, without the interpreter's
// headers, so that nothing of Python can creep into it.
template class Fallback<const VocabularyIndex>;

}  // namespace embedding
