"""Walks an injected fault over every fallible step of each entry point of one module.

Run as a script in a child interpreter (a crash then fails one test, not the
run): `python fault_walk.py MODULE` prints a JSON summary on its last line.
Needs a build with -Dfault_injection=true.
"""
import gc
import json
import sys
import tracemalloc

from entry_points import BAD, GOOD, SLOW, WATCHED
from qanto.nlp.common import _host

# No entry point of these takes more fallible steps; a walk that reaches it is stuck.
MOST_STEPS = 20_000


def plain(value):
    """A comparable form of a result (records by their JSON)."""
    if isinstance(value, BaseException):
        return ("error", type(value).__name__, str(value))
    if hasattr(value, "to_json") and not isinstance(value, type):
        return plain(value.to_json())
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (str, int, float, bool, type(None))):
        return value
    if hasattr(value, "__dict__"):
        return ("object", type(value).__name__, plain(vars(value)))
    return ("object", type(value).__name__, repr(value))


def outcome(call):
    try:
        return plain(call())
    except Exception as e:  # the error itself is the outcome
        return plain(e)


def walk(name, call, report):
    """Fails step 1, 2, ... of call() until it completes with no fault injected."""
    expected = outcome(call)
    for n in range(1, MOST_STEPS):
        _host._inject_fault(n)
        try:
            got = plain(call())
        except MemoryError:
            got = "MemoryError"
        except Exception as e:
            got = plain(e)
        steps, fired = _host._fault_report()
        if not fired:
            report["calls"] += 1
            if got != expected:
                report["unexpected"].append([name, n, "no fault, other result", repr(got)[:200]])
            return
        report["faults"] += 1
        if got != "MemoryError" and got != expected:
            report["unexpected"].append([name, n, repr(got)[:200]])
    report["unexpected"].append([name, "walk did not end"])


def main(module):
    report = {"module": module, "calls": 0, "faults": 0, "unexpected": [], "refcounts": [], "growth": 0}
    entries = GOOD[module] + BAD[module] + SLOW.get(module, [])
    for name, call in entries:
        outcome(call)  # caches filled before counting
    gc.collect()
    before = [sys.getrefcount(obj) for obj in WATCHED]
    for name, call in entries:
        walk(name, call, report)
    # A second walk under tracemalloc: what failing steps leave behind.
    gc.collect()
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    scratch = {"calls": 0, "faults": 0, "unexpected": []}
    for name, call in entries:
        walk(name, call, scratch)
    gc.collect()
    report["growth"] = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()
    after = [sys.getrefcount(obj) for obj in WATCHED]
    report["refcounts"] = [[repr(o)[:60], b, a] for o, b, a in zip(WATCHED, before, after) if b != a]
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1])
