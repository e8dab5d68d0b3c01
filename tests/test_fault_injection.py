"""Each fallible step of each entry point, made to fail in turn.

Needs a build with -Dfault_injection=true (see src/host/faults.hpp); against a
release build only the check that no hooks were compiled in runs. For every
n, the n-th fallible C API call or C++ allocation made by our modules fails:
the call must then raise MemoryError (or, where the step's failure is
recovered from, give the ordinary result), never SystemError or another
error, never crash, and leave no reference or Python object behind.
"""
import json
import subprocess
import sys
from pathlib import Path

import pytest

from entry_points import MODULES
from fault_walk import WALKS_COUNTED
from qanto.nlp.common import _host

HERE = Path(__file__).resolve().parent
HOOKED = hasattr(_host, "_inject_fault")
# Types is an enum made at import: calling it runs no code of ours.
WALKED = [m for m in MODULES if m != "types"]


@pytest.mark.skipif(not HOOKED, reason="needs a build with -Dfault_injection=true")
@pytest.mark.parametrize("module", WALKED)
def test_every_step_fails_cleanly(module):
    child = subprocess.run([sys.executable, str(HERE / "fault_walk.py"), module], capture_output=True, text=True,
                           timeout=600, cwd=HERE)
    assert child.returncode == 0, child.stderr[-3000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["faults"] > 0
    assert report["unexpected"] == []
    assert report["refcounts"] == []
    # Blocks still allocated after six settled walks. Outside libraries
    # (gensim, jieba) keep a varying hundred or so; an error path leaking an
    # object on a quarter of the failing steps keeps far more.
    assert report["blocks"] < max(256, report["faults"] * WALKS_COUNTED // 4)


@pytest.mark.skipif(HOOKED, reason="a fault-injection build")
def test_release_build_has_no_fault_hooks():
    import qanto.nlp.common as package

    libraries = sorted(Path(package.__file__).parent.rglob("*.so"))
    assert libraries
    for library in libraries:
        symbols = subprocess.run(["nm", str(library)], capture_output=True, text=True, check=True).stdout
        assert "__wrap_" not in symbols, library.name
