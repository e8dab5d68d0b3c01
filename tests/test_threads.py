"""Every module's objects shared by 8 threads give what sequential use gives.

The calls share one Divider, one Normalizer, one Gleaner and the same input
lists and records; a tiny switch interval makes the interpreter hand the lock
over as often as it can, so code that keeps state between calls in the wrong
place shows as a mixed-up result.
"""
import sys
import threading

import pytest

from entry_points import BAD, GOOD, MODULES, outcome, plain

THREADS = 8
ROUNDS = 200


@pytest.fixture
def busy_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("module", MODULES)
def test_shared_objects_give_sequential_results(module, busy_switching):
    calls = GOOD[module] + BAD[module]
    expected = [outcome(call) for _name, call in calls]
    barrier = threading.Barrier(THREADS)
    mismatches, crashes = [], []

    def worker(seed):
        try:
            barrier.wait()
            for r in range(ROUNDS):
                # Each thread walks the calls from its own starting point.
                for k in range(len(calls)):
                    i = (k + seed + r) % len(calls)
                    got = outcome(calls[i][1])
                    if got != expected[i]:
                        mismatches.append((calls[i][0], got, expected[i]))
        except BaseException as e:  # pragma: no cover - reported below
            crashes.append(repr(e))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not crashes
    assert not mismatches[:3]
