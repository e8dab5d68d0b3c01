"""The command line: one subcommand per capability of the package.

Every subcommand reads texts, one per line, from the files it is given or from
standard input, and writes JSON Lines to standard output: one line out for
each line in. A processor is built once per run and applied line by line; with
--scheduler the same processor is shipped to a Dask cluster and applied to
partitions of the input there, the output keeping the input's order.
"""
import argparse
import functools
import json
import os
import sys

PROG = "qanto-nlp"

# Lines per task on a Dask cluster: large enough that scheduling costs little
# next to the work, small enough to spread a modest corpus over the workers.
PARTITION_LINES = 2000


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


def read_lines(paths):
    """The texts of the inputs, one per line, as (where, text); bad UTF-8 stops
    the run with the file and line it was found at."""
    for name, stream in _open_inputs(paths):
        try:
            for number, raw in enumerate(stream, 1):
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
                yield (name, number), text
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()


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
    return gleaner.extract(text, types).to_json()


def translate_line(cantonese, text):
    return {"text": text, "mandarin": cantonese.translate(text)}


def vectors_line(embedding, text):
    return [{"word": word, "vector": [float(x) for x in embedding.word2vec(word)]} for word in text.split()]


def english_line(text):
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


def build_vectors(args):
    Embedding = _import("qanto.nlp.common.embedding.embedding", "Embedding", "word vectors")
    try:
        embedding = Embedding(args.file, binary=args.binary)
    except OSError as error:
        raise CommandError(f"{args.file}: {error.strerror or error}") from None
    return functools.partial(vectors_line, embedding)


def build_english(args):
    return english_line


# ---- running ----------------------------------------------------------------------------


def apply_chunk(task, texts):
    """The results of `task` over a partition of the input (run on a worker)."""
    return [task(text) for text in texts]


def _progress(items, enabled):
    if not enabled:
        return items
    try:
        import tqdm
    except ImportError:  # the bar is a nicety: pip install 'qanto-nlp-common[cli]'
        return items

    # The monitor thread would outlive short runs and is of no use here.
    tqdm.tqdm.monitor_interval = 0
    return tqdm.tqdm(items, unit=" lines", file=sys.stderr, mininterval=0.5)


def _run_here(task, lines):
    for where, text in lines:
        try:
            yield task(text)
        except Exception as error:
            raise CommandError(f"{where[0]}:{where[1]}: {type(error).__name__}: {error}") from None


def _partitions(lines, size):
    chunk = []
    for where, text in lines:
        chunk.append((where, text))
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _run_on_cluster(task, lines, address):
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
        for chunk in _partitions(lines, PARTITION_LINES):
            texts = [text for _, text in chunk]
            pending.append((chunk[0][0], client.submit(apply_chunk, shipped, texts, pure=False)))
        for where, future in pending:
            try:
                results = future.result()
            except Exception as error:
                raise CommandError(
                    f"{where[0]}: partition from line {where[1]}: {type(error).__name__}: {error}"
                ) from None
            yield from results


def _write(results):
    out = sys.stdout
    for result in results:
        out.write(json.dumps(result, ensure_ascii=False))
        out.write("\n")
    out.flush()


# ---- options ------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and the usual exit code of a usage error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _common(parser):
    parser.add_argument("inputs", nargs="*", metavar="FILE", help="input files, one text per line (default: standard input)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler (tcp://host:port)")
    parser.add_argument("--progress", choices=("auto", "always", "never"), default="auto",
                        help="progress bar on standard error (auto: only when it is a terminal)")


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
    sub.set_defaults(build=build_extract)

    sub = commands.add_parser("translate", help="translate Cantonese to Mandarin",
                              description="Each text with its Mandarin translation.")
    sub.add_argument("--dict", default=None, metavar="FILE", help="pair dictionary (default: the bundled one)")
    sub.set_defaults(build=build_translate)

    sub = commands.add_parser("vectors", help="word vectors of the words of texts",
                              description="Each whitespace-separated word with its vector as a list of floats.")
    sub.add_argument("--file", required=True, metavar="FILE", help="word-vector file in the word2vec format")
    sub.add_argument("--binary", action="store_true", help="the file is in the binary word2vec format")
    sub.set_defaults(build=build_vectors)

    sub = commands.add_parser("english", help="JSON round trip of English feature sets",
                              description="Each line an English feature set's JSON form, read and written back.")
    sub.set_defaults(build=build_english)

    for sub in commands.choices.values():
        _common(sub)
    return parser


def run(args):
    task = args.build(args)
    lines = read_lines(args.inputs)
    results = _run_on_cluster(task, lines, args.scheduler) if args.scheduler else _run_here(task, lines)
    # Counted as results are written: on a cluster, lines are all sent before the first comes back.
    show = args.progress == "always" or (args.progress == "auto" and sys.stderr.isatty())
    _write(_progress(results, show))


def main(argv=None, prog=PROG):
    args = make_parser(prog).parse_args(argv)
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
