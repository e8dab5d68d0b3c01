"""What goes through a --jobs worker's pipes. To the worker: its start (the
interpreter's path, then the run's options), a pickle each, then chunks, each
a pickle of its description and its raw bytes. From it: answers, each the
encoded lines of a chunk as they are, how many, and the failure's message if
a line failed; its first answer says whether its processor was built. Bytes
cross as they are, never inside a pickle: the parent copies nothing it can
hand on."""
import os
import pickle
import struct

# Lengths of the two parts of a message to the worker.
TO_WORKER = struct.Struct("<QQ")
# Of an answer: its bytes, its line count, its failure's UTF-8 (-1: none).
ANSWER = struct.Struct("<QQq")

# The most a pipe between the parent and a worker holds (Linux: F_SETPIPE_SZ):
# fewer, larger reads and writes on either side.
PIPE_BYTES = 1 << 20


def message(value, data=b""):
    """The parts of a message to a worker, to be written in turn."""
    head = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    return [TO_WORKER.pack(len(head), len(data)) + head, data]


def answer(data, count, failure):
    if failure is None:
        return [ANSWER.pack(len(data), count, -1), data]
    failure = failure.encode("utf-8")
    return [ANSWER.pack(len(data), count, len(failure)) + failure, data]


def widen(fd):
    try:
        import fcntl

        fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), PIPE_BYTES)
    except (ImportError, OSError):  # another system, or above the system's limit: the default then
        pass


def read_exactly(fd, size):
    """`size` bytes from a blocking descriptor; None at its end."""
    buffer = bytearray(size)
    view = memoryview(buffer)
    done = 0
    while done < size:
        got = os.readv(fd, [view[done:]])
        if not got:
            return None
        done += got
    return buffer


def write_all(fd, parts):
    for part in parts:
        view = memoryview(part)
        while view:
            view = view[os.write(fd, view):]


def messages(fd):
    """(value, raw bytes) of each message read from a blocking descriptor."""
    while True:
        head = read_exactly(fd, TO_WORKER.size)
        if head is None:
            return
        head_size, data_size = TO_WORKER.unpack(head)
        value = read_exactly(fd, head_size)
        data = read_exactly(fd, data_size) if data_size else b""
        if value is None or data is None:
            return
        yield pickle.loads(value), data


class AnswerReader:
    """Answers read from a non-blocking descriptor as they come, each into a
    buffer of its own size."""

    def __init__(self, fd):
        self.fd = fd
        self.answers = []  # (bytes, count, failure or None), whole
        self.ended = False
        self._head = bytearray()
        self._body = None  # (data, failure, count, where the reading is)

    def read(self):
        """Reads what is there; `ended` is set once the descriptor has ended."""
        try:
            while True:
                if self._body is None:
                    got = os.read(self.fd, ANSWER.size - len(self._head))
                    if not got:
                        self.ended = True
                        return
                    self._head += got
                    if len(self._head) < ANSWER.size:
                        continue
                    size, count, failure_size = ANSWER.unpack(self._head)
                    self._head = bytearray()
                    self._body = [bytearray(size), bytearray(max(failure_size, 0)), count, 0, failure_size]
                data, failure, count, done, failure_size = self._body
                total = len(failure) + len(data)
                if done < total:
                    target = memoryview(failure)[done:] if done < len(failure) else \
                        memoryview(data)[done - len(failure):]
                    got = os.readv(self.fd, [target])
                    if not got:
                        self.ended = True
                        return
                    done += got
                    self._body[3] = done
                if done == total:
                    self.answers.append((data, count, failure.decode("utf-8") if failure_size >= 0 else None))
                    self._body = None
        except BlockingIOError:
            return
