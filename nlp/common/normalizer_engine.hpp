// The normaliser's walk over a text and its conversion, with no Python
// objects: which positions the package's own steps settle here, a stretch at
// a time, what each one becomes, and which of them were altered. The binding
// answers what the walk cannot know (whether the steps are still the
// package's own, what they make of a character) and takes the positions where
// Python code has a say; it makes the alterations recorded here into records.
//
// Code points are compared by value whatever the width of the storage they
// come from: the converted text and the text may be stored in different widths.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace normalizer {

// A code point, as the interpreter stores the widest texts.
using Point = std::uint32_t;

// A position whose character the steps changed: its index, the character of
// the text there and what the steps made of the converted one.
struct Alteration {
    size_t offset;
    Point text;
    Point normalized;
};

// What holds over a stretch walked here: the steps that are on, and whether
// an alteration may be recorded here to be made into a record afterwards
// (otherwise the binding takes the position and makes it itself).
struct Mode {
    bool replace = false;
    bool q2b = false;
    bool record = false;
};

// The normalised text so far, as code points: a buffer of its own, as the
// walk pushes one at a time and a vector's push does not inline there.
class Points {
public:
    explicit Points(size_t expected) { reserve(expected); }
    Points(const Points&) = delete;
    Points& operator=(const Points&) = delete;

    void push(Point cp) {
        if (size_ == capacity_) reserve(2 * capacity_ + 1);
        points_[size_++] = cp;
    }
    template <typename Ch>
    void extend(const Ch* begin, const Ch* end) {
        const size_t n = static_cast<size_t>(end - begin);
        if (capacity_ - size_ < n) reserve(2 * capacity_ + n);
        std::copy(begin, end, points_.get() + size_);
        size_ += n;
    }

    const Point* data() const noexcept { return points_.get(); }
    size_t size() const noexcept { return size_; }

private:
    void reserve(size_t capacity);

    std::unique_ptr<Point[]> points_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The questions the walk asks of the binding:
//   ready(mode)                  whether the positions from here on may be walked
//                                here: the steps that are on are the package's own
//                                and nothing read for them can have changed; fills
//                                `mode` (bool);
//   special(data, from, n, mode) the first index in [from, n) of a text's storage
//                                whose character a step that is on would look at,
//                                or n: every character before it stays as it is;
//   replace(cp, out)             what replace_ctrl_char makes of a character
//                                `special` stopped at, into `out`: 0, 1 when the
//                                binding must take the position (asking may run
//                                Python code), -1;
//   q2b(cp)                      what Q2B makes of a character;
//   general(i, cp)               position i, whose converted character is cp,
//                                taken by the binding: 0, or -1;
//   record(alterations)          the alterations recorded here, in order of
//                                position, made into records: 0, or -1.
// -1 leaves the binding's error standing and stops the walk. The walk is a
// template over the answering type, so that the questions cost no more than
// the calls they stand for.
template <typename S>
concept Steps = requires(S& steps, Mode& mode, const std::uint8_t* narrow, const std::uint16_t* wide,
                         const std::uint32_t* widest, size_t i, Point cp, Point& out,
                         std::span<const Alteration> made) {
    { steps.ready(mode) } -> std::same_as<bool>;
    { steps.special(narrow, i, i, mode) } -> std::same_as<size_t>;
    { steps.special(wide, i, i, mode) } -> std::same_as<size_t>;
    { steps.special(widest, i, i, mode) } -> std::same_as<size_t>;
    { steps.replace(cp, out) } -> std::same_as<int>;
    { steps.q2b(cp) } -> std::same_as<Point>;
    { steps.general(i, cp) } -> std::same_as<int>;
    { steps.record(made) } -> std::same_as<int>;
};

// Stretches between positions that a step changes are this long or longer
// where few positions change at all; shorter ones are walked one by one.
constexpr size_t long_stretch = 64;

// Alterations are handed to the binding this many at a time: the walk keeps
// no list that grows with the text.
constexpr size_t batch = 256;

// The first position from `i` on (`end` if none) where `source` differs from
// `text`. Most positions do not: storages of one width are compared a block
// at a time.
template <typename Src, typename Txt>
size_t first_difference(const Src* source, const Txt* text, size_t i, size_t end) noexcept {
    if constexpr (std::is_same_v<Src, Txt>) {
        constexpr size_t block = 32;
        while (end - i >= block && std::memcmp(source + i, text + i, block * sizeof(Src)) == 0) i += block;
    }
    while (i < end && static_cast<Point>(source[i]) == static_cast<Point>(text[i])) ++i;
    return i;
}

// The walk over the n positions of `text`, whose converted characters are
// `source` (the text itself when nothing converted it): the code points of the
// normalised text go to `out`, the alterations to the binding.
template <typename Src, typename Txt, Steps S>
class Walk {
public:
    Walk(const Src* source, const Txt* text, size_t n, S& steps, Points& out) noexcept
        : source_(source), text_(text), n_(n), steps_(steps), out_(out) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // 0, or -1 when a question failed.
    int run() {
        size_t i = 0;
        while (i < n_) {
            Mode mode;
            if (steps_.ready(mode)) {
                if (stretch(i, mode) < 0) return -1;
                // Made before the binding takes a position: its steps may run
                // Python code, which may replace the record class.
                if (flush() < 0) return -1;
                if (i == n_) break;
            }
            if (steps_.general(i, source_[i]) < 0) return -1;
            ++i;
        }
        return 0;
    }

private:
    // Positions from `i` on, until one the binding must take (`i` is left
    // there) or the end. 0, or -1.
    int stretch(size_t& i, const Mode& mode) {
        // Without conversion the source is the text itself.
        const bool unconverted = static_cast<const void*>(source_) == static_cast<const void*>(text_);
        while (i < n_) {
            // Up to `special` the steps keep every character.
            const size_t special = steps_.special(source_, i, n_, mode);
            if (unconverted) {
                out_.extend(source_ + i, source_ + special);
                i = special;
            } else if (special - i < long_stretch) {
                for (; i < special; ++i) {
                    const Point cp = source_[i];
                    if (cp != text_[i])
                        if (const int left = alteration(i, cp, mode)) return left < 0 ? -1 : 0;
                    out_.push(cp);
                }
            } else {
                while (i < special) {
                    // What the conversion left alone is copied a run at a time.
                    const size_t differs = first_difference(source_, text_, i, special);
                    out_.extend(source_ + i, source_ + differs);
                    i = differs;
                    if (i == special) break;
                    const Point cp = source_[i];
                    if (const int left = alteration(i, cp, mode)) return left < 0 ? -1 : 0;
                    out_.push(cp);
                    ++i;
                }
            }
            if (i == n_) break;
            Point cp = source_[i];
            if (mode.replace)
                if (const int left = steps_.replace(cp, cp)) return left < 0 ? -1 : 0;
            if (mode.q2b) cp = steps_.q2b(cp);
            // Left to the binding, the position starts over there; the
            // package's own steps answer it the same again.
            if (cp != text_[i])
                if (const int left = alteration(i, cp, mode)) return left < 0 ? -1 : 0;
            out_.push(cp);
            ++i;
        }
        return 0;
    }

    // The alteration at `i`, recorded: 0, 1 when the binding must take the
    // position, -1 when handing a full batch over failed.
    int alteration(size_t i, Point cp, const Mode& mode) {
        if (!mode.record) return 1;
        pending_[npending_++] = Alteration{i, static_cast<Point>(text_[i]), cp};
        return npending_ == batch ? flush() : 0;
    }

    int flush() {
        if (npending_ == 0) return 0;
        const size_t n = npending_;
        npending_ = 0;
        return steps_.record(std::span<const Alteration>(pending_, n));
    }

    const Src* source_;
    const Txt* text_;
    size_t n_;
    S& steps_;
    Points& out_;
    Alteration pending_[batch];
    size_t npending_ = 0;
};

// Walks `text` as above. 0, or -1 when a question failed.
template <typename Src, typename Txt, Steps S>
int walk(const Src* source, const Txt* text, size_t n, S& steps, Points& out) {
    return Walk<Src, Txt, S>(source, text, n, steps, out).run();
}

}  // namespace normalizer
