#include "divider_engine.hpp"

#include <limits>

namespace divider {

bool exceeds(int64_t segment, int64_t length, int64_t limit) noexcept {
    // Only a positive length can overflow the sum, and a sum past the range
    // of int64_t is past any limit.
    if (length > 0 && segment > std::numeric_limits<int64_t>::max() - length) return true;
    return segment + length > limit;
}

namespace {
// Answers of no kind: the rules compiled here, without the interpreter's
// headers, so that nothing of Python can creep into them.
struct Unanswered {
    int text_length(size_t, size_t, int64_t&) { return -1; }
    int ends_chunk(size_t) { return -1; }
    int closes_quote(size_t) { return -1; }
    int too_long(int64_t, size_t) { return -1; }
};
}  // namespace

template int cut<Unanswered>(Unanswered&, size_t, size_t, std::vector<size_t>&);

}  // namespace divider
