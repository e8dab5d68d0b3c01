// Keyword extraction over segmented text, as jieba.analyse ranks it: TF-IDF
// against an idf table, and TextRank over the co-occurrence graph of tagged
// words. Plain C++ over the walk's pieces, so that it runs with the
// interpreter lock released; the binding (keywords_class.cpp) reads the
// arguments before and builds the Python results after.
//
// Every float is computed in the order jieba computes it and every tie is
// broken as jieba's stable sorts and insertion-ordered dicts break it, so the
// words, their order and their weights come out the same.
#pragma once
#include "segment/engine.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace segment {

// A table of word -> idf, as jieba's IDFLoader reads it: one "word value" per
// line, a later line for the same word replacing its value, and the median
// (sorted(values)[len // 2]) standing in for words it lacks.
class IdfTable {
public:
    // The value of a word, or the median when the table lacks it.
    double idf(const Char* word, size_t length) const noexcept;
    double median() const noexcept { return median_; }
    size_t size() const noexcept { return entries_.size(); }
    // Where a value is NaN, the median is whatever Python's own sort puts in
    // the middle: the caller sorts values() as jieba does and sets it.
    bool has_nan() const noexcept { return has_nan_; }
    std::vector<double> values() const;
    void set_median(double median) noexcept { median_ = median; }

    // Building: add() every line in file order, then finish().
    void add(const Char* word, size_t length, double value);
    // false when the table is empty (jieba fails on its median then).
    bool finish();

private:
    struct Entry {
        uint64_t hash;
        uint32_t start;
        uint32_t length;
        double value;
    };
    uint32_t find(const Char* word, size_t length, uint64_t hash) const noexcept;
    void grow();

    Text chars_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // entry index + 1, 0 for empty
    double median_ = 0.0;
    bool has_nan_ = false;
};

// One line of an idf file, split: the word and the text of its value.
struct IdfLine {
    size_t number;  // counted from 1
    size_t word_start, word_length;
    size_t value_start, value_length;
    bool parsed;  // `value` holds the number; otherwise the text needs Python's float()
    double value;
};

enum class IdfError { None, NotUtf8, BadLine };

// Splits the content of an idf file as jieba does: decoded as UTF-8, split by
// str.splitlines(), each line stripped and split on single spaces into
// exactly two fields. Values in plain decimal notation are converted here;
// the rest are left to the caller. On BadLine `bad_line` is the 0-based line.
IdfError split_idf(const std::string& content, Text& chars, std::vector<IdfLine>& lines, size_t& bad_line);

// Stop words as jieba checks them: a word is stopped when its str.lower() is
// one of them.
class StopWords {
public:
    void add(Text word) { words_.insert(std::move(word)); }
    bool stops(const Char* word, size_t length) const;
    size_t size() const noexcept { return words_.size(); }

private:
    std::unordered_set<Text> words_;
};

// One keyword: the piece where it first occurs (its word, and its tag when
// ranked by (word, tag)) and its weight.
struct Keyword {
    uint32_t piece;
    double weight;
};

// Which tags a filter lets through, by tag number; null for no filter.
struct TagFilter {
    const uint8_t* allowed = nullptr;
    size_t size = 0;
    bool passes(int32_t tag) const noexcept {
        return tag >= 0 && static_cast<size_t>(tag) < size && allowed[tag] != 0;
    }
};

// jieba's TFIDF.extract_tags over the pieces of `text`, best first, all of
// them; but where a weight is NaN (an idf file may hold "nan"), in jieba's
// order before sorting, which only Python's own sort can finish alike. `filter` null: the pieces of a cut, every one counted; otherwise of a
// tagging, only those with an allowed tag, and `by_tag` keys them by (word,
// tag) rather than by word.
std::vector<Keyword> rank_tfidf(const Char* text, const std::vector<Piece>& pieces, const IdfTable& idf,
                                const StopWords& stop_words, TagFilter filter, bool by_tag);

// jieba's TextRank.textrank over the tagged pieces of `text`, best first.
std::vector<Keyword> rank_textrank(const Char* text, const std::vector<Piece>& pieces, const StopWords& stop_words,
                                   TagFilter filter, bool by_tag);

}  // namespace segment
