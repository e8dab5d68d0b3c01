"""The type stubs installed with the package: one per native module, found by
mypy through py.typed, and in agreement with the modules' real signatures."""
import importlib
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

import qanto.nlp.common

pytest.importorskip("mypy")

PACKAGE = pathlib.Path(qanto.nlp.common.__file__).parent
CONFIG = pathlib.Path(__file__).with_name("stubtest.ini")
ALLOWLIST = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
NATIVE_SUFFIXES = (".so", ".pyd")


def native_modules():
    for path in sorted(PACKAGE.rglob("*")):
        if path.suffix in NATIVE_SUFFIXES:
            yield path


def test_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()


@pytest.mark.parametrize("module", list(native_modules()), ids=lambda p: str(p.relative_to(PACKAGE)))
def test_every_native_module_has_a_stub_beside_it(module):
    name = module.name.split(".", 1)[0]
    assert (module.parent / f"{name}.pyi").is_file()


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubs_match_the_installed_modules(tmp_path):
    # stubtest imports every module of the package and compares each name,
    # signature, default and class layout with the stub's.
    done = mypy("mypy.stubtest", "--mypy-config-file", str(CONFIG), "--allowlist", str(ALLOWLIST),
                "--ignore-unused-allowlist", "qanto.nlp.common", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success" in done.stdout


def test_mypy_uses_the_stubs_in_user_code(tmp_path):
    # Without py.typed mypy would treat the package as untyped: no revealed
    # types and no error for the wrong argument below.
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from qanto.nlp.common.divider import Divider
        from qanto.nlp.common.feature.lang.en.feature import FeatureSet
        from qanto.nlp.common.normalizer import Normalizer

        text = Normalizer([]).normalize("x")
        reveal_type(text.alter_words)
        reveal_type(FeatureSet.from_json({}))
        Divider(max_len="long")
        """))
    done = mypy("mypy", "--no-incremental", "--config-file", str(CONFIG), "use.py", cwd=tmp_path)
    out = done.stdout
    assert 'Revealed type is "builtins.list[qanto.nlp.common.normalizer.AlterWord]"' in out or \
        'Revealed type is "list[qanto.nlp.common.normalizer.AlterWord]"' in out, out
    assert 'Revealed type is "qanto.nlp.common.feature.lang.en.feature.FeatureSet"' in out, out
    assert 'use.py:8: error: Argument "max_len" to "Divider" has incompatible type "str"' in out, out
    assert out.count("error:") == 1, out


@pytest.mark.parametrize("module, qualname, parameters", [
    ("qanto.nlp.common.divider", "Divider.__init__", "(self, punct_chars=None, max_len=510)"),
    ("qanto.nlp.common.normalizer", "Normalizer.normalize",
     "(self, text: 'str', is_q2b=True, is_replace=True, is_to_zhs=True) -> 'Text'"),
    ("qanto.nlp.common.feature.lang.zh_cn.gleaner", "Gleaner.extract",
     "(self, text: 'str', types: 'List[Types]') -> 'Union[FeatureSet, List[FeatureSet]]'"),
])
def test_inspect_and_help_show_real_parameters(module, qualname, parameters):
    owner, name = qualname.split(".")
    func = getattr(getattr(importlib.import_module(module), owner), name)
    assert str(inspect.signature(func)) == parameters
    assert f"{name}{parameters}" in pydoc_text(func)


def pydoc_text(obj):
    import pydoc

    return pydoc.plain(pydoc.render_doc(obj))


def test_help_shows_docstrings():
    from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner

    assert "extract features such as cws, pos, entity from text" in pydoc_text(Gleaner.extract)
