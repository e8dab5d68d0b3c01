"""The subcommands, one record each: its options, how it builds its processor
(once per process that works on lines), how a line's text becomes a result,
and how a result is written. Adding a subcommand is adding a record here.

A processor is a picklable function of a line's text: a worker process or a
Dask cluster gets it by building it again from the options, or by unpickling."""
import argparse
import contextlib
import functools
from typing import Callable, NamedTuple, Optional, Sequence, Tuple

from qanto.nlp.common.cli import reading, writing
from qanto.nlp.common.cli.errors import CommandError, failure_at


class Option(NamedTuple):
    flags: Tuple[str, ...]
    settings: dict


def option(*flags, **settings):
    return Option(flags, settings)


class Subcommand(NamedTuple):
    name: str
    help: str
    description: str
    options: Sequence[Option]
    # The processor, from the parsed options: a function of a line's text.
    build: Callable
    # The function of a result to its line of output (bytes), from the options.
    encoder: Callable = lambda args: writing.json_encoder()
    # How the bytes of a chunk become lines.
    splitter: Callable = reading.split_lines
    # What the run needs made once, by the process that starts it, before any
    # processor is built (a context manager of the options, which it may add to).
    setup: Optional[Callable] = None


def count(least, meaning):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"{value} is not {meaning}")
        return value

    return parse


def imported(module, name, what):
    try:
        return getattr(__import__(module, fromlist=[name]), name)
    except ImportError as error:
        raise CommandError(f"{what} is not available in this build ({error})") from None


# ---- normalize ------------------------------------------------------------------------


def normalize_line(normalizer, flags, text):
    return normalizer.normalize(text, *flags).to_json()


def build_normalize(args):
    Normalizer = imported("qanto.nlp.common.normalizer", "Normalizer", "normalisation")
    flags = (not args.no_q2b, not args.no_replace, not args.no_zhs)
    return functools.partial(normalize_line, Normalizer(list(args.valid)), flags)


NORMALIZE = Subcommand(
    "normalize", "normalise texts (the Text JSON form)",
    "Traditional to simplified Chinese, control characters replaced, full-width forms made half-width; "
    "every alteration reported.",
    [option("--valid", default="", metavar="CHARS", help="control characters to keep as they are"),
     option("--no-q2b", action="store_true", help="keep full-width forms"),
     option("--no-replace", action="store_true", help="keep control characters"),
     option("--no-zhs", action="store_true", help="skip the traditional-to-simplified conversion")],
    build_normalize)


# ---- match ----------------------------------------------------------------------------


def match_line(automaton, text):
    return [{"text": m.text, "length": m.length, "offset": m.offset} for m in automaton.search(text)]


def build_match(args):
    Automaton = imported("qanto.nlp.common.matcher", "Automaton", "dictionary matching")
    return functools.partial(match_line, Automaton(reading.read_words(args.dict)))


MATCH = Subcommand(
    "match", "find dictionary words in texts",
    "Every occurrence of the words of a dictionary: text, length, offset.",
    [option("--dict", required=True, metavar="FILE", help="the dictionary, one word per line (UTF-8)")],
    build_match)


# ---- split and extract: the embedded client -------------------------------------------


def _gleaner():
    from zelk.sdk import NlpClient

    Gleaner = imported("qanto.nlp.common.feature.lang.zh_cn.gleaner", "Gleaner", "feature extraction")
    return Gleaner(NlpClient())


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


def split_line(gleaner, types, text):
    features = gleaner.extract(text, types)
    return [sentence.to_json() for sentence in features.sentences or []]


def build_split(args):
    from qanto.nlp.common.feature.types import Types

    gleaner = _gleaner()
    if args.max_len is not None:
        gleaner.divider.max_len = args.max_len
    return functools.partial(split_line, gleaner, [Types.SENTENCE])


SPLIT = Subcommand(
    "split", "cut texts into sentences and clauses",
    "Each text segmented into words by the embedded client, then cut into sentences (their JSON forms, "
    "with clauses).",
    [option("--max-len", type=int, default=None, metavar="N", help="longest sentence, in characters")],
    build_split)


def extract_line(gleaner, types, text):
    # The FeatureSet itself: its encoder writes the JSON of its to_json().
    return gleaner.extract(text, types)


def build_extract(args):
    return functools.partial(extract_line, _gleaner(), _types(args.types))


EXTRACT = Subcommand(
    "extract", "extract features (the FeatureSet JSON form)",
    "Words, tags, entities and sentences from the embedded client.",
    [option("--types", default="ENTITY,SENTENCE", metavar="T,T",
            help="feature types, comma-separated: CWS, WORD, ENTITY, SENTENCE, PASSAGE, PARSE "
                 "(default: ENTITY,SENTENCE)")],
    build_extract,
    encoder=lambda args: writing.json_encoder(feature_sets=True))


# ---- translate -------------------------------------------------------------------------


def translate_line(cantonese, text):
    return {"text": text, "mandarin": cantonese.translate(text)}


def build_translate(args):
    Cantonese = imported("qanto.nlp.common.lang.cantonese", "Cantonese", "Cantonese translation")
    return functools.partial(translate_line, Cantonese(args.dict))


TRANSLATE = Subcommand(
    "translate", "translate Cantonese to Mandarin", "Each text with its Mandarin translation.",
    [option("--dict", default=None, metavar="FILE", help="pair dictionary (default: the bundled one)")],
    build_translate)


# ---- vectors ---------------------------------------------------------------------------


def vectors_line(embedding, text):
    return [{"word": word, "vector": [float(x) for x in embedding.word2vec(word)]} for word in text.split()]


def _where_not_utf8(path):
    # The file and line of the first bad byte, as for any other input.
    try:
        reading.read_words(path)
    except CommandError as error:
        return str(error)
    return None


def _load_bar(args):
    # The bytes read so far, shown once a load has taken a second: most files load faster.
    bar = writing.progress_bar(args.progress, unit="B", unit_scale=True, unit_divisor=1024, delay=1.0,
                               desc=f"reading {args.file}")
    if bar is None:
        return None, None

    def progress(done, total):
        if bar.total != total:
            bar.total = total
        bar.update(done - bar.n)

    return bar, progress


def load_vectors(args):
    """The Embedding of the --file, read natively (gensim's reader where the
    native one leaves the file to it), with a progress bar on a long load."""
    Embedding = imported("qanto.nlp.common.embedding.embedding", "Embedding", "word vectors")
    word2vec = imported("qanto.nlp.common.embedding", "_word2vec", "word vectors")
    bar, progress = _load_bar(args)
    try:
        store = word2vec.read(args.file, binary=args.binary, progress=progress)
    except word2vec.Word2VecFormatError as error:
        raise CommandError(str(error)) from None
    except OSError as error:
        raise CommandError(f"{args.file}: {error.strerror or error}") from None
    except Exception as error:
        # gensim's own messages name neither the file nor what was wrong with it.
        where = None if args.binary or not isinstance(error, UnicodeDecodeError) else _where_not_utf8(args.file)
        kind = "binary word2vec" if args.binary else "word2vec"
        raise CommandError(where or f"{args.file}: not a {kind} file ({type(error).__name__}: {error})") from None
    finally:
        if bar is not None:
            bar.close()
    # What Embedding(path, binary) makes of the file: the unit-normalised store.
    embedding = Embedding.__new__(Embedding)
    embedding.wv_from_text = store
    return embedding


def build_vectors(args):
    return functools.partial(vectors_line, load_vectors(args))


VECTORS = Subcommand(
    "vectors", "word vectors of the words of texts",
    "Each whitespace-separated word with its vector as a list of floats.",
    [option("--file", required=True, metavar="FILE", help="word-vector file in the word2vec format"),
     option("--binary", action="store_true", help="the file is in the binary word2vec format")],
    build_vectors,
    encoder=lambda args: writing.json_encoder(nonfinite=True))


# ---- english ---------------------------------------------------------------------------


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


ENGLISH = Subcommand(
    "english", "JSON round trip of English feature sets",
    "Each line an English feature set's JSON form, read and written back.",
    [],
    lambda args: english_line,
    encoder=lambda args: writing.json_encoder(nonfinite=True))


# ---- segment and keywords: jieba's ------------------------------------------------------


DICTIONARIES = [
    option("-D", "--dict", help="use DICT as dictionary (default: jieba's)"),
    option("-u", "--user-dict", help="use USER_DICT together with the default dictionary or DICT (if specified)"),
]


def _segmenter(args):
    Segmenter = imported("qanto.nlp.common.segment", "Segmenter", "word segmentation")
    segmenter = Segmenter(args.dict)
    if args.user_dict:
        segmenter.load_userdict(args.user_dict)
    return segmenter


def cut_line(segmenter, delimiter, hmm, cut_all, text):
    return delimiter.join(segmenter.cut(text, hmm, cut_all))


def cut_words(segmenter, hmm, cut_all, text):
    return segmenter.cut(text, hmm, cut_all)


def tag_line(segmenter, delimiter, separator, hmm, text):
    return delimiter.join([word + separator + flag for word, flag in segmenter.tag(text, hmm)])


def tag_pairs(segmenter, hmm, text):
    return segmenter.tag(text, hmm)


@contextlib.contextmanager
def segment_setup(args):
    if not (args.pos and args.dict):
        yield
        return
    from qanto.nlp.common.cli.tagging import tag_dictionary

    with tag_dictionary(args.dict, args.user_dict) as made:
        args.tag_dictionary = made
        yield


def build_segment(args):
    made = getattr(args, "tag_dictionary", None)
    if made is not None:
        from qanto.nlp.common.cli.tagging import tagging_segmenter

        segmenter = tagging_segmenter(*made)
    else:
        segmenter = _segmenter(args)
    # As jieba's: an empty -p is no -p, and full mode does not apply to tagging.
    if args.pos:
        if args.format == "jsonl":
            return functools.partial(tag_pairs, segmenter, args.hmm)
        return functools.partial(tag_line, segmenter, args.delimiter, args.pos, args.hmm)
    if args.format == "jsonl":
        return functools.partial(cut_words, segmenter, args.hmm, args.cutall)
    return functools.partial(cut_line, segmenter, args.delimiter, args.hmm, args.cutall)


SEGMENT = Subcommand(
    "segment", "cut texts into words (jieba's command line)",
    "The words of each line, or with -p the words and their tags, written as jieba's own command line "
    "(python -m jieba) writes them, byte for byte, for the same options; or with --format jsonl a JSON list "
    "per line. A named file is read as jieba reads it: a line ends at \\n, \\r\\n or \\r (standard input: "
    "at \\n).",
    [option("-d", "--delimiter", metavar="DELIM", default=" / ", nargs="?", const=" ",
            help="use DELIM instead of ' / ' for word delimiter; or a space if it is used without DELIM"),
     option("-p", "--pos", metavar="DELIM", nargs="?", const="_",
            help="enable POS tagging; if DELIM is specified, use DELIM instead of '_' for POS delimiter"),
     *DICTIONARIES,
     option("-a", "--cut-all", action="store_true", dest="cutall", default=False,
            help="full pattern cutting (ignored with POS tagging)"),
     option("-n", "--no-hmm", dest="hmm", action="store_false", default=True,
            help="don't use the Hidden Markov Model"),
     option("-q", "--quiet", action="store_true", default=False,
            help="don't print loading messages to stderr (there are none: accepted as jieba's)"),
     option("--format", choices=("text", "jsonl"), default="text",
            help="text: as jieba writes it (default); jsonl: a JSON list of the words of each line, "
                 "or of [word, tag] pairs with -p")],
    build_segment,
    encoder=lambda args: writing.encode_text if args.format == "text" else writing.json_encoder(),
    splitter=reading.split_as_jieba,
    setup=segment_setup)


def tfidf_line(keywords, top, text):
    return keywords.extract_tags(text, topK=top, withWeight=True)


def textrank_line(keywords, top, text):
    return keywords.textrank(text, topK=top, withWeight=True)


def build_keywords(args):
    Keywords = imported("qanto.nlp.common.segment", "Keywords", "keyword extraction")
    segmenter = _segmenter(args) if args.dict or args.user_dict else None
    line = textrank_line if args.textrank else tfidf_line
    return functools.partial(line, Keywords(segmenter), args.topk)


KEYWORDS = Subcommand(
    "keywords", "keywords of texts with their weights (TF-IDF or TextRank)",
    "A JSON list of [word, weight] per line, best first, as jieba.analyse's extract_tags (or textrank) with "
    "withWeight=True gives them.",
    [option("--topk", type=count(0, "0 or more"), default=20, metavar="N",
            help="keywords per line (default: 20; 0: all of them)"),
     option("--textrank", action="store_true", help="TextRank in place of TF-IDF"),
     *DICTIONARIES],
    build_keywords)


COMMANDS = {command.name: command for command in
            (NORMALIZE, MATCH, SPLIT, EXTRACT, TRANSLATE, VECTORS, ENGLISH, SEGMENT, KEYWORDS)}


class Job(NamedTuple):
    """What a process that works on lines needs: the processor, the encoder and
    the splitter of the subcommand."""

    task: Callable
    encode: Callable
    split: Callable


def make_job(args):
    command = COMMANDS[args.command]
    return Job(command.build(args), command.encoder(args), command.splitter)


def work_on_chunk(job, chunk, before_line=None):
    """(the encoded lines of the chunk, how many, None), or, at a line that
    fails, those of the lines before it and the failure's message."""
    task, encode, split = job
    done = []
    for number, raw in enumerate(split(chunk.data, chunk.named), chunk.first):
        if before_line is not None:
            before_line(number)
        try:
            text = reading.decode_line(chunk.name, number, raw)
        except CommandError as error:
            return b"".join(done), len(done), str(error)
        try:
            done.append(encode(task(text)))
        except Exception as error:
            return b"".join(done), len(done), failure_at(chunk.name, number, error)
    return b"".join(done), len(done), None
