"""English feature records: a small analysed sentence, printed and sent through JSON and back."""
import json

from qanto.nlp.common.feature.feature import Clause
from qanto.nlp.common.feature.lang.en.feature import Entity, FeatureSet, Sentence, Word

TEXT = "Alice visited Paris yesterday ."
# text, part of speech, head word, relation, lemma
TOKENS = [
    ("Alice", "NNP", 1, "nsubj", "Alice"),
    ("visited", "VBD", None, "ROOT", "visit"),
    ("Paris", "NNP", 1, "dobj", "Paris"),
    ("yesterday", "NN", 1, "npadvmod", "yesterday"),
    (".", ".", 1, "punct", "."),
]


def build_feature_set():
    words, offset = [], 0
    for i, (text, pos, parent, relation, lemma) in enumerate(TOKENS):
        words.append(Word(i, text, offset, len(text), pos, 0, 0, parent, relation, mask=False, lemma=lemma))
        offset += len(text) + 1
    nes = []
    for word, kind in ((words[0], "PERSON"), (words[2], "GPE")):
        entity = Entity(word.id, word.text, kind, word.offset, word.length)
        entity.sentence_id, entity.clause_id = 0, 0
        nes.append(entity)
    clause = Clause(id_=0, tense="done", offset=0, length=len(words), text=TEXT)
    sentences = [Sentence(id_=0, offset=0, length=len(words), text=TEXT, clauses=[clause])]
    return FeatureSet(words, nes, sentences, TEXT)


def main():
    print("English feature records")
    feature_set = build_feature_set()
    for word in feature_set.words:
        head = "-" if word.parent is None else feature_set.words[word.parent].text
        print(f"  {word.id}: {word.text!r:12} {word.pos:4} lemma={word.lemma!r:12} {word.relation} <- {head}")
    print("  entities:", ", ".join(f"{entity.text} ({entity.type})" for entity in feature_set.nes))
    print("  one word:", feature_set.words[1])

    text = json.dumps(feature_set.to_json(), ensure_ascii=False)
    print(f"  as JSON text: {len(text)} characters, keys {list(json.loads(text))}")
    rebuilt = FeatureSet.from_json(json.loads(text))
    print("  rebuilt from JSON equals the original:", rebuilt == feature_set)
    print("  a word compared with None:", feature_set.words[0] == None)  # noqa: E711


if __name__ == "__main__":
    main()
