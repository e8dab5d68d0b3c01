"""The Segmenter against jieba's native ports and jieba itself, line by line, side by side in one run.

Run: python bench/bench_segment_peers.py [--chars N] [--rounds R] [--runs K]

The text is the lines of Debian's Chinese manual pages (manpages-zh, under
/usr/share/man/zh_CN) that hold Han characters: pages in sorted path order,
lines in file order, up to N characters (600,000 by default). Every call is
given one line, with the cyclic collector as it is by default, and the
results of a pass over the lines are kept, as a program that collects them
keeps them.

For each call (cut, cut(HMM=False), cut_for_search, tag, tokenize) the sides
are this project's Segmenter, its jieba-style module functions (the lists:
lcut, posseg.lcut; the generators cut, cut_for_search, tokenize, posseg.cut
consumed into lists), a bare Python generator over the Segmenter's lists
(`yield from segmenter.cut(line)`: what any generator costs), and rjieba, jieba_fast_dat, jieba_fast and jieba
(their module functions). Each side's time is the best of R passes, the sides
taken in turns within each round. Every side's results are compared with
jieba's: a port's are marked = or ≠; this project's must be equal, or the run
stops. A port that is not installed is named and left out
(pip install rjieba jieba_fast_dat jieba_fast).

Printed: per run, each side's time and, for the ports, the port's time over
the Segmenter's; for the module functions and the bare generator, their
time over the Segmenter's.
With --runs K the whole comparison runs K times and the median of the K
ratios is printed at the end.
"""
import argparse
import gc
import importlib
import logging
import os
import statistics
import sys
import time

import jieba
import jieba.posseg

import qanto.nlp.common.segment as ours
import qanto.nlp.common.segment.posseg as ours_posseg
from qanto.nlp.common.segment import Segmenter

from manual_pages import han_lines

CALLS = ("cut", "cut(HMM=False)", "cut_for_search", "tag", "tokenize")
PORTS = ("rjieba", "jieba_fast_dat", "jieba_fast")


def pairs(words):
    """posseg's pair objects as (word, flag) tuples, for comparison."""
    return [(p.word, p.flag) for p in words]


def jieba_like(module, posseg):
    """The calls of a package with jieba's module functions."""
    return {
        "cut": module.lcut,
        "cut(HMM=False)": lambda line: module.lcut(line, HMM=False),
        "cut_for_search": module.lcut_for_search,
        "tag": posseg.lcut,
        "tokenize": lambda line: list(module.tokenize(line)),
    }


def our_sides():
    segmenter = Segmenter()
    cut, cut_for_search, tokenize = ours.cut, ours.cut_for_search, ours.tokenize
    generators = {
        "cut": lambda line: list(cut(line)),
        "cut(HMM=False)": lambda line: list(cut(line, HMM=False)),
        "cut_for_search": lambda line: list(cut_for_search(line)),
        "tag": lambda line: list(ours_posseg.cut(line)),
        "tokenize": lambda line: list(tokenize(line)),
    }
    lists = jieba_like(ours, ours_posseg)
    del lists["tokenize"]  # the module's tokenize is a generator only

    def bare(method, *args):
        yield from method(*args)

    # What any Python generator over the Segmenter's lists costs, the floor of
    # the module's generators (tag's gives the tuples, not jieba's pairs).
    bare_generators = {
        "cut": lambda line: list(bare(segmenter.cut, line)),
        "cut(HMM=False)": lambda line: list(bare(segmenter.cut, line, False)),
        "cut_for_search": lambda line: list(bare(segmenter.cut_for_search, line)),
        "tag": lambda line: list(bare(segmenter.tag, line)),
        "tokenize": lambda line: list(bare(segmenter.tokenize, line)),
    }
    return {
        "Segmenter": {
            "cut": segmenter.cut,
            "cut(HMM=False)": lambda line: segmenter.cut(line, False),
            "cut_for_search": segmenter.cut_for_search,
            "tag": segmenter.tag,
            "tokenize": segmenter.tokenize,
        },
        "module lists": lists,
        "module generators": generators,
        "bare generator": bare_generators,
    }


def port_sides():
    sides, missing = {}, []
    for name in PORTS:
        try:
            module = importlib.import_module(name)
        except ImportError:
            missing.append(name)
            continue
        if name == "rjieba":
            sides[name] = {
                "cut": module.cut,
                "cut(HMM=False)": lambda line, cut=module.cut: cut(line, False),
                "cut_for_search": module.cut_for_search,
                "tag": module.tag,
                "tokenize": module.tokenize,
            }
        else:
            module.setLogLevel(logging.WARNING)
            sides[name] = jieba_like(module, importlib.import_module(name + ".posseg"))
    return sides, missing


def comparable(call, result):
    """A pass's results in the form jieba's compare with: tags as tuples."""
    if call != "tag":
        return result
    return [line if not line or type(line[0]) is tuple else pairs(line) for line in result]


def one_pass(function, lines):
    return [function(line) for line in lines]


def compare_call(call, sides, lines, rounds):
    """Each side's best time over `rounds` passes taken in turns, and its results."""
    best = {name: float("inf") for name in sides}
    results = {}
    for _ in range(rounds):
        for name, calls in sides.items():
            # The previous pass's results are freed before the clock starts.
            results[name] = None
            gc.collect()
            start = time.perf_counter()
            results[name] = one_pass(calls[call], lines)
            best[name] = min(best[name], time.perf_counter() - start)
    return best, {name: comparable(call, result) for name, result in results.items()}


def run(sides, lines, rounds):
    """{call: {side: (seconds, equal to jieba)}}; stops if one of this project's sides differs from jieba."""
    figures = {}
    for call in CALLS:
        present = {name: calls for name, calls in sides.items() if call in calls}
        best, results = compare_call(call, present, lines, rounds)
        expected = results["jieba"]
        figures[call] = {name: (best[name], results[name] == expected) for name in present}
        for name in ("Segmenter", "module lists", "module generators"):
            if name in present and not figures[call][name][1]:
                first = next(i for i, (a, b) in enumerate(zip(results[name], expected)) if a != b)
                sys.exit(f"{call}: this project's {name} differs from jieba on line {first}: {lines[first]!r}\n"
                         f"  ours  {results[name][first]}\n  jieba {expected[first]}")
    return figures


# This project's sides besides the Segmenter, timed over it.
OURS_OTHERS = ("module lists", "module generators", "bare generator")


def mark(equal):
    return "=" if equal else "≠"


def print_run(figures, ports):
    columns = ["Segmenter", *ports, "jieba"]
    print("| call | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for call, by_side in figures.items():
        ours_time = by_side["Segmenter"][0]
        cells = [f"{ours_time:.4f} s {mark(by_side['Segmenter'][1])}"]
        for name in columns[1:]:
            seconds, equal = by_side[name]
            cells.append(f"{seconds:.4f} s {seconds / ours_time:5.2f}x {mark(equal)}")
        print(f"| `{call}` | " + " | ".join(cells) + " |")
    print("\nthis project's module functions, time over the Segmenter's:")
    print("| call | module lists | module generators | bare generator |")
    print("|---|---|---|---|")
    for call, by_side in figures.items():
        ours_time = by_side["Segmenter"][0]
        cells = []
        for name in OURS_OTHERS:
            if name in by_side:
                seconds = by_side[name][0]
                cells.append(f"{seconds:.4f} s {seconds / ours_time:4.2f}x")
            else:
                cells.append("-")
        print(f"| `{call}` | " + " | ".join(cells) + " |")


def print_medians(runs, ports):
    columns = [*ports, "jieba", *OURS_OTHERS]
    print(f"\nmedian of {len(runs)} runs: a port's time over the Segmenter's "
          "(and the module functions' over the Segmenter's):")
    print("| call | Segmenter | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 2) + "|")
    for call in CALLS:
        ours_times = [figures[call]["Segmenter"][0] for figures in runs]
        cells = [f"{statistics.median(ours_times):.4f} s"]
        for name in columns:
            if name not in runs[0][call]:
                cells.append("-")
                continue
            ratio = statistics.median(figures[call][name][0] / figures[call]["Segmenter"][0] for figures in runs)
            equal = all(figures[call][name][1] for figures in runs)
            cells.append(f"{ratio:.2f}x" + ("" if name in OURS_OTHERS else f" {mark(equal)}"))
        print(f"| `{call}` | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chars", type=int, default=600_000)
    parser.add_argument("--rounds", type=int, default=5, help="passes per side; the best is taken")
    parser.add_argument("--runs", type=int, default=1, help="whole comparisons; the median ratio is printed")
    args = parser.parse_args()

    jieba.setLogLevel(logging.WARNING)
    lines = han_lines(args.chars, through_limit=False)
    sides = our_sides()
    port_calls, missing = port_sides()
    sides.update(port_calls)
    sides["jieba"] = jieba_like(jieba, jieba.posseg)
    ports = [name for name in PORTS if name in port_calls]

    # Every side loads its dictionary before the clock runs.
    for calls in sides.values():
        for function in calls.values():
            function(lines[0])

    print(f"{sum(map(len, lines))} characters in {len(lines)} lines, one line per call; best of {args.rounds}, "
          f"sides in turns; CPython {sys.version.split()[0]}, collector {'on' if gc.isenabled() else 'off'}; "
          f"load average {os.getloadavg()[0]:.1f}")
    if missing:
        print("not installed, left out: " + ", ".join(missing))
    runs = []
    for number in range(1, args.runs + 1):
        figures = run(sides, lines, args.rounds)
        runs.append(figures)
        print(f"\nrun {number} of {args.runs} (load average {os.getloadavg()[0]:.1f}):")
        print_run(figures, ports)
    if args.runs > 1:
        print_medians(runs, ports)


if __name__ == "__main__":
    main()
