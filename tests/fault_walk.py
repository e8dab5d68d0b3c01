"""Walks an injected fault over every fallible step of each entry point of one module.

Run as a script in a child interpreter (a crash then fails one test, not the
run): `python fault_walk.py MODULE` prints a JSON summary on its last line.
Needs a build with -Dfault_injection=true.
"""
import gc
import json
import sys

from entry_points import BAD, GOOD, SLOW, WATCHED, outcome, plain
from qanto.nlp.common import _host

# No entry point of these takes more fallible steps; a walk that reaches it is stuck.
MOST_STEPS = 20_000
WALKS_SETTLING = 6
WALKS_COUNTED = 6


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
    report = {"module": module, "calls": 0, "faults": 0, "unexpected": [], "refcounts": [], "blocks": 0}
    entries = GOOD[module] + BAD[module] + SLOW.get(module, [])
    for name, call in entries:
        outcome(call)  # caches filled before counting
    gc.collect()
    before = [sys.getrefcount(obj) for obj in WATCHED]
    for name, call in entries:
        walk(name, call, report)
    # Walks again, counting the interpreter's allocated blocks: what failing
    # steps leave behind. Free lists and caches fill over the first few walks
    # (some only when a step fails), then stay; a leak adds its objects in
    # every walk.
    for _ in range(WALKS_SETTLING):
        for name, call in entries:
            walk(name, call, {"calls": 0, "faults": 0, "unexpected": []})
    gc.collect()
    start = sys.getallocatedblocks()
    for _ in range(WALKS_COUNTED):
        for name, call in entries:
            walk(name, call, {"calls": 0, "faults": 0, "unexpected": []})
    gc.collect()
    report["blocks"] = sys.getallocatedblocks() - start
    after = [sys.getrefcount(obj) for obj in WATCHED]
    report["refcounts"] = [[repr(o)[:60], b, a] for o, b, a in zip(WATCHED, before, after) if b != a]
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1])
