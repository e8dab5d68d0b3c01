// What a Segmenter's capsule owns: the lexicon, the lock that lets many
// threads walk it while one changes it, and the Python objects made for its
// results.
//
// Locking: a walk holds `lock` shared; a change holds it exclusively. Nobody
// waits for `lock` while holding the interpreter lock (a short walk may take
// it shared without waiting, if it is free), and nobody holding `lock` needs
// the interpreter lock, so neither waits for the other. The record of
// changes belongs with the lexicon: it is changed under `lock` held
// exclusively in the same step as the lexicon, so that it follows the order
// the changes were applied in, and read under `lock` shared. Everything
// Python (the tag names, the result caches) is touched only with the
// interpreter lock held, and never reads the lexicon, so building a result
// needs no lexicon lock.
#pragma once
#include "segment/engine.hpp"

#include "host/ref.hpp"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace segment {

// The name of the capsule that owns a Holder.
inline constexpr const char* lexicon_capsule_name = "qanto.nlp.common.segment.Lexicon";

// What a walk works in: the engine with its buffers, the pieces and, where
// the caller asks for them, the text's code points; kept by the holder from
// one walk to the next.
struct WalkBuffers {
    Engine engine;
    std::vector<Char> chars;
    std::vector<Piece> pieces;
};

struct Holder {
    std::shared_ptr<const Models> models;  // kept here so that they outlive the module that read them
    std::shared_mutex lock;
    Lexicon lexicon;

    TagNames tags;
    std::vector<PyObject*> tag_objects;  // interned str per tag number, owned
    // Result objects shared by every result with the same word (and tag): a
    // str and the first (word, tag) pair made per single BMP character, a str
    // and a pair per trie node.
    std::vector<PyObject*> char_words, char_pairs, node_words, node_pairs;
    // ... and for the words the dictionary lacks (the model's, the ASCII
    // words), the last pair made in each slot of a table by their text:
    // bounded, where those words are not. (Their str alone is made anew: as
    // quick as finding it.)
    std::vector<PyObject*> text_pairs;
    // The words added or changed since the load, for pickling.
    ChangeRecord record;
    // The buffers of the last walks, for the next ones: one for each thread
    // that walks at once, up to most_spares; taken and given back with the
    // interpreter lock held. Room for them all is made with the holder, so
    // that giving one back cannot fail.
    static constexpr size_t most_spares = 4;
    std::vector<std::unique_ptr<WalkBuffers>> spares;

    explicit Holder(std::shared_ptr<const Models> shared) : models(std::move(shared)), tags(models->tag_names) {
        spares.reserve(most_spares);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();

    // Makes the str of every tag number that has none yet; -1 with an exception set.
    int publish_tags();
};

// The holder behind `self._lexicon`, kept alive by `keep` for the call; nullptr with TypeError.
Holder* holder_of(PyObject* self, host::Ref& keep);
// The holder `capsule` owns, or nullptr (no exception) when it is not a lexicon's capsule.
Holder* holder_in(PyObject* capsule) noexcept;

// Texts this long or longer are walked with the interpreter lock released;
// shorter ones keep it, as hashlib keeps it for small inputs: the walk of a
// short line costs less than the two hand-overs of the lock around it. From
// about this length (some 10 microseconds of walking) two threads sharing a
// segmenter cut faster than one (bench/bench_segment_threads.py).
constexpr Py_ssize_t release_threshold = 512;

enum class Walk { Accurate, Full, Search };

// One walk's pieces and what they index. The walk reads the str's own
// storage, 1, 2 or 4 bytes a character. The buffers are one of the holder's
// spare ones, given back when this ends, so that walking one short text after
// another allocates nothing for the walk, from one thread or from several at
// once; a walk begun while every spare is in use (by more threads, or from a
// finaliser run while results are built) has buffers of its own.
class Segmented {
public:
    explicit Segmented(Holder& holder);
    ~Segmented();
    Segmented(const Segmented&) = delete;
    Segmented& operator=(const Segmented&) = delete;

    // Segments `text` (a str) with the given walk, with the lexicon shared:
    // with the interpreter lock released, unless the text is short and the
    // lexicon free. With `code_points`, the text's code points are kept too
    // (chars()). -1 with an exception set.
    int run(PyObject* text, Walk walk, Flavor flavor, bool hmm, bool code_points = false);

    const std::vector<Piece>& pieces() const noexcept { return buffers_->pieces; }
    // The text's code points, which the pieces index, when run() was asked for them.
    const std::vector<Char>& chars() const noexcept { return buffers_->chars; }
    // The code point at `index` of the text walked.
    Char char_at(int64_t index) const noexcept {
        switch (units_.width) {
            case 1: return static_cast<const uint8_t*>(units_.data)[index];
            case 2: return static_cast<const uint16_t*>(units_.data)[index];
            default: return static_cast<const Char*>(units_.data)[index];
        }
    }
    // The letters full mode joins, which joined pieces index.
    const Text& joined() const noexcept { return buffers_->engine.joined(); }
    // The units the pieces index.
    const Units& units() const noexcept { return units_; }

private:
    Holder& holder_;
    std::unique_ptr<WalkBuffers> buffers_;
    Units units_;
    bool walked_ = false;  // a walk cut short by an exception leaves its buffers unfit to reuse
};

// A word or text as jieba takes it, a str or bytes in UTF-8, as an exact str;
// empty with the standard argument-type error (naming `argname`) for anything else.
host::Ref text_argument(PyObject* obj, const char* argname);
// The code points of a str.
Text code_points(PyObject* text);
// An argument's truth, as `if` takes it; -1 with an exception set.
int truth(PyObject* obj, bool& value);

// `slot` of `cache` (grown to hold it), made by `make` when empty; a new reference.
template <typename Make>
PyObject* cached(std::vector<PyObject*>& cache, size_t slot, Make make) {
    if (slot >= cache.size()) cache.resize(std::max(slot + 1, cache.size() * 2), nullptr);
    if (!cache[slot]) cache[slot] = make();
    return cache[slot] ? host::incref(cache[slot]) : nullptr;
}

// The str of one piece of `text`'s walk.
PyObject* word_object(Holder& holder, PyObject* text, const Segmented& walked, const Piece& piece);
// The str of every piece, as a new list; nullptr with an exception set.
PyObject* word_list(Holder& holder, PyObject* text, const Segmented& walked);

// The slot of text_pairs for a piece that is no dictionary word, or -1 for
// one too long to keep.
int64_t text_slot(const Segmented& walked, const Piece& piece) noexcept;
// Whether `word` (an exact str) holds the piece's text.
bool holds_piece(PyObject* word, const Segmented& walked, const Piece& piece) noexcept;

}  // namespace segment
