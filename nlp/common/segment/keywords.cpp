/*
 * Ranks the words of a segmented text as keywords, by TF-IDF or by TextRank, and holds the idf
 * table and the stop-word test they draw on. split_idf cuts an idf file into word and value spans;
 * IdfTable::add takes the values, and finish() must follow the last add, since it sets the median
 * that stands in for unlisted words. Both rankings number their words through KeyTable and drop
 * unfit ones with WordTest. A result names a piece by index and holds no text, so the caller needs
 * the same pieces and text to read it.
 */
#include "segment/keywords.hpp"
#include "segment/lower.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace segment {

namespace {

// The tag goes into the upper half of the seed, so one word under two tags hashes apart. IdfTable
// hashes with the default tag both when adding and when looking up, and the two must agree.
uint64_t hash_chars(const Char* s, size_t n, int32_t tag = -1) noexcept {
    uint64_t h = 0xCBF29CE484222325ULL ^ (static_cast<uint64_t>(static_cast<uint32_t>(tag)) << 32);
    for (size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 0x100000001B3ULL;
    // XOR and multiplication carry bits only upwards, so the tag would never reach the low bits
    // that the tables mask out. These shifts bring the high bits down.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

bool same_chars(const Char* a, const Char* b, size_t n) noexcept {
    return std::memcmp(a, b, n * sizeof(Char)) == 0;
}

// str.splitlines()'s line boundaries.
constexpr bool is_line_break(Char c) noexcept {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// A number in the plain notation an idf file uses: -?digits(.digits)?(e[+-]?digits)?.
// Anything else (a sign '+', underscores, other digits, "inf") is float()'s to read.
bool parse_plain_number(const Char* s, size_t n, double& value) {
    // The upper bound keeps the copy inside `ascii`, and the test for zero comes before s[0] is
    // read.
    if (n == 0 || n > 64) return false;
    char ascii[64];
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (s[i] == '-') ++i;
    if (!digits()) return false;
    if (i < n && s[i] == '.') {
        ++i;
        // A point needs digits on both sides: "1." and ".5" are refused here and left to the
        // fallback, while "-3" and "2.5e-3" pass.
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    if (i != n) return false;
    // The checks above admit only ASCII characters, so narrowing each code point to char loses
    // nothing.
    for (size_t k = 0; k < n; ++k) ascii[k] = static_cast<char>(s[k]);
    const auto done = std::from_chars(ascii, ascii + n, value);
    // A value out of double's range, such as 1e400, matches the notation but fails here.
    return done.ec == std::errc() && done.ptr == ascii + n;
}

// The keys a ranking counts: a word, or a word and its tag, numbered in the
// order they first occur, each with the first piece that has it.
class KeyTable {
public:
    // The table keeps the pointer, not a copy, so the text must outlive it. The slot count starts
    // as a power of two and only doubles, which lets a mask replace the modulo.
    explicit KeyTable(const Char* text) : text_(text) { slots_.assign(64, 0); }

    // The number of the piece's key, and whether it is new.
    uint32_t intern(const std::vector<Piece>& pieces, uint32_t index, int32_t tag, bool& fresh) {
        // Keys store a piece index instead of their characters, so every call must pass the same
        // `pieces`. With a tag of -1, a word met under different tags is one key.
        const Piece& piece = pieces[index];
        const Char* word = text_ + piece.start;
        const uint32_t length = static_cast<uint32_t>(piece.end - piece.start);
        const uint64_t hash = hash_chars(word, length, tag);
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots_[i];
            // Nothing is ever removed, so an empty slot proves that the key is absent. At least
            // half the slots stay empty, so the probe always ends.
            if (slot == 0) break;
            const Key& key = keys_[slot - 1];
            if (key.hash == hash && key.length == length && key.tag == tag &&
                same_chars(text_ + pieces[key.piece].start, word, length)) {
                fresh = false;
                return slot - 1;
            }
        }
        fresh = true;
        keys_.push_back({hash, length, tag, index});
        // The new key is already in keys_, so the rebuild places it with the rest. With 64 slots,
        // the 33rd key doubles the table to 128.
        if (keys_.size() * 2 > slots_.size()) {
            slots_.assign(slots_.size() * 2, 0);
            mask = slots_.size() - 1;
            for (uint32_t k = 0; k < keys_.size(); ++k) place(k, mask);
        } else {
            place(static_cast<uint32_t>(keys_.size() - 1), mask);
        }
        // Numbers are dense and rise by one with each new key, which lets callers keep per-key
        // vectors that grow by one push_back whenever `fresh` is set.
        return static_cast<uint32_t>(keys_.size() - 1);
    }
    uint32_t piece_of(uint32_t key) const noexcept { return keys_[key].piece; }

private:
    struct Key {
        uint64_t hash;
        uint32_t length;
        int32_t tag;
        uint32_t piece;
    };
    // Does not compare keys, so it may only be given one that is not in the slots yet.
    void place(uint32_t key, size_t mask) {
        size_t i = keys_[key].hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = key + 1;
    }

    const Char* text_;
    std::vector<Key> keys_;
    // 0 marks an empty slot; any other value is a key's number plus one.
    std::vector<uint32_t> slots_;
};

// jieba's test of a candidate word: at least two characters once stripped of
// white space, and not a stop word.
class WordTest {
public:
    explicit WordTest(const StopWords& stop_words) : stop_words_(stop_words) {}
    bool passes(const Char* word, size_t length) const {
        size_t first = 0, last = length;
        while (first < last && is_space(word[first])) ++first;
        while (last > first && is_space(word[last - 1])) --last;
        // Stripping affects only the length test: a space, one letter and a space count as 1 and
        // fail. The stop words are asked about the word with its white space still on.
        return last - first >= 2 && !stop_words_.stops(word, length);
    }

private:
    const StopWords& stop_words_;
};

// Python's sorted(..., key=weight, reverse=True): best first, ties in the
// order the keys were first met.
void sort_by_weight(std::vector<Keyword>& keywords) {
    std::stable_sort(keywords.begin(), keywords.end(),
                     [](const Keyword& a, const Keyword& b) { return a.weight > b.weight; });
}

}  // namespace

// ---- the idf table -------------------------------------------------------------------

uint32_t IdfTable::find(const Char* word, size_t length, uint64_t hash) const noexcept {
    // Before the first add there are no slots, and the mask below would wrap round to all ones.
    if (slots_.empty()) return no_index;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return no_index;
        const Entry& entry = entries_[slot - 1];
        if (entry.hash == hash && entry.length == length && same_chars(chars_.data() + entry.start, word, length))
            return slot - 1;
    }
}

double IdfTable::idf(const Char* word, size_t length) const noexcept {
    const uint32_t at = find(word, length, hash_chars(word, length));
    // A word missing from the table gets the median, so the result means little until finish() has
    // run.
    return at == no_index ? median_ : entries_[at].value;
}

void IdfTable::grow() {
    // The first add arrives here with no slots and gets 1024; the 513th word doubles that to 2048.
    // Stored hashes spare reading the words again.
    slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t k = 0; k < entries_.size(); ++k) {
        size_t i = entries_[k].hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = k + 1;
    }
}

void IdfTable::add(const Char* word, size_t length, double value) {
    const uint64_t hash = hash_chars(word, length);
    const uint32_t at = find(word, length, hash);
    if (at != no_index) {
        // A word listed twice keeps its first position and takes the later value.
        entries_[at].value = value;
        return;
    }
    // The entry's start is the length of chars_ before the append, so this line must come before
    // it.
    entries_.push_back({hash, static_cast<uint32_t>(chars_.size()), static_cast<uint32_t>(length), value});
    chars_.append(word, length);
    if (entries_.size() * 2 > slots_.size()) {
        grow();
        return;
    }
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(entries_.size());
}

std::vector<double> IdfTable::values() const {
    std::vector<double> values;
    values.reserve(entries_.size());
    for (const Entry& entry : entries_) values.push_back(entry.value);
    return values;
}

bool IdfTable::finish() {
    if (entries_.empty()) return false;
    // nth_element reorders what it works on, and the slots refer to entries by position, so the
    // median is found on a copy.
    std::vector<double> values = this->values();
    has_nan_ = std::any_of(values.begin(), values.end(), [](double value) { return std::isnan(value); });
    // With an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4
    // gives 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    median_ = *middle;
    return true;
}

IdfError split_idf(const std::string& content, Text& chars, std::vector<IdfLine>& lines, size_t& bad_line) {
    if (!decode_utf8(reinterpret_cast<const unsigned char*>(content.data()), content.size(), chars))
        return IdfError::NotUtf8;
    lines.clear();
    const size_t size = chars.size();
    // A text ending in a line break yields no extra empty line, because the loop stops once `at`
    // reaches the size.
    for (size_t at = 0, number = 0; at < size; ++number) {
        size_t stop = at;
        while (stop < size && !is_line_break(chars[stop])) ++stop;
        size_t first = at, last = stop;
        while (first < last && is_space(chars[first])) ++first;
        while (last > first && is_space(chars[last - 1])) --last;
        size_t space = first;
        while (space < last && chars[space] != ' ') ++space;
        // The stripped line must hold exactly one U+0020. A blank line, a tab as the separator or
        // a second space all end the split with BadLine, leaving the earlier lines in `lines`.
        if (space == last || std::find(chars.begin() + static_cast<std::ptrdiff_t>(space) + 1,
                                       chars.begin() + static_cast<std::ptrdiff_t>(last), Char(' ')) !=
                                 chars.begin() + static_cast<std::ptrdiff_t>(last)) {
            bad_line = number;
            return IdfError::BadLine;
        }
        // For "ab 3.5" the word starts at 0 with length 2, and the value starts at 3 with length 6
        // - 2 - 1 = 3. The spans index `chars`, so they hold only while it is unchanged.
        IdfLine line{number + 1, first, space - first, space + 1, last - space - 1, false, 0.0};
        line.parsed = parse_plain_number(chars.data() + line.value_start, line.value_length, line.value);
        lines.push_back(line);
        at = stop;
        // "\r\n" is one break and is stepped over whole; otherwise it would add a blank line,
        // which is an error here.
        if (at < size) at += chars[at] == '\r' && at + 1 < size && chars[at + 1] == '\n' ? 2 : 1;
    }
    return IdfError::None;
}

// ---- stop words ----------------------------------------------------------------------

bool StopWords::stops(const Char* word, size_t length) const {
    if (words_.empty()) return false;
    // One buffer per thread is reused from call to call, so concurrent rankings do not share it.
    thread_local Text lowered;
    lower_into(word, length, lowered);
    // The lookup uses the lowered word, so an entry that lowering would change can never match.
    return words_.count(lowered) != 0;
}

// ---- TF-IDF --------------------------------------------------------------------------

std::vector<Keyword> rank_tfidf(const Char* text, const std::vector<Piece>& pieces, const IdfTable& idf,
                                const StopWords& stop_words, TagFilter filter, bool by_tag) {
    // Without an allowed set the filter is not consulted and tags never split a word, whatever
    // by_tag says.
    const bool tagged = filter.allowed != nullptr;
    KeyTable keys(text);
    const WordTest test(stop_words);
    std::vector<double> count;   // per key; a key that fails the word test stays at -1
    std::vector<uint32_t> order;  // counted keys, as jieba's freq dict holds them
    for (uint32_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (tagged && !filter.passes(piece.tag)) continue;
        bool fresh = false;
        const uint32_t key = keys.intern(pieces, i, tagged && by_tag ? piece.tag : -1, fresh);
        if (fresh) {
            const bool passes = test.passes(text + piece.start, static_cast<size_t>(piece.end - piece.start));
            count.push_back(passes ? 0.0 : -1.0);
            if (passes) order.push_back(key);
        }
        // The word test runs once per key; the -1 it leaves on failure keeps later occurrences
        // from being counted.
        if (count[key] >= 0) count[key] += 1.0;
    }
    // Only words that passed count towards the total, so dropped words do not dilute the rest.
    double total = 0.0;
    for (const uint32_t key : order) total += count[key];
    std::vector<Keyword> ranked;
    ranked.reserve(order.size());
    for (const uint32_t key : order) {
        const Piece& piece = pieces[keys.piece_of(key)];
        const double value = idf.idf(text + piece.start, static_cast<size_t>(piece.end - piece.start));
        // With counts 2 and 1 the total is 3; idf values 6 and 9 then give 2 * (6 / 3) = 4 and 1 *
        // (9 / 3) = 3. Regrouping the arithmetic could change the last bits and so the order of
        // near ties.
        ranked.push_back({keys.piece_of(key), count[key] * (value / total)});
    }
    // NaN breaks the ordering stable_sort requires, so a list holding one is returned in first-met
    // order.
    if (std::none_of(ranked.begin(), ranked.end(), [](const Keyword& k) { return std::isnan(k.weight); }))
        sort_by_weight(ranked);
    return ranked;
}

// ---- TextRank ------------------------------------------------------------------------

std::vector<Keyword> rank_textrank(const Char* text, const std::vector<Piece>& pieces, const StopWords& stop_words,
                                   TagFilter filter, bool by_tag) {
    constexpr size_t span = 5;
    constexpr double d = 0.85;
    constexpr int iterations = 10;
    const size_t n = pieces.size();

    // The node of every piece that passes jieba's pair filter, else no_index.
    KeyTable keys(text);
    const WordTest test(stop_words);
    std::vector<uint8_t> key_passes;
    std::vector<uint32_t> node(n, no_index);
    for (uint32_t i = 0; i < n; ++i) {
        const Piece& piece = pieces[i];
        if (!filter.passes(piece.tag)) continue;
        bool fresh = false;
        const uint32_t key = keys.intern(pieces, i, by_tag ? piece.tag : -1, fresh);
        if (fresh)
            key_passes.push_back(test.passes(text + piece.start, static_cast<size_t>(piece.end - piece.start)));
        if (key_passes[key]) node[i] = key;
    }

    // The co-occurrence counts, in the order jieba's cm dict first meets each pair.
    struct Edge {
        uint32_t a, b;
        int64_t weight;
    };
    std::vector<Edge> edges;
    std::unordered_map<uint64_t, uint32_t> edge_of;
    for (size_t i = 0; i < n; ++i) {
        if (node[i] == no_index) continue;
        // Piece i pairs with the next four pieces at most. Pieces that were filtered out still
        // take up places in that window, so they weaken links between the words around them.
        for (size_t j = i + 1; j < i + span && j < n; ++j) {
            if (node[j] == no_index) continue;
            // The pair is ordered: A before B and B before A are separate edges, each with its own
            // weight.
            const uint64_t pair = (uint64_t{node[i]} << 32) | node[j];
            const auto [it, fresh] = edge_of.try_emplace(pair, static_cast<uint32_t>(edges.size()));
            if (fresh)
                edges.push_back({node[i], node[j], 1});
            else
                ++edges[it->second].weight;
        }
    }
    // A single fit word with no partner in reach gives no keywords. Past this point there is at
    // least one vertex, so the divisions by the count are sound.
    if (edges.empty()) return {};

    // The graph's nodes in the order its dict meets them, each edge added at both ends.
    std::vector<uint32_t> vertex_of(key_passes.size(), no_index);
    std::vector<uint32_t> vertex_key;
    auto vertex = [&](uint32_t key) {
        if (vertex_of[key] == no_index) {
            vertex_of[key] = static_cast<uint32_t>(vertex_key.size());
            vertex_key.push_back(key);
        }
        return vertex_of[key];
    };
    for (const Edge& edge : edges) {
        vertex(edge.a);
        vertex(edge.b);
    }
    const size_t count = vertex_key.size();
    // Counts go in one place to the right, so that the running sum turns them into offsets: the
    // arcs of v are first[v] up to first[v + 1]. Edges A-B and A-C give 0, 2, 3, 4.
    std::vector<size_t> first(count + 1, 0);
    for (const Edge& edge : edges) {
        ++first[vertex_of[edge.a] + 1];
        ++first[vertex_of[edge.b] + 1];
    }
    for (size_t v = 0; v < count; ++v) first[v + 1] += first[v];
    struct Arc {
        uint32_t to;
        double weight;
    };
    std::vector<Arc> arcs(first[count]);
    // A write cursor per vertex, copied so that `first` keeps the offsets. Arcs land in edge
    // order, which fixes the order of the sums below.
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (const Edge& edge : edges) {
        const uint32_t a = vertex_of[edge.a], b = vertex_of[edge.b];
        arcs[fill[a]++] = {b, static_cast<double>(edge.weight)};
        // A word paired with itself gets two arcs to itself, matching the two places counted for
        // it above.
        arcs[fill[b]++] = {a, static_cast<double>(edge.weight)};
    }

    std::vector<double> ws(count, 1.0 / static_cast<double>(count));
    // Every vertex comes from an edge of weight 1 or more, so no sum stays 0 and the division in
    // the rounds is sound.
    std::vector<double> out_sum(count, 0.0);
    for (size_t v = 0; v < count; ++v)
        for (size_t k = first[v]; k < first[v + 1]; ++k) out_sum[v] += arcs[k].weight;

    // sorted(graph.keys()): by word (a (word, tag) pair compares by its word alone).
    std::vector<uint32_t> sorted(count);
    for (uint32_t v = 0; v < count; ++v) sorted[v] = v;
    auto word_of = [&](uint32_t v) {
        const Piece& piece = pieces[keys.piece_of(vertex_key[v])];
        return std::u32string_view(text + piece.start, static_cast<size_t>(piece.end - piece.start));
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return word_of(a) < word_of(b); });

    for (int round = 0; round < iterations; ++round) {
        // Ranks are updated in place, so later vertices see the new values of this round and the
        // visiting order affects the result. With two words joined by one edge, both start at 0.5;
        // the first becomes 0.15 + 0.85 * 0.5 = 0.575, and the second, reading that, 0.63875.
        for (const uint32_t v : sorted) {
            double s = 0.0;
            for (size_t k = first[v]; k < first[v + 1]; ++k) {
                const Arc& arc = arcs[k];
                s += arc.weight / out_sum[arc.to] * ws[arc.to];
            }
            ws[v] = (1 - d) + d * s;
        }
    }

    // Every rank is at least 1 - d by now, so both starting values are replaced.
    double min_rank = DBL_MAX, max_rank = DBL_MIN;
    for (const double w : ws) {
        if (w < min_rank) min_rank = w;
        if (w > max_rank) max_rank = w;
    }
    std::vector<Keyword> ranked;
    // Taking off only a tenth of the minimum keeps the lowest weight above 0 and the divisor
    // positive even when all ranks are equal. The top word gets 1; with ranks from 0.5 to 1.0 the
    // lowest gets 0.45 / 0.95, about 0.47.
    ranked.reserve(count);
    for (size_t v = 0; v < count; ++v)
        ranked.push_back({keys.piece_of(vertex_key[v]), (ws[v] - min_rank / 10.0) / (max_rank - min_rank / 10.0)});
    sort_by_weight(ranked);
    return ranked;
}

}  // namespace segment
