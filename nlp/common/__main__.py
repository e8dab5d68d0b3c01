"""python -m qanto.nlp.common: the package's command line."""
# The interpreter's own signal module, not signal.py, whose enums take long
# enough to import that a ^C could land in them.
import _signal
import os


def _end_quietly(signum, frame):
    os._exit(130)


if __name__ == "__main__":
    # First of all: a ^C while the rest is imported ends the run quietly too.
    _signal.signal(_signal.SIGINT, _end_quietly)
    import sys

    from qanto.nlp.common.cli import main

    sys.exit(main(prog="python -m qanto.nlp.common"))
