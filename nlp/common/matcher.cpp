// qanto.nlp.common.matcher: finds every occurrence of a fixed list of
// dictionary strings in a text, over a pyahocorasick automaton.
//
// A search can report hundreds of thousands of matches, and beyond the
// automaton's own scan the only work is making one Word per match. So while
// the module's Word is still the class defined here, unchanged, the records
// are made without calling the class; anything else (a replaced Word, an
// automaton that yields other values) takes the general way, which does what
// the loop written in Python would do.
#include "host/host.hpp"
#include "shared/names.hpp"

#include <vector>

namespace {

using namespace package::names;

using host::Ref;

host::Name n_ahocorasick{"ahocorasick"};
host::Name n_Automaton{"Automaton"};
host::Name n_automaton{"automaton"};
host::Name n_add_word{"add_word"};
host::Name n_make_automaton{"make_automaton"};
host::Name n_iter{"iter"};

// ---- imports -------------------------------------------------------------------

host::Static automaton_type;  // ahocorasick.Automaton as imported, to know its empty automata

// ---- classes as defined here, to tell them from replacements -----------------------

host::Static word_class;
host::Static word_init_function;

// ---- class Word ----------------------------------------------------------------

constexpr host::Field word_fields[] = {
    {&n_text, &n_text, host::Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_length, &n_length, host::Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
    {&n_offset, &n_offset, host::Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
};
host::Record word_record{"Word", nullptr, word_fields};

// The body of Word.__init__: the checks in parameter order, then the stores.
int fill_word(PyObject* self, PyObject* text, PyObject* length, PyObject* offset) {
    if (host::check_exact(text, PyUnicode_Type, "text") < 0 || host::check_exact(length, PyLong_Type, "length") < 0 ||
        host::check_exact(offset, PyLong_Type, "offset") < 0)
        return -1;
    PyObject* const values[] = {text, length, offset};
    return host::store_fields(word_record, self, values, 0, 3);
}

PyObject* word_init(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    if (fill_word(self, argv[1], argv[2], argv[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// This module's Word as defined here: creating one is then object.__new__
// plus the stores above, so a search may do just that.
host::Defined own_words{host::Defined::plain_new | host::Defined::generic_setattr};

// Word(text=text, length=length, offset=offset), `cls` being the module's Word
// of the moment. `made_here` tells whether the record was made without
// calling the class.
Ref make_word(PyObject* cls, PyObject* text, PyObject* length, PyObject* offset, bool& made_here) {
    const int own = own_words.check(cls);
    if (own < 0) return {};
    made_here = own;
    if (made_here) {
        Ref word = host::new_instance(cls);
        if (!word || fill_word(word.get(), text, length, offset) < 0) return {};
        return word;
    }
    PyObject* args[] = {text, length, offset};
    return host::construct(cls, args, 0, word_record.kwnames);
}

Ref word_class_of(PyObject* module) {
    host::Def init = host::init_def(word_record, word_init);
    Ref init_function = init.make(module, "Word");
    if (!init_function) return {};
    if (word_init_function.set(init_function.copy()) < 0) return {};

    host::ClassBuilder word(module, "Word");
    word.attr("__init__", std::move(init_function));
    Ref cls = word.build();
    if (!cls) return {};
    // Calls of Word from Python reach __init__ without packing arguments.
    host::use_direct_construction(cls.get());
    if (word_class.set(cls.copy()) < 0 || host::finish_record(word_record, cls.get()) < 0) return {};
    own_words.expect(word_class, word_init_function);
    return cls;
}

// ---- one match -----------------------------------------------------------------

// end_index, info = item, with the errors of unpacking in Python.
int unpack_pair(PyObject* item, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref* slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// info[index], as the subscript in Python reads it.
Ref item_at(PyObject* info, Py_ssize_t index) {
    if (PyTuple_CheckExact(info) && index < PyTuple_GET_SIZE(info)) return Ref::borrow(PyTuple_GET_ITEM(info, index));
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return {};
    return Ref::steal(PyObject_GetItem(info, key.get()));
}

// end_index - length + 1, in that order.
Ref start_offset(PyObject* end_index, PyObject* length) {
    if (PyLong_CheckExact(end_index) && PyLong_CheckExact(length)) {
        int overflow = 0;
        const long long end = PyLong_AsLongLongAndOverflow(end_index, &overflow);
        if (!overflow) {
            const long long size = PyLong_AsLongLongAndOverflow(length, &overflow);
            // Both within a quarter of the range, the arithmetic cannot overflow.
            constexpr long long bound = (1LL << 61);
            if (!overflow && end < bound && end > -bound && size < bound && size > -bound)
                return Ref::steal(PyLong_FromLongLong(end - size + 1));
        }
        if (PyErr_Occurred()) return {};
    }
    Ref difference = Ref::steal(PyNumber_Subtract(end_index, length));
    if (!difference) return {};
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return {};
    return Ref::steal(PyNumber_Add(difference.get(), one.get()));
}

// The record of one (end_index, info) item of the automaton's iteration.
Ref record_of_match(PyObject* globals, PyObject* item, bool& made_here) {
    Ref end_index;
    Ref info;
    if (unpack_pair(item, end_index, info) < 0) return {};
    // The global is read per match, as the loop in Python reads it: a replaced
    // Word may rebind it.
    Ref cls = host::global(globals, n_Word);
    if (!cls) return {};
    Ref text = item_at(info.get(), 0);
    if (!text) return {};
    Ref length = item_at(info.get(), 1);
    if (!length) return {};
    Ref length_again = item_at(info.get(), 1);
    if (!length_again) return {};
    Ref offset = start_offset(end_index.get(), length_again.get());
    if (!offset) return {};
    return make_word(cls.get(), text.get(), length.get(), offset.get(), made_here);
}

// ---- a match whose record is made here -------------------------------------------

// The parts of an (end_index, (text, length, ...)) item whose index and length
// are exact ints: what pyahocorasick yields for the values stored here. With
// this module's own Word, making the record of such an item runs no Python code.
struct PlainMatch {
    PyObject* end_index;
    PyObject* text;
    PyObject* length;
};

bool plain_match(PyObject* item, PlainMatch& parts) noexcept {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* info = PyTuple_GET_ITEM(item, 1);
    if (!PyTuple_CheckExact(info) || PyTuple_GET_SIZE(info) < 2) return false;
    parts = {PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(info, 0), PyTuple_GET_ITEM(info, 1)};
    return PyLong_CheckExact(parts.end_index) && PyLong_CheckExact(parts.length);
}

Ref plain_record(const PlainMatch& parts) {
    Ref offset = start_offset(parts.end_index, parts.length);
    if (!offset) return {};
    Ref word = host::new_instance(word_class);
    if (!word || fill_word(word.get(), parts.text, parts.length, offset.get()) < 0)
        return {};
    return word;
}

// ---- the matches of one search ----------------------------------------------------

// The result of one search while it grows.
//
// Records made here are taken off the cycle collector's list until the search
// ends: they hold only a str and two ints, so they cannot be part of a cycle
// yet, and with hundreds of thousands of them in the young generations every
// collection the allocations trigger would walk them again (measured: that
// alone cost as much as making them). They are put back on every path out, so
// no record leaves, or is freed, untracked. With the collector switched off
// when the search starts there is nothing to spare it, and they stay on.
class Results {
public:
    Results() = default;
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    ~Results() { track_all(); }

    bool ready() {
#if PY_VERSION_HEX >= 0x030A0000
        untrack_ = PyGC_IsEnabled();
#endif
        list_ = Ref::steal(PyList_New(0));
        return static_cast<bool>(list_);
    }

    int append(PyObject* word, bool made_here) {
        if (PyList_Append(list_.get(), word) < 0) return -1;
        if (made_here && untrack_) {
            untracked_.push_back(word);
            PyObject_GC_UnTrack(word);
        }
        return 0;
    }

    PyObject* release() {
        track_all();
        return list_.release();
    }

private:
    void track_all() noexcept {
        for (PyObject* word : untracked_) PyObject_GC_Track(word);
        untracked_.clear();
    }

    Ref list_;
    bool untrack_ = true;
    std::vector<PyObject*> untracked_;  // borrowed: the list holds them
};

// The automaton's iteration, read a batch at a time when that cannot be told
// from reading it item by item: the iteration is pyahocorasick's own (it runs
// no Python code), the module's Word is the class defined here, and a batch
// ends after the first item that is not a plain match, so nothing that could
// run Python code comes before the items read after it. The dictionary strings
// of a batch are then fetched from memory together rather than with one cache
// miss per match. Otherwise items are read one at a time, so that whatever
// runs for a match runs before the iteration goes on, as in a loop in Python.
constexpr int max_batch = 32;

class MatchReader {
public:
    MatchReader(PyObject* automaton, PyObject* iterator) noexcept
        : iterator_(iterator),
          own_iteration_(Py_TYPE(automaton) == reinterpret_cast<PyTypeObject*>(automaton_type.get())) {}
    MatchReader(const MatchReader&) = delete;
    MatchReader& operator=(const MatchReader&) = delete;

    bool exhausted() const noexcept { return exhausted_; }

    // Fills `batch` and returns how many items it holds; `made_here` tells
    // whether the plain matches among them are to be made here. An error of the
    // iteration is kept aside until the items read before it are turned into
    // records; failed() then raises it again.
    int read(PyObject* globals, Ref (&batch)[max_batch], bool& made_here) {
        made_here = own_iteration_ && own_word_global(globals);
        const int wanted = made_here ? max_batch : 1;
        int count = 0;
        while (count < wanted) {
            batch[count] = Ref::steal(PyIter_Next(iterator_));
            if (!batch[count]) {
                exhausted_ = true;
                if (PyErr_Occurred()) error_.fetch();
                break;
            }
            PlainMatch parts;
            if (!plain_match(batch[count++].get(), parts)) break;
        }
        return count;
    }

    bool failed() noexcept {
        if (!error_) return false;
        error_.restore();
        return true;
    }

private:
    static bool own_word_global(PyObject* globals) noexcept {
        PyObject* cls = PyDict_GetItemWithError(globals, n_Word);
        const bool own = cls && own_words.check(cls) > 0;
        if (PyErr_Occurred()) PyErr_Clear();  // the lookup made for the match raises it again
        return own;
    }

    PyObject* iterator_;
    const bool own_iteration_;
    bool exhausted_ = false;
    host::HeldError error_;
};

// Holds the dictionary strings of a batch's plain matches, taking their
// references together, before the records are made one by one.
void prefetch_texts(const Ref (&batch)[max_batch], int count, Ref (&texts)[max_batch]) noexcept {
    for (int i = 0; i < count; ++i) {
        PlainMatch parts;
        if (plain_match(batch[i].get(), parts)) texts[i] = Ref::borrow(parts.text);
    }
}

// ---- class Automaton -----------------------------------------------------------

PyObject* automaton_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* words = argv[1];
    Ref package = host::global(fn.globals, n_ahocorasick);
    if (!package) return nullptr;
    Ref factory = Ref::steal(PyObject_GetAttr(package.get(), n_Automaton));
    if (!factory) return nullptr;
    Ref automaton = Ref::steal(PyObject_CallNoArgs(factory.get()));
    if (!automaton) return nullptr;
    // pyahocorasick's type is immutable, so add_word found when called is the
    // add_word a lookup before len() would find; anything else is looked up
    // first, as in Python.
    const bool own_type = Py_TYPE(automaton.get()) == reinterpret_cast<PyTypeObject*>(automaton_type.get());
    // add_word runs whatever a replaced automaton does, which may change the
    // list: the size is read again at every step, as a Python for loop does.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words); ++i) {
        Ref word = Ref::borrow(PyList_GET_ITEM(words, i));
        Ref add_word;
        if (!own_type) {
            add_word = Ref::steal(PyObject_GetAttr(automaton.get(), n_add_word));
            if (!add_word) return nullptr;
        }
        const Py_ssize_t size = PyObject_Length(word.get());
        if (size < 0) return nullptr;
        Ref length = Ref::steal(PyLong_FromSsize_t(size));
        if (!length) return nullptr;
        Ref value = Ref::steal(PyTuple_Pack(2, word.get(), length.get()));
        if (!value) return nullptr;
        Ref added = own_type ? host::call_method(automaton.get(), n_add_word, word.get(), value.get())
                             : host::call(add_word.get(), word.get(), value.get());
        if (!added) return nullptr;
    }
    if (PyObject_SetAttr(self, n_automaton, automaton.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Whether `automaton` is a pyahocorasick automaton that holds no key. The
// package refuses to search one; a dictionary without words matches nothing.
int holds_no_key(PyObject* automaton) {
    if (Py_TYPE(automaton) != reinterpret_cast<PyTypeObject*>(automaton_type.get())) return 0;
    const Py_ssize_t size = PyObject_Length(automaton);
    if (size < 0) return -1;
    return size == 0;
}

PyObject* automaton_search(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* text = argv[1];
    Ref automaton = Ref::steal(PyObject_GetAttr(self, n_automaton));
    if (!automaton) return nullptr;
    if (!host::call_method(automaton.get(), n_make_automaton)) return nullptr;
    automaton = Ref::steal(PyObject_GetAttr(self, n_automaton));
    if (!automaton) return nullptr;
    const int empty = holds_no_key(automaton.get());
    if (empty < 0) return nullptr;
    if (empty) return PyList_New(0);

    Ref matches = host::call_method(automaton.get(), n_iter, text);
    if (!matches) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(matches.get()));
    if (!iterator) return nullptr;
    Results results;
    if (!results.ready()) return nullptr;
    MatchReader reader(automaton.get(), iterator.get());
    Ref batch[max_batch];
    Ref texts[max_batch];
    while (!reader.exhausted()) {
        bool here = false;
        const int count = reader.read(fn.globals, batch, here);
        if (here) prefetch_texts(batch, count, texts);
        for (int i = 0; i < count; ++i) {
            PlainMatch parts;
            bool made_here = here && plain_match(batch[i].get(), parts);
            Ref word = made_here ? plain_record(parts) : record_of_match(fn.globals, batch[i].get(), made_here);
            // A record that fails ends the search before the iteration went
            // further, as the loop in Python would; an error of the read-ahead
            // is then dropped.
            if (!word || results.append(word.get(), made_here) < 0) return nullptr;
            batch[i].reset();
            texts[i].reset();
        }
        if (reader.failed()) return nullptr;
    }
    return results.release();
}

Ref automaton_class_of(PyObject* module) {
    host::Def init("__init__", automaton_init);
    init.doc("初始化自动机\n:param words:需要匹配的字符串")
        .arg("self")
        .arg("words", host::exact(PyList_Type), "List[str]");

    host::Def search("search", automaton_search);
    search
        .doc("从提供的长字符串中搜索，是否存在需要匹配的字符串\n"
             ":param text: 待搜索的字符串\n"
             ":return search_data:搜索到的字符信息\n"
             ":rtype List[Word]")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .returns("List[Word]");

    host::ClassBuilder automaton(module, "Automaton");
    automaton.method(init).method(search);
    return automaton.build();
}

// ---- the module ----------------------------------------------------------------

int matcher_body(PyObject* module) {
    if (host::import_from(module, "typing", {"List"}) < 0) return -1;
    if (host::import_module(module, "ahocorasick") < 0) return -1;
    Ref package = host::global(PyModule_GetDict(module), n_ahocorasick);
    if (!package) return -1;
    Ref factory = Ref::steal(PyObject_GetAttr(package.get(), n_Automaton));
    if (!factory) return -1;
    if (automaton_type.set(std::move(factory)) < 0) return -1;

    if (host::add(module, "Word", word_class_of(module)) < 0) return -1;
    return host::add(module, "Automaton", automaton_class_of(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_matcher() { return host::init_module("qanto.nlp.common.matcher", matcher_body); }
