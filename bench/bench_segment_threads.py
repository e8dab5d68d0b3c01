"""Two threads sharing one Segmenter against one thread, side by side in one run.

Run: python bench/bench_segment_threads.py [--chars N] [--rounds R] [--cores K]

The text is the lines of Debian's Chinese manual pages (manpages-zh, under
/usr/share/man/zh_CN) that hold Han characters, in file order, up to N
characters. The same work is timed, best of R rounds taken in turns, by one
thread and by two threads on one Segmenter, each taking every other item:
the lines one by one; the lines joined into texts of about 1,000 and 4,000
characters (either side of the length from which a walk lets the
interpreter lock go); and into 8 long texts. The ratio is the two threads'
time over the one thread's: below 1 is faster. The first rows time str.split
on the same items, a C function that keeps the interpreter lock: what two
threads that only take turns on the lock cost over one, the floor for a
segmenter's short lines. On a busy machine the times
say little; the voluntary context switches of the process during the two
threads' runs (mostly waits for the interpreter lock) are printed too, per
round. With --cores K the process is held to K processors: the interpreter
hands its lock from thread to thread every few milliseconds, and a thread
moved to another processor meets a cold cache there, which --cores 2 keeps
out of the figures.
"""
import os
import argparse
import resource
import sys
import threading
import time

from qanto.nlp.common.segment import Segmenter

from manual_pages import han_lines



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


def joined(lines, size):
    """The lines joined into texts of about `size` characters."""
    texts, current, length = [], [], 0
    for line in lines:
        current.append(line)
        length += len(line) + 1
        if length >= size:
            texts.append("\n".join(current))
            current, length = [], 0
    if current:
        texts.append("\n".join(current))
    return texts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chars", type=int, default=600_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", type=int, default=0, help="hold the process to this many processors")
    args = parser.parse_args()
    if args.cores:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cores])
    lines = han_lines(args.chars)
    step = (len(lines) + 7) // 8
    texts = ["\n".join(lines[i:i + step]) for i in range(0, len(lines), step)]
    segmenter = Segmenter()
    cases = {
        "lines": lines,
        "1,000-char texts": joined(lines, 1000),
        "4,000-char texts": joined(lines, 4000),
        "8 long texts": texts,
    }
    print(f"{sum(map(len, lines))} characters in {len(lines)} lines; best of {args.rounds}; "
          f"processors {sorted(os.sched_getaffinity(0))}, switch interval {sys.getswitchinterval() * 1000:g} ms")
    for method in ("str.split", "cut", "tag"):
        cut = str.split if method == "str.split" else getattr(segmenter, method)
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
            print(f"{method:9} {name:16} one thread {best['one']:.3f} s  two threads {best['two']:.3f} s  "
                  f"ratio {best['two'] / best['one']:.2f}  switches {switches // args.rounds}")


if __name__ == "__main__":
    main()
