#include "divider_engine.hpp"

#include <limits>

namespace divider {

bool exceeds(int64_t segment, int64_t length, int64_t limit) noexcept {
    // Only a positive length can overflow the sum, and a sum past the range
    // of int64_t is past any limit.
    if (length > 0 && segment > std::numeric_limits<int64_t>::max() - length) return true;
    return segment + length > limit;
}

int cut(Words& words, size_t begin, size_t end, std::vector<size_t>& ends) {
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

}  // namespace divider
