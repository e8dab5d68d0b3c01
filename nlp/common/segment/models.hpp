// jieba's hidden Markov models: the one over word positions that splits runs
// of unknown characters for cutting, and the joint one over positions and tags
// for tagging. Read once from the installed jieba package; shared, never
// written after loading.
#pragma once
#include "segment/chars.hpp"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace segment {

// Row numbers by code point: a direct table for the Basic Multilingual Plane,
// a hash map above it.
class CharRows {
public:
    uint32_t find(Char c) const noexcept {
        if (c < 0x10000) return bmp_[c];
        const auto it = astral_.find(c);
        return it == astral_.end() ? no_index : it->second;
    }
    // The row of `c`, numbered `next` when it has none yet.
    uint32_t find_or_add(Char c, uint32_t next) {
        uint32_t& slot = c < 0x10000 ? bmp_[c] : astral_.try_emplace(c, no_index).first->second;
        if (slot == no_index) slot = next;
        return slot;
    }

private:
    std::vector<uint32_t> bmp_ = std::vector<uint32_t>(0x10000, no_index);
    std::unordered_map<Char, uint32_t> astral_;
};

// Word positions, numbered in the order their letters compare, since jieba
// breaks ties between equal probabilities by the state's name.
enum Position : uint8_t { B = 0, E = 1, M = 2, S = 3 };

inline int position_of(Char letter) noexcept {
    switch (letter) {
        case 'B': return B;
        case 'E': return E;
        case 'M': return M;
        case 'S': return S;
        default: return -1;
    }
}

struct CharModel {
    std::array<double, 4> start{min_float, min_float, min_float, min_float};
    std::array<std::array<double, 4>, 4> trans{};
    CharRows rows;
    std::vector<std::array<double, 4>> emit;

    CharModel() {
        for (auto& row : trans) row.fill(min_float);
    }
    double emission(uint32_t row, int state) const noexcept { return row == no_index ? min_float : emit[row][state]; }
};

struct TagModel {
    int count = 0;                        // states, sorted as jieba's (position, tag) tuples compare
    std::vector<uint8_t> position;        // per state
    std::vector<int32_t> tag;             // per state, an index into Models::tag_names
    std::vector<double> start;            // per state
    std::vector<double> trans;            // count * count, -inf where jieba has no transition
    std::vector<uint8_t> leads_on;        // the state has a successor at all
    int words = 0;                        // 64-bit words in one state set
    std::vector<uint64_t> successors;     // per state, a set of `words` words
    std::vector<std::vector<std::pair<uint16_t, double>>> predecessors;  // per state: (state, finite log-probability)
    CharRows emit_rows;
    std::vector<std::vector<std::pair<uint16_t, double>>> emit;  // per character: (state, log-probability)
    CharRows state_rows;
    std::vector<std::vector<uint16_t>> char_states;  // per character: the states jieba allows it
};

struct Models {
    CharModel chars;
    TagModel tags;
    std::vector<std::string> tag_names;  // "x", "eng", "m", then the model's own tags
};

}  // namespace segment
