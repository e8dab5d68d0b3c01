// What every part of the binding shares: the holder's Python side (its tag
// names, its result caches), the walk over a str with the lexicon held, the
// str of one piece, and the arguments every entry point reads alike.
#include "segment/holder.hpp"
#include "segment/loading.hpp"

#include "host/function.hpp"
#include "host/gil.hpp"
#include "host/instance.hpp"
#include "host/names.hpp"
#include "host/text.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace segment {

using host::Ref;

namespace {

host::Name n_lexicon{"_lexicon"};
host::AttrLoad lexicon_load;

}  // namespace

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

int truth(PyObject* obj, bool& value) {
    if (obj == Py_True || obj == Py_False) {
        value = obj == Py_True;
        return 0;
    }
    const int t = PyObject_IsTrue(obj);
    if (t < 0) return -1;
    value = t != 0;
    return 0;
}

Holder::~Holder() {
    for (auto* objects : {&tag_objects, &char_words, &node_words, &node_pairs, &char_pairs, &text_pairs})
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

Holder* holder_in(PyObject* capsule) noexcept {
    // Every call of a segmenter's method comes here: a capsule made by this
    // module carries this very name, and its holder in its context, which is
    // read without the two comparisons of the whole name the general way makes.
    if (PyCapsule_CheckExact(capsule) && PyCapsule_GetName(capsule) == lexicon_capsule_name)
        if (void* holder = PyCapsule_GetContext(capsule)) return static_cast<Holder*>(holder);
    if (!PyCapsule_IsValid(capsule, lexicon_capsule_name)) return nullptr;
    return static_cast<Holder*>(PyCapsule_GetPointer(capsule, lexicon_capsule_name));
}

Holder* holder_of(PyObject* self, Ref& keep) {
    keep = Ref::steal(lexicon_load(self, n_lexicon));
    if (!keep) return nullptr;
    Holder* holder = holder_in(keep.get());
    if (!holder) PyErr_SetString(PyExc_TypeError, "Segmenter._lexicon is not a segmentation lexicon");
    return holder;
}

namespace {

// Buffers grown past this many elements are given back rather than kept.
constexpr size_t kept_buffer_size = size_t{1} << 16;

template <typename Vector>
void trim_vector(Vector& vector) noexcept {
    if (vector.capacity() > kept_buffer_size) Vector().swap(vector);
}

}  // namespace

Segmented::Segmented(Holder& holder) : holder_(holder) {
    if (!holder.spares.empty()) {
        buffers_ = std::move(holder.spares.back());
        holder.spares.pop_back();
    } else {
        buffers_ = std::make_unique<WalkBuffers>();
    }
}

Segmented::~Segmented() {
    if (!walked_ || holder_.spares.size() >= Holder::most_spares) return;
    buffers_->engine.trim(kept_buffer_size);
    trim_vector(buffers_->chars);
    trim_vector(buffers_->pieces);
    holder_.spares.push_back(std::move(buffers_));
}

int Segmented::run(PyObject* text, Walk walk, Flavor flavor, bool hmm, bool code_points) {
    Holder& holder = holder_;
    walked_ = false;
    std::vector<Piece>& pieces = buffers_->pieces;
    Engine& engine = buffers_->engine;
    pieces.clear();
    if (flavor == Flavor::Tag && need_tag_model() < 0) return -1;
    if (host::ready(text) < 0) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (code_points) {
        std::vector<Char>& chars = buffers_->chars;
        chars.resize(static_cast<size_t>(length) + 1);
        if (!PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(chars.data()), length + 1, 1)) return -1;
        units_ = Units(chars.data(), length);
    } else {
        units_ = Units(PyUnicode_DATA(text), PyUnicode_KIND(text), length);
    }
    const auto run_walk = [&] {
        engine.start(holder.lexicon, *holder.models, units_, pieces);
        switch (walk) {
            case Walk::Accurate: engine.accurate(flavor, hmm); break;
            case Walk::Full: engine.full(); break;
            case Walk::Search: engine.search(hmm); break;
        }
        walked_ = true;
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

PyObject* word_object(Holder& holder, PyObject* text, const Segmented& walked, const Piece& piece) {
    const Py_ssize_t length = static_cast<Py_ssize_t>(piece.end - piece.start);
    if (piece.joined)
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, walked.joined().data() + piece.start, length);
    if (length == 0) return PyUnicode_New(0, 0);
    const Char first = walked.char_at(piece.start);
    if (length == 1 && first < 0x10000)
        return cached(holder.char_words, first, [first] { return PyUnicode_FromOrdinal(static_cast<int>(first)); });
    if (piece.node != no_index)
        return cached(holder.node_words, piece.node, [&] { return PyUnicode_Substring(text, piece.start, piece.end); });
    return PyUnicode_Substring(text, piece.start, piece.end);
}

namespace {

// Most words are one character or a dictionary word: their str is read from
// the caches here, in a loop made for the text's width, and every other
// piece takes word_object's way.
template <typename U>
bool fill_word_list(Holder& holder, PyObject* text, const Segmented& walked, PyObject* list) {
    const U* units = static_cast<const U*>(walked.units().data);
    const std::vector<Piece>& pieces = walked.pieces();
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        PyObject* word = nullptr;
        if (!piece.joined) {
            if (piece.end - piece.start == 1) {
                const Char c = units[piece.start];
                if (c < holder.char_words.size()) word = holder.char_words[c];
            } else if (piece.node < holder.node_words.size()) {
                word = holder.node_words[piece.node];
            }
        }
        if (word) {
            Py_INCREF(word);
        } else {
            word = word_object(holder, text, walked, piece);
            if (!word) return false;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), word);
    }
    return true;
}

}  // namespace

PyObject* word_list(Holder& holder, PyObject* text, const Segmented& walked) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(walked.pieces().size())));
    if (!list) return nullptr;
    bool filled = false;
    switch (walked.units().width) {
        case 1: filled = fill_word_list<uint8_t>(holder, text, walked, list.get()); break;
        case 2: filled = fill_word_list<uint16_t>(holder, text, walked, list.get()); break;
        default: filled = fill_word_list<Char>(holder, text, walked, list.get()); break;
    }
    return filled ? list.release() : nullptr;
}

namespace {

// The words kept by their text are this long at most, in this many slots.
constexpr int64_t longest_kept_text = 16;
constexpr int text_slot_bits = 12;

}  // namespace

int64_t text_slot(const Segmented& walked, const Piece& piece) noexcept {
    if (piece.joined || piece.end - piece.start > longest_kept_text) return -1;
    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a over the code points
    for (int64_t i = piece.start; i < piece.end; ++i) hash = (hash ^ walked.char_at(i)) * 0x100000001B3ULL;
    return static_cast<int64_t>((hash * 0x9E3779B97F4A7C15ULL) >> (64 - text_slot_bits));
}

bool holds_piece(PyObject* word, const Segmented& walked, const Piece& piece) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
    if (length != piece.end - piece.start) return false;
    const int kind = PyUnicode_KIND(word);
    const void* data = PyUnicode_DATA(word);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (PyUnicode_READ(kind, data, i) != walked.char_at(piece.start + i)) return false;
    return true;
}

}  // namespace segment
