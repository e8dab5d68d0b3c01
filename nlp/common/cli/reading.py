"""Input: the files named on the command line, or standard input, read as raw
bytes and cut into chunks of whole lines; the lines of a chunk split and
decoded where the chunk is worked on.

A chunk is cut after a \\n, which ends a line however lines are split (a \\r
before it belongs to the same ending), so a chunk can be split into lines on
its own, by any process, with the same result as the whole input."""
import os
import select
import sys
from typing import NamedTuple

from qanto.nlp.common.cli.errors import CommandError

# Bytes asked of an input at a time: what is there is taken, so that a line is
# worked on as soon as it is complete, whatever the size.
READ_BYTES = 1 << 20

STDIN = "<stdin>"


class Chunk(NamedTuple):
    """Whole lines of one input: `lines` of them, the first numbered `first`.
    `named` tells a named file from standard input, which jieba's command
    line splits differently."""

    name: str
    first: int
    lines: int
    data: bytes
    named: bool


# ---- splitting a chunk into lines --------------------------------------------------


def split_lines(data, named):
    """The lines of a chunk as a binary stream gives them: a line ends at \\n,
    and one \\r before it is part of the ending; a last line without an
    ending keeps its \\r."""
    lines = data.split(b"\n")
    last = lines.pop()
    lines = [line[:-1] if line.endswith(b"\r") else line for line in lines]
    if last:
        lines.append(last)
    return lines


def split_as_jieba(data, named):
    """The lines of a chunk as jieba's command line reads them, without their
    endings: a named file in text mode, where \\r\\n, \\r and \\n all end a
    line; standard input, where only \\n does (Python reads it so on POSIX)
    and the \\r before it are stripped, as jieba strips them (rstrip('\\r\\n'))."""
    if not named:
        lines = data.split(b"\n")
        last = lines.pop()
        if last:
            lines.append(last)
        return [line.rstrip(b"\r") for line in lines]
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines = data.split(b"\n")
    last = lines.pop()
    if last:
        lines.append(last)
    return lines


def count_lines(data, named, splitter):
    """How many lines `splitter` makes of `data`, without making them."""
    ends = data.count(b"\n")
    if splitter is split_as_jieba and named and b"\r" in data:
        ends += data.count(b"\r") - data.count(b"\r\n")
        tail = max(data.rfind(b"\n"), data.rfind(b"\r"))
    else:
        tail = data.rfind(b"\n")
    return ends + (tail + 1 < len(data))


def decode_line(name, number, raw):
    """The text of a line of input (its bytes without the ending); bad UTF-8
    stops the run with the file and line it was found at."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CommandError(
            f"{name}:{number}: not valid UTF-8 (byte 0x{raw[error.start]:02x} at column {error.start + 1})"
        ) from None


def texts_of(chunk, splitter):
    """(where, text) of each line of a chunk, decoded here."""
    for number, raw in enumerate(splitter(chunk.data, chunk.named), chunk.first):
        yield (chunk.name, number), decode_line(chunk.name, number, raw)


# ---- opening the inputs --------------------------------------------------------------


def _stdin():
    if sys.stdin is None:  # started with standard input closed (<&-)
        raise CommandError("standard input is closed")
    # Read from the descriptor itself: the interpreter's buffer would hide
    # what is waiting from the readiness check.
    return os.fdopen(sys.stdin.fileno(), "rb", buffering=0, closefd=False)


def open_inputs(paths):
    """(name, raw binary stream, named) of each input: all opened before any
    is read, so that one that cannot be opened ends the run before any output."""
    if not paths:
        paths = ["-"]
    opened = []
    try:
        for path in paths:
            if path == "-":
                opened.append((STDIN, _stdin(), False))
                continue
            try:
                opened.append((path, open(path, "rb", buffering=0), True))
            except OSError as error:
                raise CommandError(f"{path}: {error.strerror or error}") from None
    except BaseException:
        close_inputs(opened)
        raise
    return opened


def close_inputs(opened):
    for _, stream, _ in opened:
        stream.close()


def _ready(stream):
    # Whether a read would return at once. A stream without a descriptor (in
    # memory) always would.
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return True
    return bool(select.select([fd], [], [], 0)[0])


# Bytes whose line ends are counted at once when a chunk is cut.
FIND_BLOCK = 1 << 12

# About the most bytes a chunk holds, whatever its lines: long lines make
# chunks of many lines too few to spread over the workers (an input of 3,000
# lines of 300 bytes would be two), and the work on a chunk goes with its bytes.
CHUNK_BYTES = 1 << 17


class Chunks:
    """The inputs in chunks of at most `size` lines of one input, in order.

    A chunk is cut short where it reaches CHUNK_BYTES (past them, or past
    the end of a first line longer than that, by less than FIND_BLOCK), where
    the input has no more to give at once (a pipe or a terminal waiting for
    its writer) or where it ends: from a file of short lines, chunks are all
    `size` lines but the last of each file."""

    def __init__(self, inputs, size, splitter, read_bytes=None):
        self._inputs = list(inputs)
        self._size = size
        self._splitter = splitter
        self._read_bytes = read_bytes or READ_BYTES
        self._held = bytearray()  # read and not yet handed on
        self._scanned = 0  # where in _held the search for line ends goes on
        self._ends = 0  # \n found in _held, up to `size`
        self._last_end = 0  # just past the last of them
        self._ended = False  # the current input has given all it has
        self._first = 1

    @property
    def done(self):
        return not self._inputs

    def fileno(self):
        """The descriptor of the input read now (for a wait on it), or None."""
        if not self._inputs:
            return None
        try:
            return self._inputs[0][1].fileno()
        except (AttributeError, OSError, ValueError):
            return None

    def __iter__(self):
        while True:
            chunk = self.next(wait=True)
            if chunk is None:
                return
            yield chunk

    def next(self, wait):
        """The next chunk; None when there are no more, or, unless `wait`,
        when making one would wait for an input."""
        while self._inputs:
            self._find_ends()
            if self._ends == self._size or self._full():
                return self._cut(self._last_end)
            if self._ended:
                if self._held:
                    return self._cut(len(self._held))
                self._next_input()
                continue
            stream = self._inputs[0][1]
            if not _ready(stream):
                if self._ends:  # whole lines, and no telling when more come
                    return self._cut(self._last_end)
                if not wait:
                    return None
            data = stream.read(self._read_bytes)
            if data is None:  # a non-blocking stream with nothing yet
                if not wait:
                    return None
                select.select([stream.fileno()], [], [])
                continue
            if data:
                self._held += data
            else:
                self._ended = True
        return None

    def _find_ends(self):
        # Counted a block at a time, and looked for one by one only in the
        # block where the chunk ends: the lines can be many and short.
        held = self._held
        while self._ends < self._size and self._scanned < len(held) and not self._full():
            start = self._scanned
            stop = min(start + FIND_BLOCK, len(held))
            count = held.count(b"\n", start, stop)
            if self._ends + count <= self._size:
                if count:
                    self._ends += count
                    self._last_end = held.rfind(b"\n", start, stop) + 1
                self._scanned = stop
                continue
            while self._ends < self._size:
                start = held.find(b"\n", start, stop) + 1
                self._ends += 1
            self._last_end = self._scanned = start

    def _full(self):
        return self._ends and self._scanned >= CHUNK_BYTES

    def _cut(self, at):
        name, _, named = self._inputs[0]
        data = bytes(self._held[:at])
        del self._held[:at]
        self._ends = self._last_end = self._scanned = 0
        lines = count_lines(data, named, self._splitter)
        chunk = Chunk(name, self._first, lines, data, named)
        self._first += lines
        return chunk

    def _next_input(self):
        name, stream, _ = self._inputs.pop(0)
        stream.close()
        self._ended = False
        self._first = 1

    def close(self):
        close_inputs(self._inputs)
        self._inputs = []


def read_words(path):
    """The non-empty lines of a UTF-8 word list."""
    inputs = open_inputs([path])
    return [text for chunk in Chunks(inputs, 1 << 30, split_lines) for _, text in texts_of(chunk, split_lines)
            if text]
