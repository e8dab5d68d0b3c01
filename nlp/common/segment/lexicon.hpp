// The dictionary of one segmenter: a trie of every word and every prefix of
// one, with jieba's frequency and an optional tag on each node, and the total
// that turns frequencies into log-probabilities. Changed only by whole
// operations (a load, an added word) that the binding serialises against the
// walks that read it.
#pragma once
#include "segment/chars.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace segment {

// The children of the trie: the root's in a direct table for the Basic
// Multilingual Plane (every lookup starts there), all others in one
// open-addressed table keyed by (parent node, code point). Most lookups of a
// walk ask for a child that is not there (the walk from a position goes on
// until one is missing), so a filter of a few bits per key, small enough to
// stay in the processor's cache, answers most of those without a probe of the
// table, which is many times its size. The tables are read
// through pointers set once: at the map's own vectors, or at arrays someone
// else keeps (a compiled dictionary mapped from its file), which the first
// change copies into the map's own.
class ChildMap {
public:
    struct Slot {
        uint64_t key;
        uint32_t child;
        uint32_t unused = 0;  // named, so that a compiled form holds no indeterminate bytes
    };
    static constexpr size_t root_size = 0x10000;
    // The tables as they lie in memory.
    struct Arrays {
        const uint32_t* root;  // root_size children of the root
        const Slot* slots;
        size_t capacity;       // a power of two
        size_t size;           // slots taken, forgotten ones included
        const uint64_t* filter;  // filter_words(capacity) words
    };
    // Two bits of one word per key, 4 bits of filter per slot: some 5% of the
    // lookups for a missing child go on to the table.
    static constexpr size_t filter_words(size_t capacity) noexcept { return capacity < 32 ? 2 : capacity / 16; }

    ChildMap() { rehash(16); }
    ChildMap(const ChildMap&) = delete;
    ChildMap& operator=(const ChildMap&) = delete;

    uint32_t find(uint32_t parent, Char c) const noexcept {
        if (parent == 0 && c < 0x10000) return root_[c];
        const uint64_t key = make_key(parent, c);
        const uint64_t hash = hash_of(key);
        const uint64_t bits = filter_bits(hash);
        if ((filter_[filter_word(hash)] & bits) != bits) return no_index;
        for (size_t i = static_cast<size_t>(hash >> shift_);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.key == key) return slot.child;
            if (slot.key == empty_key) return no_index;
        }
    }

    // The child of `parent` for `c`, numbered `next` if it is new. Unchanged if it throws.
    uint32_t find_or_add(uint32_t parent, Char c, uint32_t next);
    // Forgets every child numbered `first` or above: what a failed change added.
    void forget_from(uint32_t first) noexcept;

    Arrays arrays() const noexcept { return {root_, slots_, mask_ + 1, size_, filter_}; }
    // Reads `arrays` from now on, kept alive by the caller until own() or the
    // map's end. False, unchanged, when they do not describe a map.
    bool borrow(const Arrays& arrays) noexcept;
    // Copies borrowed tables into the map's own vectors. Unchanged if it throws.
    void own();

private:
    static constexpr uint64_t empty_key = UINT64_MAX;
    // A forgotten child's slot: probes pass over it, as over any other key.
    static constexpr uint64_t gone_key = UINT64_MAX - 1;

    static uint64_t make_key(uint32_t parent, Char c) noexcept { return (uint64_t{parent} << 21) | c; }
    static uint64_t hash_of(uint64_t key) noexcept { return key * 0x9E3779B97F4A7C15ULL; }
    size_t slot_of(uint64_t key) const noexcept { return static_cast<size_t>(hash_of(key) >> shift_); }
    // The filter's word from the hash's top bits, as the slot; its two bits
    // from bits below those a table of a billion slots would use.
    size_t filter_word(uint64_t hash) const noexcept { return static_cast<size_t>(hash >> filter_shift_); }
    static uint64_t filter_bits(uint64_t hash) noexcept {
        return (uint64_t{1} << ((hash >> 22) & 63)) | (uint64_t{1} << ((hash >> 28) & 63));
    }
    void add_to_filter(uint64_t key) noexcept {
        const uint64_t hash = hash_of(key);
        own_filter_[filter_word(hash)] |= filter_bits(hash);
    }
    void rehash(size_t capacity);
    void set_capacity(size_t capacity) noexcept;
    void point_at_own() noexcept {
        root_ = own_root_.data();
        slots_ = own_slots_.data();
        filter_ = own_filter_.data();
    }

    const uint32_t* root_ = nullptr;
    const Slot* slots_ = nullptr;
    const uint64_t* filter_ = nullptr;
    size_t mask_ = 0;
    size_t size_ = 0;
    int shift_ = 60;
    int filter_shift_ = 63;
    bool borrowed_ = false;
    std::vector<uint32_t> own_root_ = std::vector<uint32_t>(root_size, no_index);
    std::vector<Slot> own_slots_;
    std::vector<uint64_t> own_filter_;
};

// Tag names by number: the rule tags first (tag_x, tag_eng, tag_m), then the
// models' and the dictionaries' in the order they were met.
struct TagNames {
    std::vector<std::string> names;
    std::unordered_map<std::string, int32_t> ids;

    explicit TagNames(const std::vector<std::string>& initial);
    int32_t intern(const std::string& name);
    int32_t find(const std::string& name) const noexcept;
};

// What a change of several words overwrote, so that one that fails partway
// (a total beyond 2**63-1, or memory) can be taken back whole: the lexicon is
// then exactly as before it, down to which prefixes it knows.
class Savepoint {
    friend class Lexicon;
    struct Old {
        uint32_t node;
        int64_t freq;
        double log_freq;
        int32_t tag;
    };
    size_t node_count = 0;
    int64_t total = 0;
    std::vector<Old> old;
    std::vector<Text> force_split_added;
};

class Lexicon {
public:
    // The log-frequency of a node whose frequency is 0: a quiet NaN.
    static constexpr double no_word = std::numeric_limits<double>::quiet_NaN();

    // Everything a compiled form keeps of a lexicon: its arrays as they lie in
    // memory, and the total.
    struct Arrays {
        ChildMap::Arrays children;
        const int64_t* freq;
        const double* log_freq;
        const int32_t* tag;
        size_t nodes;
        int64_t total;
    };

    Lexicon();
    Lexicon(const Lexicon&) = delete;
    Lexicon& operator=(const Lexicon&) = delete;

    uint32_t node_of(const Char* text, size_t length) const noexcept {
        uint32_t node = 0;
        for (size_t i = 0; i < length && node != no_index; ++i) node = children.find(node, text[i]);
        return node;
    }
    uint32_t child(uint32_t node, Char c) const noexcept { return children.find(node, c); }
    int64_t freq_of(uint32_t node) const noexcept { return freq_[node]; }
    // A word whose frequency jieba would find true.
    bool is_word(const Char* text, size_t length) const noexcept {
        const uint32_t node = node_of(text, length);
        return node != no_index && freq_[node] != 0;
    }
    // jieba's FREQ.get(word, absent): a prefix that is no word has frequency 0.
    int64_t frequency(const Char* text, size_t length, int64_t absent) const noexcept {
        const uint32_t node = node_of(text, length);
        return node == no_index ? absent : freq_[node];
    }
    // The step jieba adds along a route for a word, and for a character that is
    // none. NaN for a node that is no word (frequency 0), so that a route
    // compares it false against anything without reading the frequency.
    double weight(uint32_t node) const noexcept { return log_freq_[node] - log_total_; }
    double single_weight() const noexcept { return 0.0 - log_total_; }
    int32_t tag_of_node(uint32_t node) const noexcept {
        if (node == no_index || tag_[node] < 0) return tag_x;
        return tag_[node];
    }
    int64_t total() const noexcept { return total_; }
    size_t node_count() const noexcept { return node_count_; }
    bool force_split(const Char* text, size_t length) const {
        return !force_split_.empty() && force_split_.count(Text(text, length)) != 0;
    }

    // A dictionary entry as jieba's loaders and add_word take it: the
    // frequency replaces the word's, is added to the total, and every prefix
    // becomes known; `tag` (>= 0) replaces the word's tag. Throws
    // std::overflow_error, changing nothing, when the total would pass 2**63-1.
    // With a savepoint, what it overwrites is kept there.
    uint32_t set_word(const Char* text, size_t length, int64_t frequency, int32_t tag, Savepoint* savepoint = nullptr);
    // add_word's extra: a word given frequency 0 is never joined by the character model.
    void add_force_split(const Char* text, size_t length, Savepoint* savepoint = nullptr);
    // Adds to the total alone: what replaying only the last state of each
    // changed word leaves out of it. Throws std::overflow_error, changing nothing.
    void add_to_total(int64_t amount);

    // Taken before a change of several words; rollback() undoes everything since.
    Savepoint savepoint() const;
    void rollback(Savepoint& savepoint) noexcept;

    // The lexicon as it lies in memory, for a compiled form.
    Arrays arrays() const noexcept;
    // A freshly made lexicon reads `arrays` (a compiled form), which `keep`
    // keeps alive, until its first change copies what it reads into its own
    // vectors; from then on it is as if it had been filled word by word.
    // False, unchanged, when the arrays do not describe a lexicon.
    bool borrow(const Arrays& arrays, std::shared_ptr<const void> keep);
    bool borrowed() const noexcept { return keep_ != nullptr; }

private:
    uint32_t add_path(const Char* text, size_t length);
    void set_total(int64_t total);
    void own();
    void point_at_own() noexcept {
        freq_ = own_freq_.data();
        log_freq_ = own_log_freq_.data();
        tag_ = own_tag_.data();
        node_count_ = own_freq_.size();
    }

    ChildMap children;
    // Per trie node (node 0 is the root), read through the pointers:
    const int64_t* freq_ = nullptr;     // 0 for a prefix that is no word
    const double* log_freq_ = nullptr;  // log(freq) where freq > 0, else no_word
    const int32_t* tag_ = nullptr;      // a TagNames number, or -1
    size_t node_count_ = 0;
    std::vector<int64_t> own_freq_;
    std::vector<double> own_log_freq_;
    std::vector<int32_t> own_tag_;
    int64_t total_ = 0;
    double log_total_ = 0.0;
    std::unordered_set<Text> force_split_;
    std::shared_ptr<const void> keep_;  // what borrowed arrays lie in
};

// The words changed since a lexicon was loaded, as pickling replays them:
// the last state of each word, in the order of the words' last changes, and
// how much the changes added to the total. Replaying those states gives the
// same lexicon as replaying every change (each word's frequency and tag are
// those of its last change, a force-split word stays one) except for the
// total, which adds every frequency ever given: the difference is kept apart.
// So the record grows with the words changed, not with the calls.
class ChangeRecord {
public:
    struct State {
        int64_t frequency = 0;
        int32_t tag = -1;           // the last tag given, or -1: the dictionary's stands
        bool force_split = false;   // given frequency 0 at some time
        uint64_t order = 0;         // of its last change
    };
    // A change to record: each is one jieba add_word, in order.
    struct Applied {
        const Text* word;
        int64_t frequency;
        int32_t tag;
    };

    // Records `applied`, all or (when memory fails) none. Throws std::bad_alloc.
    void note(const std::vector<Applied>& applied);
    // Records what was added to the total alone.
    void note_total(int64_t amount) noexcept { growth_ += amount; }
    // The words' last states in the order of their last changes.
    std::vector<std::pair<Text, State>> in_order() const;
    // The total's growth since the load: every frequency ever given.
    int64_t growth() const noexcept { return growth_; }
    bool empty() const noexcept { return states_.empty(); }

private:
    std::unordered_map<Text, State> states_;
    uint64_t next_order_ = 1;
    int64_t growth_ = 0;
};

}  // namespace segment
