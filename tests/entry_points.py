"""Every public entry point of the landed modules, on good and on bad input.

The leak, thread and fault-injection tests share these tables: each entry is
a name and a call of no arguments that builds its own inputs from the module
level objects here, so the same inputs can be checked for refcounts after.
"""
import copy
import functools
import io
import logging
import os
import pickle
import tempfile

from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature as zh
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.normalizer import AlterWord, Normalizer, Text
from subclasses import StrSub


class Answer:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Found:
    def __init__(self, text, type, offset, length):
        self.text, self.type, self.offset, self.length = text, type, offset, length


PASSAGE = "我们去北京。他说：“好！”然后走了"


# ---- comparing results ---------------------------------------------------------------------


def plain(value):
    """A comparable form of a result (records by their JSON)."""
    if isinstance(value, BaseException):
        return ("error", type(value).__name__, str(value))
    if hasattr(value, "to_json") and not isinstance(value, type):
        return plain(value.to_json())
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (str, int, float, bool, type(None))):
        return value
    if hasattr(value, "__dict__"):
        return ("object", type(value).__name__, plain(vars(value)))
    text = repr(value)
    # A default repr names an address, which differs between equal results.
    return ("object", type(value).__name__, "" if " at 0x" in text else text)


def outcome(call):
    try:
        return plain(call())
    except Exception as e:  # the error itself is the outcome
        return plain(e)


def service_words(*texts):
    words, offset = [], 0
    for i, text in enumerate(texts):
        words.append({"id": i, "text": text, "offset": offset, "length": len(text), "pos": "x"})
        offset += len(text)
    return words


class Scripted:
    """A service client answering from fixed data (nothing is recorded, so it is thread-safe)."""

    def __init__(self, words, entities):
        self.words, self.entities = words, entities

    def cws(self, text, tag):
        return Answer(json={"words": [{k: v for k, v in w.items() if k != "pos"} for w in self.words]})

    def pos(self, text, tag):
        return Answer(json={"words": self.words})

    def ner(self, text, tag):
        return Answer(entities=iter(self.entities))

    def dp_feature_batch(self, request, tag):
        return Answer(json={"data": [{"words": [{"parent": i - 1, "relation": "R"} for i in range(len(item["words"]))]}
                                     for item in request]})


class Tok:
    """A word record that is not the package's Word; only its attributes matter."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Boom(Exception):
    """Raised by the inputs' own code; must come out unchanged."""


# ---- inputs (module level, so their refcounts can be watched) -----------------------------

FULL_WIDTH = "ＡＢＣ　ｄ１２３！臺灣\x00x\u200b\U0001F600"
VALID_CHARS = ["\n", "\t"]
ZH_WORDS = [zh.Word(i, t, o, len(t)) for i, (t, o) in enumerate(
    [("我们", 0), ("，", 2), ("你", 3), ("。", 4), ("“", 5), ("他们好", 6), ("”", 9), ("\n", 10)])]
TOK_WORDS = [Tok(id=i, text=t, offset=i, length=len(t)) for i, t in enumerate(["a", "b", "。", "c", "!"])]
CHARS = ["。", "，"]
DIVIDER = Divider(max_len=4)
WORD_JSON = {"id": 1, "text": "a", "offset": 0, "length": 1, "pos": "n", "sentence_id": 0, "clause_id": None,
             "parent": None, "relation": None}
EN_WORD_JSON = dict(WORD_JSON, mask=True, lemma="a")
EN_SET = en.FeatureSet([en.Word(0, "cats", 0, 4, "NNS", 0, None, None, None, True, "cat")],
                       [en.Entity(0, "cats", "X", 0, 4)], [en.Sentence(0, 0, 4, "cats", [])], "cats")
EN_SET_JSON = EN_SET.to_json()
ZH_SET = zh.FeatureSet(list(ZH_WORDS), [zh.Entity(0, "我们", "PER", 0, 2)])
NORMALIZER = Normalizer(["\n"])
SET_NORMALIZER = Normalizer({"\n", "\x00"})


GENERAL_NORMALIZER = Normalizer([StrSub("\n"), "\t"])
CHAR_SET = {"。", "！"}
CLIENT = Scripted(service_words("我们", "去", "北京", "。", "他", "说", "：", "“", "好", "！", "”", "然后", "走", "了"),
                  [Found("北京", "LOC", 3, 2), Found("然后", "TIME", 12, 2)])
GLEANER = Gleaner(CLIENT)
ALL_TYPES = [Types.CWS, Types.ENTITY, Types.SENTENCE, Types.PARSE]
BAD_CLIENT = Scripted([{"id": 0, "text": 1, "offset": 0, "length": 1, "pos": "x"}], [Found("a", "X", 0, 5)])
BAD_GLEANER = Gleaner(BAD_CLIENT)
NO_TEXT = [Tok(id=0, offset=0, length=1)]
BAD_LENGTH = [Tok(id=0, text="a", offset=0, length="1")]


class Raising:
    """Every attribute read raises."""

    def __getattr__(self, name):
        raise Boom(name)


RAISING = [Raising()]

# ---- modules whose objects load files: made on first use, from small files -----------------

DATA = tempfile.TemporaryDirectory(prefix="entry_points_")


def data_file(name, content):
    path = os.path.join(DATA.name, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    return path


DICT_FILE = data_file("dict.txt", "北京 10 ns\n我们 8 r\n去 5 v\n欢迎 6 v\n")
PAIRS_FILE = data_file("pairs.tsv", "嘅\t的\n佢\t他\n睇\t看\n")
VECTORS_FILE = data_file("vectors.txt", "4 3\n北京 0.1 0.2 0.3\n我们 0.3 0.1 -0.2\n去 -0.2 0.5 0.1\n北 0.4 0.4 0.0\n")
MISSING_FILE = os.path.join(DATA.name, "missing.txt")
MATCH_WORDS = ["北京", "我们", "北", "欢迎你"]
SEG_TEXT = "我们去北京。他说：“欢迎你！”然后走了"
CANTONESE_TEXT = "佢嘅書，我睇咗。"


def quietly(call):
    """call(), with the INFO lines loaders write per file held back (they would be thousands)."""
    def run():
        held = logging.root.manager.disable
        logging.disable(logging.INFO)
        try:
            return call()
        finally:
            logging.disable(held)
    return run


@functools.cache
def segmenter():
    from qanto.nlp.common.segment import Segmenter
    return Segmenter()


USER_LINES = "北京大学生 3 nt\n云计算\n".encode("utf-8")


def named_bytes(data):
    # A file object whose name, not its address, goes into error messages.
    file = io.BytesIO(data)
    file.name = "user.txt"
    return file


@functools.cache
def changed_segmenter():
    changed = segment_module().Segmenter(DICT_FILE)
    changed.load_userdict(io.BytesIO(USER_LINES))
    return changed


@functools.cache
def segment_module():
    import qanto.nlp.common.segment as module
    return module


@functools.cache
def posseg_module():
    import qanto.nlp.common.segment.posseg as module
    return module


@functools.cache
def automaton():
    from qanto.nlp.common.matcher import Automaton
    return Automaton(MATCH_WORDS)


@functools.cache
def matcher_module():
    import qanto.nlp.common.matcher as module
    return module


@functools.cache
def embedding():
    from qanto.nlp.common.embedding.embedding import Embedding
    return quietly(lambda: Embedding(VECTORS_FILE))()


@functools.cache
def cantonese_module():
    # The import builds cantoseg's dictionary into jieba: seconds, so once.
    import qanto.nlp.common.lang.cantonese as module
    return module


@functools.cache
def translator():
    return quietly(lambda: cantonese_module().Cantonese(PAIRS_FILE))()

# Arguments whose refcounts must come back to where they were after any number of calls.
WATCHED = [MATCH_WORDS, SEG_TEXT, CANTONESE_TEXT, FULL_WIDTH, VALID_CHARS, CHAR_SET, *ZH_WORDS, *TOK_WORDS, CHARS, WORD_JSON, EN_WORD_JSON, EN_SET_JSON, ZH_SET,
           PASSAGE, ALL_TYPES, NO_TEXT[0], BAD_LENGTH[0], RAISING[0], *CLIENT.words]

# ---- the calls, per module -----------------------------------------------------------------

GOOD = {
    "chars": [
        ("Q2B", lambda: Q2B(FULL_WIDTH)),
        ("replace_ctrl_char", lambda: replace_ctrl_char(FULL_WIDTH, VALID_CHARS)),
    ],
    "divider": [
        ("Divider()", lambda: Divider(CHARS, 20)),
        ("split", lambda: DIVIDER.split(ZH_WORDS)),
        ("split(records)", lambda: DIVIDER.split(TOK_WORDS)),
        ("split_by_char", lambda: DIVIDER.split_by_char(ZH_WORDS)),
        ("split_by_char(chars)", lambda: DIVIDER.split_by_char(ZH_WORDS, CHARS)),
        ("split_by_char(set)", lambda: DIVIDER.split_by_char(TOK_WORDS, CHAR_SET)),
    ],
    "feature": [
        ("Word.from_json", lambda: zh.Word.from_json(WORD_JSON)),
        ("Word.to_json", lambda: ZH_WORDS[0].to_json()),
        ("Entity", lambda: zh.Entity(0, "a", "PER", 0, 1).to_json()),
        ("Sentence", lambda: zh.Sentence.from_json(zh.Sentence(0, 0, 1, "a", [zh.Clause(0, "", 0, 1, "a")]).to_json())),
        ("FeatureSet.to_json", lambda: ZH_SET.to_json()),
        ("repr/eq/copy", lambda: (repr(ZH_SET.words[0]), ZH_WORDS[0] == ZH_WORDS[1], copy.deepcopy(ZH_SET))),
    ],
    "types": [
        ("Types", lambda: (Types(3), Types["PARSE"], Types.CWS.value)),
    ],
    "en_feature": [
        ("Word.from_json", lambda: en.Word.from_json(EN_WORD_JSON)),
        ("FeatureSet.to_json", lambda: EN_SET.to_json()),
        ("FeatureSet.from_json", lambda: en.FeatureSet.from_json(EN_SET_JSON)),
    ],
    "gleaner": [
        ("extract", lambda: GLEANER.extract(PASSAGE, ALL_TYPES)),
        ("extract(cws)", lambda: GLEANER.extract(PASSAGE, [Types.CWS])),
    ],
    "normalizer": [
        ("normalize", lambda: NORMALIZER.normalize(FULL_WIDTH)),
        ("normalize(q2b only)", lambda: NORMALIZER.normalize(FULL_WIDTH, True, False, False)),
        ("normalize(set of valid chars)", lambda: SET_NORMALIZER.normalize(FULL_WIDTH)),
        ("normalize(general path)", lambda: GENERAL_NORMALIZER.normalize(FULL_WIDTH)),
        ("Text.to_json", lambda: Text("a", "b", [AlterWord("a", "b", 0)]).to_json()),
    ],
    "matcher": [
        ("Automaton()", lambda: matcher_module().Automaton(MATCH_WORDS).search("北京欢迎你")),
        ("search", lambda: automaton().search(SEG_TEXT)),
    ],
    "segment": [
        ("cut", lambda: segmenter().cut(SEG_TEXT)),
        ("cut(no hmm)", lambda: segmenter().cut(SEG_TEXT, False)),
        ("tag", lambda: segmenter().tag(SEG_TEXT)),
        ("Segmenter(dictionary)", lambda: segment_module().Segmenter(DICT_FILE).tag(SEG_TEXT)),
        ("cut(full)", lambda: segmenter().cut(SEG_TEXT, True, True)),
        ("cut_for_search", lambda: segmenter().cut_for_search(SEG_TEXT)),
        ("tokenize(search)", lambda: segmenter().tokenize(SEG_TEXT, "search")),
        ("add_word", lambda: segment_module().Segmenter(DICT_FILE).add_word("北京大", None, "ns")),
        ("suggest_freq(tune)", lambda: segment_module().Segmenter(DICT_FILE).suggest_freq(("北", "京"), True)),
        ("load_userdict", lambda: segment_module().Segmenter(DICT_FILE).load_userdict(io.BytesIO(USER_LINES))),
        ("pickle(changed)", lambda: pickle.loads(pickle.dumps(changed_segmenter()))),
        ("lcut (module)", lambda: segment_module().lcut(SEG_TEXT)),
        ("posseg.lcut (module)", lambda: posseg_module().lcut(SEG_TEXT)),
    ],
    "embedding": [
        ("word2vec", lambda: embedding().word2vec("北京")),
        ("word2vec(ngrams)", lambda: embedding().word2vec("北京去玩")),
        ("most_similar", lambda: embedding().most_similar("北京", 2)),
    ],
    "cantonese": [
        ("translate", lambda: translator().translate(CANTONESE_TEXT)),
    ],
}

BAD = {
    "chars": [
        ("Q2B(int)", lambda: Q2B(1)),
        ("Q2B(None)", lambda: Q2B(None)),
        ("replace_ctrl_char(bytes)", lambda: replace_ctrl_char(b"x", VALID_CHARS)),
        ("replace_ctrl_char(raising)", lambda: replace_ctrl_char("\x00", RAISING[0])),
    ],
    "divider": [
        ("Divider(max_len=str)", lambda: Divider(max_len="x")),
        ("split(None)", lambda: DIVIDER.split(None)),
        ("split(no text)", lambda: DIVIDER.split(NO_TEXT)),
        ("split(bad length)", lambda: DIVIDER.split(BAD_LENGTH)),
        ("split(raising)", lambda: DIVIDER.split(RAISING)),
        ("split_by_char(bad chars)", lambda: DIVIDER.split_by_char(ZH_WORDS, 5)),
    ],
    "feature": [
        ("Word.from_json({})", lambda: zh.Word.from_json({})),
        ("Word.from_json(None)", lambda: zh.Word.from_json(None)),
        ("Word()", lambda: zh.Word(0)),
        ("FeatureSet(raising).to_json", lambda: zh.FeatureSet(RAISING, None).to_json()),
    ],
    "types": [
        ("Types(99)", lambda: Types(99)),
    ],
    "en_feature": [
        ("Word.from_json(partial)", lambda: en.Word.from_json({"id": 0})),
        ("FeatureSet.from_json(list)", lambda: en.FeatureSet.from_json([])),
        ("FeatureSet(raising).to_json", lambda: en.FeatureSet(RAISING).to_json()),
    ],
    "gleaner": [
        ("extract(bad service)", lambda: BAD_GLEANER.extract("a", ALL_TYPES)),
        ("extract(None)", lambda: GLEANER.extract(None, ALL_TYPES)),
        ("Gleaner(tag=list)", lambda: Gleaner(CLIENT, [])),
    ],
    "normalizer": [
        ("normalize(None)", lambda: NORMALIZER.normalize(None)),
        ("normalize(bytes)", lambda: NORMALIZER.normalize(b"x")),
        ("AlterWord()", lambda: AlterWord("a")),
    ],
    "matcher": [
        ("search(None)", lambda: automaton().search(None)),
        ("Automaton([int])", lambda: matcher_module().Automaton([1])),
        ("Automaton(None)", lambda: matcher_module().Automaton(None)),
        ("Automaton(raising)", lambda: matcher_module().Automaton(RAISING)),
    ],
    "segment": [
        ("cut(bytes)", lambda: segmenter().cut(b"x")),
        ("tag(None)", lambda: segmenter().tag(None)),
        ("Segmenter(missing)", lambda: segment_module().Segmenter(MISSING_FILE)),
        ("tokenize(bytes)", lambda: segmenter().tokenize(b"x")),
        ("add_word(negative)", lambda: segmenter().add_word("北京", -1)),
        ("load_userdict(not UTF-8)", lambda: segmenter().load_userdict(named_bytes(b"\xff 1\n"))),
        ("load_userdict(missing)", lambda: segmenter().load_userdict(MISSING_FILE)),
    ],
    "embedding": [
        ("word2vec(int)", lambda: embedding().word2vec(5)),
        ("word2vec(absent)", lambda: embedding().word2vec("zzz")),
        ("most_similar(absent)", lambda: embedding().most_similar("x")),
    ],
    "cantonese": [
        ("translate(None)", lambda: translator().translate(None)),
    ],
}

# Calls slow enough (a converter loads its dictionaries) to be made a few hundred times only.
SLOW = {
    "normalizer": [("Normalizer()", lambda: Normalizer(VALID_CHARS).normalize("臺")),
                   ("Normalizer(raising)", lambda: Normalizer(RAISING[0]).normalize("\x00"))],
    "cantonese": [
        ("Cantonese(pairs)", quietly(lambda: cantonese_module().Cantonese(PAIRS_FILE).translate("佢"))),
        ("Cantonese(missing)", quietly(lambda: cantonese_module().Cantonese(MISSING_FILE))),
    ],
    "embedding": [("Embedding()", quietly(lambda: type(embedding())(VECTORS_FILE).word2vec("去")))],
}

MODULES = sorted(GOOD)
