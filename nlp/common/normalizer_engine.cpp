#include "normalizer_engine.hpp"

namespace normalizer {

void Points::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<Point[]>(capacity);
    std::copy(points_.get(), points_.get() + size_, grown.get());
    points_ = std::move(grown);
    capacity_ = capacity;
}

namespace {
// Answers of no kind: the walk compiled here, for every pair of widths,
// without the interpreter's headers, so that nothing of Python can creep into it.
struct Unanswered {
    bool ready(Mode&) { return false; }
    template <typename Ch>
    size_t special(const Ch*, size_t, size_t n, const Mode&) { return n; }
    int replace(Point, Point&) { return -1; }
    Point q2b(Point cp) { return cp; }
    int general(size_t, Point) { return -1; }
    int record(std::span<const Alteration>) { return -1; }
};

}  // namespace

template class Walk<std::uint8_t, std::uint8_t, Unanswered>;
template class Walk<std::uint8_t, std::uint16_t, Unanswered>;
template class Walk<std::uint8_t, std::uint32_t, Unanswered>;
template class Walk<std::uint16_t, std::uint8_t, Unanswered>;
template class Walk<std::uint16_t, std::uint16_t, Unanswered>;
template class Walk<std::uint16_t, std::uint32_t, Unanswered>;
template class Walk<std::uint32_t, std::uint8_t, Unanswered>;
template class Walk<std::uint32_t, std::uint16_t, Unanswered>;
template class Walk<std::uint32_t, std::uint32_t, Unanswered>;

}  // namespace normalizer
