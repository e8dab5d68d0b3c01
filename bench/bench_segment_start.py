"""From a fresh process to the first cut of one line: this package against jieba's ports, side by side.

Run: python bench/bench_segment_start.py [--runs N] [--sides qanto,jieba_fast_dat,...]

Each measurement is a whole process, `python -c` importing one segmenter and
cutting one line with its module-level lcut (rjieba: cut), timed from the
start of the process to its exit; the peak resident memory is the child's own,
as /usr/bin/time reports it. The sides run in turns, each
scenario N times, and the median is printed. The scenarios:

- "cached": the compiled dictionary already made (each side ran once before,
  with the same cache folders);
- "first run": no compiled form yet: every run gets new, empty cache folders
  (TMPDIR, where jieba and its ports keep theirs; XDG_CACHE_HOME and
  QANTO_NLP_CACHE_DIR, where this package keeps its own), so each builds its
  dictionary from the text file as on the first run ever;
- "10 threads": ten threads calling the module-level lcut at once, on first
  use, with the compiled form made.

Every process prints its words; each side's are compared with jieba's (`=`
equal, `≠` not) and the run stops if this package's differ. `python -c pass`
is the floor: the interpreter's own start.
"""
import argparse
import ast
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LINE = "我来到北京清华大学"
TIME = "/usr/bin/time"

# (import line, the call that cuts LINE into a list)
SIDES = {
    "qanto": ("import qanto.nlp.common.segment as j", "j.lcut"),
    "jieba_fast_dat": ("import jieba_fast_dat as j", "j.lcut"),
    "rjieba": ("import rjieba as j", "j.cut"),
    "jieba_fast": ("import jieba_fast as j", "j.lcut"),
    "jieba": ("import jieba as j", "j.lcut"),
}

ONE_LINE = "{imp}\nimport sys\nsys.stdout.write(repr({cut}({line!r})))\n"
TEN_THREADS = """{imp}
import sys, threading
out = [None] * 10
def work(i):
    out[i] = {cut}({line!r})
threads = [threading.Thread(target=work, args=(i,)) for i in range(10)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stdout.write(repr(out[0]) if all(o == out[0] for o in out) else "threads differ")
"""


def installed(side):
    module = SIDES[side][0].split()[1]
    probe = subprocess.run([sys.executable, "-c", "import importlib.util, sys; "
                            f"sys.exit(importlib.util.find_spec({module!r}) is None)"])
    return probe.returncode == 0


def run_child(code, cache_dir):
    """(seconds, peak KiB, stdout) of one process. The peak is taken by
    /usr/bin/time, a small process of its own: the rusage of a child of this
    one would count this process's size too, the child being forked from it."""
    env = dict(os.environ, TMPDIR=cache_dir, XDG_CACHE_HOME=cache_dir, QANTO_NLP_CACHE_DIR=cache_dir)
    begin = time.perf_counter()
    child = subprocess.run([TIME, "-f", "peak %M", sys.executable, "-c", code], capture_output=True, env=env)
    elapsed = time.perf_counter() - begin
    if child.returncode != 0:
        sys.exit(f"the child failed ({child.returncode}): {code}\n{child.stderr.decode()}")
    peak = int(child.stderr.decode().strip().splitlines()[-1].split()[1])
    return elapsed, peak, child.stdout.decode("utf-8")


def words_of(out):
    try:
        return ast.literal_eval(out)
    except (ValueError, SyntaxError):
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sides", default=",".join(SIDES))
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit("needs /usr/bin/time (apt-get install time) to take each process's peak")
    sides = [side for side in args.sides.split(",") if side in SIDES and installed(side)]
    if "qanto" not in sides:
        sys.exit("qanto.nlp.common.segment is not installed")
    scratch = tempfile.mkdtemp(prefix="bench-segment-start-")
    try:
        cached_dir = os.path.join(scratch, "cached")
        os.mkdir(cached_dir)
        codes = {
            "cached": {s: ONE_LINE.format(imp=SIDES[s][0], cut=SIDES[s][1], line=LINE) for s in sides},
            "first run": {s: ONE_LINE.format(imp=SIDES[s][0], cut=SIDES[s][1], line=LINE) for s in sides},
            "10 threads": {s: TEN_THREADS.format(imp=SIDES[s][0], cut=SIDES[s][1], line=LINE) for s in sides},
        }
        results = {}
        # Each side once, so that its compiled form exists for the cached runs.
        for side in sides:
            results[side] = words_of(run_child(codes["cached"][side], cached_dir)[2])
        times = {(scenario, side): [] for scenario in codes for side in sides + ["floor"]}
        peaks = {(scenario, side): [] for scenario in codes for side in sides + ["floor"]}
        fresh = 0
        for scenario, by_side in codes.items():
            for _ in range(args.runs):
                for side in ["floor"] + sides:
                    if side == "floor":
                        code, cache_dir = "pass", cached_dir
                    elif scenario == "first run":
                        fresh += 1
                        cache_dir = os.path.join(scratch, f"fresh-{fresh}")
                        os.mkdir(cache_dir)
                        code = by_side[side]
                    else:
                        code, cache_dir = by_side[side], cached_dir
                    elapsed, peak, out = run_child(code, cache_dir)
                    if side != "floor" and words_of(out) != results[side]:
                        sys.exit(f"{side} cut {LINE!r} differently across runs ({scenario}): {out}")
                    times[scenario, side].append(elapsed)
                    peaks[scenario, side].append(peak)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    reference = results.get("jieba")
    if reference is not None and results["qanto"] != reference:
        sys.exit(f"qanto cuts {LINE!r} as {results['qanto']}, jieba as {reference}")
    print(f"Python {sys.version.split()[0]}; {LINE!r} cut once per process; median of {args.runs} runs, in turns")
    print(f"| side | {' | '.join(f'{s}: time, peak' for s in codes)} | equal to jieba |")
    print(f"|---|{'---|' * len(codes)}---|")
    for side in sides + ["floor"]:
        cells = []
        for scenario in codes:
            t = statistics.median(times[scenario, side])
            m = statistics.median(peaks[scenario, side]) / 1024
            cells.append(f"{t:.3f} s, {m:.1f} MiB")
        if side == "floor":
            print(f"| `python -c pass` | {' | '.join(cells)} | |")
            continue
        equal = "" if reference is None else ("=" if results[side] == reference else "≠")
        print(f"| {side} | {' | '.join(cells)} | {equal} |")
    ours = {s: statistics.median(times[s, "qanto"]) for s in codes}
    for side in sides:
        if side == "qanto":
            continue
        ratios = ", ".join(f"{s} {statistics.median(times[s, side]) / ours[s]:.2f}x" for s in codes)
        print(f"{side} time over qanto's: {ratios}")


if __name__ == "__main__":
    main()
