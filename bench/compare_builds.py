"""Compares two installed builds of the package side by side, in one run.

Run: python bench/compare_builds.py OLD_PYTHON NEW_PYTHON [--rounds N] [--instructions]

Each interpreter is a venv with one build installed (for example the last
commit's build in one venv and the working tree's in .venv). Every workload
runs in a child process of each interpreter, turn by turn:

- by default the wall time of each is measured, best of all rounds, so load
  on the machine falls on both builds alike;
- with --instructions, valgrind's callgrind counts the instructions each
  workload executes (minus those of an empty run), which does not depend on
  load at all: the figure to trust on a busy machine.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

COUNT = 20_000

WORKLOAD = r"""
import copy, json, random, sys, time
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature.feature import Word
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.matcher import Automaton
from qanto.nlp.common.normalizer import Normalizer

COUNT = %d
BENCH = %r
rng = random.Random(7)
pool = list("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法")
pool += list("，。！？“”")
words = [Word(id_=i, text=rng.choice(pool), offset=i, length=1) for i in range(COUNT)]
divider = Divider()
automaton = Automaton(["ab"])
normalizer = Normalizer([])

def split():
    divider.split(words)

def construct():
    for _ in range(COUNT):
        Word(1, "好", 0, 1)

def construct_keywords():
    for _ in range(COUNT):
        Word(id_=1, text="好", offset=0, length=1, pos="n")

def to_json():
    for w in words:
        w.to_json()

def deepcopy():
    for w in words:
        copy.deepcopy(w)

def construct_english():
    for _ in range(COUNT):
        en.Word(1, "good", 0, 4, "JJ", 0, 0, 1, "amod", False, "good")

english_set = en.FeatureSet(
    [en.Word(i, rng.choice(pool), i, 1, "NN", i // 10, i // 10, i - 1, "dep", False, "x") for i in range(COUNT)],
    [], [], "")
english_json = english_set.to_json()
english_copy = en.FeatureSet.from_json(english_json)

def english_from_json():
    en.FeatureSet.from_json(english_json)

def english_compare():
    english_set == english_copy

sys.path.insert(0, BENCH)
import bench_gleaner
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
gleaner = Gleaner(bench_gleaner.Scripted(*bench_gleaner.make_input(COUNT, COUNT // 10)))
gleaner.extract("", bench_gleaner.ALL)  # the scripted client learns its parse answer

def extract():
    gleaner.extract("", bench_gleaner.ALL)

def search():
    automaton.search("ab" * COUNT)

def normalize():
    normalizer.normalize("\uff21" * COUNT, is_to_zhs=False)

WORKLOADS = {"divider split": split, "Word(4 positional)": construct, "Word(5 keywords)": construct_keywords,
             "to_json()": to_json, "copy.deepcopy": deepcopy, "English Word(11 positional)": construct_english,
             "Automaton.search, per match": search, "normalize, per alteration": normalize,
             "English FeatureSet.from_json, per word": english_from_json,
             "English FeatureSet ==, per word": english_compare, "Gleaner.extract, per word": extract}
# What the set-up made is left out of the collector's counts and walks, so
# that a workload's collections do not depend on how each build laid it out.
import gc
gc.collect()
gc.freeze()
which, mode = sys.argv[1], sys.argv[2]
if mode == "time":
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        WORKLOADS[which]()
        best = min(best, time.perf_counter() - start)
    print(json.dumps(best / COUNT * 1e9))
elif which != "none":
    WORKLOADS[which]()
""" % (COUNT, str(Path(__file__).resolve().parent))

NAMES = ["divider split", "Word(4 positional)", "Word(5 keywords)", "to_json()", "copy.deepcopy",
         "English Word(11 positional)", "Automaton.search, per match", "normalize, per alteration",
         "English FeatureSet.from_json, per word", "English FeatureSet ==, per word", "Gleaner.extract, per word"]


def timed(python, name):
    out = subprocess.run([python, "-c", WORKLOAD, name, "time"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def instructions(python, name):
    # One hash seed for every run: str hashes decide how the set-up's dicts
    # and sets are laid out, and so how many instructions it takes.
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, "-c", WORKLOAD, name, "count"],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    for line in result.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError(result.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    builds = (("old", args.old), ("new", args.new))
    if args.instructions:
        if not shutil.which("valgrind"):
            sys.exit("valgrind is not installed")
        base = {label: instructions(python, "none") for label, python in builds}
        unit = "instructions/op"
        figures = {name: {label: (instructions(python, name) - base[label]) / COUNT for label, python in builds}
                   for name in NAMES}
    else:
        unit = "ns/op, best of all rounds"
        figures = {name: {"old": float("inf"), "new": float("inf")} for name in NAMES}
        for _ in range(args.rounds):
            for name in NAMES:
                for label, python in builds:
                    figures[name][label] = min(figures[name][label], timed(python, name))
    print(f"{'workload (' + unit + ')':44} {'old':>9} {'new':>9}  new/old")
    for name in NAMES:
        old, new = figures[name]["old"], figures[name]["new"]
        print(f"{name:44} {old:9.0f} {new:9.0f}  {new / old:6.3f}")


if __name__ == "__main__":
    main()
