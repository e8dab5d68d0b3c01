// qanto.nlp.common.embedding.embedding: word vectors read from a word2vec
// file, and a vector built from character n-grams for a word the file lacks.
//
// The store is gensim 4's KeyedVectors: the matrix is `vectors`, the
// vocabulary `key_to_index`, and unit normalisation `unit_normalize_all`
// (init_sims(replace=True) is deprecated there and warns). The file is read
// natively while gensim's reader is gensim's own (word2vec_store.hpp).
//
// word2vec reads the float32 matrix in place and sums the rows in C++ while
// the n-gram listing is this class's own and the store is a plain
// KeyedVectors; anything else (an overriding _compute_ngrams, another store,
// other element types) goes through Python step by step, with the same results.
#include "host/buffer.hpp"
#include "host/host.hpp"
#include "word2vec_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using host::Ref;

host::Name n_KeyedVectors{"KeyedVectors"};
host::Name n_np{"np"};
host::Name n_load_word2vec_format{"load_word2vec_format"};
host::Name n_binary{"binary"};
host::Name n_wv_from_text{"wv_from_text"};
host::Name n_vectors{"vectors"};
host::Name n_key_to_index{"key_to_index"};
host::Name n_keys{"keys"};
host::Name n_shape{"shape"};
host::Name n_compute_ngrams{"_compute_ngrams"};
host::Name n_min_n{"min_n"};
host::Name n_max_n{"max_n"};
host::Name n_zeros{"zeros"};
host::Name n_empty{"empty"};
host::Name n_dtype{"dtype"};
host::Name n_float32{"float32"};
host::Name n_any{"any"};
host::Name n_similar_by_word{"similar_by_word"};
host::Name n_topn{"topn"};

// ---- imports -------------------------------------------------------------------

host::Static keyed_vectors_class;  // as imported: the one store whose internals the fast paths know
host::Static numpy_module;
host::Static numpy_empty;
host::Static numpy_float32;
host::Static numpy_float32_dtype;  // numpy.dtype(numpy.float32)

host::Static binary_keyword;   // ("binary",)
host::Static bounds_keywords;  // ("min_n", "max_n")
host::Static dtype_keyword;    // ("dtype",)
host::Static topn_keyword;     // ("topn",)
host::Static compute_ngrams_function;  // as defined on Embedding, to tell it from an override

const char* const most_similar_doc =
    "\n"
    "返回与给定词最相似的k个词\n"
    "\n"
    ":param word: [description]\n"
    ":type word: str\n"
    ":param topk: [description], defaults to 10\n"
    ":type topk: int, optional\n"
    ":return: [description]\n"
    ":rtype: [type]";

// ---- n-grams of a str ------------------------------------------------------------

// A substring of the word: `length` code points from `start`.
struct Span {
    Py_ssize_t start;
    Py_ssize_t length;
};

// word[i:j] for i >= 0, clamped as slicing clamps it (j may be negative).
Span slice_span(Py_ssize_t word_length, Py_ssize_t i, Py_ssize_t j) noexcept {
    const Py_ssize_t start = i < word_length ? i : word_length;
    Py_ssize_t stop = j < 0 ? j + word_length : j;
    if (stop < 0) stop = 0;
    if (stop > word_length) stop = word_length;
    return {start, stop > start ? stop - start : 0};
}

// The distinct substrings of one word, in the order first seen, compared by
// their code points (an open-addressing table of indices into the list).
class DistinctSpans {
public:
    explicit DistinctSpans(const host::CodePoints& word) : word_(word) {}

    // True when the span's text was not seen before.
    bool add(Span span) {
        if ((spans_.size() + 1) * 2 > table_.size()) grow();
        const size_t hash = word_.run_hash(span.start, span.length);
        const size_t mask = table_.size() - 1;
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const Py_ssize_t index = table_[slot];
            if (index < 0) {
                table_[slot] = static_cast<Py_ssize_t>(spans_.size());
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

    const std::vector<Span>& spans() const noexcept { return spans_; }

private:
    void grow() {
        const size_t size = table_.empty() ? 64 : table_.size() * 2;
        table_.assign(size, -1);
        for (size_t k = 0; k < spans_.size(); ++k) {
            size_t slot = hashes_[k] & (size - 1);
            while (table_[slot] >= 0) slot = (slot + 1) & (size - 1);
            table_[slot] = static_cast<Py_ssize_t>(k);
        }
    }

    const host::CodePoints& word_;
    std::vector<Span> spans_;
    std::vector<size_t> hashes_;
    std::vector<Py_ssize_t> table_;
};

// The same for the few n-grams a word has in the vocabulary: compared one by
// one while they are few, so that the common case allocates nothing.
class FoundOnce {
public:
    explicit FoundOnce(const host::CodePoints& word) : word_(word), many_(word) {}

    bool first(Span span) {
        if (count_ < few) {
            for (int k = 0; k < count_; ++k)
                if (few_[k].length == span.length && word_.same_run(few_[k].start, span.start, span.length))
                    return false;
            few_[count_++] = span;
            if (count_ == few)
                for (const Span& seen : few_) many_.add(seen);
            return true;
        }
        return many_.add(span);
    }

private:
    static constexpr int few = 32;
    const host::CodePoints& word_;
    Span few_[few];
    int count_ = 0;
    DistinctSpans many_;
};

// The n-gram lengths to list for int bounds: n runs from min_n to
// U = min(len(word), max_n). Every length at or below -len(word) gives the
// empty slice alone, so the range is clamped there without changing the
// result. 1 with [lo, hi] set, 0 when the range is empty, -1 on an error.
int ngram_lengths(PyObject* min_n, PyObject* max_n, Py_ssize_t word_length, Py_ssize_t& lo, Py_ssize_t& hi) {
    const Py_ssize_t floor = -word_length - 1;
    int overflow = 0;
    const long long max_value = PyLong_AsLongLongAndOverflow(max_n, &overflow);
    if (overflow < 0 || (overflow == 0 && max_value < floor)) {
        // Only the empty slice, if min_n <= max_n; both may lie beyond any C
        // integer, so they are compared as ints (no Python code runs for those).
        const int empty = PyObject_RichCompareBool(min_n, max_n, Py_GT);
        if (empty != 0) return empty < 0 ? -1 : 0;
        lo = hi = floor;
        return 1;
    }
    hi = overflow == 0 && max_value < word_length ? static_cast<Py_ssize_t>(max_value) : word_length;
    lo = host::clamped_ssize(min_n, floor, word_length + 1);
    return lo <= hi ? 1 : 0;
}

// Calls visit(span) for word[i:i + n], n from lo to hi and i from 0 to
// len(word) - n, in that order, repetitions included; `keep(n)` may rule out
// a length n >= 0, where every slice is n code points long (or empty past the end).
template <typename Keep, typename Visit>
void each_ngram(Py_ssize_t length, Py_ssize_t lo, Py_ssize_t hi, Keep keep, Visit visit) {
    for (Py_ssize_t n = lo; n <= hi; ++n) {
        if (n >= 0 && !keep(n)) continue;
        for (Py_ssize_t i = 0; i <= length - n; ++i) visit(slice_span(length, i, i + n));
    }
}

// The distinct n-grams of a str for int bounds.
int list_ngrams(const host::CodePoints& word, PyObject* min_n, PyObject* max_n, DistinctSpans& out) {
    Py_ssize_t lo = 0;
    Py_ssize_t hi = 0;
    const int any = ngram_lengths(min_n, max_n, word.size(), lo, hi);
    if (any <= 0) return any;
    each_ngram(word.size(), lo, hi, [](Py_ssize_t) { return true; }, [&](Span span) { out.add(span); });
    return 0;
}

// Whether the n-grams can be listed here: a str word and int bounds, none of
// which can run Python code when sliced or compared.
bool plain_ngram_arguments(PyObject* word, PyObject* min_n, PyObject* max_n) noexcept {
    return PyUnicode_CheckExact(word) && host::is_plain_int(min_n) && host::is_plain_int(max_n);
}

Ref span_text(PyObject* word, Span span) {
    return Ref::steal(PyUnicode_Substring(word, span.start, span.start + span.length));
}

Ref ngram_list(PyObject* word, const DistinctSpans& grams) {
    const std::vector<Span>& spans = grams.spans();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    if (!list) return {};
    for (size_t k = 0; k < spans.size(); ++k) {
        Ref text = span_text(word, spans[k]);
        if (!text) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), text.release());
    }
    return list;
}

// The listing written out in Python terms, for any word and bounds:
// list(set(word[i:i + n] for n in range(min_n, min(len(word), max_n) + 1)
//                        for i in range(0, len(word) - n + 1)))
Ref ngrams_by_steps(PyObject* word, PyObject* min_n, PyObject* max_n) {
    const Py_ssize_t length = PyObject_Size(word);
    if (length < 0) return {};
    Ref length_obj = Ref::steal(PyLong_FromSsize_t(length));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!length_obj || !zero || !one) return {};
    // min(len(word), max_n) keeps its first argument unless the second is smaller.
    const int max_smaller = PyObject_RichCompareBool(max_n, length_obj.get(), Py_LT);
    if (max_smaller < 0) return {};
    Ref stop = Ref::steal(PyNumber_Add(max_smaller ? max_n : length_obj.get(), one.get()));
    if (!stop) return {};
    Ref lengths = Ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), min_n, stop.get(), nullptr));
    if (!lengths) return {};
    Ref lengths_iter = Ref::steal(PyObject_GetIter(lengths.get()));
    Ref grams = Ref::steal(PySet_New(nullptr));
    if (!lengths_iter || !grams) return {};
    while (Ref n = Ref::steal(PyIter_Next(lengths_iter.get()))) {
        Ref rest = Ref::steal(PyNumber_Subtract(length_obj.get(), n.get()));
        Ref starts_stop = rest ? Ref::steal(PyNumber_Add(rest.get(), one.get())) : Ref();
        if (!starts_stop) return {};
        Ref starts = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), zero.get(),
                                                             starts_stop.get(), nullptr));
        Ref starts_iter = starts ? Ref::steal(PyObject_GetIter(starts.get())) : Ref();
        if (!starts_iter) return {};
        while (Ref i = Ref::steal(PyIter_Next(starts_iter.get()))) {
            Ref end = Ref::steal(PyNumber_Add(i.get(), n.get()));
            Ref slice = end ? Ref::steal(PySlice_New(i.get(), end.get(), nullptr)) : Ref();
            Ref gram = slice ? Ref::steal(PyObject_GetItem(word, slice.get())) : Ref();
            if (!gram || PySet_Add(grams.get(), gram.get()) < 0) return {};
        }
        if (PyErr_Occurred()) return {};
    }
    if (PyErr_Occurred()) return {};
    return Ref::steal(PySequence_List(grams.get()));
}

// ---- float32 rows ------------------------------------------------------------------


// sum / count in float32. The product with the reciprocal, taken in double,
// rounds to the float32 quotient (bar rare halfway cases, where it is one unit
// in the last place off) and costs a fraction of a division.
// Out of line for the same reason as add_row below.
[[gnu::noinline]] void mean_of_sum(float* sum, Py_ssize_t dim, Py_ssize_t count) noexcept {
    if (count == 1) return;
    const double scale = 1.0 / static_cast<double>(count);
    for (Py_ssize_t k = 0; k < dim; ++k) sum[k] = static_cast<float>(sum[k] * scale);
}

// Whether some component is not zero; NaN counts, as ndarray.any() counts it.
bool any_nonzero(const float* row, Py_ssize_t dim) noexcept {
    for (Py_ssize_t k = 0; k < dim; ++k)
        if (row[k] != 0.0f) return true;
    return false;
}

// Views the store's matrix as C-contiguous float32 rows: 1, or 0 when it is
// something else (-1 on a failure). NumPy's own float32 type object stands
// for native 4-byte floats, and asking for the buffer without its format
// spares NumPy from spelling the format out on every call; any other array
// is judged by the format it reports.
int view_matrix(PyObject* vectors, host::BufferView& view) {
    Ref dtype = Ref::steal(PyObject_GetAttr(vectors, n_dtype));
    if (!dtype) {
        // not an array: the buffer protocol decides alone
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
    }
    if (dtype.get() != numpy_float32_dtype.get()) return host::try_view_float32(vectors, {-1, -1}, false, view);
    if (view.acquire(vectors, PyBUF_STRIDES) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (view.ndim() == 2 && view.buffer().itemsize == 4 && PyBuffer_IsContiguous(&view.buffer(), 'C')) return 1;
    view.release();
    return 0;
}

// The row of a vocabulary entry, when the store would read it plainly as
// vectors[index]: an int within the matrix.
bool plain_row(PyObject* index, Py_ssize_t rows, Py_ssize_t& row) noexcept {
    if (!PyLong_CheckExact(index)) return false;
    row = host::clamped_ssize(index, -1, rows);
    return row >= 0 && row < rows;
}

int raise_all_ngrams_absent(PyObject* word) {
    Ref message = Ref::steal(PyUnicode_FromFormat("all ngrams for word %S absent from model", word));
    if (!message) return -1;
    PyErr_SetObject(PyExc_KeyError, message.get());
    return -1;
}

// ---- a native index of the vocabulary -----------------------------------------------

// Looking an n-gram up in key_to_index costs a new str and several cache
// misses in a large dict. While the dict stays unchanged over many calls, an
// index keyed by code points answers the same question without either. A
// dict's version tag (PEP 509: globally unique, renewed by every change)
// tells whether an index still describes the dict it was built from; where
// there is none to read (host/fast_cpython_pre312.hpp), no index is built.

// What a lookup answers: a row of the matrix, or one of these.
constexpr Py_ssize_t absent = -1;
constexpr Py_ssize_t not_plain = -2;  // a value the store would not read as vectors[value]
constexpr Py_ssize_t lookup_failed = -3;

uint64_t code_point_hash(const host::CodePoints& text, Py_ssize_t start, Py_ssize_t length) noexcept {
    uint64_t hash = 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(length);
    for (Py_ssize_t k = 0; k < length; ++k) {
        hash = (hash ^ text[start + k]) * 0x100000001B3ULL;
        hash ^= hash >> 29;
    }
    return hash;
}

class VocabularyIndex {
    // One key: its hash, its row, and its code points (two at most kept in
    // place, longer keys in the arena), so that most lookups read one slot.
    struct Slot {
        uint64_t hash = 0;
        int32_t length = -1;  // -1: a free slot
        int32_t row = 0;
        uint32_t text[2] = {0, 0};  // the code points, or text[0] the key's offset in the arena
    };

public:
    // False when the dict has a key that is not exactly a str (such a key may
    // compare equal in ways only Python can tell), or is too large to index.
    bool build(PyObject* dict) {
        const Py_ssize_t count = PyDict_GET_SIZE(dict);
        if (count >= (Py_ssize_t{1} << 30)) return false;
        size_t size = 16;
        while (size < static_cast<size_t>(count) * 2) size *= 2;
        slots_.assign(size, Slot{});
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            host::CodePoints text;
            if (text.of(key, "key") < 0) return false;
            const Py_ssize_t length = text.size();
            if (length >= INT32_MAX || arena_.size() + static_cast<size_t>(length) > UINT32_MAX) return false;
            Slot entry;
            entry.hash = code_point_hash(text, 0, length);
            entry.length = static_cast<int32_t>(length);
            entry.row = static_cast<int32_t>(not_plain);
            if (PyLong_CheckExact(value)) {
                const Py_ssize_t row = host::clamped_ssize(value, -1, INT32_MAX);
                if (row >= 0 && row < INT32_MAX) entry.row = static_cast<int32_t>(row);
            }
            if (length <= 2) {
                for (Py_ssize_t k = 0; k < length; ++k) entry.text[k] = text[k];
            } else {
                entry.text[0] = static_cast<uint32_t>(arena_.size());
                for (Py_ssize_t k = 0; k < length; ++k) arena_.push_back(text[k]);
            }
            size_t slot = entry.hash & (size - 1);
            while (slots_[slot].length >= 0) slot = (slot + 1) & (size - 1);
            slots_[slot] = entry;
        }
        return true;
    }

    // A lookup in two steps: start() asks for the first slot, finish() reads
    // it and any after it. Starting every lookup of a word before finishing
    // any lets the memory reads of the slots overlap instead of waiting for
    // one another.
    struct Probe {
        uint64_t hash;
    };
    Probe start(const host::CodePoints& text, Span span) const noexcept {
        const uint64_t hash = code_point_hash(text, span.start, span.length);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        return {hash};
    }

    // The row of the span's code points, or absent / not_plain.
    Py_ssize_t finish(const host::CodePoints& text, Span span, Probe probe) const noexcept {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = probe.hash & mask; slots_[slot].length >= 0; slot = (slot + 1) & mask) {
            const Slot& entry = slots_[slot];
            if (entry.hash != probe.hash || entry.length != span.length) continue;
            const uint32_t* key = entry.length <= 2 ? entry.text : arena_.data() + entry.text[0];
            Py_ssize_t k = 0;
            while (k < span.length && key[k] == text[span.start + k]) ++k;
            if (k == span.length) return entry.row;
        }
        return absent;
    }

private:
    std::vector<uint32_t> arena_;
    std::vector<Slot> slots_;
};

// The indexes of the few vocabularies in use, kept with the module and freed
// with it. A dict is indexed once it has been seen unchanged for a number of
// calls in proportion to its size, so a vocabulary that keeps changing never
// pays for builds it cannot use.
class VocabularyIndexes {
public:
    const VocabularyIndex* for_dict(PyObject* dict) {
        uint64_t version = 0;
        if (!host::dict_version(dict, version)) return nullptr;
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
        if (watched->index || watched->unusable) return watched->index.get();
        // Worth building after about as many calls as a sixty-fourth of its keys.
        if (++watched->calls * 64 < static_cast<uint64_t>(PyDict_GET_SIZE(dict))) return nullptr;
        auto index = std::make_unique<VocabularyIndex>();
        if (index->build(dict)) watched->index = std::move(index);
        else watched->unusable = true;
        return watched->index.get();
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
    Watched watched_[4];
    uint64_t clock_ = 0;
};

// ---- word2vec ----------------------------------------------------------------------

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

// sum += row, one component at a time as NumPy adds them, so the result is
// the same; the pointers never overlap (the sum is a new array), which lets
// the compiler add several components per instruction (kept out of line: inside
// the large caller the loop is not vectorised).
[[gnu::noinline]] void add_row(float* __restrict sum, const float* __restrict row, Py_ssize_t dim) noexcept {
    for (Py_ssize_t k = 0; k < dim; ++k) sum[k] += row[k];
}

// sum += matrix[row] for each row in turn, once every lookup of the word is
// done. The rows lie anywhere in a matrix far larger than the caches, so the
// start of every row is requested first and their misses overlap.
void sum_rows(float* sum, const float* matrix, Py_ssize_t dim, const SmallList<Py_ssize_t>& rows) noexcept {
    constexpr Py_ssize_t line = 64 / sizeof(float);
    const Py_ssize_t ahead = std::min<Py_ssize_t>(dim, 4 * line);
    for (size_t r = 0; r < rows.size(); ++r)
        for (Py_ssize_t k = 0; k < ahead; k += line) __builtin_prefetch(matrix + rows[r] * dim + k);
    for (size_t r = 0; r < rows.size(); ++r) add_row(sum, matrix + rows[r] * dim, dim);
}

// The vector of `word` computed on the float32 matrix in place. 1 with
// `result` set, -1 on an error, or 0 when this way does not apply (nothing
// observable has happened then, and the steps are taken in Python instead).
int word2vec_in_place(host::Function& fn, PyObject* self, PyObject* word, PyObject* min_n, PyObject* max_n,
                      Ref& result) {
    if (!plain_ngram_arguments(word, min_n, max_n)) return 0;
    PyObject* np = PyDict_GetItemWithError(fn.globals, n_np);
    if (np != numpy_module.get()) return PyErr_Occurred() ? -1 : 0;

    Ref store = Ref::steal(PyObject_GetAttr(self, n_wv_from_text));
    if (!store) return -1;
    if (Py_TYPE(store.get()) != reinterpret_cast<PyTypeObject*>(keyed_vectors_class.get())) return 0;
    Ref vectors = Ref::steal(PyObject_GetAttr(store.get(), n_vectors));
    if (!vectors) return -1;
    host::BufferView view;
    const int viewed = view_matrix(vectors.get(), view);
    // An empty matrix has no first row to take the dimension from: its IndexError comes from the steps.
    if (viewed <= 0 || view.extent(0) == 0) return viewed < 0 ? -1 : 0;
    const Py_ssize_t rows = view.extent(0);
    const Py_ssize_t dim = view.extent(1);

    Ref compute = Ref::steal(PyObject_GetAttr(self, n_compute_ngrams));
    if (!compute) return -1;
    const bool own_listing = PyMethod_Check(compute.get()) &&
                             PyMethod_GET_FUNCTION(compute.get()) == compute_ngrams_function.get() &&
                             PyMethod_GET_SELF(compute.get()) == self;
    if (!own_listing) return 0;
    Ref vocabulary = Ref::steal(PyObject_GetAttr(store.get(), n_key_to_index));
    if (!vocabulary) return -1;
    if (!PyDict_CheckExact(vocabulary.get())) return 0;

    host::CodePoints points;
    if (points.of(word, "word") < 0) return -1;
    Py_ssize_t lo = 0;
    Py_ssize_t hi = 0;
    const int any_lengths = ngram_lengths(min_n, max_n, points.size(), lo, hi);
    if (any_lengths < 0) return -1;

    // The row of a span of the word in the vocabulary, or absent, not_plain or lookup_failed.
    VocabularyIndexes* indexes = host::module_data<VocabularyIndexes>(fn.module_object);
    if (!indexes) return -1;
    const VocabularyIndex* index = indexes->for_dict(vocabulary.get());
    auto lookup = [&](Span span) -> Py_ssize_t {
        if (index) return index->finish(points, span, index->start(points, span));
        Ref gram = span_text(word, span);
        if (!gram) return lookup_failed;
        PyObject* value = PyDict_GetItemWithError(vocabulary.get(), gram.get());
        if (!value) return PyErr_Occurred() ? lookup_failed : absent;
        Py_ssize_t row = 0;
        return plain_row(value, PY_SSIZE_T_MAX, row) ? row : not_plain;
    };

    // Longer n-grams first; single characters only when none of those is
    // known, and then every one of them must be.
    SmallList<Span> spans;
    SmallList<VocabularyIndex::Probe> probes;
    auto list_spans = [&](bool singles) {
        spans.clear();
        auto keep = [singles](Py_ssize_t n) { return singles ? n == 1 : n > 1; };
        each_ngram(points.size(), lo, hi, keep, [&](Span span) {
            if (singles ? span.length == 1 : span.length > 1) spans.push_back(span);
        });
        if (index) {
            probes.clear();
            for (size_t k = 0; k < spans.size(); ++k) probes.push_back(index->start(points, spans[k]));
        }
    };

    // With the index, the word's own slot and those of its longer n-grams are
    // asked for together, before the word is looked up.
    Py_ssize_t word_row = absent;
    if (index) {
        const Span whole{0, points.size()};
        const VocabularyIndex::Probe word_probe = index->start(points, whole);
        if (any_lengths) list_spans(false);
        word_row = index->finish(points, whole, word_probe);
    }
    const int known = index ? word_row != absent : PyDict_Contains(vocabulary.get(), word);
    if (known < 0) return -1;
    if (known) {
        result = Ref::steal(PyObject_GetItem(store.get(), word));
        return result ? 1 : -1;
    }

    // The sum is made in the result array itself.
    Ref size = Ref::steal(PyLong_FromSsize_t(dim));
    if (!size) return -1;
    PyObject* args[] = {size.get(), numpy_float32_dtype.get()};
    Ref out = Ref::steal(PyObject_Vectorcall(numpy_empty, args, 2, nullptr));
    if (!out) return -1;
    // A new float32 array of `dim` items, C-contiguous by construction.
    host::BufferView out_view;
    if (out_view.acquire(out.get(), PyBUF_WRITABLE) < 0) return -1;
    if (out_view.buffer().len != dim * static_cast<Py_ssize_t>(sizeof(float))) {
        PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another size");
        return -1;
    }
    float* sum = static_cast<float*>(out_view.data());
    std::fill(sum, sum + dim, 0.0f);

    // The held view keeps the matrix in place even if a vocabulary key's
    // __eq__ runs Python code during a lookup.
    const float* matrix = static_cast<const float*>(view.data());
    FoundOnce counted(points);
    Py_ssize_t found = 0;
    SmallList<Py_ssize_t> found_rows;
    for (int pass = 0; pass < 2 && found == 0 && any_lengths; ++pass) {
        const bool singles = pass == 1;
        if (singles || !index) list_spans(singles);
        for (size_t g = 0; g < spans.size(); ++g) {
            const Py_ssize_t row = index ? index->finish(points, spans[g], probes[g]) : lookup(spans[g]);
            if (row == lookup_failed) return -1;
            if (row == absent) {
                if (singles) return 0;  // the store's own KeyError comes from the steps
                continue;
            }
            if (row == not_plain || row >= rows) return 0;
            if (!counted.first(spans[g])) continue;
            found_rows.push_back(row);
            ++found;
        }
    }
    sum_rows(sum, matrix, dim, found_rows);

    if (!any_nonzero(sum, dim)) return raise_all_ngrams_absent(word);
    mean_of_sum(sum, dim, found);  // found > 0 here: a zero sum was refused above
    out_view.release();
    result = std::move(out);
    return 1;
}

// [g for g in ngrams if len(g) == 1] or, with `longer`, [g for g in ngrams if len(g) > 1].
Ref ngrams_of_length(PyObject* ngrams, bool longer) {
    Ref iter = Ref::steal(PyObject_GetIter(ngrams));
    Ref picked = Ref::steal(PyList_New(0));
    if (!iter || !picked) return {};
    while (Ref gram = Ref::steal(PyIter_Next(iter.get()))) {
        const Py_ssize_t length = PyObject_Size(gram.get());
        if (length < 0) return {};
        if ((longer ? length > 1 : length == 1) && PyList_Append(picked.get(), gram.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return picked;
}

// word_vec += self.wv_from_text[gram]
int add_stored_vector(PyObject* store, PyObject* gram, Ref& word_vec) {
    Ref vector = Ref::steal(PyObject_GetItem(store, gram));
    if (!vector) return -1;
    word_vec = Ref::steal(PyNumber_InPlaceAdd(word_vec.get(), vector.get()));
    return word_vec ? 0 : -1;
}

// word2vec as written, every step through Python.
PyObject* word2vec_by_steps(host::Function& fn, PyObject* self, PyObject* word, PyObject* min_n,
                            PyObject* max_n) {
    // word_size = self.wv_from_text.vectors[0].shape[0]
    Ref store = Ref::steal(PyObject_GetAttr(self, n_wv_from_text));
    if (!store) return nullptr;
    Ref vectors = Ref::steal(PyObject_GetAttr(store.get(), n_vectors));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!vectors || !zero) return nullptr;
    Ref first = Ref::steal(PyObject_GetItem(vectors.get(), zero.get()));
    Ref shape = first ? Ref::steal(PyObject_GetAttr(first.get(), n_shape)) : Ref();
    Ref word_size = shape ? Ref::steal(PyObject_GetItem(shape.get(), zero.get())) : Ref();
    if (!word_size) return nullptr;

    // ngrams = self._compute_ngrams(word, min_n=min_n, max_n=max_n)
    Ref compute = Ref::steal(PyObject_GetAttr(self, n_compute_ngrams));
    if (!compute) return nullptr;
    PyObject* compute_args[] = {word, min_n, max_n};
    Ref ngrams = Ref::steal(PyObject_Vectorcall(compute.get(), compute_args, 1, bounds_keywords));
    if (!ngrams) return nullptr;

    // if word in self.wv_from_text.key_to_index.keys(): return self.wv_from_text[word]
    Ref vocabulary = Ref::steal(PyObject_GetAttr(store.get(), n_key_to_index));
    Ref keys = vocabulary ? host::call_method(vocabulary.get(), n_keys) : Ref();
    if (!keys) return nullptr;
    const int known = PySequence_Contains(keys.get(), word);
    if (known < 0) return nullptr;
    if (known) return PyObject_GetItem(store.get(), word);

    // word_vec = np.zeros(word_size, dtype=np.float32)
    Ref np = host::global(fn.globals, n_np);
    Ref zeros = np ? Ref::steal(PyObject_GetAttr(np.get(), n_zeros)) : Ref();
    Ref float32 = zeros ? Ref::steal(PyObject_GetAttr(np.get(), n_float32)) : Ref();
    if (!float32) return nullptr;
    PyObject* zeros_args[] = {word_size.get(), float32.get()};
    Ref word_vec = Ref::steal(PyObject_Vectorcall(zeros.get(), zeros_args, 1, dtype_keyword));
    if (!word_vec) return nullptr;

    Ref singles = ngrams_of_length(ngrams.get(), false);
    Ref longer = singles ? ngrams_of_length(ngrams.get(), true) : Ref();
    if (!longer) return nullptr;

    Py_ssize_t found = 0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(longer.get()); ++k) {
        Ref gram = Ref::borrow(PyList_GET_ITEM(longer.get(), k));
        const int in_vocabulary = PySequence_Contains(keys.get(), gram.get());
        if (in_vocabulary < 0) return nullptr;
        if (!in_vocabulary) continue;
        if (add_stored_vector(store.get(), gram.get(), word_vec) < 0) return nullptr;
        ++found;
    }
    if (found == 0) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(singles.get()); ++k) {
            Ref gram = Ref::borrow(PyList_GET_ITEM(singles.get(), k));
            if (add_stored_vector(store.get(), gram.get(), word_vec) < 0) return nullptr;
            ++found;
        }
    }

    // if word_vec.any(): return word_vec / max(1, ngrams_found)
    Ref any = host::call_method(word_vec.get(), n_any);
    if (!any) return nullptr;
    const int nonzero = PyObject_IsTrue(any.get());
    if (nonzero < 0) return nullptr;
    if (!nonzero) {
        raise_all_ngrams_absent(word);
        return nullptr;
    }
    Ref divisor = Ref::steal(PyLong_FromSsize_t(found > 1 ? found : 1));
    if (!divisor) return nullptr;
    return PyNumber_TrueDivide(word_vec.get(), divisor.get());
}

// ---- class Embedding ---------------------------------------------------------------

PyObject* embedding_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* embedding_file = argv[1];
    PyObject* binary = argv[2];
    Ref keyed_vectors = host::global(fn.globals, n_KeyedVectors);
    if (!keyed_vectors) return nullptr;
    // gensim's own reader is done natively, to the same store; anything else is called.
    Ref store;
    const int read = word2vec_store::load(keyed_vectors.get(), embedding_file, binary, {}, nullptr, store);
    if (read < 0) return nullptr;
    if (read == 0) {
        PyObject* args[] = {keyed_vectors.get(), embedding_file, binary};
        store = Ref::steal(PyObject_VectorcallMethod(n_load_word2vec_format, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     binary_keyword));
    }
    if (!store || PyObject_SetAttr(self, n_wv_from_text, store.get()) < 0) return nullptr;
    store = Ref::steal(PyObject_GetAttr(self, n_wv_from_text));
    if (!store || word2vec_store::normalise(store.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* embedding_compute_ngrams(host::Function&, PyObject* const* argv) {
    PyObject* word = argv[1];
    PyObject* min_n = argv[2];
    PyObject* max_n = argv[3];
    if (!plain_ngram_arguments(word, min_n, max_n)) return ngrams_by_steps(word, min_n, max_n).release();
    host::CodePoints points;
    if (points.of(word, "word") < 0) return nullptr;
    DistinctSpans grams(points);
    if (list_ngrams(points, min_n, max_n, grams) < 0) return nullptr;
    return ngram_list(word, grams).release();
}

PyObject* embedding_word2vec(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* word = argv[1];
    PyObject* min_n = argv[2];
    PyObject* max_n = argv[3];
    Ref result;
    const int done = word2vec_in_place(fn, self, word, min_n, max_n, result);
    if (done < 0) return nullptr;
    if (done > 0) return result.release();
    return word2vec_by_steps(fn, self, word, min_n, max_n);
}

PyObject* embedding_most_similar(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* word = argv[1];
    PyObject* topk = argv[2];
    Ref store = Ref::steal(PyObject_GetAttr(self, n_wv_from_text));
    if (!store) return nullptr;
    PyObject* args[] = {store.get(), word, topk};
    return PyObject_VectorcallMethod(n_similar_by_word, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, topn_keyword);
}

Ref embedding_class(PyObject* module) {
    host::Def init("__init__", embedding_init);
    init.arg("self").arg("embedding_file").opt("binary", Ref::borrow(Py_False));

    host::Def compute_ngrams("_compute_ngrams", embedding_compute_ngrams);
    compute_ngrams.arg("self").arg("word").arg("min_n").arg("max_n");
    Ref compute_ngrams_fn = compute_ngrams.make(module, "Embedding");
    if (!compute_ngrams_fn || compute_ngrams_function.set(compute_ngrams_fn.copy()) < 0) return {};

    host::Def word2vec("word2vec", embedding_word2vec);
    word2vec.arg("self")
        .arg("word")
        .opt("min_n", Ref::steal(PyLong_FromLong(1)))
        .opt("max_n", Ref::steal(PyLong_FromLong(3)));

    host::Def most_similar("most_similar", embedding_most_similar);
    most_similar.doc(most_similar_doc)
        .arg("self")
        .arg("word", host::exact(PyUnicode_Type), "str")
        .opt("topk", Ref::steal(PyLong_FromLong(10)), host::exact(PyLong_Type), "int");

    host::ClassBuilder embedding(module, "Embedding");
    embedding.method(init)
        .attr("_compute_ngrams", std::move(compute_ngrams_fn))
        .method(word2vec)
        .method(most_similar);
    return embedding.build();
}

int embedding_body(PyObject* module) {
    if (host::import_from(module, "gensim.models", {"KeyedVectors"}) < 0) return -1;
    if (host::import_module(module, "numpy", "np") < 0) return -1;

    PyObject* globals = PyModule_GetDict(module);
    if (keyed_vectors_class.set(host::global(globals, n_KeyedVectors)) < 0 ||
        numpy_module.set(host::global(globals, n_np)) < 0 ||
        numpy_empty.set(Ref::steal(PyObject_GetAttr(numpy_module, n_empty))) < 0 ||
        numpy_float32.set(Ref::steal(PyObject_GetAttr(numpy_module, n_float32))) < 0)
        return -1;
    Ref dtype_class = Ref::steal(PyObject_GetAttr(numpy_module, n_dtype));
    if (!dtype_class) return -1;
    PyObject* float32_args[] = {numpy_float32.get()};
    if (numpy_float32_dtype.set(Ref::steal(PyObject_Vectorcall(dtype_class.get(), float32_args, 1, nullptr))) < 0 ||
        binary_keyword.set(host::name_tuple({&n_binary})) < 0 ||
        bounds_keywords.set(host::name_tuple({&n_min_n, &n_max_n})) < 0 ||
        dtype_keyword.set(host::name_tuple({&n_dtype})) < 0 || topn_keyword.set(host::name_tuple({&n_topn})) < 0)
        return -1;

    if (word2vec_store::remember_gensim(keyed_vectors_class) < 0) return -1;
    return host::add(module, "Embedding", embedding_class(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_embedding() {
    return host::init_module("qanto.nlp.common.embedding.embedding", embedding_body);
}
