"""python -m qanto.nlp.common: the package's command line."""
import sys

from qanto.nlp.common.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m qanto.nlp.common"))
