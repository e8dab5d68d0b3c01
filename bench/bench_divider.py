"""Times the native Divider.split against the plain-Python splitter.

Run: python bench/bench_divider.py [--words N] [--repeat R]

The input imitates a segmented Chinese text: words of 1 to 4 ideographs,
sentence and clause punctuation, closing quotes after punctuation, line
feeds, and now and then a long run with no punctuation at all so that the
510-code-point limit has to cut it.
"""
import argparse
import gc
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import divider_baseline  # noqa: E402
from qanto.nlp.common.divider import Divider  # noqa: E402
from qanto.nlp.common.feature.feature import Word  # noqa: E402

SENTENCE_ENDS = ["\u3002", "\uff01", "\uff1f", "\uff1b"]
CLAUSE_MARKS = ["\uff0c", "\uff1a"]
QUOTES = ["\u201d", "\u2019"]


def make_words(count, seed=20240601):
    rng = random.Random(seed)
    # a few thousand distinct words, as a real vocabulary would repeat
    vocab = ["".join(chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(rng.choice((1, 1, 2, 2, 2, 3, 4))))
             for _ in range(5000)]
    texts = []
    while len(texts) < count:
        roll = rng.random()
        if roll < 0.002:
            # a run of ~250 words (~500-700 code points) with no punctuation
            texts.extend(rng.choice(vocab) for _ in range(rng.randint(200, 300)))
        elif roll < 0.07:
            texts.append(rng.choice(SENTENCE_ENDS))
            if rng.random() < 0.15:
                texts.append(rng.choice(QUOTES))
        elif roll < 0.14:
            texts.append(rng.choice(CLAUSE_MARKS))
            if rng.random() < 0.05:
                texts.append(rng.choice(QUOTES))
        elif roll < 0.145:
            texts.append("\n")
        else:
            texts.append(rng.choice(vocab))
    del texts[count:]
    words = []
    offset = 0
    for i, text in enumerate(texts):
        words.append(Word(id_=i, text=text, offset=offset, length=len(text)))
        offset += len(text)
    return words


def best_time(func, repeat):
    # As timeit does, the cyclic collector is paused while timing, so that its
    # passes over the million input records do not land in one side's figure.
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = func()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best, result


def plain(sentences):
    return [(s.id, s.offset, s.length, s.text,
             [(c.id, c.tense, c.offset, c.length, c.text) for c in s.clauses]) for s in sentences]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--words", type=int, default=10 ** 6)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline-repeat", type=int, default=2)
    args = parser.parse_args()

    start = time.perf_counter()
    words = make_words(args.words)
    print(f"built {len(words):,} words in {time.perf_counter() - start:.2f} s")

    native = Divider()
    baseline = divider_baseline.Divider()

    native_time, native_result = best_time(lambda: native.split(words), args.repeat)
    baseline_time, baseline_result = best_time(lambda: baseline.split(words), args.baseline_repeat)
    same = plain(native_result) == plain(baseline_result)
    clauses = sum(len(s.clauses) for s in native_result)
    longest = max(len(s.text) for s in native_result)
    print(f"{len(native_result):,} sentences, {clauses:,} clauses, longest sentence {longest} code points")
    print(f"results equal: {same}")
    print(f"native   split: {native_time * 1e3:10.1f} ms (best of {args.repeat})")
    print(f"baseline split: {baseline_time * 1e3:10.1f} ms (best of {args.baseline_repeat})")
    print(f"speed-up: {baseline_time / native_time:.1f}x")

    print("native cost by size:")
    for n in sorted({min(10 ** 5, len(words)), len(words)}):
        part = words[:n]
        t, _ = best_time(lambda: native.split(part), args.repeat)
        print(f"  {n:>9,} words: {t * 1e3:9.1f} ms  {t / n * 1e9:7.1f} ns/word")

    if not same:
        sys.exit("native and baseline results differ")


if __name__ == "__main__":
    main()
