// The divider's cutting rules, with no Python objects: where a run of words
// is cut into chunks. The binding answers the questions the rules ask of the
// words (from the records, reading each attribute once, where the rules first
// need it); the rules ask them in the order the splitter always has, since an
// answer may run code of the application.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace divider {

// The questions, each 1 yes, 0 no, or -1 when answering failed (the binding's
// error stands and the cut stops):
//   text_length(i, place, length)  the length of word i's text in code points,
//                                  `place` its position in the chunk being
//                                  gathered; 0, or -1;
//   ends_chunk(i)                  word i's text is one of the cut's characters;
//   closes_quote(i)                word i closes a quote;
//   too_long(segment, next)        a chunk of `segment` code points grows past
//                                  the limit with word `next`.
// The rules are a template over the answering type, so that the questions
// cost no more than the calls they stand for.
template <typename W>
concept Words = requires(W& words, size_t i, int64_t& length) {
    { words.text_length(i, i, length) } -> std::same_as<int>;
    { words.ends_chunk(i) } -> std::same_as<int>;
    { words.closes_quote(i) } -> std::same_as<int>;
    { words.too_long(length, i) } -> std::same_as<int>;
};

// Cuts words [begin, end) into chunks at the words that end one, keeping a
// closing quote with the punctuation before it and cutting before a word
// that would make the chunk too long. Appends the end of every chunk to
// `ends`. 0, or -1 when a question failed.
template <Words W>
int cut(W& words, size_t begin, size_t end, std::vector<size_t>& ends) {
    size_t chunk_start = begin;
    int64_t segment = 0;  // the chunk's length so far, a running count
    for (size_t i = begin; i < end; ++i) {
        int64_t length = 0;
        if (words.text_length(i, i - chunk_start, length) < 0) return -1;
        segment += length;

        bool quote = false;
        bool too_long = false;
        if (i + 1 < end) {
            const int next_is_quote = words.closes_quote(i + 1);
            if (next_is_quote < 0) return -1;
            quote = next_is_quote;
            const int over = words.too_long(segment, i + 1);
            if (over < 0) return -1;
            too_long = over;
        }

        const int ends_here = words.ends_chunk(i);
        if (ends_here < 0) return -1;
        bool cut_here = ends_here && !quote;
        if (!cut_here) {
            // A closing quote ends the chunk in place of the punctuation before it.
            const int is_quote = words.closes_quote(i);
            if (is_quote < 0) return -1;
            if (is_quote && i > begin) {
                const int after_punct = words.ends_chunk(i - 1);
                if (after_punct < 0) return -1;
                cut_here = after_punct;
            }
        }
        if (cut_here || too_long || i + 1 == end) {
            ends.push_back(i + 1);
            chunk_start = i + 1;
            segment = 0;
        }
    }
    return 0;
}

// segment + length > limit, exactly, over the whole range of the operands
// (a segment is never negative).
bool exceeds(int64_t segment, int64_t length, int64_t limit) noexcept;

}  // namespace divider
