"""Throughput of qanto-nlp --jobs N against --jobs 1 on Chinese text.

Run: python bench/bench_cli_jobs.py [--command normalize] [--mb 10] [--jobs 2] [--repeat 3] [--fortunes]
     python bench/bench_cli_jobs.py --every [--every-mb 1.1] [--jobs 2] [--repeat 3]

The input is the decompressed text of the Chinese manual pages (Debian's
manpages-zh, under /usr/share/man/zh_CN and zh_TW), lines that are not UTF-8
left out, cut at a line to --mb megabytes; with --fortunes, the lines of
Debian's Chinese fortunes (fortunes-zh: /usr/share/games/fortunes, the %
between fortunes and empty lines left out) come first, longer lines of prose. Each round runs the command line
once with --jobs 1 and once with --jobs N, as a user does (process start to
exit, output to a file); the best wall time of each counts. The outputs must
be the same bytes. The CPU time of the processes is shown beside the wall
time: on a machine other work shares, the wall times say little without it.

--every measures, in one run, extract on both corpora (5.4 MB with the
fortunes first, 10 MB of manual pages) and then every subcommand on
--every-mb megabytes of manual pages (english on as many bytes of English
feature sets made of their Latin words; match with 20,000 words of jieba's
dictionary; vectors with a file of 2,000 of the pages' words, on lines of those words), the rounds of
each case taken in turns, and ends with a table of the ratios.
"""
import argparse
import gzip
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

MAN = [pathlib.Path("/usr/share/man/zh_CN"), pathlib.Path("/usr/share/man/zh_TW")]
FORTUNES = [pathlib.Path("/usr/share/games/fortunes") / name for name in ("chinese", "tang300", "song100")]


def fortune_texts():
    if not FORTUNES[0].exists():
        sys.exit("no Chinese fortunes: apt-get install fortunes-zh")
    for path in FORTUNES:
        yield b"".join(line for line in path.read_bytes().splitlines(keepends=True)
                       if line.strip() and line.strip() != b"%")


def manual_texts():
    pages = sorted(p for root in MAN if root.is_dir() for p in root.rglob("*.gz"))
    if not pages:
        sys.exit("no Chinese manual pages: apt-get install manpages-zh")
    for page in pages:
        try:
            yield gzip.decompress(page.read_bytes())
        except (OSError, EOFError):
            continue


def make_input(path, size, fortunes):
    import itertools

    texts = itertools.chain(fortune_texts(), manual_texts()) if fortunes else manual_texts()
    written = 0
    with open(path, "wb") as out:
        for data in texts:
            for line in data.splitlines(keepends=True):
                try:
                    line.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                if not line.endswith(b"\n"):
                    line += b"\n"
                if written + len(line) > size:
                    return written
                out.write(line)
                written += len(line)
    return written


def timed(command, out_path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(out_path, "wb") as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def measure(command, source, jobs, repeat, work, show=True):
    """Best (wall, CPU) of --jobs 1 and of --jobs `jobs` over `repeat` rounds taken in turns, and
    whether the outputs are the same bytes."""
    # The input right after the subcommand: segment's -p and -d take the word after them when it is not an option.
    base = [sys.executable, "-m", "qanto.nlp.common", command[0], str(source), *command[1:], "--progress", "never"]
    best = {}
    for round_ in range(repeat):
        for count in (1, jobs):
            wall, cpu = timed(base + ["--jobs", str(count)], work / f"out{count}.jsonl")
            if show:
                print(f"  round {round_ + 1}, --jobs {count}: {wall:.2f} s wall, {cpu:.2f} s CPU")
            if count not in best or wall < best[count][0]:
                best[count] = (wall, cpu)
    same = (work / "out1.jsonl").read_bytes() == (work / f"out{jobs}.jsonl").read_bytes()
    return best, same


def single(args, work):
    source = work / "input.txt"
    size = make_input(source, int(args.mb * 1_000_000), args.fortunes)
    lines = source.read_bytes().count(b"\n")
    kind = "fortunes, then manual pages" if args.fortunes else "manual pages"
    print(f"input: {size:,} bytes, {lines:,} lines of Chinese {kind}")
    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    best, same = measure(args.command.split(), source, args.jobs, args.repeat, work)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    print(f"outputs identical: {same}")
    for jobs, (wall, cpu) in best.items():
        print(f"best --jobs {jobs}: {wall:.2f} s ({size / wall / 1e6:.2f} MB/s), {cpu:.2f} s CPU")
    print(f"throughput ratio --jobs {args.jobs} / --jobs 1: {best[1][0] / best[args.jobs][0]:.2f}x")
    if not same:
        sys.exit("the outputs differ")


def english_input(path, size):
    """English feature sets as JSON lines, made of the Latin words of the manual pages."""
    import json
    import re

    written = 0
    with open(path, "wb") as out:
        for data in manual_texts():
            for text in data.decode("utf-8", "replace").splitlines():
                words = [{"id": number, "text": found.group(), "offset": found.start(), "length": len(found.group()),
                          "pos": "NN", "lemma": found.group().lower()}
                         for number, found in enumerate(re.finditer(r"[A-Za-z]+", text))]
                if not words:
                    continue
                line = json.dumps({"words": words, "text": text}, ensure_ascii=False).encode("utf-8") + b"\n"
                if written + len(line) > size:
                    return written
                out.write(line)
                written += len(line)
    return written


def dictionary_words(path, count):
    import importlib.util

    jieba = pathlib.Path(importlib.util.find_spec("jieba").origin).with_name("dict.txt")
    with open(jieba, encoding="utf-8") as lines, open(path, "w", encoding="utf-8") as out:
        for _, line in zip(range(count), lines):
            out.write(line.split(" ")[0] + "\n")


def vectors_files(path, words_path, source, count, size, dimensions=50):
    """A word2vec text file of `count` words of `source`, and `size` bytes of lines of those words."""
    import random

    rng = random.Random(7)
    words = []
    seen = set()
    for word in source.read_text(encoding="utf-8").split():
        if word not in seen:
            seen.add(word)
            words.append(word)
        if len(words) == count:
            break
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{len(words)} {dimensions}\n")
        for word in words:
            out.write(word + " " + " ".join(f"{rng.uniform(-1, 1):.5f}" for _ in range(dimensions)) + "\n")
    written = 0
    with open(words_path, "wb") as out:
        while written < size:
            line = (" ".join(rng.choice(words) for _ in range(10)) + "\n").encode("utf-8")
            out.write(line)
            written += len(line)


def every(args, work):
    manual = work / "manual.txt"
    fortunes = work / "fortunes.txt"
    small = work / "small.txt"
    english = work / "english.jsonl"
    make_input(fortunes, 5_400_000, True)
    make_input(manual, 10_000_000, False)
    make_input(small, int(args.every_mb * 1_000_000), False)
    english_input(english, int(args.every_mb * 1_000_000))
    dictionary_words(work / "words.txt", 20_000)
    vectors_files(work / "vectors.txt", work / "vector-words.txt", small, 2_000, int(args.every_mb * 1_000_000))
    extract = ["extract", "--types", "WORD,ENTITY,SENTENCE"]
    cases = [
        (extract, fortunes), (extract, manual),
        (["normalize"], small), (["split"], small), (extract, small),
        (["match", "--dict", str(work / "words.txt")], small), (["translate"], small),
        (["vectors", "--file", str(work / "vectors.txt")], work / "vector-words.txt"), (["english"], english),
        (["segment"], small), (["segment", "-p"], small), (["keywords"], small), (["keywords", "--textrank"], small),
    ]
    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    rows = []
    for command, source in cases:
        label = " ".join(part if not part.startswith(str(work)) else pathlib.Path(part).name for part in command)
        size = source.stat().st_size
        best, same = measure(command, source, args.jobs, args.repeat, work, show=False)
        ratio = best[1][0] / best[args.jobs][0]
        rows.append((label, source.name, size, best, ratio, same))
        print(f"{label} on {source.name} ({size / 1e6:.1f} MB): --jobs 1 {best[1][0]:.2f} s, "
              f"--jobs {args.jobs} {best[args.jobs][0]:.2f} s: {ratio:.2f}x, identical: {same}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    print()
    print(f"{'command':40} {'input':15} {'MB':>5} {'1 job s':>8} {'CPU':>6} {f'{args.jobs} jobs s':>9} {'CPU':>6} "
          f"{'ratio':>6}  same")
    for label, name, size, best, ratio, same in rows:
        print(f"{label:40} {name:15} {size / 1e6:5.1f} {best[1][0]:8.2f} {best[1][1]:6.2f} "
              f"{best[args.jobs][0]:9.2f} {best[args.jobs][1]:6.2f} {ratio:5.2f}x  {same}")
    if not all(same for *_, same in rows):
        sys.exit("the outputs differ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--command", default="normalize", help="subcommand and its options, e.g. 'extract --types CWS'")
    parser.add_argument("--mb", type=float, default=10.0, help="input size in megabytes (default 10)")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes to compare with one (default 2)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best time of each counts (default 3)")
    parser.add_argument("--fortunes", action="store_true", help="Chinese fortunes first, then manual pages")
    parser.add_argument("--every", action="store_true",
                        help="extract on both corpora, then every subcommand on --every-mb megabytes")
    parser.add_argument("--every-mb", type=float, default=1.1,
                        help="input size of each subcommand with --every (default 1.1)")
    args = parser.parse_args()
    if args.every and not FORTUNES[0].exists():
        sys.exit("no Chinese fortunes: apt-get install fortunes-zh")

    with tempfile.TemporaryDirectory() as work:
        (every if args.every else single)(args, pathlib.Path(work))


if __name__ == "__main__":
    main()
