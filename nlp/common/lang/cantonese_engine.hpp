// The translator's own rules, with no Python objects: how a line of the pair
// file gives its pair, and which segments of one translation are the same
// word, so that a word's steps (its conversion, its look-up among the pairs)
// run once for all its repeats. The binding reads its strs in place as Texts,
// where the text becomes C++ data, and keeps every step that calls Python:
// the file, the segmenter, the converter, the instance's pairs and the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cantonese {

// Code points read in place from storage of 1, 2 or 4 bytes each, as a str
// holds them; the storage must outlive the view. Texts of different widths
// are equal when their code points are.
class Text {
public:
    constexpr Text() noexcept = default;
    constexpr Text(const void* data, unsigned width, size_t length) noexcept
        : data_(data), width_(width), length_(length) {}

    size_t size() const noexcept { return length_; }
    char32_t operator[](size_t i) const noexcept {
        switch (width_) {
            case 1: return static_cast<const uint8_t*>(data_)[i];
            case 2: return static_cast<const uint16_t*>(data_)[i];
            default: return static_cast<const char32_t*>(data_)[i];
        }
    }
    bool operator==(const Text& other) const noexcept;
    // A hash of the code points, the same whatever their width.
    size_t hash() const noexcept;

private:
    const void* data_ = nullptr;
    unsigned width_ = 1;
    size_t length_ = 0;
};

// A stretch of a text, in code points.
struct Span {
    size_t start = 0;
    size_t length = 0;
};

// The first two fields of a line of the pair file, as
// line.strip().split(separator)[:2] gives them (strip() removing what the
// interpreter counts as white space); none for a line of fewer than two
// fields. The separator is not empty.
struct Fields {
    Span key;
    Span value;
};
std::optional<Fields> line_fields(const Text& line, const Text& separator) noexcept;

// The words of one translation, numbered in the order they first appear,
// equal words sharing a number.
class WordNumbers {
public:
    struct Number {
        size_t number;
        bool first;  // the first word of this text: its steps are still to run
    };
    // The number of `word`, whose text must stay readable while the numbering is in use.
    Number number(const Text& word);
    size_t count() const noexcept { return words_.size(); }

private:
    void grow();

    struct Word {
        Text text;
        size_t hash;
    };
    static constexpr size_t empty = SIZE_MAX;
    std::vector<Word> words_;    // by number
    std::vector<size_t> slots_;  // numbers by hash, probed in turn; a power of two long
};

}  // namespace cantonese
