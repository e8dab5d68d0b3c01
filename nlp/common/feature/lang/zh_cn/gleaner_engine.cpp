#include "gleaner_engine.hpp"

#include <algorithm>
#include <iterator>
#include <queue>

namespace gleaner {
namespace {

struct ByIndex {
    int64_t end;
    int64_t index;
    bool operator<(const ByIndex& other) const noexcept { return index > other.index; }  // min-heap on index
};

// The first element of the sorted range [first, last) that is not `before`
// the value sought, searched from `hint` on when everything ahead of the hint
// is before it: queries in ascending order, as words and entities mostly
// come, then cost the logarithm of how far they moved instead of a search of
// the whole range, whose far-apart probes miss the cache once it is large.
template <typename It, typename Before>
It search_from(It first, It last, It hint, Before before) {
    if (hint != first && !before(*std::prev(hint))) return std::partition_point(first, hint, before);
    It low = hint;
    auto step = static_cast<typename std::iterator_traits<It>::difference_type>(1);
    while (step <= last - low && before(low[step - 1])) {
        low += step;
        step *= 2;
    }
    return std::partition_point(low, step <= last - low ? low + step : last, before);
}

// Indices of `places` by start, ties in list order.
std::vector<size_t> by_start(const std::vector<Place>& places) {
    std::vector<size_t> order(places.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    auto earlier = [&](size_t a, size_t b) { return places[a].start < places[b].start; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    return order;
}

// Smallest entity index with s < x < s + l for every word, by one sweep over
// the words in offset order.
std::vector<int64_t> first_strictly_inside(const std::vector<Place>& words,
                                           const std::vector<ClaimSweep::Entry>& entries) {
    std::vector<int64_t> result(words.size(), nobody);
    std::priority_queue<ByIndex> active;
    size_t next = 0;
    for (size_t j : by_start(words)) {
        const int64_t x = words[j].start;
        while (next < entries.size() && entries[next].start < x) {
            const auto& e = entries[next++];
            active.push({e.start + e.size, e.index});
        }
        while (!active.empty() && active.top().end <= x) active.pop();
        if (!active.empty()) result[j] = active.top().index;
    }
    return result;
}

}  // namespace

// ---- which entity claims each word ------------------------------------------------------

ClaimSweep::ClaimSweep(const std::vector<Place>& words, const std::vector<Place>& entities) : entities_(entities) {
    entries_.reserve(entities.size());
    for (size_t k = 0; k < entities.size(); ++k)
        entries_.push_back({entities[k].start, entities[k].size, static_cast<int64_t>(k)});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.start != b.start ? a.start < b.start : a.size < b.size;
    });
    min_tail_.resize(entries_.size());
    for (size_t i = entries_.size(); i-- > 0;) {
        const bool group_end = i + 1 == entries_.size() || entries_[i + 1].start != entries_[i].start;
        min_tail_[i] = group_end ? entries_[i].index : std::min(entries_[i].index, min_tail_[i + 1]);
    }
    inside_ = first_strictly_inside(words, entries_);

    group_first_.resize(words.size());
    group_last_.resize(words.size());
    needs_.resize(words.size());
    auto hint = entries_.cbegin();
    for (size_t j = 0; j < words.size(); ++j) {
        const int64_t x = words[j].start;
        auto first = search_from(entries_.cbegin(), entries_.cend(), hint, [x](const Entry& e) { return e.start < x; });
        auto last = first;
        while (last != entries_.cend() && last->start == x) ++last;
        hint = first;
        group_first_[j] = static_cast<size_t>(first - entries_.cbegin());
        group_last_[j] = static_cast<size_t>(last - entries_.cbegin());
        // An entity holds the word only from inside it or from its start.
        needs_[j] = inside_[j] != nobody || first_longer(group_first_[j], group_last_[j], 0) != nobody;
    }
}

int64_t ClaimSweep::first_longer(size_t first, size_t last, int64_t longer_than) const {
    auto it = std::upper_bound(entries_.cbegin() + static_cast<std::ptrdiff_t>(first),
                               entries_.cbegin() + static_cast<std::ptrdiff_t>(last), longer_than,
                               [](int64_t value, const Entry& e) { return value < e.size; });
    if (it == entries_.cbegin() + static_cast<std::ptrdiff_t>(last)) return nobody;
    return min_tail_[static_cast<size_t>(it - entries_.cbegin())];
}

void ClaimSweep::resolve(const std::vector<Place>& words, Claims& claims) const {
    claims.clear(words.size());
    for (size_t j = 0; j < words.size(); ++j) {
        if (!needs_[j]) continue;
        const Place& w = words[j];
        int64_t owner = inside_[j];
        const int64_t at_start = first_longer(group_first_[j], group_last_[j], std::max<int64_t>(w.size, 0));
        if (at_start != nobody && (owner == nobody || at_start < owner)) owner = at_start;
        if (owner == nobody) continue;
        const Place& e = entities_[static_cast<size_t>(owner)];
        claims.owner[j] = owner;
        claims.last[j] = w.start > e.start && w.start + w.size >= e.start + e.size;
    }
}

// ---- which word each entity names ------------------------------------------------------

WordLocator::WordLocator(const std::vector<Place>& words) : words_(words), sorted_(by_start(words)) {}

size_t WordLocator::first_from(int64_t x, size_t hint) const {
    auto at = search_from(sorted_.cbegin(), sorted_.cend(), sorted_.cbegin() + static_cast<std::ptrdiff_t>(hint),
                          [&](size_t j) { return words_[j].start < x; });
    return static_cast<size_t>(at - sorted_.cbegin());
}

std::vector<size_t> WordLocator::locate_at_starts(const std::vector<Place>& entities, std::vector<int64_t>& ids) const {
    std::vector<size_t> rest;
    size_t hint = 0;
    for (size_t i = 0; i < entities.size(); ++i) {
        const size_t at = first_from(entities[i].start, hint);
        hint = at;
        if (at != sorted_.size() && words_[sorted_[at]].start == entities[i].start)
            ids[i] = static_cast<int64_t>(sorted_[at]);
        else
            rest.push_back(i);
    }
    return rest;
}

// The last word, in list order, that starts before x; 0 when none does.
int64_t WordLocator::last_before(int64_t x, const std::vector<size_t>& max_index) const {
    const size_t end = first_from(x, 0);
    if (end == 0) return 0;
    return static_cast<int64_t>(max_index[end - 1]);
}

void WordLocator::locate_rest(const std::vector<Place>& entities, std::vector<size_t> rest,
                              std::vector<int64_t>& ids) const {
    if (rest.empty()) return;
    std::vector<size_t> max_index(sorted_.size());  // largest word index in sorted_[0 .. p]
    for (size_t p = 0; p < sorted_.size(); ++p) max_index[p] = p == 0 ? sorted_[p] : std::max(max_index[p - 1], sorted_[p]);
    auto by_entity_start = [&](size_t a, size_t b) { return entities[a].start < entities[b].start; };
    if (!std::is_sorted(rest.begin(), rest.end(), by_entity_start)) std::sort(rest.begin(), rest.end(), by_entity_start);
    // Sweep: words that start at or before x, kept while they reach past x.
    std::priority_queue<ByIndex> active;
    size_t next = 0;
    for (size_t i : rest) {
        const int64_t x = entities[i].start;
        while (next < sorted_.size() && words_[sorted_[next]].start <= x) {
            const Place& w = words_[sorted_[next]];
            active.push({w.start + w.size, static_cast<int64_t>(sorted_[next])});
            ++next;
        }
        while (!active.empty() && active.top().end <= x) active.pop();
        ids[i] = active.empty() ? last_before(x, max_index) : active.top().index;
    }
}

// ---- runs of spans ------------------------------------------------------------------------

std::vector<Run> span_runs(const Claims& claims) {
    std::vector<Run> runs;
    const size_t count = claims.owner.size();
    size_t pending_begin = 0;
    int64_t pending_owner = nobody;
    auto flush = [&](size_t end) {
        if (pending_owner != nobody) runs.push_back({pending_begin, end, true});
        pending_owner = nobody;
    };
    for (size_t j = 0; j < count; ++j) {
        const int64_t owner = claims.owner[j];
        if (owner == nobody) {
            flush(j);
            runs.push_back({j, j + 1, false});
            continue;
        }
        if (pending_owner != owner) {
            flush(j);
            pending_begin = j;
        }
        pending_owner = owner;
        if (claims.last[j]) flush(j + 1);
    }
    flush(count);
    return runs;
}

}  // namespace gleaner
