"""The command line, run as a user runs it: python -m qanto.nlp.common and the
installed qanto-nlp script, reading files or standard input, writing JSON Lines."""
import fcntl
import json
import math
import os
import pathlib
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from qanto.nlp.common import cli
from qanto.nlp.common.cli import writing
from qanto.nlp.common.feature import feature as base
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.normalizer import Normalizer

SCRIPT = pathlib.Path(sys.executable).with_name("qanto-nlp")
TEXTS = ["臺灣ＡＢＣ\x01", "", "張三在北京工作。他說：“好！”", "plain ascii"]


def run(args, stdin=b"", entry="module", **kwargs):
    command = [sys.executable, "-m", "qanto.nlp.common"] if entry == "module" else [str(SCRIPT)]
    return subprocess.run(command + list(args), input=stdin, capture_output=True, timeout=300, **kwargs)


def lines_of(texts):
    return "".join(t + "\n" for t in texts).encode("utf-8")


def json_lines(out):
    return [json.loads(line) for line in out.decode("utf-8").splitlines()]


def jsonable(value):
    # What a JSON round trip makes of a value (int dict keys become str).
    return json.loads(json.dumps(value, ensure_ascii=False))


@pytest.fixture(scope="module")
def gleaner():
    from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
    from zelk.sdk import NlpClient

    return Gleaner(NlpClient())


# ---- results ------------------------------------------------------------------------


@pytest.mark.parametrize("entry", ["module", "script"])
def test_normalize_from_standard_input(entry):
    done = run(["normalize"], lines_of(TEXTS), entry=entry)
    assert done.returncode == 0, done.stderr
    normalizer = Normalizer([])
    assert json_lines(done.stdout) == [normalizer.normalize(t).to_json() for t in TEXTS]
    assert done.stderr == b""


def test_normalize_files_in_order_with_options(tmp_path):
    first, second = tmp_path / "a.txt", tmp_path / "b.txt"
    first.write_bytes(lines_of(TEXTS[:2]))
    second.write_bytes("\t說\r\n".encode())  # a CRLF line ending is not part of the text
    done = run(["normalize", "--no-zhs", "--valid", "\t", str(first), str(second)])
    assert done.returncode == 0, done.stderr
    normalizer = Normalizer(["\t"])
    expected = [normalizer.normalize(t, True, True, False).to_json() for t in TEXTS[:2] + ["\t說"]]
    assert json_lines(done.stdout) == expected
    assert expected[-1]["normalized_text"] == "\t說"


def test_split_gives_the_sentences_of_each_line(gleaner):
    texts = ["他说：好！我们走。", "今天天气很好"]
    done = run(["split"], lines_of(texts))
    assert done.returncode == 0, done.stderr
    expected = [[s.to_json() for s in gleaner.extract(t, [Types.SENTENCE]).sentences] for t in texts]
    assert json_lines(done.stdout) == expected
    assert [len(sentences) for sentences in expected] == [2, 1]
    assert len(expected[0][0]["clauses"]) == 2


def test_split_max_len_cuts_long_sentences():
    done = run(["split", "--max-len", "4"], lines_of(["今天天气很好我们一起去公园散步吧"]))
    assert done.returncode == 0, done.stderr
    [sentences] = json_lines(done.stdout)
    assert len(sentences) > 1
    assert all(len(s["text"]) <= 4 for s in sentences)


def test_extract_with_types(gleaner):
    text = "张三在北京的中国科学院工作，李四去了上海。"
    done = run(["extract", "--types", "entity, Sentence"], lines_of([text]))
    assert done.returncode == 0, done.stderr
    expected = gleaner.extract(text, [Types.ENTITY, Types.SENTENCE]).to_json()
    assert json_lines(done.stdout) == [jsonable(expected)]
    assert expected["nes"] and expected["sentences"]


def test_english_round_trip():
    word = en.Word(0, "Ran", 0, 3, "VBD", 0, 0, None, "ROOT", mask=True, lemma="run")
    sets = [
        en.FeatureSet([word], [base.Entity(0, "Ran", "PER", 0, 3)], [base.Sentence(0, 0, 1, "Ran", [])], "Ran"),
        en.FeatureSet(),
    ]
    given = [jsonable(s.to_json()) for s in sets]
    done = run(["english"], lines_of(json.dumps(g) for g in given))
    assert done.returncode == 0, done.stderr
    assert json_lines(done.stdout) == given


def test_match_with_a_dictionary_file(tmp_path):
    from qanto.nlp.common.matcher import Automaton

    words = ["北京", "京", "工作"]
    (tmp_path / "dict.txt").write_text("\n".join(words) + "\n", encoding="utf-8")
    texts = ["张三在北京工作", "无"]
    done = run(["match", "--dict", str(tmp_path / "dict.txt")], lines_of(texts))
    assert done.returncode == 0, done.stderr
    automaton = Automaton(words)
    expected = [[{"text": m.text, "length": m.length, "offset": m.offset} for m in automaton.search(t)] for t in texts]
    assert json_lines(done.stdout) == expected
    assert len(expected[0]) == 3 and expected[1] == []


def test_translate():
    from qanto.nlp.common.lang.cantonese import Cantonese

    texts = ["佢哋喺度食緊飯"]
    done = run(["translate"], lines_of(texts))
    assert done.returncode == 0, done.stderr
    assert json_lines(done.stdout) == [{"text": t, "mandarin": Cantonese().translate(t)} for t in texts]


def test_vectors(tmp_path):
    from qanto.nlp.common.embedding.embedding import Embedding

    path = tmp_path / "vectors.txt"
    path.write_text("2 2\n北京 0.5 1.0\n上海 1.0 0.25\n", encoding="utf-8")
    texts = ["北京 上海", "", "北京上海"]  # the last one is built from its n-grams
    done = run(["vectors", "--file", str(path)], lines_of(texts))
    assert done.returncode == 0, done.stderr
    embedding = Embedding(str(path))
    expected = [[{"word": w, "vector": [float(x) for x in embedding.word2vec(w)]} for w in t.split()] for t in texts]
    assert json_lines(done.stdout) == expected
    assert [len(words) for words in expected] == [2, 0, 1]


def empty_vectors(tmp_path):
    path = tmp_path / "empty.txt"
    path.write_bytes(b"")
    return [str(path)], f"{path}:1: the first line is not '<words> <dimensions>'\n"


def vectors_not_utf8(tmp_path):
    path = tmp_path / "latin1.txt"
    path.write_bytes("2 2\nb 1.0 0.5\n".encode() + b"caf\xe9 0.5 1.0\n")
    return [str(path)], f"{path}:3: not UTF-8\n"


def binary_vectors_not_utf8(tmp_path):
    path = tmp_path / "vectors.bin"
    path.write_bytes(b"1 2\n\xe5\xa5 " + b"\0" * 8)
    return [str(path), "--binary"], f"{path}: entry 1: not UTF-8\n"


def vectors_long_line(tmp_path):
    path = tmp_path / "long.txt"
    path.write_text("2 2\n北京 0.5 1.0\n上海 0.1 0.2 0.3\n", encoding="utf-8")
    return [str(path)], f"{path}:3: 3 numbers where the first line declares 2"


@pytest.mark.parametrize("case", [empty_vectors, vectors_not_utf8, binary_vectors_not_utf8, vectors_long_line])
def test_a_bad_vectors_file_is_named_in_one_line(case, tmp_path):
    (path, *options), message = case(tmp_path)
    done = run(["vectors", "--file", path, *options], b"x\n")
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"python -m qanto.nlp.common: error: {message}")
    assert done.stderr.decode().count("\n") == 1


class RecordingBar:
    """Stands in for tqdm's bar: what the load told it."""

    def __init__(self, settings):
        self.settings, self.total, self.n, self.seen = settings, None, 0, []

    def update(self, count):
        self.n += count
        self.seen.append((self.n, self.total))

    def close(self):
        self.seen.append("closed")


@pytest.mark.parametrize("progress", ["always", "never"])
def test_a_vectors_load_moves_its_bar_to_the_end(tmp_path, monkeypatch, capsys, progress):
    path = tmp_path / "vectors.txt"
    path.write_text("2 2\n北京 0.5 1.0\n上海 0.1 0.2\n", encoding="utf-8")
    words = tmp_path / "words.txt"
    words.write_text("北京\n", encoding="utf-8")
    bars = []
    made = writing.progress_bar

    def recording(setting, **settings):
        if setting == "never" or "delay" not in settings:  # the lines' bar, or none at all
            return made("never")
        bars.append(RecordingBar(settings))
        return bars[-1]

    monkeypatch.setattr(writing, "progress_bar", recording)
    assert cli.main(["vectors", "--progress", progress, "--file", str(path), str(words)]) == 0
    assert len(capsys.readouterr().out.splitlines()) == 1
    size = path.stat().st_size
    if progress == "never":
        assert bars == []
    else:
        (bar,) = bars
        assert bar.seen[-2:] == [(size, size), "closed"]


def test_vectors_of_a_missing_file_is_one_line(tmp_path):
    done = run(["vectors", "--file", str(tmp_path / "absent.txt")], b"x\n")
    assert done.returncode == 1
    err = done.stderr.decode()
    assert err.count("\n") == 1 and "absent.txt" in err and "Traceback" not in err


# ---- failures ---------------------------------------------------------------------------


def bad_utf8(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes("好\n好\n".encode() + b"ok \xe5\xa5\n")
    return [str(path)], f"{path}:3: not valid UTF-8 (byte 0xe5 at column 4)"


def missing_file(tmp_path):
    path = tmp_path / "absent.txt"
    return [str(path)], f"{path}: No such file or directory"


@pytest.mark.parametrize("case", [bad_utf8, missing_file])
def test_input_errors_are_one_line_without_traceback(case, tmp_path):
    inputs, message = case(tmp_path)
    done = run(["normalize", *inputs])
    assert done.returncode == 1
    assert done.stderr.decode() == f"python -m qanto.nlp.common: error: {message}\n"


@pytest.mark.parametrize("args, stdin, code, message", [
    (["normalize", "--bogus"], b"", 2, "unrecognized arguments: --bogus"),
    (["frobnicate"], b"", 2, "invalid choice: 'frobnicate'"),
    ([], b"", 2, "the following arguments are required: COMMAND"),
    (["split", "--max-len", "many"], b"", 2, "invalid int value: 'many'"),
    (["match"], b"", 2, "the following arguments are required: --dict"),
    (["normalize", "--jobs", "-1"], b"", 2, "argument --jobs/-j: -1 is not 0 or more"),
    (["normalize", "--chunk-lines", "0"], b"", 2, "argument --chunk-lines: 0 is not 1 or more"),
    (["normalize", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:9"], b"", 2,
     "--jobs and --scheduler do not go together"),
    (["extract", "--types", "ENTITY,NOUNS"], b"x\n", 1, "unknown feature type 'NOUNS'"),
    (["english"], b'{"words": null}\n[1]\n', 1, "<stdin>:2: ValueError: expected a JSON object, got list"),
    (["english"], b"{oops\n", 1, "<stdin>:1: ValueError: not a JSON value"),
])
def test_usage_and_data_errors(args, stdin, code, message):
    done = run(args, stdin)
    assert done.returncode == code
    err = done.stderr.decode()
    assert err.count("\n") == 1, err
    assert message in err
    assert "Traceback" not in err


def test_a_closed_output_pipe_ends_quietly():
    process = subprocess.Popen([sys.executable, "-m", "qanto.nlp.common", "normalize"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.close()  # as `| head -0` would
    _, err = process.communicate(lines_of(["臺灣"] * 50000), timeout=300)
    assert process.returncode == 0
    assert b"Traceback" not in err


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_reader_that_stops_early_ends_the_run_quietly(jobs):
    # As `| head -1` does: one line read, then the pipe closed.
    process = subprocess.Popen([sys.executable, "-m", "qanto.nlp.common", "normalize", "--jobs", jobs],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed, args=(process.stdin, lines_of(["臺灣"] * 100000)))
    feeder.start()
    first = process.stdout.readline()
    process.stdout.close()
    err = process.stderr.read()
    assert process.wait(timeout=300) == 0
    feeder.join(timeout=60)
    assert json.loads(first)["normalized_text"] == "台湾"
    assert err == b""


def feed(stream, data):
    try:
        stream.write(data)
        stream.close()
    except BrokenPipeError:  # the process ended before reading it all
        pass


def test_a_closed_standard_output_is_one_line():
    done = subprocess.run(["sh", "-c", 'exec "$0" -m qanto.nlp.common normalize >&-', sys.executable],
                          input=b"x\n", capture_output=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr.decode() == "python -m qanto.nlp.common: error: standard output is closed\n"


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_closed_standard_input_is_one_line(jobs):
    done = subprocess.run(["sh", "-c", 'exec "$0" -m qanto.nlp.common segment --jobs "$1" <&-', sys.executable, jobs],
                          capture_output=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr.decode() == "python -m qanto.nlp.common: error: standard input is closed\n"
    assert done.stdout == b""


def run_is_ours(pid):
    # The entry point has set its quiet ^C once the command line's own modules
    # load: the first of them reads the input through select, and the package
    # loads no native module of its own before. Earlier, ^C meets the
    # interpreter's own start, which prints what it prints.
    try:
        with open(f"/proc/{pid}/maps") as maps:
            loaded = maps.read()
    except FileNotFoundError:
        return True
    return "/qanto/nlp/common/" in loaded or "/select." in loaded


def wait_until_the_run_is_ours(process):
    deadline = time.monotonic() + 60
    while not run_is_ours(process.pid):
        assert time.monotonic() < deadline, "the command line's modules never loaded"
        time.sleep(0.002)


@pytest.mark.parametrize("to_group", [False, True], ids=["the process", "the process, then its group"])
@pytest.mark.parametrize("entry", ["module", "script"])
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_an_interrupt_at_any_moment_ends_quietly(jobs, entry, to_group, tmp_path):
    # From soon after the package's first import on: while the modules load, while the
    # workers start, while they work, while the run waits for more input (a
    # file, then standard input, left open). `timeout -s INT` signals the
    # process, then its group: twice, the second time while the run ends.
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(["臺灣ＡＢＣ的公司"] * 20000))
    command = [sys.executable, "-m", "qanto.nlp.common"] if entry == "module" else [str(SCRIPT)]
    for delay in (0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 0.8, 1.2, 3):
        process = subprocess.Popen(command + ["normalize", "--jobs", jobs, str(path), "-"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            wait_until_the_run_is_ours(process)
            time.sleep(delay)
            process.send_signal(signal.SIGINT)
            if to_group:
                os.killpg(process.pid, signal.SIGINT)
            stderr = process.communicate(timeout=120)[1]
        finally:
            process.kill()
            process.wait()
        assert (process.returncode, stderr) == (130, b""), delay


@pytest.mark.parametrize("entry", ["module", "script"])
def test_a_second_interrupt_as_the_process_exits_ends_it_quietly(entry):
    # The first ^C ends the run at once (it waits for more input); the second
    # lands while the interpreter exits, which has put the default ^C back.
    command = [sys.executable, "-m", "qanto.nlp.common"] if entry == "module" else [str(SCRIPT)]
    for gap in (0.001, 0.002, 0.003, 0.005, 0.008, 0.012):
        process = subprocess.Popen(command + ["normalize", "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        try:
            process.stdin.write(lines_of(["臺灣"]))
            process.stdin.flush()
            wait_until_the_run_is_ours(process)
            time.sleep(0.5)  # waiting for more input
            process.send_signal(signal.SIGINT)
            time.sleep(gap)
            process.send_signal(signal.SIGINT)
            stderr = process.communicate(timeout=120)[1]
        finally:
            process.kill()
            process.wait()
        assert (process.returncode, stderr) == (130, b""), gap


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_output_starts_before_the_input_ends(jobs):
    # Lines are worked on as they come: nothing waits for the whole input.
    process = subprocess.Popen([sys.executable, "-m", "qanto.nlp.common", "normalize", "--jobs", jobs,
                                "--chunk-lines", "10"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        process.stdin.write(lines_of(["臺灣ＡＢＣ的公司"] * 2000))  # more than the output's buffer
        process.stdin.flush()
        ready, _, _ = select.select([process.stdout], [], [], 120)
        assert ready, "no output while the input is still open"
        assert json.loads(process.stdout.readline())["normalized_text"] == "台湾ABC的公司"
    finally:
        process.stdin.close()
        process.stdout.read()
        process.wait(timeout=300)
    assert process.returncode == 0


@pytest.mark.parametrize("command", ["normalize", "match", "split", "extract", "translate", "vectors", "english",
                                     "segment", "keywords"])
def test_every_subcommand_has_help(command):
    done = run([command, "--help"])
    assert done.returncode == 0
    out = done.stdout.decode()
    assert f"usage: python -m qanto.nlp.common {command}" in out
    assert "--scheduler ADDRESS" in out
    assert "--jobs N" in out


# ---- progress --------------------------------------------------------------------------


def run_with_terminal_stderr(args, stdin):
    primary, secondary = pty.openpty()
    # A terminal of 80 columns: a new pty reports none, and a bar needs some.
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        process = subprocess.Popen([sys.executable, "-m", "qanto.nlp.common", *args], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=secondary)
    finally:
        os.close(secondary)
    chunks = []

    def drain():
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # the terminal closes with the process
                return
            if not chunk:
                return
            chunks.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    out, _ = process.communicate(stdin, timeout=300)
    reader.join(timeout=60)
    os.close(primary)
    return process.returncode, out, b"".join(chunks).decode("utf-8", "replace")


def test_progress_shows_only_on_a_terminal():
    pytest.importorskip("tqdm")
    stdin = lines_of(["臺灣"] * 200)
    code, out, err = run_with_terminal_stderr(["normalize"], stdin)
    assert code == 0
    assert len(out.splitlines()) == 200
    assert "200 lines" in err
    piped = run(["normalize"], stdin)
    assert piped.returncode == 0 and piped.stderr == b""
    code, _, err = run_with_terminal_stderr(["normalize", "--progress", "never"], stdin)
    assert code == 0 and err == ""


def test_progress_leaves_no_monitor_thread(tmp_path, capsys):
    pytest.importorskip("tqdm")
    path = tmp_path / "in.txt"
    path.write_bytes(lines_of(["臺灣"] * 20))
    before = set(threading.enumerate())
    assert cli.main(["normalize", "--progress", "always", str(path)]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 20 and "20 lines" in err
    assert [t.name for t in set(threading.enumerate()) - before] == []


# ---- JSON writing: orjson and the json module -------------------------------------------


def nan_aware(line):
    # NaN is not equal to itself: compared by name, as written.
    return json.loads(line, parse_constant=lambda name: ("constant", name))


def subcommand_cases(tmp_path):
    words = tmp_path / "dict.txt"
    words.write_text("北京\n京\n工作\n", encoding="utf-8")
    vectors = tmp_path / "vectors.txt"
    vectors.write_text("3 2\n北京 0.5 1.0\n上海 1e-7 0.1\nnan nan 2.5\n", encoding="utf-8")
    texts = TEXTS + ["张三在北京的中国科学院工作，李四去了上海。", "line\u2028separator \"quoted\" \\ \t tab"]
    word = en.Word(0, "Ran", 0, 3, "VBD", 0, 0, None, "ROOT", mask=True, lemma="run")
    english = [json.dumps(s.to_json()) for s in (en.FeatureSet([word], [], [], "Ran"), en.FeatureSet())]
    # An id past 64 bits, which orjson cannot write, and a NaN, which it writes as null.
    english.append(json.dumps({"words": [{"id": 2 ** 70, "text": "a", "offset": 0, "length": 1}], "text": "a"}))
    english.append(json.dumps({"nes": [{"id": 0, "text": "a", "type": math.nan, "offset": 0, "length": 1}]}))
    return [
        (["normalize"], texts),
        (["split"], texts),
        (["extract", "--types", "CWS,WORD,ENTITY,SENTENCE,PASSAGE"], texts),
        (["english"], english),
        (["match", "--dict", str(words)], texts),
        (["translate"], texts),
        (["vectors", "--file", str(vectors)], ["北京 上海", "", "nan 北京"]),
    ]


def test_orjson_and_the_json_module_write_the_same_values(tmp_path):
    for args, texts in subcommand_cases(tmp_path):
        fast = run(args, lines_of(texts))
        plain = run(args, lines_of(texts), env={**os.environ, writing.NO_ORJSON: "1"})
        assert fast.returncode == plain.returncode == 0, (args, fast.stderr, plain.stderr)
        if args[0] != "english":  # whose lines with a null are all written by the json module
            assert fast.stdout != plain.stdout, args  # orjson did write the first
        assert [nan_aware(line) for line in fast.stdout.splitlines()] == \
            [nan_aware(line) for line in plain.stdout.splitlines()], args
        for out in (fast.stdout, plain.stdout):
            assert len(out.splitlines()) == len(texts)
            assert b"\\u" not in out.replace(b"\\u0001", b""), args  # UTF-8, not escapes
        if args[0] == "extract":
            entities = [nan_aware(line)["id2type"] for line in fast.stdout.splitlines()]
            assert {"0": "PER", "2": "LOC"}.items() <= entities[4].items()
        if args[0] == "english":
            assert nan_aware(fast.stdout.splitlines()[3])["nes"][0]["type"] == ("constant", "NaN")
        if args[0] == "vectors":
            # (unit vectors: a NaN makes the whole vector NaN)
            assert nan_aware(fast.stdout.splitlines()[2])[0]["vector"] == [("constant", "NaN")] * 2


def deeply_nested():
    value = []
    for _ in range(300):
        value = [value]
    return value


@pytest.mark.parametrize("value", [
    {"text": "臺灣\u2028\x01\"\\", "id2type": {0: "PER", 12: "LOC"}},
    [0.1, 1e-7, 1e300, -0.0, 5e-324, 2 ** 63 - 1, -(2 ** 63)],
    [2 ** 64, -(2 ** 70)],
    deeply_nested(),
    {True: 1, None: 2, 1.5: 3},
    [float("nan"), float("inf"), -float("inf"), None],
], ids=["text-and-int-keys", "numbers", "big-ints", "nesting", "odd-keys", "non-finite"])
def test_encoder_matches_the_json_module(value, monkeypatch):
    fast = writing.make_encoder(nonfinite=True)
    monkeypatch.setitem(sys.modules, "orjson", None)  # as if it were not installed
    plain = writing.make_encoder(nonfinite=True)
    assert plain is writing._encode_with_json and fast is not plain
    assert nan_aware(fast(value)) == nan_aware(plain(value))
    assert fast(value).endswith(b"\n") and fast(value).count(b"\n") == 1
