"""Every extension module exports its init function and nothing else."""
import importlib.machinery
import importlib.util
import pathlib
import shutil
import subprocess

import pytest


def package_root():
    found = importlib.util.find_spec("qanto.nlp.common")
    assert found is not None and found.submodule_search_locations
    # qanto/nlp/common -> qanto
    return pathlib.Path(next(iter(found.submodule_search_locations))).parent.parent


def extension_files():
    root = package_root()
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return sorted(p for p in root.rglob("*") if p.name.endswith(suffixes))


def module_name(path):
    for suffix in sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True):
        if path.name.endswith(suffix):
            return path.name[: -len(suffix)]
    raise AssertionError(path)


EXTENSIONS = extension_files()


def test_extensions_found():
    names = {module_name(p) for p in EXTENSIONS}
    assert {"_chars", "types"} <= names


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("path", EXTENSIONS, ids=lambda p: str(p.relative_to(package_root())))
def test_only_init_function_exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{module_name(path)}"]
