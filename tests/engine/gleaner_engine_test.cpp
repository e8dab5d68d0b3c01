// The gleaner's engine against the plain definitions it replaces: every word
// tested against every entity, every entity against every word. Random small
// cases (ties, empty and negative lengths, unsorted lists) and positions at the
// bound the binding admits, where a sum must not overflow; also that a length
// the engine says it does not need cannot change an answer.
#include "gleaner_engine.hpp"

#include <cstdio>
#include <random>
#include <vector>

using gleaner::Claims;
using gleaner::Place;

namespace {

int failures = 0;

void fail(const char* what, unsigned long long seed) {
    if (++failures <= 10) std::printf("FAIL %s (case %llu)\n", what, seed);
}

// The first entity, in entity order, that collects each word.
Claims claims_by_scan(const std::vector<Place>& words, const std::vector<Place>& entities) {
    Claims claims;
    claims.clear(words.size());
    for (size_t j = 0; j < words.size(); ++j) {
        const Place& w = words[j];
        for (size_t k = 0; k < entities.size(); ++k) {
            const Place& e = entities[k];
            if (w.start < e.start || w.start >= e.start + e.size) continue;
            if (w.start == e.start && w.size >= e.size) continue;
            claims.owner[j] = static_cast<int64_t>(k);
            claims.last[j] = w.start > e.start && w.start + w.size >= e.start + e.size;
            break;
        }
    }
    return claims;
}

int64_t word_by_scan(const std::vector<Place>& words, int64_t x) {
    for (size_t j = 0; j < words.size(); ++j)
        if (words[j].start == x) return static_cast<int64_t>(j);
    for (size_t j = 0; j < words.size(); ++j)
        if (words[j].start <= x && x < words[j].start + words[j].size) return static_cast<int64_t>(j);
    for (size_t j = words.size(); j-- > 0;)
        if (words[j].start < x) return static_cast<int64_t>(j);
    return 0;
}

// The runs as the span step walked them: pending words of one claimer,
// emitted when another claimer, an unclaimed word or the end follows.
std::vector<gleaner::Run> runs_by_walk(const Claims& claims) {
    std::vector<gleaner::Run> runs;
    std::vector<size_t> pending;
    int64_t pending_owner = gleaner::nobody;
    auto flush = [&] {
        if (!pending.empty()) runs.push_back({pending.front(), pending.back() + 1, true});
        pending.clear();
        pending_owner = gleaner::nobody;
    };
    for (size_t j = 0; j < claims.owner.size(); ++j) {
        const int64_t owner = claims.owner[j];
        if (owner == gleaner::nobody) {
            flush();
            runs.push_back({j, j + 1, false});
            continue;
        }
        if (pending_owner != owner) flush();
        pending_owner = owner;
        pending.push_back(j);
        if (claims.last[j]) flush();
    }
    flush();
    return runs;
}

bool same_runs(const std::vector<gleaner::Run>& a, const std::vector<gleaner::Run>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].begin != b[i].begin || a[i].end != b[i].end || a[i].merged != b[i].merged) return false;
    return true;
}

void check_case(const std::vector<Place>& words, const std::vector<Place>& entities, unsigned long long seed,
                std::mt19937_64& random) {
    // Claims: lengths the sweep does not ask for are replaced by noise.
    const gleaner::ClaimSweep sweep(words, entities);
    std::vector<Place> partial = words;
    for (size_t j = 0; j < partial.size(); ++j)
        if (!sweep.needs_length(j)) partial[j].size = static_cast<int64_t>(random() % 1000) - 500;
    Claims claims;
    sweep.resolve(partial, claims);
    const Claims expected = claims_by_scan(words, entities);
    if (claims.owner != expected.owner || claims.last != expected.last) fail("claims", seed);
    if (!same_runs(gleaner::span_runs(claims), runs_by_walk(claims))) fail("runs", seed);

    // Word of each entity: the sizes are not read until locate_rest.
    std::vector<Place> unsized = words;
    for (Place& w : unsized) w.size = 0;
    std::vector<int64_t> ids(entities.size(), 0);
    {
        const gleaner::WordLocator locator(unsized);
        std::vector<size_t> rest = locator.locate_at_starts(entities, ids);
        for (size_t j = 0; j < words.size(); ++j) unsized[j].size = words[j].size;
        locator.locate_rest(entities, std::move(rest), ids);
    }
    for (size_t i = 0; i < entities.size(); ++i)
        if (ids[i] != word_by_scan(words, entities[i].start)) fail("word of entity", seed);
}

std::vector<Place> random_places(std::mt19937_64& random, size_t most, int64_t origin, int64_t span) {
    std::vector<Place> places(random() % (most + 1));
    for (Place& p : places) {
        p.start = origin + static_cast<int64_t>(random() % static_cast<uint64_t>(span));
        p.size = static_cast<int64_t>(random() % 8) - 2;
    }
    return places;
}

void check_hand_cases() {
    // Two entities start where the word does; the shorter one, though first in
    // entity order, is no longer than the word and leaves it whole.
    std::vector<Place> words{{0, 2}, {2, 1}};
    std::vector<Place> entities{{0, 2}, {0, 3}};
    gleaner::ClaimSweep sweep(words, entities);
    Claims claims;
    sweep.resolve(words, claims);
    if (claims.owner != std::vector<int64_t>{1, 1} || claims.last != std::vector<char>{0, 1}) fail("hand: ties", 0);
    const auto runs = gleaner::span_runs(claims);
    if (runs.size() != 1 || runs[0].begin != 0 || runs[0].end != 2 || !runs[0].merged) fail("hand: one run", 0);

    // No words, no entities: nothing is asked and nothing comes back.
    const std::vector<Place> none;
    gleaner::ClaimSweep empty(none, none);
    empty.resolve(none, claims);
    if (!claims.owner.empty() || !gleaner::span_runs(claims).empty()) fail("hand: empty", 0);

    // Offsets at the bound the binding admits: start + size is still exact.
    const int64_t high = gleaner::int_bound;
    std::vector<Place> far_words{{high - 1, high}, {-high, high}};
    std::vector<Place> far_entities{{high - 2, high}, {-high, high}};
    gleaner::ClaimSweep far(far_words, far_entities);
    far.resolve(far_words, claims);
    const Claims expected = claims_by_scan(far_words, far_entities);
    if (claims.owner != expected.owner || claims.last != expected.last || claims.owner[0] != 0) fail("hand: bound", 0);
}

}  // namespace

int main() {
    check_hand_cases();
    std::mt19937_64 random(20240611);
    unsigned long long cases = 0;
    for (; cases < 60000; ++cases) {
        const auto words = random_places(random, 9, -3, 16);
        const auto entities = random_places(random, 6, -3, 16);
        check_case(words, entities, cases, random);
    }
    // Near both ends of the admitted range.
    for (int64_t origin : {gleaner::int_bound - 20, -gleaner::int_bound}) {
        for (int i = 0; i < 5000; ++i, ++cases) {
            auto words = random_places(random, 9, origin, 16);
            auto entities = random_places(random, 6, origin, 16);
            for (Place& e : entities)
                if (random() % 4 == 0) e.size = gleaner::int_bound;
            check_case(words, entities, cases, random);
        }
    }
    std::printf("%llu cases, %d failures\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
