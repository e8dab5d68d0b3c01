"""The drop-in module's parallel mode and its generators, side by side in one run.

Run: python bench/bench_segment_parallel.py [--part parallel|generators|both]
                                             [--megabytes M] [--chars N] [--rounds R] [--cores A,B]

The texts are Debian's Chinese manual pages (manpages-zh, under
/usr/share/man/zh_CN), in file order.

parallel: M megabytes (UTF-8) of the pages, whole, given at once to the
  module-level lcut, cut (its generator drained into a list) and
  cut_for_search, one process as it is and after enable_parallel(2). The
  process is pinned to two cores first (the two least busy in a short sample
  of /proc/stat, or --cores), so that "two cores" holds on a larger machine.
  Each call's best of R rounds, the two sides taken in turns; the ratio is the
  one process's time over the parallel mode's (above 1 is faster), and both
  sides' words are compared. Last, for comparison, lcut's runs of lines cut
  in two forked processes instead (jieba's way), their words sent back.

generators: the pages' lines that hold Han characters, up to N characters,
  one line per call: list() of each module-level generator (cut, cut with
  HMM off, cut_for_search, tokenize, posseg.cut) and of a Tokenizer's cut,
  against the Segmenter call that gives the same list (posseg.cut against
  Segmenter.tag); lcut against Segmenter.cut too. For scale, the same line by
  line for the plainest generator there is (one that yields the Segmenter's
  list word by word, and, for posseg, one that makes jieba's pair of each
  (word, flag)). Best of R rounds, in turns; the ratio is the module's time
  over the Segmenter's, and every result is compared.
"""
import argparse
import multiprocessing
import os
import re
import time

import qanto.nlp.common.segment as jieba
import qanto.nlp.common.segment.posseg as pseg

from manual_pages import han_lines, pages


def text_of(megabytes):
    limit = int(megabytes * 1_000_000)
    lines, size = [], 0
    for page in pages():
        for line in page.splitlines(True):
            lines.append(line)
            size += len(line.encode("utf-8"))
            if size >= limit:
                return "".join(lines)
    return "".join(lines)


def busy_ticks():
    with open("/proc/stat") as stat:
        rows = [row.split() for row in stat if re.match(r"cpu\d", row)]
    # user nice system idle iowait irq softirq steal: all but idle and iowait.
    return {int(row[0][3:]): sum(map(int, row[1:4])) + sum(map(int, row[6:9])) for row in rows}


def quietest_cores(count=2, sample=0.5):
    allowed = os.sched_getaffinity(0)
    before = busy_ticks()
    time.sleep(sample)
    after = busy_ticks()
    return sorted(sorted(allowed, key=lambda core: after.get(core, 0) - before.get(core, 0))[:count])


def best_in_turns(sides, rounds):
    """{name: (best seconds, last result)} of each side's call, the sides taken in turns."""
    best = {name: float("inf") for name in sides}
    results = {}
    for _ in range(rounds):
        for name, (prepare, call) in sides.items():
            prepare()
            begin = time.perf_counter()
            results[name] = call()
            best[name] = min(best[name], time.perf_counter() - begin)
    return {name: (best[name], results[name]) for name in sides}


def parallel(args):
    cores = [int(core) for core in args.cores.split(",")] if args.cores else quietest_cores()
    os.sched_setaffinity(0, cores)
    text = text_of(args.megabytes)
    jieba.setLogLevel(60)
    jieba.initialize()
    print(f"parallel mode: {len(text.encode('utf-8')) / 1e6:.1f} MB, {len(text)} characters, on cores {cores}; "
          f"best of {args.rounds}, in turns")
    calls = {
        "lcut": lambda: jieba.lcut(text),
        "list(cut)": lambda: list(jieba.cut(text)),
        "list(cut(HMM=False))": lambda: list(jieba.cut(text, HMM=False)),
        "list(cut_for_search)": lambda: list(jieba.cut_for_search(text)),
    }
    print(f"{'call':24} {'one process':>12} {'parallel(2)':>12} {'ratio':>7}  equal")
    for name, call in calls.items():
        timed = best_in_turns({"one": (jieba.disable_parallel, call),
                               "parallel": (lambda: jieba.enable_parallel(2), call)}, args.rounds)
        jieba.disable_parallel()
        (one, words), (two, parallel_words) = timed["one"], timed["parallel"]
        print(f"{name:24} {one:11.3f}s {two:11.3f}s {one / two:6.2f}x  {words == parallel_words}")
    # The other way the parallel mode could go, jieba's: forked processes, the
    # same runs of lines, each run's words sent back pickled.
    segmenter = jieba.dt._ready()
    jieba.enable_parallel(2)
    runs = jieba._runs(text)
    jieba.disable_parallel()
    with multiprocessing.get_context("fork").Pool(2, initializer=_keep_segmenter, initargs=(segmenter,)) as pool:
        pool.map(_cut_run, ["热身"] * 2)

        def processes():
            words = []
            for part in pool.map(_cut_run, runs, chunksize=1):
                words += part
            return words

        timed = best_in_turns({"one": (jieba.disable_parallel, calls["lcut"]),
                               "processes": (lambda: None, processes)}, args.rounds)
    (one, words), (two, forked_words) = timed["one"], timed["processes"]
    print(f"{'lcut, 2 forked processes':24} {one:11.3f}s {two:11.3f}s {one / two:6.2f}x  {words == forked_words}")


_forked_segmenter = None


def _keep_segmenter(segmenter):
    global _forked_segmenter
    _forked_segmenter = segmenter


def _cut_run(run):
    return _forked_segmenter.cut(run)


def plain_generator(walk):
    def generator(line):
        for word in walk(line):
            yield word
    return generator


def pair_generator(walk):
    pair = pseg.pair

    def generator(line):
        for word, flag in walk(line):
            yield pair(word, flag)
    return generator


def generators(args):
    lines = han_lines(args.chars)
    jieba.setLogLevel(60)
    jieba.disable_parallel()
    segmenter = jieba.dt._ready()
    tokenizer = jieba.Tokenizer()
    tokenizer.initialize()
    plain = plain_generator(segmenter.cut)
    pairs = pair_generator(segmenter.tag)
    native_tag = segmenter.tag
    cases = [
        ("cut", lambda line: list(jieba.cut(line)), segmenter.cut),
        ("cut(HMM=False)", lambda line: list(jieba.cut(line, HMM=False)), lambda line: segmenter.cut(line, False)),
        ("cut_for_search", lambda line: list(jieba.cut_for_search(line)), segmenter.cut_for_search),
        ("tokenize", lambda line: list(jieba.tokenize(line)), segmenter.tokenize),
        ("Tokenizer().cut", lambda line: list(tokenizer.cut(line)), segmenter.cut),
        ("lcut", jieba.lcut, segmenter.cut),
        ("posseg.cut", lambda line: list(pseg.cut(line)), native_tag),
        ("plain generator", lambda line: list(plain(line)), segmenter.cut),
        ("pair generator", lambda line: list(pairs(line)), native_tag),
    ]
    print(f"generators: {sum(map(len, lines))} characters in {len(lines)} lines, one line per call; "
          f"best of {args.rounds}, in turns")
    print(f"{'call':18} {'module':>9} {'Segmenter':>10} {'ratio':>7}  equal")

    def each_line(call):
        def run():
            for line in lines:
                call(line)
        return run

    def same(ours, native):
        # Compared apart from the timing: results kept through a timed run
        # would be the collector's work too.
        for line in lines:
            words = [tuple(word) if isinstance(word, pseg.pair) else word for word in ours(line)]
            if words != native(line):
                return False
        return True

    for name, ours, native in cases:
        timed = best_in_turns({"module": (lambda: None, each_line(ours)),
                               "native": (lambda: None, each_line(native))}, args.rounds)
        mine, theirs = timed["module"][0], timed["native"][0]
        print(f"{name:18} {mine:8.3f}s {theirs:9.3f}s {mine / theirs:6.2f}x  {same(ours, native)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["parallel", "generators", "both"], default="both")
    parser.add_argument("--megabytes", type=float, default=5)
    parser.add_argument("--chars", type=int, default=600_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", help="two cores to pin the process to, as A,B")
    args = parser.parse_args()
    if args.part in ("generators", "both"):
        generators(args)
    if args.part in ("parallel", "both"):
        parallel(args)


if __name__ == "__main__":
    main()
