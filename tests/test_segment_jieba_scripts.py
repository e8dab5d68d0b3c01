"""jieba's own test scripts, from its source distribution on PyPI, run over
jieba and over this package, both ways a jieba user switches: the import lines
rewritten, and unchanged after install_as_jieba(). What they print (and the
files they write) must be jieba's byte for byte, timing lines aside.

The distribution is downloaded once per machine (JIEBA_SDIST may name one
already downloaded); without the network the test is skipped, except in CI, which
reaches PyPI. The files the scripts read but the distribution leaves out
(userdict.txt, extra_dict/dict.txt.small, a text file to cut) are made here.
The paddle scripts are left out: they need paddle, which jieba installs with
pip from inside enable_paddle. test_whoosh_file_read.py searches the index
test_whoosh_file.py leaves behind, which is made first.
"""
import functools
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

import pytest

import jieba

PACKAGE = "qanto.nlp.common.segment"
JIEBA_DICT = pathlib.Path(jieba.__file__).with_name("dict.txt")

# Script: (arguments, how its output is compared).
SCRIPTS = {
    "test.py": ((), "exact"),
    "test_bug.py": ((), "exact"),
    "test_change_dictpath.py": ((), "exact"),
    "test_cut_for_search.py": ((), "exact"),
    "test_cutall.py": ((), "exact"),
    "test_no_hmm.py": ((), "exact"),
    "test_pos.py": ((), "exact"),
    "test_pos_no_hmm.py": ((), "exact"),
    "test_tokenize.py": ((), "exact"),
    "test_tokenize_no_hmm.py": ((), "exact"),
    "test_userdict.py": ((), "exact"),
    "test_file.py": (("text.txt",), "timed"),
    "test_pos_file.py": (("text.txt",), "timed"),
    # Threads print in the order they happen to run, with their ids.
    "test_lock.py": ((), "threads"),
    "test_multithread.py": ((), "threads"),
    "test_whoosh.py": ((), "exact"),
    "test_whoosh_file.py": (("text.txt",), "exact"),
    "test_whoosh_file_read.py": ((), "exact"),
}
WHOOSH_SCRIPTS = {"test_whoosh.py", "test_whoosh_file.py", "test_whoosh_file_read.py"}
# A script that reads what another wrote: that one runs first, in the same
# workspace and the same way (its output is compared on its own).
RUN_FIRST = {"test_whoosh_file_read.py": "test_whoosh_file.py"}

# jieba's test/userdict.txt, which the distribution leaves out: the words its
# test_userdict.py looks for.
USERDICT = """云计算 5
李小福 2 nr
创新办 3 i
easy_install 3 eng
好用 300
韩玉赏鉴 3 nz
八一双鹿 3 nz
台中
凱特琳 nz
Edu Trust认证 2000
"""

# A text to cut, stored as GBK as jieba's own test.txt is: the scripts read
# bytes, which jieba decodes as UTF-8, else GBK.
TEXT = ("工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作。\n"
        "我不喜欢日本和服，永和服装饰品有限公司。I love Python3.5 和 C++，结婚的和尚未结婚的。\n"
        "小明硕士毕业于中国科学院计算所，后在日本京都大学深造；水果小姐买水果然后来世博园。\n") * 40


@functools.lru_cache(maxsize=None)
def jieba_test_directory():
    """jieba's test/ directory, unpacked once per machine: test workers on
    other cores may fetch it at the same time, so each puts its copy in place
    with a rename, and the first one there is kept."""
    cache = pathlib.Path(tempfile.gettempdir()) / f"jieba-sdist-{jieba.__version__}"
    unpacked = cache / "test"
    if unpacked.is_dir():
        return unpacked
    cache.mkdir(parents=True, exist_ok=True)
    own = pathlib.Path(tempfile.mkdtemp(dir=cache))
    try:
        archive = os.environ.get("JIEBA_SDIST") or download(own)
        with tarfile.open(archive) as tar:
            members = [m for m in tar.getmembers() if m.isfile() and m.name.split("/")[1:2] == ["test"]]
            for member in members:
                member.name = member.name.split("/", 2)[2]
            # The "data" filter where this Python has it: plain files only, inside the target.
            safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            tar.extractall(own / "test", members=members, **safe)
        try:
            os.rename(own / "test", unpacked)
        except OSError:
            if not unpacked.is_dir():
                raise
    finally:
        shutil.rmtree(own, ignore_errors=True)
    return unpacked


def download(directory):
    done = subprocess.run(
        [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--no-binary", ":all:",
         "--dest", str(directory), f"jieba=={jieba.__version__}"],
        capture_output=True, text=True, timeout=300)
    archives = sorted(directory.glob("jieba-*.tar.gz"))
    if done.returncode == 0 and archives:
        return archives[0]
    if os.environ.get("CI") == "true":
        pytest.fail("jieba's source distribution could not be downloaded: " + done.stderr)
    pytest.skip("jieba's source distribution could not be downloaded (no network?)")


def workspace(root, name):
    """A directory laid out as jieba's source tree, for one run of one script."""
    tests = root / name / "test"
    shutil.copytree(jieba_test_directory(), tests)
    (tests / "userdict.txt").write_text(USERDICT, encoding="utf-8")
    (tests / "text.txt").write_bytes(TEXT.encode("gbk"))
    extra = root / name / "extra_dict"
    extra.mkdir()
    # A smaller dictionary: every tenth word of jieba's.
    lines = JIEBA_DICT.read_text(encoding="utf-8").splitlines(True)
    (extra / "dict.txt.small").write_text("".join(lines[::10]), encoding="utf-8")
    return tests


REWRITES = [
    (re.compile(r"^(\s*)import jieba\.posseg as (\w+)", re.M), rf"\1import {PACKAGE}.posseg as \2"),
    (re.compile(r"^(\s*)from jieba\.(\S+) import", re.M), rf"\1from {PACKAGE}.\2 import"),
    (re.compile(r"^(\s*)import jieba$", re.M), rf"\1import {PACKAGE} as jieba"),
]


def rewritten(source):
    for pattern, replacement in REWRITES:
        source = pattern.sub(replacement, source)
    assert re.search(r"^\s*(import|from) jieba\b", source, re.M) is None, source
    return source


# Threads interleave print's two writes (the text, then the end of line):
# their scripts run with a print that writes once per call, so that their
# lines can be compared whatever order they come in.
WHOLE_LINES = """
import builtins, sys
def print(*args, sep=" ", end="\\n", file=None, flush=False):
    (file or sys.stdout).write(sep.join(map(str, args)) + end)
builtins.print = print
"""

RUN = "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"


def run_script(tests, script, args, how, compare):
    prelude = WHOLE_LINES if compare == "threads" else ""
    if how == "rewritten":
        path = tests / ("rewritten_" + script)
        path.write_text(rewritten((tests / script).read_text(encoding="utf-8")), encoding="utf-8")
        script = path.name
    elif how == "installed":
        prelude += f"import {PACKAGE}; {PACKAGE}.install_as_jieba()\n"
    command = [sys.executable, "-c", prelude + RUN, script, *args]
    done = subprocess.run(command, cwd=tests, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    written = tests / "1.log"
    # Each run has a directory of its own, which messages may name.
    here = str(tests).encode()
    error = done.stderr.replace(here, b"<test>").decode("utf-8", "replace").strip().splitlines()
    result = {
        "stdout": done.stdout.replace(here, b"<test>"),
        "status": done.returncode,
        # The exception's message, when it ends with one: the traceback's frames differ.
        "error": error[-1].split(": ", 1)[-1] if done.returncode and error else "",
        "1.log": written.read_bytes() if written.exists() else None,
    }
    if written.exists():
        written.unlink()
    return result


TIMING = re.compile(rb"^(cost |speed).*\n", re.M)
THREAD_ID = re.compile(rb"Thread (\d+):\d+")


def comparable(result, compare):
    out = result["stdout"]
    if compare == "timed":
        out = TIMING.sub(b"", out)
    elif compare == "threads":
        out = sorted(THREAD_ID.sub(rb"Thread \1:id", out).splitlines(True))
    return {**result, "stdout": out}


@pytest.mark.parametrize("script", list(SCRIPTS))
def test_script_prints_what_it_prints_over_jieba(script, tmp_path):
    args, compare = SCRIPTS[script]
    if script in WHOOSH_SCRIPTS and importlib.util.find_spec("whoosh") is None:
        pytest.skip("needs Whoosh (the whoosh extra)")
    results = {}
    for how in ("jieba", "rewritten", "installed"):
        tests = workspace(tmp_path, how)
        if script in RUN_FIRST:
            first = RUN_FIRST[script]
            assert run_script(tests, first, SCRIPTS[first][0], how, SCRIPTS[first][1])["status"] == 0
        results[how] = comparable(run_script(tests, script, args, how, compare), compare)
    expected = results.pop("jieba")
    assert expected["stdout"] or expected["1.log"], "the script printed nothing"
    for how, got in results.items():
        assert got == expected, how
