"""A --jobs worker process: reads chunks of raw input from its standard input
and writes their encoded lines to its standard output, each a frame (length,
then pickle). Its first frame in is the interpreter's path, its second the
run's options; its first frame out is None, or why the processor could not be
built. It ends at the end of its input, or when the process that started it
does."""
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


def _read_exactly(fd, size):
    parts = []
    while size:
        data = os.read(fd, min(size, 1 << 20))
        if not data:
            return None
        parts.append(data)
        size -= len(data)
    return b"".join(parts)


def _frames(fd):
    from qanto.nlp.common.cli.runners import FRAME

    while True:
        header = _read_exactly(fd, FRAME.size)
        if header is None:
            return
        data = _read_exactly(fd, FRAME.unpack(header)[0])
        if data is None:
            return
        yield pickle.loads(data)


def _send(fd, value):
    from qanto.nlp.common.cli.runners import frame

    view = memoryview(frame(value))
    while view:
        view = view[os.write(fd, view):]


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
    frames = _frames(0)
    path = next(frames, None)
    if path is None:
        return
    sys.path[:] = path
    start = next(frames, None)
    if start is None:
        return
    args, before_line = pickle.loads(start)
    from qanto.nlp.common.cli import commands

    job, failure = _build(args)
    _send(out, failure)
    for chunk in frames:
        if job is None:
            _send(out, (b"", 0, failure))
        else:
            _send(out, commands.work_on_chunk(job, chunk, before_line))


if __name__ == "__main__":
    # Only its parent ends it; a ^C meant for the parent is not for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    serve(int(sys.argv[1]))
