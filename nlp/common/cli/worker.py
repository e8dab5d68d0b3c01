"""A --jobs worker process: reads chunks of raw input from its standard input
and writes their encoded lines to its standard output (see frames). It ends at
the end of its input, or when the process that started it does."""
import os
import pickle
import signal
import sys
import threading


def _end_with_parent(life_line):
    # Nothing is ever written to the life line: the read returns when the
    # parent's end closes, however the parent ended. A worker busy in a line
    # does not notice its input closing, so this is what ends it then.
    try:
        os.read(life_line, 1)
    finally:
        os._exit(1)


def _build(args):
    from qanto.nlp.common.cli import commands
    from qanto.nlp.common.cli.errors import CommandError

    try:
        return commands.make_job(args), None
    except CommandError as error:
        return None, str(error)
    except Exception as error:
        return None, f"{type(error).__name__}: {error}"


def serve(life_line):
    # Anything the processor prints goes to standard error: standard output
    # carries the frames alone.
    out = os.dup(1)
    os.dup2(2, 1)
    threading.Thread(target=_end_with_parent, args=(life_line,), name="qanto-nlp parent watch",
                     daemon=True).start()
    from qanto.nlp.common.cli import frames

    for fd in (0, out):
        frames.widen(fd)
    received = frames.messages(0)
    path, _ = next(received, (None, None))
    if path is None:
        return
    sys.path[:] = path
    _, start = next(received, (None, None))
    if start is None:
        return
    args, before_line = pickle.loads(start)
    # Progress is the parent's to show: bars from every worker would garble it.
    args.progress = "never"
    from qanto.nlp.common.cli import commands

    job, failure = _build(args)
    frames.write_all(out, frames.answer(b"", 0, failure))
    for chunk, data in received:
        chunk = chunk._replace(data=data)
        if job is None:
            answer = frames.answer(b"", 0, failure)
        else:
            answer = frames.answer(*commands.work_on_chunk(job, chunk, before_line))
        frames.write_all(out, answer)


def main(life_line):
    """The worker's whole life, in a process of its own: it never returns."""
    # Only its parent ends it; a ^C meant for the parent is not for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        serve(life_line)
    except BrokenPipeError:
        # Its parent has gone (killed, or interrupted again while ending
        # the run): there is no one to answer, nor anything to say.
        os._exit(1)
    # Its answers are all written: the processor's teardown would only delay
    # the parent, which waits for it.
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main(int(sys.argv[1]))
