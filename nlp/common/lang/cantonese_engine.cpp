/*
 * Cuts a line into key and value spans, and gives equal words one shared number. Both work on Text
 * views, so no characters are copied and spans are positions in the unstripped line. The numbering
 * pairs a vector of words with an open-addressed table of indices into it, probed through Text's
 * hash and equality, which agree across storage widths.
 */
#include "cantonese_engine.hpp"

#include <cstring>
#include <utility>

namespace cantonese {

bool Text::operator==(const Text& other) const noexcept {
    if (length_ != other.length_) return false;
    // The length test keeps memcmp from being handed the null data of a default Text.
    if (width_ == other.width_) return length_ == 0 || std::memcmp(data_, other.data_, length_ * width_) == 0;
    for (size_t i = 0; i < length_; ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
}

size_t Text::hash() const noexcept {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the code points
    for (size_t i = 0; i < length_; ++i) hash = (hash ^ (*this)[i]) * 1099511628211ULL;
    return static_cast<size_t>(hash);
}

namespace {

// What str.strip() removes, unchanged in the interpreters' Unicode data since Unicode 6.3.
bool is_blank(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Where `separator` first stands in line[from, end), or end.
size_t find(const Text& line, size_t from, size_t end, const Text& separator) noexcept {
    const size_t n = separator.size();
    for (size_t at = from; at + n <= end; ++at) {
        size_t k = 0;
        while (k < n && line[at + k] == separator[k]) ++k;
        if (k == n) return at;
    }
    // A separator is not empty, so a real match starts before end and the two results cannot be
    // confused.
    return end;
}

}  // namespace

std::optional<Fields> line_fields(const Text& line, const Text& separator) noexcept {
    size_t begin = 0, end = line.size();
    while (begin < end && is_blank(line[begin])) ++begin;
    while (end > begin && is_blank(line[end - 1])) --end;
    const size_t first = find(line, begin, end, separator);
    if (first == end) return std::nullopt;
    const size_t value_start = first + separator.size();
    const size_t second = find(line, value_start, end, separator);
    // For "a,b,c" split at ",", first is 1 and second is 3, giving key {0, 1} and value {2, 1};
    // without a second separator the value runs to end.
    return Fields{{begin, first - begin}, {value_start, second - value_start}};
}

WordNumbers::Number WordNumbers::number(const Text& word) {
    // At most half the slots are ever filled, so the probe below must reach an empty one.
    if ((words_.size() + 1) * 2 > slots_.size()) grow();
    const size_t hash = word.hash();
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] != empty; slot = (slot + 1) & mask) {
        const Word& known = words_[slots_[slot]];
        if (known.hash == hash && known.text == word) return {slots_[slot], false};
    }
    words_.push_back({word, hash});
    slots_[slot] = words_.size() - 1;
    return {words_.size() - 1, true};
}

void WordNumbers::grow() {
    std::vector<size_t> slots(slots_.empty() ? 64 : slots_.size() * 2, empty);
    const size_t mask = slots.size() - 1;
    // The stored words are all distinct, so their saved hashes suffice and no text is compared.
    for (size_t number = 0; number < words_.size(); ++number) {
        size_t slot = words_[number].hash & mask;
        while (slots[slot] != empty) slot = (slot + 1) & mask;
        slots[slot] = number;
    }
    slots_ = std::move(slots);
}

}  // namespace cantonese
