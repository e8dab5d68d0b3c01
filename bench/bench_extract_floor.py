"""What an extraction must cost at the least, against the bare tag.

Run: python bench/bench_extract_floor.py [--lines N] [--rounds R]

Over bench_pipeline.py's corpus, CPU time (best of R rounds), each result let
go once made:
  - the bare Segmenter().tag;
  - the client's two answers an extraction of WORD, ENTITY and SENTENCE asks
    for (pos: a dict a word; ner: the entities);
  - the extraction, and the gleaner alone with both answers made beforehand;
  - the least the records cost: one Word a word made by the quickest call
    there is (map over the class), and sentence_id and clause_id stored on
    each (map over setattr).
"""
import argparse
import itertools
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_pipeline import corpus, drain  # noqa: E402

from qanto.nlp.common.feature.feature import Word  # noqa: E402
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner  # noqa: E402
from qanto.nlp.common.feature.types import Types  # noqa: E402
from qanto.nlp.common.segment import Segmenter  # noqa: E402
from zelk.sdk import ENTITY_TYPES, Entity, NlpClient  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    lines = corpus(args.lines)
    segmenter = Segmenter()
    client = NlpClient()
    gleaner = Gleaner(client)
    three = [Types.WORD, Types.ENTITY, Types.SENTENCE]
    gleaner.extract(lines[0], three)

    answers_pos = {line: segmenter._service_words(line, True) for line in lines}
    answers_ner = {line: [Entity(*e) for e in segmenter._service_entities(line, ENTITY_TYPES)] for line in lines}

    class Answered:
        def pos(self, text, tag):
            return answers_pos[text]

        def ner(self, text, tag):
            return answers_ner[text]

    answered = Gleaner(NlpClient(Answered()))
    words = [word for line in lines for word in answers_pos[line]]
    columns = [[word[key] for word in words] for key in ("id", "text", "offset", "length", "pos")]
    records = list(map(Word, *columns))
    print(f"{len(lines)} lines, {len(words)} words")

    def labels():
        drain(map(setattr, records, itertools.repeat("sentence_id"), itertools.repeat(0)))
        drain(map(setattr, records, itertools.repeat("clause_id"), itertools.repeat(0)))

    steps = {
        "Segmenter().tag": lambda: drain(segmenter.tag(line) for line in lines),
        "client.pos": lambda: drain(client.pos(line, "std") for line in lines),
        "client.ner": lambda: drain(client.ner(line, "std") for line in lines),
        "extract WORD,ENTITY,SENTENCE": lambda: drain(gleaner.extract(line, three) for line in lines),
        "the same, answers made beforehand": lambda: drain(answered.extract(line, three) for line in lines),
        "a Word a word, map(Word, ...)": lambda: drain(map(Word, *columns)),
        "sentence_id, clause_id on each": labels,
    }
    best = {}
    for name, step in steps.items():
        best[name] = float("inf")
        for _ in range(args.rounds):
            start = time.process_time()
            step()
            best[name] = min(best[name], time.process_time() - start)
    bare = best["Segmenter().tag"]
    for name, seconds in best.items():
        print(f"  {name:<36} {seconds:7.3f} s CPU   x{seconds / bare:5.2f} of the bare tag")


if __name__ == "__main__":
    main()
