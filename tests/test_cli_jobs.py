"""qanto-nlp --jobs: worker processes give byte for byte the output of one
process, and a failure, or a worker's death, ends the run where it happened."""
import contextlib
import json
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import cli_hooks
from test_cli import lines_of

TEXTS = ["臺灣ＡＢＣ\x01的公司", "", "張三在北京工作。他說：“好！”", "plain ascii", "李四去了上海，\t王五\r"]
LINES = 300
CHUNK = "40"  # several chunks for every worker


def run(args, stdin=b"", env=None):
    return subprocess.run([sys.executable, "-m", "qanto.nlp.common", *args], input=stdin, capture_output=True,
                          timeout=600, env=env)


def hooked(args, hook):
    """The command running the command line with `hook` (see cli_hooks) called
    by the workers before each line; it prints the threads left at its end."""
    return cli_hooks.command(args, hook)


def corpus(count):
    return [f"{TEXTS[i % len(TEXTS)]}{i}" for i in range(count)]


def subcommands(tmp_path):
    words = tmp_path / "dict.txt"
    words.write_text("北京\n京\n工作\n公司\n", encoding="utf-8")
    vectors = tmp_path / "vectors.txt"
    vectors.write_text("2 2\n北京 0.5 1.0\n上海 1.0 0.25\n", encoding="utf-8")
    english = json.dumps({"words": [{"id": 0, "text": "Ran", "offset": 0, "length": 3, "pos": "VBD"}], "text": "Ran"})
    return [
        ("normalize", [], corpus(LINES)),
        ("split", [], corpus(LINES)),
        ("extract", ["--types", "CWS,WORD,ENTITY,SENTENCE"], corpus(LINES)),
        ("english", [], [english] * LINES),
        ("match", ["--dict", str(words)], corpus(LINES)),
        ("translate", [], corpus(LINES)),
        ("vectors", ["--file", str(vectors)], ["北京 上海"] * LINES),
    ]


def test_every_subcommand_gives_the_same_bytes_with_workers(tmp_path):
    for index, (command, options, texts) in enumerate(subcommands(tmp_path)):
        # Two files: chunks end where a file does, and line numbers start again.
        first, second = tmp_path / "a.txt", tmp_path / "b.txt"
        first.write_bytes(lines_of(texts[:LINES // 3]))
        second.write_bytes(lines_of(texts[LINES // 3:]))
        args = [command, *options, "--chunk-lines", CHUNK, str(first), str(second)]
        one = run(args + ["--jobs", "1"])
        assert one.returncode == 0, one.stderr
        assert len(one.stdout.splitlines()) == LINES
        # 0, one worker a core, is the same path as any other count: once is enough.
        for jobs in ("2", "0") if index == 0 else ("2",):
            many = run(args + ["--jobs", jobs])
            assert many.returncode == 0, (command, jobs, many.stderr)
            assert many.stdout == one.stdout, (command, jobs)
            assert b"error" not in many.stderr.lower()  # (translate logs its dictionary once a worker)


def bad_line(tmp_path):
    path = tmp_path / "in.txt"
    good = lines_of(json.dumps({"text": str(i)}) for i in range(LINES))
    path.write_bytes(good + b"[1]\n" + good)
    return ["english", str(path)], f"{path}:{LINES + 1}: ValueError: expected a JSON object, got list"


def bad_utf8(tmp_path):
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(corpus(200)) + b"ok \xe5\xa5\n" + lines_of(corpus(100)))
    return ["normalize", str(path)], f"{path}:201: not valid UTF-8 (byte 0xe5 at column 4)"


def missing_dictionary(tmp_path):
    (tmp_path / "in.txt").write_bytes(lines_of(corpus(10)))
    return ["match", "--dict", str(tmp_path / "absent.txt"), str(tmp_path / "in.txt")], \
        f"{tmp_path / 'absent.txt'}: No such file or directory"


def missing_input(tmp_path):
    (tmp_path / "in.txt").write_bytes(lines_of(corpus(100)))
    return ["normalize", str(tmp_path / "in.txt"), str(tmp_path / "absent.txt")], \
        f"{tmp_path / 'absent.txt'}: No such file or directory"


@pytest.mark.parametrize("case", [bad_line, bad_utf8, missing_dictionary, missing_input])
def test_a_failure_ends_the_output_where_one_process_does(case, tmp_path):
    args, message = case(tmp_path)
    one = run(args + ["--chunk-lines", CHUNK])
    assert one.returncode == 1
    assert one.stderr.decode() == f"python -m qanto.nlp.common: error: {message}\n"
    many = run(args + ["--chunk-lines", CHUNK, "--jobs", "2"])
    assert (many.returncode, many.stderr, many.stdout) == (one.returncode, one.stderr, one.stdout)


@pytest.mark.parametrize("line, chunk", [(130, "121-160"), (1, "1-40"), (LINES, "281-300")])
def test_a_worker_that_dies_is_named_with_its_lines(line, chunk, tmp_path):
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(corpus(LINES)))
    args = ["normalize", "--chunk-lines", CHUNK, str(path)]
    whole = run(args)
    died = subprocess.run(hooked(args + ["--jobs", "2"], f"exit_at:{line}"), capture_output=True, timeout=600)
    assert died.returncode == 1
    assert died.stderr.decode() == f"qanto-nlp: error: a worker died while processing lines {chunk} of {path}\n"
    # Every chunk before the lost one, and nothing of it or after it.
    written = int(chunk.split("-")[0]) - 1
    assert died.stdout.decode().split("threads left: ")[0].encode() == \
        b"".join(whole.stdout.splitlines(keepends=True)[:written])
    # The hook is for workers alone: one process does not end itself.
    alone = subprocess.run(hooked(args, f"exit_at:{line}"), capture_output=True, timeout=600)
    assert alone.stdout == whole.stdout + b"threads left: []\n"


@pytest.mark.parametrize("stall", [False, True], ids=["workers stop", "a worker is stuck"])
def test_a_run_that_fails_ends_with_its_workers_and_their_threads(stall, tmp_path):
    # The first chunk fails at once. A worker stuck in its line does not keep
    # the run alive: it is ended once the grace time is over.
    path = tmp_path / "in.txt"
    path.write_bytes(b"\xff\n" + lines_of(corpus(100)))
    hook = f"stall_at:{int(CHUNK) + 1}" if stall else "none"
    process = subprocess.run(hooked(["normalize", "--chunk-lines", CHUNK, "--jobs", "2", str(path)], hook),
                             capture_output=True, timeout=120)
    assert process.returncode == 1
    assert process.stderr.decode() == f"qanto-nlp: error: {path}:1: not valid UTF-8 (byte 0xff at column 1)\n"
    assert process.stdout == b"threads left: []\n"


def children(pid):
    # Read from /proc rather than asking ps: under the sanitized run ps inherits
    # the preloaded ASan runtime, and procps can hang in it.
    found = set()
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[-1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.add(int(stat.parent.name))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def workers_of(pid):
    """Its workers: the children in sessions of their own (forked or started
    anew, they have made theirs once they are at work)."""
    found = set()
    for child in children(pid):
        try:
            fields = pathlib.Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[-1].split()
        except OSError:
            continue
        if int(fields[3]) == child:
            found.add(child)
    return found


def started_workers(process):
    deadline = time.monotonic() + 120
    workers = set()
    while len(workers) < 2 and time.monotonic() < deadline and process.poll() is None:
        workers = workers_of(process.pid)
        time.sleep(0.1)
    assert len(workers) == 2, "the workers did not start"
    return workers


def assert_ended(workers):
    deadline = time.monotonic() + 30
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(pid) for pid in workers)


def feed_forever(stream):
    block = lines_of(corpus(2000))
    try:
        while True:
            stream.write(block)
    except (BrokenPipeError, ValueError):  # the run has ended
        pass


def test_workers_end_when_the_parent_is_killed():
    # Quietly, though they are busy writing to it: what they write has no
    # reader any more.
    process = subprocess.Popen([sys.executable, "-m", "qanto.nlp.common", "normalize", "--jobs", "2"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_forever, args=(process.stdin,), daemon=True)
    feeder.start()
    try:
        workers = started_workers(process)
        time.sleep(0.5)  # into their work
    finally:
        process.kill()
        process.wait()
    assert_ended(workers)
    assert process.stderr.read() == b""  # the workers' too, which share it
    feeder.join(timeout=60)
    # What the feeder had left in the pipe's buffer has no reader: closing it fails to flush it.
    with contextlib.suppress(BrokenPipeError):
        process.stdin.close()


@pytest.mark.parametrize("interrupts", [1, 2])
def test_an_interrupted_run_ends_quietly_with_a_worker_stuck_in_its_line(interrupts, tmp_path):
    # The second ^C comes while the run waits for its workers to stop: the
    # stuck one must still be ended, or the interpreter's exit waits for it.
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(corpus(1000)))
    process = subprocess.Popen(hooked(["normalize", "--chunk-lines", CHUNK, "--jobs", "2", str(path)],
                                      f"stall_at:{int(CHUNK) + 1}"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        workers = started_workers(process)
        time.sleep(1)  # into the stalled line
        for _ in range(interrupts):
            process.send_signal(signal.SIGINT)
            time.sleep(1)
        stderr = process.communicate(timeout=60)[1]
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, stderr) == (130, b"")
    assert_ended(workers)


class StandIn:
    """What the dealing of chunks reads of a worker."""

    def __init__(self, started):
        self.started, self.dead, self.given = started, False, []


def deal(workers, most):
    """The workers chunks go to, in turn, until none may take another (or `most` are dealt)."""
    dealt = []
    while len(dealt) < most and (worker := workers._least_busy()) is not None:
        worker.given.append(len(dealt))
        dealt.append(worker)
    return dealt


def test_the_first_worker_to_start_takes_no_more_than_its_share():
    # While the other starts, it is handed its share; the rest waits for the
    # other, which would otherwise idle until the output had caught up.
    from qanto.nlp.common.cli import runners

    workers = runners.Workers.__new__(runners.Workers)
    first, second = StandIn(started=True), StandIn(started=False)
    workers.workers = [first, second]
    share = runners.CHUNKS_PER_WORKER
    assert deal(workers, 2 * share) == [first] * share
    second.started = True
    assert deal(workers, 2 * share) == [second] * share
    # A chunk answered frees a place for more, with the worker that answered it.
    first.given.pop(0)
    assert deal(workers, 2 * share) == [first]


def with_a_thread(args, hook):
    """cli_hooks.command(args, hook) in a process that runs another thread."""
    code = ("import threading\n"
            "threading.Thread(target=threading.Event().wait, name='caller', daemon=True).start()\n"
            f"exec({cli_hooks.RUN_WITH_HOOK!r})")
    return [sys.executable, "-c", code, hook, *args]


def test_a_process_with_threads_starts_its_workers_anew(tmp_path):
    # A copy of it could hold a lock another thread held: its workers are new
    # interpreters, which give the same bytes.
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(corpus(LINES)))
    args = ["normalize", "--chunk-lines", CHUNK, str(path)]
    one = run(args)
    done = subprocess.run(with_a_thread(args + ["--jobs", "2"], "none"), capture_output=True, timeout=600)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == one.stdout + b"threads left: ['caller']\n"
    process = subprocess.Popen(with_a_thread(args + ["--jobs", "2"], "stall_at:1"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        workers = started_workers(process)
        commands = [pathlib.Path(f"/proc/{pid}/cmdline").read_bytes() for pid in workers]
    finally:
        process.kill()
        process.wait()
    assert all(b"qanto.nlp.common.cli.worker" in command for command in commands), commands
