"""What the command line's --jobs tests have a worker do before a line: the
hooks reach the workers through the code that starts them (cli.main's
before_line), pickled by reference to this module."""
import functools
import os
import threading

# Runs the command in this process's place with a hook (its first argument:
# "exit_at:N", "stall_at:N" or "none"), then names the threads still running
# in it: one still tidying up at exit races the interpreter's own clean-up.
RUN_WITH_HOOK = """
import os, sys, threading
sys.path.insert(0, {tests!r})
import cli_hooks
from qanto.nlp.common import cli
code = cli.main(sys.argv[2:], prog="qanto-nlp", before_line=cli_hooks.named(sys.argv[1]))
print("threads left:", sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()))
sys.exit(code)
""".format(tests=os.path.dirname(os.path.abspath(__file__)))


def command(args, hook):
    """The command that runs the command line on `args` with `hook`."""
    import sys

    return [sys.executable, "-c", RUN_WITH_HOOK, hook, *args]


def exit_at(line, number):
    """The worker ends abruptly at line `line`."""
    if number == line:
        os._exit(70)


def stall_at(line, number):
    """The worker stops working, for good, at line `line`."""
    if number == line:
        threading.Event().wait()


def named(spec):
    if spec == "none":
        return None
    name, line = spec.split(":")
    return functools.partial({"exit_at": exit_at, "stall_at": stall_at}[name], int(line))
