"""The package at work on a short Chinese passage.

Each capability adds its own section as examples/demo_<name>.py with a main();
they run after the splitting section, in name order.
"""
import importlib.util
import pathlib
from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature.feature import Word
from qanto.nlp.common.feature.types import Types

PASSAGE = "今天天气很好，我们去公园散步。他问：“明天还来吗？”\n她笑了！最后，大家都回家了"


def tokenise(text):
    """One word record per character, until a real segmenter is plugged in."""
    return [Word(id_=i, text=ch, offset=i, length=1) for i, ch in enumerate(text)]


def main():
    print("Feature kinds:", ", ".join(f"{t.name}={t.value}" for t in Types))

    words = tokenise(PASSAGE)
    sentences = Divider().split(words)
    print(f"\n{len(words)} tokens -> {len(sentences)} sentences")
    for sentence in sentences:
        print(f"  sentence {sentence.id} (words {sentence.offset}..{sentence.offset + sentence.length - 1}): "
              f"{sentence.text!r}")
        for clause in sentence.clauses:
            print(f"    clause {clause.id}: {clause.text!r}")

    print("\nFull-width to half-width:", repr(Q2B("ＮＬＰ　２０２６！")))
    print("Control characters:", repr(replace_ctrl_char("前\u200b后\x07尾", [])))
    print("Word as JSON:", words[0].to_json())


def sections():
    for path in sorted(pathlib.Path(__file__).with_name("demo.py").parent.glob("demo_*.py")):
        section_spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(section_spec)
        section_spec.loader.exec_module(module)
        yield module


if __name__ == "__main__":
    main()
    for section in sections():
        print()
        section.main()
