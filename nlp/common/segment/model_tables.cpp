/*
 * Turns jieba's tables into the indexed rows and bit sets that the two Markov models look up.
 * order_states fixes the numbering: a state's index in its output is the number that transitions,
 * emissions and allowed states refer to. The builders then give each character a dense row in
 * order of first appearance. They check no index, so state numbers in the tables must already be
 * in range.
 */
#include "segment/model_tables.hpp"

#include <algorithm>
#include <unordered_map>

namespace segment {

bool order_states(std::vector<StateName>& names, std::vector<std::string>& tag_names,
                  std::vector<TagTables::State>& states) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // State numbers are held in uint16_t by the tagging model, which caps the count.
    if (names.empty() || names.size() > 0xFFFF) return false;
    tag_names = {"x", "eng", "m"};
    std::unordered_map<std::string, int32_t> tag_ids;
    for (size_t i = 0; i < tag_names.size(); ++i) tag_ids.emplace(tag_names[i], static_cast<int32_t>(i));
    states.clear();
    states.reserve(names.size());
    for (const StateName& name : names) {
        const int position = position_of(name.position);
        if (position < 0) return false;
        // A tag already known keeps its number: a state tagged "m" gets 2, and the first new tag
        // gets 3.
        const auto inserted = tag_ids.emplace(name.tag, static_cast<int32_t>(tag_names.size()));
        if (inserted.second) tag_names.push_back(name.tag);
        states.push_back({static_cast<uint32_t>(position), inserted.first->second});
    }
    return true;
}

void build_char_model(const CharTables& tables, CharModel& model) {
    model.start = tables.start;
    model.trans = tables.trans;
    for (const CharTables::Emission& entry : tables.emit) {
        // The offered number is the next free row, so getting it back means the character is new
        // and needs a row; states without an emission stay at min_float.
        const uint32_t row = model.rows.find_or_add(entry.c, static_cast<uint32_t>(model.emit.size()));
        if (row == model.emit.size()) model.emit.push_back({min_float, min_float, min_float, min_float});
        model.emit[row][entry.state] = entry.log_probability;
    }
}

// Expects a newly constructed model, since the per-state vectors are appended to.
void build_tag_model(const TagTables& tables, TagModel& m) {
    const size_t count = tables.states.size();
    m.count = static_cast<int>(count);
    for (const TagTables::State& state : tables.states) {
        m.position.push_back(static_cast<uint8_t>(state.position));
        m.tag.push_back(state.tag);
    }
    m.start = tables.start;
    m.words = static_cast<int>((count + 63) / 64);
    m.trans.assign(count * count, min_inf);
    m.leads_on = tables.leads_on;
    m.successors.assign(count * static_cast<size_t>(m.words), 0);
    for (const TagTables::Transition& t : tables.trans) {
        m.trans[size_t{t.from} * count + t.to] = t.log_probability;
        // One bit per target state: t.to = 70 sets bit 6 of the row's word 1.
        m.successors[size_t{t.from} * static_cast<size_t>(m.words) + (t.to >> 6)] |= uint64_t{1} << (t.to & 63);
    }
    // Read back from the finished matrix, so each list ascends by source state and a repeated
    // transition counts once, with its last value.
    m.predecessors.assign(count, {});
    for (size_t y0 = 0; y0 < count; ++y0) {
        for (size_t y = 0; y < count; ++y) {
            const double p = m.trans[y0 * count + y];
            if (p != min_inf) m.predecessors[y].emplace_back(static_cast<uint16_t>(y0), p);
        }
    }
    for (const TagTables::Emission& entry : tables.emit) {
        const uint32_t row = m.emit_rows.find_or_add(entry.c, static_cast<uint32_t>(m.emit.size()));
        if (row == m.emit.size()) m.emit.emplace_back();
        m.emit[row].emplace_back(static_cast<uint16_t>(entry.state), entry.log_probability);
    }
    for (const TagTables::Allowed& entry : tables.allowed) {
        const uint32_t row = m.state_rows.find_or_add(entry.c, static_cast<uint32_t>(m.char_states.size()));
        if (row == m.char_states.size()) m.char_states.emplace_back();
        std::vector<uint16_t>& allowed = m.char_states[row];
        // A character listed again replaces its earlier states; within one entry, repeats are
        // dropped and first-seen order is kept.
        allowed.clear();
        for (uint32_t k = entry.first; k < entry.first + entry.count; ++k) {
            const uint16_t y = tables.allowed_states[k];
            if (std::find(allowed.begin(), allowed.end(), y) == allowed.end()) allowed.push_back(y);
        }
    }
}

}  // namespace segment
