#include "segment/lexicon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace segment {

uint32_t ChildMap::find_or_add(uint32_t parent, Char c, uint32_t next) {
    if (parent == 0 && c < 0x10000) {
        if (root_[c] == no_index) root_[c] = next;
        return root_[c];
    }
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const uint64_t key = make_key(parent, c);
    size_t i = slot_of(key);
    for (;; i = (i + 1) & mask_) {
        if (slots_[i].key == key) return slots_[i].child;
        if (slots_[i].key == empty_key) break;
    }
    slots_[i] = {key, next};
    ++size_;
    return next;
}

void ChildMap::rehash(size_t capacity) {
    // Made in full before anything changes, so that a failed allocation leaves the map as it was.
    std::vector<Slot> old(capacity, Slot{empty_key, 0});
    std::swap(old, slots_);
    mask_ = capacity - 1;
    int bits = 0;
    while ((size_t{1} << bits) < capacity) ++bits;
    shift_ = 64 - bits;
    for (const Slot& slot : old) {
        if (slot.key == empty_key) continue;
        size_t i = slot_of(slot.key);
        while (slots_[i].key != empty_key) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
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

Lexicon::Lexicon() : freq_(1, 0), log_freq_(1, 0.0), tag_(1, -1) {}

uint32_t Lexicon::add_path(const Char* text, size_t length) {
    // Room first: a failed allocation must not leave the per-node vectors of different lengths.
    // Grown by doubling, as push_back would: room for this word alone would copy the whole
    // lexicon at every word and make a dictionary's load quadratic.
    const size_t most = freq_.size() + length;
    if (most > freq_.capacity() || most > log_freq_.capacity() || most > tag_.capacity()) {
        const size_t room = std::max(most, 2 * freq_.size());
        freq_.reserve(room);
        log_freq_.reserve(room);
        tag_.reserve(room);
    }
    uint32_t node = 0;
    for (size_t k = 0; k < length; ++k) {
        node = children.find_or_add(node, text[k], static_cast<uint32_t>(freq_.size()));
        if (node == freq_.size()) {
            freq_.push_back(0);
            log_freq_.push_back(0.0);
            tag_.push_back(-1);
        }
    }
    return node;
}

void Lexicon::set_total(int64_t total) {
    total_ = total;
    // As math.log of the int: jieba takes the log of the total at every walk.
    log_total_ = std::log(static_cast<double>(total));
}

uint32_t Lexicon::set_word(const Char* text, size_t length, int64_t frequency, int32_t tag) {
    if (frequency > 0 ? total_ > std::numeric_limits<int64_t>::max() - frequency
                      : total_ < std::numeric_limits<int64_t>::min() - frequency)
        throw std::overflow_error("the dictionary's frequencies add up beyond 2**63-1");
    const uint32_t node = add_path(text, length);
    freq_[node] = frequency;
    log_freq_[node] = frequency > 0 ? std::log(static_cast<double>(frequency)) : 0.0;
    if (tag >= 0) tag_[node] = tag;
    set_total(total_ + frequency);
    return node;
}

}  // namespace segment
