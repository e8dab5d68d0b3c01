"""Times the native Embedding against plain Python/NumPy and gensim's own loading.

Run: python bench/bench_embedding.py [--words N] [--dim D] [--queries Q] [--dir PATH]

A vector file of N words (single characters and words of 2 to 4 of them, drawn
with Zipf-like weights from a 2,000-character alphabet, so that unknown words
often share longer n-grams with the vocabulary) and D dimensions is generated
once in the text and the binary word2vec form and kept in --dir.

1. word2vec for Q unknown words of 2 to 8 characters: native against the same
   steps in Python and NumPy (bench/embedding_baseline.py), after checking that
   both give the same vectors up to float32 rounding.
2. Construction (load plus unit normalisation), best of 3, for both forms:
   native against gensim's load_word2vec_format followed by its own
   unit_normalize_all. Peak traced memory of one construction of each is
   printed next to the times.

3. Loading at growing sizes (--load-sizes, --load-dim): for each size and
   form, Embedding(path) against gensim's load_word2vec_format followed by
   unit_normalize_all, each in a fresh process, in turns (--load-repeat
   rounds, which side goes first alternating: a process finds the memory the
   one before it freed quicker to take than memory never used). Each process reports
   its wall and CPU time, the growth of its peak resident memory over what it
   held after the imports (VmHWM, reset through /proc/self/clear_refs: every
   allocation counts, the native reader's own buffers too), and a digest of the store (index_to_key,
   key_to_index, next_index, expandos, vectors and norms to the byte); the two
   digests must be equal. Then the native CPU time per word at each size
   against the smallest: 1.0 throughout is a cost linear in the words.

Times are given as wall time and as this process's CPU time: on a shared,
loaded machine the second is the steadier of the two.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

# The vector work is single-threaded; idle BLAS threads would only compete for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import embedding_baseline  # noqa: E402
from gensim.models import KeyedVectors  # noqa: E402
from qanto.nlp.common.embedding.embedding import Embedding  # noqa: E402

ALPHABET = [chr(0x4E00 + k) for k in range(2000)]


def char_weights():
    weights = 1.0 / np.arange(1, len(ALPHABET) + 1) ** 0.8
    return weights / weights.sum()


def make_vocabulary(count, rng):
    chars = np.array(ALPHABET)
    p = char_weights()
    words = dict.fromkeys(ALPHABET)
    while len(words) < count:
        lengths = rng.integers(2, 5, size=count)
        picks = rng.choice(chars, size=(count, 4), p=p)
        for length, row in zip(lengths, picks):
            words["".join(row[:length])] = None
            if len(words) == count:
                break
    return list(words)


def write_files(folder, count, dim, seed=20240601):
    text = folder / f"vectors_{count}_{dim}.txt"
    binary = folder / f"vectors_{count}_{dim}.bin"
    if text.exists() and binary.exists():
        return text, binary
    rng = np.random.default_rng(seed)
    words = make_vocabulary(count, rng)
    vectors = rng.normal(size=(count, dim)).astype(np.float32)
    header = f"{count} {dim}\n".encode()
    row_format = " ".join(["%.6g"] * dim)
    with open(text, "wb") as out:
        out.write(header)
        for word, row in zip(words, vectors):
            out.write((word + " " + row_format % tuple(row.tolist()) + "\n").encode())
    with open(binary, "wb") as out:
        out.write(header)
        for word, row in zip(words, vectors):
            out.write(word.encode() + b" " + row.astype("<f4").tobytes() + b"\n")
    return text, binary


def unknown_words(count, vocabulary, seed=7):
    rng = np.random.default_rng(seed)
    known = set(vocabulary)
    chars = np.array(ALPHABET)
    p = char_weights()
    words = []
    while len(words) < count:
        lengths = rng.integers(2, 9, size=count)
        picks = rng.choice(chars, size=(count, 8), p=p)
        for length, row in zip(lengths, picks):
            word = "".join(row[:length])
            if word not in known:
                words.append(word)
                if len(words) == count:
                    break
    return words


def timed(func):
    """(wall seconds, CPU seconds of this process) of one run, the collector paused.

    On a shared, loaded machine the wall time mostly measures waiting for a
    core; the process's CPU time is the steadier figure, so both are kept.
    """
    gc.collect()
    gc.disable()
    try:
        wall, cpu = time.perf_counter(), time.process_time()
        func()
        return time.perf_counter() - wall, time.process_time() - cpu
    finally:
        gc.enable()


def best_of(pairs):
    return min(w for w, _ in pairs), min(c for _, c in pairs)


def peak_memory(func):
    gc.collect()
    tracemalloc.start()
    try:
        result = func()
        return tracemalloc.get_traced_memory()[1], result
    finally:
        tracemalloc.stop()


def gensim_construction(path, binary):
    store = KeyedVectors.load_word2vec_format(str(path), binary=binary)
    store.unit_normalize_all()
    return store


def bench_word2vec(native, baseline, words, repeat):
    sample = words[:2000]
    longer = 0
    for word in sample:
        got = native.word2vec(word)
        expected = baseline.word2vec(word)
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
        longer += any(len(g) > 1 and g in native.wv_from_text.key_to_index for g in native._compute_ngrams(word, 1, 3))
    print(f"  vectors checked against the baseline on {len(sample)} words; "
          f"{100 * longer / len(sample):.0f}% of them have a known longer n-gram")

    def run(model):
        word2vec = model.word2vec
        for word in words:
            word2vec(word)

    # Alternated, so that a change in the machine's load hits both sides alike.
    native_runs, base_runs = [], []
    for _ in range(repeat):
        native_runs.append(timed(lambda: run(native)))
        base_runs.append(timed(lambda: run(baseline)))
    per = 1e6 / len(words)
    for label, (t_native, t_base) in zip(["wall", "cpu"], zip(best_of(native_runs), best_of(base_runs))):
        print(f"  word2vec x{len(words)}, best of {repeat}, {label} time: native {t_native:.3f} s "
              f"({t_native * per:.2f} us/word), baseline {t_base:.3f} s ({t_base * per:.2f} us/word), "
              f"speed-up {t_base / t_native:.1f}x")


def path_matrix_mib(path, binary):
    with open(path, "rb") as source:
        count, dim = map(int, source.readline().split())
    return count * dim * 4 / (1024 * 1024)


def bench_construction(path, binary, repeat):
    form = "binary" if binary else "text"
    native_runs, gensim_runs = [], []
    for _ in range(repeat):
        native_runs.append(timed(lambda: Embedding(str(path), binary=binary)))
        gensim_runs.append(timed(lambda: gensim_construction(path, binary)))
    for label, (t_native, t_gensim) in zip(["wall", "cpu"], zip(best_of(native_runs), best_of(gensim_runs))):
        print(f"  construction ({form}), best of {repeat}, {label} time: native {t_native:.2f} s, "
              f"gensim load + unit_normalize_all {t_gensim:.2f} s, ratio {t_native / t_gensim:.3f}")
    peak_native, _ = peak_memory(lambda: Embedding(str(path), binary=binary))
    peak_gensim, _ = peak_memory(lambda: gensim_construction(path, binary))
    mib = 1024 * 1024
    print(f"  construction ({form}) peak traced memory: native {peak_native / mib:.0f} MiB, "
          f"gensim {peak_gensim / mib:.0f} MiB (the matrix itself: {path_matrix_mib(path, binary):.0f} MiB)")


# Run in a fresh process: loads one file one way and prints what it measured.
LOAD_CHILD = r"""
import hashlib, json, os, sys, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
from gensim.models import KeyedVectors
from qanto.nlp.common.embedding.embedding import Embedding
path, binary, side = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
def status(field):
    with open("/proc/self/status") as source:
        return next(int(line.split()[1]) for line in source if line.startswith(field + ":"))
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak (VmHWM) starts again from the present size
before = status("VmRSS")
wall, cpu = time.perf_counter(), time.process_time()
if side == "native":
    store = Embedding(path, binary=binary).wv_from_text
else:
    store = KeyedVectors.load_word2vec_format(path, binary=binary)
    store.unit_normalize_all()
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
peak = status("VmHWM") - before
digest = hashlib.sha256()
digest.update(repr(store.index_to_key).encode())
digest.update(repr(list(store.key_to_index.items())).encode())
digest.update(repr((store.next_index, sorted(store.expandos))).encode())
for values in store.expandos.values():
    digest.update(values.tobytes())
digest.update(store.vectors.tobytes())
digest.update(store.norms.tobytes())
print(json.dumps({"wall": wall, "cpu": cpu, "peak_kib": peak, "digest": digest.hexdigest()}))
"""


def load_in_child(path, binary, side):
    result = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(path), "1" if binary else "0", side],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def bench_load_sizes(folder, sizes, dim, repeat):
    print(f"loading at growing sizes ({dim} dimensions; each load in a fresh process, native and gensim in turns, "
          f"best of {repeat}):")
    print("  | form | words | file MB | native s (CPU) | gensim s (CPU) | gensim / native (CPU) | gensim / native (wall) "
          "| native peak MiB | gensim peak MiB | matrix MiB | stores equal |")
    print("  |---|---|---|---|---|---|---|---|---|---|---|")
    per_word = {}
    for count in sizes:
        text, binary = write_files(folder, count, dim)
        for path, is_binary in ((text, False), (binary, True)):
            runs = {"native": [], "gensim": []}
            for turn in range(repeat):
                for side in ("native", "gensim") if turn % 2 == 0 else ("gensim", "native"):
                    runs[side].append(load_in_child(path, is_binary, side))
            best = {side: min(results, key=lambda r: r["cpu"]) for side, results in runs.items()}
            wall = {side: min(r["wall"] for r in results) for side, results in runs.items()}
            digests = {r["digest"] for results in runs.values() for r in results}
            peak = {side: max(r["peak_kib"] for r in results) / 1024 for side, results in runs.items()}
            native, gensim = best["native"], best["gensim"]
            form = "binary" if is_binary else "text"
            per_word.setdefault(form, []).append((count, native["cpu"] / count))
            print(f"  | {form} | {count:,} | {os.path.getsize(path) / 1e6:.0f} "
                  f"| {native['wall']:.2f} ({native['cpu']:.2f}) | {gensim['wall']:.2f} ({gensim['cpu']:.2f}) "
                  f"| {gensim['cpu'] / native['cpu']:.1f}x | {wall['gensim'] / wall['native']:.1f}x "
                  f"| {peak['native']:.0f} | {peak['gensim']:.0f} "
                  f"| {count * dim * 4 / 2**20:.0f} | {'yes' if len(digests) == 1 else 'NO'} |", flush=True)
            if len(digests) != 1:
                sys.exit("the stores differ")
    for form, costs in per_word.items():
        smallest = costs[0][1]
        print(f"  native CPU per word, {form}, against {costs[0][0]:,} words: "
              + ", ".join(f"{count:,}: {cost / smallest:.2f}" for count, cost in costs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--words", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=300)
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--load-sizes", default="10000,100000,1000000",
                        help="word counts for the loading comparison, comma-separated (empty: skip it)")
    parser.add_argument("--load-dim", type=int, default=100)
    parser.add_argument("--load-repeat", type=int, default=3, help="rounds of the loading comparison")
    parser.add_argument("--skip-queries", action="store_true", help="only the loading comparison")
    parser.add_argument("--dir", type=Path, default=Path(tempfile.gettempdir()) / "qanto_bench_embedding")
    args = parser.parse_args()

    args.dir.mkdir(parents=True, exist_ok=True)
    sizes = [int(size) for size in args.load_sizes.split(",") if size]
    if args.skip_queries:
        bench_load_sizes(args.dir, sizes, args.load_dim, args.load_repeat)
        return
    start = time.perf_counter()
    text, binary = write_files(args.dir, args.words, args.dim)
    print(f"vector files: {args.words} words x {args.dim} dimensions "
          f"(text {os.path.getsize(text) / 1e6:.0f} MB, binary {os.path.getsize(binary) / 1e6:.0f} MB, "
          f"ready in {time.perf_counter() - start:.1f} s)")

    native = Embedding(str(binary), binary=True)
    baseline = embedding_baseline.Embedding(str(binary), binary=True)
    words = unknown_words(args.queries, list(native.wv_from_text.key_to_index))
    bench_word2vec(native, baseline, words, args.repeat)
    del native, baseline
    gc.collect()

    bench_construction(binary, True, args.repeat)
    bench_construction(text, False, args.repeat)
    if sizes:
        bench_load_sizes(args.dir, sizes, args.load_dim, args.load_repeat)


if __name__ == "__main__":
    main()
