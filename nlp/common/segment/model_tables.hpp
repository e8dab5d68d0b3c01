// jieba's model tables as plain data, in the order its dicts hold them: what
// the binding reads out of jieba's table modules, what a compiled form keeps,
// and what the models are built from either way, so that both ways give the
// same models.
#pragma once
#include "segment/models.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace segment {

// finalseg's prob_start, prob_trans and prob_emit.
struct CharTables {
    struct Emission {
        Char c;
        uint32_t state;  // a Position
        double log_probability;
    };
    std::array<double, 4> start{min_float, min_float, min_float, min_float};  // by Position
    std::array<std::array<double, 4>, 4> trans{};                             // min_float where jieba has none
    std::vector<Emission> emit;  // single characters only: nothing else is ever looked up

    CharTables() {
        for (auto& row : trans) row.fill(min_float);
    }
};

// A state of the tagging model as jieba names it: (position letter, tag).
struct StateName {
    Char position;
    std::string tag;
    bool operator<(const StateName& other) const {
        return position != other.position ? position < other.position : tag < other.tag;
    }
    bool operator==(const StateName& other) const { return position == other.position && tag == other.tag; }
};

// posseg's prob_start, prob_trans, prob_emit and char_state_tab, its states
// numbered in the order jieba's (position, tag) tuples compare.
struct TagTables {
    struct State {
        uint32_t position;  // a Position
        int32_t tag;        // in tag_names
    };
    struct Transition {
        uint32_t from;
        uint32_t to;
        double log_probability;
    };
    struct Emission {
        Char c;
        uint32_t state;
        double log_probability;
    };
    struct Allowed {
        Char c;
        uint32_t first;  // its states in allowed_states
        uint32_t count;
    };
    std::vector<std::string> tag_names;  // "x", "eng", "m", then the states' own tags
    std::vector<State> states;
    std::vector<double> start;        // per state, -inf where prob_start has none
    std::vector<uint8_t> leads_on;    // per state: its row of prob_trans is not empty
    std::vector<Transition> trans;
    std::vector<Emission> emit;       // single characters only
    std::vector<Allowed> allowed;     // char_state_tab's characters
    std::vector<uint16_t> allowed_states;
};

// The tag names every registry starts with: the rule tags, then the states'
// tags in the order of the states (the set of names sorted, each once).
// Sorts and dedupes `names`; false when there are none or too many.
bool order_states(std::vector<StateName>& names, std::vector<std::string>& tag_names,
                  std::vector<TagTables::State>& states);

void build_char_model(const CharTables& tables, CharModel& model);
// The model's tags are numbers in tables.tag_names.
void build_tag_model(const TagTables& tables, TagModel& model);

}  // namespace segment
