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
cost both implementations about the same time, so they narrow the ratio: with
it running, the CPU time of its collections during each phase is reported as
well, and the ratio of the times without it.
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


class CollectorClock:
    """The CPU time the cyclic collector has spent in its collections so far."""

    def __init__(self):
        self.total = 0.0
        self._started = None

    def __call__(self, phase, info):
        if phase == "start":
            self._started = time.process_time()
        elif self._started is not None:
            self.total += time.process_time() - self._started
            self._started = None


COLLECTOR = CollectorClock()
gc.callbacks.append(COLLECTOR)


def timed(func, collector):
    """CPU time of func(), the collector's share of it, and func's result."""
    gc.collect()
    if not collector:
        gc.disable()
    try:
        collected = COLLECTOR.total
        start = time.process_time()
        value = func()
        return (time.process_time() - start, COLLECTOR.total - collected), value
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
                best[name][phase] = min(best[name].get(phase, (float("inf"), 0.0)), seconds)
    for times in best.values():
        times["round trip"] = tuple(map(sum, zip(*times.values())))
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
        native_times, plain_times = best["native"], best["plain"]
        if collector:
            print(f"{'phase':12} {'native':>10} {'collector':>10} {'plain':>10} {'collector':>10}  ratio"
                  f"  without the collector")
        else:
            print(f"{'phase':12} {'native':>10} {'plain':>10}  ratio")
        for phase in native_times:
            (native, native_gc), (plain, plain_gc) = native_times[phase], plain_times[phase]
            if collector:
                print(f"{phase:12} {native * 1e3:8.1f}ms {native_gc * 1e3:8.1f}ms {plain * 1e3:8.1f}ms "
                      f"{plain_gc * 1e3:8.1f}ms  {plain / native:5.2f}x  "
                      f"{(plain - plain_gc) / (native - native_gc):5.2f}x")
            else:
                print(f"{phase:12} {native * 1e3:8.1f}ms {plain * 1e3:8.1f}ms  {plain / native:5.2f}x")


if __name__ == "__main__":
    main()
