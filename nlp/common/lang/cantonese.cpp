// qanto.nlp.common.lang.cantonese: rewrites Cantonese text as Mandarin word by
// word: the text is segmented, every segment is turned into simplified
// characters, and segments found in a pair dictionary are replaced.
//
// Segmentation is by far the slowest step and belongs to cantoseg; the
// module's own work is kept to a small share of each call. What needs no
// Python (how a line of the pair file splits, which segments of a call are the
// same word) is the engine's (cantonese_engine.hpp); this file makes the calls
// into Python, and says when a call may read the instance once.
#include "cantonese_engine.hpp"
#include "host/host.hpp"
#include "shared/names.hpp"

#include <vector>

namespace {

using namespace package::names;

using host::Ref;

host::Name n_logging{"logging"};
host::Name n_os{"os"};
host::Name n_cantoseg{"cantoseg"};
host::Name n_opencc{"opencc"};
host::Name n_path{"path"};
host::Name n_environ{"environ"};
host::Name n_isabs{"isabs"};
host::Name n_expanduser{"expanduser"};
host::Name n_makedirs{"makedirs"};
host::Name n_mkdtemp{"mkdtemp"};
host::Name n_exist_ok{"exist_ok"};
host::Name n_prefix{"prefix"};
host::Name n_dt{"dt"};
host::Name n_tmp_dir{"tmp_dir"};
host::Name n_cache_file{"cache_file"};
host::Name n_default_logger{"default_logger"};
host::Name n_level{"level"};
host::Name n_setLevel{"setLevel"};
host::Name n_WARNING{"WARNING"};
host::Name n_INFO{"INFO"};
host::Name n_format{"format"};
host::Name n_basicConfig{"basicConfig"};
host::Name n_getLogger{"getLogger"};
host::Name n_file{"__file__"};
host::Name n_abspath{"abspath"};
host::Name n_dirname{"dirname"};
host::Name n_join{"join"};
host::Name n_open{"open"};
host::Name n_encoding{"encoding"};
host::Name n_strip{"strip"};
host::Name n_Cantonese{"Cantonese"};
host::Name n_SEPERATOR{"SEPERATOR"};
host::Name n_converter{"converter"};
host::Name n_c2m{"_c2m"};
host::Name n_load{"_load"};
host::Name n_logger{"logger"};
host::Name n_info{"info"};
host::Name n_cut{"cut"};
host::Name n_segmenter{"_segmenter"};

constexpr const char log_format[] = "[%(asctime)s] [%(levelname)s] [%(name)s:%(lineno)s] %(message)s";
constexpr Py_UCS4 byte_order_mark = 0xFEFF;

host::Static own_converter;  // the converter made with the class
host::Static own_convert;    // OpenCC.convert as the class defined it
// converter.convert, while it is OpenCC's own.
host::OwnMethod own_converts{n_convert};
// A class whose instances read self.converter and self._c2m the generic way,
// with nothing on the class that runs code when they are read.
host::Defined plain_translators{host::Defined::generic_getattr};
host::Static read_mode;      // "r"
host::Static utf8;           // "UTF-8"
host::Static data_dir;       // "data"
host::Static dict_name;      // "c2m.tsv"
host::Static encoding_keyword;  // ("encoding",)
host::Static empty_text;
host::Static cantoseg_cut;        // cantoseg.cut as imported: while it is still there, segmentation is native
host::Static cantoseg_dictionary;  // the merged dictionary cantoseg segments with
host::Static segmenter_class;      // qanto.nlp.common.segment.Segmenter

// ---- small call helpers -------------------------------------------------------

Ref text(const char* value) { return Ref::steal(PyUnicode_FromString(value)); }

Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// `name` as a function body would find it: the module's globals, then the builtins.
Ref global_or_builtin(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return host::global(PyEval_GetBuiltins(), name);
}

// ---- jieba's cache ----------------------------------------------------------------

// $XDG_CACHE_HOME/qanto-nlp-common, else ~/.cache/qanto-nlp-common; None
// when no absolute per-user path can be named (no home directory).
Ref user_cache_dir(PyObject* os) {
    Ref path = attr(os, n_path);
    Ref environ = attr(os, n_environ);
    if (!path || !environ) return {};
    Ref key = text("XDG_CACHE_HOME");
    if (!key) return {};
    Ref base = host::call_method(environ.get(), n_get, key.get());
    if (!base) return {};
    bool absolute = false;
    if (PyUnicode_Check(base.get()) && PyUnicode_GetLength(base.get()) > 0) {
        Ref verdict = host::call_method(path.get(), n_isabs, base.get());
        if (!verdict || host::truth(verdict.get(), absolute) < 0) return {};
    }
    if (!absolute) {
        Ref home_cache = text("~/.cache");
        if (!home_cache) return {};
        base = host::call_method(path.get(), n_expanduser, home_cache.get());
        if (!base) return {};
    }
    Ref name = text("qanto-nlp-common");
    if (!name) return {};
    Ref dir = host::call_method(path.get(), n_join, base.get(), name.get());
    if (!dir) return {};
    Ref verdict = host::call_method(path.get(), n_isabs, dir.get());
    if (!verdict || host::truth(verdict.get(), absolute) < 0) return {};
    if (!absolute) return Ref::borrow(Py_None);
    return dir;
}

// os.makedirs(dir, 0o700, exist_ok=True); 1 when the directory is there, 0 when
// it could not be made (the OSError is cleared), -1 on any other error.
int make_private_dir(PyObject* os, PyObject* dir) {
    Ref makedirs = attr(os, n_makedirs);
    Ref mode = Ref::steal(PyLong_FromLong(0700));
    Ref keywords = host::name_tuple({&n_exist_ok});
    if (!makedirs || !mode || !keywords) return -1;
    PyObject* args[] = {dir, mode.get(), Py_True};
    Ref done = Ref::steal(PyObject_Vectorcall(makedirs.get(), args, 2, keywords.get()));
    if (done) return 1;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
    PyErr_Clear();
    return 0;
}

// A directory of this process's own, for when no per-user one can be made;
// None when there is no writable temporary directory either.
Ref private_temp_dir() {
    Ref tempfile = Ref::steal(PyImport_ImportModule("tempfile"));
    if (!tempfile) return {};
    Ref mkdtemp = attr(tempfile.get(), n_mkdtemp);
    Ref prefix = text("qanto-jieba-");
    Ref keywords = host::name_tuple({&n_prefix});
    if (!mkdtemp || !prefix || !keywords) return {};
    PyObject* args[] = {prefix.get()};
    Ref dir = Ref::steal(PyObject_Vectorcall(mkdtemp.get(), args, 0, keywords.get()));
    if (dir || !PyErr_ExceptionMatches(PyExc_OSError)) return dir;
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

// cantoseg builds its dictionary into jieba's default tokenizer at import and
// jieba caches it, by default in the shared temporary directory, from where
// it is read back with marshal. The cache goes to a per-user directory
// instead, unless the application chose a place for it already.
int point_jieba_cache_at_user_dir(PyObject* os) {
    Ref jieba = Ref::steal(PyImport_ImportModule("jieba"));
    if (!jieba) return -1;
    Ref tokenizer = attr(jieba.get(), n_dt);
    if (!tokenizer) return -1;
    Ref tmp_dir = attr(tokenizer.get(), n_tmp_dir);
    Ref cache_file = attr(tokenizer.get(), n_cache_file);
    if (!tmp_dir || !cache_file) return -1;
    if (tmp_dir.get() != Py_None || cache_file.get() != Py_None) return 0;

    Ref dir = user_cache_dir(os);
    if (!dir) return -1;
    int ready = 0;
    if (dir.get() != Py_None && (ready = make_private_dir(os, dir.get())) < 0) return -1;
    if (!ready) {
        dir = private_temp_dir();
        if (!dir) return -1;
    }
    // With no directory at all jieba is left as it is: it cannot write a cache either.
    if (dir.get() == Py_None) return 0;
    return PyObject_SetAttr(tokenizer.get(), n_tmp_dir, dir.get());
}

// cantoseg sets jieba's own logger to INFO; it is kept to warnings and above.
int quiet_jieba_logger(PyObject* logging) {
    Ref jieba = Ref::steal(PyImport_ImportModule("jieba"));
    if (!jieba) return -1;
    Ref jieba_logger = attr(jieba.get(), n_default_logger);
    Ref warning = attr(logging, n_WARNING);
    if (!jieba_logger || !warning) return -1;
    Ref level = attr(jieba_logger.get(), n_level);
    if (!level) return -1;
    const int below = PyObject_RichCompareBool(level.get(), warning.get(), Py_LT);
    if (below <= 0) return below;
    Ref done = host::call_method(jieba_logger.get(), n_setLevel, warning.get());
    return done ? 0 : -1;
}

// ---- segmentation -------------------------------------------------------------------

// cantoseg.cut is jieba's part-of-speech cut over cantoseg's merged
// dictionary; a Segmenter over the same file gives the same words natively.
// It is made on first use (loading takes a fraction of a second) and kept as
// the module global _segmenter.
Ref native_segmenter(PyObject* globals) {
    PyObject* found = PyDict_GetItemWithError(globals, n_segmenter);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    Ref segmenter = host::call(segmenter_class.get(), cantoseg_dictionary.get());
    if (!segmenter || PyDict_SetItem(globals, n_segmenter, segmenter.get()) < 0) return {};
    return segmenter;
}

// [word for word, tag in pairs]
Ref words_of(PyObject* pairs) {
    if (!PyList_CheckExact(pairs)) {
        PyErr_SetString(PyExc_TypeError, "Segmenter.tag did not return a list");
        return {};
    }
    return host::map_to_list(pairs, [](PyObject* pair) {
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) return Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        PyErr_SetString(PyExc_TypeError, "Segmenter.tag did not return (word, tag) pairs");
        return Ref();
    });
}

// The one place the segmenter is called: cantoseg.cut(text), natively while
// cut is still cantoseg's own function.
Ref segment(PyObject* globals, PyObject* text) {
    Ref cantoseg = host::global(globals, n_cantoseg);
    if (!cantoseg) return {};
    Ref cut = attr(cantoseg.get(), n_cut);
    if (!cut) return {};
    if (cut.get() != cantoseg_cut.get() || !PyUnicode_CheckExact(text)) return host::call(cut.get(), text);
    Ref segmenter = native_segmenter(globals);
    if (!segmenter) return {};
    Ref pairs = host::call_method(segmenter.get(), n_tag, text);
    if (!pairs) return {};
    return words_of(pairs.get());
}

// Remembers cantoseg's own cut and dictionary, and the native Segmenter.
int prepare_native_segmentation(PyObject* module, PyObject* os) {
    PyObject* globals = PyModule_GetDict(module);
    Ref cantoseg = host::global(globals, n_cantoseg);
    if (!cantoseg) return -1;
    if (cantoseg_cut.set(attr(cantoseg.get(), n_cut)) < 0) return -1;
    Ref file = attr(cantoseg.get(), n_file);
    Ref path = file ? attr(os, n_path) : Ref();
    if (!path) return -1;
    Ref directory = host::call_method(path.get(), n_dirname, file.get());
    Ref name = directory ? text("merged_dict.txt") : Ref();
    if (!name) return -1;
    if (cantoseg_dictionary.set(host::call_method(path.get(), n_join, directory.get(), name.get())) < 0) return -1;
    Ref segment_module = Ref::steal(PyImport_ImportModule("qanto.nlp.common.segment"));
    if (!segment_module) return -1;
    return segmenter_class.set(Ref::steal(PyObject_GetAttrString(segment_module.get(), "Segmenter")));
}

// ---- translation ---------------------------------------------------------------------

// A ready str as the engine reads it, in place: the str must outlive the Text.
cantonese::Text text_of(PyObject* str) noexcept {
    return {PyUnicode_DATA(str), static_cast<unsigned>(PyUnicode_KIND(str)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(str))};
}

// The exact str segments of one call, numbered by the engine so that the steps
// of a segment run once for all its repeats: the first segment of each number
// is held (the engine reads its text in place) with what its steps gave.
class Repeats {
public:
    // The number of `word`, an exact str, into `number`; 1 when it is the first
    // of its text, 0 when its steps have run, -1 with an exception set.
    int number(PyObject* word, size_t& number) {
        if (host::ready(word) < 0) return -1;
        const auto found = numbers_.number(text_of(word));
        number = found.number;
        if (!found.first) return 0;
        words_.push_back(Ref::borrow(word));
        results_.emplace_back();
        return 1;
    }
    size_t count() const noexcept { return words_.size(); }
    PyObject* word(size_t number) const noexcept { return words_[number].get(); }
    Ref& result(size_t number) noexcept { return results_[number]; }

private:
    cantonese::WordNumbers numbers_;
    std::vector<Ref> words_;    // by number
    std::vector<Ref> results_;  // by number
};

// pairs[word] when `word in pairs`, else word itself.
Ref look_up(PyObject* pairs, Ref word) {
    if (PyDict_CheckExact(pairs)) {
        PyObject* found = PyDict_GetItemWithError(pairs, word.get());
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
        return word;
    }
    const int present = PySequence_Contains(pairs, word.get());
    if (present < 0) return {};
    if (!present) return word;
    return Ref::steal(PyObject_GetItem(pairs, word.get()));
}

// self.converter.convert(word). While the converter is still the class's own
// OpenCC object, each distinct segment of one call is converted once: the
// conversion is a pure function of the text, and Cantonese text repeats its
// particles. Any other converter is called for every segment.
class SegmentConverter {
public:
    explicit SegmentConverter(PyObject* self) : self_(self) {}

    Ref convert(PyObject* word) {
        Ref converter = attr(self_, n_converter);
        if (!converter) return {};
        // Another converter is called as a method call would: no bound method is made.
        if (converter.get() != own_converter.get()) return host::call_method(converter.get(), n_convert, word);
        Ref convert;
        const int own = own_converts.read(converter.get(), convert);
        if (own < 0) return {};
        if (!own || !PyUnicode_CheckExact(word)) return host::call(convert.get(), word);
        size_t number = 0;
        const int first = repeats_.number(word, number);
        if (first < 0) return {};
        if (first) repeats_.result(number) = host::call(convert.get(), word);
        return repeats_.result(number).copy();
    }

private:
    PyObject* self_;
    Repeats repeats_;
};

// The loop as written: self.converter and self._c2m are read for every segment,
// since a converter of the application may change either while it runs.
Ref translate_each(PyObject* self, PyObject* segments) {
    SegmentConverter converter(self);
    Ref pieces = host::map_to_list(segments, [&](PyObject* word) {
        Ref converted = converter.convert(word);
        if (!converted) return Ref();
        Ref pairs = attr(self, n_c2m);
        return pairs ? look_up(pairs.get(), std::move(converted)) : Ref();
    });
    return pieces ? Ref::steal(PyUnicode_Join(empty_text, pieces.get())) : Ref();
}

struct PlainPlan {
    Ref convert;  // the own converter's bound convert
    Ref pairs;    // self._c2m, an exact dict
};

// Whether the call can read self.converter and self._c2m once: nothing the
// loop runs can then be code of the application. That holds for a plain
// instance with the class's own converter and a dict of pairs: the loop runs
// the own converter and dict look-ups only.
int plan_plain_translation(PyObject* self, PlainPlan& plan) {
    const int plain = plain_translators.check(Py_TYPE(self));
    if (plain <= 0) return plain;
    Ref converter = attr(self, n_converter);
    if (!converter) return -1;
    if (converter.get() != own_converter.get()) return 0;
    const int own = own_converts.read(converter.get(), plan.convert);
    if (own <= 0) return own;
    plan.pairs = attr(self, n_c2m);
    if (!plan.pairs) return -1;
    return PyDict_CheckExact(plan.pairs.get()) ? 1 : 0;
}

// The translation over a plain plan, each distinct segment converted and
// matched once, into `translated`: 1, or 0 when the segments are not a list of
// exact strs (the loop as written takes them), -1 with an exception set.
int translate_plain(const PlainPlan& plan, PyObject* segments, Ref& translated) {
    if (!PyList_CheckExact(segments)) return 0;
    // Numbered before anything runs: the list cannot change under the walk.
    const Py_ssize_t n = PyList_GET_SIZE(segments);
    Repeats repeats;
    std::vector<size_t> numbers(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* word = PyList_GET_ITEM(segments, i);
        if (!PyUnicode_CheckExact(word)) return 0;
        if (repeats.number(word, numbers[static_cast<size_t>(i)]) < 0) return -1;
    }
    for (size_t number = 0; number < repeats.count(); ++number) {
        Ref converted = host::call(plan.convert.get(), repeats.word(number));
        if (!converted) return -1;
        repeats.result(number) = look_up(plan.pairs.get(), std::move(converted));
        if (!repeats.result(number)) return -1;
    }
    std::vector<PyObject*> pieces;
    pieces.reserve(numbers.size());
    for (size_t number : numbers) pieces.push_back(repeats.result(number).get());
    translated = host::join(pieces.data(), static_cast<Py_ssize_t>(pieces.size()));
    return translated ? 1 : -1;
}

// ---- the pair file ----------------------------------------------------------------------

// os.path.join(os.path.abspath(os.path.dirname(__file__)), "data", "c2m.tsv")
Ref default_dict_path(PyObject* globals) {
    Ref os = host::global(globals, n_os);
    if (!os) return {};
    Ref file = host::global(globals, n_file);
    if (!file) return {};
    Ref path = attr(os.get(), n_path);
    if (!path) return {};
    Ref dir = host::call_method(path.get(), n_dirname, file.get());
    if (!dir) return {};
    Ref cur_dir = host::call_method(path.get(), n_abspath, dir.get());
    if (!cur_dir) return {};
    return host::call_method(path.get(), n_join, cur_dir.get(), data_dir.get(), dict_name.get());
}

// A text saved with a byte-order mark keeps it at the start of its first line,
// where it would become part of the first key.
Ref without_byte_order_mark(Ref line) {
    if (!PyUnicode_Check(line.get())) return line;
    if (host::ready(line.get()) < 0) return {};
    if (PyUnicode_GET_LENGTH(line.get()) == 0 ||
        PyUnicode_READ_CHAR(line.get(), 0) != byte_order_mark)
        return line;
    return Ref::steal(PyUnicode_Substring(line.get(), 1, PyUnicode_GET_LENGTH(line.get())));
}

// The separator is the class's own, whatever a subclass says.
Ref class_separator(PyObject* globals) {
    Ref cls = host::global(globals, n_Cantonese);
    if (!cls) return {};
    return attr(cls.get(), n_SEPERATOR);
}

// Whether the engine splits at `separator` as str.split does: at a non-empty
// str, whose text is all split reads of it. 1, 0, or -1 with an exception set.
int splits_by_rules(PyObject* separator) {
    if (!PyUnicode_Check(separator)) return 0;
    if (host::ready(separator) < 0) return -1;
    return PyUnicode_GET_LENGTH(separator) > 0 ? 1 : 0;
}

// pairs[self.converter.convert(key)] = self.converter.convert(value), each
// field taken (field(0), field(1)) just before it is converted.
template <typename Field>
int store_pair(PyObject* self, PyObject* pairs, Field&& field) {
    Ref fields[2];
    for (int i = 0; i < 2; ++i) {
        Ref raw = field(i);
        if (!raw) return -1;
        Ref converter = attr(self, n_converter);
        if (!converter) return -1;
        fields[i] = host::call_method(converter.get(), n_convert, raw.get());
        if (!fields[i]) return -1;
    }
    return PyObject_SetItem(pairs, fields[0].get(), fields[1].get());
}

// An exact str line, stripped and split by the engine.
int load_line_by_rules(PyObject* self, PyObject* line, PyObject* separator, PyObject* pairs) {
    if (host::ready(line) < 0) return -1;
    const auto fields = cantonese::line_fields(text_of(line), text_of(separator));
    if (!fields) return 0;
    const cantonese::Span spans[2] = {fields->key, fields->value};
    return store_pair(self, pairs, [&](int i) {
        const auto start = static_cast<Py_ssize_t>(spans[i].start);
        return Ref::steal(PyUnicode_Substring(line, start, start + static_cast<Py_ssize_t>(spans[i].length)));
    });
}

// The line as written: stripped.split(separator), its first two fields.
int load_split_line(PyObject* self, PyObject* stripped, PyObject* separator, PyObject* pairs) {
    Ref words = host::call_method(stripped, n_split, separator);
    if (!words) return -1;
    const Py_ssize_t count = PyObject_Size(words.get());
    if (count < 0) return -1;
    if (count < 2) return 0;
    return store_pair(self, pairs, [&](int i) {
        Ref index = Ref::steal(PyLong_FromLong(i));
        return index ? Ref::steal(PyObject_GetItem(words.get(), index.get())) : Ref();
    });
}

// One line of the pair file into `pairs`; lines of fewer than two fields are
// skipped. Stripping an exact str runs no code, so its separator may be read
// first, to see whether the engine can split it.
int load_line(PyObject* globals, PyObject* self, PyObject* line, PyObject* pairs) {
    const bool exact = PyUnicode_CheckExact(line);
    Ref stripped = exact ? Ref() : host::call_method(line, n_strip);
    if (!exact && !stripped) return -1;
    Ref separator = class_separator(globals);
    if (!separator) return -1;
    const int by_rules = exact ? splits_by_rules(separator.get()) : 0;
    if (by_rules < 0) return -1;
    if (by_rules) return load_line_by_rules(self, line, separator.get(), pairs);
    if (exact && !(stripped = host::call_method(line, n_strip))) return -1;
    return load_split_line(self, stripped.get(), separator.get(), pairs);
}

int load_lines(PyObject* globals, PyObject* self, PyObject* fin, PyObject* pairs) {
    bool first = true;
    return host::for_each(fin, [&](PyObject* item) {
        Ref line = Ref::borrow(item);
        if (first) {
            first = false;
            line = without_byte_order_mark(std::move(line));
            if (!line) return -1;
        }
        return load_line(globals, self, line.get(), pairs);
    });
}

int log_loaded(PyObject* globals, PyObject* pairs, PyObject* dict_file) {
    Ref message = Ref::steal(PyUnicode_FromFormat("Loaded %zd cantonese-mandarin pairs from %S",
                                                  PyDict_GET_SIZE(pairs), dict_file));
    if (!message) return -1;
    Ref logger = host::global(globals, n_logger);
    if (!logger) return -1;
    Ref done = host::call_method(logger.get(), n_info, message.get());
    return done ? 0 : -1;
}

// ---- class Cantonese ---------------------------------------------------------------------

PyObject* cantonese_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref dict_file = argv[1] == Py_None ? default_dict_path(fn.globals) : Ref::borrow(argv[1]);
    if (!dict_file) return nullptr;
    Ref pairs = host::call_method(self, n_load, dict_file.get());
    if (!pairs || PyObject_SetAttr(self, n_c2m, pairs.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* cantonese_load(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* dict_file = argv[1];
    Ref pairs = Ref::steal(PyDict_New());
    if (!pairs) return nullptr;
    Ref open = global_or_builtin(fn.globals, n_open);
    if (!open) return nullptr;
    PyObject* args[] = {dict_file, read_mode.get(), utf8.get()};
    Ref manager = Ref::steal(PyObject_Vectorcall(open.get(), args, 2, encoding_keyword.get()));
    if (!manager) return nullptr;
    const int loaded = host::with(manager.get(), [&](PyObject* fin) {
        return load_lines(fn.globals, self, fin, pairs.get());
    });
    if (loaded < 0) return nullptr;
    if (log_loaded(fn.globals, pairs.get(), dict_file) < 0) return nullptr;
    return pairs.release();
}

PyObject* cantonese_translate(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref segments = segment(fn.globals, argv[1]);
    if (!segments) return nullptr;
    PlainPlan plan;
    const int plain = plan_plain_translation(self, plan);
    if (plain < 0) return nullptr;
    Ref translated;
    const int done = plain ? translate_plain(plan, segments.get(), translated) : 0;
    if (done < 0) return nullptr;
    if (!done) translated = translate_each(self, segments.get());
    return translated.release();
}

Ref cantonese_class(PyObject* module, Ref converter) {
    host::Def init("__init__", cantonese_init);
    init.arg("self").opt("dict_file", host::none());
    host::Def load("_load", cantonese_load);
    load.arg("self").arg("dict_file");
    host::Def translate("translate", cantonese_translate);
    translate.doc("The text in Mandarin: segmented, every segment in simplified characters, and the segments "
                  "of the pair dictionary replaced by their Mandarin words.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .returns("str");

    host::ClassBuilder cantonese(module, "Cantonese");
    cantonese.doc("Cantonese-to-Mandarin translation over a dictionary of word pairs.")
        .attr("SEPERATOR", text("\t"))
        .attr("converter", std::move(converter))
        .method(init)
        .method(load)
        .method(translate);
    return cantonese.build();
}

// converter = opencc.OpenCC("t2s"), kept with its convert function to tell it
// from a replacement later.
Ref make_converter(PyObject* globals) {
    Ref opencc = host::global(globals, n_opencc);
    if (!opencc) return {};
    Ref opencc_class = attr(opencc.get(), n_OpenCC);
    Ref config = text("t2s");
    if (!opencc_class || !config) return {};
    Ref converter = host::call(opencc_class.get(), config.get());
    if (!converter) return {};
    Ref convert = attr(reinterpret_cast<PyObject*>(Py_TYPE(converter.get())), n_convert);
    if (!convert) return {};
    if (own_converter.set(converter.copy()) < 0 || own_convert.set(std::move(convert)) < 0) return {};
    own_converts.expect(own_convert);
    return converter;
}

// logging.basicConfig(format=LOG_FORMAT, level=logging.INFO)
int configure_logging(PyObject* logging, PyObject* format) {
    Ref basic_config = attr(logging, n_basicConfig);
    Ref info = attr(logging, n_INFO);
    Ref keywords = host::name_tuple({&n_format, &n_level});
    if (!basic_config || !info || !keywords) return -1;
    PyObject* args[] = {format, info.get()};
    Ref done = Ref::steal(PyObject_Vectorcall(basic_config.get(), args, 0, keywords.get()));
    return done ? 0 : -1;
}

// logger = logging.getLogger(__name__)
int bind_logger(PyObject* module, PyObject* logging) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    return host::add(module, "logger", host::call_method(logging, n_getLogger, name.get()));
}

int make_constants() {
    if (read_mode.set(text("r")) < 0 || utf8.set(text("UTF-8")) < 0 || data_dir.set(text("data")) < 0 ||
        dict_name.set(text("c2m.tsv")) < 0 || encoding_keyword.set(host::name_tuple({&n_encoding})) < 0)
        return -1;
    return empty_text.set(Ref::steal(PyUnicode_FromStringAndSize("", 0)));
}

int cantonese_body(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (make_constants() < 0) return -1;
    if (host::import_module(module, "logging") < 0 || host::import_module(module, "os") < 0) return -1;
    Ref logging = host::global(globals, n_logging);
    Ref os = host::global(globals, n_os);
    if (!logging || !os) return -1;

    if (point_jieba_cache_at_user_dir(os.get()) < 0) return -1;
    if (host::import_module(module, "cantoseg") < 0) return -1;
    // After the segment package, whose jieba-compatible logger starts at DEBUG as jieba's does.
    if (prepare_native_segmentation(module, os.get()) < 0) return -1;
    if (quiet_jieba_logger(logging.get()) < 0) return -1;
    if (host::import_module(module, "opencc") < 0) return -1;

    Ref format = text(log_format);
    if (!format || host::add(module, "LOG_FORMAT", format.copy()) < 0) return -1;
    if (configure_logging(logging.get(), format.get()) < 0) return -1;
    if (bind_logger(module, logging.get()) < 0) return -1;

    Ref converter = make_converter(globals);
    if (!converter) return -1;
    PyObject* const read_once[] = {n_converter, n_c2m};
    if (plain_translators.names(read_once, 2, host::Defined::Names::no_descriptor) < 0) return -1;
    return host::add(module, "Cantonese", cantonese_class(module, std::move(converter)));
}

}  // namespace

PyMODINIT_FUNC PyInit_cantonese() { return host::init_module("qanto.nlp.common.lang.cantonese", cantonese_body); }
