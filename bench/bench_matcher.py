"""Times the native Automaton.search against the plain-Python loop and the
bare iteration of the automaton.

Run: python bench/bench_matcher.py [--words N] [--chars N] [--repeat R]

The dictionary holds words of 2 to 6 characters drawn from the 300 most
common Chinese characters; the text is drawn from the same characters, so
matches are dense and overlapping. Three ways over one automaton:
  native  Automaton.search of qanto.nlp.common.matcher
  python  the same loop in plain Python (bench/matcher_baseline.py)
  bare    list(automaton.iter(text)), no records at all: the floor
The three take turns in every round and the best CPU time of each counts,
once with the cyclic garbage collector on (as programs run) and once with it
paused (as timeit runs). Building is timed the same way; its memory is the
peak traced by tracemalloc and the resident growth of a fresh process.
"""
import argparse
import gc
import random
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import matcher_baseline  # noqa: E402
from qanto.nlp.common.matcher import Automaton  # noqa: E402

# Frequent characters of modern written Chinese, roughly most frequent first;
# the first 300 are used.
COMMON = (
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动"
    "同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二"
    "理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社"
    "义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没"
    "结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活"
    "设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放"
    "决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争"
    "济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具"
)[:300]
assert len(COMMON) == 300 and len(set(COMMON)) == 300


def make_dictionary(count, rng):
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(COMMON) for _ in range(rng.randint(2, 6))))
    return sorted(words)


def make_text(chars, rng):
    return "".join(rng.choice(COMMON) for _ in range(chars))


def best_times(funcs, repeat):
    """Best CPU time of each function, the functions taking turns in every
    round so that all of them see the same load on a shared machine."""
    best = {name: float("inf") for name in funcs}
    for _ in range(repeat):
        for name, func in funcs.items():
            gc.collect()
            start = time.process_time()
            result = func()
            best[name] = min(best[name], time.process_time() - start)
            del result
    return best


def build_peak(factory, words):
    """Peak traced memory while building one automaton, in MiB."""
    gc.collect()
    tracemalloc.start()
    try:
        built = factory(words)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del built
    return peak / 2**20


def build_rss(which, words, seed):
    """Growth of the resident size of a fresh process once it has built the
    automaton and made it searchable, in MiB (the trie may live outside the
    allocator tracemalloc sees)."""
    code = f"""
import os, random, sys
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import bench_matcher, matcher_baseline
from qanto.nlp.common.matcher import Automaton
words = bench_matcher.make_dictionary({words}, random.Random({seed}))
before = resident()
built = ({'Automaton' if which == 'native' else 'matcher_baseline.Automaton'})(words)
built.automaton.make_automaton()
print((resident() - before) / 2**20)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=100_000)
    parser.add_argument("--chars", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    words = make_dictionary(args.words, rng)
    text = make_text(args.chars, rng)

    native = Automaton(words)
    baseline = matcher_baseline.Automaton(words)
    builds = best_times({"native": lambda: Automaton(words), "python": lambda: matcher_baseline.Automaton(words)},
                        args.repeat)
    native_build, baseline_build = builds["native"], builds["python"]

    # Same matches, same order, before anything is timed.
    got = [(w.text, w.length, w.offset) for w in native.search(text)]
    want = [(w.text, w.length, w.offset) for w in baseline.search(text)]
    assert got == want, "native and baseline disagree"
    matches = len(got)
    del got, want

    bare_automaton = native.automaton

    def bare():
        bare_automaton.make_automaton()
        return list(bare_automaton.iter(text))

    searches = {"native": lambda: native.search(text), "python": lambda: baseline.search(text), "bare": bare}
    with_gc = best_times(searches, args.repeat)
    gc.disable()
    try:
        without_gc = best_times(searches, args.repeat)
    finally:
        gc.enable()

    print(f"dictionary: {len(words):,} words of 2-6 chars; text: {len(text):,} chars; "
          f"{matches:,} matches ({matches / len(text):.3f} per char); best CPU time of {args.repeat} rounds")
    print(f"build     native {native_build * 1e3:8.1f} ms   python {baseline_build * 1e3:8.1f} ms")
    print(f"building, peak traced memory: native {build_peak(Automaton, words):.1f} MiB, "
          f"python {build_peak(matcher_baseline.Automaton, words):.1f} MiB; "
          f"resident growth with make_automaton: native {build_rss('native', args.words, args.seed):.1f} MiB, "
          f"python {build_rss('python', args.words, args.seed):.1f} MiB")
    report("search, cyclic GC on", with_gc, matches)
    report("search, cyclic GC paused (as timeit does)", without_gc, matches)


def report(label, times, matches):
    native_time, python_time, bare_time = times["native"], times["python"], times["bare"]
    per_match = 1e9 / matches
    print(f"{label}:")
    print(f"  time      native {native_time * 1e3:8.1f} ms   python {python_time * 1e3:8.1f} ms   "
          f"bare iter {bare_time * 1e3:8.1f} ms")
    print(f"  per match native {native_time * per_match:6.0f} ns   python {python_time * per_match:6.0f} ns   "
          f"bare iter {bare_time * per_match:6.0f} ns   "
          f"(records alone: native {(native_time - bare_time) * per_match:.0f} ns, "
          f"python {(python_time - bare_time) * per_match:.0f} ns)")
    print(f"  native / bare iter {native_time / bare_time:5.2f}x (target <= 1.15)   "
          f"python / native {python_time / native_time:5.2f}x (target >= 1.4)   "
          f"python / bare iter {python_time / bare_time:5.2f}x")


if __name__ == "__main__":
    main()
