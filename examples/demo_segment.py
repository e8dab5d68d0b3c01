"""Word segmentation and part-of-speech tags, word for word jieba's."""
import importlib.util
import os

from qanto.nlp.common.segment import Segmenter

PASSAGE = "南京市长江大桥于1968年12月29日建成通车，全长6772米。我们打算明天去看看！"
CANTONESE = "佢哋喺度食緊飯，你哋幾時嚟呀？"


def main():
    segmenter = Segmenter()  # jieba's own dictionary
    print("Words:", " / ".join(segmenter.cut(PASSAGE)))
    print("Without the model for unknown words:", " / ".join(segmenter.cut("李小福是创新办主任", hmm=False)))
    print("With it:", " / ".join(segmenter.cut("李小福是创新办主任")))
    print("Tags:", " ".join(f"{word}/{tag}" for word, tag in segmenter.tag(PASSAGE)))

    found = importlib.util.find_spec("cantoseg")
    if found and found.submodule_search_locations:
        cantonese = Segmenter(os.path.join(found.submodule_search_locations[0], "merged_dict.txt"))
        print("Cantonese dictionary:", " / ".join(cantonese.cut(CANTONESE)))


if __name__ == "__main__":
    main()
