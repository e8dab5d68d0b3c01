"""Runs a set of the benchmarks under every interpreter the package is built
for here and writes their headline ratios as one table into bench/README.md.

Run: python bench/all_interpreters.py [--only NAME[,NAME...]] [--dry-run]

Columns (an interpreter that is missing is left out and named in the README):
  3.11          .venv/bin/python, fast paths as built (normally on)
  3.11 no-fast  the same with QANTO_NO_FAST_PATHS=1 in the environment
  3.12          .nox/tests-3-12/bin/python  (nox -s tests-3.12 --install-only)
  3.13          .nox/tests-3-13/bin/python  (nox -s tests-3.13 --install-only)

Every ratio is "baseline time / native time" (higher: native faster); the two
that the benchmarks print the other way round (native / OpenCC, native /
gensim) are inverted here and labelled so. The last columns give the lowest of
3.12 and 3.13 as a percentage of 3.11 with fast paths, flagged below 70%.

The sizes are the quick ones below (QUICK), far smaller than each benchmark's
defaults, so that the whole run takes minutes on a shared two-core machine:
the ratios are coarser than a full run's, and per-call overheads weigh more.
Each benchmark runs under the interpreters one after the other before the next
benchmark starts, so that a change in the machine's load falls on all the
columns of a row at about the same time. A benchmark that fails, or whose
output says its results differ from the baseline's, fails the whole run and
the README is left as it was.
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
README = BENCH / "README.md"
FLAG_BELOW = 70.0

INTERPRETERS = [
    ("3.11", ROOT / ".venv" / "bin" / "python", {}),
    ("3.11 no-fast", ROOT / ".venv" / "bin" / "python", {"QANTO_NO_FAST_PATHS": "1"}),
    ("3.12", ROOT / ".nox" / "tests-3-12" / "bin" / "python", {}),
    ("3.13", ROOT / ".nox" / "tests-3-13" / "bin" / "python", {}),
]

NUMBER = r"([0-9]+(?:\.[0-9]+)?)"

# bench_records.py takes no options; its timeit sizes (200,000 calls, best of
# 5, per case and side) are lowered to 50,000 calls by calling it with other
# defaults, rather than adding an option to it.
RECORDS_QUICK = ("import sys; sys.path.insert(0, {bench!r}); import bench_records; "
                 "bench_records.per_call_ns.__defaults__ = (50_000, 5); bench_records.main()")

# name, argv after the interpreter, [(row label, pattern, invert)], patterns the output must not match.
# A pattern's first group is the ratio; rows of one benchmark keep this order in the table.
QUICK = [
    ("records", ["-c", RECORDS_QUICK.format(bench=str(BENCH))], [
        (f"records: {case}", rf"^{re.escape(case)}\s+\S+ns\s+\S+ns\s+{NUMBER}x$", False)
        for case in ("construct, 4 positional", "construct, 5 keywords", "construct, in bulk by map()", "to_json()",
                     "copy.deepcopy")
    ], []),
    ("divider", ["bench_divider.py", "--words", "100000", "--repeat", "3", "--baseline-repeat", "1"], [
        ("divider: split", rf"^speed-up: {NUMBER}x$", False),
    ], [r"^results equal: False"]),
    ("gleaner", ["bench_gleaner.py", "--words", "10000", "--entities", "1000", "--repeat", "3", "--sizes="], [
        ("gleaner: extract (CPU)", rf"^speed-up: .*, {NUMBER}x CPU$", False),
    ], [r"^results equal: False"]),
    # Building, and the whole round trip, with the cyclic collector on (four ms columns), then paused (two).
    ("en_feature", ["bench_en_feature.py", "--words", "20000", "--repeat", "3"], [
        (f"en_feature: {phase}, gc on", rf"^{phase}\s+(?:\S+ms\s+){{4}}{NUMBER}x", False)
        for phase in ("build", "round trip")
    ] + [
        (f"en_feature: {phase}, gc paused", rf"^{phase}\s+(?:\S+ms\s+){{2}}{NUMBER}x$", False)
        for phase in ("build", "round trip")
    ], []),
    ("matcher", ["bench_matcher.py", "--words", "100000", "--chars", "100000", "--repeat", "3"], [
        ("matcher: search, gc on", rf"python / native\s+{NUMBER}x", False),
        ("matcher: search, gc paused", rf"python / native\s+{NUMBER}x", False),
    ], []),
    ("normalizer", ["bench_normalizer.py", "--mb", "1", "--repeat", "2"], [
        ("normalizer: mixed, is_to_zhs=False", rf"plain-Python / native\s+{NUMBER} x", False),
        ("normalizer: mixed, is_to_zhs=True", rf"plain-Python / native\s+{NUMBER} x", False),
        ("normalizer: OpenCC alone / native, mixed", rf"native / OpenCC alone\s+{NUMBER} x", True),
        ("normalizer: OpenCC alone / native, few changes", rf"native / OpenCC alone\s+{NUMBER} x", True),
    ], []),
    ("keywords", ["bench_keywords.py", "--chars", "50000", "--chunk", "5000", "--repeat", "2"], [
        (f"keywords: {method}", rf"^{re.escape(method)}\s+\S+\s+\S+\s+{NUMBER}x\s+True$", False)
        for method in ("extract_tags", "extract_tags allowPOS", "textrank", "textrank withFlag")
    ], [r"\sFalse$"]),
    ("cantonese", ["bench_cantonese.py", "--chars", "1000", "--repeat", "10"], [
        ("cantonese: translate, total", rf"^baseline/native: total {NUMBER}x", False),
        ("cantonese: translate, without segmentation", rf"without segmentation {NUMBER}x", False),
        ("cantonese: translate, loop alone", rf"loop alone {NUMBER}x", False),
    ], []),
    ("embedding", ["bench_embedding.py", "--words", "10000", "--dim", "100", "--queries", "10000",
                   "--repeat", "2", "--dir", "/tmp/qanto_bench_embedding_quick"], [
        ("embedding: word2vec (CPU)", rf"word2vec x\d+, best of \d+, cpu time: .*speed-up {NUMBER}x", False),
        ("embedding: gensim / native, binary load (CPU)",
         rf"construction \(binary\), best of \d+, cpu time: .*ratio {NUMBER}$", True),
        ("embedding: gensim / native, text load (CPU)",
         rf"construction \(text\), best of \d+, cpu time: .*ratio {NUMBER}$", True),
    ], []),
    # The full text is about 6 MB; 200,000 characters keep jieba's side short.
    ("segment", ["bench_segment.py", "--baseline-chars", "200000", "--cantoseg-chars", "20000", "--rounds", "3"], [
        (f"segment: {label}", rf"^\s+{re.escape(label)}\s+native .*jieba .*x\s*{NUMBER}\s+same$", False)
        for label in ("cut hmm=True", "cut hmm=False", "tag hmm=True", "tag hmm=False", "cut full mode",
                      "cut_for_search", "tokenize", "tokenize search")
    ] + [
        ("segment: load_userdict, 100,000 words",
         rf"^\s+100,000 words: native .*jieba .*x{NUMBER}\s+cuts afterwards same$", False),
    ], [r"DIFFERENT"]),
]


def describe(python, env):
    """The interpreter's version, whether the fast paths are on (as the package itself says) and when its
    `_host` module was installed: a build older than the sources is told by the last two."""
    code = ("import os, sys, time, qanto.nlp.common._host as h; "
            "print(sys.version.split()[0], getattr(h, 'FAST_PATHS', 'not-reported'), "
            "time.strftime('%Y-%m-%dT%H:%M', time.gmtime(os.path.getmtime(h.__file__))))")
    out = subprocess.run([str(python), "-c", code], env=env, capture_output=True, text=True, cwd=BENCH)
    if out.returncode:
        return None
    return tuple(out.stdout.split())


def parse(name, output, rows, forbidden):
    """The ratios in the order of `rows`; a pattern met twice gives its matches in turn."""
    for pattern in forbidden:
        if re.search(pattern, output, re.M):
            raise RuntimeError(f"{name}: the output matches {pattern!r}: the results differ")
    seen = {}
    ratios = []
    for label, pattern, invert in rows:
        matches = re.findall(pattern, output, re.M)
        index = seen.get(pattern, 0)
        seen[pattern] = index + 1
        if index >= len(matches):
            raise RuntimeError(f"{name}: no ratio for {label!r} (pattern {pattern!r}) in:\n{output}")
        value = float(matches[index])
        ratios.append(1 / value if invert else value)
    return ratios


def table(columns, results):
    head = ["ratio (baseline / native)"] + [name for name, *_ in columns] + \
        ["lowest of 3.12/3.13 as % of 3.11", f"below {FLAG_BELOW:.0f}%"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    names = [name for name, *_ in columns]
    for label, values in results:
        cells = [label] + [f"{values[n]:.2f}" if n in values else "-" for n in names]
        newer = [values[n] for n in ("3.12", "3.13") if n in values]
        if "3.11" in values and newer:
            percent = min(newer) / values["3.11"] * 100
            cells += [f"{percent:.0f}%", "**yes**" if percent < FLAG_BELOW else ""]
        else:
            cells += ["-", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def write_readme(text_table, columns, missing, seconds):
    about = "\n".join(
        f"- {name}: Python {version}, `FAST_PATHS` "
        + (fast if fast != "not-reported" else "not reported (a build older than the fast-path switch)")
        + f",\n  `_host` installed {built} UTC, `{python.relative_to(ROOT)}`"
        + "".join(f" with `{key}={value}`" for key, value in extra.items())
        for name, python, extra, (version, fast, built) in columns)
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                          text=True).stdout.strip() or "unknown"
    gone = "".join(f"\n- {name}: not available ({why})" for name, why in missing)
    generated = f"""## Across interpreters

Written by `python bench/all_interpreters.py` on {datetime.date.today()} in {seconds / 60:.0f} minutes, HEAD at {head},
load average {os.getloadavg()[0]:.1f} at the end; not to be edited by hand. Quick sizes (listed in the script), so
coarser than the benchmarks' own defaults. Each row ran under every interpreter one after the other. Each build
is as installed when this ran: one installed before a change to the sources measures the older code.

{about}{gone}

{text_table}
"""
    README.write_text(INTRO + generated + other_sections(), encoding="utf-8")


def other_sections():
    """The sections of README.md after this script's own, which other benchmarks' runs wrote: kept as they are."""
    if not README.exists():
        return ""
    text = README.read_text(encoding="utf-8")
    start = text.find("\n## Across interpreters\n")
    if start < 0:
        return ""
    following = text.find("\n## ", start + 1)
    return "" if following < 0 else "\n" + text[following + 1:]


INTRO = """# Benchmarks

Each benchmark times the native module against a baseline doing the same work, side by side in one run
of one process: a plain-Python implementation of the same behaviour (the `*_baseline.py` files here), or
jieba, OpenCC or gensim where those are what the module stands in for. Before timing, each checks that
both sides give equal results, and says so or stops. They print ratios (baseline time over native time)
besides the times: absolute times on this machine (a virtual machine shared with other developers' builds
and tests) move with the load, while a ratio of two timings taken in turns in the same run moves much less.
Compare figures of one run, and repeat a run before trusting a small difference.

Each `bench_*.py` says in its docstring what it measures and takes its sizes as options
(`python bench/bench_x.py --help`).

To regenerate the table below (it is the whole of the next section, rewritten by each run):

    python bench/all_interpreters.py

It runs a set of the benchmarks with quick sizes under CPython 3.11 (`.venv`, once with the fast paths
that read 3.11's private layouts and once with `QANTO_NO_FAST_PATHS=1`), 3.12 and 3.13 (the nox
environments, `.venv/bin/nox -s tests-3.12 --install-only` to make one), and tabulates each headline
ratio. The last columns compare the newer interpreters with 3.11 and flag a ratio under 70% of it. The
sections after it are written by hand from one run each of the benchmark they name.

"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="comma-separated benchmark names (default: all)")
    parser.add_argument("--dry-run", action="store_true", help="print the table instead of writing README.md")
    args = parser.parse_args()
    chosen = [b for b in QUICK if not args.only or b[0] in args.only.split(",")]

    columns, missing = [], []
    for name, python, extra in INTERPRETERS:
        env = dict(os.environ, **extra)
        env.pop("PYTHONPATH", None)
        if not python.exists():
            missing.append((name, f"no {python.relative_to(ROOT)}"))
            continue
        described = describe(python, env)
        if described is None:
            missing.append((name, "the package does not import"))
            continue
        columns.append((name, python, extra, described))
        print(f"{name}: Python {described[0]}, FAST_PATHS {described[1]}, _host installed {described[2]}",
              flush=True)

    start = time.perf_counter()
    results = []
    for bench, argv, rows, forbidden in chosen:
        values = [dict() for _ in rows]
        for name, python, extra, _ in columns:
            env = dict(os.environ, **extra)
            env.pop("PYTHONPATH", None)
            began = time.perf_counter()
            out = subprocess.run([str(python), *argv], cwd=BENCH, env=env, capture_output=True, text=True)
            if out.returncode:
                sys.exit(f"{bench} under {name} failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
            for value, ratio in zip(values, parse(f"{bench} under {name}", out.stdout, rows, forbidden)):
                value[name] = ratio
            print(f"{bench:12} {name:13} {time.perf_counter() - began:6.1f} s  "
                  + " ".join(f"{v[name]:.2f}" for v in values), flush=True)
        results += [(label, value) for (label, _, _), value in zip(rows, values)]

    text = table(columns, results)
    if args.dry_run:
        print(text)
        return
    write_readme(text, columns, missing, time.perf_counter() - start)
    print(f"written: {README}")


if __name__ == "__main__":
    main()
