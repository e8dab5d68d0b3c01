// The Cantonese engine against the plain definitions it stands for: a line's
// fields as strip-then-split gives them, and words numbered through a map.
// Random lines and words over a few letters, blanks and separator pieces,
// each stored at a random width of the three a str may have, so that equal
// texts of different widths meet, which no str the binding reads can show.
#include "cantonese_engine.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using cantonese::Text;

namespace {

int failures = 0;

void fail(const char* what, unsigned long long seed) {
    if (++failures <= 10) std::printf("FAIL %s (case %llu)\n", what, seed);
}

// A text stored at one width; the engine reads it in place.
struct Stored {
    std::u32string points;
    unsigned width = 4;
    std::vector<uint8_t> narrow;
    std::vector<uint16_t> wide;

    Stored(std::u32string text, unsigned wanted) : points(std::move(text)), width(wanted) {
        for (char32_t c : points) {
            if (c > 0xFFFF) width = 4;
            else if (c > 0xFF && width == 1) width = 2;
        }
        for (char32_t c : points) {
            narrow.push_back(static_cast<uint8_t>(c));
            wide.push_back(static_cast<uint16_t>(c));
        }
    }
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;

    Text text() const {
        const void* data = width == 1 ? static_cast<const void*>(narrow.data())
                           : width == 2 ? static_cast<const void*>(wide.data())
                                        : static_cast<const void*>(points.data());
        return Text(data, width, points.size());
    }
};

bool blank_by_list(char32_t c) {
    static const std::u32string blanks = U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004"
                                         U"\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    return blanks.find(c) != std::u32string::npos;
}

// line.strip().split(separator), as a str does it.
std::vector<std::u32string> split_by_definition(const std::u32string& line, const std::u32string& separator) {
    size_t begin = 0, end = line.size();
    while (begin < end && blank_by_list(line[begin])) ++begin;
    while (end > begin && blank_by_list(line[end - 1])) --end;
    const std::u32string stripped = line.substr(begin, end - begin);
    std::vector<std::u32string> fields;
    size_t from = 0;
    for (size_t at; (at = stripped.find(separator, from)) != std::u32string::npos; from = at + separator.size())
        fields.push_back(stripped.substr(from, at - from));
    fields.push_back(stripped.substr(from));
    return fields;
}

// Letters of every width, blanks, and the pieces separators are made of.
const std::u32string alphabet = U"ab\u4f62\u54cb\U0002070e \t\u3000\x85\u180e,\u3001";

std::u32string random_text(std::mt19937_64& random, size_t most) {
    std::u32string text(random() % (most + 1), U' ');
    for (char32_t& c : text) c = alphabet[random() % alphabet.size()];
    return text;
}

unsigned random_width(std::mt19937_64& random) {
    static const unsigned widths[] = {1, 2, 4};
    return widths[random() % 3];
}

void check_line(std::mt19937_64& random, unsigned long long seed) {
    const Stored line(random_text(random, 12), random_width(random));
    std::u32string separator_points = random_text(random, 3);
    if (separator_points.empty()) separator_points.push_back(U',');
    const Stored separator(separator_points, random_width(random));

    const auto expected = split_by_definition(line.points, separator.points);
    const auto fields = cantonese::line_fields(line.text(), separator.text());
    if (expected.size() < 2) {
        if (fields) fail("line: fields where there are fewer than two", seed);
        return;
    }
    if (!fields) {
        fail("line: no fields", seed);
        return;
    }
    const auto part = [&](cantonese::Span span) { return line.points.substr(span.start, span.length); };
    if (part(fields->key) != expected[0] || part(fields->value) != expected[1]) fail("line: fields", seed);
}

void check_numbers(std::mt19937_64& random, unsigned long long seed) {
    // Up to a few hundred words: the table grows several times.
    std::vector<std::unique_ptr<Stored>> words;
    const size_t count = random() % 400;
    for (size_t i = 0; i < count; ++i)
        words.push_back(std::make_unique<Stored>(random_text(random, 3), random_width(random)));
    cantonese::WordNumbers numbers;
    std::map<std::u32string, size_t> by_map;
    for (const auto& word : words) {
        const auto known = by_map.find(word->points);
        const size_t expected = known == by_map.end() ? by_map.size() : known->second;
        const auto got = numbers.number(word->text());
        if (got.number != expected || got.first != (known == by_map.end())) fail("numbers", seed);
        if (known == by_map.end()) by_map.emplace(word->points, expected);
    }
    if (numbers.count() != by_map.size()) fail("numbers: count", seed);
}

void check_hand_cases() {
    // One text at three widths is one word, with one hash.
    const Stored narrow(U"ab", 1), wide(U"ab", 2), widest(U"ab", 4), longer(U"abc", 1);
    if (!(narrow.text() == wide.text()) || !(wide.text() == widest.text()) || narrow.text() == longer.text())
        fail("hand: equality across widths", 0);
    if (narrow.text().hash() != widest.text().hash()) fail("hand: hash across widths", 0);
    cantonese::WordNumbers numbers;
    const Stored empty(U"", 1);
    if (numbers.number(narrow.text()).number != 0 || numbers.number(empty.text()).number != 1 ||
        numbers.number(widest.text()).first || numbers.number(Text()).number != 1)
        fail("hand: numbers", 0);

    // A separator that overlaps itself is found left to right, as str.split finds it.
    const Stored line(U"aaa", 1), separator(U"aa", 1);
    const auto fields = cantonese::line_fields(line.text(), separator.text());
    if (!fields || fields->key.length != 0 || fields->value.start != 2 || fields->value.length != 1)
        fail("hand: overlapping separator", 0);

    // A separator that reaches into the stripped blanks is not there.
    const Stored tail(U"a\t ", 1), blank_separator(U"\t ", 1);
    if (cantonese::line_fields(tail.text(), blank_separator.text())) fail("hand: separator in the blanks", 0);
}

}  // namespace

int main() {
    check_hand_cases();
    std::mt19937_64 random(20270104);
    unsigned long long cases = 0;
    for (; cases < 200000; ++cases) check_line(random, cases);
    for (int i = 0; i < 2000; ++i, ++cases) check_numbers(random, cases);
    std::printf("%llu cases, %d failures\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
