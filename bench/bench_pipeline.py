"""End to end over real Chinese text, side by side in one run.

Run: python bench/bench_pipeline.py [--lines N] [--rounds R]

The corpus is N non-empty lines (20,000 by default) of Debian's Chinese manual
pages (manpages-zh: /usr/share/man/zh_CN and zh_TW) and fortunes (fortunes-zh:
/usr/share/games/fortunes/chinese), a line of each in turn: commands and
markup mixed with prose, and prose. Without fortunes-zh the lines are all
manual pages, much shorter. Measured, CPU time of this process (best of R
rounds, the steps taking turns):
  1. Segmenter().tag over every line: the bare segmentation the rest builds on.
  2. Gleaner(NlpClient()).extract(line, [WORD, ENTITY, SENTENCE]) over every
     line, and the same with [CWS] alone: ratios to (1). Each result is let
     go once made, as the command line does; a last row keeps them all in a
     list, which adds the cycle collector's walks over them.
  3. `qanto-nlp extract --types WORD,ENTITY,SENTENCE FILE` and
     `python -m jieba -d ' ' FILE`, each a process from start to exit (child
     CPU time, user + system); the ratio of the two.
"""
import argparse
import glob
import gzip
import os
import resource
import subprocess
import sys
import tempfile
import time

from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.segment import Segmenter
from zelk.sdk import NlpClient


FORTUNES = "/usr/share/games/fortunes/chinese"


def manual_lines():
    for page in sorted(glob.glob("/usr/share/man/zh_CN/**/*.gz", recursive=True) +
                       glob.glob("/usr/share/man/zh_TW/**/*.gz", recursive=True)):
        for line in gzip.open(page).read().decode("utf-8", "replace").splitlines():
            if line.strip():
                yield line


def fortune_lines():
    if not os.path.exists(FORTUNES):
        return
    with open(FORTUNES, encoding="utf-8", errors="replace") as fortunes:
        for line in fortunes:
            line = line.rstrip("\n")
            if line.strip() and line.strip() != "%":  # % ends a fortune
                yield line


def corpus(count):
    sources = [manual_lines(), fortune_lines()]
    lines = []
    while sources and len(lines) < count:
        for source in list(sources):
            line = next(source, None)
            if line is None:
                sources.remove(source)
            elif len(lines) < count:
                lines.append(line)
    return lines


def drain(results):
    for _ in results:
        pass


def cpu_of(function):
    start = time.process_time()
    function()
    return time.process_time() - start


def child_cpu(command, stdin=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=stdin)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    lines = corpus(args.lines)
    size = sum(len(line.encode("utf-8")) + 1 for line in lines)
    kinds = "manual pages and fortunes" if os.path.exists(FORTUNES) else "manual pages (fortunes-zh is not installed)"
    print(f"corpus: {len(lines)} lines, {size / 1e6:.2f} MB, Debian's Chinese {kinds}")

    segmenter = Segmenter()
    gleaner = Gleaner(NlpClient())
    gleaner.extract(lines[0], [Types.WORD])  # loads the embedded backend's dictionary
    three = [Types.WORD, Types.ENTITY, Types.SENTENCE]
    # Each result is let go once made, as the command line does. Kept all at
    # once, 20,000 results are a million objects the interpreter's cycle
    # collector walks again and again: the last row shows what that adds.
    steps = {
        "Segmenter().tag": lambda: drain(segmenter.tag(line) for line in lines),
        "extract WORD,ENTITY,SENTENCE": lambda: drain(gleaner.extract(line, three) for line in lines),
        "extract CWS": lambda: drain(gleaner.extract(line, [Types.CWS]) for line in lines),
        "extract WORD,ENTITY,SENTENCE kept": lambda: [gleaner.extract(line, three) for line in lines],
    }
    best = {name: float("inf") for name in steps}
    for _ in range(args.rounds):
        for name, step in steps.items():
            best[name] = min(best[name], cpu_of(step))
    bare = best["Segmenter().tag"]
    for name, seconds in best.items():
        print(f"  {name:<35} {seconds:7.3f} s CPU   x{seconds / bare:5.2f} of the bare tag")

    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as out:
        out.write("\n".join(lines) + "\n")
        path = out.name
    try:
        commands = {
            "qanto-nlp extract": [sys.executable, "-m", "qanto.nlp.common", "extract", "--types",
                                  "WORD,ENTITY,SENTENCE", "--progress", "never", path],
            "python -m jieba -d ' '": [sys.executable, "-m", "jieba", "-q", "-d", " ", path],
        }
        processes = {name: float("inf") for name in commands}
        for _ in range(args.rounds):
            for name, command in commands.items():
                processes[name] = min(processes[name], child_cpu(command))
        ours, jiebas = processes["qanto-nlp extract"], processes["python -m jieba -d ' '"]
        print(f"  process start to exit: qanto-nlp extract {ours:.2f} s CPU, python -m jieba {jiebas:.2f} s CPU"
              f"   x{jiebas / ours:.2f}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
