// The segmentation walk, written once: a text is cut into blocks of word
// characters and the rest; a block is segmented along the most probable route
// through the dictionary's words; runs of characters that form no word go to a
// hidden Markov model. What differs between cutting and tagging (which
// characters make a block, which model splits unknown runs, whether pieces
// carry tags) is a parameter of the walk, not a second copy of it. Every
// probability is added in the order jieba adds it, so ties and near-ties come
// out the same way.
//
// The walk produces pieces (a span of the text, a tag, the word's trie node);
// the binding turns them into words, (word, tag) pairs or offsets.
#pragma once
#include "segment/lexicon.hpp"
#include "segment/models.hpp"

#include <cstdint>
#include <vector>

namespace segment {

struct Piece {
    int64_t start;
    int64_t end;
    int32_t tag;    // a TagNames number; tag_x when cutting
    uint32_t node;  // the word's trie node where the walk knows it
    // Full mode may join letters that are not next to each other: the piece
    // then spans Engine::joined() rather than the text.
    bool joined = false;
};

enum class Flavor { Cut, Tag };

// A text as the engine reads it: code units of one width, 1, 2 or 4 bytes a
// character (as a str stores them), each unit one code point.
struct Units {
    const void* data = nullptr;
    int width = 4;
    int64_t length = 0;

    Units() = default;
    Units(const void* units, int bytes, int64_t count) noexcept : data(units), width(bytes), length(count) {}
    Units(const Char* chars, int64_t count) noexcept : data(chars), width(4), length(count) {}
};

// An engine keeps its buffers from one walk to the next: a binding that
// walks many short texts reuses one engine rather than allocating them anew.
class Engine {
public:
    Engine() = default;
    Engine(const Lexicon& lexicon, const Models& models, Units text, std::vector<Piece>& out) {
        start(lexicon, models, text, out);
    }

    // Sets the next walk: over `text`, its pieces appended to `out`.
    void start(const Lexicon& lexicon, const Models& models, Units text, std::vector<Piece>& out) noexcept {
        lex_ = &lexicon;
        models_ = &models;
        text_ = text.data;
        width_ = text.width;
        length_ = text.length;
        out_ = &out;
        joined_.clear();
    }
    // Gives back the memory of buffers grown past `most` elements, so that one
    // long text does not leave its buffers' size behind.
    void trim(size_t most) noexcept;

    // jieba's accurate mode: Tokenizer.cut(HMM=hmm), or POSTokenizer.cut.
    void accurate(Flavor flavor, bool hmm);
    // Tokenizer.cut(cut_all=True): every dictionary word of every block.
    void full();
    // Tokenizer.cut_for_search: each accurate word preceded by the two- and
    // three-character dictionary words inside it.
    void search(bool hmm);

    const Text& joined() const noexcept { return joined_; }

private:
    // The walk is written once over a unit type U and made for each width.
    template <typename U>
    const U* units() const noexcept {
        return static_cast<const U*>(text_);
    }
    template <typename Walk>
    void by_width(Walk walk) {
        switch (width_) {
            case 1: walk.template operator()<uint8_t>(); break;
            case 2: walk.template operator()<uint16_t>(); break;
            default: walk.template operator()<Char>(); break;
        }
    }

    template <Flavor F, typename U>
    void walk(bool hmm);
    template <Flavor F, typename U>
    void block_plain(int64_t begin, int64_t end);
    template <Flavor F, typename U>
    void block_hmm(int64_t begin, int64_t end);
    template <Flavor F, typename U>
    void single_run(int64_t begin, int64_t end);
    template <Flavor F, typename U>
    void unknown_run(int64_t begin, int64_t end);
    template <Flavor F>
    int32_t tag_of(uint32_t node) const noexcept {
        return F == Flavor::Tag ? lex_->tag_of_node(node) : tag_x;
    }

    void emit(int64_t start, int64_t end, int32_t tag = tag_x, uint32_t node = no_index) {
        out_->push_back({start, end, tag, node});
    }
    template <typename U>
    void full_walk();
    template <typename U>
    void search_walk(bool hmm);
    template <typename U>
    void other_run(int64_t begin, int64_t end);
    template <typename U>
    void other_run_full(int64_t begin, int64_t end);
    template <typename U>
    void full_block(int64_t begin, int64_t end);
    template <typename U>
    void find_route(int64_t begin, int64_t end);
    template <typename U>
    void split_ascii_words(int64_t begin, int64_t end);
    template <typename U>
    void split_numbers_and_words(int64_t begin, int64_t end);
    template <typename U>
    void segment_with_char_model(int64_t begin, int64_t end);
    template <typename U>
    void emit_model_word(int64_t begin, int64_t end);
    template <typename U>
    void segment_with_tag_model(int64_t begin, int64_t end);
    template <typename U>
    void run_tag_model(int64_t begin, int64_t end);
    void allowed_states(Char c, const uint64_t* within);
    void load_emission(Char c);
    void clear_emission(Char c);
    // The lexicon's walks over a run of units.
    template <typename U>
    uint32_t node_of(const U* text, size_t length) const noexcept;
    template <typename U>
    bool is_word(const U* text, size_t length) const noexcept;
    template <typename U>
    bool force_split(const U* text, size_t length);

    const Lexicon* lex_ = nullptr;
    const Models* models_ = nullptr;
    const void* text_ = nullptr;
    int width_ = 4;
    int64_t length_ = 0;
    std::vector<Piece>* out_ = nullptr;
    Text joined_;

    std::vector<double> prob_;
    std::vector<int64_t> route_end_;
    std::vector<uint32_t> route_node_;
    std::vector<std::pair<int64_t, uint32_t>> word_ends_;  // full mode: (last position, node) of each word from k
    std::vector<std::pair<int64_t, int64_t>> letter_parts_;  // full mode: the letters gathered into one word
    std::vector<Piece> search_words_;  // search mode: the accurate walk's words
    std::vector<uint32_t> pair_nodes_;  // search mode: the node of each two-character gram of a word
    Text word_scratch_;                // a word's code points, to look up among those given frequency 0
    std::vector<uint8_t> back4_;
    std::vector<uint16_t> path_;
    std::vector<double> v_prev_, v_next_, em_;
    std::vector<uint64_t> expect_, wanted_;
    std::vector<int16_t> back_;
    std::vector<size_t> step_begin_;
    std::vector<uint16_t> step_state_, step_back_;
    std::vector<uint16_t> previous_, candidates_;

    // The tagging model's words for the short Han runs met lately, by their
    // text: the model is the slowest part of tagging, and a text's unknown
    // runs (names, terms) come back again and again. A run's words depend on
    // its characters and the model alone.
    struct TagMemo {
        static constexpr size_t longest = 8;  // characters of a run kept
        // A word at each character at most, and one after the last: the
        // model's words need not tile the run (jieba drops a B or M its
        // path does not close, and a second E repeats from the last B).
        static constexpr size_t most_words = longest + 1;
        uint8_t length = 0;                   // 0 for an empty slot
        uint8_t count = 0;                    // words
        uint8_t starts[most_words];           // each word's span in the run
        uint8_t ends[most_words];
        Char chars[longest];
        int32_t tags[most_words];
    };
    static constexpr int tag_memo_bits = 12;
    std::vector<TagMemo> tag_memo_;
    const Models* tag_memo_models_ = nullptr;
    template <typename U>
    TagMemo* tag_memo_slot(const U* run, size_t length);
};

// A frequency suggest_freq gives, as jieba computes it with Python's
// integers: `value`, or, where the dictionary's total is so near 2**63 that
// the answer passes 2**63-1, `beyond + value`, `beyond` being a whole number
// at or above 2**63 held as a double.
struct Suggestion {
    int64_t value = 0;
    double beyond = 0.0;
    bool fits() const noexcept { return beyond == 0.0; }
};

// jieba's suggest_freq for one word: the frequency that makes it a word of its
// own (at least its present one).
Suggestion suggest_joined(const Lexicon& lexicon, const Models& models, const Char* word, size_t length);
// ... and for its parts: the frequency at which the parts win (at most the
// whole's present one, so it always fits). `parts` holds the parts' ends in `word`.
int64_t suggest_split(const Lexicon& lexicon, const Char* word, const std::vector<size_t>& part_ends);

}  // namespace segment
