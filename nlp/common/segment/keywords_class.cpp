// class Keywords: jieba.analyse's TF-IDF and TextRank keyword extraction over
// a Segmenter (or the module's default one, as jieba.analyse works over
// jieba.dt). The words and tags come from the same walk as Segmenter.cut and
// Segmenter.tag; the ranking (keywords.cpp) runs with the interpreter lock
// released. This file converts arguments and results.
//
// What differs from jieba.analyse, by choice:
//   - withFlag gives (word, flag) tuples where jieba gives posseg.pair
//     objects: they unpack and compare the same way, as Segmenter.tag's do.
//   - stop_words is the constructor's: a path names a file whose lines are
//     added to jieba's defaults (as jieba's set_stop_words adds them); any
//     other iterable of str is the whole set (Keywords.STOP_WORDS holds
//     jieba's defaults, to extend).
//   - bytes text is read as UTF-8 only, as the Segmenter reads it.
#include "segment/keywords_class.hpp"

#include "segment/holder.hpp"
#include "segment/keywords.hpp"
#include "segment/dictionary.hpp"
#include "segment/module_functions.hpp"
#include "segment/tables.hpp"

#include "host/gil.hpp"
#include "host/host.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace segment {

using host::Ref;

namespace {

host::Name n_segmenter{"segmenter"};
host::Name n_idf_path{"idf_path"};
host::Name n_stop_words{"stop_words"};
host::Name n_idf{"_idf"};
host::Name n_stop_table{"_stop_table"};
host::Name n_default_idf{"_default_idf"};
host::Name n_dict{"__dict__"};

host::Static importlib_util;

constexpr const char* idf_capsule_name = "qanto.nlp.common.segment.IdfTable";
constexpr const char* stop_capsule_name = "qanto.nlp.common.segment.StopWords";

// jieba.analyse's KeywordExtractor.STOP_WORDS.
constexpr const char* default_stop_words[] = {
    "the", "of",  "is",   "and",  "to",   "in",   "that", "we", "for", "an",   "are", "by",  "be", "as",  "on", "with",
    "can", "if",  "from", "which", "you", "it",   "this", "then", "at", "have", "all", "not", "one", "has", "or",
};

// ---- arguments -----------------------------------------------------------------------

// jieba returns tags[:topK] when topK is true and every tag otherwise; `all`
// is set for the latter, `stop` holds the slice's end for the former.
int top_argument(PyObject* top, bool& all, Py_ssize_t& stop) {
    bool given = false;
    if (truth(top, given) < 0) return -1;
    all = !given;
    if (all) return 0;
    if (!PyIndex_Check(top)) {
        PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        return -1;
    }
    Ref index = Ref::steal(PyNumber_Index(top));
    if (!index) return -1;
    stop = PyNumber_AsSsize_t(index.get(), nullptr);  // clipped, as a slice clips it
    return stop == -1 && PyErr_Occurred() ? -1 : 0;
}

size_t slice_end(bool all, Py_ssize_t stop, size_t size) {
    const auto n = static_cast<Py_ssize_t>(size);
    if (all) return size;
    if (stop < 0) stop = std::max<Py_ssize_t>(stop + n, 0);
    return static_cast<size_t>(std::min(stop, n));
}

// A path argument as bytes for the file system; empty with an exception set.
Ref encoded_path(PyObject* path, Ref& fs_path) {
    fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path) return {};
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fs_path.get(), &encoded)) return {};
    return Ref::steal(encoded);
}

int read_whole(PyObject* path, std::string& content, Ref& fs_path) {
    Ref encoded = encoded_path(path, fs_path);
    if (!encoded) return -1;
    bool read_ok;
    {
        host::ReleasedGil released;
        read_ok = read_file(PyBytes_AS_STRING(encoded.get()), content);
    }
    if (!read_ok) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path.get());
        return -1;
    }
    return 0;
}

// ---- the idf table -------------------------------------------------------------------

void free_idf(PyObject* capsule) { delete static_cast<IdfTable*>(PyCapsule_GetPointer(capsule, idf_capsule_name)); }

// A list of floats, made from `values`.
Ref float_list(const std::vector<double>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return {};
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (!value) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

// jieba's sorted(values)[len // 2] where a value is NaN: no order is total
// then, and only the same sort gives the same middle.
int python_median(IdfTable& table) {
    Ref values = float_list(table.values());
    if (!values || PyList_Sort(values.get()) < 0) return -1;
    table.set_median(PyFloat_AS_DOUBLE(PyList_GET_ITEM(values.get(), PyList_GET_SIZE(values.get()) / 2)));
    return 0;
}

// A capsule owning the idf table of the file at `path`, read as jieba's IDFLoader reads it.
Ref load_idf(PyObject* path) {
    Ref fs_path;
    std::string content;
    if (read_whole(path, content, fs_path) < 0) return {};
    Text chars;
    std::vector<IdfLine> lines;
    size_t bad_line = 0;
    IdfError error;
    {
        host::ReleasedGil released;
        error = split_idf(content, chars, lines, bad_line);
    }
    if (error == IdfError::NotUtf8) {
        PyErr_Format(PyExc_ValueError, "idf file %S must be utf-8", fs_path.get());
        return {};
    }
    if (error == IdfError::BadLine) {
        PyErr_Format(PyExc_ValueError, "idf file %S, line %zu: not 'word value'", fs_path.get(), bad_line + 1);
        return {};
    }
    // The values in any other notation are float()'s, as jieba reads every one.
    for (IdfLine& line : lines) {
        if (line.parsed) continue;
        Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data() + line.value_start,
                                                        static_cast<Py_ssize_t>(line.value_length)));
        if (!text) return {};
        Ref number = Ref::steal(PyFloat_FromString(text.get()));
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "idf file %S, line %zu: the value %R is not a number", fs_path.get(),
                         line.number, text.get());
            return {};
        }
        line.value = PyFloat_AS_DOUBLE(number.get());
    }
    auto table = std::make_unique<IdfTable>();
    bool filled;
    {
        host::ReleasedGil released;
        for (const IdfLine& line : lines) table->add(chars.data() + line.word_start, line.word_length, line.value);
        filled = table->finish();
    }
    if (!filled) {
        PyErr_Format(PyExc_ValueError, "idf file %S has no word", fs_path.get());
        return {};
    }
    if (table->has_nan() && python_median(*table) < 0) return {};
    Ref capsule = Ref::steal(PyCapsule_New(table.get(), idf_capsule_name, free_idf));
    if (capsule) table.release();
    return capsule;
}

// jieba's own idf.txt, read once per module and shared by every Keywords that uses it.
Ref default_idf(PyObject* module) {
    Ref current = Ref::steal(PyObject_GetAttr(module, n_default_idf));
    if (!current || current.get() != Py_None) return current;
    Ref directory = find_jieba_directory(importlib_util);
    if (!directory) return {};
    Ref path = Ref::steal(PyUnicode_FromFormat("%U/analyse/idf.txt", directory.get()));
    if (!path) return {};
    Ref made = load_idf(path.get());
    if (!made) return {};
    // The read let other threads run: one of them may have finished first.
    current = Ref::steal(PyObject_GetAttr(module, n_default_idf));
    if (!current || current.get() != Py_None) return current;
    if (PyObject_SetAttr(module, n_default_idf, made.get()) < 0) return {};
    return made;
}

// ---- stop words ----------------------------------------------------------------------

void free_stop_words(PyObject* capsule) {
    delete static_cast<StopWords*>(PyCapsule_GetPointer(capsule, stop_capsule_name));
}

void add_defaults(StopWords& words) {
    for (const char* word : default_stop_words) {
        Text text;
        for (const char* c = word; *c; ++c) text.push_back(static_cast<Char>(*c));
        words.add(std::move(text));
    }
}

bool is_path(PyObject* obj) {
    return PyUnicode_Check(obj) || PyBytes_Check(obj) || PyObject_HasAttrString(obj, "__fspath__");
}

// In place of the decoder's error: which file, and which line.
void raise_stop_words_not_utf8(PyObject* path, const std::string& content) {
    PyErr_Clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    Text scratch;
    size_t line = 1;
    for (size_t at = 0; at < content.size(); ++line) {
        size_t stop = content.find('\n', at);
        if (stop == std::string::npos) stop = content.size();
        if (!decode_utf8(bytes + at, stop - at, scratch)) break;
        at = stop + 1;
    }
    PyErr_Format(PyExc_ValueError, "stop words file %S must be utf-8 (line %zu is not)", path, line);
}

// The stop words and what the instance keeps of the argument (for pickling):
// None, the path, or a frozenset of the words.
Ref load_stop_words(PyObject* arg, Ref& kept) {
    auto words = std::make_unique<StopWords>();
    if (arg == Py_None) {
        add_defaults(*words);
        kept = host::none();
    } else if (is_path(arg)) {
        // jieba's set_stop_words: every line of the file, as it is, added to the defaults.
        add_defaults(*words);
        Ref fs_path;
        std::string content;
        if (read_whole(arg, content, fs_path) < 0) return {};
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), nullptr));
        if (!text) {
            if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_stop_words_not_utf8(fs_path.get(), content);
            return {};
        }
        Ref lines = Ref::steal(PyUnicode_Splitlines(text.get(), 0));
        if (!lines) return {};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i)
            words->add(code_points(PyList_GET_ITEM(lines.get(), i)));
        kept = Ref::borrow(arg);
    } else {
        kept = Ref::steal(PyFrozenSet_New(arg));
        if (!kept) return {};
        Ref iterator = Ref::steal(PyObject_GetIter(kept.get()));
        if (!iterator) return {};
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            if (!PyUnicode_Check(item.get())) {
                PyErr_Format(PyExc_TypeError, "a stop word must be a str, not %.200s", Py_TYPE(item.get())->tp_name);
                return {};
            }
            words->add(code_points(item.get()));
        }
        if (PyErr_Occurred()) return {};
    }
    Ref capsule = Ref::steal(PyCapsule_New(words.get(), stop_capsule_name, free_stop_words));
    if (capsule) words.release();
    return capsule;
}

// ---- ranking -------------------------------------------------------------------------

// jieba's sorted(weights, reverse=True) over keywords in its dict's order when
// a weight is NaN: no order is total then, and only the same sort, comparing
// the same floats, puts them alike.
int sort_as_python(std::vector<Keyword>& ranked) {
    std::vector<double> weights;
    weights.reserve(ranked.size());
    for (const Keyword& keyword : ranked) weights.push_back(keyword.weight);
    Ref keys = float_list(weights);
    if (!keys) return -1;
    Ref order = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ranked.size())));
    if (!order) return -1;
    for (size_t i = 0; i < ranked.size(); ++i) {
        PyObject* index = PyLong_FromSize_t(i);
        if (!index) return -1;
        PyList_SET_ITEM(order.get(), static_cast<Py_ssize_t>(i), index);
    }
    Ref key = Ref::steal(PyObject_GetAttrString(keys.get(), "__getitem__"));
    if (!key) return -1;
    Ref sort = Ref::steal(PyObject_GetAttrString(order.get(), "sort"));
    if (!sort) return -1;
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref options = Ref::steal(Py_BuildValue("{s:O,s:O}", "key", key.get(), "reverse", Py_True));
    if (!no_args || !options) return -1;
    Ref sorted = Ref::steal(PyObject_Call(sort.get(), no_args.get(), options.get()));
    if (!sorted) return -1;
    std::vector<Keyword> in_order;
    in_order.reserve(ranked.size());
    // The list holds the indexes it was made with, moved around: each is read back as it was made.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); ++i)
        in_order.push_back(ranked[PyLong_AsSize_t(PyList_GET_ITEM(order.get(), i))]);
    ranked = std::move(in_order);
    return 0;
}

template <typename T>
T* capsule_of(PyObject* self, PyObject* name, const char* capsule_name, Ref& keep) {
    keep = Ref::steal(PyObject_GetAttr(self, name));
    if (!keep) return nullptr;
    if (!PyCapsule_IsValid(keep.get(), capsule_name)) {
        PyErr_Format(PyExc_TypeError, "Keywords.%U is not this module's", name);
        return nullptr;
    }
    return static_cast<T*>(PyCapsule_GetPointer(keep.get(), capsule_name));
}

// The segmenter whose words are ranked: the instance's, or the module's default one.
Ref segmenter_of(PyObject* self, PyObject* module) {
    Ref segmenter = Ref::steal(PyObject_GetAttr(self, n_segmenter));
    if (!segmenter || segmenter.get() != Py_None) return segmenter;
    return shared_segmenter(module);
}

// Per tag number, whether the tag is in `allowed` (a frozenset).
int tag_filter(Holder& holder, PyObject* allowed, std::vector<uint8_t>& flags) {
    if (holder.publish_tags() < 0) return -1;
    flags.assign(holder.tag_objects.size(), 0);
    for (size_t i = 0; i < flags.size(); ++i) {
        const int found = PySet_Contains(allowed, holder.tag_objects[i]);
        if (found < 0) return -1;
        flags[i] = static_cast<uint8_t>(found);
    }
    return 0;
}

enum class Method { TfIdf, TextRank };

struct Request {
    Method method;
    PyObject* self;
    PyObject* module;
    PyObject* sentence;
    PyObject* top;
    PyObject* with_weight;
    PyObject* allow_pos;
    PyObject* with_flag;
};

PyObject* extract(const Request& request) {
    Ref segmenter = segmenter_of(request.self, request.module);
    if (!segmenter) return nullptr;
    Ref keep_lexicon;
    Holder* holder = holder_of(segmenter.get(), keep_lexicon);
    if (!holder) return nullptr;
    Ref keep_stop;
    auto* stop_words = capsule_of<StopWords>(request.self, n_stop_table, stop_capsule_name, keep_stop);
    if (!stop_words) return nullptr;
    Ref keep_idf;
    IdfTable* idf = nullptr;
    if (request.method == Method::TfIdf) {
        idf = capsule_of<IdfTable>(request.self, n_idf, idf_capsule_name, keep_idf);
        if (!idf) return nullptr;
    }
    Ref text = text_argument(request.sentence, "sentence");
    if (!text) return nullptr;
    bool all = true, with_weight = false, with_flag = false, pos_given = false;
    Py_ssize_t stop = 0;
    if (top_argument(request.top, all, stop) < 0 || truth(request.with_weight, with_weight) < 0 ||
        truth(request.allow_pos, pos_given) < 0 || truth(request.with_flag, with_flag) < 0)
        return nullptr;
    // TextRank filters by frozenset(allowPOS) even when it is empty (then nothing passes).
    const bool tagged = request.method == Method::TextRank || pos_given;
    Ref allowed;
    if (tagged) {
        allowed = Ref::steal(PyFrozenSet_New(request.allow_pos));
        if (!allowed) return nullptr;
    }
    const bool by_tag = pos_given && with_flag;

    Segmented walked(*holder);
    // The ranking reads the words' code points.
    if (walked.run(text.get(), Walk::Accurate, tagged ? Flavor::Tag : Flavor::Cut, true, true) < 0)
        return nullptr;
    const std::vector<Char>& chars = walked.chars();
    const std::vector<Piece>& pieces = walked.pieces();
    // The walk published every tag it can give before it ran: the filter,
    // made with the interpreter lock, covers them all.
    std::vector<uint8_t> flags;
    if (tagged && tag_filter(*holder, allowed.get(), flags) < 0) return nullptr;
    std::vector<Keyword> ranked;
    const auto rank = [&] {
        const TagFilter filter{tagged ? flags.data() : nullptr, flags.size()};
        ranked = request.method == Method::TfIdf
                     ? rank_tfidf(chars.data(), pieces, *idf, *stop_words, filter, by_tag)
                     : rank_textrank(chars.data(), pieces, *stop_words, filter, by_tag);
    };
    // As the walk: a short text is ranked sooner than the interpreter lock is handed over and back.
    if (static_cast<Py_ssize_t>(chars.size()) < release_threshold) {
        rank();
    } else {
        host::ReleasedGil released;
        rank();
    }
    const auto is_nan = [](const Keyword& keyword) { return std::isnan(keyword.weight); };
    if (request.method == Method::TfIdf && std::any_of(ranked.begin(), ranked.end(), is_nan) &&
        sort_as_python(ranked) < 0)
        return nullptr;

    const size_t size = slice_end(all, stop, ranked.size());
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!result) return nullptr;
    for (size_t i = 0; i < size; ++i) {
        const Piece& piece = pieces[ranked[i].piece];
        Ref item = Ref::steal(word_object(*holder, text.get(), walked, piece));
        if (!item) return nullptr;
        if (by_tag) {
            item = Ref::steal(PyTuple_Pack(2, item.get(), holder->tag_objects[static_cast<size_t>(piece.tag)]));
            if (!item) return nullptr;
        }
        if (with_weight) {
            Ref weight = Ref::steal(PyFloat_FromDouble(ranked[i].weight));
            if (!weight) return nullptr;
            item = Ref::steal(PyTuple_Pack(2, item.get(), weight.get()));
            if (!item) return nullptr;
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return result.release();
}

// ---- the class -----------------------------------------------------------------------

PyObject* keywords_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* segmenter = argv[1];
    PyObject* idf_path = argv[2];
    if (segmenter != Py_None) {
        Ref keep;
        if (!holder_of(segmenter, keep)) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "segmenter must be a Segmenter or None, not %.200s",
                         Py_TYPE(segmenter)->tp_name);
            return nullptr;
        }
    }
    Ref idf = idf_path == Py_None ? default_idf(fn.module_object) : load_idf(idf_path);
    if (!idf) return nullptr;
    Ref kept_stop_words;
    Ref stop_table = load_stop_words(argv[3], kept_stop_words);
    if (!stop_table) return nullptr;
    if (PyObject_SetAttr(self, n_segmenter, segmenter) < 0 || PyObject_SetAttr(self, n_idf_path, idf_path) < 0 ||
        PyObject_SetAttr(self, n_stop_words, kept_stop_words.get()) < 0 ||
        PyObject_SetAttr(self, n_idf, idf.get()) < 0 || PyObject_SetAttr(self, n_stop_table, stop_table.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* keywords_extract_tags(host::Function& fn, PyObject* const* argv) {
    return extract({Method::TfIdf, argv[0], fn.module_object, argv[1], argv[2], argv[3], argv[4], argv[5]});
}

PyObject* keywords_textrank(host::Function& fn, PyObject* const* argv) {
    return extract({Method::TextRank, argv[0], fn.module_object, argv[1], argv[2], argv[3], argv[4], argv[5]});
}

// The tables are native memory behind capsules, which do not pickle: a
// Keywords pickles by recipe, its class called with its arguments (the files
// read again where it is unpickled), then the rest of its instance dictionary.
PyObject* keywords_reduce(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref args = Ref::steal(PyTuple_New(3));
    if (!args) return nullptr;
    PyObject* names[] = {n_segmenter, n_idf_path, n_stop_words};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* value = PyObject_GetAttr(self, names[i]);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(args.get(), i, value);
    }
    Ref dict = Ref::steal(PyObject_GetAttr(self, n_dict));
    if (!dict) return nullptr;
    if (!PyDict_Check(dict.get())) {
        PyErr_SetString(PyExc_TypeError, "Keywords.__dict__ is not a dict");
        return nullptr;
    }
    Ref state = Ref::steal(PyDict_Copy(dict.get()));
    if (!state) return nullptr;
    for (PyObject* name : {n_segmenter.get(), n_idf_path.get(), n_stop_words.get(), n_idf.get(), n_stop_table.get()}) {
        const int has = PyDict_Contains(state.get(), name);
        if (has < 0 || (has && PyDict_DelItem(state.get(), name) < 0)) return nullptr;
    }
    if (PyDict_GET_SIZE(state.get()) == 0)
        return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
    return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
}

Ref stop_words_constant() {
    Ref words = Ref::steal(PyList_New(0));
    if (!words) return {};
    for (const char* word : default_stop_words) {
        Ref text = Ref::steal(PyUnicode_FromString(word));
        if (!text || PyList_Append(words.get(), text.get()) < 0) return {};
    }
    return Ref::steal(PyFrozenSet_New(words.get()));
}

Ref textrank_pos() {
    return Ref::steal(Py_BuildValue("(ssss)", "ns", "n", "vn", "v"));
}

Ref keywords_class(PyObject* module) {
    host::Def init("__init__", keywords_init);
    init.doc("segmenter: a Segmenter, or None for the module's default one (the one lcut and add_word use). "
             "idf_path: an idf file ('word value' per line), or None for jieba's own. stop_words: None for jieba's "
             "defaults (STOP_WORDS); a path of a file whose lines are added to them, as jieba's set_stop_words "
             "does; or an iterable of str, the whole set.")
        .arg("self")
        .opt("segmenter", host::none(), host::any(), "Optional[Segmenter]")
        .opt("idf_path", host::none(), host::any(), "Union[str, os.PathLike[str], None]")
        .opt("stop_words", host::none(), host::any(), "Union[str, os.PathLike[str], Iterable[str], None]");

    const auto common = [](host::Def& def, Ref allow_pos) -> host::Def& {
        return def.arg("self")
            .arg("sentence", host::any(), "Union[str, bytes]")
            .opt("topK", Ref::steal(PyLong_FromLong(20)), host::any(), "Optional[int]")
            .opt("withWeight", Ref::borrow(Py_False), host::any(), "bool")
            .opt("allowPOS", std::move(allow_pos), host::any(), "Iterable[str]")
            .opt("withFlag", Ref::borrow(Py_False), host::any(), "bool")
            .returns("List[Any]");
    };
    host::Def extract_tags("extract_tags", keywords_extract_tags);
    common(extract_tags.doc("jieba.analyse's TF-IDF keywords of sentence, best first: words, (word, weight) with "
                            "withWeight; with allowPOS only words so tagged, and withFlag gives (word, flag) "
                            "in place of each word. topK None or 0: all of them."),
           Ref::steal(PyTuple_New(0)));
    host::Def textrank("textrank", keywords_textrank);
    common(textrank.doc("jieba.analyse's TextRank keywords of sentence, best first, over the words tagged with "
                        "allowPOS: words, (word, weight) with withWeight, (word, flag) in place of each word with "
                        "withFlag. topK None or 0: all of them."),
           textrank_pos());

    host::Def reduce("__reduce__", keywords_reduce);
    reduce.arg("self");

    host::ClassBuilder keywords(module, "Keywords");
    keywords
        .doc("Keywords of a text as jieba.analyse extracts them (TF-IDF and TextRank), word for word, weight for "
             "weight and in the same order, over a Segmenter's words and tags.")
        .attr("STOP_WORDS", stop_words_constant())
        .method(init)
        .method(extract_tags)
        .method(textrank)
        .method(reduce);
    return keywords.build();
}

}  // namespace

int add_keywords_class(PyObject* module) {
    if (importlib_util.set(Ref::steal(PyImport_ImportModule("importlib.util"))) < 0) return -1;
    if (host::add(module, "_default_idf", host::none()) < 0) return -1;
    return host::add(module, "Keywords", keywords_class(module));
}

}  // namespace segment
