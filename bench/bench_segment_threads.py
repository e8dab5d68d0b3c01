"""Two threads sharing one Segmenter against one thread, side by side in one run.

Run: python bench/bench_segment_threads.py [--chars N] [--rounds R]

The text is the lines of Debian's Chinese manual pages (manpages-zh, under
/usr/share/man/zh_CN) that hold Han characters, in file order, up to N
characters. The same work is timed three ways, best of R rounds taken in
turns: one thread cutting every line; two threads on one Segmenter, each
cutting half of the lines; and, for long texts, the lines joined into 8
texts, cut by one thread and by two. The ratio is the two threads' time over
the one thread's: below 1 is faster. On a busy machine the times say little;
the voluntary context switches of the process during the two threads' runs
(mostly waits for the interpreter lock) are printed too, per round.
"""
import argparse
import glob
import gzip
import re
import resource
import sys
import threading
import time

from qanto.nlp.common.segment import Segmenter

HAN = re.compile("[\u4e00-\u9fd5]")


def manual_lines(chars):
    pages = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
    if not pages:
        sys.exit("no Chinese manual pages: apt-get install manpages-zh")
    lines, total = [], 0
    for page in pages:
        for line in gzip.open(page).read().decode("utf-8", "replace").splitlines():
            if HAN.search(line):
                lines.append(line)
                total += len(line)
                if total >= chars:
                    return lines
    return lines


def one_thread(cut, items):
    for item in items:
        cut(item)


def two_threads(cut, items):
    halves = [items[0::2], items[1::2]]
    threads = [threading.Thread(target=one_thread, args=(cut, half)) for half in halves]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chars", type=int, default=600_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    lines = manual_lines(args.chars)
    step = (len(lines) + 7) // 8
    texts = ["\n".join(lines[i:i + step]) for i in range(0, len(lines), step)]
    segmenter = Segmenter()
    cases = {
        "lines": lines,
        "8 long texts": texts,
    }
    print(f"{sum(map(len, lines))} characters in {len(lines)} lines; best of {args.rounds}")
    for method in ("cut", "tag"):
        cut = getattr(segmenter, method)
        for name, items in cases.items():
            best = {"one": float("inf"), "two": float("inf")}
            switches = 0
            for _ in range(args.rounds):
                for label, run in (("one", one_thread), ("two", two_threads)):
                    before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
                    begin = time.perf_counter()
                    run(cut, items)
                    best[label] = min(best[label], time.perf_counter() - begin)
                    if label == "two":
                        switches += resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before
            print(f"{method:4} {name:13} one thread {best['one']:.3f} s  two threads {best['two']:.3f} s  "
                  f"ratio {best['two'] / best['one']:.2f}  switches {switches // args.rounds}")


if __name__ == "__main__":
    main()
