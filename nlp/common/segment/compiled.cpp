/*
 * Writes a lexicon and two sets of model tables as files of raw arrays, and reads them back. Each
 * writer lists its pieces in the order of a section enum and the matching reader fetches them by
 * that enum's numbers, so the two must change together. Both sides hand the cache layer the same
 * kind, key, sources and build key, and a reader goes on only when the verdict is used. The
 * lexicon then borrows its arrays from the mapping, while the char and tag tables are copied into
 * vectors. Sizes and index ranges are checked here before a reader answers used.
 */
#include "segment/compiled.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace segment::compiled {

namespace {

using cache::Verdict;

// These numbers are written into each header and also index the key table in build_key_of, so they
// must stay 1, 2, 3 without gaps.
enum Kind : uint32_t { lexicon_kind = 1, char_kind = 2, tag_kind = 3 };
// A new number whenever a form's layout changes: an older file then reads as another build's.
constexpr uint32_t format = 4;

uint64_t build_of(Kind kind) {
    // What the arrays' meaning depends on: their element sizes, and for a
    // dictionary the Unicode tables its numbers and white space were read with.
    const std::string depends =
        std::to_string(kind) + " " + unicode_version() + " " + std::to_string(sizeof(ChildMap::Slot)) + " " +
        std::to_string(ChildMap::root_size) + " " + std::to_string(sizeof(CharTables::Emission)) + " " +
        std::to_string(sizeof(TagTables::State)) + " " + std::to_string(sizeof(TagTables::Transition)) + " " +
        std::to_string(sizeof(TagTables::Emission)) + " " + std::to_string(sizeof(TagTables::Allowed));
    // Only sizes enter the string: swapping two fields of a struct leaves it unchanged, so such a
    // change needs a new format number.
    return cache::build_key(format, depends);
}

uint64_t build_key_of(Kind kind) {
    // Worked out once, on the first call. Entry 0 is filler because kinds start at 1; a new kind
    // needs its entry at its own number.
    static const uint64_t keys[] = {0, build_of(lexicon_kind), build_of(char_kind), build_of(tag_kind)};
    return keys[kind];
}

// The value goes out in the machine's own byte order, and unpack reads it back the same way.
void append32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

// Names as a count, then each one's length and bytes.
std::string pack(const std::vector<std::string>& names) {
    // {"x", "eng"} packs to 16 bytes: 4 for the count, 4 + 1 for the first name, 4 + 3 for the
    // second. With lengths stored, a name may hold any byte, NUL included.
    std::string out;
    append32(out, static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) {
        append32(out, static_cast<uint32_t>(name.size()));
        out += name;
    }
    return out;
}

// Reverses pack, and returns false when a count or length runs past the data. names may then hold
// only the first few names, so a caller must drop it.
bool unpack(const unsigned char* data, size_t size, std::vector<std::string>& names) {
    const auto read32 = [&](size_t& at, uint32_t& value) {
        // at never passes size, since each step forward is checked first, so the subtraction
        // cannot wrap. The copy goes through memcpy because names shift what follows them off a
        // 4-byte boundary: after "x" the next length begins at byte 9.
        if (size - at < sizeof value) return false;
        std::memcpy(&value, data + at, sizeof value);
        at += sizeof value;
        return true;
    };
    size_t at = 0;
    uint32_t count = 0;
    // A name takes at least 4 bytes, so a count above size cannot be true; refusing it here also
    // bounds the reserve below.
    if (!read32(at, count) || count > size) return false;
    names.clear();
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!read32(at, length) || size - at < length) return false;
        names.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    // Bytes left over after the last name are refused too.
    return at == size;
}

// Hashing the packed form makes order and boundaries count: {"ab", "c"} and {"a", "bc"} join to
// the same letters but pack to different bytes.
uint64_t names_key(const std::vector<std::string>& names) {
    const std::string packed = pack(names);
    return cache::hash_bytes(packed.data(), packed.size());
}

// The rules use tag_x, tag_eng and tag_m as fixed numbers, so a stored list must have these names
// in those places. The size is tested before they index it.
bool starts_with_rule_tags(const std::vector<std::string>& names) {
    return names.size() >= 3 && names[tag_x] == "x" && names[tag_eng] == "eng" && names[tag_m] == "m";
}

// Points at the vector's own memory, so the vector must stay alive and unchanged until the write
// is done.
template <typename T>
cache::Piece piece_of(const std::vector<T>& items) {
    return {items.data(), items.size() * sizeof(T)};
}

// A section as an array of T, checked to hold whole elements.
template <typename T>
bool array_of(const cache::Opened& opened, size_t section, const T*& items, size_t& count) {
    // No copy is made: items points into the opened file and is good only while that stays mapped.
    // For int64_t, 24 bytes give a count of 3 and 20 bytes are refused.
    const uint64_t length = opened.length(section);
    if (length % sizeof(T) != 0) return false;
    items = reinterpret_cast<const T*>(opened.section(section));
    count = static_cast<size_t>(length / sizeof(T));
    return true;
}

template <typename T>
bool copy_of(const cache::Opened& opened, size_t section, std::vector<T>& out) {
    // Unlike array_of this copies, so the result outlives opened. An empty section skips memcpy,
    // which must not be given a null pointer even for zero bytes.
    const uint64_t length = opened.length(section);
    if (length % sizeof(T) != 0) return false;
    out.resize(static_cast<size_t>(length / sizeof(T)));
    if (length > 0) std::memcpy(out.data(), opened.section(section), static_cast<size_t>(length));
    return true;
}

std::vector<cache::Source> one(const cache::Source& source) { return {source}; }

cache::Header header_of(Kind kind, uint64_t key, const std::vector<cache::Source>& sources) {
    // Zeroed first, so the values a form does not set are written as 0.
    cache::Header header{};
    header.format = format;
    header.kind = kind;
    header.key = key;
    header.source_count = static_cast<uint32_t>(sources.size());
    std::copy(sources.begin(), sources.end(), header.sources);
    return header;
}

// Positions in the file, in the order of the pieces in write_lexicon. filter_section must stay
// last, because map_lexicon takes filter_section + 1 as the number of sections.
enum LexiconSection {
    root_section,
    slot_section,
    freq_section,
    log_freq_section,
    tag_section,
    names_section,
    filter_section,
};
enum LexiconValue { capacity_value, size_value, nodes_value, total_value };

}  // namespace

bool write_lexicon(const std::string& path, const cache::Source& source, const Lexicon& lexicon, const TagNames& tags,
                   const std::vector<std::string>& initial_tags, std::string& why) {
    const Lexicon::Arrays arrays = lexicon.arrays();
    // The key covers the initial tags alone; the full list of names, with those the dictionary
    // added, is stored as a section.
    cache::Header header = header_of(lexicon_kind, names_key(initial_tags), one(source));
    header.values[capacity_value] = arrays.children.capacity;
    header.values[size_value] = arrays.children.size;
    header.values[nodes_value] = arrays.nodes;
    header.values[total_value] = static_cast<uint64_t>(arrays.total);
    const std::string names = pack(tags.names);
    const std::vector<cache::Piece> pieces = {
        {arrays.children.root, ChildMap::root_size * sizeof(uint32_t)},
        {arrays.children.slots, arrays.children.capacity * sizeof(ChildMap::Slot)},
        {arrays.freq, arrays.nodes * sizeof(int64_t)},
        {arrays.log_freq, arrays.nodes * sizeof(double)},
        {arrays.tag, arrays.nodes * sizeof(int32_t)},
        {names.data(), names.size()},
        {arrays.children.filter, ChildMap::filter_words(arrays.children.capacity) * sizeof(uint64_t)},
    };
    return cache::write_atomically(path, header, build_key_of(lexicon_kind), pieces, why);
}

// lexicon and tags are left alone until every check here has passed, so after a damaged or foreign
// verdict from these checks the caller can still fill them another way.
Verdict map_lexicon(const std::string& path, const cache::Source& source, const std::vector<std::string>& initial_tags,
                    Lexicon& lexicon, TagNames& tags) {
    const cache::Expected expected{format, lexicon_kind, names_key(initial_tags), one(source), filter_section + 1};
    const cache::Opened opened = cache::map_checked(path, expected, build_key_of(lexicon_kind));
    if (opened.verdict != Verdict::used) return opened.verdict;
    const uint64_t* values = opened.header.values;
    Lexicon::Arrays arrays{};
    size_t root_count = 0, slot_count = 0, freq_count = 0, log_freq_count = 0, tag_count = 0, filter_count = 0;
    if (!array_of(opened, root_section, arrays.children.root, root_count) ||
        !array_of(opened, slot_section, arrays.children.slots, slot_count) ||
        !array_of(opened, filter_section, arrays.children.filter, filter_count) ||
        !array_of(opened, freq_section, arrays.freq, freq_count) ||
        !array_of(opened, log_freq_section, arrays.log_freq, log_freq_count) ||
        !array_of(opened, tag_section, arrays.tag, tag_count))
        return Verdict::damaged;
    arrays.children.capacity = slot_count;
    arrays.children.size = static_cast<size_t>(values[size_value]);
    arrays.nodes = freq_count;
    arrays.total = static_cast<int64_t>(values[total_value]);
    // freq, log_freq and tag are parallel arrays with one element per node, so their lengths must
    // agree with each other and with the header; the filter's length follows from the slot count.
    if (root_count != ChildMap::root_size || values[capacity_value] != slot_count || values[nodes_value] != freq_count ||
        log_freq_count != freq_count || tag_count != freq_count || filter_count != ChildMap::filter_words(slot_count))
        return Verdict::damaged;
    // A stored tag number is a place in this list, so a name found twice would break the match
    // between names and numbers.
    std::vector<std::string> names;
    if (!unpack(opened.section(names_section), opened.length(names_section), names) ||
        std::unordered_set<std::string>(names.begin(), names.end()).size() != names.size())
        return Verdict::damaged;
    // The key held only a hash of the initial tags; here the names themselves are compared, as the
    // models' tag numbers depend on them.
    if (names.size() < initial_tags.size() || !std::equal(initial_tags.begin(), initial_tags.end(), names.begin()))
        return Verdict::foreign;
    // The mapping goes along with the arrays because they point into it.
    if (!lexicon.borrow(arrays, opened.mapping)) return Verdict::damaged;
    // Starts after the names tags already has, so the new ones get the numbers they had when
    // written: with 3 present and 5 stored, places 3 and 4 are added.
    for (size_t i = tags.names.size(); i < names.size(); ++i) tags.intern(names[i]);
    return Verdict::used;
}

namespace {

enum CharSection { char_numbers_section, char_emit_section, char_names_section };

}  // namespace

bool write_char_tables(const std::string& path, const std::vector<cache::Source>& sources, const CharTables& tables,
                       const std::vector<std::string>& tag_names, std::string& why) {
    // One run of 20 doubles: 4 starts, then the 4 by 4 transitions row by row, so trans[2][1] lies
    // at 4 + 4 * 2 + 1 = 13.
    std::vector<double> numbers(tables.start.begin(), tables.start.end());
    for (const auto& row : tables.trans) numbers.insert(numbers.end(), row.begin(), row.end());
    const std::string names = pack(tag_names);
    const std::vector<cache::Piece> pieces = {piece_of(numbers), piece_of(tables.emit), {names.data(), names.size()}};
    return cache::write_atomically(path, header_of(char_kind, 0, sources), build_key_of(char_kind), pieces, why);
}

// tables.emit and tag_names are filled while the checks still run, so on a damaged verdict they
// may hold refused data and must not be used.
Verdict read_char_tables(const std::string& path, const std::vector<cache::Source>& sources, CharTables& tables,
                         std::vector<std::string>& tag_names) {
    const cache::Expected expected{format, char_kind, 0, sources, char_names_section + 1};
    const cache::Opened opened = cache::read_checked(path, expected, build_key_of(char_kind));
    if (opened.verdict != Verdict::used) return opened.verdict;
    std::vector<double> numbers;
    if (!copy_of(opened, char_numbers_section, numbers) || numbers.size() != 20 ||
        !copy_of(opened, char_emit_section, tables.emit) ||
        !unpack(opened.section(char_names_section), opened.length(char_names_section), tag_names) ||
        !starts_with_rule_tags(tag_names))
        return Verdict::damaged;
    // There are four states, numbered 0 to 3, as the four rows of trans show.
    for (const CharTables::Emission& entry : tables.emit)
        if (entry.state >= 4) return Verdict::damaged;
    std::copy(numbers.begin(), numbers.begin() + 4, tables.start.begin());
    for (size_t y = 0; y < 4; ++y) std::copy_n(numbers.begin() + 4 + 4 * y, 4, tables.trans[y].begin());
    return Verdict::used;
}

namespace {

// The order of the pieces in write_tag_tables; allowed_states_section stays last, since the reader
// counts the sections from it.
enum TagSection {
    tag_names_section,
    states_section,
    start_section,
    leads_on_section,
    trans_section,
    tag_emit_section,
    allowed_section,
    allowed_states_section,
};

// Every number in range, so that a model built from them reads nothing out of bounds.
bool consistent(const TagTables& t) {
    // State numbers are kept in 16 bits in allowed_states, hence the upper limit on count. start
    // and leads_on hold one element per state.
    const size_t count = t.states.size();
    if (!starts_with_rule_tags(t.tag_names) || count == 0 || count > 0xFFFF || t.start.size() != count ||
        t.leads_on.size() != count)
        return false;
    for (const TagTables::State& state : t.states)
        if (state.position >= 4 || state.tag < 0 || static_cast<size_t>(state.tag) >= t.tag_names.size()) return false;
    for (const TagTables::Transition& transition : t.trans)
        if (transition.from >= count || transition.to >= count) return false;
    for (const TagTables::Emission& entry : t.emit)
        if (entry.state >= count) return false;
    // first is tested before the subtraction so that it cannot wrap, and no sum is formed that
    // could overflow. With 10 allowed states, first 8 and count 2 pass, while count 3 is refused.
    for (const TagTables::Allowed& entry : t.allowed)
        if (entry.first > t.allowed_states.size() || entry.count > t.allowed_states.size() - entry.first) return false;
    for (uint16_t state : t.allowed_states)
        if (state >= count) return false;
    return true;
}

}  // namespace

bool write_tag_tables(const std::string& path, const std::vector<cache::Source>& sources, const TagTables& t,
                      std::string& why) {
    const std::string names = pack(t.tag_names);
    const std::vector<cache::Piece> pieces = {
        {names.data(), names.size()}, piece_of(t.states), piece_of(t.start),   piece_of(t.leads_on),
        piece_of(t.trans),            piece_of(t.emit),   piece_of(t.allowed), piece_of(t.allowed_states),
    };
    return cache::write_atomically(path, header_of(tag_kind, 0, sources), build_key_of(tag_kind), pieces, why);
}

Verdict read_tag_tables(const std::string& path, const std::vector<cache::Source>& sources, TagTables& t) {
    const cache::Expected expected{format, tag_kind, 0, sources, allowed_states_section + 1};
    const cache::Opened opened = cache::read_checked(path, expected, build_key_of(tag_kind));
    if (opened.verdict != Verdict::used) return opened.verdict;
    // consistent comes last because it compares the tables with each other and needs them all
    // loaded. On a damaged verdict t may be partly filled.
    if (!unpack(opened.section(tag_names_section), opened.length(tag_names_section), t.tag_names) ||
        !copy_of(opened, states_section, t.states) || !copy_of(opened, start_section, t.start) ||
        !copy_of(opened, leads_on_section, t.leads_on) || !copy_of(opened, trans_section, t.trans) ||
        !copy_of(opened, tag_emit_section, t.emit) || !copy_of(opened, allowed_section, t.allowed) ||
        !copy_of(opened, allowed_states_section, t.allowed_states) || !consistent(t))
        return Verdict::damaged;
    return Verdict::used;
}

}  // namespace segment::compiled
