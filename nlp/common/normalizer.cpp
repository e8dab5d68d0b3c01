// qanto.nlp.common.normalizer: converts a text to simplified Chinese, replaces
// control characters and maps full-width forms to half-width ones, character
// by character, reporting every position that changed.
//
// normalize() behaves as the plain loop over the characters would: it reads
// the module globals Q2B, replace_ctrl_char and AlterWord and the normaliser's
// validChrList where that loop reads them, so replacements made by callers
// are seen. While those are still the package's own native functions and
// classes, a character costs no Python call: the engine (normalizer_engine.hpp)
// walks those stretches with the C code of _chars, and this file reads again
// whatever Python code could have changed only after something that may have
// run Python code.
#include "host/host.hpp"
#include "shared/names.hpp"

#include "chars_api.hpp"
#include "normalizer_engine.hpp"

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using namespace package::names;

using host::Ref;

// The engine reads the interpreter's storage of a text as it is.
static_assert(std::is_same_v<Py_UCS1, std::uint8_t> && std::is_same_v<Py_UCS2, std::uint16_t> &&
              std::is_same_v<Py_UCS4, normalizer::Point>);

host::Name n_normalized_text{"normalized_text"};
host::Name n_alter_words{"alter_words"};
host::Name n_validChrList{"validChrList"};
host::Name n_cc{"cc"};
host::Name n_Q2B{"Q2B"};
host::Name n_replace_ctrl_char{"replace_ctrl_char"};
host::Name n_AlterWord{"AlterWord"};
host::Name n_Text{"Text"};
host::Name n_dict{"__dict__"};
host::Name n_config{"config"};

const char to_json_doc[] =
    " 转为json dict返回\n"
    "\n"
    "        :returns: json数据\n"
    "        :rtype: dict\n"
    "        ";

// ---- imports -------------------------------------------------------------------

const chars_api::Api* chars = nullptr;  // the C side of Q2B and replace_ctrl_char
// The package's own Q2B and replace_ctrl_char, held: a global that is one of
// these may be run as the C code above.
host::Static native_q2b;
host::Static native_replace_ctrl_char;

// ---- constants -----------------------------------------------------------------

host::Static t2s_config;         // "t2s"
host::Static t2s_config_file;    // "t2s.json": how an OpenCC converter names the configuration it loaded
host::Static no_args;              // ()

// The classes as defined here, to tell them from replacements.
host::Static alter_word_class;
host::Static alter_word_init_function;
// AlterWord as defined here, still made by its own __init__ and storing
// attributes the ordinary way: then an instance can be made here directly,
// and making it runs no Python code.
host::Defined own_alter_words{host::Defined::plain_new | host::Defined::generic_setattr};
// A normaliser of any class whose validChrList comes from the instance dict
// alone: then only Python code can change what reading it gives.
host::Defined valid_list_in_instance{host::Defined::generic_getattr};

// ---- records -------------------------------------------------------------------

constexpr host::Field alter_word_fields[] = {
    {&n_text, &n_text, host::Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_normalized_text, &n_normalized_text, host::Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_offset, &n_offset, host::Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
};
host::Record alter_word_record{"AlterWord", nullptr, alter_word_fields};

constexpr host::Field text_fields[] = {
    {&n_text, &n_text, host::Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_normalized_text, &n_normalized_text, host::Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_alter_words, &n_alter_words, host::Fallback::Required, host::Nested::No, &PyList_Type, "List[AlterWord]"},
};
host::Record text_record{"Text", nullptr, text_fields};

PyObject* alter_word_str(host::Function&, PyObject* const* argv) {
    Ref attrs = Ref::steal(PyObject_GetAttr(argv[0], n_dict));
    if (!attrs) return nullptr;
    return PyObject_Str(attrs.get());
}

// {"text": ..., "normalized_text": ..., "offset": ...} from any object with
// those attributes, read in that order before the dict is made.
Ref alter_word_json(PyObject* word) {
    Ref text = Ref::steal(PyObject_GetAttr(word, n_text));
    if (!text) return {};
    Ref normalized = Ref::steal(PyObject_GetAttr(word, n_normalized_text));
    if (!normalized) return {};
    Ref offset = Ref::steal(PyObject_GetAttr(word, n_offset));
    if (!offset) return {};
    Ref json = Ref::steal(PyDict_New());
    if (!json || PyDict_SetItem(json.get(), n_text, text.get()) < 0 ||
        PyDict_SetItem(json.get(), n_normalized_text, normalized.get()) < 0 ||
        PyDict_SetItem(json.get(), n_offset, offset.get()) < 0)
        return {};
    return json;
}

PyObject* alter_word_to_json(host::Function&, PyObject* const* argv) { return alter_word_json(argv[0]).release(); }

// Every element through AlterWord's own conversion, whatever its class.
Ref alter_words_json(PyObject* alter_words) {
    if (alter_words == Py_None) return host::none();
    return host::map_to_list(alter_words, alter_word_json);
}

PyObject* text_to_json(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref alter_words = Ref::steal(PyObject_GetAttr(self, n_alter_words));
    if (!alter_words) return nullptr;
    Ref words_json = alter_words_json(alter_words.get());
    if (!words_json) return nullptr;
    Ref text = Ref::steal(PyObject_GetAttr(self, n_text));
    if (!text) return nullptr;
    Ref normalized = Ref::steal(PyObject_GetAttr(self, n_normalized_text));
    if (!normalized) return nullptr;
    Ref json = Ref::steal(PyDict_New());
    if (!json || PyDict_SetItem(json.get(), n_text, text.get()) < 0 ||
        PyDict_SetItem(json.get(), n_normalized_text, normalized.get()) < 0 ||
        PyDict_SetItem(json.get(), n_alter_words, words_json.get()) < 0)
        return nullptr;
    return json.release();
}

// ---- Normalizer.__init__ ---------------------------------------------------------

host::AttrStore valid_list_store;
host::AttrStore converter_store;

PyObject* normalizer_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    if (valid_list_store(self, n_validChrList, argv[1]) < 0) return nullptr;
    Ref opencc = host::global(fn.globals, n_OpenCC);
    if (!opencc) return nullptr;
    Ref converter = host::call(opencc.get(), t2s_config.get());
    if (!converter || converter_store(self, n_cc, converter.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// An OpenCC converter does not pickle, so a normaliser pickles by recipe: its
// class called with validChrList makes a fresh "t2s" converter, and the rest
// of the instance dictionary is restored over it. A converter put in by the
// caller (another configuration, another object) stays in the state, so that
// it pickles by its own means or fails loudly instead of coming back as "t2s".
int is_own_converter(PyObject* converter) {
    Ref config = Ref::steal(PyObject_GetAttr(converter, n_config));
    if (!config) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(config.get())) return 0;
    const Py_ssize_t end = PyUnicode_GET_LENGTH(config.get());
    const Py_ssize_t tail = PyUnicode_Tailmatch(config.get(), t2s_config_file.get(), 0, end, 1);
    if (tail <= 0) return static_cast<int>(tail);
    // The whole file name: "xt2s.json" is another configuration.
    const Py_ssize_t before = end - PyUnicode_GET_LENGTH(t2s_config_file.get()) - 1;
    if (before < 0) return 1;
    const Py_UCS4 sep = PyUnicode_ReadChar(config.get(), before);
    return sep == '/' || sep == '\\' ? 1 : 0;
}

PyObject* normalizer_reduce(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref valid = Ref::steal(PyObject_GetAttr(self, n_validChrList));
    if (!valid) return nullptr;
    Ref dict = Ref::steal(PyObject_GetAttr(self, n_dict));
    if (!dict) return nullptr;
    Ref state = Ref::steal(PyDict_Check(dict.get()) ? PyDict_Copy(dict.get()) : nullptr);
    if (!state) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Normalizer.__dict__ is not a dict");
        return nullptr;
    }
    // Held: the attribute lookup below may run Python code.
    Ref converter = Ref::borrow(PyDict_GetItemWithError(state.get(), n_cc));
    if (!converter) {
        if (PyErr_Occurred()) return nullptr;
    } else {
        const int own = is_own_converter(converter.get());
        if (own < 0 || (own && PyDict_DelItem(state.get(), n_cc) < 0)) return nullptr;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, valid.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
}

// ---- normalize: the state of one call ----------------------------------------------

// A flag read with the truth test for every character. Values of immutable
// built-in types answer the same every time without running any code.
class Flag {
public:
    explicit Flag(PyObject* obj) noexcept : obj_(obj) {
        constant_ = obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
                    PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyTuple_CheckExact(obj) ||
                    PyComplex_CheckExact(obj);
        if (!constant_) return;
        // Cannot fail for these types short of running out of memory; if it
        // does, the flag is asked again the general way, which reports it.
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) {
            PyErr_Clear();
            constant_ = false;
        }
        value_ = truth == 1;
    }
    bool constant() const noexcept { return constant_; }
    bool value() const noexcept { return value_; }
    PyObject* get() const noexcept { return obj_; }

private:
    PyObject* obj_;
    bool constant_ = false;
    bool value_ = false;
};

// What one position holds between the steps: a single code point while
// everything stays native, otherwise the object a Python-level step returned.
struct Piece {
    Py_UCS4 cp = 0;
    Ref obj;  // empty while the piece is the code point `cp`

    // 0, or -1 with an exception set. A str piece is ready to be read after it.
    int set(Ref value) noexcept {
        obj = std::move(value);
        PyObject* o = obj.get();
        if (!PyUnicode_Check(o)) return 0;
        if (host::ready(o) < 0) return -1;
        // A one-character str goes back to the fast form.
        if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) == 1) {
            cp = PyUnicode_READ_CHAR(o, 0);
            obj.reset();
        }
        return 0;
    }
    Ref as_object() const noexcept {
        if (obj) return obj.copy();
        return Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    }
};

// normalized_text as the loop builds it with `+=`: the engine's code points
// while every piece is a str, the host's in-place addition once one is not.
class Output {
public:
    explicit Output(Py_ssize_t expected) : points_(static_cast<size_t>(expected)) {}

    bool plain() const noexcept { return !added_; }
    normalizer::Points& points() noexcept { return points_; }

    // Appends a piece that is an object; `ran_python` tells whether a
    // __radd__ or __iadd__ may have run.
    int append_object(PyObject* obj, bool& ran_python) {
        if (!added_ && PyUnicode_Check(obj) && !adds_itself(obj)) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
            for (Py_ssize_t i = 0; i < n; ++i) points_.push(PyUnicode_READ_CHAR(obj, i));
            return 0;
        }
        if (!added_) {
            added_ = finish();
            if (!added_) return -1;
        }
        ran_python = true;
        added_ = Ref::steal(PyNumber_InPlaceAdd(added_.get(), obj));
        return added_ ? 0 : -1;
    }
    int append(const Piece& piece, bool& ran_python) {
        if (!piece.obj && !added_) {
            points_.push(piece.cp);
            return 0;
        }
        Ref obj = piece.as_object();
        if (!obj) return -1;
        return append_object(obj.get(), ran_python);
    }

    Ref finish() {
        if (added_) return added_.copy();
        return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points_.data(),
                                                    static_cast<Py_ssize_t>(points_.size())));
    }

private:
    // A str subclass with an addition of its own takes over `+=` as the right operand.
    static bool adds_itself(PyObject* obj) noexcept {
        PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
        return number && number->nb_add;
    }

    normalizer::Points points_;
    Ref added_;
};

// One-character strs of one call, made once for each character seen: an
// alteration needs the input character and its replacement as objects, and
// texts repeat their characters.
class CharCache {
public:
    Ref get(Py_UCS4 cp) {
        // Made at the first alteration: most short texts have none.
        if (entries_.empty()) entries_.resize(size);
        Entry& entry = entries_[cp % size];
        if (!entry.obj || entry.cp != cp) {
            Ref obj = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
            if (!obj) return {};
            entry.cp = cp;
            entry.obj = std::move(obj);
        }
        return entry.obj.copy();
    }

private:
    static constexpr size_t size = 1024;
    struct Entry {
        Py_UCS4 cp = 0;
        Ref obj;
    };
    std::vector<Entry> entries_;
};

// One call of normalize. Reads of globals and of validChrList are kept until
// something may have run Python code (a Python-level function, a membership
// test, a truth test of a non-builtin flag, a replaced class); then they are
// read again where the plain loop reads them next. The stretches the
// package's own steps settle are walked by the engine, which asks this class
// its questions (normalizer_engine.hpp).
class Normalization {
public:
    Normalization(PyObject* globals, PyObject* self, PyObject* text, PyObject* is_q2b, PyObject* is_replace)
        : globals_(Ref::borrow(globals)),
          self_(Ref::borrow(self)),
          text_(Ref::borrow(text)),
          q2b_flag_(is_q2b),
          replace_flag_(is_replace),
          out_(PyUnicode_GET_LENGTH(text)) {}

    // The positions of `text` read from the converted text `source`, of the same length.
    int run_over(PyObject* source) {
        switch (PyUnicode_KIND(source)) {
        case PyUnicode_1BYTE_KIND:
            return run_over_text(PyUnicode_1BYTE_DATA(source));
        case PyUnicode_2BYTE_KIND:
            return run_over_text(PyUnicode_2BYTE_DATA(source));
        default:
            return run_over_text(PyUnicode_4BYTE_DATA(source));
        }
    }

    // The positions of `text` read from `items`, a private list of the same length.
    int run_over_items(PyObject* items) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Piece piece;
            if (piece.set(Ref::borrow(PyList_GET_ITEM(items, i))) < 0 || position(i, piece) < 0) return -1;
        }
        return 0;
    }

    // Each position converted on its own: converter.convert(text[i]).
    int run_per_character(PyObject* converter) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ_CHAR(text_.get(), i))));
            if (!ch) return -1;
            Piece piece;
            Ref converted = host::call_method(converter, n_convert, ch.get());
            if (!converted) return -1;
            python_ran();
            if (piece.set(std::move(converted)) < 0 || position(i, piece) < 0) return -1;
        }
        return 0;
    }

    int start() {
        alter_words_ = Ref::steal(PyList_New(0));
        return alter_words_ ? 0 : -1;
    }
    Ref alter_words() noexcept { return alter_words_.copy(); }
    Ref normalized() { return out_.finish(); }

    // ---- the engine's questions

    // The next positions can be walked as C code alone while the flags are
    // constants, the steps that are on use the package's own functions, and
    // nothing read for them can have changed.
    bool ready(normalizer::Mode& mode) const noexcept {
        if (!replace_flag_.constant() || !q2b_flag_.constant() || !out_.plain()) return false;
        mode.replace = replace_flag_.value();
        mode.q2b = q2b_flag_.value();
        if (mode.replace && ((fresh_ & (fresh_replace | fresh_valid)) != (fresh_replace | fresh_valid) ||
                             replace_.get() != native_replace_ctrl_char.get()))
            return false;
        if (mode.q2b && (!(fresh_ & fresh_q2b) || q2b_.get() != native_q2b.get())) return false;
        // The engine may record an alteration, to be made by record() as
        // record_alteration() would make it, while the AlterWord read since
        // Python code last ran is the class defined here.
        mode.record = (fresh_ & fresh_alter) && alter_word_plain_;
        return true;
    }

    template <typename Ch>
    size_t special(const Ch* data, size_t from, size_t n, const normalizer::Mode& mode) const noexcept {
        return static_cast<size_t>(chars->find_special(sizeof(Ch), data, static_cast<Py_ssize_t>(from),
                                                       static_cast<Py_ssize_t>(n), mode.q2b, mode.replace));
    }

    // A control character makes replace_ctrl_char ask validChrList, and
    // asking may run Python code unless validChrList is plain.
    int replace(Py_UCS4 cp, Py_UCS4& out) {
        out = cp;
        if (!chars->is_control(cp)) return 0;
        if (!valid_plain_) return 1;
        return chars->replace_char(valid_.get(), cp, &out) < 0 ? -1 : 0;
    }

    Py_UCS4 q2b(Py_UCS4 cp) const noexcept { return chars->q2b_char(cp); }

    int general(size_t index, Py_UCS4 cp) {
        Piece piece;
        piece.cp = cp;
        return position(static_cast<Py_ssize_t>(index), piece);
    }

    // What AlterWord.__init__ does, for each alteration, without the call.
    int record(std::span<const normalizer::Alteration> made) {
        for (const normalizer::Alteration& alteration : made) {
            Ref original = cache_.get(alteration.text);
            Ref normalized = cache_.get(alteration.normalized);
            Ref offset = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(alteration.offset)));
            if (!original || !normalized || !offset) return -1;
            Ref word = make_alter_word(original.get(), normalized.get(), offset.get());
            if (!word || PyList_Append(alter_words_.get(), word.get()) < 0) return -1;
        }
        return 0;
    }

private:
    template <typename Src>
    int run_over_text(const Src* source) {
        PyObject* text = text_.get();
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return normalizer::walk(source, PyUnicode_1BYTE_DATA(text), n, *this, out_.points());
        case PyUnicode_2BYTE_KIND:
            return normalizer::walk(source, PyUnicode_2BYTE_DATA(text), n, *this, out_.points());
        default:
            return normalizer::walk(source, PyUnicode_4BYTE_DATA(text), n, *this, out_.points());
        }
    }

    void python_ran() noexcept { fresh_ = 0; }

    enum : unsigned { fresh_q2b = 1, fresh_replace = 2, fresh_valid = 4, fresh_alter = 8 };

    int truth(const Flag& flag) {
        if (flag.constant()) return flag.value();
        const int value = PyObject_IsTrue(flag.get());
        python_ran();
        return value;
    }

    int read_global(PyObject* name, Ref& slot, unsigned bit) {
        if (fresh_ & bit) return 0;
        slot = host::global(globals_.get(), name);
        if (!slot) return -1;
        fresh_ |= bit;
        return 0;
    }

    // Asked before the read, every time: Python code that ran since may have
    // given the class a validChrList of its own, and then the read runs code.
    int read_valid() {
        if (fresh_ & fresh_valid) return 0;
        const int in_instance = valid_list_in_instance.check(Py_TYPE(self_.get()));
        if (in_instance < 0) return -1;
        valid_ = Ref::steal(PyObject_GetAttr(self_.get(), n_validChrList));
        if (!valid_) return -1;
        valid_plain_ = asks_no_python(valid_.get());
        if (in_instance) fresh_ |= fresh_valid;
        else python_ran();
        return 0;
    }

    // Whether `ch in valid` is answered by built-in code alone: a small
    // built-in container of exact strs compares and hashes them as strs.
    static bool asks_no_python(PyObject* valid) noexcept {
        constexpr Py_ssize_t most = 64;  // larger ones are asked as any other
        if (PyUnicode_CheckExact(valid)) return true;
        Py_ssize_t size = 0;
        if (PyList_CheckExact(valid) || PyTuple_CheckExact(valid)) size = PySequence_Fast_GET_SIZE(valid);
        else if (PyAnySet_CheckExact(valid)) size = PySet_GET_SIZE(valid);
        else if (PyDict_CheckExact(valid)) size = PyDict_GET_SIZE(valid);
        else return false;
        if (size > most) return false;
        // Their iteration runs no Python code, and nothing here can change them.
        bool all_str = true;
        if (host::for_each(valid, [&](PyObject* item) {
                all_str = all_str && PyUnicode_CheckExact(item);
                return 0;
            }) < 0) {
            // A walk cut short has not seen every item: ask the general way.
            PyErr_Clear();
            return false;
        }
        return all_str;
    }

    int read_alter_word() {
        if (fresh_ & fresh_alter) return 0;
        alter_word_ = host::global(globals_.get(), n_AlterWord);
        if (!alter_word_) return -1;
        alter_word_plain_ = own_alter_words.check(alter_word_.get());
        if (alter_word_plain_ < 0) return -1;
        fresh_ |= fresh_alter;
        return 0;
    }

    // normalized_str = replace_ctrl_char(str_, self.validChrList)
    int replace_step(Piece& piece) {
        if (read_global(n_replace_ctrl_char, replace_, fresh_replace) < 0 || read_valid() < 0) return -1;
        // Held: a membership test may drop the last other reference.
        Ref valid = valid_.copy();
        if (replace_.get() == native_replace_ctrl_char.get()) {
            if (!piece.obj) {
                const int asked = chars->replace_char(valid.get(), piece.cp, &piece.cp);
                if (asked < 0) return -1;
                if (asked && !valid_plain_) python_ran();
                return 0;
            }
            if (PyUnicode_CheckExact(piece.obj.get())) {
                Ref result = Ref::steal(chars->replace_text(piece.obj.get(), valid.get()));
                python_ran();
                if (!result) return -1;
                return piece.set(std::move(result));
            }
        }
        Ref function = replace_.copy();
        Ref arg = piece.as_object();
        if (!arg) return -1;
        Ref result = host::call(function.get(), arg.get(), valid.get());
        python_ran();
        if (!result) return -1;
        return piece.set(std::move(result));
    }

    // normalized_str = Q2B(normalized_str)
    int q2b_step(Piece& piece) {
        if (read_global(n_Q2B, q2b_, fresh_q2b) < 0) return -1;
        if (q2b_.get() == native_q2b.get()) {
            if (!piece.obj) {
                piece.cp = chars->q2b_char(piece.cp);
                return 0;
            }
            if (PyUnicode_CheckExact(piece.obj.get())) {
                Ref result = Ref::steal(chars->q2b_text(piece.obj.get()));
                if (!result) return -1;
                return piece.set(std::move(result));
            }
        }
        Ref function = q2b_.copy();
        Ref arg = piece.as_object();
        if (!arg) return -1;
        Ref result = host::call(function.get(), arg.get());
        python_ran();
        if (!result) return -1;
        return piece.set(std::move(result));
    }

    // normalized_str != text[index]
    int differs(const Piece& piece, Py_UCS4 original, PyObject* original_str) {
        if (!piece.obj) return piece.cp != original;
        PyObject* obj = piece.obj.get();
        if (PyUnicode_Check(obj) && Py_TYPE(obj)->tp_richcompare == PyUnicode_Type.tp_richcompare)
            return !(PyUnicode_GET_LENGTH(obj) == 1 && PyUnicode_READ_CHAR(obj, 0) == original);
        Ref answer = Ref::steal(PyObject_RichCompare(obj, original_str, Py_NE));
        python_ran();
        if (!answer) return -1;
        const int value = PyObject_IsTrue(answer.get());
        return value;
    }

    // alter_words.append(AlterWord(text=text[index], normalized_text=normalized_str, offset=index))
    int record_alteration(const Piece& piece, PyObject* original_str, Py_ssize_t index) {
        if (read_alter_word() < 0) return -1;
        Ref normalized = piece.obj ? piece.obj.copy() : cache_.get(piece.cp);
        Ref offset = Ref::steal(PyLong_FromSsize_t(index));
        if (!normalized || !offset) return -1;
        Ref word;
        if (alter_word_plain_ && PyUnicode_CheckExact(normalized.get())) {
            word = make_alter_word(original_str, normalized.get(), offset.get());
        } else {
            Ref cls = alter_word_.copy();
            PyObject* args[] = {original_str, normalized.get(), offset.get()};
            word = host::construct(cls.get(), args, 0, alter_word_record.kwnames);
            python_ran();
        }
        if (!word) return -1;
        return PyList_Append(alter_words_.get(), word.get());
    }

    // What AlterWord.__init__ does, without the call.
    static Ref make_alter_word(PyObject* text, PyObject* normalized, PyObject* offset) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(alter_word_class.get());
        Ref word = Ref::steal(type->tp_new(type, no_args, nullptr));
        PyObject* const values[] = {text, normalized, offset};
        if (!word || host::store_fields(alter_word_record, word.get(), values, 0, 3) < 0) return {};
        return word;
    }

    // One iteration of the loop: the steps, the comparison with the
    // unconverted character, the alteration and the append.
    int position(Py_ssize_t index, Piece& piece) {
        const int replace = truth(replace_flag_);
        if (replace < 0 || (replace && replace_step(piece) < 0)) return -1;
        const int q2b = truth(q2b_flag_);
        if (q2b < 0 || (q2b && q2b_step(piece) < 0)) return -1;

        const Py_UCS4 original = PyUnicode_READ_CHAR(text_.get(), index);
        if (!piece.obj && piece.cp == original) {
            if (out_.plain()) {
                out_.points().push(piece.cp);
                return 0;
            }
        }
        Ref original_str = cache_.get(original);
        if (!original_str) return -1;
        const int changed = differs(piece, original, original_str.get());
        if (changed < 0 || (changed && record_alteration(piece, original_str.get(), index) < 0)) return -1;
        bool ran_python = false;
        if (out_.append(piece, ran_python) < 0) return -1;
        if (ran_python) python_ran();
        return 0;
    }

    Ref globals_;
    Ref self_;
    Ref text_;
    Flag q2b_flag_;
    Flag replace_flag_;
    unsigned fresh_ = 0;
    Ref q2b_;
    Ref replace_;
    Ref valid_;
    bool valid_plain_ = false;
    Ref alter_word_;
    int alter_word_plain_ = 0;
    Output out_;
    CharCache cache_;
    Ref alter_words_;
};

// to_zhs_text as the loop walks it: the positions of a str, or the items of
// any other iterable the converter returned.
int walk(Normalization& run, PyObject* text, PyObject* converter, PyObject* converted) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_Check(converted) && Py_TYPE(converted)->tp_iter == PyUnicode_Type.tp_iter) {
        if (host::ready(converted) < 0) return -1;
        if (PyUnicode_GET_LENGTH(converted) == n) return run.run_over(converted);
        return run.run_per_character(converter);
    }
    Ref items = Ref::steal(PySequence_List(converted));
    if (!items) return -1;
    if (PyList_GET_SIZE(items.get()) == n) return run.run_over_items(items.get());
    return run.run_per_character(converter);
}

Ref construct_text(PyObject* globals, PyObject* text, PyObject* normalized, PyObject* alter_words) {
    Ref cls = host::global(globals, n_Text);
    if (!cls) return {};
    PyObject* args[] = {text, normalized, alter_words};
    return host::construct(cls.get(), args, 0, text_record.kwnames);
}

PyObject* normalize(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* text = argv[1];
    if (host::ready(text) < 0) return nullptr;
    Ref globals = Ref::borrow(fn.globals);
    Normalization run(globals.get(), self, text, argv[2], argv[3]);
    if (run.start() < 0) return nullptr;

    const int to_zhs = PyObject_IsTrue(argv[4]);
    if (to_zhs < 0) return nullptr;
    Ref converter;
    Ref converted = Ref::borrow(text);
    if (to_zhs) {
        converter = Ref::steal(PyObject_GetAttr(self, n_cc));
        if (!converter) return nullptr;
        converted = host::call_method(converter.get(), n_convert, text);
        if (!converted) return nullptr;
    }

    if (walk(run, text, converter.get(), converted.get()) < 0) return nullptr;
    Ref normalized = run.normalized();
    if (!normalized) return nullptr;
    Ref alter_words = run.alter_words();
    return construct_text(globals.get(), text, normalized.get(), alter_words.get()).release();
}

// ---- classes -------------------------------------------------------------------

int define_alter_word(PyObject* module) {
    host::Def init = host::init_def(alter_word_record, host::store_fields);
    host::Def str("__str__", alter_word_str);
    str.arg("self");
    host::Def to_json("to_json", alter_word_to_json);
    to_json.arg("self").returns("Dict").doc(to_json_doc);

    Ref init_function = init.make(module, "AlterWord");
    if (!init_function || alter_word_init_function.set(init_function.copy()) < 0) return -1;
    Ref cls = host::ClassBuilder(module, "AlterWord")
                  .attr("__init__", std::move(init_function))
                  .method(str)
                  .method(to_json)
                  .build();
    if (!cls) return -1;
    host::use_direct_construction(cls.get());
    // Alterations are made by the hundred thousand; each one's values take
    // the smallest array that holds them.
    PyObject* const names[] = {n_text, n_normalized_text, n_offset};
    if (host::fit_instances(cls.get(), names, 3) < 0 || host::finish_record(alter_word_record, cls.get()) < 0)
        return -1;
    if (alter_word_class.set(cls.copy()) < 0) return -1;
    own_alter_words.expect(alter_word_class, alter_word_init_function);
    return host::add(module, "AlterWord", std::move(cls));
}

int define_text(PyObject* module) {
    host::Def init = host::init_def(text_record, host::store_fields);
    host::Def to_json("to_json", text_to_json);
    to_json.arg("self").returns("Dict").doc(to_json_doc);
    Ref cls = host::ClassBuilder(module, "Text").method(init).method(to_json).build();
    if (!cls) return -1;
    host::use_direct_construction(cls.get());
    if (host::finish_record(text_record, cls.get()) < 0) return -1;
    return host::add(module, "Text", std::move(cls));
}

int define_normalizer(PyObject* module) {
    host::Def init("__init__", normalizer_init);
    init.arg("self").arg("validChrList");
    host::Def normalize_def("normalize", normalize);
    normalize_def.arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .opt("is_q2b", Ref::borrow(Py_True))
        .opt("is_replace", Ref::borrow(Py_True))
        .opt("is_to_zhs", Ref::borrow(Py_True))
        .returns("Text");
    host::Def reduce_def("__reduce__", normalizer_reduce);
    reduce_def.arg("self");
    Ref cls =
        host::ClassBuilder(module, "Normalizer").method(init).method(normalize_def).method(reduce_def).build();
    return host::add(module, "Normalizer", std::move(cls));
}

int normalizer_body(PyObject* module) {
    if (host::import_from(module, "typing", {"List", "Dict"}) < 0) return -1;
    if (host::import_from(module, "opencc", {"OpenCC"}) < 0) return -1;
    if (host::import_from(module, "qanto.nlp.common", {"Q2B", "replace_ctrl_char"}) < 0) return -1;
    chars = chars_api::import();
    if (!chars || native_q2b.set(Ref::borrow(chars->q2b_function)) < 0 ||
        native_replace_ctrl_char.set(Ref::borrow(chars->replace_ctrl_char_function)) < 0)
        return -1;

    if (t2s_config.set(Ref::steal(PyUnicode_InternFromString("t2s"))) < 0 ||
        t2s_config_file.set(Ref::steal(PyUnicode_FromString("t2s.json"))) < 0 ||
        no_args.set(Ref::steal(PyTuple_New(0))) < 0)
        return -1;

    PyObject* const valid_list[] = {n_validChrList};
    if (valid_list_in_instance.names(valid_list, 1, host::Defined::Names::absent) < 0) return -1;
    if (define_alter_word(module) < 0 || define_text(module) < 0 || define_normalizer(module) < 0) return -1;
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_normalizer() { return host::init_module("qanto.nlp.common.normalizer", normalizer_body); }
