// The native word2vec reader's binding (word2vec_store.hpp).
//
// Reading a file natively is sound only while what gensim would run is what
// gensim defined: the class, its classmethod, the module-level helpers it
// calls and the store methods the reader fills in for. A change to any of
// them (a subclass, a patched reader, a mock) sends the call to gensim.
#include "word2vec_store.hpp"

#include "host/buffer.hpp"
#include "host/defined.hpp"
#include "host/dicts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace word2vec_store {
namespace {

using host::Ref;

host::Name n_load_word2vec_format{"load_word2vec_format"};
host::Name n_vectors{"vectors"};
host::Name n_norms{"norms"};
host::Name n_index_to_key{"index_to_key"};
host::Name n_key_to_index{"key_to_index"};
host::Name n_next_index{"next_index"};
host::Name n_expandos{"expandos"};
host::Name n_count{"count"};
host::Name n_set_vecattr{"set_vecattr"};
host::Name n_add_lifecycle_event{"add_lifecycle_event"};
host::Name n_unit_normalize_all{"unit_normalize_all"};
host::Name n_logger{"logger"};
host::Name n_info{"info"};
host::Name n_warning{"warning"};
host::Name n_shape{"shape"};
host::Name n_dtype{"dtype"};
host::Name n_msg{"msg"};
host::Name n_binary{"binary"};
host::Name n_encoding{"encoding"};
host::Name n_axis{"axis"};
host::Name n_all{"all"};
host::Name n_enter{"__enter__"};
host::Name n_exit{"__exit__"};
host::Name n_get_supported_extensions{"get_supported_extensions"};

// What gensim's reader runs, each as it was when the module initialised:
// module-level helpers of gensim.models.keyedvectors and gensim.utils, and
// the KeyedVectors methods whose work the native reader does itself.
const char* const reader_helpers[] = {"_load_word2vec_format", "_word2vec_read_text", "_word2vec_read_binary",
                                      "_word2vec_line_to_vector", "_add_word_to_kv", "_add_bytes_to_kv", "utils",
                                      "REAL"};
const char* const utils_helpers[] = {"open", "to_unicode"};
const char* const store_methods[] = {"add_vector", "has_index_for", "get_index", "fill_norms", "unit_normalize_all"};

host::Static keyedvectors_module;  // gensim.models.keyedvectors
host::Static utils_module;         // gensim.utils
host::Static compression_module;   // smart_open.compression, which names the files smart_open decompresses
host::Static reader_originals;     // tuple of (namespace dict, name, object)
host::Static store_originals;      // tuple of (name, object) as KeyedVectors resolves them
host::Static own_reader_method;    // the classmethod in KeyedVectors.__dict__
host::Static float32_type;         // gensim's REAL
host::Static linalg_norm;          // numpy.linalg.norm
host::Static numpy_ones;
host::Static numpy_errstate;
host::Static dtype_keyword;             // ("dtype",)
host::Static binary_keyword;            // ("binary",)
host::Static axis_keyword;              // ("axis",)
host::Static all_keyword;               // ("all",)
host::Static lifecycle_keywords;        // ("msg", "binary", "encoding")
host::Static ignore_text;               // "ignore"
host::Static utf8_text;                 // "utf8", gensim's default encoding
host::Static lifecycle_event_name;      // "load_word2vec_format"
host::Static loading_message;           // gensim's log line before it opens the file
host::Static duplicate_message;         // and for each repeated word

// KeyedVectors itself, with gensim's own load_word2vec_format in its dict.
host::Defined gensim_class;

// ---- still gensim's --------------------------------------------------------------------

Ref module_attr(const char* module, const char* name) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    return imported ? Ref::steal(PyObject_GetAttrString(imported.get(), name)) : Ref();
}

// A tuple of (namespace dict, name, object) for `names` of `module`.
int add_namespace_parts(PyObject* module, const char* const* names, size_t count, PyObject* parts) {
    PyObject* dict = PyModule_GetDict(module);
    for (size_t k = 0; k < count; ++k) {
        PyObject* value = PyDict_GetItemString(dict, names[k]);
        if (!value) {
            PyErr_Format(PyExc_ImportError, "gensim has no %s", names[k]);
            return -1;
        }
        Ref part = Ref::steal(Py_BuildValue("(OsO)", dict, names[k], value));
        if (!part || PyList_Append(parts, part.get()) < 0) return -1;
    }
    return 0;
}

// 1 when every part is still the object it was, 0 when one is not, -1 on an error.
int namespaces_unchanged() {
    PyObject* parts = reader_originals.get();
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(parts); ++k) {
        PyObject* part = PyTuple_GET_ITEM(parts, k);
        PyObject* now = PyDict_GetItemWithError(PyTuple_GET_ITEM(part, 0), PyTuple_GET_ITEM(part, 1));
        if (!now && PyErr_Occurred()) return -1;
        if (now != PyTuple_GET_ITEM(part, 2)) return 0;
    }
    return 1;
}

int store_methods_unchanged(PyTypeObject* type) {
    PyObject* parts = store_originals.get();
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(parts); ++k) {
        PyObject* part = PyTuple_GET_ITEM(parts, k);
        PyObject* now = nullptr;
        if (host::lookup_in_mro(type, PyTuple_GET_ITEM(part, 0), now) < 0) return -1;
        if (now != PyTuple_GET_ITEM(part, 1)) return 0;
    }
    return 1;
}

// Whether KeyedVectors.load_word2vec_format would run gensim's reader as gensim wrote it.
int gensim_reader_stands(PyObject* keyed_vectors) {
    const int own = gensim_class.check(keyed_vectors);
    if (own <= 0) return own;
    if (Py_TYPE(keyed_vectors) != &PyType_Type) return 0;  // a metaclass could answer the lookup itself
    const int helpers = namespaces_unchanged();
    if (helpers <= 0) return helpers;
    return store_methods_unchanged(reinterpret_cast<PyTypeObject*>(keyed_vectors));
}

// ---- the file name ---------------------------------------------------------------------

// gensim opens the file with smart_open, which takes a name with a scheme
// ("s3://", "c:") to another transport, expands "~", and decompresses by the
// extension. Only a plain local name is opened here; its bytes as open()
// would make them. 1 with `path` set, 0 when not such a name, -1 on an error.
int plain_local_path(PyObject* fname, Ref& path) {
    if (!PyUnicode_CheckExact(fname)) return 0;
    const Py_ssize_t colon = PyUnicode_FindChar(fname, ':', 0, PY_SSIZE_T_MAX, 1);
    if (colon != -1) return colon == -2 ? -1 : 0;
    if (PyUnicode_GET_LENGTH(fname) == 0 || PyUnicode_READ_CHAR(fname, 0) == '~') return 0;
    Ref lower = Ref::steal(PyObject_CallMethod(fname, "lower", nullptr));
    if (!lower) return -1;
    Ref get = Ref::steal(PyObject_GetAttr(compression_module, n_get_supported_extensions));
    Ref extensions = get ? Ref::steal(PyObject_CallNoArgs(get.get())) : Ref();
    Ref sequence = extensions ? Ref::steal(PySequence_Tuple(extensions.get())) : Ref();
    if (!sequence) return -1;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sequence.get()); ++k) {
        PyObject* extension = PyTuple_GET_ITEM(sequence.get(), k);
        if (!PyUnicode_Check(extension)) return 0;
        const Py_ssize_t ends = PyUnicode_Tailmatch(lower.get(), extension, 0, PY_SSIZE_T_MAX, 1);
        if (ends < 0) return -1;
        if (ends) return 0;
    }
    path = Ref::steal(PyUnicode_EncodeFSDefault(fname));
    if (!path) {
        // a name open() could not encode either: gensim's error to give
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (static_cast<Py_ssize_t>(strlen(PyBytes_AS_STRING(path.get()))) != PyBytes_GET_SIZE(path.get())) return 0;
    return 1;
}

// ---- reading ---------------------------------------------------------------------------

// Lets other threads run while the file is read, and takes the lock back for
// a progress report.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    template <typename F>
    bool locked(F&& f) {
        PyEval_RestoreThread(state_);
        struct Again {
            Unlocked& outer;
            ~Again() { outer.state_ = PyEval_SaveThread(); }
        } again{*this};
        return f();
    }

private:
    PyThreadState* state_;
};

// KeyedVectors(vector_size, vocab_size, dtype=REAL), as gensim makes it.
Ref new_store(PyObject* keyed_vectors, const word2vec::Header& header) {
    Ref dim = Ref::steal(PyLong_FromLongLong(header.dim));
    Ref words = Ref::steal(PyLong_FromLongLong(header.words));
    if (!dim || !words) return {};
    PyObject* args[] = {dim.get(), words.get(), float32_type.get()};
    return Ref::steal(PyObject_Vectorcall(keyed_vectors, args, 2, dtype_keyword));
}

// The store's matrix as the rows and columns the header declares: 1, or 0
// when the constructor made something else.
int view_matrix(PyObject* store, const word2vec::Header& header, host::BufferView& view) {
    Ref vectors = Ref::steal(PyObject_GetAttr(store, n_vectors));
    if (!vectors) return -1;
    const int viewed = host::try_view_float32(vectors.get(), {header.words, header.dim}, true, view);
    return viewed;
}

// index_to_key, key_to_index and next_index for the words read, as
// add_vector leaves them: index_to_key keeps its None for the rows a
// repeated word left unfilled.
int fill_vocabulary(PyObject* store, const word2vec::Words& words) {
    Ref index_to_key = Ref::steal(PyObject_GetAttr(store, n_index_to_key));
    Ref key_to_index = index_to_key ? Ref::steal(PyObject_GetAttr(store, n_key_to_index)) : Ref();
    if (!key_to_index) return -1;
    if (!PyList_CheckExact(index_to_key.get()) || !PyDict_CheckExact(key_to_index.get()) ||
        PyList_GET_SIZE(index_to_key.get()) < static_cast<Py_ssize_t>(words.size())) {
        PyErr_SetString(PyExc_SystemError, "KeyedVectors made an unexpected vocabulary");
        return -1;
    }
    auto key = [&](size_t i) {
        const size_t begin = words.begin_of(i);
        return host::str_from_utf8(words.bytes.data() + begin, words.ends[i] - begin);
    };
    auto index = [](size_t i) { return Ref::steal(PyLong_FromSize_t(i)); };
    auto placed = [&](size_t i, Ref word) {
        return PyList_SetItem(index_to_key.get(), static_cast<Py_ssize_t>(i), word.release());
    };
    if (host::insert_in_order(key_to_index.get(), words.size(), key, index, placed) < 0) return -1;
    Ref next = Ref::steal(PyLong_FromSize_t(words.size()));
    return next ? PyObject_SetAttr(store, n_next_index, next.get()) : -1;
}

// expandos['count']: gensim makes up counts vocab_size - index for the words
// it adds. The first through set_vecattr, which makes the int64 array as
// gensim makes it; the others written into that array.
int fill_counts(PyObject* store, const word2vec::Header& header, const word2vec::Words& words) {
    if (words.size() == 0) return 0;
    Ref index_to_key = Ref::steal(PyObject_GetAttr(store, n_index_to_key));
    if (!index_to_key) return -1;
    Ref first = Ref::steal(PySequence_GetItem(index_to_key.get(), 0));
    Ref count = first ? Ref::steal(PyLong_FromLongLong(header.words)) : Ref();
    if (!count) return -1;
    Ref done = host::call_method(store, n_set_vecattr, first.get(), n_count.get(), count.get());
    if (!done) return -1;
    Ref expandos = Ref::steal(PyObject_GetAttr(store, n_expandos));
    Ref counts = expandos ? Ref::steal(PyObject_GetItem(expandos.get(), n_count)) : Ref();
    if (!counts) return -1;
    host::BufferView view;
    if (view.acquire(counts.get(), PyBUF_RECORDS) < 0) return -1;
    const Py_buffer& buffer = view.buffer();
    if (buffer.itemsize != 8 || buffer.ndim != 1 || buffer.shape[0] < static_cast<Py_ssize_t>(words.size()) ||
        !PyBuffer_IsContiguous(&buffer, 'C') || !buffer.format || !strchr("lq", buffer.format[0])) {
        PyErr_SetString(PyExc_SystemError, "KeyedVectors made an unexpected count array");
        return -1;
    }
    int64_t* out = static_cast<int64_t*>(view.data());
    for (size_t i = 1; i < words.size(); ++i) out[i] = header.words - static_cast<int64_t>(i);
    return 0;
}

int log(PyObject* level, PyObject* message, PyObject* value) {
    Ref logger = host::global(PyModule_GetDict(keyedvectors_module), n_logger);
    if (!logger) return -1;
    Ref done = host::call_method(logger.get(), level, message, value);
    return done ? 0 : -1;
}

// kv.add_lifecycle_event("load_word2vec_format", msg=..., binary=binary, encoding=encoding)
int add_lifecycle_event(PyObject* store, PyObject* fname, PyObject* binary) {
    Ref vectors = Ref::steal(PyObject_GetAttr(store, n_vectors));
    Ref shape = vectors ? Ref::steal(PyObject_GetAttr(vectors.get(), n_shape)) : Ref();
    Ref dtype = shape ? Ref::steal(PyObject_GetAttr(vectors.get(), n_dtype)) : Ref();
    Ref shape_text = dtype ? Ref::steal(PyObject_Format(shape.get(), nullptr)) : Ref();
    Ref dtype_text = shape_text ? Ref::steal(PyObject_Format(dtype.get(), nullptr)) : Ref();
    Ref name_text = dtype_text ? Ref::steal(PyObject_Format(fname, nullptr)) : Ref();
    Ref message = name_text ? Ref::steal(PyUnicode_FromFormat("loaded %U matrix of type %U from %U", shape_text.get(),
                                                              dtype_text.get(), name_text.get()))
                            : Ref();
    if (!message) return -1;
    PyObject* args[] = {store, lifecycle_event_name.get(), message.get(), binary, utf8_text.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(n_add_lifecycle_event, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    lifecycle_keywords));
    return done ? 0 : -1;
}

// What gensim does around the reading, once the words and rows are in place.
int finish_store(PyObject* store, PyObject* fname, PyObject* binary, const word2vec::Header& header,
                 const word2vec::Words& words) {
    if (fill_vocabulary(store, words) < 0 || fill_counts(store, header, words) < 0) return -1;
    if (log(n_info, loading_message, fname) < 0) return -1;
    if (!words.repeats.empty()) {
        Ref index_to_key = Ref::steal(PyObject_GetAttr(store, n_index_to_key));
        if (!index_to_key) return -1;
        for (size_t first : words.repeats) {
            Ref word = Ref::steal(PySequence_GetItem(index_to_key.get(), static_cast<Py_ssize_t>(first)));
            if (!word || log(n_warning, duplicate_message, word.get()) < 0) return -1;
        }
    }
    return add_lifecycle_event(store, fname, binary);
}

}  // namespace

int remember_gensim(PyObject* keyed_vectors) noexcept {
    Ref keyedvectors = Ref::steal(PyImport_ImportModule("gensim.models.keyedvectors"));
    Ref utils = keyedvectors ? Ref::steal(PyImport_ImportModule("gensim.utils")) : Ref();
    Ref compression = utils ? Ref::steal(PyImport_ImportModule("smart_open.compression")) : Ref();
    if (!compression || keyedvectors_module.set(keyedvectors.copy()) < 0 || utils_module.set(utils.copy()) < 0 ||
        compression_module.set(compression.copy()) < 0)
        return -1;

    Ref parts = Ref::steal(PyList_New(0));
    if (!parts ||
        add_namespace_parts(keyedvectors.get(), reader_helpers, std::size(reader_helpers), parts.get()) < 0 ||
        add_namespace_parts(utils.get(), utils_helpers, std::size(utils_helpers), parts.get()) < 0 ||
        reader_originals.set(Ref::steal(PySequence_Tuple(parts.get()))) < 0)
        return -1;

    Ref methods = Ref::steal(PyList_New(0));
    if (!methods || !PyType_Check(keyed_vectors)) return -1;
    for (const char* name : store_methods) {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        PyObject* found = nullptr;
        if (!key || host::lookup_in_mro(reinterpret_cast<PyTypeObject*>(keyed_vectors), key.get(), found) <= 0)
            return -1;
        Ref part = Ref::steal(PyTuple_Pack(2, key.get(), found));
        if (!part || PyList_Append(methods.get(), part.get()) < 0) return -1;
    }
    if (store_originals.set(Ref::steal(PySequence_Tuple(methods.get()))) < 0) return -1;

    PyObject* own_reader = nullptr;
    Ref class_dict = Ref::steal(PyObject_GetAttrString(keyed_vectors, "__dict__"));
    if (!class_dict) return -1;
    own_reader = PyObject_GetItem(class_dict.get(), n_load_word2vec_format);
    if (!own_reader) return -1;
    Ref reader = Ref::steal(own_reader);
    if (own_reader_method.set(std::move(reader)) < 0) return -1;
    gensim_class.expect(keyed_vectors, n_load_word2vec_format, own_reader_method.get());

    PyObject* kv_dict = PyModule_GetDict(keyedvectors.get());
    if (float32_type.set(Ref::borrow(PyDict_GetItemString(kv_dict, "REAL"))) < 0 ||
        linalg_norm.set(module_attr("numpy.linalg", "norm")) < 0 || numpy_ones.set(module_attr("numpy", "ones")) < 0 ||
        numpy_errstate.set(module_attr("numpy", "errstate")) < 0 ||
        dtype_keyword.set(host::name_tuple({&n_dtype})) < 0 || binary_keyword.set(host::name_tuple({&n_binary})) < 0 ||
        axis_keyword.set(host::name_tuple({&n_axis})) < 0 ||
        all_keyword.set(host::name_tuple({&n_all})) < 0 ||
        lifecycle_keywords.set(host::name_tuple({&n_msg, &n_binary, &n_encoding})) < 0 ||
        ignore_text.set(Ref::steal(PyUnicode_InternFromString("ignore"))) < 0 ||
        utf8_text.set(Ref::steal(PyUnicode_InternFromString("utf8"))) < 0 ||
        lifecycle_event_name.set(Ref::steal(PyUnicode_InternFromString("load_word2vec_format"))) < 0 ||
        loading_message.set(Ref::steal(PyUnicode_FromString("loading projection weights from %s"))) < 0 ||
        duplicate_message.set(
            Ref::steal(PyUnicode_FromString("duplicate word '%s' in word2vec file, ignoring all but first"))) < 0)
        return -1;
    return 0;
}

int load(PyObject* keyed_vectors, PyObject* fname, PyObject* binary, const word2vec::Progress& progress,
         word2vec::Outcome* outcome, Ref& store, unsigned threads) {
        if (!PyBool_Check(binary)) return 0;  // gensim asks its truth once, at its own time
        const int stands = gensim_reader_stands(keyed_vectors);
        if (stands <= 0) return stands;
        Ref path;
        const int plain = plain_local_path(fname, path);
        if (plain <= 0) return plain;

        word2vec::File file;
        if (!file.open(PyBytes_AS_STRING(path.get()))) return 0;  // gensim's error, in its words
        Unlocked* unlocked = nullptr;  // while the file is read
        // Between pieces of the file: ^C ends a long load as it ends gensim's
        // loop, then the caller's own progress report.
        auto report_locked = [&](uint64_t done, uint64_t total) {
            if (PyErr_CheckSignals() < 0) return false;
            return progress ? progress(done, total) : true;
        };
        word2vec::Progress report = [&](uint64_t done, uint64_t total) {
            return unlocked ? unlocked->locked([&] { return report_locked(done, total); }) : report_locked(done, total);
        };
        word2vec::Reader reader(file, report, threads);
        word2vec::Header header;
        word2vec::Words words;
        word2vec::Outcome result = reader.read_header(header);
        Ref kept;
        if (result.stop == word2vec::Stop::none) {
            kept = new_store(keyed_vectors, header);
            if (!kept) {
                // Too large to allocate: gensim, trying the same, says so.
                if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
                PyErr_Clear();
                return 0;
            }
            host::BufferView matrix;
            const int viewed = view_matrix(kept.get(), header, matrix);
            if (viewed <= 0) return viewed;
            float* rows = static_cast<float*>(matrix.data());
            Unlocked released;
            unlocked = &released;
            result = binary == Py_True ? reader.read_binary(header, rows, words) : reader.read_text(header, rows, words);
            unlocked = nullptr;
        }
        if (outcome) *outcome = result;
        if (result.stop == word2vec::Stop::cancelled) return -1;
        if (result.stop != word2vec::Stop::none) return 0;
        if (finish_store(kept.get(), fname, binary, header, words) < 0) return -1;
        store = std::move(kept);
        return 1;
}

Ref gensim_load(PyObject* keyed_vectors, PyObject* fname, PyObject* binary) {
    PyObject* args[] = {keyed_vectors, fname, binary};
    return Ref::steal(PyObject_VectorcallMethod(n_load_word2vec_format, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                binary_keyword));
}

// ---- normalisation ---------------------------------------------------------------------

namespace {

// One row scaled in double, for the rows gensim's float32 norm cannot serve.
void scale_in_double(float* row, Py_ssize_t dim) noexcept {
    double sum = 0.0;
    for (Py_ssize_t k = 0; k < dim; ++k) sum += static_cast<double>(row[k]) * row[k];
    const double norm = std::sqrt(sum);
    if (norm == 0.0) return;
    for (Py_ssize_t k = 0; k < dim; ++k) row[k] = static_cast<float>(row[k] / norm);
}

// numpy.linalg.norm(rows, axis=1), as fill_norms takes it.
Ref block_norms(PyObject* vectors, Py_ssize_t begin, Py_ssize_t end) {
    Ref from = Ref::steal(PyLong_FromSsize_t(begin));
    Ref to = from ? Ref::steal(PyLong_FromSsize_t(end)) : Ref();
    Ref slice = to ? Ref::steal(PySlice_New(from.get(), to.get(), nullptr)) : Ref();
    Ref block = slice ? Ref::steal(PyObject_GetItem(vectors, slice.get())) : Ref();
    Ref one = block ? Ref::steal(PyLong_FromLong(1)) : Ref();
    if (!one) return {};
    PyObject* args[] = {block.get(), one.get()};
    return Ref::steal(PyObject_Vectorcall(linalg_norm, args, 1, axis_keyword));
}

// vectors /= norms[..., newaxis] for rows [begin, end), in float32 as NumPy divides.
int divide_block(float* matrix, Py_ssize_t dim, Py_ssize_t begin, Py_ssize_t end, PyObject* norms) {
    host::BufferView view;
    if (host::view_float32(norms, {end - begin}, false, "norms", view) < 0) return -1;
    const float* norm = static_cast<const float*>(view.data());
    for (Py_ssize_t r = begin; r < end; ++r) {
        float* row = matrix + r * dim;
        const float n = norm[r - begin];
        if (n > 0.0f && std::isfinite(n)) {
            for (Py_ssize_t k = 0; k < dim; ++k) row[k] = row[k] / n;
        } else {
            scale_in_double(row, dim);
        }
    }
    return 0;
}

int normalise_rows(PyObject* vectors, float* matrix, Py_ssize_t rows, Py_ssize_t dim) {
    // Squares that overflow float32 are expected for the rows scaled in double: no warning.
    PyObject* args[] = {ignore_text.get()};
    Ref quiet = Ref::steal(PyObject_Vectorcall(numpy_errstate, args, 0, all_keyword));
    Ref entered = quiet ? host::call_method(quiet.get(), n_enter) : Ref();
    if (!entered) return -1;
    // Blocks of about 1 MiB keep NumPy's temporaries small beside the matrix.
    const Py_ssize_t block_rows = std::max<Py_ssize_t>(1, (Py_ssize_t{1} << 20) / (4 * std::max<Py_ssize_t>(dim, 1)));
    int result = 0;
    for (Py_ssize_t begin = 0; begin < rows && result == 0; begin += block_rows) {
        const Py_ssize_t end = std::min(rows, begin + block_rows);
        Ref norms = block_norms(vectors, begin, end);
        result = norms ? divide_block(matrix, dim, begin, end, norms.get()) : -1;
    }
    // __exit__ runs with any error of the loop put aside
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Ref exited = host::call_method(quiet.get(), n_exit, Py_None, Py_None, Py_None);
    if (type) PyErr_Restore(type, value, traceback);
    return exited && result == 0 ? 0 : -1;
}

}  // namespace

int normalise(PyObject* store) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(store));
        int own = gensim_class.check(type);
        if (own > 0) own = store_methods_unchanged(Py_TYPE(store));
        if (own < 0) return -1;
        if (own) {
            Ref norms = Ref::steal(PyObject_GetAttr(store, n_norms));
            Ref vectors = norms ? Ref::steal(PyObject_GetAttr(store, n_vectors)) : Ref();
            if (!vectors) return -1;
            host::BufferView view;
            const int viewed = norms.get() == Py_None ? host::try_view_float32(vectors.get(), {-1, -1}, true, view) : 0;
            if (viewed < 0) return -1;
            if (viewed) {
                const Py_ssize_t rows = view.extent(0);
                if (normalise_rows(vectors.get(), static_cast<float*>(view.data()), rows, view.extent(1)) < 0)
                    return -1;
                view.release();
                Ref count = Ref::steal(PyLong_FromSsize_t(rows));
                PyObject* args[] = {count.get()};
                Ref ones = count ? Ref::steal(PyObject_Vectorcall(numpy_ones, args, 1, nullptr)) : Ref();
                return ones ? PyObject_SetAttr(store, n_norms, ones.get()) : -1;
            }
        }
        Ref done = host::call_method(store, n_unit_normalize_all);
        return done ? 0 : -1;
}

}  // namespace word2vec_store
