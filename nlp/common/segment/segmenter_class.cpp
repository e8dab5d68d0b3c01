// class Segmenter: jieba's Tokenizer and POSTokenizer over one dictionary, as
// a native class. Its methods convert arguments, run the walk (holder.cpp)
// and build the results; changes.cpp and userdict.cpp change its dictionary,
// client_answers.cpp adds the in-process client's methods.
#include "segment/segmenter_class.hpp"

#include "segment/changes.hpp"
#include "segment/client_answers.hpp"
#include "segment/holder.hpp"
#include "segment/userdict.hpp"

#include "host/classes.hpp"
#include "host/function.hpp"
#include "host/names.hpp"

#include <vector>

namespace segment {

using host::Ref;

namespace {

host::Name n_lexicon{"_lexicon"};
host::Name n_dictionary{"dictionary"};
host::Name n_instance_dict{"__dict__"};
host::Name n_default{"default"};

// A (word, tag) pair, taking `word`. Both items are str, so the pair can never
// be part of a cycle: it is left off the collector's list, as the collector
// would leave it after its first look.
PyObject* make_pair(PyObject* word, PyObject* tag) {
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(word);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, word);
    PyTuple_SET_ITEM(pair, 1, host::incref(tag));
    PyObject_GC_UnTrack(pair);
    return pair;
}

PyObject* pair_object(Holder& holder, PyObject* text, const Segmented& walked, const Piece& piece) {
    PyObject* tag = holder.tag_objects[static_cast<size_t>(piece.tag)];
    auto make = [&]() -> PyObject* {
        PyObject* word = word_object(holder, text, walked, piece);
        return word ? make_pair(word, tag) : nullptr;
    };
    if (piece.node != no_index) {
        // A word's tag changes only when a word is added: the cache follows the newest.
        PyObject* pair = cached(holder.node_pairs, piece.node, make);
        if (!pair || PyTuple_GET_ITEM(pair, 1) == tag) return pair;
        Py_DECREF(pair);
        PyObject* fresh = make();
        if (fresh) Py_SETREF(holder.node_pairs[piece.node], host::incref(fresh));
        return fresh;
    }
    if (piece.end - piece.start == 1 && walked.char_at(piece.start) < 0x10000) {
        // A character is nearly always tagged alike; the first pair made for it
        // serves every piece with the same tag.
        PyObject* pair = cached(holder.char_pairs, walked.char_at(piece.start), make);
        if (!pair || PyTuple_GET_ITEM(pair, 1) == tag) return pair;
        Py_DECREF(pair);
        return make();
    }
    // A word the dictionary lacks: the pair last made in its slot, if it is
    // this word with this tag, else a new one that takes the slot.
    const int64_t slot = text_slot(walked, piece);
    if (slot < 0) return make();
    PyObject* pair = cached(holder.text_pairs, static_cast<size_t>(slot), make);
    if (!pair || (PyTuple_GET_ITEM(pair, 1) == tag && holds_piece(PyTuple_GET_ITEM(pair, 0), walked, piece)))
        return pair;
    Py_DECREF(pair);
    PyObject* fresh = make();
    if (fresh) Py_SETREF(holder.text_pairs[static_cast<size_t>(slot)], host::incref(fresh));
    return fresh;
}

// A (word, start, end) triple. Its items are a str and ints, so it can never
// be part of a cycle: left off the collector's list, as make_pair's pairs.
PyObject* offsets_object(Holder& holder, PyObject* text, const Segmented& walked, const Piece& piece) {
    Ref word = Ref::steal(word_object(holder, text, walked, piece));
    if (!word) return nullptr;
    Ref start = Ref::steal(PyLong_FromLongLong(piece.start));
    if (!start) return nullptr;
    Ref end = Ref::steal(PyLong_FromLongLong(piece.end));
    if (!end) return nullptr;
    PyObject* triple = PyTuple_New(3);
    if (!triple) return nullptr;
    PyTuple_SET_ITEM(triple, 0, word.release());
    PyTuple_SET_ITEM(triple, 1, start.release());
    PyTuple_SET_ITEM(triple, 2, end.release());
    PyObject_GC_UnTrack(triple);
    return triple;
}

enum class Shape { Words, Pairs, Offsets };

PyObject* run(PyObject* self, PyObject* text, Walk walk, Flavor flavor, bool hmm, Shape shape) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    Segmented walked(*holder);
    if (walked.run(text, walk, flavor, hmm) < 0) return nullptr;
    if (shape == Shape::Words) return word_list(*holder, text, walked);
    const std::vector<Piece>& pieces = walked.pieces();
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        PyObject* item = nullptr;
        switch (shape) {
            case Shape::Words: item = word_object(*holder, text, walked, pieces[i]); break;
            case Shape::Pairs: item = pair_object(*holder, text, walked, pieces[i]); break;
            case Shape::Offsets: item = offsets_object(*holder, text, walked, pieces[i]); break;
        }
        if (!item) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

// The lexicon is native memory behind a capsule, which does not pickle: a
// segmenter pickles by recipe, its class called with its dictionary path (the
// file is read again where it is unpickled), then the words added since
// replayed and the rest of the instance dictionary restored. A _lexicon that
// is not this module's own stays in the state and fails to pickle loudly.
PyObject* segmenter_reduce(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref dictionary = Ref::steal(PyObject_GetAttr(self, n_dictionary));
    if (!dictionary) return nullptr;
    Ref dict = Ref::steal(PyObject_GetAttr(self, n_instance_dict));
    if (!dict) return nullptr;
    if (!PyDict_Check(dict.get())) {
        PyErr_SetString(PyExc_TypeError, "Segmenter.__dict__ is not a dict");
        return nullptr;
    }
    Ref state = Ref::steal(PyDict_Copy(dict.get()));
    if (!state) return nullptr;
    Ref changes = Ref::steal(PyList_New(0));
    if (!changes) return nullptr;
    int64_t extra_total = 0;
    PyObject* lexicon = PyDict_GetItemWithError(state.get(), n_lexicon);
    if (!lexicon && PyErr_Occurred()) return nullptr;
    Holder* holder = lexicon ? holder_in(lexicon) : nullptr;
    if (holder) {
        Ref hold = Ref::borrow(lexicon);
        changes = changes_list(*holder, extra_total);
        if (!changes || PyDict_DelItem(state.get(), n_lexicon) < 0) return nullptr;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, dictionary.get()));
    if (!args) return nullptr;
    if (PyList_GET_SIZE(changes.get()) == 0)
        return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
    Ref extra = Ref::steal(PyLong_FromLongLong(extra_total));
    if (!extra) return nullptr;
    Ref full_state = Ref::steal(PyTuple_Pack(3, state.get(), changes.get(), extra.get()));
    if (!full_state) return nullptr;
    return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), full_state.get());
}

int restore_attributes(PyObject* self, PyObject* attributes) {
    Ref dict = Ref::steal(PyObject_GetAttr(self, n_instance_dict));
    if (!dict) return -1;
    return attributes != Py_None && PyDict_Update(dict.get(), attributes) < 0 ? -1 : 0;
}

// The state is the instance dictionary alone, or with the changed words (and
// what the total gained beyond their frequencies), which are applied first,
// all or none.
PyObject* segmenter_setstate(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* state = argv[1];
    Ref hold_state = Ref::borrow(state);
    PyObject* attributes = state;
    PyObject* changes = nullptr;
    PyObject* extra = nullptr;
    if (PyTuple_Check(state) && (PyTuple_GET_SIZE(state) == 2 || PyTuple_GET_SIZE(state) == 3)) {
        attributes = PyTuple_GET_ITEM(state, 0);
        changes = PyTuple_GET_ITEM(state, 1);
        if (PyTuple_GET_SIZE(state) == 3) extra = PyTuple_GET_ITEM(state, 2);
    }
    if (changes) {
        Ref keep;
        Holder* holder = holder_of(self, keep);
        if (!holder) return nullptr;
        Ref items = Ref::steal(PySequence_Tuple(changes));
        if (!items) return nullptr;
        std::vector<WordChange> batch(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
        for (size_t i = 0; i < batch.size(); ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
                PyErr_SetString(PyExc_ValueError, "a Segmenter's pickled words are (word, frequency, tag) triples");
                return nullptr;
            }
            if (word_change(*holder, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 2),
                            batch[i]) < 0)
                return nullptr;
        }
        int64_t extra_total = 0;
        if (extra) {
            int overflow = 0;
            extra_total = PyLong_Check(extra) ? PyLong_AsLongLongAndOverflow(extra, &overflow) : -1;
            if (extra_total == -1 && PyErr_Occurred()) return nullptr;
            if (overflow != 0 || extra_total < 0) {
                PyErr_SetString(PyExc_ValueError, "a Segmenter's pickled total is not a whole number from 0 to 2**63-1");
                return nullptr;
            }
        }
        // The attributes first: once the words are applied nothing can fail.
        if (restore_attributes(self, attributes) < 0) return nullptr;
        size_t done = 0;
        apply_changes(*holder, batch, extra_total, done);
        Py_RETURN_NONE;
    }
    if (restore_attributes(self, attributes) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The text of cut, cut_for_search and tag: a str, a subclass's (numpy.str_,
// say) read as the str it holds, as jieba and tokenize take it.
Ref str_argument(PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    if (PyUnicode_Check(obj)) return Ref::steal(PyUnicode_FromObject(obj));
    host::raise_arg_type("text", &PyUnicode_Type, obj);
    return {};
}

PyObject* segmenter_cut(host::Function&, PyObject* const* argv) {
    Ref text = str_argument(argv[1]);
    if (!text) return nullptr;
    bool hmm = true, cut_all = false;
    if (truth(argv[2], hmm) < 0 || truth(argv[3], cut_all) < 0) return nullptr;
    return run(argv[0], text.get(), cut_all ? Walk::Full : Walk::Accurate, Flavor::Cut, hmm, Shape::Words);
}

PyObject* segmenter_cut_for_search(host::Function&, PyObject* const* argv) {
    Ref text = str_argument(argv[1]);
    if (!text) return nullptr;
    bool hmm = true;
    if (truth(argv[2], hmm) < 0) return nullptr;
    return run(argv[0], text.get(), Walk::Search, Flavor::Cut, hmm, Shape::Words);
}

PyObject* segmenter_tag(host::Function&, PyObject* const* argv) {
    Ref text = str_argument(argv[1]);
    if (!text) return nullptr;
    bool hmm = true;
    if (truth(argv[2], hmm) < 0) return nullptr;
    return run(argv[0], text.get(), Walk::Accurate, Flavor::Tag, hmm, Shape::Pairs);
}

PyObject* tokenize(PyObject* self, PyObject* text, PyObject* mode, PyObject* hmm_arg) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_ValueError, "jieba: the input parameter should be unicode.");
        return nullptr;
    }
    const int is_default = PyObject_RichCompareBool(mode, n_default, Py_EQ);
    if (is_default < 0) return nullptr;
    bool hmm = true;
    if (truth(hmm_arg, hmm) < 0) return nullptr;
    return run(self, text, is_default ? Walk::Accurate : Walk::Search, Flavor::Cut, hmm, Shape::Offsets);
}

PyObject* segmenter_tokenize(host::Function&, PyObject* const* argv) {
    return tokenize(argv[0], argv[1], argv[2], argv[3]);
}
PyObject* segmenter_add_word(host::Function&, PyObject* const* argv) {
    return add_word(argv[0], argv[1], argv[2], argv[3]);
}
PyObject* segmenter_del_word(host::Function&, PyObject* const* argv) {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    return add_word(argv[0], argv[1], zero.get(), Py_None);
}
PyObject* segmenter_suggest_freq(host::Function&, PyObject* const* argv) {
    return suggest_freq(argv[0], argv[1], argv[2]);
}
PyObject* segmenter_load_userdict(host::Function&, PyObject* const* argv) { return load_userdict(argv[0], argv[1]); }

// Parameter lists of the methods that change words (after self).
host::Def& word_params(host::Def& def) {
    return def.arg("word", host::any(), "str")
        .opt("freq", host::none(), host::any(), "Optional[int]")
        .opt("tag", host::none(), host::any(), "Optional[str]")
        .returns("None");
}
host::Def& suggest_params(host::Def& def) {
    return def.arg("segment", host::any(), "Union[str, Sequence[str]]")
        .opt("tune", Ref::borrow(Py_False), host::any(), "bool")
        .returns("int");
}
host::Def& userdict_params(host::Def& def) {
    return def.arg("f", host::any(), "Union[str, os.PathLike[str], IO[bytes], IO[str]]").returns("None");
}

}  // namespace

Ref segmenter_class(PyObject* module, host::Impl loader) {
    host::Def init("__init__", loader);
    init.doc("Loads a jieba-format dictionary file (one 'word frequency [tag]' per line); "
             "None loads the dictionary of the installed jieba package. cache: where the dictionary's compiled "
             "form is kept, for the next process to map rather than read: None, the per-user cache folder "
             "(QANTO_NLP_CACHE_DIR, else $XDG_CACHE_HOME/qanto-nlp-common, else ~/.cache/qanto-nlp-common); "
             "a path, that file; False, none.")
        .arg("self")
        .opt("dictionary", host::none(), host::any(), "Optional[str]")
        .opt("cache", host::none(), host::any(), "Union[None, bool, str, os.PathLike[str]]");

    host::Def cut("cut", segmenter_cut);
    cut.doc("The words of text, as jieba.Tokenizer(dictionary).lcut(text, cut_all=cut_all, HMM=hmm) gives them.")
        .arg("self")
        .arg("text", host::any(), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .opt("cut_all", Ref::borrow(Py_False), host::any(), "bool")
        .returns("List[str]");

    host::Def cut_for_search("cut_for_search", segmenter_cut_for_search);
    cut_for_search.doc("The words of text for a search index, as jieba's lcut_for_search gives them: each word "
                       "preceded by the two- and three-character dictionary words inside it.")
        .arg("self")
        .arg("text", host::any(), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .returns("List[str]");

    host::Def tag("tag", segmenter_tag);
    tag.doc("(word, tag) pairs of text, as jieba's POSTokenizer over the same dictionary gives them.")
        .arg("self")
        .arg("text", host::any(), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .returns("List[Tuple[str, str]]");

    host::Def tokenize_def("tokenize", segmenter_tokenize);
    tokenize_def.doc("(word, start, end) of every word of text, as list(jieba's Tokenizer.tokenize) gives them; "
                     "mode \"search\" adds the dictionary words inside the longer ones.")
        .arg("self")
        .arg("text", host::any(), "str")
        .opt("mode", Ref::borrow(n_default), host::any(), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .returns("List[Tuple[str, int, int]]");

    host::Def add("add_word", segmenter_add_word);
    word_params(add.doc("Adds word to the dictionary (or changes it) as jieba's add_word does: freq None suggests "
                        "one that makes it a word of its own; a true tag becomes its tag.")
                    .arg("self"));

    host::Def del("del_word", segmenter_del_word);
    del.doc("Gives word frequency 0, as jieba's del_word does.").arg("self").arg("word", host::any(), "str").returns(
        "None");

    host::Def suggest("suggest_freq", segmenter_suggest_freq);
    suggest_params(suggest.doc("jieba's suggest_freq: for a str, the frequency that joins it into one word; for a "
                               "sequence of str, the one that splits it into those parts. tune applies it.")
                       .arg("self"));

    host::Def userdict("load_userdict", segmenter_load_userdict);
    userdict_params(userdict.doc("Adds the words of a user dictionary ('word [freq] [tag]' per line): a path, or a "
                                 "binary or text file object. A file that is not UTF-8 changes nothing.")
                        .arg("self"));

    host::Def reduce("__reduce__", segmenter_reduce);
    reduce.arg("self");
    host::Def setstate("__setstate__", segmenter_setstate);
    setstate.arg("self").arg("state");

    host::ClassBuilder segmenter(module, "Segmenter");
    segmenter.doc("Chinese word segmentation and part-of-speech tagging, word for word and tag for tag jieba's.")
        .method(init)
        .method(cut)
        .method(cut_for_search)
        .method(tag)
        .method(tokenize_def)
        .method(add)
        .method(del)
        .method(suggest)
        .method(userdict);
    add_client_answers(segmenter);
    segmenter.method(reduce).method(setstate);
    return segmenter.build();
}

}  // namespace segment
