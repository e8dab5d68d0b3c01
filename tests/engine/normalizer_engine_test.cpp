// The normaliser's walk against the plain loop it stands for: every position
// through both steps, its character compared with the text's. The binding is
// played by a model whose answers the Python tests cannot steer: it declines
// to let the walk run at random places, lets alterations be recorded or not,
// leaves control characters to its general way and fails any question on
// request. Texts and conversions in every pair of storage widths, long
// unchanged stretches and more alterations than a batch holds; the walk must
// give the plain loop's text and alterations, hand every alteration over
// before the general way takes a later position, and ask nothing after a
// failure.
#include "normalizer_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

using normalizer::Alteration;
using normalizer::Mode;
using normalizer::Point;

namespace {

int failures = 0;

void fail(const char* what, unsigned long long seed) {
    if (++failures <= 10) std::printf("FAIL %s (case %llu)\n", what, seed);
}

// The steps of the model: controls become a space unless valid, Q2B maps the
// full-width forms, the ideographic space and a few Latin letters (so that
// narrow texts have characters it changes too).
bool is_control(Point cp) { return cp < 0x20 || cp == 0x7F || cp == 0x200B || cp == 0xE0001; }
bool is_valid(Point cp) { return cp == '\t' || cp == 0x200B; }
Point half_width(Point cp) {
    if (cp >= 0xFF01 && cp <= 0xFF5E) return cp - 0xFEE0;
    if (cp == 0x3000) return ' ';
    if (cp >= 'p' && cp <= 't') return cp - 'a' + 'A';
    return cp;
}
Point replaced(Point cp) { return is_control(cp) && !is_valid(cp) ? ' ' : cp; }

struct Case {
    bool replace;
    bool q2b;
    bool valid_plain;       // the model's replace answers control characters itself
    unsigned decline;       // ready() says no once in this many (0: never)
    unsigned record_rate;   // mode.record once in this many ready()s (1: always)
    long fail_at;           // the question, counted from 0, that fails (-1: none)
};

// The plain loop over the converted characters.
void by_loop(const std::vector<Point>& source, const std::vector<Point>& text, const Case& c,
             std::vector<Point>& out, std::vector<Alteration>& alterations) {
    for (size_t i = 0; i < source.size(); ++i) {
        Point cp = source[i];
        if (c.replace) cp = replaced(cp);
        if (c.q2b) cp = half_width(cp);
        out.push_back(cp);
        if (cp != text[i]) alterations.push_back({i, text[i], cp});
    }
}

class Model {
public:
    Model(const Case& c, const std::vector<Point>& text, const std::vector<Alteration>& expected,
          normalizer::Points& out, std::mt19937_64& random, unsigned long long seed)
        : case_(c), text_(text), expected_(expected), out_(out), random_(random), seed_(seed) {}

    bool ready(Mode& mode) {
        ++questions;
        if (failed) fail("asked after a failure", seed_);
        if (case_.decline && random_() % case_.decline == 0) return false;
        mode.replace = case_.replace;
        mode.q2b = case_.q2b;
        mode.record = random_() % case_.record_rate == 0;
        mode_ = mode;
        return true;
    }
    template <typename Ch>
    size_t special(const Ch* data, size_t from, size_t n, const Mode& mode) {
        ++questions;
        if (mode.replace != mode_.replace || mode.q2b != mode_.q2b) fail("special: another mode", seed_);
        for (size_t i = from; i < n; ++i)
            if ((mode.replace && is_control(data[i])) || (mode.q2b && half_width(data[i]) != data[i])) return i;
        return n;
    }
    int replace(Point cp, Point& out) {
        if (!case_.replace) fail("replace asked with the step off", seed_);
        if (asked() < 0) return -1;
        out = cp;
        if (!is_control(cp)) return 0;
        if (!case_.valid_plain) return 1;
        out = replaced(cp);
        return 0;
    }
    Point q2b(Point cp) {
        ++questions;
        if (!case_.q2b) fail("q2b asked with the step off", seed_);
        return half_width(cp);
    }
    int general(size_t i, Point cp) {
        if (asked() < 0) return -1;
        if (i != out_.size()) fail("general: out of order", seed_);
        // Every alteration before i was handed over before this position.
        size_t before = 0;
        while (before < expected_.size() && expected_[before].offset < i) ++before;
        if (made.size() != before) fail("general: alterations still held", seed_);
        if (case_.replace) cp = replaced(cp);
        if (case_.q2b) cp = half_width(cp);
        out_.push(cp);
        if (cp != text_[i]) made.push_back({i, text_[i], cp});
        return 0;
    }
    int record(std::span<const Alteration> alterations) {
        if (alterations.empty() || alterations.size() > normalizer::batch) fail("record: batch size", seed_);
        if (asked() < 0) return -1;
        made.insert(made.end(), alterations.begin(), alterations.end());
        return 0;
    }

    std::vector<Alteration> made;
    bool failed = false;
    long questions = 0;  // every question asked

private:
    // Counts a question that can fail: -1 at the one chosen to.
    int asked() {
        ++questions;
        if (failed) fail("asked after a failure", seed_);
        if (questions_++ != case_.fail_at) return 0;
        failed = true;
        return -1;
    }

    const Case& case_;
    const std::vector<Point>& text_;
    const std::vector<Alteration>& expected_;
    normalizer::Points& out_;
    std::mt19937_64& random_;
    unsigned long long seed_;
    Mode mode_;
    long questions_ = 0;  // those that can fail
};
static_assert(normalizer::Steps<Model>);

bool same(const std::vector<Alteration>& a, const std::vector<Alteration>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].text != b[i].text || a[i].normalized != b[i].normalized) return false;
    return true;
}

template <typename Ch>
std::vector<Ch> stored(const std::vector<Point>& points) {
    return std::vector<Ch>(points.begin(), points.end());
}

// One walk of `source` against `text` (the same storage when `unconverted`).
template <typename Src, typename Txt>
void check_walk(const std::vector<Point>& source, const std::vector<Point>& text, bool unconverted, const Case& c,
                unsigned long long seed, std::mt19937_64& random) {
    std::vector<Point> expected_out;
    std::vector<Alteration> expected;
    by_loop(source, text, c, expected_out, expected);

    const std::vector<Src> source_storage = stored<Src>(source);
    const std::vector<Txt> text_storage = stored<Txt>(text);
    const Src* from = source_storage.data();
    const Txt* against = text_storage.data();
    if constexpr (std::is_same_v<Src, Txt>)
        if (unconverted) against = from;

    normalizer::Points out(random() % 2 ? source.size() : 0);
    Model model(c, text, expected, out, random, seed);
    const int walked = normalizer::walk(from, against, source.size(), model, out);
    if (c.fail_at >= 0 && model.failed) {
        if (walked != -1) fail("a failure not reported", seed);
        return;
    }
    if (walked != 0) fail("walk failed", seed);
    if (model.failed) fail("a failure not reported", seed);
    if (!std::equal(expected_out.begin(), expected_out.end(), out.data(), out.data() + out.size()) ||
        out.size() != expected_out.size())
        fail("normalised text", seed);
    if (!same(model.made, expected)) fail("alterations", seed);
    if (source.empty() && model.questions != 0) fail("questions about no positions", seed);
}

// Characters that fit a storage of `width` bytes: plain ones the steps leave
// and ones each step changes.
const std::vector<Point>& pool(size_t width) {
    static const std::vector<Point> narrow{'a', 'b', 'p', 't', ' ', 0x01, '\t', 0x7F, 0xE9};
    static const std::vector<Point> wide{'a', 0x4E2D, 0x4E2D, 0xFF21, 0x3000, 0x200B, 0x0A, 0x6F22};
    static const std::vector<Point> widest{'a', 0x4E2D, 0xFF41, 0x1F600, 0xE0001, 0x20000};
    return width == 1 ? narrow : width == 2 ? wide : widest;
}

Point pick(std::mt19937_64& random, size_t width) {
    // Mostly from the narrowest pools, so that a wide storage holds narrow text too.
    const size_t from = 1 + random() % width;
    const auto& chars = pool(from == 3 ? 2 : from);
    return chars[random() % chars.size()];
}

// A text of runs: long unchanged stretches, dense changes, or a mixture.
std::vector<Point> random_text(std::mt19937_64& random, size_t width) {
    std::vector<Point> points;
    const size_t n = random() % 4 == 0 ? random() % 1200 : random() % 160;
    const Point quiet = random() % 2 ? 'a' : (width > 1 ? 0x4E2D : 'b');
    const unsigned density = 1 + static_cast<unsigned>(random() % 80);
    for (size_t i = 0; i < n; ++i) points.push_back(random() % density == 0 ? pick(random, width) : quiet);
    return points;
}

template <typename Src, typename Txt>
void check_pair(std::mt19937_64& random, unsigned long long& cases) {
    for (int round = 0; round < 1500; ++round, ++cases) {
        const std::vector<Point> source = random_text(random, sizeof(Src));
        // The text: the source but where the conversion changed it (every
        // position in some cases, past what a batch holds).
        std::vector<Point> text = source;
        const unsigned changes = static_cast<unsigned>(random() % 5);
        for (Point& cp : text) {
            if (changes == 4 || (changes && random() % (40 * changes) == 0)) cp = pick(random, sizeof(Txt));
            if (sizeof(Txt) == 1 && cp > 0xFF) cp = 'c';
            if (sizeof(Txt) == 2 && cp > 0xFFFF) cp = 0x6587;
        }
        Case c;
        c.replace = random() % 3 != 0;
        c.q2b = random() % 3 != 0;
        c.valid_plain = random() % 2;
        c.decline = static_cast<unsigned>(random() % 4 == 0 ? 0 : random() % 40);
        c.record_rate = random() % 2 ? 1 : 1 + static_cast<unsigned>(random() % 4);
        c.fail_at = random() % 5 == 0 ? static_cast<long>(random() % 40) : -1;
        const bool unconverted = std::is_same_v<Src, Txt> && random() % 3 == 0;
        check_walk<Src, Txt>(source, unconverted ? source : text, unconverted, c, cases, random);
    }
}

template <typename Src>
void check_sources(std::mt19937_64& random, unsigned long long& cases) {
    check_pair<Src, std::uint8_t>(random, cases);
    check_pair<Src, std::uint16_t>(random, cases);
    check_pair<Src, std::uint32_t>(random, cases);
}

void check_hand_cases(std::mt19937_64& random) {
    // No positions: nothing is asked, nothing comes back.
    const std::vector<Point> none;
    const Case quiet{true, true, true, 0, 1, -1};
    check_walk<std::uint8_t, std::uint8_t>(none, none, false, quiet, 0, random);

    // Exactly two batches of alterations in one stretch, then the end: handed
    // over twice, never an empty batch.
    const std::vector<Point> full(2 * normalizer::batch, 0xFF21);
    const std::vector<Point> text(2 * normalizer::batch, 'A' + 1);
    const Case always{false, true, true, 0, 1, -1};
    check_walk<std::uint16_t, std::uint8_t>(full, text, false, always, 0, random);

    // A failing hand-over: the walk stops there.
    const Case failing{false, true, true, 0, 1, 0};  // the first batch
    check_walk<std::uint16_t, std::uint8_t>(full, text, false, failing, 0, random);
}

}  // namespace

int main() {
    std::mt19937_64 random(20261216);
    check_hand_cases(random);
    unsigned long long cases = 3;
    check_sources<std::uint8_t>(random, cases);
    check_sources<std::uint16_t>(random, cases);
    check_sources<std::uint32_t>(random, cases);
    std::printf("%llu cases, %d failures\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
