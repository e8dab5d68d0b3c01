#include "segment/lexicon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace segment {

uint32_t ChildMap::find_or_add(uint32_t parent, Char c, uint32_t next) {
    own();
    if (parent == 0 && c < 0x10000) {
        if (own_root_[c] == no_index) own_root_[c] = next;
        return own_root_[c];
    }
    if ((size_ + 1) * 2 > own_slots_.size()) rehash(own_slots_.size() * 2);
    const uint64_t key = make_key(parent, c);
    size_t i = slot_of(key);
    for (;; i = (i + 1) & mask_) {
        if (own_slots_[i].key == key) return own_slots_[i].child;
        if (own_slots_[i].key == empty_key) break;
    }
    own_slots_[i] = {key, next};
    add_to_filter(key);
    ++size_;
    return next;
}

void ChildMap::set_capacity(size_t capacity) noexcept {
    mask_ = capacity - 1;
    int bits = 0;
    while ((size_t{1} << bits) < capacity) ++bits;
    shift_ = 64 - bits;
    // Two words at least, so that the shift stays below 64.
    int word_bits = 0;
    while ((size_t{1} << word_bits) < filter_words(capacity)) ++word_bits;
    filter_shift_ = 64 - word_bits;
}

void ChildMap::rehash(size_t capacity) {
    // Made in full before anything changes, so that a failed allocation leaves the map as it was.
    std::vector<Slot> old(capacity, Slot{empty_key, 0});
    std::vector<uint64_t> filter(filter_words(capacity), 0);
    std::swap(old, own_slots_);
    own_filter_.swap(filter);
    set_capacity(capacity);
    size_ = 0;
    for (const Slot& slot : old) {
        if (slot.key == empty_key || slot.key == gone_key) continue;
        size_t i = slot_of(slot.key);
        while (own_slots_[i].key != empty_key) i = (i + 1) & mask_;
        own_slots_[i] = slot;
        add_to_filter(slot.key);
        ++size_;
    }
    point_at_own();
}

void ChildMap::forget_from(uint32_t first) noexcept {
    // Only a change adds children, and a change owns the tables first.
    for (uint32_t& child : own_root_)
        if (child != no_index && child >= first) child = no_index;
    // A forgotten slot stays taken (and counted) until the next rehash, so that
    // the probes of the keys placed after it still reach them. Its bits stay in
    // the filter, which only ever sends a lookup on to the table.
    for (Slot& slot : own_slots_)
        if (slot.key != empty_key && slot.key != gone_key && slot.child >= first) slot.key = gone_key;
}

bool ChildMap::borrow(const Arrays& arrays) noexcept {
    const size_t capacity = arrays.capacity;
    // A probe ends at an empty slot: there must be one.
    if (!arrays.root || !arrays.slots || !arrays.filter || capacity < 2 || (capacity & (capacity - 1)) != 0 ||
        arrays.size >= capacity)
        return false;
    std::vector<uint32_t>().swap(own_root_);
    std::vector<Slot>().swap(own_slots_);
    std::vector<uint64_t>().swap(own_filter_);
    root_ = arrays.root;
    slots_ = arrays.slots;
    filter_ = arrays.filter;
    size_ = arrays.size;
    set_capacity(capacity);
    borrowed_ = true;
    return true;
}

void ChildMap::own() {
    if (!borrowed_) return;
    std::vector<uint32_t> root(root_, root_ + root_size);
    std::vector<Slot> slots(slots_, slots_ + mask_ + 1);
    std::vector<uint64_t> filter(filter_, filter_ + filter_words(mask_ + 1));
    own_root_.swap(root);
    own_slots_.swap(slots);
    own_filter_.swap(filter);
    borrowed_ = false;
    point_at_own();
}

TagNames::TagNames(const std::vector<std::string>& initial) {
    for (const std::string& name : initial) intern(name);
}

int32_t TagNames::intern(const std::string& name) {
    const auto inserted = ids.emplace(name, static_cast<int32_t>(names.size()));
    if (inserted.second) names.push_back(name);
    return inserted.first->second;
}

int32_t TagNames::find(const std::string& name) const noexcept {
    const auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
}

Lexicon::Lexicon() : own_freq_(1, 0), own_log_freq_(1, no_word), own_tag_(1, -1) { point_at_own(); }

void Lexicon::own() {
    if (!keep_) return;
    children.own();
    std::vector<int64_t> freq(freq_, freq_ + node_count_);
    std::vector<double> log_freq(log_freq_, log_freq_ + node_count_);
    std::vector<int32_t> tag(tag_, tag_ + node_count_);
    own_freq_.swap(freq);
    own_log_freq_.swap(log_freq);
    own_tag_.swap(tag);
    point_at_own();
    keep_.reset();
}

uint32_t Lexicon::add_path(const Char* text, size_t length) {
    own();
    // Whatever moved the vectors, the pointers follow them, on every way out.
    struct Repoint {
        Lexicon& lexicon;
        ~Repoint() { lexicon.point_at_own(); }
    } repoint{*this};
    // Room first: a failed allocation must not leave the per-node vectors of different lengths.
    const size_t most = own_freq_.size() + length;
    if (own_freq_.capacity() < most) {
        // Geometric growth, as push_back's own, so that a whole load stays linear.
        const size_t room = std::max(most, own_freq_.capacity() * 2);
        own_freq_.reserve(room);
        own_log_freq_.reserve(room);
        own_tag_.reserve(room);
    }
    uint32_t node = 0;
    for (size_t k = 0; k < length; ++k) {
        node = children.find_or_add(node, text[k], static_cast<uint32_t>(own_freq_.size()));
        if (node == own_freq_.size()) {
            own_freq_.push_back(0);
            own_log_freq_.push_back(no_word);
            own_tag_.push_back(-1);
        }
    }
    return node;
}

void Lexicon::set_total(int64_t total) {
    total_ = total;
    // As math.log of the int: jieba takes the log of the total at every walk.
    log_total_ = std::log(static_cast<double>(total));
}

namespace {

// Room for one more entry, made before anything changes so that the push
// after the change cannot fail. Geometric, as push_back's own growth: room for
// exactly one more each time would copy the whole list at every word, and a
// load of many words would take quadratic time.
template <typename T>
void make_room_for_one(std::vector<T>& entries) {
    if (entries.size() == entries.capacity()) entries.reserve(std::max<size_t>(16, entries.capacity() * 2));
}

void check_total(int64_t total, int64_t amount) {
    if (amount > 0 ? total > std::numeric_limits<int64_t>::max() - amount
                   : total < std::numeric_limits<int64_t>::min() - amount)
        throw std::overflow_error("the dictionary's frequencies add up beyond 2**63-1");
}

}  // namespace

uint32_t Lexicon::set_word(const Char* text, size_t length, int64_t frequency, int32_t tag, Savepoint* savepoint) {
    check_total(total_, frequency);
    if (savepoint) make_room_for_one(savepoint->old);
    const uint32_t node = add_path(text, length);
    if (savepoint) savepoint->old.push_back({node, own_freq_[node], own_log_freq_[node], own_tag_[node]});
    own_freq_[node] = frequency;
    own_log_freq_[node] = frequency > 0 ? std::log(static_cast<double>(frequency)) : no_word;
    if (tag >= 0) own_tag_[node] = tag;
    set_total(total_ + frequency);
    return node;
}

void Lexicon::add_force_split(const Char* text, size_t length, Savepoint* savepoint) {
    if (!savepoint) {
        force_split_.emplace(text, length);
        return;
    }
    Text word(text, length);
    if (force_split_.count(word) != 0) return;
    make_room_for_one(savepoint->force_split_added);
    force_split_.insert(word);
    savepoint->force_split_added.push_back(std::move(word));
}

void Lexicon::add_to_total(int64_t amount) {
    check_total(total_, amount);
    set_total(total_ + amount);
}

Savepoint Lexicon::savepoint() const {
    Savepoint savepoint;
    savepoint.node_count = node_count_;
    savepoint.total = total_;
    return savepoint;
}

void Lexicon::rollback(Savepoint& savepoint) noexcept {
    // Anything to restore was written by set_word, which owns the arrays first.
    for (auto old = savepoint.old.rbegin(); old != savepoint.old.rend(); ++old) {
        if (old->node >= savepoint.node_count) continue;
        own_freq_[old->node] = old->freq;
        own_log_freq_[old->node] = old->log_freq;
        own_tag_[old->node] = old->tag;
    }
    for (const Text& word : savepoint.force_split_added) force_split_.erase(word);
    if (node_count_ > savepoint.node_count) {
        children.forget_from(static_cast<uint32_t>(savepoint.node_count));
        own_freq_.resize(savepoint.node_count);
        own_log_freq_.resize(savepoint.node_count);
        own_tag_.resize(savepoint.node_count);
        point_at_own();
    }
    set_total(savepoint.total);
    savepoint.old.clear();
    savepoint.force_split_added.clear();
}

Lexicon::Arrays Lexicon::arrays() const noexcept {
    return {children.arrays(), freq_, log_freq_, tag_, node_count_, total_};
}

bool Lexicon::borrow(const Arrays& arrays, std::shared_ptr<const void> keep) {
    if (!keep || !arrays.freq || !arrays.log_freq || !arrays.tag || arrays.nodes == 0 ||
        arrays.nodes > no_index || arrays.total <= 0 || !children.borrow(arrays.children))
        return false;
    std::vector<int64_t>().swap(own_freq_);
    std::vector<double>().swap(own_log_freq_);
    std::vector<int32_t>().swap(own_tag_);
    freq_ = arrays.freq;
    log_freq_ = arrays.log_freq;
    tag_ = arrays.tag;
    node_count_ = arrays.nodes;
    set_total(arrays.total);
    keep_ = std::move(keep);
    return true;
}

void ChangeRecord::note(const std::vector<Applied>& applied) {
    // Every word gets its entry first, the only step that can fail; the new
    // ones are taken out again if one fails.
    std::vector<const Text*> added;
    added.reserve(applied.size());
    try {
        for (const Applied& change : applied)
            if (states_.try_emplace(*change.word).second) added.push_back(change.word);
    } catch (...) {
        for (const Text* word : added) states_.erase(*word);
        throw;
    }
    for (const Applied& change : applied) {
        State& state = states_.find(*change.word)->second;
        state.frequency = change.frequency;
        if (change.tag >= 0) state.tag = change.tag;
        if (change.frequency == 0) state.force_split = true;
        state.order = next_order_++;
        growth_ += change.frequency;
    }
}

std::vector<std::pair<Text, ChangeRecord::State>> ChangeRecord::in_order() const {
    std::vector<std::pair<Text, State>> states(states_.begin(), states_.end());
    std::sort(states.begin(), states.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    return states;
}

}  // namespace segment
