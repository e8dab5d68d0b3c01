// Changing a Segmenter's dictionary: jieba's add_word, del_word and
// suggest_freq, applied and recorded whole or not at all, and the record as
// its pickle replays it. User dictionaries (userdict.cpp) and unpickling come
// through here too.
#include "segment/changes.hpp"

#include "host/function.hpp"
#include "host/gil.hpp"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace segment {

using host::Ref;

namespace {

int64_t fitting(const Suggestion& suggestion) {
    if (!suggestion.fits())
        throw std::overflow_error("the suggested frequency passes 2**63-1, more than the dictionary can hold");
    return suggestion.value;
}

// Applies `changes` in order, each as jieba's add_word applies it, then adds
// `extra_total` to the total alone, and records it all: everything or, when
// something fails (a total past 2**63-1, memory), nothing, the lexicon and
// its record left exactly as they were. The caller holds holder.lock
// exclusively, so that the record follows the order of application. Throws;
// `done` counts the changes applied before the one that failed.
void apply_locked(Holder& holder, std::vector<WordChange>& changes, int64_t extra_total, size_t& done) {
    Lexicon& lexicon = holder.lexicon;
    Savepoint savepoint = lexicon.savepoint();
    done = 0;
    try {
        std::vector<ChangeRecord::Applied> applied;
        applied.reserve(changes.size());
        for (WordChange& change : changes) {
            const Char* word = change.word.data();
            const size_t length = change.word.size();
            if (change.suggested) change.frequency = fitting(suggest_joined(lexicon, *holder.models, word, length));
            lexicon.set_word(word, length, change.frequency, change.tag, &savepoint);
            if (change.frequency == 0) lexicon.add_force_split(word, length, &savepoint);
            applied.push_back({&change.word, change.frequency, change.tag});
            ++done;
        }
        if (extra_total != 0) lexicon.add_to_total(extra_total);
        holder.record.note(applied);
        holder.record.note_total(extra_total);
    } catch (...) {
        lexicon.rollback(savepoint);
        throw;
    }
}

}  // namespace

// apply_locked, waiting for the lexicon with the interpreter lock released.
void apply_changes(Holder& holder, std::vector<WordChange>& changes, int64_t extra_total, size_t& done) {
    host::ReleasedGil released;
    std::unique_lock lock(holder.lock);
    apply_locked(holder, changes, extra_total, done);
}

// The record as pickled: a list of (word, frequency, tag or None), replayed
// by add_word in order, and what the total gained beyond their frequencies.
Ref changes_list(Holder& holder, int64_t& extra_total) {
    std::vector<std::pair<Text, ChangeRecord::State>> states;
    {
        host::ReleasedGil released;
        std::shared_lock lock(holder.lock);
        states = holder.record.in_order();
        extra_total = holder.record.growth();
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    for (const auto& [text, state] : states) {
        Ref word = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                                        static_cast<Py_ssize_t>(text.size())));
        if (!word) return {};
        // A word once given 0 stays split by the character model whatever it was given after.
        if (state.force_split && state.frequency != 0) {
            Ref entry = Ref::steal(PyTuple_Pack(3, word.get(), zero.get(), Py_None));
            if (!entry || PyList_Append(list.get(), entry.get()) < 0) return {};
        }
        Ref frequency = Ref::steal(PyLong_FromLongLong(state.frequency));
        if (!frequency) return {};
        PyObject* tag = state.tag < 0 ? Py_None : holder.tag_objects[static_cast<size_t>(state.tag)];
        Ref entry = Ref::steal(PyTuple_Pack(3, word.get(), frequency.get(), tag));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return {};
        extra_total -= state.frequency;
    }
    return list;
}

namespace {

// The tag number of a tag argument (jieba uses a tag only when it is true), or -1 for none.
int tag_argument(Holder& holder, PyObject* tag, int32_t& number) {
    number = -1;
    bool given = false;
    if (truth(tag, given) < 0) return -1;
    if (!given) return 0;
    if (!PyUnicode_Check(tag)) return host::raise_arg_type("tag", &PyUnicode_Type, tag);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(tag, &size);
    if (!utf8) return -1;
    number = holder.tags.intern(std::string(utf8, static_cast<size_t>(size)));
    return holder.publish_tags();
}

int frequency_argument(PyObject* freq, int64_t& value) {
    Ref number = Ref::steal(PyNumber_Long(freq));
    if (!number) return -1;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (overflow > 0) {
        PyErr_Format(PyExc_OverflowError, "a word's frequency cannot pass 2**63-1, as %R does", number.get());
        return -1;
    }
    if (overflow < 0 || value < 0) {
        PyErr_SetString(PyExc_ValueError, "a word's frequency cannot be negative");
        return -1;
    }
    return 0;
}

}  // namespace

// add_word's arguments as a change.
int word_change(Holder& holder, PyObject* word_arg, PyObject* freq, PyObject* tag, WordChange& change) {
    Ref word = text_argument(word_arg, "word");
    if (!word) return -1;
    change.suggested = freq == Py_None;
    if (!change.suggested && frequency_argument(freq, change.frequency) < 0) return -1;
    if (tag_argument(holder, tag, change.tag) < 0) return -1;
    change.word = code_points(word.get());
    return 0;
}

PyObject* add_word(PyObject* self, PyObject* word_arg, PyObject* freq, PyObject* tag) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<WordChange> changes(1);
    if (word_change(*holder, word_arg, freq, tag, changes[0]) < 0) return nullptr;
    size_t done = 0;
    apply_changes(*holder, changes, 0, done);
    Py_RETURN_NONE;
}

namespace {

// The int of a suggestion, however large jieba's would be.
PyObject* suggestion_object(const Suggestion& suggestion) {
    if (suggestion.fits()) return PyLong_FromLongLong(suggestion.value);
    Ref beyond = Ref::steal(PyLong_FromDouble(suggestion.beyond));
    if (!beyond) return nullptr;
    Ref value = Ref::steal(PyLong_FromLongLong(suggestion.value));
    if (!value) return nullptr;
    return PyNumber_Add(beyond.get(), value.get());
}

}  // namespace

PyObject* suggest_freq(PyObject* self, PyObject* segment, PyObject* tune_arg) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    bool tune = false;
    if (truth(tune_arg, tune) < 0) return nullptr;
    Ref word;
    std::vector<size_t> part_ends;
    const bool whole = PyUnicode_Check(segment) || PyBytes_Check(segment);
    if (whole) {
        word = text_argument(segment, "segment");
        if (!word) return nullptr;
    } else {
        Ref parts = Ref::steal(PySequence_Tuple(segment));
        if (!parts) return nullptr;
        Ref texts = Ref::steal(PyList_New(0));
        if (!texts) return nullptr;
        size_t end = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()); ++i) {
            Ref part = text_argument(PyTuple_GET_ITEM(parts.get(), i), "segment");
            if (!part || PyList_Append(texts.get(), part.get()) < 0) return nullptr;
            end += static_cast<size_t>(PyUnicode_GET_LENGTH(part.get()));
            part_ends.push_back(end);
        }
        Ref empty = Ref::steal(PyUnicode_New(0, 0));
        if (!empty) return nullptr;
        word = Ref::steal(PyUnicode_Join(empty.get(), texts.get()));
        if (!word) return nullptr;
    }
    std::vector<WordChange> changes(1);
    changes[0].word = code_points(word.get());
    const Text& chars = changes[0].word;
    const auto suggest = [&] {
        return whole ? suggest_joined(holder->lexicon, *holder->models, chars.data(), chars.size())
                     : Suggestion{suggest_split(holder->lexicon, chars.data(), part_ends)};
    };
    // The answer is made before anything is applied, so that a failure to
    // make it changes nothing; it is applied only if, under the lexicon held
    // for the change, it is still the answer (another thread's change may
    // have come between), else made again.
    for (;;) {
        Suggestion suggestion;
        {
            host::ReleasedGil released;
            std::shared_lock lock(holder->lock);
            suggestion = suggest();
        }
        Ref answer = Ref::steal(suggestion_object(suggestion));
        if (!answer || !tune) return answer.release();
        bool applied = false;
        {
            host::ReleasedGil released;
            std::unique_lock lock(holder->lock);
            const Suggestion now = suggest();
            if (now.value == suggestion.value && now.beyond == suggestion.beyond) {
                changes[0].frequency = fitting(now);
                size_t done = 0;
                apply_locked(*holder, changes, 0, done);
                applied = true;
            }
        }
        if (applied) return answer.release();
    }
}

}  // namespace segment
