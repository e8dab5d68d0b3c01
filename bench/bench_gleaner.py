"""Times the native Gleaner.extract against the plain-Python extractor.

Run: python bench/bench_gleaner.py [--words N] [--entities M] [--repeat R]

A scripted client answers instantly with word, entity and parse results built
before any timing, so the figures are the extractor's own work: building the
records, merging entity words, numbering entities, labelling sentences and
moving parse heads. Entities come in three layouts: equal to one word, split
across two or three words, and overlapping a word or another entity.
"""
import argparse
import gc
import random
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import gleaner_baseline  # noqa: E402
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner  # noqa: E402
from qanto.nlp.common.feature.types import Types  # noqa: E402

ALL = [Types.CWS, Types.ENTITY, Types.SENTENCE, Types.PARSE]
TYPES = ["PER", "LOC", "ORG"]


class Answer:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Found:
    def __init__(self, text, type, offset, length):
        self.text, self.type, self.offset, self.length = text, type, offset, length


class Scripted:
    """Hands back answers built in advance; a parse answer is learnt from one untimed run."""

    def __init__(self, words, entities):
        self.words = Answer(json={"words": words})
        self.entities = entities
        self.parse = None

    def cws(self, text, tag):
        return self.words

    pos = cws

    def ner(self, text, tag):
        return Answer(entities=self.entities)

    def dp_feature_batch(self, request, tag):
        if self.parse is None:
            self.parse = Answer(json={"data": [
                {"words": [{"parent": i - 1, "relation": "ATT" if i else "HED"} for i in range(len(item["words"]))]}
                for item in request]})
        return self.parse


def make_input(word_count, entity_count, seed=20261216):
    rng = random.Random(seed)
    vocab = ["".join(chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(rng.choice((1, 2, 2, 2, 3))))
             for _ in range(5000)]
    texts = []
    while len(texts) < word_count:
        roll = rng.random()
        texts.append(rng.choice("。！？") if roll < 0.05 else rng.choice("，：") if roll < 0.12 else rng.choice(vocab))
    words, offset = [], 0
    for i, text in enumerate(texts):
        words.append({"id": i, "text": text, "offset": offset, "length": len(text), "pos": rng.choice("nvdn")})
        offset += len(text)

    entities = []
    for i in sorted(rng.sample(range(word_count - 3), entity_count)):
        kind = rng.random()
        first = words[i]
        if kind < 0.4:  # one whole word
            start, end = first["offset"], first["offset"] + first["length"]
        elif kind < 0.8:  # two or three whole words, or ending inside the last
            last = words[i + rng.choice((1, 2))]
            start = first["offset"]
            end = last["offset"] + (last["length"] if rng.random() < 0.7 else max(1, last["length"] - 1))
        else:  # starting inside a word, reaching into the next ones
            start = first["offset"] + rng.randint(0, first["length"] - 1)
            end = words[i + rng.choice((1, 2, 3))]["offset"] + 1
        entities.append(Found("".join(w["text"] for w in words[i:i + 4])[: end - start], rng.choice(TYPES),
                              start, end - start))
    return words, entities


def best_time(func, repeat, usage=None):
    """Best wall-clock and best CPU time of `repeat` runs, and the last result.

    The cyclic collector is paused while timing, as timeit does. On a shared,
    loaded machine the CPU time is the steadier figure of the two. When
    `usage` is a dict it receives the minor page faults of the run with the
    best CPU time: memory new to the process, which the kernel clears page by
    page at a cost that differs from machine to machine.
    """
    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeat):
        result = None
        gc.collect()
        gc.disable()
        try:
            before = resource.getrusage(resource.RUSAGE_SELF)
            start, start_cpu = time.perf_counter(), time.process_time()
            result = func()
            wall, cpu = time.perf_counter() - start, time.process_time() - start_cpu
            after = resource.getrusage(resource.RUSAGE_SELF)
            best = min(best, wall)
            if cpu < best_cpu and usage is not None:
                usage["faults"] = after.ru_minflt - before.ru_minflt
            best_cpu = min(best_cpu, cpu)
        finally:
            gc.enable()
    return (best, best_cpu), result


def plain(fs):
    return ([(w.id, w.text, w.offset, w.length, w.pos, w.sentence_id, w.clause_id, w.parent, w.relation)
             for w in fs.words],
            [(e.id, e.text, e.type, e.offset, e.length, e.sentence_id, e.clause_id) for e in fs.nes],
            [(s.id, s.offset, s.length, s.text) for s in fs.sentences], fs.text, fs.id2type)


def native_by_size(sizes, repeat):
    """Best wall and CPU time of the native extract at each size, with the page
    faults of its best CPU run. The sizes take turns in every round, so that a
    change in the machine's speed during the run reaches all of them alike
    instead of showing as a difference between sizes."""
    runs = {}
    for n in sizes:
        native = Gleaner(Scripted(*make_input(n, n // 10)))
        native.extract("", ALL)  # learns the parse answer
        runs[n] = native
    best = {n: (float("inf"), float("inf"), None) for n in sizes}
    for _ in range(repeat):
        for n, native in runs.items():
            usage = {}
            (wall, cpu), _ = best_time(lambda: native.extract("", ALL), 1, usage)
            best_wall, best_cpu, faults = best[n]
            if cpu < best_cpu:
                faults = usage["faults"]
            best[n] = (min(best_wall, wall), min(best_cpu, cpu), faults)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--words", type=int, default=20000)
    parser.add_argument("--entities", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline-repeat", type=int, default=1)
    parser.add_argument("--sizes", default="50000,100000,200000,400000")
    args = parser.parse_args()

    client = Scripted(*make_input(args.words, args.entities))
    native = Gleaner(client)
    baseline = gleaner_baseline.Gleaner(client)
    native.extract("", ALL)
    (native_time, native_cpu), native_result = best_time(lambda: native.extract("", ALL), args.repeat)
    (baseline_time, baseline_cpu), baseline_result = best_time(lambda: baseline.extract("", ALL),
                                                               args.baseline_repeat)
    same = plain(native_result) == plain(baseline_result)
    merged = len(client.words.json["words"]) - len(native_result.words)
    print(f"{args.words:,} service words, {args.entities:,} entities -> {len(native_result.words):,} words "
          f"({merged:,} fewer after merging), {len(native_result.sentences):,} sentences")
    print(f"results equal: {same}")
    print(f"native   extract: {native_time * 1e3:10.1f} ms wall, {native_cpu * 1e3:10.1f} ms CPU "
          f"(best of {args.repeat})")
    print(f"baseline extract: {baseline_time * 1e3:10.1f} ms wall, {baseline_cpu * 1e3:10.1f} ms CPU "
          f"(best of {args.baseline_repeat})")
    print(f"speed-up: {baseline_time / native_time:.1f}x wall, {baseline_cpu / native_cpu:.1f}x CPU")

    print(f"native cost by size (entities one tenth of the words; the sizes take turns, best of {args.repeat}):")
    per_word, per_word_cpu = [], []
    sizes = [int(s) for s in args.sizes.split(",") if s]
    for n, (t, cpu, faults) in native_by_size(sizes, args.repeat).items():
        per_word.append(t / n)
        per_word_cpu.append(cpu / n)
        print(f"  {n:>9,} words: {t * 1e3:9.1f} ms wall {t / n * 1e9:7.1f} ns/word, "
              f"{cpu * 1e3:9.1f} ms CPU {cpu / n * 1e9:7.1f} ns/word, {faults / n:.3f} page faults a word")
    if per_word:
        print(f"per-word cost spread (largest over smallest): {max(per_word) / min(per_word) - 1:.1%} wall, "
              f"{max(per_word_cpu) / min(per_word_cpu) - 1:.1%} CPU")

    if not same:
        sys.exit("native and baseline results differ")


if __name__ == "__main__":
    main()
