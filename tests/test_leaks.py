"""Nothing a call takes stays taken: every public entry point of every module,
on good and on bad input, many thousand times.

Four views, since each is blind somewhere: the refcounts of the arguments
(a reference kept or dropped), tracemalloc (Python objects kept), the bytes
the C allocator has handed out and not had back (C++ allocations, which
tracemalloc cannot see), and the process's resident memory (which a leak can
hide in from pages freed earlier, but which sees everything else).
"""
import ctypes
import gc
import sys
import time

import pytest

from entry_points import BAD, GOOD, MODULES, SLOW, WATCHED
from leakcheck import memory_growth

pytestmark = pytest.mark.leaks

RSS_CALLS = 100_000
RSS_BUDGET = 0.2  # seconds per call, for a call too slow for RSS_CALLS
# A single leaked 32-byte object per call over 65536 calls is 2 MiB; what
# settles in allocator arenas stays well under this.
RSS_LIMIT = 1 << 20
# The C heap is counted exactly: a few small blocks a cache settles on, no more.
HEAP_LIMIT = 32 * 1024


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
    run_quietly(calls, 1000)
    run_quietly(SLOW.get(module, []), 100)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in WATCHED]
    changed = [(repr(obj)[:60], b, a) for obj, b, a in zip(WATCHED, before, after) if a != b]
    assert not changed


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("kind", ["good", "bad"])
def test_python_allocations_stay_flat(module, kind):
    calls = (GOOD if kind == "good" else BAD)[module]
    assert memory_growth(lambda n: run_quietly(calls, n), 1500, warmup=300) < 48 * 1024


@pytest.mark.pymalloc
@pytest.mark.parametrize("module", sorted(SLOW))
def test_slow_calls_keep_no_python_allocations(module):
    assert memory_growth(lambda n: run_quietly(SLOW[module], n), 300, warmup=30) < 64 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_counter():
    """Bytes in use from the C allocator (glibc's mallinfo2), or None where it is missing."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


heap_bytes = heap_counter()


def calls_for(call):
    start = time.perf_counter()
    for _ in range(200):
        try:
            call()
        except Exception:
            pass
    per_call = (time.perf_counter() - start) / 200
    return max(300, min(RSS_CALLS, int(RSS_BUDGET / per_call)))


def growth(call, n):
    """(resident, C heap) bytes gained over n calls, from a warmed-up start."""
    run_quietly([("", call)], min(n, 2000))
    gc.collect()
    rss, heap = resident_bytes(), heap_bytes() if heap_bytes else 0
    run_quietly([("", call)], n)
    gc.collect()
    return resident_bytes() - rss, (heap_bytes() if heap_bytes else 0) - heap


@pytest.mark.heavy
@pytest.mark.parametrize("module", MODULES)
def test_resident_memory_stays_flat(module):
    grown = {}
    # Good calls one by one (a leak in one is not diluted by the others);
    # failing calls are cheap and share one loop.
    entries = list(GOOD[module]) + SLOW.get(module, []) + [("failing calls", lambda: run_quietly(BAD[module], 1))]
    for name, call in entries:
        n = calls_for(call)
        rss, heap = growth(call, n)
        if rss >= RSS_LIMIT or heap >= HEAP_LIMIT:
            # Measured again before it counts: a leak grows the same way each
            # time, while the rest of the process (a thread an earlier test
            # left, the allocator's own caches) seldom grows twice in a row.
            rss, heap = growth(call, n)
        if rss >= RSS_LIMIT or heap >= HEAP_LIMIT:
            grown[name] = (n, rss, heap)
    assert not grown


@pytest.mark.heavy  # the sanitizer's allocator reports nothing to mallinfo2
@pytest.mark.skipif(heap_bytes is None, reason="no mallinfo2 in this C library")
def test_heap_check_sees_a_small_leak():
    """The check is only worth its time if one small block kept per call shows."""
    kept = []
    assert growth(lambda: kept.append(bytearray(600)), 1000)[1] >= HEAP_LIMIT
