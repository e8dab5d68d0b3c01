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


SEGMENTER_CHANGES = r'''
import io, sys
sys.path.insert(0, {here!r})
from entry_points import DICT_FILE
from qanto.nlp.common import _host
from qanto.nlp.common.segment import Segmenter

segmenter = Segmenter(DICT_FILE)
segmenter.add_word("北京大", 3, "ns")
text = "我们去北京大学生云计算中心"
probes = ["北京", ("北京大",), ("北京大学生",), "云", ("云计算",), "学", ""]


def state():
    return ([segmenter.suggest_freq(probe) for probe in probes], segmenter.cut(text), segmenter.tag(text),
            segmenter.__reduce__())


changes = {{
    "load_userdict": lambda: segmenter.load_userdict(io.BytesIO("北京大学生 3 nt\n云计算\n去 0\n".encode())),
    "add_word": lambda: segmenter.add_word("云计算中心", None, "nz"),
    "del_word": lambda: segmenter.del_word("北京"),
    "suggest_freq(tune)": lambda: segmenter.suggest_freq(("北京", "大学生"), True),
    "__setstate__": lambda: segmenter.__setstate__((None, [("学生", 4, "n"), ("中心", 0, None)], 9)),
}}
torn = []
for name, change in changes.items():
    for n in range(1, 5000):
        before = state()
        _host._inject_fault(n)
        try:
            change()
            failed = False
        except MemoryError:
            failed = True
        steps, fired = _host._fault_report()
        if not fired:
            break
        if failed and state() != before:
            torn.append((name, n))
print(torn)
'''


@pytest.mark.skipif(not HOOKED, reason="needs a build with -Dfault_injection=true")
def test_a_segmenter_change_that_fails_changes_nothing_at_all():
    # Whichever step of a dictionary change fails, the words, frequencies,
    # tags, total and the record pickling replays are as they were.
    script = SEGMENTER_CHANGES.format(here=str(HERE))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, cwd=HERE)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip().splitlines()[-1] == "[]"
