"""The modules in an application that embeds the interpreter and finalises it.

A C program starts the interpreter, imports every native module of the
package, uses them, tries an import from a sub-interpreter and finalises; three
times in one process.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import qanto.nlp.common

HERE = pathlib.Path(__file__).parent
PACKAGE_ROOT = pathlib.Path(qanto.nlp.common.__file__).parent

# Outside libraries that cannot be started again in a process once its
# interpreter was finalised; modules that import them stay out of the loop.
NOT_REINITIALISABLE = {"numpy", "gensim", "scipy", "jieba", "cantoseg"}


def native_modules():
    names = []
    for path in sorted(PACKAGE_ROOT.rglob("*.so")):
        relative = path.relative_to(PACKAGE_ROOT).with_suffix("")
        parts = list(relative.parts)
        parts[-1] = parts[-1].split(".")[0]
        names.append(".".join(["qanto", "nlp", "common", *parts]))
    return names


def imports_of(module_name):
    """Names of top-level modules that importing `module_name` brings in."""
    code = (
        "import sys; before = set(sys.modules); import importlib; "
        f"importlib.import_module({module_name!r}); "
        "print(' '.join(sorted({m.split('.')[0] for m in set(sys.modules) - before})))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return set(result.stdout.split())


def link_flags():
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        return [f"-L{libdir}", f"-lpython{version}", f"-Wl,-rpath,{libdir}"]
    static = pathlib.Path(sysconfig.get_config_var("LIBPL") or "") / sysconfig.get_config_var("LIBRARY")
    if not static.exists():
        pytest.skip("this interpreter has no library to embed")
    extra = (sysconfig.get_config_var("LIBS") or "").split() + (sysconfig.get_config_var("SYSLIBS") or "").split()
    return [str(static), "-Wl,--export-dynamic", *extra]


@pytest.fixture(scope="module")
def embed_program(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler")
    target = tmp_path_factory.mktemp("embed") / "embed_loop"
    command = [compiler, str(HERE / "embed" / "embed_loop.c"), "-o", str(target),
               f"-I{sysconfig.get_paths()['include']}", *link_flags()]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return target


def test_initialise_import_finalise_three_times(embed_program):
    modules = [name for name in native_modules() if not imports_of(name) & NOT_REINITIALISABLE]
    assert "qanto.nlp.common.divider" in modules and "qanto.nlp.common._host" in modules
    env = dict(os.environ)
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    result = subprocess.run([str(embed_program), *modules], capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
    lines = result.stdout.splitlines()
    assert lines.count("split: ['AB。', 'c']") == 3
    assert [line for line in lines if line.startswith("round")] == [f"round {i} finalised" for i in range(3)]
    refusals = [line for line in lines if line.startswith("sub-interpreter")]
    assert len(refusals) == 3
    assert all(line.startswith("sub-interpreter: ImportError:") for line in refusals), refusals
