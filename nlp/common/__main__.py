"""python -m qanto.nlp.common: the package's command line."""
import os


def _end_quietly(signum, frame):
    os._exit(130)


if __name__ == "__main__":
    # First of all: a ^C while the rest is imported ends the run quietly too,
    # and so does one that lands while the signal module itself is imported.
    try:
        import signal

        signal.signal(signal.SIGINT, _end_quietly)
    except KeyboardInterrupt:
        os._exit(130)
    import sys

    from qanto.nlp.common.cli import main

    try:
        sys.exit(main(prog="python -m qanto.nlp.common"))
    finally:
        # The interpreter's exit puts the default ^C back, which would end
        # the process by the signal (status -2): ignored from here on.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
