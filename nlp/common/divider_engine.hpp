// The divider's cutting rules, with no Python objects: where a run of words
// is cut into chunks. The binding answers the questions the rules ask of the
// words (from the records, reading each attribute once, where the rules first
// need it); the rules ask them in the order the splitter always has, since an
// answer may run code of the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace divider {

// The questions, each 1 yes, 0 no, or -1 when answering failed (the binding's
// error stands and the cut stops).
class Words {
public:
    // The length of word i's text in code points; `place` is its position in
    // the chunk being gathered. 0, or -1.
    virtual int text_length(size_t i, size_t place, int64_t& length) = 0;
    // Whether word i ends a chunk: its text is one of the cut's characters.
    virtual int ends_chunk(size_t i) = 0;
    // Whether word i closes a quote.
    virtual int closes_quote(size_t i) = 0;
    // Whether a chunk of `segment` code points grows past the limit with word `next`.
    virtual int too_long(int64_t segment, size_t next) = 0;

protected:
    ~Words() = default;
};

// Cuts words [begin, end) into chunks at the words that end one, keeping a
// closing quote with the punctuation before it and cutting before a word
// that would make the chunk too long. Appends the end of every chunk to
// `ends`. 0, or -1 when a question failed.
int cut(Words& words, size_t begin, size_t end, std::vector<size_t>& ends);

// segment + length > limit, exactly, over the whole range of the operands
// (a segment is never negative).
bool exceeds(int64_t segment, int64_t length, int64_t limit) noexcept;

}  // namespace divider
