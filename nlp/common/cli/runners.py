"""The runners: each takes the input's chunks and gives, in the input's order,
(number of lines, their encoded output) pieces, ending the run with a
CommandError where a line fails, at the same place whichever runs it.

  in_process   this process builds the processor and works on every line;
  Workers      --jobs N: N worker processes of our own, fed chunks of raw
               bytes through pipes and answering with encoded lines, so that
               this process only routes bytes;
  on_cluster   --scheduler: the processor shipped to a Dask cluster, lines
               sent in partitions, results encoded here."""
import collections
import os
import pickle
import select
import signal
import subprocess
import sys
import time

from qanto.nlp.common.cli import commands, frames, reading
from qanto.nlp.common.cli.errors import CommandError, failure_at

# Chunks given to each worker process at a time: one to work on and more
# waiting, so that a worker does not idle while the output waits on a slower
# chunk; few enough that memory stays bounded however long the input.
CHUNKS_PER_WORKER = 4

# Seconds a worker has to exit once its input is closed at the end of a run,
# before it is killed.
EXIT_SECONDS = 30



def in_process(job, chunks):
    for chunk in chunks:
        data, count, failure = commands.work_on_chunk(job, chunk)
        yield count, data
        if failure is not None:
            raise CommandError(failure)


# ---- Dask --------------------------------------------------------------------------


def apply_chunk(task, texts):
    """The results of `task` over a partition of the input (run on a worker)."""
    return [task(text) for text in texts]


def _partitions(lines, size):
    chunk = []
    for where, text in lines:
        chunk.append((where, text))
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def on_cluster(job, chunks, address, size):
    try:
        from distributed import Client
    except ImportError:
        raise CommandError("--scheduler needs the dask extra: pip install 'qanto-nlp-common[dask]'") from None
    try:
        client = Client(address, timeout=10)
    except (OSError, TimeoutError) as error:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {error}") from None
    lines = (line for chunk in chunks for line in reading.texts_of(chunk, job.split))
    with client:
        [shipped] = client.scatter([job.task], broadcast=True)
        pending = []
        for partition in _partitions(lines, size):
            texts = [text for _, text in partition]
            pending.append(([where for where, _ in partition],
                            client.submit(apply_chunk, shipped, texts, pure=False)))
        for wheres, future in pending:
            try:
                results = future.result()
            except Exception as error:
                raise CommandError(
                    f"{wheres[0][0]}: partition from line {wheres[0][1]}: {type(error).__name__}: {error}"
                ) from None
            # Encoded here, not on the cluster, so that the output does not
            # depend on whether the workers have orjson.
            for where, result in zip(wheres, results):
                try:
                    yield 1, job.encode(result)
                except Exception as error:
                    raise CommandError(failure_at(*where, error)) from None


# ---- worker processes ----------------------------------------------------------------


class _Worker:
    def __init__(self, process):
        self.process = process
        self.to = process.stdin.fileno()
        self.back = process.stdout.fileno()
        for fd in (self.to, self.back):
            os.set_blocking(fd, False)
            frames.widen(fd)
        self.sending = collections.deque()  # memoryviews of messages not yet written
        self.reader = frames.AnswerReader(self.back)
        self.given = collections.deque()  # the entries of the chunks it has, oldest first
        self.started = False  # its first answer, the processor built or why not, has come

    @property
    def dead(self):
        return self.reader.ended

    @property
    def answers(self):
        return self.reader.answers

    def send(self, parts):
        self.sending.extend(memoryview(part) for part in parts if len(part))

    def write_some(self):
        while self.sending:
            view = self.sending[0]
            try:
                written = os.write(self.to, view)
            except BlockingIOError:
                return
            except (BrokenPipeError, ConnectionResetError):  # dead: its output's end says so
                self.sending.clear()
                return
            if written == len(view):
                self.sending.popleft()
            else:
                self.sending[0] = view[written:]

    def read_some(self):
        self.reader.read()


def _pipe_above_standard_streams():
    # A standard stream the process started without (<&-) leaves its number
    # free for the next descriptor made, which the workers' own standard
    # streams would then take the place of.
    import fcntl

    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3))
        os.close(fd)
    return ends


def _forkable():
    """Whether a worker can be forked from this process: it runs no other
    thread (its caller's, or a native library's), which could hold a lock
    that would stay held in the copy."""
    if not hasattr(os, "fork") or not hasattr(signal, "pthread_sigmask"):
        return False
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Threads:"):
                    return int(line.split()[1]) == 1
    except (OSError, ValueError):
        pass
    return False


class _Forked:
    """A worker forked from this process, which has built nothing yet: it is
    at work in a millisecond, where a new interpreter takes some thirty to
    start and import what it needs, more than two workers save on a short
    input. As a subprocess.Popen, as far as the runner uses one."""

    def __init__(self, life_read):
        self.returncode = None
        to_read, to_write = _pipe_above_standard_streams()
        back_read, back_write = _pipe_above_standard_streams()
        # Held back until the copy ignores it: a ^C at the terminal between
        # the fork and its own session would otherwise interrupt it too.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.pid = os.fork()
            if self.pid == 0:
                _be_worker(to_read, back_write, life_read)
        except BaseException:
            os.close(to_write)
            os.close(back_read)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            os.close(to_read)
            os.close(back_write)
        self.stdin = open(to_write, "wb", buffering=0)
        self.stdout = open(back_read, "rb", buffering=0)

    def poll(self):
        if self.returncode is None:
            self._reap(os.WNOHANG)
        return self.returncode

    def _reap(self, flags):
        pid, status = os.waitpid(self.pid, flags)
        if pid:
            self.returncode = os.waitstatus_to_exitcode(status)

    def wait(self, timeout=None):
        if timeout is None:
            while self.returncode is None:
                self._reap(0)
            return self.returncode
        deadline = time.monotonic() + timeout
        delay = 0.0005
        while self.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired(f"worker {self.pid}", timeout)
            time.sleep(min(delay, left))
            delay = min(delay * 2, 0.05)
        return self.returncode

    def send_signal(self, number):
        if self.returncode is None:
            os.kill(self.pid, number)

    def kill(self):
        self.send_signal(signal.SIGKILL)


def _be_worker(to_read, back_write, life_read):
    # In the copy: never returns to the caller's code.
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        # The caller's objects are the parent's to collect: none is closed here.
        import gc

        gc.freeze()
        os.setsid()
        os.dup2(to_read, 0)
        os.dup2(back_write, 1)
        # Nothing of the parent's but the standard streams and the life line:
        # a copy of another worker's input would keep it from ever ending.
        os.closerange(3, life_read)
        os.closerange(life_read + 1, os.sysconf("SC_OPEN_MAX"))
        from qanto.nlp.common.cli import worker

        worker.main(life_read)
    except BaseException:
        import traceback

        traceback.print_exc()
    finally:
        os._exit(1)


def _start(life_read):
    if _forkable():
        return _Forked(life_read)
    return subprocess.Popen(
        [sys.executable, "-m", "qanto.nlp.common.cli.worker", str(life_read)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(life_read,),
        # A session of their own: ^C at the terminal reaches this process
        # alone, which ends the workers itself.
        start_new_session=True)


class _Entry:
    __slots__ = ("chunk", "worker", "result")

    def __init__(self, chunk, worker):
        self.chunk, self.worker, self.result = chunk, worker, None


class Workers:
    """`jobs` worker processes, each building its own processor from the
    options; `before_line`, if given, is called by the workers with the number
    of each line before they work on it (a picklable function: the tests' way
    to make a worker fail at a given line)."""

    def __init__(self, args, jobs, before_line=None):
        self.workers = []
        # Read by the workers' watch threads: its end closes when this process
        # does, however it ends, and they end with it.
        self.life_write = None
        self.life_read, self.life_write = _pipe_above_standard_streams()
        os.set_inheritable(self.life_read, True)
        start = [*frames.message(sys.path), *frames.message(None, pickle.dumps((args, before_line)))]
        try:
            for _ in range(jobs):
                worker = _Worker(_start(self.life_read))
                self.workers.append(worker)
                worker.send(start)
        except BaseException:
            self.close(finished=False)
            raise
        finally:
            os.close(self.life_read)

    def _wait(self, read_input=None):
        """Moves bytes: to the workers whatever they can take, from them
        whatever they have; returns when something came, or the input has
        more to give."""
        poll = select.poll()
        by_fd = {}
        for worker in self.workers:
            if worker.dead:
                continue
            by_fd[worker.back] = worker
            poll.register(worker.back, select.POLLIN)
            if worker.sending:
                by_fd[worker.to] = worker
                poll.register(worker.to, select.POLLOUT)
        if read_input is not None:
            poll.register(read_input, select.POLLIN)
        for fd, events in poll.poll():
            worker = by_fd.get(fd)
            if worker is None:
                continue
            if fd == worker.back:
                worker.read_some()
            else:
                worker.write_some()

    def _first_start(self):
        """Whether the processor could be built, as the first worker to have
        built it (or failed to) says: None, or the message of why not."""
        while True:
            for worker in self.workers:
                if worker.answers:
                    worker.started = True
                    return worker.answers.pop(0)[2]
            if all(worker.dead for worker in self.workers):
                raise CommandError("a worker died while starting")
            self._wait()

    def _take_answers(self):
        for worker in self.workers:
            if not worker.started and worker.answers:
                worker.started = True
                worker.answers.pop(0)  # a processor that could not be built answers every chunk so
            while worker.answers and worker.given:
                worker.given.popleft().result = worker.answers.pop(0)

    def results(self, chunks):
        failure = self._first_start()
        if failure is not None:
            raise CommandError(failure)
        pending = collections.deque()  # the entries of the chunks handed out, in input order
        limit = CHUNKS_PER_WORKER * len(self.workers)
        while True:
            # Chunks to the workers, as many as may be out, while the input has them now.
            while not chunks.done and len(pending) < limit:
                worker = self._least_busy()
                if worker is None:
                    break
                chunk = chunks.next(wait=not pending)
                if chunk is None:
                    break
                entry = _Entry(chunk, worker)
                worker.given.append(entry)
                worker.send(frames.message(chunk._replace(data=b""), chunk.data))
                pending.append(entry)
            for worker in self.workers:
                worker.write_some()
            self._take_answers()
            # The finished chunks at the head, in order.
            while pending and pending[0].result is not None:
                entry = pending.popleft()
                data, count, failure = entry.result
                yield count, data
                if failure is not None:
                    raise CommandError(failure)
            if not pending:
                if chunks.done:
                    return
                if self._least_busy() is None:  # the one started has died: for another to start
                    self._wait()
                continue  # to wait for the input
            head = pending[0]
            if head.worker.dead:
                chunk = head.chunk
                raise CommandError(f"a worker died while processing lines {chunk.first}-"
                                   f"{chunk.first + chunk.lines - 1} of {chunk.name}")
            # (The input is always ready when it is a file: waited on only
            # when a worker can take what it gives.)
            wants_input = not chunks.done and len(pending) < limit and self._least_busy() is not None
            self._wait(chunks.fileno() if wants_input else None)

    def _least_busy(self):
        """The started worker with the fewest chunks, if it may take another.

        Of the workers started: one still starting would hold its chunks
        back, which the others may well have done by then (a short input, a
        processor slow to build). No more than its share each: the first to
        start, given every chunk that may be out, would leave the others idle
        until the output had caught up with it."""
        for worker in self.workers:
            if worker.dead and worker.started and not worker.given:
                raise CommandError("a worker died while it had no lines to work on")
        alive = [worker for worker in self.workers if worker.started and not worker.dead]
        if not alive:
            return None
        least = min(alive, key=lambda worker: len(worker.given))
        return least if len(least.given) < CHUNKS_PER_WORKER else None

    def close(self, finished):
        """Ends the workers: at the end of a run, by closing their input, which
        they read to its end; when the run ended early, at once. Either way
        none is left behind, and what they had made is theirs alone to lose:
        the files the run needs belong to this process."""
        for worker in self.workers:
            if finished:
                worker.process.stdin.close()
            elif worker.process.poll() is None:
                worker.process.send_signal(signal.SIGKILL)
        for worker in self.workers:
            try:
                worker.process.wait(EXIT_SECONDS if finished else None)
            except subprocess.TimeoutExpired:
                worker.process.kill()
                worker.process.wait()
            for stream in (worker.process.stdin, worker.process.stdout):
                if not stream.closed:
                    stream.close()
        if self.life_write is not None:
            os.close(self.life_write)
            self.life_write = None


def in_workers(args, jobs, chunks, before_line=None):
    workers = Workers(args, jobs, before_line)
    finished = False
    try:
        yield from workers.results(chunks)
        finished = True
    finally:
        workers.close(finished)
