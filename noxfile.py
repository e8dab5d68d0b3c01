"""Builds the package and runs its tests on every supported CPython found here.

    nox                      # every version from 3.9 to 3.13 that is installed
    nox -s "tests-3.9"       # one of them
    nox -s tests -- -x -q    # arguments after -- go to pytest

Interpreters are looked up on PATH as python3.X; versions installed with pyenv
are found even when pyenv has not activated them. A version that is not
installed is skipped, never downloaded. Each version builds in its own build
directory, so a second run rebuilds only what changed.
"""
import glob
import os
import pathlib

import nox

VERSIONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]

nox.options.sessions = ["tests"]
nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = False
nox.options.reuse_existing_virtualenvs = True
# The standard venv: virtualenv no longer makes environments for 3.9.
nox.options.default_venv_backend = "venv"

ROOT = pathlib.Path(__file__).parent


def _add_pyenv_versions_to_path():
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for version in VERSIONS:
        # The newest patch release of each minor version.
        candidates = sorted(glob.glob(os.path.join(root, "versions", f"{version}.*", "bin")),
                            key=lambda path: [int(p) for p in path.split(os.sep)[-2].split(".") if p.isdigit()])
        if candidates:
            found.append(candidates[-1])
    if found:
        os.environ["PATH"] = os.pathsep.join(found + [os.environ.get("PATH", "")])


_add_pyenv_versions_to_path()


@nox.session(python=VERSIONS)
def tests(session):
    """Build the package into the session's environment and run the test suite."""
    # -C (config settings for the build backend) needs pip 23.1 or later.
    session.install("--upgrade", "pip>=23.1")
    session.install("meson-python>=0.15", "meson>=1.1", "ninja", "setuptools", "wheel")
    build_dir = ROOT / "build" / f"nox-{session.python}"
    session.install("--no-build-isolation", f"-Cbuild-dir={build_dir}", ".[test,cli]")
    session.run("python", "-m", "pytest", "tests", *(session.posargs or ["-q"]))
