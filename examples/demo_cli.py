"""The command line on the bundled samples, as a user would run it."""
import contextlib
import importlib.util
import io
import pathlib

from qanto.nlp.common import cli

SAMPLES = pathlib.Path(__file__).with_name("samples")

RUNS = [
    ("normalize", ["normalize", str(SAMPLES / "zh.txt")], None),
    ("split", ["split", str(SAMPLES / "zh.txt")], None),
    ("extract", ["extract", "--types", "ENTITY", str(SAMPLES / "zh.txt")], None),
    ("english", ["english", str(SAMPLES / "en.jsonl")], None),
    ("match", ["match", "--dict", str(SAMPLES / "dict.txt"), str(SAMPLES / "zh.txt")], "qanto.nlp.common.matcher"),
    ("translate", ["translate", str(SAMPLES / "yue.txt")], "qanto.nlp.common.lang.cantonese"),
]


def main():
    print("Command line (qanto-nlp, or python -m qanto.nlp.common), on examples/samples:")
    for name, args, needs in RUNS:
        if needs and importlib.util.find_spec(needs) is None:
            print(f"  {name}: not in this build")
            continue
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = cli.main(args + ["--progress", "never"])
        first = out.getvalue().splitlines()[0] if out.getvalue() else ""
        shown = first if len(first) <= 150 else first[:147] + "..."
        print(f"  qanto-nlp {' '.join(a if not a.startswith('/') else 'examples/samples/' + pathlib.Path(a).name for a in args)}")
        print(f"    exit {code}, {len(out.getvalue().splitlines())} lines; first: {shown}")


if __name__ == "__main__":
    main()
