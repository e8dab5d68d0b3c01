"""The zelk client's types, installed with the package: mypy checks code that
uses NlpClient (the command line's client) instead of refusing the import."""
import pathlib
import subprocess
import sys
import textwrap

import zelk.sdk


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_markers_and_stub_are_installed():
    sdk = pathlib.Path(zelk.sdk.__file__).parent
    assert (sdk.parent / "py.typed").is_file()
    assert (sdk / "py.typed").is_file()
    assert (sdk / "__init__.pyi").is_file()


def test_mypy_checks_code_using_the_client(tmp_path):
    # An empty configuration: nothing of the project's settings hides a missing marker.
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from zelk.sdk import Entity, NlpClient

        client = NlpClient()
        reveal_type(client.pos("我爱北京", "std").json["words"])
        reveal_type(client.ner("我爱北京", "std").entities[0])
        first: Entity = client.ner("我爱北京", "std").entities[0]
        client.cws(42, "std")
        """))
    done = mypy("mypy", "--no-incremental", "--config-file", "mypy.ini", "use.py", cwd=tmp_path)
    out = done.stdout + done.stderr
    assert "missing library stubs or py.typed marker" not in out, out
    assert 'Revealed type is "builtins.list[builtins.dict[builtins.str, Any]]"' in out or \
        'Revealed type is "list[dict[str, Any]]"' in out, out
    assert 'Revealed type is "zelk.sdk.Entity"' in out, out
    assert 'use.py:7: error: Argument 1 to "cws" of "NlpClient" has incompatible type "int"' in out, out
    assert out.count("error:") == 1, out


def test_stub_matches_the_module(tmp_path):
    # Every public name, signature and default of the module against the stub's.
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    done = mypy("mypy.stubtest", "--mypy-config-file", "mypy.ini", "zelk.sdk", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success" in done.stdout
