"""qanto-nlp segment against python -m jieba, end to end, on the same file.

Run: python bench/bench_cli_segment.py [--mb 5] [--rounds 3] [--options '' '-p' ...]

The input is the decompressed text of Debian's Chinese manual pages (manpages-zh,
under /usr/share/man/zh_CN), lines that are not UTF-8 left out (jieba's command
line stops at the first), cut at a line to --mb megabytes. For each set of
options, each round runs both commands once, taking turns at going first, as a
user runs them: process start to exit, the input a named file, the output to a
file. The outputs must be the same bytes. Both wall time and the CPU time of the
child (user + sys, from wait4) are shown, best of the rounds: the machine may be
shared, and the wall times say little without the CPU times.
"""
import argparse
import gzip
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import time

MAN = pathlib.Path("/usr/share/man/zh_CN")


def make_input(path, size):
    pages = sorted(MAN.rglob("*.gz")) if MAN.is_dir() else []
    if not pages:
        sys.exit("no Chinese manual pages: apt-get install manpages-zh")
    written = 0
    with open(path, "wb") as out:
        while True:  # around again if the pages are fewer than the size asked for
            before = written
            for page in pages:
                try:
                    data = gzip.decompress(page.read_bytes())
                except (OSError, EOFError):
                    continue
                for line in data.splitlines(keepends=True):
                    try:
                        line.decode("utf-8")
                    except UnicodeDecodeError:
                        continue
                    if written + len(line) > size:
                        return written
                    out.write(line)
                    written += len(line)
            if written == before:
                return written


def timed(command, out_path):
    """(wall seconds, CPU seconds of the child) of one run, its output in out_path."""
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{shlex.join(command)} exited with {process.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mb", type=float, default=5.0, help="input size in megabytes (default 5)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each; the best counts (default 3)")
    parser.add_argument("--options", nargs="*", default=["", "-p"],
                        help="option sets to compare, each one argument (default: '' and '-p')")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        source = work / "input.txt"
        size = make_input(source, int(args.mb * 1_000_000))
        lines = source.read_bytes().count(b"\n")
        print(f"input: {size:,} bytes, {lines:,} lines of Chinese manual pages")
        print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        commands = {
            "jieba": [sys.executable, "-m", "jieba", "-q"],
            "qanto-nlp": [sys.executable, "-m", "qanto.nlp.common", "segment", "--progress", "never"],
        }
        # jieba writes its dictionary cache on its first run: not part of what is measured.
        timed(commands["jieba"] + [str(source)], work / "warm.txt")
        failed = False
        for options in args.options:
            extra = shlex.split(options)
            best = {}
            order = list(commands)
            for round_ in range(args.rounds):
                for name in order if round_ % 2 == 0 else order[::-1]:
                    wall, cpu = timed(commands[name] + [str(source)] + extra, work / f"{name}.out")
                    print(f"  [{options or 'default'}] round {round_ + 1}, {name}: {wall:.2f} s wall, {cpu:.2f} s CPU")
                    low = best.get(name, (wall, cpu))
                    best[name] = (min(low[0], wall), min(low[1], cpu))
            same = (work / "jieba.out").read_bytes() == (work / "qanto-nlp.out").read_bytes()
            failed |= not same
            (jw, jc), (qw, qc) = best["jieba"], best["qanto-nlp"]
            print(f"[{options or 'default'}] outputs identical: {same}; best wall: jieba {jw:.2f} s, "
                  f"qanto-nlp {qw:.2f} s, ratio {jw / qw:.1f}x; best CPU: jieba {jc:.2f} s, qanto-nlp {qc:.2f} s, "
                  f"ratio {jc / qc:.1f}x")
        print(f"load average at end: {os.getloadavg()[0]:.2f}")
        if failed:
            sys.exit("the outputs differ")


if __name__ == "__main__":
    main()
