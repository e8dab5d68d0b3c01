// qanto.nlp.common.segment._segment: Chinese word segmentation and
// part-of-speech tagging whose words and tags are exactly jieba's, over
// jieba's own dictionary or any dictionary file in its format; its user
// dictionaries, search mode, offsets and keywords. The package around it lays
// jieba's module tree over these classes, so that it can stand in for jieba.
//
// The walk (engine.cpp) runs on a copy of the text with the interpreter lock
// released; this file only converts arguments and results.
#include "segment/dictionary.hpp"
#include "segment/holder.hpp"
#include "segment/keywords_class.hpp"
#include "segment/loading.hpp"
#include "segment/lower.hpp"

#include "host/gil.hpp"
#include "host/host.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace segment {

using host::Ref;

namespace {

host::Name n_lexicon{"_lexicon"};
host::Name n_dictionary{"dictionary"};
host::Name n_instance_dict{"__dict__"};
host::Name n_name{"name"};
host::Name n_default_segmenter{"_default_segmenter"};
host::Name n_restore{"_restore"};
host::Name n_add_word{"add_word"};
host::Name n_default{"default"};

host::Static importlib_util;

constexpr const char* lexicon_capsule_name = "qanto.nlp.common.segment.Lexicon";

// jieba's models as the process shares them (loading.hpp), the first
// segmenter's place deciding where their compiled forms are kept;
// `jieba_directory` receives where the installed jieba package lies.
std::shared_ptr<const Models> shared_models(const CachePlace& place, Ref& jieba_directory) {
    return segment::shared_models(importlib_util, place, jieba_directory);
}

// ---- arguments ---------------------------------------------------------------------

// ---- the capsule -------------------------------------------------------------------

void free_holder(PyObject* capsule) {
    delete static_cast<Holder*>(PyCapsule_GetPointer(capsule, lexicon_capsule_name));
}

Ref make_capsule(std::unique_ptr<Holder> holder) {
    if (holder->publish_tags() < 0) return {};
    Ref capsule = Ref::steal(PyCapsule_New(holder.get(), lexicon_capsule_name, free_holder));
    if (capsule) holder.release();
    return capsule;
}

// A capsule owning the lexicon of the dictionary file at `path`, its compiled form kept at `place`.
Ref load_lexicon(PyObject* path, std::shared_ptr<const Models> models, const CachePlace& place) {
    std::unique_ptr<Holder> holder = load_holder(path, std::move(models), place);
    return holder ? make_capsule(std::move(holder)) : Ref();
}

// ---- results -----------------------------------------------------------------------

// `slot` of `cache` (grown to hold it), made by `make` when empty; a new reference.
template <typename Make>
PyObject* cached(std::vector<PyObject*>& cache, size_t slot, Make make) {
    if (slot >= cache.size()) cache.resize(std::max(slot + 1, cache.size() * 2), nullptr);
    if (!cache[slot]) cache[slot] = make();
    return cache[slot] ? host::incref(cache[slot]) : nullptr;
}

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

PyObject* pair_object(Holder& holder, PyObject* text, const std::vector<Char>& chars, const Piece& piece) {
    PyObject* tag = holder.tag_objects[static_cast<size_t>(piece.tag)];
    const Text no_letters;
    auto make = [&]() -> PyObject* {
        PyObject* word = word_object(holder, text, chars, no_letters, piece);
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
    if (piece.end - piece.start == 1 && chars[static_cast<size_t>(piece.start)] < 0x10000) {
        // A character is nearly always tagged alike; the first pair made for it
        // serves every piece with the same tag.
        PyObject* pair = cached(holder.char_pairs, chars[static_cast<size_t>(piece.start)], make);
        if (!pair || PyTuple_GET_ITEM(pair, 1) == tag) return pair;
        Py_DECREF(pair);
    }
    return make();
}

PyObject* offsets_object(Holder& holder, PyObject* text, const std::vector<Char>& chars, const Piece& piece) {
    const Text no_letters;
    Ref word = Ref::steal(word_object(holder, text, chars, no_letters, piece));
    if (!word) return nullptr;
    Ref start = Ref::steal(PyLong_FromLongLong(piece.start));
    if (!start) return nullptr;
    Ref end = Ref::steal(PyLong_FromLongLong(piece.end));
    if (!end) return nullptr;
    return PyTuple_Pack(3, word.get(), start.get(), end.get());
}

enum class Shape { Words, Pairs, Offsets };

PyObject* run(PyObject* self, PyObject* text, Walk walk, Flavor flavor, bool hmm, Shape shape) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<Char> chars;
    std::vector<Piece> pieces;
    Text joined;
    if (segment_text(*holder, text, walk, flavor, hmm, chars, pieces, joined) < 0) return nullptr;
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        PyObject* item = nullptr;
        switch (shape) {
            case Shape::Words: item = word_object(*holder, text, chars, joined, pieces[i]); break;
            case Shape::Pairs: item = pair_object(*holder, text, chars, pieces[i]); break;
            case Shape::Offsets: item = offsets_object(*holder, text, chars, pieces[i]); break;
        }
        if (!item) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

int truth(PyObject* obj, bool& value) {
    const int t = PyObject_IsTrue(obj);
    if (t < 0) return -1;
    value = t != 0;
    return 0;
}

// ---- changing the dictionary -----------------------------------------------------------

// One jieba add_word: a frequency, or none (`suggested`: suggest_freq's), and
// a tag number or -1.
struct WordChange {
    Text word;
    bool suggested = false;
    int64_t frequency = 0;
    int32_t tag = -1;
};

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

// The int of a suggestion, however large jieba's would be.
PyObject* suggestion_object(const Suggestion& suggestion) {
    if (suggestion.fits()) return PyLong_FromLongLong(suggestion.value);
    Ref beyond = Ref::steal(PyLong_FromDouble(suggestion.beyond));
    if (!beyond) return nullptr;
    Ref value = Ref::steal(PyLong_FromLongLong(suggestion.value));
    if (!value) return nullptr;
    return PyNumber_Add(beyond.get(), value.get());
}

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

// ---- user dictionaries -----------------------------------------------------------------

struct UserLine {
    UserEntry entry;
    size_t number;  // counted from 1
};

int raise_not_utf8(PyObject* name) {
    Ref text = Ref::steal(PyObject_Str(name));
    if (!text) return -1;
    PyErr_Format(PyExc_ValueError, "dictionary file %U must be utf-8", text.get());
    return -1;
}

int raise_too_large(PyObject* name, size_t number) {
    PyErr_Format(PyExc_OverflowError, "dictionary file %S, line %zu: a frequency beyond 2**63-1", name, number);
    return -1;
}

// One line as jieba reads it from a binary file: stripped of ASCII white
// space, decoded, stripped of leading byte-order marks.
int add_bytes_line(const unsigned char* bytes, size_t size, PyObject* name, size_t number, Text& scratch,
                   std::vector<UserLine>& out) {
    size_t first = 0, last = size;
    while (first < last && is_ascii_space(bytes[first])) ++first;
    while (last > first && is_ascii_space(bytes[last - 1])) --last;
    if (!decode_utf8(bytes + first, last - first, scratch)) return raise_not_utf8(name);
    size_t skip = 0;
    while (skip < scratch.size() && scratch[skip] == 0xFEFF) ++skip;
    if (skip == scratch.size()) return 0;
    UserLine line{{}, number};
    if (!parse_user_line(scratch.data() + skip, scratch.size() - skip, line.entry)) return raise_too_large(name, number);
    out.push_back(std::move(line));
    return 0;
}

// ... and from a text file: stripped of white space, nothing decoded.
int add_str_line(PyObject* text, PyObject* name, size_t number, std::vector<UserLine>& out) {
    const Text chars = code_points(text);
    size_t first = 0, last = chars.size();
    while (first < last && is_space(chars[first])) ++first;
    while (last > first && is_space(chars[last - 1])) --last;
    if (first == last) return 0;
    UserLine line{{}, number};
    if (!parse_user_line(chars.data() + first, last - first, line.entry)) return raise_too_large(name, number);
    out.push_back(std::move(line));
    return 0;
}

int read_user_file(PyObject* path, std::vector<UserLine>& lines) {
    PyObject* encoded_raw = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded_raw)) return -1;
    Ref encoded = Ref::steal(encoded_raw);
    std::string content;
    bool read_ok;
    {
        host::ReleasedGil released;
        read_ok = read_file(PyBytes_AS_STRING(encoded.get()), content);
    }
    if (!read_ok) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return -1;
    }
    Text scratch;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    size_t number = 0;
    for (size_t at = 0; at < content.size();) {
        size_t stop = content.find('\n', at);
        if (stop == std::string::npos) stop = content.size();
        if (add_bytes_line(bytes + at, stop - at + (stop < content.size() ? 1 : 0), path, ++number, scratch, lines) < 0)
            return -1;
        at = stop + 1;
    }
    return 0;
}

// jieba's name for a file object in its messages: its name, else its repr.
Ref file_name(PyObject* file) {
    Ref name = Ref::steal(PyObject_GetAttr(file, n_name));
    if (name || !PyErr_ExceptionMatches(PyExc_AttributeError)) return name;
    PyErr_Clear();
    return Ref::steal(PyObject_Repr(file));
}

int read_user_object(PyObject* file, PyObject* name, std::vector<UserLine>& lines) {
    Ref iterator = Ref::steal(PyObject_GetIter(file));
    if (!iterator) return -1;
    Text scratch;
    size_t number = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        ++number;
        if (PyBytes_Check(item.get())) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(item.get()));
            if (add_bytes_line(bytes, static_cast<size_t>(PyBytes_GET_SIZE(item.get())), name, number, scratch,
                               lines) < 0)
                return -1;
        } else if (PyUnicode_Check(item.get())) {
            if (add_str_line(item.get(), name, number, lines) < 0) return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "a dictionary line must be bytes or str, not %.200s", Py_TYPE(item.get())->tp_name);
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* load_userdict(PyObject* self, PyObject* f) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<UserLine> lines;
    Ref name;
    if (PyUnicode_Check(f) || PyObject_HasAttrString(f, "__fspath__")) {
        name = Ref::steal(PyOS_FSPath(f));
        if (!name) return nullptr;
        if (read_user_file(name.get(), lines) < 0) return nullptr;
    } else {
        name = file_name(f);
        if (!name || read_user_object(f, name.get(), lines) < 0) return nullptr;
    }
    // Everything Python first, so that nothing but the total can fail once the lexicon changes.
    std::vector<WordChange> changes(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        UserEntry& entry = lines[i].entry;
        WordChange& change = changes[i];
        change.word = std::move(entry.word);
        change.suggested = !entry.has_frequency;
        change.frequency = entry.frequency;
        if (!entry.tag.empty()) change.tag = holder->tags.intern(entry.tag);
    }
    if (holder->publish_tags() < 0) return nullptr;
    size_t done = 0;
    try {
        apply_changes(*holder, changes, 0, done);
    } catch (const std::overflow_error& error) {
        // The whole file is refused: say where it went past what the dictionary can hold.
        PyErr_Format(PyExc_OverflowError, "dictionary file %S, line %zu: %s", name.get(), lines[done].number,
                     error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- class Segmenter -------------------------------------------------------------------

PyObject* segmenter_init(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* dictionary = argv[1];
    CachePlace place;
    if (cache_place_argument(argv[2], place) < 0) return nullptr;
    Ref jieba_directory;
    std::shared_ptr<const Models> models = shared_models(place, jieba_directory);
    if (!models) return nullptr;
    Ref path = dictionary == Py_None ? Ref::steal(PyUnicode_FromFormat("%U/dict.txt", jieba_directory.get()))
                                     : Ref::borrow(dictionary);
    if (!path) return nullptr;
    Ref lexicon = load_lexicon(path.get(), std::move(models), place);
    if (!lexicon) return nullptr;
    if (PyObject_SetAttr(self, n_dictionary, dictionary) < 0) return nullptr;
    if (PyObject_SetAttr(self, n_lexicon, lexicon.get()) < 0) return nullptr;
    Py_RETURN_NONE;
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
    if (lexicon && PyCapsule_IsValid(lexicon, lexicon_capsule_name)) {
        Ref hold = Ref::borrow(lexicon);
        changes = changes_list(*static_cast<Holder*>(PyCapsule_GetPointer(lexicon, lexicon_capsule_name)), extra_total);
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

// ---- answers of the embedded NLP service -------------------------------------------------

host::Name n_id{"id"};
host::Name n_text{"text"};
host::Name n_offset{"offset"};
host::Name n_length{"length"};
host::Name n_pos{"pos"};

// Every word dict copies one of these (its keys, each mapped to None) and has
// its values set in place: quicker than keys set one by one, and smaller.
host::Static word_dict_template;  // id, text, offset, length
host::Static pos_dict_template;   // and pos
constexpr int word_dict_keys = 4, pos_dict_keys = 5;

int make_dict_templates() {
    PyObject* names[] = {n_id, n_text, n_offset, n_length, n_pos};
    if (word_dict_template.set(host::json_template(names, word_dict_keys)) < 0) return -1;
    return pos_dict_template.set(host::json_template(names, pos_dict_keys));
}

// A fresh word dict of `values` (the template's keys in order).
Ref word_dict(bool with_pos, PyObject* const* values) {
    PyObject* names[] = {n_id, n_text, n_offset, n_length, n_pos};
    const int n = with_pos ? pos_dict_keys : word_dict_keys;
    Ref dict = Ref::steal(PyDict_Copy(with_pos ? pos_dict_template : word_dict_template));
    if (!dict || host::fill_values(dict.get(), names, values, n)) return dict;
    for (int i = 0; i < n; ++i)
        if (PyDict_SetItem(dict.get(), names[i], values[i]) < 0) return {};
    return dict;
}

// The tagging walk's words as the service's word dicts: {"id", "text",
// "offset", "length"} and, with `with_pos`, "pos"; offsets in code points.
PyObject* service_words(PyObject* self, PyObject* text, bool with_pos) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<Char> chars;
    std::vector<Piece> pieces;
    Text joined;
    if (segment_text(*holder, text, Walk::Accurate, Flavor::Tag, true, chars, pieces, joined) < 0) return nullptr;
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        Ref word = Ref::steal(word_object(*holder, text, chars, joined, piece));
        Ref id = Ref::steal(PyLong_FromSize_t(i));
        Ref offset = Ref::steal(PyLong_FromLongLong(piece.start));
        Ref length = Ref::steal(PyLong_FromLongLong(piece.end - piece.start));
        if (!word || !id || !offset || !length) return nullptr;
        PyObject* values[] = {id.get(), word.get(), offset.get(), length.get(),
                              holder->tag_objects[static_cast<size_t>(piece.tag)]};
        Ref dict = word_dict(with_pos, values);
        if (!dict) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return result.release();
}

// The tagging walk's words whose tag `types` maps to an entity type, as
// (text, type, offset, length) tuples.
PyObject* service_entities(PyObject* self, PyObject* text, PyObject* types) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<Char> chars;
    std::vector<Piece> pieces;
    Text joined;
    if (segment_text(*holder, text, Walk::Accurate, Flavor::Tag, true, chars, pieces, joined) < 0) return nullptr;
    // The entity type of each tag number, looked up once per tag.
    std::vector<Ref> type_of(holder->tag_objects.size());
    std::vector<bool> looked_up(holder->tag_objects.size(), false);
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    for (const Piece& piece : pieces) {
        const auto tag = static_cast<size_t>(piece.tag);
        if (!looked_up[tag]) {
            looked_up[tag] = true;
            type_of[tag] = Ref::steal(PyObject_GetItem(types, holder->tag_objects[tag]));
            if (!type_of[tag]) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
                PyErr_Clear();
            }
        }
        if (!type_of[tag]) continue;
        Ref word = Ref::steal(word_object(*holder, text, chars, joined, piece));
        Ref offset = Ref::steal(PyLong_FromLongLong(piece.start));
        Ref length = Ref::steal(PyLong_FromLongLong(piece.end - piece.start));
        if (!word || !offset || !length) return nullptr;
        Ref entity = Ref::steal(PyTuple_Pack(4, word.get(), type_of[tag].get(), offset.get(), length.get()));
        if (!entity || PyList_Append(result.get(), entity.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* segmenter_service_words(host::Function&, PyObject* const* argv) {
    bool with_pos = false;
    if (truth(argv[2], with_pos) < 0) return nullptr;
    return service_words(argv[0], argv[1], with_pos);
}
PyObject* segmenter_service_entities(host::Function&, PyObject* const* argv) {
    return service_entities(argv[0], argv[1], argv[2]);
}

// Parameter lists that a method and its module-level twin share (after self).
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

Ref segmenter_class(PyObject* module) {
    host::Def init("__init__", segmenter_init);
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

    host::Def words("_service_words", segmenter_service_words);
    words.doc("The words of text as an NLP service answers: dicts of id, text, offset, length and, with pos, "
              "pos; the tagging walk's words.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .opt("pos", Ref::borrow(Py_False), host::any(), "bool")
        .returns("List[Dict[str, Any]]");
    host::Def entities("_service_entities", segmenter_service_entities);
    entities.doc("(text, type, offset, length) of the words whose tag types maps to an entity type.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .arg("types", host::any(), "Mapping[str, str]")
        .returns("List[Tuple[str, str, int, int]]");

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
        .method(userdict)
        .method(words)
        .method(entities)
        .method(reduce)
        .method(setstate);
    return segmenter.build();
}

// ---- the default segmenter ----------------------------------------------------------

// jieba's dt lives in the package, which binds _default_segmenter to a
// callable giving its segmenter (loaded on first use); a Keywords without a
// segmenter of its own ranks over that one, as jieba.analyse does over jieba.dt.
Ref default_segmenter(PyObject* module) {
    Ref source = Ref::steal(PyObject_GetAttr(module, n_default_segmenter));
    if (!source) return {};
    if (source.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "no default segmenter: import qanto.nlp.common.segment");
        return {};
    }
    return host::call(source.get());
}

// A word lowered as the stop words lower it, for the tests that hold it to
// str.lower() over every code point.
PyObject* module_lower(host::Function&, PyObject* const* args) {
    const Text chars = code_points(args[0]);
    Text lowered;
    lower_into(chars.data(), chars.size(), lowered);
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, lowered.data(), static_cast<Py_ssize_t>(lowered.size()));
}

PyObject* module_default_cache(host::Function&, PyObject* const* args) {
    return default_cache(importlib_util, args[0]);
}

int add_default_cache(PyObject* module) {
    host::Def where("_default_cache", module_default_cache);
    where.doc("(folder, file name) where Segmenter(dictionary) keeps its compiled form by default; the folder is "
              "None when the default is to keep none.")
        .arg("dictionary", host::any(), "Optional[str]")
        .returns("Tuple[Optional[str], str]");
    return host::add(module, where.name(), where.make(module));
}

int add_lower(PyObject* module) {
    host::Def lower("_lower", module_lower);
    lower.doc("word.lower(), as the keywords lower a word to look it up in their stop words.")
        .arg("word", host::exact(PyUnicode_Type), "str")
        .returns("str");
    return host::add(module, lower.name(), lower.make(module));
}

int segment_body(PyObject* module) {
    if (importlib_util.set(Ref::steal(PyImport_ImportModule("importlib.util"))) < 0) return -1;
    if (make_dict_templates() < 0) return -1;
    if (host::add(module, "Segmenter", segmenter_class(module)) < 0) return -1;
    if (add_keywords_class(module) < 0) return -1;
    if (add_lower(module) < 0) return -1;
    if (add_default_cache(module) < 0) return -1;
    return host::add(module, "_default_segmenter", host::none());
}

}  // namespace

// ---- the holder --------------------------------------------------------------------

// A word or text as jieba takes it: a str, or bytes in UTF-8. As an exact str.
Ref text_argument(PyObject* obj, const char* argname) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    if (PyUnicode_Check(obj)) return Ref::steal(PyUnicode_FromObject(obj));
    if (PyBytes_Check(obj))
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj), nullptr));
    host::raise_arg_type(argname, &PyUnicode_Type, obj);
    return {};
}

Text code_points(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Text chars(static_cast<size_t>(length), 0);
    for (Py_ssize_t i = 0; i < length; ++i) chars[static_cast<size_t>(i)] = PyUnicode_READ_CHAR(text, i);
    return chars;
}


Ref shared_segmenter(PyObject* module) { return default_segmenter(module); }

Holder::~Holder() {
    for (auto* objects : {&tag_objects, &char_words, &node_words, &node_pairs, &char_pairs})
        for (PyObject* obj : *objects) Py_XDECREF(obj);
}

int Holder::publish_tags() {
    tag_objects.reserve(tags.names.size());
    while (tag_objects.size() < tags.names.size()) {
        const std::string& name = tags.names[tag_objects.size()];
        PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!text) return -1;
        PyUnicode_InternInPlace(&text);
        tag_objects.push_back(text);
    }
    return 0;
}

Holder* holder_of(PyObject* self, Ref& keep) {
    keep = Ref::steal(PyObject_GetAttr(self, n_lexicon));
    if (!keep) return nullptr;
    if (!PyCapsule_IsValid(keep.get(), lexicon_capsule_name)) {
        PyErr_SetString(PyExc_TypeError, "Segmenter._lexicon is not a segmentation lexicon");
        return nullptr;
    }
    return static_cast<Holder*>(PyCapsule_GetPointer(keep.get(), lexicon_capsule_name));
}

int segment_text(Holder& holder, PyObject* text, Walk walk, Flavor flavor, bool hmm, std::vector<Char>& chars,
                 std::vector<Piece>& pieces, Text& joined) {
    if (flavor == Flavor::Tag && need_tag_model(importlib_util) < 0) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    chars.resize(static_cast<size_t>(length) + 1);
    if (!PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(chars.data()), length + 1, 1)) return -1;
    const auto run_walk = [&] {
        Engine engine(holder.lexicon, *holder.models, chars.data(), length, pieces);
        switch (walk) {
            case Walk::Accurate: engine.accurate(flavor, hmm); break;
            case Walk::Full: engine.full(); break;
            case Walk::Search: engine.search(hmm); break;
        }
        joined = engine.joined();
    };
    // A short walk keeps the interpreter lock: handing it to another thread
    // and queueing to take it back costs more than the walk. It must not wait
    // for the lexicon with it, though, as a change holds the lexicon while it
    // waits for no interpreter lock but cannot be let in by one that waits.
    if (length < release_threshold) {
        std::shared_lock lock(holder.lock, std::try_to_lock);
        if (lock.owns_lock()) {
            run_walk();
            return 0;
        }
    }
    host::ReleasedGil released;
    std::shared_lock lock(holder.lock);
    run_walk();
    return 0;
}

PyObject* word_object(Holder& holder, PyObject* text, const std::vector<Char>& chars, const Text& joined,
                      const Piece& piece) {
    const Py_ssize_t length = static_cast<Py_ssize_t>(piece.end - piece.start);
    if (piece.joined)
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data() + piece.start, length);
    if (length == 0) return PyUnicode_New(0, 0);
    const Char first = chars[static_cast<size_t>(piece.start)];
    if (length == 1 && first < 0x10000)
        return cached(holder.char_words, first, [first] { return PyUnicode_FromOrdinal(static_cast<int>(first)); });
    if (piece.node != no_index)
        return cached(holder.node_words, piece.node, [&] { return PyUnicode_Substring(text, piece.start, piece.end); });
    return PyUnicode_Substring(text, piece.start, piece.end);
}

}  // namespace segment

PyMODINIT_FUNC PyInit__segment() {
    return host::init_module("qanto.nlp.common.segment._segment", segment::segment_body);
}
