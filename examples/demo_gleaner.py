"""Chinese feature extraction with the embedded jieba backend of the NLP client."""
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from zelk.sdk import NlpClient

PASSAGE = "张三在北京的中国科学院工作，李四去了上海。他们说：“明年一起去广州！”"


def main():
    print("Feature extraction (Gleaner, embedded jieba backend):")
    gleaner = Gleaner(NlpClient())
    features = gleaner.extract(PASSAGE, [Types.ENTITY, Types.SENTENCE])
    print("  words:", " ".join(f"{w.text}/{w.pos}" for w in features.words))
    print("  entities:")
    for entity in features.nes:
        print(f"    {entity.text} {entity.type} at {entity.offset}: word {entity.id}, "
              f"sentence {entity.sentence_id}, clause {entity.clause_id}")
    print("  sentences:")
    for sentence in features.sentences:
        print(f"    {sentence.id} (words {sentence.offset}..{sentence.offset + sentence.length - 1}): "
              f"{sentence.text!r}, {len(sentence.clauses)} clause(s)")
    try:
        gleaner.extract(PASSAGE, [Types.SENTENCE, Types.PARSE])
    except NotImplementedError as error:
        print("  parsing:", error)


if __name__ == "__main__":
    main()
