// qanto.nlp.common.segment: Chinese word segmentation and part-of-speech
// tagging whose words and tags are exactly jieba's, over jieba's own
// dictionary or any dictionary file in its format.
//
// Both results come from the same steps jieba takes: the text is cut into
// blocks of word characters and the rest; a block is segmented along the most
// probable route through the dictionary's words; runs of characters that form
// no word go to a hidden Markov model (over word positions for cut, over word
// positions and tags for tag). Every probability is added in the order jieba
// adds it, so ties and near-ties come out the same way. The probability tables
// are jieba's own, read from the installed package when the first Segmenter
// is made.
//
// A Segmenter keeps its dictionary as a C++ lexicon in a capsule; the
// segmentation itself runs on a copy of the text with the interpreter lock
// released, so threads segment in parallel.
#include "host/gil.hpp"
#include "host/host.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using host::Ref;
using Char = char32_t;

host::Name n_lexicon{"_lexicon"};
host::Name n_dictionary{"dictionary"};
host::Name n_instance_dict{"__dict__"};
host::Name n_P{"P"};
host::Name n_find_spec{"find_spec"};
host::Name n_spec_from_file_location{"spec_from_file_location"};
host::Name n_module_from_spec{"module_from_spec"};
host::Name n_exec_module{"exec_module"};
host::Name n_loader{"loader"};
host::Name n_submodule_search_locations{"submodule_search_locations"};

// ---- imports ---------------------------------------------------------------------

host::Static importlib_util;

// ---- constants ---------------------------------------------------------------------

constexpr const char* lexicon_capsule_name = "qanto.nlp.common.segment.Lexicon";

// jieba's stand-in for the log-probability of something its tables lack.
constexpr double min_float = -3.14e100;
constexpr double min_inf = -std::numeric_limits<double>::infinity();
constexpr uint32_t no_index = UINT32_MAX;

// Tags that jieba gives by rule rather than from its tables.
constexpr int32_t tag_x = 0;
constexpr int32_t tag_eng = 1;
constexpr int32_t tag_m = 2;

// ---- characters --------------------------------------------------------------------

constexpr bool is_han(Char c) noexcept { return c >= 0x4E00 && c <= 0x9FD5; }
constexpr bool is_ascii_digit(Char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(Char c) noexcept {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
// A block that is looked up in the dictionary: Han, ASCII letters and digits
// and a few joiners. The tagger's blocks leave out '%' and '-'.
constexpr bool in_cut_block(Char c) noexcept {
    return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' ||
           c == '-';
}
constexpr bool in_tag_block(Char c) noexcept {
    return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_';
}

// ---- tables keyed by code point ----------------------------------------------------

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

// The children of the dictionary trie: the root's in a direct table for the
// Basic Multilingual Plane (every lookup starts there), all others in one
// open-addressed table keyed by (parent node, code point).
class ChildMap {
public:
    ChildMap() { rehash(16); }

    uint32_t find(uint32_t parent, Char c) const noexcept {
        if (parent == 0 && c < 0x10000) return root_[c];
        const uint64_t key = make_key(parent, c);
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.key == key) return slot.child;
            if (slot.key == empty_key) return no_index;
        }
    }

    // The child of `parent` for `c`, numbered `next` if it is new.
    uint32_t find_or_add(uint32_t parent, Char c, uint32_t next) {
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

private:
    struct Slot {
        uint64_t key;
        uint32_t child;
    };
    static constexpr uint64_t empty_key = UINT64_MAX;

    static uint64_t make_key(uint32_t parent, Char c) noexcept { return (uint64_t{parent} << 21) | c; }
    size_t slot_of(uint64_t key) const noexcept {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{empty_key, 0});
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

    std::vector<uint32_t> root_ = std::vector<uint32_t>(0x10000, no_index);
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
    int shift_ = 60;
};

// ---- jieba's hidden Markov models -------------------------------------------------

// Word positions, numbered in the order their letters compare, since jieba
// breaks ties between equal probabilities by the state's name.
enum Position : uint8_t { B = 0, E = 1, M = 2, S = 3 };

int position_of(Char letter) noexcept {
    switch (letter) {
        case 'B': return B;
        case 'E': return E;
        case 'M': return M;
        case 'S': return S;
        default: return -1;
    }
}

// The model that splits runs of unknown characters into words for cut.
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

// The joint model of word positions and tags used by tag.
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

// ---- the lexicon of one dictionary -------------------------------------------------

struct Lexicon {
    const Models* models = nullptr;  // owned by the module, which every Segmenter method holds
    ChildMap children;
    // Per trie node (node 0 is the root; every node is a word or a prefix of one):
    std::vector<int64_t> freq;    // 0 for a prefix that is no word
    std::vector<double> weight;   // log(freq) - log(total): the step jieba adds along a route
    std::vector<int32_t> tag;     // an index into tag_names, or -1
    double single_weight = 0;     // the same step for a character that is no word: log(1) - log(total)
    std::vector<std::string> tag_names;
    std::vector<PyObject*> tag_objects;  // the names as str, owned; touched only with the lock held

    Lexicon() = default;
    Lexicon(const Lexicon&) = delete;
    Lexicon& operator=(const Lexicon&) = delete;
    ~Lexicon() {
        for (const auto* objects : {&tag_objects, &char_words, &node_words, &node_pairs, &char_pairs})
            for (PyObject* obj : *objects) Py_XDECREF(obj);
    }

    uint32_t node_of(const Char* text, size_t length) const noexcept {
        uint32_t node = 0;
        for (size_t i = 0; i < length && node != no_index; ++i) node = children.find(node, text[i]);
        return node;
    }
    bool is_word(const Char* text, size_t length) const noexcept {
        const uint32_t node = node_of(text, length);
        return node != no_index && freq[node] > 0;
    }
    int32_t tag_of_node(uint32_t node) const noexcept {
        if (node == no_index || tag[node] < 0) return tag_x;
        return tag[node];
    }

    // The result objects made so far, shared by every result that has the same
    // word (and tag): a str and the first (word, tag) pair made per single BMP
    // character, a str and a (word, tag) pair per trie node. Filled and read
    // only with the lock held.
    mutable std::vector<PyObject*> char_words;
    mutable std::vector<PyObject*> char_pairs;
    mutable std::vector<PyObject*> node_words;
    mutable std::vector<PyObject*> node_pairs;
};

// ---- segmentation ---------------------------------------------------------------------

struct Piece {
    int64_t start;
    int64_t end;
    int32_t tag;
    uint32_t node;  // the word's trie node where the segmentation knows it
};

// One call's work over one text: appends its words, in order, to `out`.
class Engine {
public:
    Engine(const Lexicon& lexicon, const Char* text, std::vector<Piece>& out)
        : lex_(lexicon), chars_(lexicon.models->chars), tags_(lexicon.models->tags), text_(text), out_(out) {}

    void cut(int64_t length, bool hmm) {
        int64_t i = 0;
        while (i < length) {
            int64_t j = i + 1;
            if (in_cut_block(text_[i])) {
                while (j < length && in_cut_block(text_[j])) ++j;
                if (hmm)
                    cut_block_hmm(i, j);
                else
                    cut_block_plain(i, j);
            } else {
                while (j < length && !in_cut_block(text_[j])) ++j;
                cut_other(i, j);
            }
            i = j;
        }
    }

    void tag(int64_t length, bool hmm) {
        int64_t i = 0;
        while (i < length) {
            int64_t j = i + 1;
            if (in_tag_block(text_[i])) {
                while (j < length && in_tag_block(text_[j])) ++j;
                if (hmm)
                    tag_block_hmm(i, j);
                else
                    tag_block_plain(i, j);
            } else {
                while (j < length && !in_tag_block(text_[j])) ++j;
                // Every character alone, "\r\n" together; none of them can be
                // a digit or a letter, so all are tagged x.
                cut_other(i, j);
            }
            i = j;
        }
    }

private:
    void emit(int64_t start, int64_t end, int32_t tag = tag_x, uint32_t node = no_index) {
        out_.push_back({start, end, tag, node});
    }

    // Outside the blocks a text goes out character by character, except that
    // "\r\n" stays one piece.
    void cut_other(int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end;) {
            const int64_t step = (text_[p] == '\r' && p + 1 < end && text_[p + 1] == '\n') ? 2 : 1;
            emit(p, p + step);
            p += step;
        }
    }

    // The most probable route through the block [begin, end): for every
    // position the end of the word taken there, found backwards from the end.
    // A tie goes to the longer word, as jieba's max over (probability, end) has it.
    void find_route(int64_t begin, int64_t end) {
        const int64_t n = end - begin;
        const Char* block = text_ + begin;
        prob_.resize(static_cast<size_t>(n) + 1);
        route_end_.resize(static_cast<size_t>(n));
        route_node_.resize(static_cast<size_t>(n));
        prob_[static_cast<size_t>(n)] = 0.0;
        for (int64_t idx = n - 1; idx >= 0; --idx) {
            bool found = false;
            double best = 0.0;
            int64_t best_last = idx;
            uint32_t best_node = no_index;
            uint32_t node = 0;
            for (int64_t i = idx; i < n; ++i) {
                node = lex_.children.find(node, block[i]);
                if (node == no_index) break;
                if (lex_.freq[node] > 0) {
                    const double p = lex_.weight[node] + prob_[static_cast<size_t>(i) + 1];
                    if (!found || p >= best) {
                        found = true;
                        best = p;
                        best_last = i;
                        best_node = node;
                    }
                }
            }
            if (!found) {
                best = lex_.single_weight + prob_[static_cast<size_t>(idx) + 1];
                best_last = idx;
                best_node = lex_.children.find(0, block[idx]);
            }
            prob_[static_cast<size_t>(idx)] = best;
            route_end_[static_cast<size_t>(idx)] = begin + best_last + 1;
            route_node_[static_cast<size_t>(idx)] = best_node;
        }
    }

    // Without the model, single ASCII letters and digits in a row make one word.
    void cut_block_plain(int64_t begin, int64_t end) {
        find_route(begin, end);
        int64_t run = -1;
        for (int64_t x = begin; x < end;) {
            const size_t at = static_cast<size_t>(x - begin);
            const int64_t y = route_end_[at];
            if (y - x == 1 && is_ascii_alnum(text_[x])) {
                if (run < 0) run = x;
            } else {
                if (run >= 0) emit(run, x);
                run = -1;
                emit(x, y, tag_x, route_node_[at]);
            }
            x = y;
        }
        if (run >= 0) emit(run, end);
    }

    void tag_block_plain(int64_t begin, int64_t end) {
        find_route(begin, end);
        int64_t run = -1;
        for (int64_t x = begin; x < end;) {
            const size_t at = static_cast<size_t>(x - begin);
            const int64_t y = route_end_[at];
            if (y - x == 1 && is_ascii_alnum(text_[x])) {
                if (run < 0) run = x;
            } else {
                if (run >= 0) emit(run, x, tag_eng);
                run = -1;
                emit(x, y, lex_.tag_of_node(route_node_[at]), route_node_[at]);
            }
            x = y;
        }
        if (run >= 0) emit(run, end, tag_eng);
    }

    // With the model, single characters in a row that are no word together
    // are handed to it.
    void cut_block_hmm(int64_t begin, int64_t end) {
        find_route(begin, end);
        int64_t run = -1;
        for (int64_t x = begin; x < end;) {
            const size_t at = static_cast<size_t>(x - begin);
            const int64_t y = route_end_[at];
            if (y - x == 1) {
                if (run < 0) run = x;
            } else {
                if (run >= 0) cut_single_run(run, x);
                run = -1;
                emit(x, y, tag_x, route_node_[at]);
            }
            x = y;
        }
        if (run >= 0) cut_single_run(run, end);
    }

    void cut_single_run(int64_t begin, int64_t end) {
        if (end - begin == 1) {
            emit(begin, end);
        } else if (lex_.is_word(text_ + begin, static_cast<size_t>(end - begin))) {
            for (int64_t p = begin; p < end; ++p) emit(p, p + 1);
        } else {
            cut_unknown(begin, end);
        }
    }

    void tag_block_hmm(int64_t begin, int64_t end) {
        find_route(begin, end);
        int64_t run = -1;
        for (int64_t x = begin; x < end;) {
            const size_t at = static_cast<size_t>(x - begin);
            const int64_t y = route_end_[at];
            if (y - x == 1) {
                if (run < 0) run = x;
            } else {
                if (run >= 0) tag_single_run(run, x);
                run = -1;
                emit(x, y, lex_.tag_of_node(route_node_[at]), route_node_[at]);
            }
            x = y;
        }
        if (run >= 0) tag_single_run(run, end);
    }

    void tag_single_run(int64_t begin, int64_t end) {
        if (end - begin == 1 || lex_.is_word(text_ + begin, static_cast<size_t>(end - begin))) {
            for (int64_t p = begin; p < end; ++p) {
                const uint32_t node = lex_.children.find(0, text_[p]);
                emit(p, p + 1, lex_.tag_of_node(node), node);
            }
        } else {
            tag_unknown(begin, end);
        }
    }

    // Han runs go to the model; between them, ASCII words with an optional
    // decimal part and per cent sign stand alone and the rest stays together.
    void cut_unknown(int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end;) {
            int64_t j = i + 1;
            if (is_han(text_[i])) {
                while (j < end && is_han(text_[j])) ++j;
                segment_with_char_model(i, j);
            } else {
                while (j < end && !is_han(text_[j])) ++j;
                split_ascii_words(i, j);
            }
            i = j;
        }
    }

    void split_ascii_words(int64_t begin, int64_t end) {
        int64_t gap = -1;
        for (int64_t p = begin; p < end;) {
            if (!is_ascii_alnum(text_[p])) {
                if (gap < 0) gap = p;
                ++p;
                continue;
            }
            if (gap >= 0) emit(gap, p);
            gap = -1;
            int64_t q = p + 1;
            while (q < end && is_ascii_alnum(text_[q])) ++q;
            if (q + 1 < end && text_[q] == '.' && is_ascii_digit(text_[q + 1])) {
                q += 2;
                while (q < end && is_ascii_digit(text_[q])) ++q;
            }
            if (q < end && text_[q] == '%') ++q;
            emit(p, q);
            p = q;
        }
        if (gap >= 0) emit(gap, end);
    }

    // Han runs go to the tagging model; between them, numbers (digits and
    // points) are m, ASCII words eng, and the rest x.
    void tag_unknown(int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end;) {
            int64_t j = i + 1;
            if (is_han(text_[i])) {
                while (j < end && is_han(text_[j])) ++j;
                segment_with_tag_model(i, j);
            } else {
                while (j < end && !is_han(text_[j])) ++j;
                split_numbers_and_words(i, j);
            }
            i = j;
        }
    }

    void split_numbers_and_words(int64_t begin, int64_t end) {
        const auto numeric = [](Char c) { return c == '.' || is_ascii_digit(c); };
        int64_t gap = -1;
        for (int64_t p = begin; p < end;) {
            const bool number = numeric(text_[p]);
            if (!number && !is_ascii_alnum(text_[p])) {
                if (gap < 0) gap = p;
                ++p;
                continue;
            }
            if (gap >= 0) emit(gap, p, tag_x);
            gap = -1;
            int64_t q = p + 1;
            if (number) {
                while (q < end && numeric(text_[q])) ++q;
            } else {
                while (q < end && is_ascii_alnum(text_[q])) ++q;
            }
            emit(p, q, number ? tag_m : tag_eng);
            p = q;
        }
        if (gap >= 0) emit(gap, end, tag_x);
    }

    // Viterbi over B, E, M, S, as jieba's finalseg runs it.
    void segment_with_char_model(int64_t begin, int64_t end) {
        static constexpr int previous[4][2] = {{E, S}, {B, M}, {M, B}, {S, E}};  // by state: B, E, M, S
        const size_t n = static_cast<size_t>(end - begin);
        back4_.resize(n * 4);
        std::array<double, 4> v{};
        uint32_t row = chars_.rows.find(text_[begin]);
        for (int y = 0; y < 4; ++y) v[y] = chars_.start[y] + chars_.emission(row, y);
        for (size_t t = 1; t < n; ++t) {
            row = chars_.rows.find(text_[begin + static_cast<int64_t>(t)]);
            std::array<double, 4> next{};
            for (int y = 0; y < 4; ++y) {
                const double em = chars_.emission(row, y);
                int best_state = -1;
                double best = 0.0;
                for (int y0 : previous[y]) {
                    const double p = v[y0] + chars_.trans[y0][y] + em;
                    if (best_state < 0 || p > best || (p == best && y0 > best_state)) {
                        best = p;
                        best_state = y0;
                    }
                }
                next[y] = best;
                back4_[t * 4 + y] = static_cast<uint8_t>(best_state);
            }
            v = next;
        }
        int state = v[S] >= v[E] ? S : E;
        path_.resize(n);
        for (size_t t = n; t-- > 0;) {
            path_[t] = static_cast<uint16_t>(state);
            state = back4_[t * 4 + state];
        }
        int64_t word_begin = 0;
        int64_t next_index = 0;
        for (size_t i = 0; i < n; ++i) {
            const int64_t at = static_cast<int64_t>(i);
            switch (path_[i]) {
                case B: word_begin = at; break;
                case E:
                    emit(begin + word_begin, begin + at + 1);
                    next_index = at + 1;
                    break;
                case S:
                    emit(begin + at, begin + at + 1);
                    next_index = at + 1;
                    break;
                default: break;
            }
        }
        if (next_index < static_cast<int64_t>(n)) emit(begin + next_index, end);
    }

    // Viterbi over (position, tag) states, as jieba's posseg runs it: only the
    // states a character allows and its predecessors can reach are scored,
    // from every predecessor that has a successor at all.
    void segment_with_tag_model(int64_t begin, int64_t end) {
        const TagModel& m = tags_;
        const size_t n = static_cast<size_t>(end - begin);
        const int count = m.count;
        v_prev_.assign(static_cast<size_t>(count), 0.0);
        v_next_.assign(static_cast<size_t>(count), 0.0);
        if (em_.size() != static_cast<size_t>(count)) em_.assign(static_cast<size_t>(count), min_float);
        if (in_previous_.size() != static_cast<size_t>(count)) in_previous_.assign(static_cast<size_t>(count), 0);
        expect_.resize(static_cast<size_t>(m.words));
        step_begin_.assign(1, 0);
        step_state_.clear();
        step_back_.clear();

        candidates_.clear();
        allowed_states(text_[begin], nullptr);
        load_emission(text_[begin]);
        for (uint16_t y : candidates_) {
            v_prev_[y] = m.start[y] + em_[y];
            step_state_.push_back(y);
            step_back_.push_back(y);
        }
        clear_emission(text_[begin]);
        step_begin_.push_back(step_state_.size());

        for (size_t t = 1; t < n; ++t) {
            const size_t from = step_begin_[t - 1];
            const size_t to = step_begin_[t];
            previous_.clear();
            for (size_t k = from; k < to; ++k)
                if (m.leads_on[step_state_[k]]) previous_.push_back(step_state_[k]);
            // Unreachable with jieba's tables (no state without a successor can
            // follow another); kept total rather than scoring nothing.
            if (previous_.empty())
                for (size_t k = from; k < to; ++k) previous_.push_back(step_state_[k]);
            std::fill(expect_.begin(), expect_.end(), 0);
            for (uint16_t x : previous_)
                for (int w = 0; w < m.words; ++w) expect_[static_cast<size_t>(w)] |= m.successors[x * m.words + w];

            const Char c = text_[begin + static_cast<int64_t>(t)];
            candidates_.clear();
            allowed_states(c, expect_.data());
            if (candidates_.empty()) {
                for (int y = 0; y < count; ++y)
                    if (in_set(expect_.data(), y)) candidates_.push_back(static_cast<uint16_t>(y));
                if (candidates_.empty())
                    for (int y = 0; y < count; ++y) candidates_.push_back(static_cast<uint16_t>(y));
            }
            load_emission(c);
            int last_previous = -1;
            for (uint16_t y0 : previous_) {
                in_previous_[y0] = 1;
                last_previous = std::max(last_previous, static_cast<int>(y0));
            }
            for (uint16_t y : candidates_) {
                const double em = em_[y];
                int best_state = -1;
                double best = 0.0;
                const auto consider = [&](uint16_t y0, double trans) {
                    const double p = v_prev_[y0] + trans + em;
                    if (best_state < 0 || p > best || (p == best && y0 > best_state)) {
                        best = p;
                        best_state = y0;
                    }
                };
                // Only predecessors with a transition can win; the shorter of
                // the two lists finds them.
                const auto& into = m.predecessors[y];
                if (into.size() < previous_.size()) {
                    for (const auto& entry : into)
                        if (in_previous_[entry.first]) consider(entry.first, entry.second);
                } else {
                    for (uint16_t y0 : previous_) {
                        const double trans = m.trans[static_cast<size_t>(y0) * count + y];
                        if (trans != min_inf) consider(y0, trans);
                    }
                }
                // Where every sum is -inf, jieba's max falls to the greatest state.
                if (best_state < 0 || best == min_inf) {
                    best = min_inf;
                    best_state = last_previous;
                }
                v_next_[y] = best;
                step_state_.push_back(y);
                step_back_.push_back(static_cast<uint16_t>(best_state));
            }
            for (uint16_t y0 : previous_) in_previous_[y0] = 0;
            clear_emission(c);
            std::swap(v_prev_, v_next_);
            step_begin_.push_back(step_state_.size());
        }

        int state = -1;
        double best = 0.0;
        for (size_t k = step_begin_[n - 1]; k < step_begin_[n]; ++k) {
            const int y = step_state_[k];
            const double p = v_prev_[static_cast<size_t>(y)];
            if (state < 0 || p > best || (p == best && y > state)) {
                best = p;
                state = y;
            }
        }
        path_.resize(n);
        for (size_t t = n; t-- > 0;) {
            path_[t] = static_cast<uint16_t>(state);
            for (size_t k = step_begin_[t]; k < step_begin_[t + 1]; ++k) {
                if (step_state_[k] == state) {
                    state = step_back_[k];
                    break;
                }
            }
        }

        int64_t word_begin = 0;
        int64_t next_index = 0;
        for (size_t i = 0; i < n; ++i) {
            const int64_t at = static_cast<int64_t>(i);
            const uint16_t st = path_[i];
            switch (m.position[st]) {
                case B: word_begin = at; break;
                case E:
                    emit(begin + word_begin, begin + at + 1, m.tag[st]);
                    next_index = at + 1;
                    break;
                case S:
                    emit(begin + at, begin + at + 1, m.tag[st]);
                    next_index = at + 1;
                    break;
                default: break;
            }
        }
        if (next_index < static_cast<int64_t>(n))
            emit(begin + next_index, end, m.tag[path_[static_cast<size_t>(next_index)]]);
    }

    static bool in_set(const uint64_t* set, int state) noexcept { return (set[state >> 6] >> (state & 63)) & 1; }

    // The states jieba allows `c` (all of them for a character its table
    // lacks), kept only where `within` has them when it is given.
    void allowed_states(Char c, const uint64_t* within) {
        const uint32_t row = tags_.state_rows.find(c);
        if (row == no_index) {
            for (int y = 0; y < tags_.count; ++y)
                if (!within || in_set(within, y)) candidates_.push_back(static_cast<uint16_t>(y));
            return;
        }
        for (uint16_t y : tags_.char_states[row])
            if (!within || in_set(within, y)) candidates_.push_back(y);
    }

    void load_emission(Char c) {
        const uint32_t row = tags_.emit_rows.find(c);
        if (row == no_index) return;
        for (const auto& entry : tags_.emit[row]) em_[entry.first] = entry.second;
    }
    void clear_emission(Char c) {
        const uint32_t row = tags_.emit_rows.find(c);
        if (row == no_index) return;
        for (const auto& entry : tags_.emit[row]) em_[entry.first] = min_float;
    }

    const Lexicon& lex_;
    const CharModel& chars_;
    const TagModel& tags_;
    const Char* text_;
    std::vector<Piece>& out_;

    std::vector<double> prob_;
    std::vector<int64_t> route_end_;
    std::vector<uint32_t> route_node_;
    std::vector<uint8_t> back4_;
    std::vector<uint16_t> path_;
    std::vector<double> v_prev_, v_next_, em_;
    std::vector<uint64_t> expect_;
    std::vector<uint8_t> in_previous_;
    std::vector<size_t> step_begin_;
    std::vector<uint16_t> step_state_, step_back_;
    std::vector<uint16_t> previous_, candidates_;
};

// ---- reading jieba's tables ---------------------------------------------------------

// What the module keeps: jieba's tables, read by the first Segmenter.
struct ModuleData {
    std::unique_ptr<Models> models;
    Ref jieba_directory;  // str: where the installed jieba package lies
};

int raise_table(const char* what) {
    PyErr_Format(PyExc_ValueError, "unexpected content in jieba's table %s", what);
    return -1;
}

// Where jieba is installed, found without importing it (its tagger builds a
// whole dictionary on import).
Ref find_jieba_directory() {
    Ref name = Ref::steal(PyUnicode_FromString("jieba"));
    if (!name) return {};
    Ref module_spec = host::call_method(importlib_util, n_find_spec, name.get());
    if (!module_spec) return {};
    if (module_spec.get() == Py_None) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'jieba'");
        return {};
    }
    Ref locations = Ref::steal(PyObject_GetAttr(module_spec.get(), n_submodule_search_locations));
    if (!locations) return {};
    Ref first = Ref::steal(PySequence_GetItem(locations.get(), 0));
    if (!first) return {};
    if (!PyUnicode_Check(first.get())) {
        PyErr_SetString(PyExc_TypeError, "jieba's package location is not a str");
        return {};
    }
    return first;
}

// Runs one of jieba's table modules under its file (using its cached
// bytecode) and returns the table it binds as P.
Ref load_table(PyObject* directory, const char* module_name, const char* relative) {
    Ref path = Ref::steal(PyUnicode_FromFormat("%U/%s", directory, relative));
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!path || !name) return {};
    Ref module_spec = host::call_method(importlib_util, n_spec_from_file_location, name.get(), path.get());
    if (!module_spec) return {};
    Ref module = host::call_method(importlib_util, n_module_from_spec, module_spec.get());
    if (!module) return {};
    Ref loader = Ref::steal(PyObject_GetAttr(module_spec.get(), n_loader));
    if (!loader) return {};
    if (!host::call_method(loader.get(), n_exec_module, module.get())) return {};
    Ref table = Ref::steal(PyObject_GetAttr(module.get(), n_P));
    if (table && !PyDict_CheckExact(table.get())) {
        raise_table(relative);
        return {};
    }
    return table;
}

bool read_double(PyObject* value, double& out) {
    if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value)) return false;
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

// A one-character str as its code point, or -1.
long single_char(PyObject* obj) {
    if (!PyUnicode_CheckExact(obj) || PyUnicode_GET_LENGTH(obj) != 1) return -1;
    return static_cast<long>(PyUnicode_READ_CHAR(obj, 0));
}

int fill_char_model(CharModel& model, PyObject* start, PyObject* trans, PyObject* emit) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y < 0 || !read_double(value, model.start[y])) return raise_table("finalseg/prob_start");
    }
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y0 = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_trans");
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const long to_letter = single_char(to);
            const int y = to_letter < 0 ? -1 : position_of(static_cast<Char>(to_letter));
            if (y < 0 || !read_double(p, model.trans[y0][y])) return raise_table("finalseg/prob_trans");
        }
    }
    pos = 0;
    while (PyDict_Next(emit, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_emit");
        Py_ssize_t inner = 0;
        PyObject *ch, *p;
        while (PyDict_Next(value, &inner, &ch, &p)) {
            const long c = single_char(ch);
            if (c < 0) continue;  // only single characters are ever looked up
            const uint32_t row = model.rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(model.emit.size()));
            if (row == model.emit.size()) model.emit.push_back({min_float, min_float, min_float, min_float});
            if (!read_double(p, model.emit[row][y])) return raise_table("finalseg/prob_emit");
        }
    }
    return 0;
}

struct StateName {
    Char position;
    std::string tag;
    bool operator<(const StateName& other) const {
        return position != other.position ? position < other.position : tag < other.tag;
    }
    bool operator==(const StateName& other) const { return position == other.position && tag == other.tag; }
};

bool read_state_name(PyObject* key, StateName& name) {
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
    const long letter = single_char(PyTuple_GET_ITEM(key, 0));
    PyObject* tag = PyTuple_GET_ITEM(key, 1);
    if (letter < 0 || position_of(static_cast<Char>(letter)) < 0 || !PyUnicode_CheckExact(tag)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(tag, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    name.position = static_cast<Char>(letter);
    name.tag.assign(utf8, static_cast<size_t>(size));
    return true;
}

// The states in the order jieba's tuples compare (code point order; UTF-8
// byte order is the same).
int fill_tag_model(Models& models, PyObject* start, PyObject* trans, PyObject* emit, PyObject* char_states) {
    TagModel& m = models.tags;
    std::vector<StateName> names;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        StateName name;
        if (!read_state_name(key, name)) return raise_table("posseg/prob_trans");
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.empty() || names.size() > 0xFFFF) return raise_table("posseg/prob_trans");
    m.count = static_cast<int>(names.size());
    const size_t count = names.size();
    const auto state_of = [&](PyObject* k) -> int {
        StateName name;
        if (!read_state_name(k, name)) return -1;
        const auto it = std::lower_bound(names.begin(), names.end(), name);
        return it != names.end() && *it == name ? static_cast<int>(it - names.begin()) : -1;
    };

    std::unordered_map<std::string, int32_t> tag_ids;
    for (size_t i = 0; i < models.tag_names.size(); ++i) tag_ids.emplace(models.tag_names[i], static_cast<int32_t>(i));
    for (const StateName& name : names) {
        const auto inserted = tag_ids.emplace(name.tag, static_cast<int32_t>(models.tag_names.size()));
        if (inserted.second) models.tag_names.push_back(name.tag);
        m.tag.push_back(inserted.first->second);
        m.position.push_back(static_cast<uint8_t>(position_of(name.position)));
    }

    m.start.assign(count, min_inf);
    pos = 0;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const int y = state_of(key);
        if (y < 0 || !read_double(value, m.start[static_cast<size_t>(y)])) return raise_table("posseg/prob_start");
    }

    m.words = static_cast<int>((count + 63) / 64);
    m.trans.assign(count * count, min_inf);
    m.leads_on.assign(count, 0);
    m.successors.assign(count * static_cast<size_t>(m.words), 0);
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const int y0 = state_of(key);
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("posseg/prob_trans");
        m.leads_on[static_cast<size_t>(y0)] = PyDict_GET_SIZE(value) > 0;
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const int y = state_of(to);
            if (y < 0 || !read_double(p, m.trans[static_cast<size_t>(y0) * count + static_cast<size_t>(y)]))
                return raise_table("posseg/prob_trans");
            m.successors[static_cast<size_t>(y0) * m.words + (y >> 6)] |= uint64_t{1} << (y & 63);
        }
    }
    m.predecessors.assign(count, {});
    for (size_t y0 = 0; y0 < count; ++y0) {
        for (size_t y = 0; y < count; ++y) {
            const double p = m.trans[y0 * count + y];
            if (p != min_inf) m.predecessors[y].emplace_back(static_cast<uint16_t>(y0), p);
        }
    }

    pos = 0;
    while (PyDict_Next(emit, &pos, &key, &value)) {
        const int y = state_of(key);
        if (y < 0 || !PyDict_CheckExact(value)) return raise_table("posseg/prob_emit");
        Py_ssize_t inner = 0;
        PyObject *ch, *p;
        while (PyDict_Next(value, &inner, &ch, &p)) {
            const long c = single_char(ch);
            if (c < 0) continue;
            const uint32_t row = m.emit_rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(m.emit.size()));
            if (row == m.emit.size()) m.emit.emplace_back();
            double prob = 0;
            if (!read_double(p, prob)) return raise_table("posseg/prob_emit");
            m.emit[row].emplace_back(static_cast<uint16_t>(y), prob);
        }
    }

    pos = 0;
    while (PyDict_Next(char_states, &pos, &key, &value)) {
        const long c = single_char(key);
        if (c < 0 || !PyTuple_CheckExact(value)) return raise_table("posseg/char_state_tab");
        const uint32_t row =
            m.state_rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(m.char_states.size()));
        if (row == m.char_states.size()) m.char_states.emplace_back();
        std::vector<uint16_t>& allowed = m.char_states[row];
        allowed.clear();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            const int y = state_of(PyTuple_GET_ITEM(value, i));
            if (y < 0) return raise_table("posseg/char_state_tab");
            if (std::find(allowed.begin(), allowed.end(), y) == allowed.end())
                allowed.push_back(static_cast<uint16_t>(y));
        }
    }
    return 0;
}

// jieba's tables as C++ models, read once per module.
const Models* shared_models(ModuleData& data) {
    if (data.models) return data.models.get();
    Ref directory = find_jieba_directory();
    if (!directory) return nullptr;
    Ref char_start = load_table(directory.get(), "jieba.finalseg.prob_start", "finalseg/prob_start.py");
    if (!char_start) return nullptr;
    Ref char_trans = load_table(directory.get(), "jieba.finalseg.prob_trans", "finalseg/prob_trans.py");
    if (!char_trans) return nullptr;
    Ref char_emit = load_table(directory.get(), "jieba.finalseg.prob_emit", "finalseg/prob_emit.py");
    if (!char_emit) return nullptr;
    Ref tag_start = load_table(directory.get(), "jieba.posseg.prob_start", "posseg/prob_start.py");
    if (!tag_start) return nullptr;
    Ref tag_trans = load_table(directory.get(), "jieba.posseg.prob_trans", "posseg/prob_trans.py");
    if (!tag_trans) return nullptr;
    Ref tag_emit = load_table(directory.get(), "jieba.posseg.prob_emit", "posseg/prob_emit.py");
    if (!tag_emit) return nullptr;
    Ref tag_chars = load_table(directory.get(), "jieba.posseg.char_state_tab", "posseg/char_state_tab.py");
    if (!tag_chars) return nullptr;

    // No Python code runs from here on, so another thread cannot have
    // finished the same load in between unless it did so above.
    if (data.models) return data.models.get();
    std::unique_ptr<Models> models;
    try {
        models = std::make_unique<Models>();
        models->tag_names = {"x", "eng", "m"};
        if (fill_char_model(models->chars, char_start.get(), char_trans.get(), char_emit.get()) < 0) return nullptr;
        if (fill_tag_model(*models, tag_start.get(), tag_trans.get(), tag_emit.get(), tag_chars.get()) < 0)
            return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    data.models = std::move(models);
    data.jieba_directory = std::move(directory);
    return data.models.get();
}

// ---- reading a dictionary file -------------------------------------------------------

// Reads a whole file; false with errno set on failure.
bool read_file(const char* path, std::string& content) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, got);
        if (got < sizeof buffer) {
            if (std::ferror(file)) ok = false;
            break;
        }
    }
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

// Strict UTF-8, as Python decodes it; false on any invalid sequence.
bool decode_utf8(const unsigned char* s, size_t n, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < n;) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        size_t extra;
        Char c;
        Char lowest;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, c = b0 & 0x1F, lowest = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, c = b0 & 0x0F, lowest = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, c = b0 & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

constexpr bool is_ascii_space(unsigned char b) noexcept {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == 0x0B || b == 0x0C;
}

// A frequency as int() reads it. Plain digits are read here; anything else
// int() might accept (a sign, underscores, other decimal digits) is left to int().
// -1 with an exception set on failure, 1 if the field is no frequency, 0 if read.
int read_frequency(const Char* field, size_t length, int64_t& value) {
    if (length > 0 && length <= 18 &&
        std::all_of(field, field + length, [](Char c) { return is_ascii_digit(c); })) {
        value = 0;
        for (size_t i = 0; i < length; ++i) value = value * 10 + static_cast<int64_t>(field[i] - '0');
        return 0;
    }
    Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, field, static_cast<Py_ssize_t>(length)));
    if (!text) return -1;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 1;
    }
    int overflow = 0;
    const long long read = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (read == -1 && PyErr_Occurred()) return -1;
    if (overflow != 0 || read < 0) return 1;
    value = read;
    return 0;
}

int raise_entry(PyObject* path, size_t line_number, const char* problem) {
    PyErr_Format(PyExc_ValueError, "invalid dictionary entry in %S at line %zu: %s", path, line_number, problem);
    return -1;
}

int32_t intern_tag(Lexicon& lex, std::unordered_map<std::string, int32_t>& ids, const std::u32string& line,
                   size_t begin, size_t end) {
    std::string utf8;
    for (size_t i = begin; i < end; ++i) {
        const Char c = line[i];
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    const auto inserted = ids.emplace(utf8, static_cast<int32_t>(lex.tag_names.size()));
    if (inserted.second) lex.tag_names.push_back(std::move(utf8));
    return inserted.first->second;
}

// Parses "word frequency [tag]" lines, as jieba reads its dictionary: each
// line is stripped of ASCII white space and split on single spaces; a later
// line for the same word replaces its frequency and tag while every
// frequency counts towards the total; every prefix of a word is known (as a
// word of frequency 0 unless listed itself).
int parse_dictionary(Lexicon& lex, const std::string& content, PyObject* path) {
    std::unordered_map<std::string, int32_t> tag_ids;
    for (size_t i = 0; i < lex.tag_names.size(); ++i) tag_ids.emplace(lex.tag_names[i], static_cast<int32_t>(i));
    lex.freq.assign(1, 0);
    lex.tag.assign(1, -1);
    int64_t total = 0;
    std::u32string line;
    size_t line_number = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    for (size_t at = 0; at < content.size();) {
        ++line_number;
        size_t stop = content.find('\n', at);
        const size_t next = stop == std::string::npos ? content.size() : stop + 1;
        if (stop == std::string::npos) stop = content.size();
        size_t first = at;
        size_t last = stop;
        while (first < last && is_ascii_space(bytes[first])) ++first;
        while (last > first && is_ascii_space(bytes[last - 1])) --last;
        at = next;
        if (!decode_utf8(bytes + first, last - first, line)) return raise_entry(path, line_number, "not UTF-8");

        size_t fields[4][2];
        size_t field_count = 0;
        size_t field_begin = 0;
        for (size_t k = 0; k <= line.size(); ++k) {
            if (k == line.size() || line[k] == ' ') {
                if (field_count == 3) return raise_entry(path, line_number, "more than word, frequency and tag");
                fields[field_count][0] = field_begin;
                fields[field_count][1] = k;
                ++field_count;
                field_begin = k + 1;
            }
        }
        if (field_count < 2) return raise_entry(path, line_number, "no frequency");
        int64_t freq = 0;
        const int read = read_frequency(line.data() + fields[1][0], fields[1][1] - fields[1][0], freq);
        if (read < 0) return -1;
        if (read > 0) return raise_entry(path, line_number, "the frequency is not a whole number from 0 to 2**63-1");
        if (freq > std::numeric_limits<int64_t>::max() - total)
            return raise_entry(path, line_number, "the frequencies add up beyond 2**63-1");
        total += freq;

        uint32_t node = 0;
        for (size_t k = fields[0][0]; k < fields[0][1]; ++k) {
            node = lex.children.find_or_add(node, line[k], static_cast<uint32_t>(lex.freq.size()));
            if (node == lex.freq.size()) {
                lex.freq.push_back(0);
                lex.tag.push_back(-1);
            }
        }
        lex.freq[node] = freq;
        if (field_count == 3) {
            if (fields[2][1] == fields[2][0]) return raise_entry(path, line_number, "an empty tag");
            lex.tag[node] = intern_tag(lex, tag_ids, line, fields[2][0], fields[2][1]);
        }
    }
    if (total <= 0) {
        PyErr_Format(PyExc_ValueError, "no word in dictionary %S has a positive frequency", path);
        return -1;
    }
    const double log_total = std::log(static_cast<double>(total));
    lex.single_weight = 0.0 - log_total;
    lex.weight.resize(lex.freq.size());
    for (size_t i = 0; i < lex.freq.size(); ++i)
        lex.weight[i] = lex.freq[i] > 0 ? std::log(static_cast<double>(lex.freq[i])) - log_total : lex.single_weight;
    return 0;
}

void free_lexicon(PyObject* capsule) {
    delete static_cast<Lexicon*>(PyCapsule_GetPointer(capsule, lexicon_capsule_name));
}

// A capsule owning the lexicon of the dictionary file at `path`.
Ref load_lexicon(PyObject* path, const Models* models) {
    Ref fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path) return {};
    PyObject* encoded_raw = nullptr;
    if (!PyUnicode_FSConverter(fs_path.get(), &encoded_raw)) return {};
    Ref encoded = Ref::steal(encoded_raw);
    std::string content;
    bool read_ok;
    {
        host::ReleasedGil released;
        try {
            read_ok = read_file(PyBytes_AS_STRING(encoded.get()), content);
        } catch (const std::bad_alloc&) {
            read_ok = false;
            errno = ENOMEM;
        }
    }
    if (!read_ok) {
        if (errno == ENOMEM) return Ref::steal(PyErr_NoMemory());
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path.get());
        return {};
    }
    std::unique_ptr<Lexicon> lex;
    try {
        lex = std::make_unique<Lexicon>();
        lex->models = models;
        lex->tag_names = models->tag_names;
        if (parse_dictionary(*lex, content, fs_path.get()) < 0) return {};
    } catch (const std::bad_alloc&) {
        return Ref::steal(PyErr_NoMemory());
    }
    lex->tag_objects.assign(lex->tag_names.size(), nullptr);
    for (size_t i = 0; i < lex->tag_names.size(); ++i) {
        const std::string& name = lex->tag_names[i];
        PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!text) return {};
        PyUnicode_InternInPlace(&text);
        lex->tag_objects[i] = text;
    }
    Ref capsule = Ref::steal(PyCapsule_New(lex.get(), lexicon_capsule_name, free_lexicon));
    if (capsule) lex.release();
    return capsule;
}

// ---- class Segmenter --------------------------------------------------------------------

// The lexicon of `self`, held by `holder` for the length of the call so that
// no other thread frees it while the lock is released.
const Lexicon* lexicon_of(PyObject* self, Ref& holder) {
    holder = Ref::steal(PyObject_GetAttr(self, n_lexicon));
    if (!holder) return nullptr;
    if (!PyCapsule_IsValid(holder.get(), lexicon_capsule_name)) {
        PyErr_SetString(PyExc_TypeError, "Segmenter._lexicon is not a segmentation lexicon");
        return nullptr;
    }
    return static_cast<const Lexicon*>(PyCapsule_GetPointer(holder.get(), lexicon_capsule_name));
}

enum class Mode { Cut, Tag };

// Segments chars[0, length) with the lock released; false with an exception set on failure.
bool segment(const Lexicon& lex, const Char* chars, Py_ssize_t length, bool hmm, Mode mode,
             std::vector<Piece>& pieces) {
    bool ok = true;
    {
        host::ReleasedGil released;
        try {
            Engine engine(lex, chars, pieces);
            if (mode == Mode::Cut)
                engine.cut(length, hmm);
            else
                engine.tag(length, hmm);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) PyErr_NoMemory();
    return ok;
}

// `slot` of `cache` (sized on first use), made by `make` when empty; a new reference.
template <typename Make>
PyObject* cached(std::vector<PyObject*>& cache, size_t size, size_t slot, Make make) {
    if (cache.empty()) cache.assign(size, nullptr);
    if (!cache[slot]) cache[slot] = make();
    return cache[slot] ? host::incref(cache[slot]) : nullptr;
}

PyObject* word_object(const Lexicon& lex, PyObject* text, const Char* chars, const Piece& piece) {
    if (piece.end - piece.start == 1 && chars[piece.start] < 0x10000) {
        const Char c = chars[piece.start];
        return cached(lex.char_words, 0x10000, c, [c] { return PyUnicode_FromOrdinal(static_cast<int>(c)); });
    }
    if (piece.node != no_index)
        return cached(lex.node_words, lex.freq.size(), piece.node,
                      [&] { return PyUnicode_Substring(text, piece.start, piece.end); });
    return PyUnicode_Substring(text, piece.start, piece.end);
}

// A (word, tag) pair, taking `word`. Both items are str, so the pair can never
// be part of a cycle: it is left off the collector's list, as the collector
// would leave it after its first look.
PyObject* make_pair(PyObject* word, PyObject* tag) {
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(word);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, word);
    PyTuple_SET_ITEM(pair, 1, host::incref(tag));
    PyObject_GC_UnTrack(pair);
    return pair;
}

PyObject* pair_object(const Lexicon& lex, PyObject* text, const Char* chars, const Piece& piece) {
    PyObject* tag = lex.tag_objects[static_cast<size_t>(piece.tag)];
    auto make = [&]() -> PyObject* {
        PyObject* word = word_object(lex, text, chars, piece);
        return word ? make_pair(word, tag) : nullptr;
    };
    if (piece.node != no_index && piece.tag == lex.tag_of_node(piece.node))
        return cached(lex.node_pairs, lex.freq.size(), piece.node, make);
    if (piece.end - piece.start == 1 && chars[piece.start] < 0x10000) {
        // A character is nearly always tagged alike; the first pair made for it
        // serves every piece with the same tag.
        const Char c = chars[piece.start];
        PyObject* pair = cached(lex.char_pairs, 0x10000, c, make);
        if (!pair || PyTuple_GET_ITEM(pair, 1) == tag) return pair;
        Py_DECREF(pair);
    }
    return make();
}

PyObject* run(PyObject* const* argv, Mode mode) {
    PyObject* self = argv[0];
    PyObject* text = argv[1];
    const int hmm = PyObject_IsTrue(argv[2]);
    if (hmm < 0) return nullptr;
    Ref holder;
    const Lexicon* lex = lexicon_of(self, holder);
    if (!lex) return nullptr;

    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::vector<Char> chars;
    std::vector<Piece> pieces;
    try {
        chars.resize(static_cast<size_t>(length) + 1);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(chars.data()), length + 1, 1)) return nullptr;
    if (!segment(*lex, chars.data(), length, hmm != 0, mode, pieces)) return nullptr;

    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        PyObject* item = mode == Mode::Cut ? word_object(*lex, text, chars.data(), pieces[i])
                                           : pair_object(*lex, text, chars.data(), pieces[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

PyObject* segmenter_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* dictionary = argv[1];
    ModuleData* data = host::module_data<ModuleData>(fn.module_object);
    if (!data) return nullptr;
    const Models* models = shared_models(*data);
    if (!models) return nullptr;
    Ref path = dictionary == Py_None ? Ref::steal(PyUnicode_FromFormat("%U/dict.txt", data->jieba_directory.get()))
                                     : Ref::borrow(dictionary);
    if (!path) return nullptr;
    Ref lexicon = load_lexicon(path.get(), models);
    if (!lexicon) return nullptr;
    if (PyObject_SetAttr(self, n_dictionary, dictionary) < 0) return nullptr;
    if (PyObject_SetAttr(self, n_lexicon, lexicon.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The lexicon is native memory behind a capsule, which does not pickle: a
// segmenter pickles by recipe, its class called with its dictionary path (the
// file is read again where it is unpickled), the rest of the instance
// dictionary restored over it. A _lexicon that is not this module's own stays
// in the state and fails to pickle loudly.
PyObject* segmenter_reduce(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref dictionary = Ref::steal(PyObject_GetAttr(self, n_dictionary));
    if (!dictionary) return nullptr;
    Ref dict = Ref::steal(PyObject_GetAttr(self, n_instance_dict));
    if (!dict) return nullptr;
    if (!PyDict_Check(dict.get())) {
        PyErr_SetString(PyExc_TypeError, "Segmenter.__dict__ is not a dict");
        return nullptr;
    }
    Ref state = Ref::steal(PyDict_Copy(dict.get()));
    if (!state) return nullptr;
    PyObject* lexicon = PyDict_GetItemWithError(state.get(), n_lexicon);
    if (!lexicon && PyErr_Occurred()) return nullptr;
    if (lexicon && PyCapsule_IsValid(lexicon, lexicon_capsule_name) && PyDict_DelItem(state.get(), n_lexicon) < 0)
        return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, dictionary.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
}

PyObject* segmenter_cut(host::Function&, PyObject* const* argv) { return run(argv, Mode::Cut); }
PyObject* segmenter_tag(host::Function&, PyObject* const* argv) { return run(argv, Mode::Tag); }

host::Ref segmenter_class(PyObject* module) {
    host::Def init("__init__", segmenter_init);
    init.doc("Loads a jieba-format dictionary file (one 'word frequency [tag]' per line); "
             "None loads the dictionary of the installed jieba package.")
        .arg("self")
        .opt("dictionary", host::none(), host::any(), "Optional[str]");

    host::Def cut("cut", segmenter_cut);
    cut.doc("The words of text, as jieba.Tokenizer(dictionary).lcut(text, HMM=hmm) gives them.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .returns("List[str]");

    host::Def tag("tag", segmenter_tag);
    tag.doc("(word, tag) pairs of text, as jieba's POSTokenizer over the same dictionary gives them.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .opt("hmm", Ref::borrow(Py_True), host::any(), "bool")
        .returns("List[Tuple[str, str]]");

    host::Def reduce("__reduce__", segmenter_reduce);
    reduce.arg("self");

    host::ClassBuilder segmenter(module, "Segmenter");
    segmenter.doc("Chinese word segmentation and part-of-speech tagging, word for word and tag for tag jieba's.")
        .method(init)
        .method(cut)
        .method(tag)
        .method(reduce);
    return segmenter.build();
}

int segment_body(PyObject* module) {
    Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
    if (!util) return -1;
    if (importlib_util.set(std::move(util)) < 0) return -1;
    return host::add(module, "Segmenter", segmenter_class(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_segment() { return host::init_module("qanto.nlp.common.segment", segment_body); }
