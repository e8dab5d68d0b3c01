// The gleaner's arithmetic over positions, with no Python objects: which
// entity claims each word, which word each entity names, and which runs of
// words become one merged word. The binding reads offsets and lengths into
// Places once; whatever does not fit (an offset that is no small integer) it
// answers itself with the interpreter's comparisons, so this file only ever
// sees plain integers.
//
// Lengths are read only where an answer depends on them, as a scan over the
// records would read them: the steps that need them come in two halves, and
// say in between which lengths the second half needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gleaner {

// Offsets and lengths within this bound are compared and added as they are.
constexpr int64_t int_bound = int64_t{1} << 61;

constexpr int64_t nobody = -1;

// A word or an entity: its offset and, once read, its length.
struct Place {
    int64_t start = 0;
    int64_t size = 0;
};

// For each word, the entity that claims it (its index, or nobody), and
// whether the word ends its claimer's run.
struct Claims {
    std::vector<int64_t> owner;
    std::vector<char> last;

    void clear(size_t words) {
        owner.assign(words, nobody);
        last.assign(words, 0);
    }
};

// For a word at x of length L, the entities that would collect it are those
// with s < x < s + l, and those with s == x whose length exceeds both L and 0
// (an entity that starts there but is no longer than the word leaves it
// whole). The first of them in entity order claims it. A word is `last` when
// it starts after its claimer's start and reaches its end.
class ClaimSweep {
public:
    // Entities with their lengths; words with their offsets only.
    ClaimSweep(const std::vector<Place>& words, const std::vector<Place>& entities);

    // Whether word j's answer depends on its length.
    bool needs_length(size_t j) const { return needs_[j] != 0; }

    // The claims, once every word that needs_length() has its size.
    void resolve(const std::vector<Place>& words, Claims& claims) const;

    struct Entry {
        int64_t start;
        int64_t size;
        int64_t index;
    };

private:
    // Smallest entity index among the entities in entries_[first, last) longer than `longer_than`.
    int64_t first_longer(size_t first, size_t last, int64_t longer_than) const;

    const std::vector<Place>& entities_;
    std::vector<Entry> entries_;      // by (start, size)
    std::vector<int64_t> min_tail_;   // smallest index in entries_[i .. end of its start group)
    std::vector<int64_t> inside_;     // per word: smallest index with s < x < s + l
    std::vector<size_t> group_first_, group_last_;  // per word: the entities starting at its offset
    std::vector<char> needs_;
};

// Which word each entity names: the first word starting at the entity's
// offset; failing that the first word whose span holds that offset, else the
// last word starting before it; 0 only when there is none.
class WordLocator {
public:
    // Words with their offsets; their sizes are read only by locate_rest().
    explicit WordLocator(const std::vector<Place>& words);

    // ids[i] for every entity some word starts at; returns the others, which
    // need every word's size.
    std::vector<size_t> locate_at_starts(const std::vector<Place>& entities, std::vector<int64_t>& ids) const;

    // ids[i] for the entities locate_at_starts() left, once every word has its size.
    void locate_rest(const std::vector<Place>& entities, std::vector<size_t> rest, std::vector<int64_t>& ids) const;

private:
    size_t first_from(int64_t x, size_t hint) const;
    int64_t last_before(int64_t x, const std::vector<size_t>& max_index) const;

    const std::vector<Place>& words_;
    std::vector<size_t> sorted_;  // word indices by offset, ties in list order
};

// A run of words that becomes one span: a single unclaimed word copied, or
// consecutive words of one entity merged into one word.
struct Run {
    size_t begin;
    size_t end;
    bool merged;
};

// The runs in list order. A merged run ends with a word that ends its
// claimer, or before a word of another entity, an unclaimed word or the end
// of the list.
std::vector<Run> span_runs(const Claims& claims);

}  // namespace gleaner
