"""Times the native Segmenter against jieba itself, side by side in one run.

Run: python bench/bench_segment.py [--baseline-chars N] [--cantoseg-chars N] [--rounds R]

The text is Debian's Chinese manual pages (package manpages-zh, every page
under /usr/share/man/zh_CN: prose mixed with commands, options and markup),
about 6 MB of UTF-8. Without that package the benchmark makes a text of the
same size from jieba's dictionary words (drawn by frequency), punctuation,
numbers and Latin words.

Measured:
  1. cut and tag, hmm on and off, over jieba's dictionary: Segmenter against
     jieba.Tokenizer().lcut and POSTokenizer().lcut; then full mode,
     cut_for_search and tokenize (default and search mode); every result is
     compared.
  2. The same over cantoseg's merged dictionary, on a share of the text
     (jieba's tagger is much slower there).
  3. Dictionary load, each in a fresh interpreter: Segmenter(path) (the first
     one also reads jieba's probability tables) against jieba's load from its
     own cache, with the peak memory each adds.
  4. Two threads against one, each segmenting its share of the text.
  5. load_userdict of a 100,000-word user dictionary (a third with a
     frequency, a third with a frequency and a tag, a third with neither, so
     that the frequency is suggested) into a loaded segmenter, against jieba's.
"""
import argparse
import glob
import gzip
import importlib.util
import logging
import os
import random
import subprocess
import sys
import threading
import time

import jieba
import jieba.posseg

from qanto.nlp.common.segment import Segmenter

jieba.setLogLevel(logging.WARNING)

JIEBA_DICT = os.path.join(os.path.dirname(jieba.__file__), "dict.txt")
CANTOSEG_DICT = os.path.join(importlib.util.find_spec("cantoseg").submodule_search_locations[0], "merged_dict.txt")
TARGET_BYTES = 5 * 1024 * 1024


def manual_pages():
    pages = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
    if not pages:
        return None
    return "".join(gzip.open(page).read().decode("utf-8", "replace") for page in pages)


def made_text(seed=11):
    rng = random.Random(seed)
    with open(JIEBA_DICT, encoding="utf-8") as lines:
        entries = [line.split(" ") for line in lines]
    words = [entry[0] for entry in entries]
    weights = [int(entry[1]) for entry in entries]
    punctuation = ["，", "。", "、", "；", "：", "！", "？", "“", "”", "\n"]
    parts, size = [], 0
    while size < TARGET_BYTES:
        for word in rng.choices(words, weights, k=1000):
            roll = rng.random()
            if roll < 0.1:
                word += rng.choice(punctuation)
            elif roll < 0.12:
                word = f" {rng.randint(0, 99999)}.{rng.randint(0, 99)}% "
            elif roll < 0.14:
                word = rng.choice([" Linux ", " Python3 ", " C++ ", " iPhone ", " TCP/IP "])
            parts.append(word)
            size += len(word.encode("utf-8"))
    return "".join(parts)


def timed(function, rounds=1):
    best = float("inf")
    result = None
    for _ in range(rounds):
        # The previous round's result is freed before the clock starts.
        result = None
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def compare(label, text, native, baseline, rounds):
    native_time, native_result = timed(lambda: native(text), rounds)
    baseline_time, baseline_result = timed(lambda: baseline(text))
    same = "same" if native_result == baseline_result else "DIFFERENT"
    rate = len(text) / native_time / 1e6
    print(f"  {label:<22} native {native_time:8.3f} s ({rate:6.2f} M chars/s)   jieba {baseline_time:8.2f} s"
          f"   x{baseline_time / native_time:7.1f}   {same}")


def segmenting(path, text, rounds, modes=True):
    segmenter = Segmenter(path)
    tokenizer = jieba.Tokenizer(path) if path else jieba.Tokenizer()
    tokenizer.initialize()
    tagger = jieba.posseg.POSTokenizer(tokenizer)
    for hmm in (True, False):
        compare(f"cut hmm={hmm}", text, lambda t: segmenter.cut(t, hmm), lambda t: tokenizer.lcut(t, HMM=hmm), rounds)
        compare(f"tag hmm={hmm}", text, lambda t: segmenter.tag(t, hmm),
                lambda t: [(p.word, p.flag) for p in tagger.lcut(t, HMM=hmm)], rounds)
    if not modes:
        return
    compare("cut full mode", text, lambda t: segmenter.cut(t, cut_all=True),
            lambda t: tokenizer.lcut(t, cut_all=True), rounds)
    compare("cut_for_search", text, segmenter.cut_for_search, tokenizer.lcut_for_search, rounds)
    compare("tokenize", text, segmenter.tokenize, lambda t: list(tokenizer.tokenize(t)), rounds)
    compare("tokenize search", text, lambda t: segmenter.tokenize(t, "search"),
            lambda t: list(tokenizer.tokenize(t, "search")), rounds)


def user_dictionary(path, words=100_000, seed=5):
    rng = random.Random(seed)
    lines = []
    for i in range(words):
        word = "".join(chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(rng.randint(2, 5)))
        kind = i % 3
        lines.append(word if kind == 0 else f"{word} {rng.randint(1, 5000)}" + (" nz" if kind == 2 else ""))
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def userdict_loading(text, rounds):
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "bench_segment_userdict.txt")
    user_dictionary(path)

    def native():
        segmenter = Segmenter()
        start = time.perf_counter()
        segmenter.load_userdict(path)
        return time.perf_counter() - start, segmenter

    def baseline():
        tokenizer = jieba.Tokenizer()
        tokenizer.initialize()
        start = time.perf_counter()
        tokenizer.load_userdict(path)
        return time.perf_counter() - start, tokenizer

    native_time, segmenter = min((native() for _ in range(rounds)), key=lambda run: run[0])
    baseline_time, tokenizer = baseline()
    sample = text[:200_000]
    same = "same" if segmenter.cut(sample) == tokenizer.lcut(sample) else "DIFFERENT"
    print(f"  100,000 words: native {native_time:.3f} s   jieba {baseline_time:.2f} s"
          f"   x{baseline_time / native_time:.1f}   cuts afterwards {same}")
    os.unlink(path)


LOAD_SCRIPT = r"""
import logging, sys, time
kind, path = sys.argv[1], sys.argv[2]
import jieba
jieba.setLogLevel(logging.WARNING)
from qanto.nlp.common.segment import Segmenter

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

if kind == "native-second":
    first = Segmenter(path)  # kept, so that the second cannot reuse its memory
base = peak()
start = time.perf_counter()
if kind == "jieba-cached":
    tokenizer = jieba.Tokenizer(path)
    tokenizer.initialize()
else:
    segmenter = Segmenter(path)
print(time.perf_counter() - start, peak() - base)
"""


def loading(path, label):
    # jieba writes its cache on the first load; the timed loads then read it.
    tokenizer = jieba.Tokenizer(path)
    tokenizer.initialize()
    figures = {}
    for kind in ("jieba-cached", "native-first", "native-second"):
        out = subprocess.run([sys.executable, "-c", LOAD_SCRIPT, kind, path], check=True, capture_output=True,
                             text=True).stdout.split()
        figures[kind] = (float(out[0]), int(out[1]) / 2**20)
    jieba_time, jieba_memory = figures["jieba-cached"]
    print(f"  {label}: jieba from its cache {jieba_time:.3f} s (+{jieba_memory:.0f} MiB peak)")
    for kind, words in (("native-first", "first Segmenter, with jieba's tables"),
                        ("native-second", "a further Segmenter")):
        seconds, memory = figures[kind]
        print(f"    {words:<38} {seconds:.3f} s (+{memory:.0f} MiB peak)   x{jieba_time / seconds:.1f} of jieba's speed")


def threads(text, rounds):
    segmenter = Segmenter()
    chunks = [text[i:i + 20000] for i in range(0, len(text), 20000)]

    def work(method, share):
        for chunk in share:
            method(chunk)

    for name in ("cut", "tag"):
        method = getattr(segmenter, name)
        one, _ = timed(lambda: work(method, chunks), rounds)

        def two_threads():
            workers = [threading.Thread(target=work, args=(method, chunks[k::2])) for k in range(2)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()

        two, _ = timed(two_threads, rounds)
        # CPU time above wall time shows the threads ran at once; at or below
        # it, the machine had no second core to give (or the lock was held).
        cpu = time.process_time()
        wall = time.perf_counter()
        two_threads()
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        print(f"  {name}: one thread {one:.3f} s, two threads {two:.3f} s   throughput x{one / two:.2f}"
              f"   (two threads: {cpu:.3f} s CPU in {wall:.3f} s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline-chars", type=int, default=0,
                        help="compare on this many characters only (default: the whole text)")
    parser.add_argument("--cantoseg-chars", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=3, help="native timings take the best of this many runs")
    args = parser.parse_args()

    text = manual_pages()
    source = "Debian manpages-zh, /usr/share/man/zh_CN"
    if text is None:
        text = made_text()
        source = "made from jieba's dictionary words"
    if args.baseline_chars:
        text = text[:args.baseline_chars]
    han = sum("\u4e00" <= ch <= "\u9fd5" for ch in text)
    print(f"text: {source}: {len(text.encode('utf-8')) / 2**20:.2f} MiB UTF-8, {len(text)} characters, "
          f"{han} Han")
    print(f"machine: {os.cpu_count()} cores, shared with other work while this ran")

    print("\njieba's dictionary, the whole text:")
    segmenting(None, text, args.rounds)
    share = text[:args.cantoseg_chars]
    print(f"\ncantoseg's merged dictionary, the first {len(share)} characters:")
    segmenting(CANTOSEG_DICT, share, args.rounds, modes=False)

    print("\ndictionary load, each in a fresh interpreter:")
    loading(JIEBA_DICT, "jieba's dictionary (349,046 lines)")
    loading(CANTOSEG_DICT, "cantoseg's merged dictionary")

    print("\ntwo threads against one, the whole text in 20,000-character pieces:")
    threads(text, args.rounds)

    print("\nload_userdict into a segmenter over jieba's dictionary:")
    userdict_loading(text, args.rounds)


if __name__ == "__main__":
    main()
