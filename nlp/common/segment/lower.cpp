#include "segment/lower.hpp"

#include <cstddef>
#include <cstdint>

namespace segment {

namespace {

// What one code point lowers to, and how it acts beside a capital sigma.
struct CaseRecord {
    int32_t delta;        // its lowercase, minus itself, when that is one code point
    uint8_t sigma_class;  // one of SigmaClass
    int16_t expansion;    // its lowercase in case_expansions when longer than one code point, or -1
};

struct CaseExpansion {
    char32_t code;
    uint8_t length;
    char32_t lower[3];
};

enum SigmaClass : uint8_t { neither = 0, ignorable = 1, cased = 2 };

// Generated at build time from the building interpreter's str.lower().
#include "case_tables.inc"

static_assert(case_longest_expansion <= 3);

const CaseRecord& record_of(Char c) noexcept {
    if (c > case_last_code_point) return case_records[0];
    const unsigned block = case_block_of[c >> case_block_shift];
    const unsigned within = c & ((1u << case_block_shift) - 1);
    return case_records[case_record_of[(block << case_block_shift) + within]];
}

bool is_skipped(Char c) noexcept { return record_of(c).sigma_class == ignorable; }
bool is_cased(Char c) noexcept { return record_of(c).sigma_class == cased; }

constexpr Char capital_sigma = 0x3A3;
constexpr Char final_sigma = 0x3C2;
constexpr Char medial_sigma = 0x3C3;

// Final when a cased character comes before it (skipping case-ignorable
// ones) and none comes after it, as the interpreter decides.
bool is_final_sigma(const Char* word, size_t length, size_t at) noexcept {
    size_t j = at;
    while (j > 0 && is_skipped(word[j - 1])) --j;
    if (j == 0 || !is_cased(word[j - 1])) return false;
    for (j = at + 1; j < length; ++j)
        if (!is_skipped(word[j])) return !is_cased(word[j]);
    return true;
}

}  // namespace

void lower_into(const Char* word, size_t length, Text& out) {
    out.clear();
    for (size_t i = 0; i < length; ++i) {
        const Char c = word[i];
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (c == capital_sigma) {
            out.push_back(is_final_sigma(word, length, i) ? final_sigma : medial_sigma);
            continue;
        }
        const CaseRecord& record = record_of(c);
        if (record.expansion < 0) {
            out.push_back(static_cast<Char>(static_cast<int32_t>(c) + record.delta));
            continue;
        }
        const CaseExpansion& expansion = case_expansions[record.expansion];
        out.append(expansion.lower, expansion.length);
    }
}

}  // namespace segment
