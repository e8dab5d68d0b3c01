"""Times the native Cantonese.translate against the plain-Python translator.

Run: python bench/bench_cantonese.py [--chars N] [--repeat R]

Segmentation by cantoseg takes nearly all of a translation, so besides the
end-to-end time the run splits each translator's time into segmentation,
conversion and the rest (the translator's own work), the rest being measured
with the segmentation replaced by its precomputed answer. "loop" times the
translator with both segmentation and conversion stubbed out (conversion by
str.strip, which also turns off the native per-call conversion memo), for a
like-for-like comparison of the loops themselves. The machine may be shared:
compare figures of one run, and repeat runs before trusting small differences.
The import of each module is timed in a fresh interpreter, with the memory it
adds.
"""
import argparse
import gc
import random
import subprocess
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cantonese_baseline  # noqa: E402
import cantoseg  # noqa: E402
from qanto.nlp.common.lang import cantonese as native_module  # noqa: E402

SENTENCES = [
    "佢哋而家喺邊度？", "我唔知佢講乜嘢。", "呢個好靚，幾多錢？", "我哋聽日一齊去飲茶啦。",
    "點解你冇返工？", "佢鍾意睇戲。", "你食咗飯未呀？", "唔該你幫我攞嗰本書嚟。",
    "今日好凍，記得着多件衫。", "佢成日都唔返屋企食飯。", "我尋日喺街市買咗啲生果。",
    "你識唔識講廣東話？", "呢度冇人，我哋去第二度啦。", "細路仔好得意，成日笑。",
    "佢老公係醫生，佢老婆係老師。", "落雨喇，你有冇帶遮？", "我好攰，想瞓覺。",
    "嗰間餐廳啲嘢好好食，又唔貴。", "你幾時得閒？我哋傾下偈。", "佢啱啱先至返到嚟。",
    "我哋坐巴士定係搭的士？", "你做乜嘢咁嬲呀？", "佢話聽日會落雨。", "呢啲嘢邊個俾你㗎？",
]


def make_text(chars, seed=20261216):
    rng = random.Random(seed)
    parts, size = [], 0
    while size < chars:
        sentence = rng.choice(SENTENCES)
        parts.append(sentence)
        size += len(sentence)
    return "".join(parts)


def best_time(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def split_times(module, translator, convert, segments, text, repeat, distinct):
    """Best times of translate with cut answering from the precomputed segments,
    and of the conversions that translate makes, taken in alternation so that
    both see the same load."""
    todo = list(dict.fromkeys(segments)) if distinct else segments

    def convert_all():
        for segment in todo:
            convert(segment)

    def loop_alone():
        # conversion replaced by a near-identity C function, so that what is
        # left is the loop itself (not str: the interpreter special-cases str(x))
        translator.converter = types.SimpleNamespace(convert=str.strip)
        try:
            translator.translate(text)
        finally:
            del translator.converter

    real = module.cantoseg
    module.cantoseg = types.SimpleNamespace(cut=lambda _: list(segments))
    try:
        without = conversion = loop = float("inf")
        for _ in range(repeat):
            without = min(without, best_time(lambda: translator.translate(text), 1))
            conversion = min(conversion, best_time(convert_all, 1))
            loop = min(loop, best_time(loop_alone, 1))
        return without, conversion, loop
    finally:
        module.cantoseg = real


# Resident memory from /proc: ru_maxrss would carry over the parent's peak.
IMPORT_PROBE = """
import time
def resident():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0])
before = resident()
start = time.perf_counter()
import {module}
elapsed = time.perf_counter() - start
print(elapsed, resident() - before)
"""


def import_cost(module, runs=2):
    """Best seconds, and resident memory added (KiB), of importing `module` in a fresh interpreter."""
    results = []
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(module=module)], capture_output=True,
                              text=True, check=True, cwd=str(Path(__file__).resolve().parent))
        seconds, kib = done.stdout.split()
        results.append((float(seconds), int(kib)))
    return min(results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chars", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=40, help="repeats of the segmenter-free timings")
    args = parser.parse_args()

    import logging
    logging.getLogger().setLevel(logging.WARNING)
    text = make_text(args.chars)
    native = native_module.Cantonese()
    baseline = cantonese_baseline.Cantonese()
    assert native.translate(text) == baseline.translate(text)

    start = time.perf_counter()
    segments = cantoseg.cut(text)
    segmentation = time.perf_counter() - start
    convert = native_module.Cantonese.converter.convert
    print(f"text: {len(text)} characters, {len(segments)} segments, {len(set(segments))} distinct")

    rows = []
    for name, module, translator, distinct in [("native", native_module, native, True),
                                               ("baseline", cantonese_baseline, baseline, False)]:
        start = time.perf_counter()
        translator.translate(text)
        total = time.perf_counter() - start
        without, conversion, loop = split_times(module, translator, convert, segments, text, args.repeat,
                                                distinct)
        rest = max(0.0, without - conversion)
        rows.append((name, total, without, conversion, rest, loop))

    print(f"cantoseg.cut alone: {segmentation:.3f} s ({len(text) / segmentation:.0f} characters/s)")
    print(f"{'':9}{'total s':>9}{'no-cut ms':>11}{'convert ms':>12}{'rest ms':>9}{'loop ms':>9}"
          f"{'seg %':>8}{'conv %':>8}{'rest %':>8}")
    for name, total, without, conversion, rest, loop in rows:
        seg_share = max(0.0, total - without) / total
        print(f"{name:9}{total:9.3f}{without * 1e3:11.2f}{conversion * 1e3:12.2f}{rest * 1e3:9.3f}"
              f"{loop * 1e3:9.3f}{seg_share:8.1%}{conversion / total:8.3%}{rest / total:8.3%}")
    (_, n_total, n_without, _, _, n_loop), (_, b_total, b_without, _, _, b_loop) = rows
    print(f"baseline/native: total {b_total / n_total:.2f}x, without segmentation {b_without / n_without:.2f}x, "
          f"loop alone {b_loop / n_loop:.2f}x")

    # The same translator segmenting natively (cantoseg.cut untouched) and
    # through cantoseg itself (a wrapper around cut takes the call as written).
    native.translate(text)  # the native Segmenter loads on first use
    start = time.perf_counter()
    fast = native.translate(text)
    native_segmented = time.perf_counter() - start
    saved = native_module.cantoseg
    native_module.cantoseg = types.SimpleNamespace(cut=lambda t: cantoseg.cut(t))
    try:
        start = time.perf_counter()
        slow = native.translate(text)
        cantoseg_segmented = time.perf_counter() - start
    finally:
        native_module.cantoseg = saved
    assert fast == slow
    print(f"translate, native segmenter: {native_segmented * 1e3:.1f} ms; through cantoseg.cut: "
          f"{cantoseg_segmented:.2f} s; {cantoseg_segmented / native_segmented:.0f}x, results equal")

    for name in ("qanto.nlp.common.lang.cantonese", "cantonese_baseline"):
        seconds, kib = import_cost(name)
        print(f"import {name}: {seconds:.2f} s, +{kib / 1024:.1f} MiB resident")


if __name__ == "__main__":
    main()
