"""The command line: one subcommand per capability of the package.

Every subcommand reads texts, one per line, from the files it is given or from
standard input, and writes JSON Lines to standard output: one line out for
each line in, UTF-8, through orjson when it is installed. A processor is built
once per run and applied line by line; with --jobs N it is built once in each
of N worker processes, which take the input in chunks; with --scheduler it is
shipped to a Dask cluster and applied to partitions of the input there. Either
way the output keeps the input's order.

Environment:
  QANTO_NLP_NO_ORJSON=1   write through the standard json module even when
                          orjson is installed (the parsed output is the same).
  QANTO_NLP_TEST_WORKER_EXIT_AT_LINE=N
                          test hook: a --jobs worker ends itself abruptly when
                          it reaches line N of an input file.
  QANTO_NLP_TEST_WORKER_STALL_AT_LINE=N
                          test hook: a --jobs worker stops working, for good,
                          when it reaches line N of an input file.
"""
import argparse
import collections
import functools
import itertools
import os
import sys

PROG = "qanto-nlp"

# Lines per task of a worker process or a Dask cluster: large enough that
# sending the task costs little next to the work, small enough to spread a
# modest corpus over the workers.
PARTITION_LINES = 2000

# Chunks given to each worker process at a time: one to work on and more
# waiting, so that a worker does not idle while the output waits on a slower
# chunk; few enough that memory stays bounded however long the input.
CHUNKS_PER_WORKER = 4

# Bytes of output gathered before they are written.
WRITE_BYTES = 1 << 16

# Seconds the workers have to stop by themselves when a run ends early, before
# they are terminated: one that is still busy then is stuck in a single line.
STOP_GRACE_SECONDS = 5

NO_ORJSON = "QANTO_NLP_NO_ORJSON"
WORKER_EXIT_AT_LINE = "QANTO_NLP_TEST_WORKER_EXIT_AT_LINE"
WORKER_STALL_AT_LINE = "QANTO_NLP_TEST_WORKER_STALL_AT_LINE"


class CommandError(Exception):
    """A failure reported as one line on standard error, without a traceback."""


# ---- reading ----------------------------------------------------------------------


def _open_inputs(paths):
    if not paths or paths == ["-"]:
        return [("<stdin>", sys.stdin.buffer)]
    opened = []
    for path in paths:
        if path == "-":
            opened.append(("<stdin>", sys.stdin.buffer))
            continue
        try:
            opened.append((path, open(path, "rb")))
        except OSError as error:
            for _, stream in opened:
                if stream is not sys.stdin.buffer:
                    stream.close()
            raise CommandError(f"{path}: {error.strerror or error}") from None
    return opened


def _inputs(paths):
    # (name, binary stream) of each input in turn, each closed when done with.
    for name, stream in _open_inputs(paths):
        try:
            yield name, stream
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()


def decode_line(name, number, raw):
    """The text of a line of input as read (its bytes, line ending included);
    bad UTF-8 stops the run with the file and line it was found at."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CommandError(
            f"{name}:{number}: not valid UTF-8 (byte 0x{raw[error.start]:02x} at column {error.start + 1})"
        ) from None
    if text.endswith("\n"):
        text = text[:-1]
        if text.endswith("\r"):
            text = text[:-1]
    return text


def read_lines(paths, split=None):
    """The texts of the inputs, one per line, as (where, text); `split` makes
    the lines of a binary stream (by default, those it gives, split at \\n)."""
    for name, stream in _inputs(paths):
        for number, raw in enumerate(stream if split is None else split(stream), 1):
            yield (name, number), decode_line(name, number, raw)


def read_chunks(paths, size, split=None):
    """The inputs as (name, first line number, lines as read) chunks of at most
    `size` lines of one file; decoded where they are worked on."""
    for name, stream in _inputs(paths):
        lines = stream if split is None else split(stream)
        first = 1
        while True:
            raw = list(itertools.islice(lines, size))
            if not raw:
                break
            yield name, first, raw
            first += len(raw)


# Bytes read at a time by split_as_jieba: a line is handed on as soon as it is
# complete, whatever the size.
READ_BYTES = 1 << 16


def split_as_jieba(stream):
    """The lines of a binary stream as jieba's command line reads them, without
    their endings: a named file in text mode, where \\r\\n, \\r and \\n all end
    a line; standard input, where only \\n does (Python reads it so on POSIX)
    and the \\r before it are stripped, as jieba strips them (rstrip('\\r\\n'))."""
    universal = stream is not sys.stdin.buffer
    read = getattr(stream, "read1", stream.read)  # what is there: a line is not held back for more
    start = []  # the start of a line not yet ended, in pieces: a long line is joined once
    held = False  # a \\r was last in a read: the next may begin with its \\n
    while True:
        data = read(READ_BYTES)
        end = not data
        if universal:
            if held:
                data = b"\r" + data
                held = False
            if not end and data.endswith(b"\r"):
                data, held = data[:-1], True
            if b"\r" in data:
                data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        lines = data.split(b"\n")
        if len(lines) > 1:
            if start:
                start.append(lines[0])
                lines[0] = b"".join(start)
                start = []
            last = lines.pop()
            if universal:
                yield from lines
            else:
                for line in lines:
                    yield line.rstrip(b"\r")
            lines = [last]
        if lines[0]:
            start.append(lines[0])
        if end:
            break
    if start:  # a last line without an ending is a line
        line = b"".join(start)
        yield line if universal else line.rstrip(b"\r")


def read_words(path):
    """The non-empty lines of a UTF-8 word list."""
    return [text for _, text in read_lines([path]) if text]


# ---- what each subcommand does to one line ----------------------------------------------


def normalize_line(normalizer, flags, text):
    return normalizer.normalize(text, *flags).to_json()


def match_line(automaton, text):
    return [{"text": m.text, "length": m.length, "offset": m.offset} for m in automaton.search(text)]


def split_line(gleaner, types, text):
    features = gleaner.extract(text, types)
    return [sentence.to_json() for sentence in features.sentences or []]


def extract_line(gleaner, types, text):
    # The FeatureSet itself: its encoder writes the JSON of its to_json().
    return gleaner.extract(text, types)


def translate_line(cantonese, text):
    return {"text": text, "mandarin": cantonese.translate(text)}


def vectors_line(embedding, text):
    return [{"word": word, "vector": [float(x) for x in embedding.word2vec(word)]} for word in text.split()]


def cut_line(segmenter, delimiter, hmm, cut_all, text):
    return delimiter.join(segmenter.cut(text, hmm, cut_all))


def cut_words(segmenter, hmm, cut_all, text):
    return segmenter.cut(text, hmm, cut_all)


def tag_line(segmenter, delimiter, separator, hmm, text):
    return delimiter.join([word + separator + flag for word, flag in segmenter.tag(text, hmm)])


def tag_pairs(segmenter, hmm, text):
    return segmenter.tag(text, hmm)


def tfidf_line(keywords, top, text):
    return keywords.extract_tags(text, topK=top, withWeight=True)


def textrank_line(keywords, top, text):
    return keywords.textrank(text, topK=top, withWeight=True)


def english_line(text):
    import json

    from qanto.nlp.common.feature.lang.en.feature import FeatureSet

    try:
        value = json.loads(text)
    except ValueError as error:
        raise ValueError(f"not a JSON value ({error})") from None
    if not isinstance(value, dict):
        raise ValueError(f"expected a JSON object, got {type(value).__name__}")
    return FeatureSet.from_json(value).to_json()


# ---- the processors, built once per run -----------------------------------------------


def _import(module, name, what):
    try:
        return getattr(__import__(module, fromlist=[name]), name)
    except ImportError as error:
        raise CommandError(f"{what} is not available in this build ({error})") from None


def _types(names):
    from qanto.nlp.common.feature.types import Types

    chosen = []
    for name in names.split(","):
        name = name.strip().upper()
        if not name:
            continue
        try:
            chosen.append(Types[name])
        except KeyError:
            known = ", ".join(member.name for member in Types)
            raise CommandError(f"unknown feature type {name!r} (known: {known})") from None
    return chosen


def _gleaner():
    from zelk.sdk import NlpClient

    Gleaner = _import("qanto.nlp.common.feature.lang.zh_cn.gleaner", "Gleaner", "feature extraction")
    return Gleaner(NlpClient())


def build_normalize(args):
    Normalizer = _import("qanto.nlp.common.normalizer", "Normalizer", "normalisation")
    flags = (not args.no_q2b, not args.no_replace, not args.no_zhs)
    return functools.partial(normalize_line, Normalizer(list(args.valid)), flags)


def build_match(args):
    Automaton = _import("qanto.nlp.common.matcher", "Automaton", "dictionary matching")
    return functools.partial(match_line, Automaton(read_words(args.dict)))


def build_split(args):
    from qanto.nlp.common.feature.types import Types

    gleaner = _gleaner()
    if args.max_len is not None:
        gleaner.divider.max_len = args.max_len
    return functools.partial(split_line, gleaner, [Types.SENTENCE])


def build_extract(args):
    return functools.partial(extract_line, _gleaner(), _types(args.types))


def build_translate(args):
    Cantonese = _import("qanto.nlp.common.lang.cantonese", "Cantonese", "Cantonese translation")
    return functools.partial(translate_line, Cantonese(args.dict))


def _where_not_utf8(path):
    # The file and line of the first bad byte, as for any other input.
    try:
        for _ in read_lines([path]):
            pass
    except CommandError as error:
        return str(error)
    return None


def build_vectors(args):
    Embedding = _import("qanto.nlp.common.embedding.embedding", "Embedding", "word vectors")
    try:
        embedding = Embedding(args.file, binary=args.binary)
    except OSError as error:
        raise CommandError(f"{args.file}: {error.strerror or error}") from None
    except Exception as error:
        # gensim's own messages name neither the file nor what was wrong with it.
        where = None if args.binary or not isinstance(error, UnicodeDecodeError) else _where_not_utf8(args.file)
        kind = "binary word2vec" if args.binary else "word2vec"
        raise CommandError(where or f"{args.file}: not a {kind} file ({type(error).__name__}: {error})") from None
    return functools.partial(vectors_line, embedding)


def build_english(args):
    return english_line


def _segmenter(args):
    Segmenter = _import("qanto.nlp.common.segment", "Segmenter", "word segmentation")
    segmenter = Segmenter(args.dict)
    if args.user_dict:
        segmenter.load_userdict(args.user_dict)
    return segmenter


def _jieba_tags():
    """The tags of the words of jieba's own dictionary, as jieba.posseg reads them."""
    import importlib.util

    path = os.path.join(importlib.util.find_spec("jieba").submodule_search_locations[0], "dict.txt")
    tags = {}
    with open(path, "rb") as lines:
        for line in lines:
            fields = line.strip().decode("utf-8").split(" ")
            if len(fields) == 3:
                tags[fields[0]] = fields[2]
    return tags


def _user_entries(path):
    """(word, frequency or None, tag or None) of each entry of a user dictionary, as jieba reads it."""
    import re

    entry = re.compile("^(.+?)( [0-9]+)?( [a-z]+)?$")
    with open(path, "rb") as source:
        for line in source:
            try:
                line = line.strip().decode("utf-8").lstrip("\ufeff")
            except UnicodeDecodeError:
                raise ValueError(f"dictionary file {path} must be utf-8") from None
            if line:
                word, freq, tag = entry.match(line).groups()
                yield word, None if freq is None else int(freq), tag.strip() if tag else None


def _tagging_segmenter(args):
    """A segmenter that tags as jieba's command line does with -D: jieba.posseg
    is imported before -D is applied, so the words and their frequencies are
    those of DICT but every tag looked up is looked up in jieba's own
    dictionary ('x' for a word it lacks), and a word of USER_DICT without a
    tag of its own takes that tag too."""
    import atexit
    import tempfile

    Segmenter = _import("qanto.nlp.common.segment", "Segmenter", "word segmentation")
    tags = _jieba_tags()
    # The user's words with the frequencies jieba gives them, suggested over DICT
    # alone: the words added below for their tags would change the suggestions.
    users = []
    if args.user_dict:
        plain = Segmenter(args.dict)
        for word, freq, tag in _user_entries(args.user_dict):
            freq = plain.suggest_freq(word, False) if freq is None else freq
            plain.add_word(word, freq, tag)
            users.append((word, freq, tag or tags.get(word)))
    with open(args.dict, "rb") as source:
        entries = [line.strip().decode("utf-8").split(" ") for line in source]
    fd, path = tempfile.mkstemp(prefix="qanto-nlp-", suffix=".txt")
    # Kept while the run lasts: a segmenter pickled for a Dask worker is loaded again from it.
    atexit.register(os.unlink, path)
    with os.fdopen(fd, "w", encoding="utf-8") as made:
        # Every line of DICT, in order and with its frequency (the total, and
        # which of two entries of a word counts, are as they were); then the
        # rest of jieba's words at frequency 0, which are no words to cut by
        # but carry their tags, as in jieba.posseg's table.
        for fields in entries:
            if len(fields) >= 2:
                fields = fields[:2] + [tags.get(fields[0], "x")]
            made.write(" ".join(fields) + "\n")
        known = {fields[0] for fields in entries}
        for word, tag in tags.items():
            if word not in known:
                made.write(f"{word} 0 {tag}\n")
    segmenter = Segmenter(path)
    for word, freq, tag in users:
        segmenter.add_word(word, freq, tag)
    return segmenter


def build_segment(args):
    segmenter = _tagging_segmenter(args) if args.pos and args.dict else _segmenter(args)
    # As jieba's: an empty -p is no -p, and full mode does not apply to tagging.
    if args.pos:
        if args.format == "jsonl":
            return functools.partial(tag_pairs, segmenter, args.hmm)
        return functools.partial(tag_line, segmenter, args.delimiter, args.pos, args.hmm)
    if args.format == "jsonl":
        return functools.partial(cut_words, segmenter, args.hmm, args.cutall)
    return functools.partial(cut_line, segmenter, args.delimiter, args.hmm, args.cutall)


def build_keywords(args):
    Keywords = _import("qanto.nlp.common.segment", "Keywords", "keyword extraction")
    segmenter = _segmenter(args) if args.dict or args.user_dict else None
    line = textrank_line if args.textrank else tfidf_line
    return functools.partial(line, Keywords(segmenter), args.topk)


# ---- writing --------------------------------------------------------------------------


def _encode_with_json(value):
    # Imported here: segment's text output has no use for it, and it starts in less without.
    import json

    return json.dumps(value, ensure_ascii=False).encode("utf-8") + b"\n"


def encode_text(line):
    # As print() writes it where jieba runs (a UTF-8 locale): a delimiter given
    # in bytes that are not UTF-8 comes out as those bytes.
    return line.encode("utf-8", "surrogateescape") + b"\n"


def encoder_of(args):
    if getattr(args, "format", "jsonl") == "text":
        return encode_text
    encode = make_encoder(args.nonfinite)
    if getattr(args, "feature_sets", False):
        return feature_set_encoder(encode)
    return encode


def feature_set_encoder(encode):
    """The JSON line of a FeatureSet's to_json(), as `encode` writes it.

    Where orjson writes the lines, the records write theirs natively, the same
    bytes without the dicts to_json makes, unless something in them is not
    certain to come out so (a subclass, a float, a value of another type):
    then to_json() is handed to `encode`.
    """
    json_line = None
    if encode is not _encode_with_json:
        from qanto.nlp.common.feature.feature import _json_line as json_line

    def encode_feature_set(features):
        if json_line is not None:
            line = json_line(features)
            if line is not None:
                return line
        return encode(features.to_json())

    return encode_feature_set


def make_encoder(nonfinite=False):
    """A function of a result to its JSON line, UTF-8 with the newline.

    orjson writes what the json module writes, parsed, with three exceptions
    handled here: it refuses ints past 64 bits and nesting past 255 levels
    (the json module then writes the line), and it writes NaN and infinities
    as null; `nonfinite` is for results that may hold them (floats read from
    the user's files), whose lines with a null are written by the json module.
    """
    if os.environ.get(NO_ORJSON):
        return _encode_with_json
    try:
        import orjson
    except ImportError:  # the speed is a nicety: pip install 'qanto-nlp-common[cli]'
        return _encode_with_json
    dumps = orjson.dumps
    # int keys (the ids of id2type) are written as strings, as by the json module.
    option = orjson.OPT_NON_STR_KEYS | orjson.OPT_APPEND_NEWLINE

    def encode(value):
        try:
            line = dumps(value, option=option)
        except TypeError:  # orjson.JSONEncodeError is one
            return _encode_with_json(value)
        if nonfinite and b"null" in line:
            return _encode_with_json(value)
        return line

    return encode


def _failure(where, error):
    return f"{where[0]}:{where[1]}: {type(error).__name__}: {error}"


class _TextSink:
    """Bytes written to a text stream without a binary buffer (a StringIO in place of sys.stdout)."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, data):
        self.stream.write(data.decode("utf-8"))

    def flush(self):
        self.stream.flush()


def _output():
    out = sys.stdout
    if out is None:  # started with standard output closed (>&-)
        raise CommandError("standard output is closed")
    buffer = getattr(out, "buffer", None)
    if buffer is None:
        return _TextSink(out)
    out.flush()  # what was written as text goes first
    return buffer


def _progress_bar(enabled):
    if not enabled:
        return None
    try:
        import tqdm
    except ImportError:  # the bar is a nicety: pip install 'qanto-nlp-common[cli]'
        return None

    # The monitor thread would outlive short runs and is of no use here.
    tqdm.tqdm.monitor_interval = 0
    return tqdm.tqdm(unit=" lines", file=sys.stderr, mininterval=0.5)


def _write(pieces, out, bar):
    """Writes (number of lines, their JSON lines) pieces in order."""
    # Gathered into writes of WRITE_BYTES: standard output may be unbuffered
    # (python -u, PYTHONUNBUFFERED), and a system call a line costs more than
    # the work on a short line.
    pending = bytearray()
    try:
        try:
            for count, data in pieces:
                pending += data
                if len(pending) >= WRITE_BYTES:
                    full, pending = pending, bytearray()
                    out.write(full)
                if bar is not None:
                    bar.update(count)
        finally:
            if pending:  # the lines before a failure, as they would have been written one by one
                out.write(pending)
        out.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise CommandError(f"cannot write to standard output: {error.strerror or error}") from None
    finally:
        if bar is not None:
            bar.close()


# ---- running ----------------------------------------------------------------------------


def apply_chunk(task, texts):
    """The results of `task` over a partition of the input (run on a worker)."""
    return [task(text) for text in texts]


def _run_here(task, encode, lines):
    for where, text in lines:
        try:
            yield 1, encode(task(text))
        except Exception as error:
            raise CommandError(_failure(where, error)) from None


def _partitions(lines, size):
    chunk = []
    for where, text in lines:
        chunk.append((where, text))
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _run_on_cluster(task, encode, lines, address, size):
    try:
        from distributed import Client
    except ImportError:
        raise CommandError("--scheduler needs the dask extra: pip install 'qanto-nlp-common[dask]'") from None
    try:
        client = Client(address, timeout=10)
    except (OSError, TimeoutError) as error:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {error}") from None
    with client:
        [shipped] = client.scatter([task], broadcast=True)
        pending = []
        for chunk in _partitions(lines, size):
            texts = [text for _, text in chunk]
            pending.append(([where for where, _ in chunk], client.submit(apply_chunk, shipped, texts, pure=False)))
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
                    yield 1, encode(result)
                except Exception as error:
                    raise CommandError(_failure(where, error)) from None


# -- worker processes (--jobs)

# What a worker process applies to each line, (task, encode), or why it could
# not be built: the message the run ends with, as without --jobs.
_worker = None
_stop = None  # set by the parent when the run ends early


def _end_with_parent():
    # A worker whose parent was killed would otherwise wait for work forever:
    # it holds the writing end of its own queue.
    import multiprocessing.connection

    parent = multiprocessing.parent_process()
    if parent is not None:
        multiprocessing.connection.wait([parent.sentinel])
        os._exit(1)


def _start_worker(args, stop):
    import signal
    import threading

    # ^C reaches the whole process group: the parent alone handles it, and ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_end_with_parent, name="qanto-nlp parent watch", daemon=True).start()
    global _worker, _stop
    _stop = stop
    try:
        _worker = (args.build(args), encoder_of(args))
    except CommandError as error:
        _worker = str(error)
    except Exception as error:
        _worker = f"{type(error).__name__}: {error}"


def _worker_failure():
    return _worker if isinstance(_worker, str) else None


def _work_on_chunk(name, first, lines):
    """(the JSON lines of the chunk, how many, None), or, at a line that fails,
    those of the lines before it and the failure's message."""
    if isinstance(_worker, str):
        return b"", 0, _worker
    task, encode = _worker
    exit_at = int(os.environ.get(WORKER_EXIT_AT_LINE) or 0)
    stall_at = int(os.environ.get(WORKER_STALL_AT_LINE) or 0)
    done = []
    for number, raw in enumerate(lines, first):
        if number == exit_at:
            os._exit(70)
        if number == stall_at:
            import threading

            threading.Event().wait()
        if _stop.value:  # the parent no longer wants the lines
            break
        try:
            text = decode_line(name, number, raw)
        except CommandError as error:
            return b"".join(done), len(done), str(error)
        try:
            done.append(encode(task(text)))
        except Exception as error:
            return b"".join(done), len(done), _failure((name, number), error)
    return b"".join(done), len(done), None


def _stop_workers(pools, stop, finished):
    """Ends the workers, at once when the run ended early, and waits for the
    pools' own threads: one still closing its pipes at exit races the
    interpreter's clean-up of the pools, which then writes to a closed pipe."""
    if finished:
        for pool in pools:
            pool.shutdown(wait=True)
        return
    # Killing a worker could cut it off in the middle of a result, and the
    # pool's reader would then wait for the rest of it forever. So the workers
    # are asked to stop: each gives up its chunk at the next line, the chunks
    # queued for it come back empty, and it exits.
    import threading

    processes = [process for pool in pools for process in (getattr(pool, "_processes", None) or {}).values()]
    stop.value = 1
    stuck = threading.Timer(STOP_GRACE_SECONDS, _terminate_alive, (processes,))
    stuck.daemon = True
    stuck.start()
    # Not cancelled when a second ^C cuts the wait short: the interpreter's
    # exit waits for the pools too, and a stuck worker must still be ended.
    for pool in pools:
        pool.shutdown(wait=True, cancel_futures=True)
    stuck.cancel()
    stuck.join()


def _terminate_alive(processes):
    # Still busy after the grace time: stuck in one line, not writing a result.
    for process in processes:
        if process.is_alive():
            process.terminate()


def _give(pools, given, name, first, lines):
    # To the worker with the fewest chunks; one found dead here gets no more,
    # and the chunk it had ends the run when its turn comes.
    from concurrent.futures.process import BrokenProcessPool

    while True:
        alive = [worker for worker, count in enumerate(given) if count is not None]
        if not alive:
            return None, None
        worker = min(alive, key=given.__getitem__)
        try:
            future = pools[worker].submit(_work_on_chunk, name, first, lines)
        except BrokenProcessPool:
            if given[worker] == 0:
                raise CommandError("a worker died while it had no lines to work on") from None
            given[worker] = None
            continue
        given[worker] += 1
        return future, worker


def _run_in_workers(args, jobs, size):
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    # A fresh interpreter for each worker: forking a process whose native
    # modules and threads may hold locks is not safe.
    context = multiprocessing.get_context("spawn")
    stop = context.RawValue("b", 0)
    # One pool of one process for each worker: when a worker dies, the chunk
    # it had is known (the oldest one given to it), and the others' are not
    # lost with it, so the output stops exactly at that chunk.
    pools = [ProcessPoolExecutor(1, mp_context=context, initializer=_start_worker, initargs=(args, stop))
             for _ in range(jobs)]
    finished = False
    try:
        probes = [pool.submit(_worker_failure) for pool in pools]
        try:
            failure = probes[0].result()
        except BrokenProcessPool:
            raise CommandError("a worker died while starting") from None
        if failure is not None:
            raise CommandError(failure)

        chunks = read_chunks(args.inputs, size, args.split)
        pending = collections.deque()  # (name, first, last, future, worker) in input order
        given = [0] * jobs  # chunks given to each worker and not yet written; None once it is dead
        while True:
            # The inputs are all opened before the first chunk is read: an
            # input that cannot be opened ends the run before any output.
            for name, first, lines in itertools.islice(chunks, CHUNKS_PER_WORKER * jobs - len(pending)):
                future, worker = _give(pools, given, name, first, lines)
                if future is None:  # all dead: the oldest pending chunk says where
                    break
                pending.append((name, first, first + len(lines) - 1, future, worker))
            if not pending:
                break
            name, first, last, future, worker = pending.popleft()
            try:
                data, count, failure = future.result()
            except BrokenProcessPool:
                raise CommandError(f"a worker died while processing lines {first}-{last} of {name}") from None
            if given[worker] is not None:
                given[worker] -= 1
            yield count, data
            if failure is not None:
                raise CommandError(failure)
        finished = True
    finally:
        _stop_workers(pools, stop, finished)


# ---- options ------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and the usual exit code of a usage error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _count(least, meaning):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"{value} is not {meaning}")
        return value

    return parse


def _common(parser):
    parser.add_argument("inputs", nargs="*", metavar="FILE", help="input files, one text per line (default: standard input)")
    parser.add_argument("--jobs", "-j", type=_count(0, "0 or more"), default=None, metavar="N",
                        help="worker processes, each with its own processor (default: 1, in this process; "
                             "0: one per core)")
    parser.add_argument("--chunk-lines", type=_count(1, "1 or more"), default=PARTITION_LINES, metavar="N",
                        help=f"lines per task of a worker process or a Dask cluster (default: {PARTITION_LINES})")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler "
                        "(tcp://host:port); not with --jobs")
    parser.add_argument("--progress", choices=("auto", "always", "never"), default="auto",
                        help="progress bar on standard error (auto: only when it is a terminal)")


def _dictionaries(parser):
    parser.add_argument("-D", "--dict", help="use DICT as dictionary (default: jieba's)")
    parser.add_argument("-u", "--user-dict",
                        help="use USER_DICT together with the default dictionary or DICT (if specified)")


def make_parser(prog=PROG):
    parser = _Parser(prog=prog, description="Chinese NLP utilities: reads one text per line, writes JSON Lines.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    sub = commands.add_parser("normalize", help="normalise texts (the Text JSON form)",
                              description="Traditional to simplified Chinese, control characters replaced, "
                                          "full-width forms made half-width; every alteration reported.")
    sub.add_argument("--valid", default="", metavar="CHARS", help="control characters to keep as they are")
    sub.add_argument("--no-q2b", action="store_true", help="keep full-width forms")
    sub.add_argument("--no-replace", action="store_true", help="keep control characters")
    sub.add_argument("--no-zhs", action="store_true", help="skip the traditional-to-simplified conversion")
    sub.set_defaults(build=build_normalize)

    sub = commands.add_parser("match", help="find dictionary words in texts",
                              description="Every occurrence of the words of a dictionary: text, length, offset.")
    sub.add_argument("--dict", required=True, metavar="FILE", help="the dictionary, one word per line (UTF-8)")
    sub.set_defaults(build=build_match)

    sub = commands.add_parser("split", help="cut texts into sentences and clauses",
                              description="Each text segmented into words by the embedded client, then cut "
                                          "into sentences (their JSON forms, with clauses).")
    sub.add_argument("--max-len", type=int, default=None, metavar="N", help="longest sentence, in characters")
    sub.set_defaults(build=build_split)

    sub = commands.add_parser("extract", help="extract features (the FeatureSet JSON form)",
                              description="Words, tags, entities and sentences from the embedded client.")
    sub.add_argument("--types", default="ENTITY,SENTENCE", metavar="T,T",
                     help="feature types, comma-separated: CWS, WORD, ENTITY, SENTENCE, PASSAGE, PARSE "
                          "(default: ENTITY,SENTENCE)")
    sub.set_defaults(build=build_extract, feature_sets=True)

    sub = commands.add_parser("translate", help="translate Cantonese to Mandarin",
                              description="Each text with its Mandarin translation.")
    sub.add_argument("--dict", default=None, metavar="FILE", help="pair dictionary (default: the bundled one)")
    sub.set_defaults(build=build_translate)

    sub = commands.add_parser("vectors", help="word vectors of the words of texts",
                              description="Each whitespace-separated word with its vector as a list of floats.")
    sub.add_argument("--file", required=True, metavar="FILE", help="word-vector file in the word2vec format")
    sub.add_argument("--binary", action="store_true", help="the file is in the binary word2vec format")
    sub.set_defaults(build=build_vectors, nonfinite=True)

    sub = commands.add_parser("english", help="JSON round trip of English feature sets",
                              description="Each line an English feature set's JSON form, read and written back.")
    sub.set_defaults(build=build_english, nonfinite=True)

    sub = commands.add_parser(
        "segment", help="cut texts into words (jieba's command line)",
        description="The words of each line, or with -p the words and their tags, written as jieba's own "
                    "command line (python -m jieba) writes them, byte for byte, for the same options; or "
                    "with --format jsonl a JSON list per line. A named file is read as jieba reads it: a "
                    "line ends at \\n, \\r\\n or \\r (standard input: at \\n).")
    sub.add_argument("-d", "--delimiter", metavar="DELIM", default=" / ", nargs="?", const=" ",
                     help="use DELIM instead of ' / ' for word delimiter; or a space if it is used without DELIM")
    sub.add_argument("-p", "--pos", metavar="DELIM", nargs="?", const="_",
                     help="enable POS tagging; if DELIM is specified, use DELIM instead of '_' for POS delimiter")
    _dictionaries(sub)
    sub.add_argument("-a", "--cut-all", action="store_true", dest="cutall", default=False,
                     help="full pattern cutting (ignored with POS tagging)")
    sub.add_argument("-n", "--no-hmm", dest="hmm", action="store_false", default=True,
                     help="don't use the Hidden Markov Model")
    sub.add_argument("-q", "--quiet", action="store_true", default=False,
                     help="don't print loading messages to stderr (there are none: accepted as jieba's)")
    sub.add_argument("--format", choices=("text", "jsonl"), default="text",
                     help="text: as jieba writes it (default); jsonl: a JSON list of the words of each line, "
                          "or of [word, tag] pairs with -p")
    sub.set_defaults(build=build_segment, split=split_as_jieba)

    sub = commands.add_parser(
        "keywords", help="keywords of texts with their weights (TF-IDF or TextRank)",
        description="A JSON list of [word, weight] per line, best first, as jieba.analyse's extract_tags "
                    "(or textrank) with withWeight=True gives them.")
    sub.add_argument("--topk", type=_count(0, "0 or more"), default=20, metavar="N",
                     help="keywords per line (default: 20; 0: all of them)")
    sub.add_argument("--textrank", action="store_true", help="TextRank in place of TF-IDF")
    _dictionaries(sub)
    sub.set_defaults(build=build_keywords)

    for sub in commands.choices.values():
        _common(sub)
        if sub.get_default("nonfinite") is None:
            sub.set_defaults(nonfinite=False)
        if sub.get_default("split") is None:
            sub.set_defaults(split=None)
    return parser


def run(args):
    out = _output()
    jobs = 1 if args.jobs is None else args.jobs or os.cpu_count() or 1
    if jobs > 1:
        pieces = _run_in_workers(args, jobs, args.chunk_lines)
    else:
        task, encode = args.build(args), encoder_of(args)
        lines = read_lines(args.inputs, args.split)
        if args.scheduler:
            pieces = _run_on_cluster(task, encode, lines, args.scheduler, args.chunk_lines)
        else:
            pieces = _run_here(task, encode, lines)
    # Counted as results are written: on a cluster, lines are all sent before the first comes back.
    show = args.progress == "always" or (args.progress == "auto" and sys.stderr is not None and sys.stderr.isatty())
    try:
        _write(pieces, out, _progress_bar(show))
    finally:
        pieces.close()  # the workers end now, not when the generator is collected


def main(argv=None, prog=PROG):
    parser = make_parser(prog)
    args = parser.parse_args(argv)
    if args.scheduler and args.jobs is not None:
        parser.error("--jobs and --scheduler do not go together: the cluster's workers do the work")
    try:
        run(args)
    except CommandError as error:
        sys.stderr.write(f"{prog}: error: {error}\n")
        return 1
    except KeyboardInterrupt:
        return 130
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


def script():
    """Entry point of the installed qanto-nlp script."""
    sys.exit(main())
