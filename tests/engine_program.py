"""The C++ tests of the engines: each is compiled here without the
interpreter's include path, as the build compiles the engines, and run; it
prints its count of failures last."""
import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).parent.parent
SOURCES = ROOT / "nlp" / "common"


def run_engine_test(tmp_path, name, engine_dir, *engine_sources, flags=()):
    """Builds tests/engine/<name>.cpp with the engine's sources (relative to
    engine_dir, which is also the include path) and checks that it ran clean."""
    # ./dev installs g++ wherever the suite runs: a missing compiler is a broken set-up.
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    assert compiler, "no C++ compiler on PATH"
    program = tmp_path / name
    command = [compiler, "-std=c++20", "-O2", f"-I{engine_dir}", str(ROOT / "tests" / "engine" / f"{name}.cpp"),
               *(str(engine_dir / source) for source in engine_sources), *flags, "-o", str(program)]
    built = subprocess.run(command, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([str(program)], capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout.strip().endswith(" 0 failures"), ran.stdout
