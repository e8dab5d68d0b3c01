"""Times the native Normalizer.normalize against the plain-Python loop and
against the OpenCC conversion alone.

Run: python bench/bench_normalizer.py [--mb 10] [--repeat 3]

Texts (each about --mb megabytes as UTF-8):
- mixed: simplified and traditional Chinese, ASCII, full-width letters and
  digits, ideographic spaces, control and format characters, characters
  outside the Basic Multilingual Plane;
- few changes: simplified Chinese and ASCII with under 1% of positions altered;
- a third changed: every third position a full-width letter or digit.

Times are the process's CPU time (the machine is shared), best of --repeat
rounds for the native code and OpenCC, which take turns in every round, and one
run for the plain-Python loop. Against the plain-Python loop the kernel's part
is shown as well: it clears the fresh pages the alterations are made in, for
either implementation.
"""
import argparse
import gc
import random
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import normalizer_baseline  # noqa: E402
from qanto.nlp.common.normalizer import Normalizer  # noqa: E402

TRADITIONAL_CANDIDATES = "漢體語說書這對話們國東車門開關鐘個會學時來發現動電經後產種麼點從覺無實頭長邊應師議機見變進過還歲見"
SIMPLIFIED_CANDIDATES = (
    "的一是在不了有和人中大为上我以要他时来用们生到作地出就分对成会可主发年动同工也能下过子说产种面而方后多定行学"
    "法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其"
)
FULL_WIDTH = [chr(cp) for cp in range(0xFF01, 0xFF5F)]
CONTROLS = ["\x00", "\x01", "\x07", "\t", "\n", "\x7f", "\x85", "\u200b", "\u200d", "\ufeff", "\U000E0001"]
ASTRAL = ["\U0001F600", "\U0001F44D", "\U00020000", "\U0002A6A5", "\U0001D400"]
ASCII = [chr(cp) for cp in range(0x20, 0x7F)]
PUNCT = list("，。！？：；“”《》、")


def characters_kept_by(converter, candidates):
    return [ch for ch in candidates if converter.convert(ch) == ch]


def characters_changed_by(converter, candidates):
    return [ch for ch in candidates if converter.convert(ch) != ch]


def build(rng, target_bytes, pick):
    chars = []
    size = 0
    while size < target_bytes:
        ch = pick(rng)
        chars.append(ch)
        size += len(ch.encode("utf-8", "surrogatepass"))
    return "".join(chars)


def mixed_picker(simplified, traditional):
    table = [
        (0.50, simplified), (0.15, traditional), (0.10, FULL_WIDTH), (0.13, ASCII), (0.05, PUNCT),
        (0.02, ["\u3000"]), (0.02, CONTROLS), (0.03, ASTRAL),
    ]

    def pick(rng):
        roll = rng.random()
        for share, pool in table:
            if roll < share:
                return rng.choice(pool)
            roll -= share
        return rng.choice(simplified)
    return pick


def few_changes_picker(simplified, traditional):
    def pick(rng):
        roll = rng.random()
        if roll < 0.004:
            return rng.choice(traditional)
        if roll < 0.006:
            return rng.choice(FULL_WIDTH)
        if roll < 0.15:
            return rng.choice(ASCII)
        return rng.choice(simplified)
    return pick


def third_changed_picker(simplified):
    state = {"i": 0}

    def pick(rng):
        state["i"] += 1
        if state["i"] % 3 == 0:
            return rng.choice(FULL_WIDTH)
        return rng.choice(simplified)
    return pick


def cpu_times():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_stime


def timed_once(func):
    """CPU time of one run of func, the kernel's part of it (mostly the clearing
    of fresh pages for the records made, which any implementation making the
    same records pays alike), and its result."""
    # The cyclic collector is paused while timing, as timeit does. The clock is
    # the process's CPU time: the machine this runs on is shared, and wall time
    # there mostly measures the other processes.
    gc.collect()
    gc.disable()
    try:
        start, start_kernel = cpu_times()
        result = func()
        end, end_kernel = cpu_times()
    finally:
        gc.enable()
    return end - start, end_kernel - start_kernel, result


def best_times(funcs, repeat):
    """Best CPU time of each function, the kernel's part of that best run, and
    each function's result of the last round. The functions take turns in every
    round, so that a change in the machine's speed during the run reaches all of
    them alike instead of showing as a ratio."""
    best = {name: float("inf") for name in funcs}
    kernel = {}
    results = {}
    for _ in range(repeat):
        for name, func in funcs.items():
            results[name] = None
            seconds, kernel_seconds, results[name] = timed_once(func)
            if seconds < best[name]:
                best[name], kernel[name] = seconds, kernel_seconds
    return best, kernel, results


def same(a, b):
    return (a.text == b.text and a.normalized_text == b.normalized_text
            and [(w.text, w.normalized_text, w.offset) for w in a.alter_words]
            == [(w.text, w.normalized_text, w.offset) for w in b.alter_words])


def per_char(seconds, n):
    return f"{seconds / n * 1e9:7.1f} ns/char"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=10.0, help="size of each text in megabytes of UTF-8")
    parser.add_argument("--repeat", type=int, default=3, help="native and OpenCC runs, best taken")
    args = parser.parse_args()

    normalizer = Normalizer(["\t", "\n"])
    cc = normalizer.cc
    simplified = characters_kept_by(cc, SIMPLIFIED_CANDIDATES)
    traditional = characters_changed_by(cc, TRADITIONAL_CANDIDATES)
    rng = random.Random(20261216)
    target = int(args.mb * 1_000_000)
    mixed = build(rng, target, mixed_picker(simplified, traditional))
    few = build(rng, target, few_changes_picker(simplified, traditional))
    third = build(rng, target, third_changed_picker(simplified))
    unchanged = build(rng, target, lambda r: r.choice(simplified))
    unchanged = unchanged[:len(third)]

    print(f"texts of {args.mb:g} MB as UTF-8; process CPU time; native and OpenCC: best of {args.repeat}, "
          "plain Python: one run")

    # ---- mixed text, against the plain-Python loop and OpenCC alone
    n = len(mixed)
    times, kernel, results = best_times({
        "cc": lambda: cc.convert(mixed),
        False: lambda: normalizer.normalize(mixed, is_to_zhs=False),
        True: lambda: normalizer.normalize(mixed, is_to_zhs=True),
    }, args.repeat)
    t_cc = times["cc"]
    del results["cc"]
    print(f"\nmixed text: {n} characters (OpenCC and native take turns)")
    print(f"  OpenCC convert alone           {t_cc:8.3f} s  {per_char(t_cc, n)}")
    for to_zhs in (False, True):
        t_native, native = times[to_zhs], results.pop(to_zhs)
        t_python, k_python, python = timed_once(
            lambda: normalizer_baseline.normalize(normalizer, mixed, is_to_zhs=to_zhs))
        assert same(native, python), "native and plain-Python results differ"
        changed = len(native.alter_words)
        k_native = kernel[to_zhs]
        print(f"  is_to_zhs={to_zhs!s:5}  alterations {changed} ({changed / n:.1%})")
        print(f"    native normalize             {t_native:8.3f} s  {per_char(t_native, n)}  "
              f"(kernel {k_native:.3f} s)")
        print(f"    plain-Python loop            {t_python:8.3f} s  {per_char(t_python, n)}  "
              f"(kernel {k_python:.3f} s)")
        print(f"    plain-Python / native        {t_python / t_native:8.1f} x  "
              f"(user time alone {(t_python - k_python) / (t_native - k_native):.1f} x)")
        if to_zhs:
            print(f"    native / OpenCC alone        {t_native / t_cc:8.2f} x")
        del native, python

    # ---- under 1% changed, conversion on
    n = len(few)
    times, _, results = best_times({"cc": lambda: cc.convert(few), "native": lambda: normalizer.normalize(few)},
                                   args.repeat)
    t_cc, t_native = times["cc"], times["native"]
    changed = len(results["native"].alter_words)
    del results
    print(f"\nfew changes: {n} characters, alterations {changed} ({changed / n:.2%}) (OpenCC and native take turns)")
    print(f"  OpenCC convert alone           {t_cc:8.3f} s  {per_char(t_cc, n)}")
    print(f"  native normalize               {t_native:8.3f} s  {per_char(t_native, n)}")
    print(f"  native / OpenCC alone          {t_native / t_cc:8.2f} x")

    # ---- a third changed: the cost of one alteration
    n = len(third)
    for to_zhs in (False, True):
        times, _, results = best_times({
            "base": lambda: normalizer.normalize(unchanged, is_to_zhs=to_zhs),
            "third": lambda: normalizer.normalize(third, is_to_zhs=to_zhs),
        }, args.repeat)
        t_base, t_native = times["base"], times["third"]
        assert not results["base"].alter_words
        changed = len(results["third"].alter_words)
        del results
        print(f"\na third changed (is_to_zhs={to_zhs}): {n} characters, alterations {changed} ({changed / n:.1%})")
        print(f"  native, nothing changed        {t_base:8.3f} s  {per_char(t_base, n)}")
        print(f"  native, a third changed        {t_native:8.3f} s  {per_char(t_native, n)}")
        print(f"  cost per alteration            {(t_native - t_base) / changed * 1e9:8.1f} ns")

if __name__ == "__main__":
    main()
