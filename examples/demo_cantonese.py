"""Cantonese sentences translated to Mandarin with the default pair dictionary."""
import logging

SENTENCES = [
    "佢哋而家喺邊度？",
    "我唔知佢講乜嘢。",
    "呢個好靚，幾多錢？",
    "我哋聽日一齊去飲茶啦。",
    "點解你冇返工？",
    "佢鍾意睇戲。",
]


def main():
    # The first import builds cantoseg's dictionary into jieba: a few seconds.
    from qanto.nlp.common.lang.cantonese import Cantonese

    # The module logs one line per dictionary load; the demo shows results only.
    logging.getLogger("qanto.nlp.common.lang.cantonese").setLevel(logging.WARNING)
    translator = Cantonese()
    print(f"Cantonese to Mandarin ({len(translator._c2m)} word pairs):")
    for sentence in SENTENCES:
        print(f"  {sentence}  ->  {translator.translate(sentence)}")


if __name__ == "__main__":
    main()
