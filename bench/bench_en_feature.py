"""Times the native English records against plain-Python classes doing the same checks.

Run: python bench/bench_en_feature.py [--words N] [--per-set K] [--repeat R]

N words (100,000 by default) spread over feature sets of K words, each set
with entities and sentences. Every phase of a round trip is timed for both
implementations in the same run: building the records, to_json of every set,
from_json of every JSON form, and comparing each rebuilt set with its
original. The implementations take turns in every round and the best of R
rounds of each phase is reported, in CPU time of this process, so that other
work on a shared machine disturbs the figures less:
once with the cyclic collector running, as in a program, and once with it
paused while timing, as timeit does. The collector's walks over the records
cost both implementations about the same time, so they narrow the ratio.
"""
import argparse
import gc
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import en_feature_baseline as plain  # noqa: E402
import qanto.nlp.common.feature.feature as native_base  # noqa: E402
import qanto.nlp.common.feature.lang.en.feature as native  # noqa: E402

IMPLEMENTATIONS = {
    "native": (native.Word, native.FeatureSet, native.Entity, native.Sentence, native_base.Clause),
    "plain": (plain.Word, plain.FeatureSet, plain.Entity, plain.Sentence, plain.Clause),
}
POS = ["NN", "VBZ", "DT", "JJ", "IN", "PRP", "RB", "NNS"]
RELATIONS = ["nsubj", "dobj", "det", "amod", "prep", "ROOT", "advmod"]


def make_rows(total, per_set, seed=20261216):
    """The raw values of every set, so both implementations build the same records."""
    rng = random.Random(seed)
    vocab = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(3000)]
    sets = []
    for first in range(0, total, per_set):
        count = min(per_set, total - first)
        words, offset = [], 0
        for i in range(count):
            text = rng.choice(vocab)
            words.append((i, text, offset, len(text), rng.choice(POS), i // 10, i // 5, rng.randrange(count),
                          rng.choice(RELATIONS), rng.random() < 0.1, text.rstrip("s")))
            offset += len(text) + 1
        nes = [(k, words[k * 7][1], "ORG", words[k * 7][2], words[k * 7][3]) for k in range(count // 10)]
        sentences = [(s, s * 10, min(10, count - s * 10)) for s in range((count + 9) // 10)]
        sets.append((words, nes, sentences, " ".join(w[1] for w in words)))
    return sets


def build(rows, impl):
    Word, FeatureSet, Entity, Sentence, Clause = impl
    result = []
    for words, nes, sentences, text in rows:
        entities = []
        for id_, ne_text, ne_type, offset, length in nes:
            entity = Entity(id_, ne_text, ne_type, offset, length)
            entity.sentence_id = id_
            entities.append(entity)
        sentence_records = [
            Sentence(id_=s, offset=offset, length=length, text=text,
                     clauses=[Clause(id_=0, tense="done", offset=offset, length=length, text=text)])
            for s, offset, length in sentences]
        result.append(FeatureSet([Word(*row) for row in words], entities, sentence_records, text))
    return result


def timed(func, collector):
    gc.collect()
    if not collector:
        gc.disable()
    try:
        start = time.process_time()
        value = func()
        return time.process_time() - start, value
    finally:
        gc.enable()


def one_round(impl, rows, collector):
    """The four phases once; each phase's input is the previous phase's result."""
    FeatureSet = impl[1]
    times = {}
    times["build"], sets = timed(lambda: build(rows, impl), collector)
    times["to_json"], jsons = timed(lambda: [feature_set.to_json() for feature_set in sets], collector)
    times["from_json"], rebuilt = timed(lambda: [FeatureSet.from_json(json) for json in jsons], collector)
    times["compare"], equal = timed(lambda: all(a == b for a, b in zip(rebuilt, sets)), collector)
    assert equal, "a rebuilt set differs from its original"
    return times, jsons


def run(rows, repeat, collector):
    """Best time of each phase for each implementation. The implementations
    take turns in every round, so that a change in the machine's speed during
    the run reaches both alike; a round's records are freed before the other
    implementation's round starts, so neither is timed beside the other's."""
    best = {name: {} for name in IMPLEMENTATIONS}
    jsons = {}
    for _ in range(repeat):
        for name, impl in IMPLEMENTATIONS.items():
            jsons[name] = None
            times, jsons[name] = one_round(impl, rows, collector)
            for phase, seconds in times.items():
                best[name][phase] = min(best[name].get(phase, float("inf")), seconds)
    for times in best.values():
        times["round trip"] = sum(times.values())
    return best, jsons


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=100_000)
    parser.add_argument("--per-set", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rows = make_rows(args.words, args.per_set)
    print(f"{args.words} words in {len(rows)} feature sets, CPU time, best of {args.repeat}")
    for collector in (True, False):
        best, jsons = run(rows, args.repeat, collector)
        assert jsons["native"] == jsons["plain"], "the two implementations disagree on the JSON forms"
        del jsons
        print(f"\ncyclic collector {'on' if collector else 'paused while timing'}")
        print(f"{'phase':12} {'native':>10} {'plain':>10}  ratio")
        native_times, plain_times = best["native"], best["plain"]
        for phase in native_times:
            print(f"{phase:12} {native_times[phase] * 1e3:8.1f}ms {plain_times[phase] * 1e3:8.1f}ms  "
                  f"{plain_times[phase] / native_times[phase]:5.2f}x")


if __name__ == "__main__":
    main()
