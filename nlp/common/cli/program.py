"""The parser, made from the subcommands' records, and the run: the input's
chunks through a runner to the output."""
import argparse
import contextlib
import os
import signal
import sys

from qanto.nlp.common.cli import commands, reading, writing
from qanto.nlp.common.cli.errors import CommandError

PROG = "qanto-nlp"

# Lines per task of a worker process or a Dask cluster: large enough that
# sending the task costs little next to the work, small enough to spread a
# modest corpus over the workers.
PARTITION_LINES = 2000


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and the usual exit code of a usage error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


COMMON = [
    commands.option("inputs", nargs="*", metavar="FILE",
                    help="input files, one text per line (default: standard input)"),
    commands.option("--jobs", "-j", type=commands.count(0, "0 or more"), default=None, metavar="N",
                    help="worker processes, each with its own processor (default: 1, in this process; "
                         "0: one per core)"),
    commands.option("--chunk-lines", type=commands.count(1, "1 or more"), default=PARTITION_LINES, metavar="N",
                    help=f"lines per task of a worker process or a Dask cluster (default: {PARTITION_LINES}; "
                         f"a worker's task also ends at about {reading.CHUNK_BYTES // 1024} KiB)"),
    commands.option("--scheduler", metavar="ADDRESS",
                    help="run on the Dask cluster of this scheduler (tcp://host:port); not with --jobs"),
    commands.option("--progress", choices=("auto", "always", "never"), default="auto",
                    help="progress bar on standard error (auto: only when it is a terminal)"),
]


def make_parser(prog=PROG):
    parser = _Parser(prog=prog, description="Chinese NLP utilities: reads one text per line, writes JSON Lines.")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    subparsers.required = True
    for command in commands.COMMANDS.values():
        sub = subparsers.add_parser(command.name, help=command.help, description=command.description)
        for flags, settings in [*command.options, *COMMON]:
            sub.add_argument(*flags, **settings)
    return parser


def run(args, before_line=None):
    """Runs the parsed command; `before_line` reaches the worker processes
    (see runners.Workers)."""
    from qanto.nlp.common.cli import runners

    out = writing.output()
    command = commands.COMMANDS[args.command]
    jobs = 1 if args.jobs is None else args.jobs or os.cpu_count() or 1
    with contextlib.ExitStack() as run_ends:
        if command.setup is not None:
            with _interrupt_after():
                run_ends.enter_context(command.setup(args))
        chunks = _LazyChunks(args, command)
        run_ends.callback(chunks.close)
        if jobs > 1:
            pieces = runners.in_workers(args, jobs, chunks, before_line)
        else:
            with _interrupt_after():
                job = commands.make_job(args)
            if args.scheduler:
                pieces = runners.on_cluster(job, chunks, args.scheduler, args.chunk_lines)
            else:
                pieces = runners.in_process(job, chunks)
        # The workers end when the run does, not when the generator is collected.
        run_ends.callback(pieces.close)
        # Counted as results are written: on a cluster, lines are all sent before the first comes back.
        writing.write(pieces, out, writing.progress_bar(args.progress))


@contextlib.contextmanager
def _interrupt_after():
    """^C while the processor is built interrupts once it is: an import
    interrupted halfway can say it failed (opencc's does), which is not what
    happened."""
    interrupted = []
    previous = _set_interrupt_handler(lambda signum, frame: interrupted.append(signum))
    try:
        yield
    finally:
        _set_interrupt_handler(previous)
    if interrupted:
        _interrupt(signal.SIGINT, None)


class _LazyChunks:
    """The input's chunks, its files opened at the first request: after the
    processor is built, so that what is wrong with it is said first."""

    def __init__(self, args, command):
        self._args, self._command, self._chunks = args, command, None

    def _open(self):
        if self._chunks is None:
            self._chunks = reading.Chunks(reading.open_inputs(self._args.inputs), self._args.chunk_lines,
                                          self._command.splitter)
        return self._chunks

    @property
    def done(self):
        return self._open().done

    def fileno(self):
        return self._open().fileno()

    def next(self, wait):
        return self._open().next(wait)

    def __iter__(self):
        return iter(self._open())

    def close(self):
        if self._chunks is not None:
            self._chunks.close()


def _interrupt(signum, frame):
    # Once: the run then ends, and a second ^C (a user pressing it again, or
    # `timeout`, which signals the process and then its group) must not cut
    # short its ending of the workers and removing of its files.
    _set_interrupt_handler(signal.SIG_IGN)
    raise KeyboardInterrupt


def main(argv=None, prog=PROG, before_line=None):
    """Runs the command line on `argv`; returns the exit status."""
    # ^C while it runs is a KeyboardInterrupt, which ends the workers and the
    # run quietly, whatever the caller had ^C do.
    previous = _set_interrupt_handler(_interrupt)
    try:
        return _main(argv, prog, before_line)
    except KeyboardInterrupt:
        return 130
    finally:
        _set_interrupt_handler(previous)


def _set_interrupt_handler(handler):
    try:
        return signal.signal(signal.SIGINT, handler)
    except ValueError:  # not the main thread: the caller's own handling stays
        return None


def _main(argv, prog, before_line):
    parser = make_parser(prog)
    args = parser.parse_args(argv)
    if args.scheduler and args.jobs is not None:
        parser.error("--jobs and --scheduler do not go together: the cluster's workers do the work")
    try:
        run(args, before_line)
    except CommandError as error:
        sys.stderr.write(f"{prog}: error: {error}\n")
        return 1
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and nothing
        # left to flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Exception as error:
        # Errors of the set-up (a dictionary that does not load, ...): one line.
        sys.stderr.write(f"{prog}: error: {type(error).__name__}: {error}\n")
        return 1
    return 0
