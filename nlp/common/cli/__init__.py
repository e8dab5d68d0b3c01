"""The command line: one subcommand per capability of the package.

Every subcommand reads texts, one per line, from the files it is given or from
standard input, and writes JSON Lines to standard output: one line out for
each line in, UTF-8, through orjson when it is installed. A processor is built
once per run and applied line by line; with --jobs N it is built once in each
of N worker processes, which take the input in chunks of raw bytes and give
back their encoded lines; with --scheduler it is shipped to a Dask cluster and
applied to partitions of the input there. Either way the output keeps the
input's order.

The package: `commands` holds one record per subcommand, `reading` and
`writing` the input and the output, `runners` the three ways of working on
the chunks, `worker` a --jobs worker process, `program` the parser and the run.

Environment:
  QANTO_NLP_NO_ORJSON=1   write through the standard json module even when
                          orjson is installed (the parsed output is the same).
"""


def main(argv=None, prog="qanto-nlp", before_line=None):
    """Runs the command line on `argv` (default: sys.argv[1:]); returns the exit status."""
    from qanto.nlp.common.cli.program import main as run

    return run(argv, prog, before_line)


def script():
    """Entry point of the installed qanto-nlp script."""
    import os

    # First of all: a ^C while the rest is imported ends the run quietly too,
    # and so does one that lands while the signal module itself is imported.
    try:
        import signal

        signal.signal(signal.SIGINT, _end_quietly)
    except KeyboardInterrupt:
        os._exit(130)
    import sys

    try:
        sys.exit(main())
    finally:
        # The interpreter's exit puts the default ^C back, which would end
        # the process by the signal (status -2): ignored from here on.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def _end_quietly(signum, frame):
    import os

    os._exit(130)
