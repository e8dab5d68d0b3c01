"""python -m qanto.nlp.common: the package's command line."""
import os
import signal


def _end_quietly(signum, frame):
    os._exit(130)


if __name__ == "__main__":
    # First of all: a ^C while the rest is imported ends the run quietly too.
    signal.signal(signal.SIGINT, _end_quietly)
    import sys

    from qanto.nlp.common.cli import main

    sys.exit(main(prog="python -m qanto.nlp.common"))
