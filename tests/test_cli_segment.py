"""qanto-nlp segment against jieba's own command line (python -m jieba), byte
for byte on the same input and options, and qanto-nlp keywords against
jieba.analyse."""
import functools
import gzip
import io
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import cli_hooks
from jieba_tokenizers import fresh_tokenizer
from qanto.nlp.common.cli import reading
from test_cli_jobs import workers_of

MAN_PAGES = sorted(pathlib.Path("/usr/share/man/zh_CN").glob("man*/*.gz"))
JIEBA_DICT = pathlib.Path(__import__("jieba").__file__).with_name("dict.txt")

# Line endings as they come: \r alone, \r\n, \r\r\n, \n\r, empty lines, blanks,
# a file that ends without a newline, and text jieba treats apart (Latin,
# digits, full-width forms, tabs).
TRICKY = (
    "我来到北京清华大学\r\n"
    "\n"
    "他来到了网易杭研大厦\r小明硕士毕业于中国科学院计算所，后在日本京都大学深造\r\r\n"
    "  \t 前后有空白的一行\t \n"
    "\r\n"
    "\n\r"
    "ＡＢＣ全角，ascii words and 3.14 digits，mixed中文English混排\n"
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作\r"
    "最后一行没有换行"
).encode("utf-8")


# jieba's command line is the reference, pure Python that runs none of our code:
# it runs without the sanitized run's preloaded runtime, which would only slow it.
PLAIN_ENV = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC")}


def jieba(args, stdin=None):
    done = subprocess.run([sys.executable, "-m", "jieba", "-q", *args], input=stdin,
                          capture_output=True, timeout=600, env=PLAIN_ENV)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


def ours(args, stdin=None):
    done = subprocess.run([sys.executable, "-m", "qanto.nlp.common", *args], input=stdin,
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done


def manual_lines(count):
    """`count` UTF-8 lines of the Chinese manual pages, a few from each of many pages."""
    assert MAN_PAGES, "Debian's manpages-zh is not installed (./dev installs it)"
    lines = []
    for page in MAN_PAGES[::7]:
        try:
            data = gzip.decompress(page.read_bytes())
        except (OSError, EOFError):
            continue
        for line in data.splitlines(keepends=True)[20:40]:
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                continue
            lines.append(line)
        if len(lines) >= count:
            break
    return b"".join(lines[:count])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    where = tmp_path_factory.mktemp("segment")
    text = where / "text.txt"
    text.write_bytes(manual_lines(400) + TRICKY)
    # A small dictionary of its own: every 25th word of jieba's, some without a tag.
    entries = JIEBA_DICT.read_text(encoding="utf-8").splitlines()[::25]
    small = where / "small.txt"
    small.write_text("".join(" ".join(e.split()[:2 if i % 3 == 0 else 3]) + "\n" for i, e in enumerate(entries)),
                     encoding="utf-8")
    # A user dictionary: words with and without a frequency or a tag, new ones and jieba's own.
    user = where / "user.txt"
    # 清华大学 keeps the tag of its first line, the last one giving none, as in jieba.
    user.write_text("清华大学 4 nz\n手册页 5 n\n命令行选项\n杭研 nz\n清华大学 3\n京都大学 20000 nt\n计算所 1\n"
                    "\ufeff中文手册 9 n\n", encoding="utf-8")
    return {"text": text, "small": small, "user": user}


OPTIONS = [
    [],
    ["-d"],
    ["-d", "|"],
    ["-d", ""],
    ["-p"],
    ["-p", "/"],
    ["-p", ""],  # an empty -p is no -p, for jieba
    ["-a"],
    ["-n"],
    ["-a", "-n", "-d", ","],
    ["-a", "-p"],  # full mode does not apply to tagging
    ["-n", "-p", "#", "-d", "  "],
    ["-D", "small"],
    ["-D", "small", "-p"],
    ["-u", "user"],
    ["-u", "user", "-p", "-n"],
    ["-D", "small", "-u", "user", "-a"],
    ["-D", "small", "-u", "user", "-p"],
]


def resolved(options, files):
    return [str(files[o]) if o in files else o for o in options]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: " ".join(o) or "default")
def test_a_file_gives_what_jieba_writes(options, files):
    # The file first: -d and -p take the word after them when it is not an option, in both.
    args = [str(files["text"]), *resolved(options, files)]
    expected = jieba(args)
    assert expected.count(b"\n") > 400
    done = ours(["segment", *args])
    assert done.stdout == expected
    assert done.stderr == b""


@pytest.mark.parametrize("options", [[], ["-p"], ["-a", "-d"], ["-u", "user"]], ids=lambda o: " ".join(o) or "default")
def test_standard_input_gives_what_jieba_writes(options, files):
    # Only \n ends a line there; the \r before it are stripped, the others are text.
    args = resolved(options, files)
    expected = jieba(args, stdin=TRICKY)
    assert b"\r" in expected
    assert ours(["segment", *args], stdin=TRICKY).stdout == expected


@pytest.mark.parametrize("options", [[], ["-p", ":"], ["-a"]], ids=lambda o: " ".join(o) or "default")
def test_workers_write_the_same_bytes(options, files):
    args = ["segment", str(files["text"]), *options]
    one = ours(args).stdout
    assert one.count(b"\n") > 400
    assert ours(args + ["--jobs", "2", "--chunk-lines", "37"]).stdout == one


def jieba_read(path):
    """The lines of a file as jieba's command line reads them."""
    with open(path, "r", encoding="utf-8") as lines:
        return [line.rstrip("\r\n") for line in iter(lines.readline, "")]


@pytest.mark.parametrize("pos", [False, True])
def test_json_lines_hold_the_words_or_the_pairs(pos, files):
    texts = jieba_read(files["text"])
    done = ours(["segment", "--format", "jsonl", str(files["text"]), "-u", str(files["user"])]
                + (["-p"] if pos else []))
    tokenizer = jieba_tokenizer(str(files["user"]))
    if pos:
        tagger = jieba_tagger(str(files["user"]))
        expected = [[[w, f] for w, f in tagger.lcut(t)] for t in texts]
    else:
        expected = [tokenizer.lcut(t) for t in texts]
    got = [json.loads(line) for line in done.stdout.decode("utf-8").split("\n")[:-1]]
    assert got == expected


@functools.lru_cache(maxsize=None)
def jieba_tokenizer(user):
    """A jieba tokenizer of its own, with the user dictionary `user` if any; one
    for each, since the tests only read them and a load takes seconds."""
    tokenizer = fresh_tokenizer()
    if user:
        tokenizer.load_userdict(user)
    return tokenizer


@functools.lru_cache(maxsize=None)
def jieba_tagger(user):
    """One tagger for each tokenizer: the first to tag takes the user
    dictionary's tags from the tokenizer, and a second would not see them."""
    import jieba.posseg

    return jieba.posseg.POSTokenizer(jieba_tokenizer(user))


def keyword_extractors(user):
    import jieba.analyse

    tfidf = jieba.analyse.TFIDF()
    tfidf.tokenizer = jieba_tokenizer(user)
    tfidf.postokenizer = jieba_tagger(user)
    textrank = jieba.analyse.TextRank()
    textrank.tokenizer = textrank.postokenizer = jieba_tagger(user)
    return tfidf, textrank


@pytest.mark.parametrize("options", [[], ["--topk", "5"], ["--topk", "0"], ["--textrank"],
                                     ["--textrank", "--topk", "3"], ["-u", "user"], ["--textrank", "-u", "user"],
                                     ["--jobs", "2", "--chunk-lines", "50"]],
                         ids=lambda o: " ".join(o) or "default")
def test_keywords_are_jieba_analyse_s(options, files):
    args = resolved(options, files)
    done = ours(["keywords", str(files["text"]), *args])
    tfidf, textrank = keyword_extractors(str(files["user"]) if "-u" in args else None)
    extract = textrank.textrank if "--textrank" in args else tfidf.extract_tags
    top = int(args[args.index("--topk") + 1]) if "--topk" in args else 20
    # Read as by the other subcommands: a line ends at \n, and one \r before it is the ending's.
    texts = [line[:-1] if line.endswith("\r") else line
             for line in files["text"].read_bytes().decode("utf-8").split("\n")]
    expected = [[[w, weight] for w, weight in extract(t, topK=top, withWeight=True)] for t in texts]
    got = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
    assert got == expected
    assert sum(map(len, got)) > 100


def reference_lines(data, newline):
    stream = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", newline=newline)
    return [line.rstrip("\r\n").encode("utf-8") for line in iter(stream.readline, "")]


def lines_read(data, named, read_bytes, size, splitter=reading.split_as_jieba):
    """The lines of `data` as the command line reads them, in chunks of `size`
    lines from reads of `read_bytes`, checking that each chunk knows its lines."""
    stream = io.BytesIO(data)
    got = []
    for chunk in reading.Chunks([("f", stream, named)], size, splitter, read_bytes=read_bytes):
        lines = splitter(chunk.data, chunk.named)
        assert (chunk.first, chunk.lines) == (len(got) + 1, len(lines))
        # Past CHUNK_BYTES, or the end of a first line longer than that, by less than a block.
        first_end = chunk.data.find(b"\n") + 1 or len(chunk.data)
        assert len(chunk.data) < max(reading.CHUNK_BYTES, first_end) + reading.FIND_BLOCK
        got += lines
    return got


@pytest.mark.parametrize("read_bytes, find_block, chunk_bytes",
                         [(1, 1, 1 << 17), (2, 3, 1 << 17), (3, 2, 1 << 17), (7, 5, 1 << 17), (7, 4096, 1 << 17),
                          (1, 1, 1), (2, 3, 4), (7, 2, 5), (3, 4096, 6)])
def test_lines_are_split_as_python_reads_them_whatever_the_reads(read_bytes, find_block, chunk_bytes, monkeypatch):
    # Universal newlines for a named file, \n alone for standard input; a \r\n
    # may be cut in two between reads, and a chunk ends after any \n, its
    # line ends counted a block at a time, at `size` lines or about
    # CHUNK_BYTES, whichever comes first.
    monkeypatch.setattr(reading, "FIND_BLOCK", find_block)
    monkeypatch.setattr(reading, "CHUNK_BYTES", chunk_bytes)
    rng = random.Random(read_bytes * find_block * chunk_bytes)
    for _ in range(3000):
        data = bytes(rng.choice(b"ab\r\n") for _ in range(rng.randrange(14)))
        size = rng.randrange(1, 4) if chunk_bytes > 16 else rng.randrange(1, 12)
        assert lines_read(data, True, read_bytes, size) == reference_lines(data, None), data
        assert lines_read(data, False, read_bytes, size) == reference_lines(data, "\n"), data
        # The other subcommands': a binary stream's lines, less \n and one \r before it.
        by_line = [line[:-2] if line.endswith(b"\r\n") else line.rstrip(b"\n")
                   for line in io.BytesIO(data)]
        assert lines_read(data, True, read_bytes, size, reading.split_lines) == by_line, data


@pytest.mark.parametrize("data, message", [
    (b"ok\r\xff\xfe\n", "text.txt:2: not valid UTF-8 (byte 0xff at column 1)"),
    (b"\r\n\r\n\r\n\xe4\xb8\n", "text.txt:4: not valid UTF-8 (byte 0xe4 at column 1)"),
])
def test_bad_utf8_is_named_by_its_line(data, message, tmp_path):
    path = tmp_path / "text.txt"
    path.write_bytes(data)
    done = subprocess.run([sys.executable, "-m", "qanto.nlp.common", "segment", str(path)], capture_output=True,
                          timeout=600)
    assert done.returncode == 1
    assert done.stderr.decode().endswith(message + "\n")


def test_segment_starts_without_what_it_does_not_need(files):
    done = subprocess.run([sys.executable, "-X", "importtime", "-m", "qanto.nlp.common", "segment",
                           str(files["text"])], capture_output=True, timeout=600,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0
    imported = {line.split("|")[-1].strip() for line in done.stderr.decode().splitlines()
                if line.startswith("import time:")}
    assert "qanto.nlp.common.segment" in imported
    heavy = {"numpy", "gensim", "opencc", "jieba", "orjson", "json", "dask", "distributed", "tqdm",
             "multiprocessing", "concurrent.futures"}
    assert imported & heavy == set()


def tagged(args, stdin=None):
    return subprocess.run([sys.executable, "-m", "qanto.nlp.common", "segment", "-p", *args], input=stdin,
                          capture_output=True, timeout=600)


@pytest.mark.parametrize("dictionary, user, message", [
    ("北京 5 ns\n词 abc\n", None, "{dict}{at}2"),
    ("北京 5 ns\n".encode() + b"\xe5\xa5 3\n", None, "{dict}{at}2"),
    ("北京 5 ns\n", "清华 3\n".encode() + b"\xe5\n", "{user}:2: not valid UTF-8 (byte 0xe5 at column 1)"),
    ("北京 5 ns\n", "清华 3\n清华大学 99999999999999999999999 nt\n", "{user}:2: OverflowError: "),
], ids=["bad frequency", "dictionary not UTF-8", "user dictionary not UTF-8", "user frequency past 63 bits"])
def test_a_bad_dictionary_with_tags_is_named_by_its_own_file_and_line(dictionary, user, message, tmp_path):
    # jieba stops with a traceback; here one line names the user's file, not a copy of it.
    paths = {"dict": tmp_path / "dict.txt", "user": tmp_path / "user.txt"}
    for name, content in (("dict", dictionary), ("user", user)):
        if content is not None:
            paths[name].write_bytes(content.encode() if isinstance(content, str) else content)
    args = ["-D", str(paths["dict"])] + (["-u", str(paths["user"])] if user else [])
    done = tagged(args, stdin="北京\n".encode())
    assert done.returncode == 1
    err = done.stderr.decode()
    assert err.count("\n") == 1 and "Traceback" not in err and "qanto-nlp-" not in err, err
    expected = message.format(dict=paths["dict"], user=paths["user"], at=" at line ")
    assert expected in err, err


def through_a_pipe(command, data, env=None):
    """`command` run with {pipe} in it standing for a pipe that gives `data`,
    read once, as -D <(...) gives it."""
    read, write = os.pipe()
    process = subprocess.Popen([part.replace("{pipe}", f"/dev/fd/{read}") for part in command], pass_fds=(read,),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    os.close(read)
    feeder = threading.Thread(target=feed, args=(write, data))
    feeder.start()
    out, err = process.communicate(timeout=600)
    feeder.join()
    return process.returncode, out, err


def feed(fd, data):
    try:
        with open(fd, "wb") as pipe:
            pipe.write(data)
    except BrokenPipeError:  # a run that stopped before reading it all
        pass


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_dictionary_read_from_a_pipe_tags_as_jieba_does(jobs, files):
    # It can be read once only: the words it has and its tags come from that one reading.
    dictionary = files["small"].read_bytes()
    code, expected, _ = through_a_pipe([sys.executable, "-m", "jieba", "-q", "-p", "-D", "{pipe}",
                                        str(files["text"])], dictionary, env=PLAIN_ENV)
    assert code == 0
    code, out, err = through_a_pipe([sys.executable, "-m", "qanto.nlp.common", "segment", "-p", "-D", "{pipe}",
                                     "--jobs", jobs, str(files["text"])], dictionary)
    assert (code, err) == (0, b"")
    assert out == expected


def test_a_bad_dictionary_from_a_pipe_is_named_by_its_own_name():
    code, _, err = through_a_pipe([sys.executable, "-m", "qanto.nlp.common", "segment", "-p", "-D", "{pipe}"],
                                  "北京 5 ns\n大学 0x10\n".encode())
    assert code == 1
    assert err.decode().startswith("python -m qanto.nlp.common: error: ValueError: invalid dictionary entry in "
                                   "/dev/fd/") and err.count(b"\n") == 1, err
    assert b" at line 2: " in err and b"qanto-nlp-" not in err


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["KILL", "TERM"])
def test_a_killed_worker_leaves_no_dictionary_behind(how, files, tmp_path):
    # The dictionary made for -p -D belongs to the run, not to its workers.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    command = cli_hooks.command(["segment", str(files["text"]), "-p", "-D", str(files["small"]), "--jobs", "2",
                                 "--chunk-lines", "10"], "stall_at:1")
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env={**os.environ, "TMPDIR": str(scratch)})
    try:
        deadline = time.monotonic() + 120
        workers = set()
        while len(workers) < 2 and time.monotonic() < deadline:
            workers = workers_of(process.pid)
            time.sleep(0.1)
        assert len(workers) == 2
        assert [path.name.startswith("qanto-nlp-") for path in scratch.iterdir()] == [True]
        time.sleep(1)  # into the stalled line
        # Both: which of them took the first lines depends on which started first.
        for worker in workers:
            os.kill(worker, how)
        stderr = process.communicate(timeout=120)[1]
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 1
    # (Under a sanitizer the workers may still be starting when they die.)
    assert stderr.startswith(b"qanto-nlp: error: a worker died while ") and stderr.count(b"\n") == 1
    assert list(scratch.iterdir()) == []
