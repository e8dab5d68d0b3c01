"""Nothing a call takes stays taken: every public entry point of every module,
on good and on bad input, many thousand times.

Three views, since each is blind somewhere: the refcounts of the arguments
(a reference kept or dropped), tracemalloc (Python objects kept), and the
process's resident memory (C++ allocations, which tracemalloc cannot see).
"""
import gc
import sys
import time

import pytest

from entry_points import BAD, GOOD, MODULES, SLOW, WATCHED
from leakcheck import memory_growth

RSS_CALLS = 100_000
RSS_BUDGET = 0.5  # seconds per call, for a call too slow for RSS_CALLS
# A single leaked 32-byte object per call over 65536 calls is 2 MiB; what
# settles in allocator arenas stays well under this.
RSS_LIMIT = 1 << 20


def run_quietly(calls, rounds):
    for _ in range(rounds):
        for _name, call in calls:
            try:
                call()
            except Exception:
                pass


@pytest.mark.parametrize("module", MODULES)
def test_argument_refcounts_come_back(module):
    calls = GOOD[module] + BAD[module]
    run_quietly(calls, 50)
    gc.collect()
    before = [sys.getrefcount(obj) for obj in WATCHED]
    run_quietly(calls, 2000)
    run_quietly(SLOW.get(module, []), 100)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in WATCHED]
    changed = [(repr(obj)[:60], b, a) for obj, b, a in zip(WATCHED, before, after) if a != b]
    assert not changed


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("kind", ["good", "bad"])
def test_python_allocations_stay_flat(module, kind):
    calls = (GOOD if kind == "good" else BAD)[module]
    assert memory_growth(lambda n: run_quietly(calls, n), 3000, warmup=300) < 64 * 1024


@pytest.mark.parametrize("module", sorted(SLOW))
def test_slow_calls_keep_no_python_allocations(module):
    assert memory_growth(lambda n: run_quietly(SLOW[module], n), 300, warmup=30) < 64 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def calls_for(call):
    start = time.perf_counter()
    for _ in range(200):
        try:
            call()
        except Exception:
            pass
    per_call = (time.perf_counter() - start) / 200
    return max(1000, min(RSS_CALLS, int(RSS_BUDGET / per_call)))


def resident_growth(call, n):
    run_quietly([("", call)], min(n, 2000))
    gc.collect()
    before = resident_bytes()
    run_quietly([("", call)], n)
    gc.collect()
    return resident_bytes() - before


@pytest.mark.heavy
@pytest.mark.parametrize("module", MODULES)
def test_resident_memory_stays_flat(module):
    grown = {}
    # Good calls one by one (a leak in one is not diluted by the others);
    # failing calls are cheap and share one loop.
    entries = list(GOOD[module]) + SLOW.get(module, []) + [("failing calls", lambda: run_quietly(BAD[module], 1))]
    for name, call in entries:
        n = calls_for(call)
        growth = resident_growth(call, n)
        if growth >= RSS_LIMIT:
            grown[name] = (n, growth)
    assert not grown


def test_resident_memory_check_sees_a_leak():
    """The RSS check is only worth its time if a small leak per call shows."""
    kept = []
    assert resident_growth(lambda: kept.append(bytearray(64)), 30_000) >= RSS_LIMIT
