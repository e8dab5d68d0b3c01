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
// The n-grams, the vocabulary's index and the arithmetic are the engine's
// (embedding_engine.hpp); this file turns the word, the bounds and the store
// into what the engine reads, asks the dict where the engine has no index,
// and makes the results.
#include "embedding_engine.hpp"
#include "host/buffer.hpp"
#include "host/host.hpp"
#include "word2vec_store.hpp"

#include <algorithm>
#include <cstdint>

namespace {

using embedding::CodePoints;
using embedding::Span;
using host::Ref;

host::Name n_KeyedVectors{"KeyedVectors"};
host::Name n_np{"np"};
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

host::Static bounds_keywords;  // ("min_n", "max_n")
host::Static dtype_keyword;    // ("dtype",)
host::Static topn_keyword;     // ("topn",)
host::Static compute_ngrams_function;  // as defined on Embedding

// What the in-place way relies on: the store is KeyedVectors itself, and
// self._compute_ngrams is the listing defined here.
host::Defined plain_store;
host::OwnMethod own_compute_ngrams{n_compute_ngrams};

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

// ---- from Python to the engine ---------------------------------------------------

// A str's code points as the engine reads them, in place.
CodePoints code_points(const host::CodePoints& text) noexcept {
    return CodePoints(text.data(), text.kind(), text.size());
}

// The n-gram lengths for int bounds: n runs from min_n to U = min(len(word),
// max_n). Every length at or below -len(word) gives the empty slice alone, so
// the range is clamped there without changing the result. 0, or -1 on an error.
int ngram_lengths(PyObject* min_n, PyObject* max_n, Py_ssize_t word_length, embedding::Lengths& lengths) {
    const Py_ssize_t floor = -word_length - 1;
    int overflow = 0;
    const long long max_value = PyLong_AsLongLongAndOverflow(max_n, &overflow);
    if (overflow < 0 || (overflow == 0 && max_value < floor)) {
        // Only the empty slice, if min_n <= max_n; both may lie beyond any C
        // integer, so they are compared as ints (no Python code runs for those).
        const int empty = PyObject_RichCompareBool(min_n, max_n, Py_GT);
        if (empty < 0) return -1;
        lengths = {floor, floor, empty == 0};
        return 0;
    }
    const Py_ssize_t hi = overflow == 0 && max_value < word_length ? static_cast<Py_ssize_t>(max_value) : word_length;
    const Py_ssize_t lo = host::clamped_ssize(min_n, floor, word_length + 1);
    lengths = {lo, hi, lo <= hi};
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

Ref ngram_list(PyObject* word, const embedding::DistinctSpans& grams) {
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

// range(start, stop) for two ints.
Ref int_range(PyObject* start, PyObject* stop) {
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), start, stop, nullptr));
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
    Ref lengths = stop ? int_range(min_n, stop.get()) : Ref();
    Ref grams = lengths ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!grams) return {};
    const int listed = host::for_each(lengths.get(), [&](PyObject* n) {
        Ref rest = Ref::steal(PyNumber_Subtract(length_obj.get(), n));
        Ref starts_stop = rest ? Ref::steal(PyNumber_Add(rest.get(), one.get())) : Ref();
        Ref starts = starts_stop ? int_range(zero.get(), starts_stop.get()) : Ref();
        if (!starts) return -1;
        return host::for_each(starts.get(), [&](PyObject* i) {
            Ref end = Ref::steal(PyNumber_Add(i, n));
            Ref slice = end ? Ref::steal(PySlice_New(i, end.get(), nullptr)) : Ref();
            Ref gram = slice ? Ref::steal(PyObject_GetItem(word, slice.get())) : Ref();
            return gram ? PySet_Add(grams.get(), gram.get()) : -1;
        });
    });
    return listed < 0 ? Ref() : Ref::steal(PySequence_List(grams.get()));
}

// ---- the store ------------------------------------------------------------------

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

// The vocabulary dict itself, asked as the store would ask it: a new str for
// each n-gram, looked up in the dict (a key's __eq__ may run Python code).
class DictVocabulary {
public:
    DictVocabulary(PyObject* word, PyObject* dict) noexcept : word_(word), dict_(dict) {}

    embedding::Probe start(const CodePoints&, Span) const noexcept { return {}; }

    int64_t finish(const CodePoints&, Span span, embedding::Probe) const {
        Ref gram = span_text(word_, span);
        if (!gram) return embedding::lookup_failed;
        PyObject* value = PyDict_GetItemWithError(dict_, gram.get());
        if (!value) return PyErr_Occurred() ? embedding::lookup_failed : embedding::absent;
        Py_ssize_t row = 0;
        return plain_row(value, PY_SSIZE_T_MAX, row) ? row : embedding::not_plain;
    }

private:
    PyObject* word_;
    PyObject* dict_;
};

// The engine's index of a vocabulary dict, from its items: false when a key
// is not exactly a str (such a key may compare equal in ways only Python can
// tell) or the dict is too large to index. Runs no Python code.
bool build_index(PyObject* dict, embedding::VocabularyIndex& index) {
    if (!index.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)))) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        host::CodePoints text;
        if (text.of(key, "key") < 0) return false;
        Py_ssize_t row = embedding::not_plain;
        if (PyLong_CheckExact(value)) row = host::clamped_ssize(value, -1, PY_SSIZE_T_MAX);
        if (!index.add(code_points(text), row < 0 ? embedding::not_plain : row)) return false;
    }
    return true;
}

// The index of `dict` when the engine keeps one for it (the dict unchanged
// since it was built) into `index`, else nullptr: then the dict itself is
// asked. 0, or -1 on an error.
int index_of(PyObject* module, PyObject* dict, const embedding::VocabularyIndex*& index) {
    embedding::VocabularyIndexes* indexes = host::module_data<embedding::VocabularyIndexes>(module);
    if (!indexes) return -1;
    uint64_t version = 0;
    index = host::dict_version(dict, version)
                ? indexes->for_dict(dict, version, static_cast<size_t>(PyDict_GET_SIZE(dict)),
                                    [dict](embedding::VocabularyIndex& built) { return build_index(dict, built); })
                : nullptr;
    return 0;
}

// ---- word2vec --------------------------------------------------------------------

// The rest of word2vec_in_place once the engine has been given the word,
// over either vocabulary: the known word's stored vector, or the mean the
// engine makes in a new float32 array. 1 with `result` set, 0 when the steps
// must answer, -1 on an error.
template <embedding::Vocabulary V>
int answer(PyObject* store, PyObject* word, const CodePoints& points, const embedding::Lengths& lengths,
           V& vocabulary, const embedding::Matrix& matrix, Ref& result) {
    embedding::Fallback<V> fallback(points, lengths, vocabulary);
    const int64_t word_row = fallback.word_row();
    if (word_row == embedding::lookup_failed) return -1;
    if (word_row != embedding::absent) {
        result = Ref::steal(PyObject_GetItem(store, word));
        return result ? 1 : -1;
    }

    // The mean is made in the result array itself.
    Ref size = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(matrix.dim)));
    if (!size) return -1;
    PyObject* args[] = {size.get(), numpy_float32_dtype.get()};
    Ref out = Ref::steal(PyObject_Vectorcall(numpy_empty, args, 2, nullptr));
    if (!out) return -1;
    // A new float32 array of `dim` items, C-contiguous by construction.
    host::BufferView out_view;
    if (out_view.acquire(out.get(), PyBUF_WRITABLE) < 0) return -1;
    if (out_view.buffer().len != static_cast<Py_ssize_t>(matrix.dim * sizeof(float))) {
        PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another size");
        return -1;
    }
    float* sum = static_cast<float*>(out_view.data());
    std::fill(sum, sum + matrix.dim, 0.0f);
    switch (fallback.into(matrix, sum)) {
    case embedding::Mean::failed:
        return -1;
    case embedding::Mean::by_steps:
        return 0;
    case embedding::Mean::all_absent:
        return raise_all_ngrams_absent(word);
    case embedding::Mean::ready:
        break;
    }
    out_view.release();
    result = std::move(out);
    return 1;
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
    const int plain = plain_store.check(Py_TYPE(store.get()));
    if (plain <= 0) return plain;
    Ref vectors = Ref::steal(PyObject_GetAttr(store.get(), n_vectors));
    if (!vectors) return -1;
    // The held view keeps the matrix in place even if a vocabulary key's
    // __eq__ runs Python code during a look-up.
    host::BufferView view;
    const int viewed = view_matrix(vectors.get(), view);
    // An empty matrix has no first row to take the dimension from: its IndexError comes from the steps.
    if (viewed <= 0 || view.extent(0) == 0) return viewed < 0 ? -1 : 0;
    const embedding::Matrix matrix{static_cast<const float*>(view.data()), view.extent(0), view.extent(1)};

    Ref compute;
    const int own_listing = own_compute_ngrams.read(self, compute);
    if (own_listing <= 0) return own_listing;
    Ref vocabulary = Ref::steal(PyObject_GetAttr(store.get(), n_key_to_index));
    if (!vocabulary) return -1;
    if (!PyDict_CheckExact(vocabulary.get())) return 0;

    host::CodePoints text;
    if (text.of(word, "word") < 0) return -1;
    const CodePoints points = code_points(text);
    embedding::Lengths lengths;
    if (ngram_lengths(min_n, max_n, points.size(), lengths) < 0) return -1;
    const embedding::VocabularyIndex* index = nullptr;
    if (index_of(fn.module_object, vocabulary.get(), index) < 0) return -1;
    if (index) return answer(store.get(), word, points, lengths, *index, matrix, result);
    DictVocabulary asked(word, vocabulary.get());
    return answer(store.get(), word, points, lengths, asked, matrix, result);
}

// [g for g in ngrams if len(g) == 1] or, with `longer`, [g for g in ngrams if len(g) > 1].
Ref ngrams_of_length(PyObject* ngrams, bool longer) {
    Ref picked = Ref::steal(PyList_New(0));
    if (!picked) return {};
    const int walked = host::for_each(ngrams, [&](PyObject* gram) {
        const Py_ssize_t length = PyObject_Size(gram);
        if (length < 0) return -1;
        return (longer ? length > 1 : length == 1) ? PyList_Append(picked.get(), gram) : 0;
    });
    return walked < 0 ? Ref() : std::move(picked);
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
    if (read == 0) store = word2vec_store::gensim_load(keyed_vectors.get(), embedding_file, binary);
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
    host::CodePoints text;
    if (text.of(word, "word") < 0) return nullptr;
    const CodePoints points = code_points(text);
    embedding::Lengths lengths;
    if (ngram_lengths(min_n, max_n, points.size(), lengths) < 0) return nullptr;
    embedding::DistinctSpans grams(points);
    embedding::distinct_ngrams(points, lengths, grams);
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
        bounds_keywords.set(host::name_tuple({&n_min_n, &n_max_n})) < 0 ||
        dtype_keyword.set(host::name_tuple({&n_dtype})) < 0 || topn_keyword.set(host::name_tuple({&n_topn})) < 0)
        return -1;

    if (word2vec_store::remember_gensim(keyed_vectors_class) < 0) return -1;
    Ref embedding = embedding_class(module);
    if (!embedding) return -1;
    plain_store.expect(keyed_vectors_class);
    own_compute_ngrams.expect(compute_ngrams_function);
    return host::add(module, "Embedding", std::move(embedding));
}

}  // namespace

PyMODINIT_FUNC PyInit_embedding() {
    return host::init_module("qanto.nlp.common.embedding.embedding", embedding_body);
}
