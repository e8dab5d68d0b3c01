"""Dictionary search: every occurrence of a list of terms in a sample text."""
from qanto.nlp.common.matcher import Automaton

TERMS = ["自然语言", "自然语言处理", "语言", "处理", "中文", "分词", "\U00020000字"]
SAMPLE = "自然语言处理离不开中文分词；\U00020000字在基本平面之外，也只算一个字。"


def main():
    found = Automaton(TERMS).search(SAMPLE)
    print(f"Dictionary search: {len(TERMS)} terms, {len(found)} occurrences in {SAMPLE!r}")
    for word in sorted(found, key=lambda w: (w.offset, -w.length)):
        end = word.offset + word.length
        assert SAMPLE[word.offset:end] == word.text
        print(f"  chars {word.offset:2}..{end - 1:2} (length {word.length}): {word.text}")


if __name__ == "__main__":
    main()
