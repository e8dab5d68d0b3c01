"""Throughput of qanto-nlp --jobs N against --jobs 1 on Chinese text.

Run: python bench/bench_cli_jobs.py [--command normalize] [--mb 10] [--jobs 2] [--repeat 3] [--fortunes]

The input is the decompressed text of the Chinese manual pages (Debian's
manpages-zh, under /usr/share/man/zh_CN and zh_TW), lines that are not UTF-8
left out, cut at a line to --mb megabytes; with --fortunes, the lines of
Debian's Chinese fortunes (fortunes-zh: /usr/share/games/fortunes, the %
between fortunes and empty lines left out) come first, longer lines of prose. Each round runs the command line
once with --jobs 1 and once with --jobs N, as a user does (process start to
exit, output to a file); the best wall time of each counts. The outputs must
be the same bytes. The CPU time of the processes is shown beside the wall
time: on a machine other work shares, the wall times say little without it.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--command", default="normalize", help="subcommand and its options, e.g. 'extract --types CWS'")
    parser.add_argument("--mb", type=float, default=10.0, help="input size in megabytes (default 10)")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes to compare with one (default 2)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best time of each counts (default 3)")
    parser.add_argument("--fortunes", action="store_true", help="Chinese fortunes first, then manual pages")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        source = work / "input.txt"
        size = make_input(source, int(args.mb * 1_000_000), args.fortunes)
        lines = source.read_bytes().count(b"\n")
        kind = "fortunes, then manual pages" if args.fortunes else "manual pages"
        print(f"input: {size:,} bytes, {lines:,} lines of Chinese {kind}")
        print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        base = [sys.executable, "-m", "qanto.nlp.common", *args.command.split(), str(source), "--progress", "never"]
        best = {}
        for round_ in range(args.repeat):
            for jobs in (1, args.jobs):
                wall, cpu = timed(base + ["--jobs", str(jobs)], work / f"out{jobs}.jsonl")
                print(f"  round {round_ + 1}, --jobs {jobs}: {wall:.2f} s wall, {cpu:.2f} s CPU")
                if jobs not in best or wall < best[jobs][0]:
                    best[jobs] = (wall, cpu)
        same = (work / "out1.jsonl").read_bytes() == (work / f"out{args.jobs}.jsonl").read_bytes()
        print(f"load average at end: {os.getloadavg()[0]:.2f}")
        print(f"outputs identical: {same}")
        for jobs, (wall, cpu) in best.items():
            print(f"best --jobs {jobs}: {wall:.2f} s ({size / wall / 1e6:.2f} MB/s), {cpu:.2f} s CPU")
        print(f"throughput ratio --jobs {args.jobs} / --jobs 1: {best[1][0] / best[args.jobs][0]:.2f}x")
        if not same:
            sys.exit("the outputs differ")


if __name__ == "__main__":
    main()
