"""Tests of qanto.nlp.common.feature.lang.zh_cn.gleaner.

A scripted service client answers the extractor exactly; the randomised tests
compare word merging and entity numbering with a plain reference written here.
"""
import copy
import glob
import gzip
import inspect
import json
import logging
import sys
import typing

import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.common.utils
import qanto.nlp.common.feature.lang.zh_cn.gleaner as gleaner_module
import zelk.sdk
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature.feature import Clause, Entity, FeatureSet, Sentence, Word
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from subclasses import StrSub, ListSub, DictSub
from engine_program import SOURCES, run_engine_test

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
ALL = [Types.CWS, Types.ENTITY, Types.SENTENCE, Types.PARSE]
RECORD_DEFAULTS = {"sentence_id": None, "clause_id": None, "parent": None, "relation": None}


# ---- a scripted service ------------------------------------------------------------------


class Answer:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Found:
    """An entity as the service reports it."""

    def __init__(self, text, type, offset, length):
        self.text, self.type, self.offset, self.length = text, type, offset, length


def chain_heads(request):
    """Each word's head is the word before it; the first is the root."""
    return [{"words": [{"parent": i - 1, "relation": f"R{i}"} for i in range(len(item["words"]))]}
            for item in request]


class Scripted:
    """Answers from a script and records every call."""

    def __init__(self, words=(), entities=(), parse=chain_heads):
        self.words = [dict(w) for w in words]
        self.entities = list(entities)
        self.parse = parse
        self.calls = []

    def cws(self, text, tag):
        self.calls.append(("cws", text, tag))
        return Answer(json={"words": [{k: v for k, v in w.items() if k != "pos"} for w in self.words]})

    def pos(self, text, tag):
        self.calls.append(("pos", text, tag))
        return Answer(json={"words": self.words})

    def ner(self, text, tag):
        self.calls.append(("ner", text, tag))
        return Answer(entities=iter(self.entities))

    def dp_feature_batch(self, request, tag):
        self.calls.append(("dp_feature_batch", request, tag))
        return Answer(json={"data": self.parse(request)})

    def operations(self):
        return [call[0] for call in self.calls]


def service_words(*items, start=0):
    """Word dicts for consecutive texts; an item is "text" or ("text", "pos")."""
    words = []
    offset = start
    for i, item in enumerate(items):
        text, pos = (item, "x") if isinstance(item, str) else item
        words.append({"id": i, "text": text, "offset": offset, "length": len(text), "pos": pos})
        offset += len(text)
    return words


def found_in(text, part, type):
    return Found(part, type, text.index(part), len(part))


def plain_word(w):
    return (w.id, w.text, w.offset, w.length, w.pos)


def feature_set_of(words, nes=()):
    """A FeatureSet of Word records ((text, offset, length, pos)) and entities ((offset, length, type))."""
    fs = FeatureSet()
    fs.words = [Word(id_=100 + i, text=t, offset=o, length=n, pos=p) for i, (t, o, n, p) in enumerate(words)]
    fs.nes = [Entity(0, f"e{k}", typ, o, n) for k, (o, n, typ) in enumerate(nes)]
    fs.sentences = []
    return fs


# ---- module and class surface -------------------------------------------------------------


def test_module_imports_in_order_and_logger():
    names = [n for n in vars(gleaner_module) if not n.startswith("__")]
    assert names == ["List", "Union", "copy", "LogUtil", "NlpClient", "Types", "Word", "Entity", "FeatureSet",
                     "Divider", "logger", "Gleaner"]
    assert gleaner_module.List is typing.List and gleaner_module.Union is typing.Union
    assert gleaner_module.copy is copy
    assert gleaner_module.LogUtil is qanto.common.utils.LogUtil
    assert gleaner_module.NlpClient is zelk.sdk.NlpClient
    assert (gleaner_module.Types, gleaner_module.Divider) == (Types, Divider)
    assert (gleaner_module.Word, gleaner_module.Entity, gleaner_module.FeatureSet) == (Word, Entity, FeatureSet)
    assert gleaner_module.logger is logging.getLogger("qanto.nlp.common.feature.lang.zh_cn.gleaner")


METHODS = ["__init__", "extract", "_extract_feature", "_update_nes_id", "_extract_sentence_feature",
           "_extract_parse_feature", "_extract_id2type_feature", "_extract_spans", "_extract_merge_word_pos"]


def test_gleaner_is_a_plain_class_of_methods():
    assert type(Gleaner) is type and Gleaner.__bases__ == (object,)
    assert Gleaner.__doc__ is None
    assert Gleaner.__module__ == "qanto.nlp.common.feature.lang.zh_cn.gleaner"
    assert [n for n in vars(Gleaner) if not n.startswith("__") or n == "__init__"] == METHODS
    for name in METHODS:
        func = Gleaner.__dict__[name]
        assert func.__name__ == name and func.__qualname__ == "Gleaner." + name
        assert func.__module__ == "qanto.nlp.common.feature.lang.zh_cn.gleaner"
        if name != "extract":
            assert func.__doc__ is None


def test_annotations_and_signatures():
    expected = {
        "__init__": {"nlp_client": "NlpClient", "tag": "dict"},
        "extract": {"text": "str", "types": "List[Types]", "return": "Union[FeatureSet, List[FeatureSet]]"},
        "_extract_feature": {"sentence": "str", "types": "list", "return": "FeatureSet"},
        "_update_nes_id": {"feature_set": "FeatureSet", "return": "FeatureSet"},
        "_extract_sentence_feature": {"feature_set": "FeatureSet", "types": "list", "return": "FeatureSet"},
        "_extract_parse_feature": {"feature_set": "FeatureSet", "types": "list", "return": "FeatureSet"},
        "_extract_id2type_feature": {"feature_set": "FeatureSet", "return": "FeatureSet"},
        "_extract_spans": {"feature_set": "FeatureSet", "return": "List[Word]"},
        "_extract_merge_word_pos": {"merge_words": "List[Word]", "return": "str"},
    }
    for name, annotations in expected.items():
        assert getattr(Gleaner, name).__annotations__ == annotations
    assert str(inspect.signature(Gleaner)) == "(nlp_client: 'NlpClient', tag: 'dict' = {})"
    assert str(inspect.signature(Gleaner.extract)) == (
        "(self, text: 'str', types: 'List[Types]') -> 'Union[FeatureSet, List[FeatureSet]]'")
    for name in METHODS[1:]:
        assert getattr(Gleaner, name).__defaults__ is None


def test_extract_docstring():
    doc = Gleaner.extract.__doc__
    lines = [line.strip() for line in doc.splitlines()]
    assert lines[0] == "extract features such as cws, pos, entity from text given a list of feature types"
    assert lines.index("Args:") < lines.index("text (str): text to extract features from") < lines.index(
        "types (List[Types]): enumeration of feature types") < lines.index("Returns:") < lines.index("FeatureSet")


def test_default_tag_is_one_shared_empty_dict():
    shared = Gleaner.__init__.__defaults__[0]
    assert type(shared) is dict and shared == {}
    a, b = Gleaner(Scripted()), Gleaner(Scripted())
    assert a.tag is shared and b.tag is shared
    a.extract("", ALL)
    assert shared == {}


def test_construction():
    client = Scripted()
    tag = {"pos": "fast"}
    g = Gleaner(client, tag)
    assert list(vars(g)) == ["nlp_client", "tag", "divider"]
    assert g.nlp_client is client and g.tag is tag
    assert type(g.divider) is Divider and g.divider.max_len == 510
    assert g.divider.punct_chars == Divider().punct_chars
    assert Gleaner(nlp_client=None, tag={}).nlp_client is None


# ---- argument checks ---------------------------------------------------------------------------


@pytest.fixture
def client():
    return Scripted(service_words(("北京", "ns"), ("欢迎", "v"), ("你", "r"), "。"),
                    [Found("北京", "LOC", 0, 2)])


@pytest.fixture
def gleaner(client):
    return Gleaner(client)


@pytest.mark.parametrize("call, message", [
    (lambda g: Gleaner(g.nlp_client, None), ARG_TYPE.format("tag", "dict", "NoneType")),
    (lambda g: Gleaner(g.nlp_client, DictSub()), ARG_TYPE.format("tag", "dict", "DictSub")),
    (lambda g: Gleaner(g.nlp_client, tag=[]), ARG_TYPE.format("tag", "dict", "list")),
    (lambda g: g.extract(None, []), ARG_TYPE.format("text", "str", "NoneType")),
    (lambda g: g.extract(StrSub("北京"), []), ARG_TYPE.format("text", "str", "StrSub")),
    (lambda g: g.extract("北京", ()), ARG_TYPE.format("types", "list", "tuple")),
    (lambda g: g.extract("北京", ListSub()), ARG_TYPE.format("types", "list", "ListSub")),
    (lambda g: g.extract("北京", None), ARG_TYPE.format("types", "list", "NoneType")),
    (lambda g: g.extract(b"x", ()), ARG_TYPE.format("text", "str", "bytes")),
    (lambda g: g._extract_feature(1, []), ARG_TYPE.format("sentence", "str", "int")),
    (lambda g: g._extract_feature("", {Types.CWS}), ARG_TYPE.format("types", "list", "set")),
    (lambda g: g._extract_sentence_feature(FeatureSet(), ()), ARG_TYPE.format("types", "list", "tuple")),
    (lambda g: g._extract_parse_feature(FeatureSet(), None), ARG_TYPE.format("types", "list", "NoneType")),
    (lambda g: g._extract_merge_word_pos(()), ARG_TYPE.format("merge_words", "list", "tuple")),
    (lambda g: g._extract_merge_word_pos(None), ARG_TYPE.format("merge_words", "list", "NoneType")),
])
def test_argument_type_errors_come_before_any_service_call(gleaner, client, call, message):
    with pytest.raises(TypeError) as info:
        call(gleaner)
    assert str(info.value) == message
    assert client.calls == []


def test_refused_tag_sets_no_attribute(client):
    g = Gleaner.__new__(Gleaner)
    with pytest.raises(TypeError):
        g.__init__(client, ())
    assert vars(g) == {}


@pytest.mark.parametrize("call, message", [
    (lambda g: g.extract("x"), "extract() takes exactly 3 positional arguments (2 given)"),
    (lambda g: g.extract("x", [], []), "extract() takes exactly 3 positional arguments (4 given)"),
    (lambda g: Gleaner(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda g: Gleaner(1, {}, 2), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda g: g.extract("x", [], text="y"), "extract() got multiple values for keyword argument 'text'"),
    (lambda g: g._extract_spans(None, features=None), "_extract_spans() got an unexpected keyword argument 'features'"),
])
def test_argument_count_and_keyword_errors(gleaner, call, message):
    with pytest.raises(TypeError) as info:
        call(gleaner)
    assert str(info.value) == message


def test_keyword_arguments(gleaner):
    fs = gleaner.extract(types=[], text="北京欢迎你。")
    assert [w.text for w in fs.words] == ["北京", "欢迎", "你", "。"]


# ---- the driver and the word step ---------------------------------------------------------------


@pytest.mark.parametrize("types", [[], [Types.WORD], [Types.PASSAGE], [Types.WORD, Types.PASSAGE, "x", None]])
def test_no_feature_types_asks_pos_only(gleaner, client, types):
    fs = gleaner.extract("北京欢迎你。", types)
    assert type(fs) is FeatureSet
    assert client.calls == [("pos", "北京欢迎你。", "std")]
    assert [plain_word(w) for w in fs.words] == [(0, "北京", 0, 2, "ns"), (1, "欢迎", 2, 2, "v"), (2, "你", 4, 1, "r"),
                                                  (3, "。", 5, 1, "x")]
    assert (fs.nes, fs.sentences, fs.id2type, fs.text) == ([], [], {}, "北京欢迎你。")
    assert all(vars(w)[k] is None for w in fs.words for k in RECORD_DEFAULTS)


def test_membership_is_by_equality(client):
    # the host's `in`: any element equal to a member switches it on
    fs = Gleaner(client).extract("北京欢迎你。", [Types.CWS.value, Types.ENTITY])
    assert client.operations() == ["pos", "ner"]
    assert fs.nes[0].text == "北京"


def test_cws_gives_empty_pos_except_for_merged_words():
    client = Scripted(service_words(("中国", "ns"), ("科学院", "n"), ("在", "p"), ("这", "r")),
                      [Found("中国科学院", "ORG", 0, 5)])
    fs = Gleaner(client).extract("中国科学院在这", [Types.CWS, Types.ENTITY])
    assert client.operations() == ["cws", "ner"]
    assert [plain_word(w) for w in fs.words] == [(0, "中国科学院", 0, 5, "n"), (1, "在", 5, 1, ""), (2, "这", 6, 1, "")]
    assert [(e.id, e.text, e.type, e.offset, e.length) for e in fs.nes] == [(0, "中国科学院", "ORG", 0, 5)]
    assert fs.id2type == {0: "ORG"}


def test_cws_keeps_a_pos_the_service_sends():
    class Tagging(Scripted):
        def cws(self, text, tag):
            return Scripted.pos(self, text, tag)

    fs = Gleaner(Tagging(service_words(("好", "a")))).extract("好", [Types.CWS])
    assert fs.words[0].pos == "a"


def test_tags_come_from_the_tag_map(client):
    g = Gleaner(client, {"pos": "p-tag", "ner": "n-tag", "dp": "d-tag", "other": 1})
    g.extract("北京欢迎你。", [Types.ENTITY, Types.SENTENCE, Types.PARSE])
    assert [(op, tag) for op, _, tag in client.calls] == [("pos", "p-tag"), ("ner", "n-tag"),
                                                          ("dp_feature_batch", "d-tag")]
    client.calls.clear()
    Gleaner(client, {"cws": None}).extract("北京", [Types.CWS])
    assert client.calls == [("cws", "北京", None)]


def test_tag_read_through_the_instance(client):
    g = Gleaner(client)
    g.tag = DictSub(pos="late")
    g.extract("x", [])
    assert client.calls == [("pos", "x", "late")]


def test_service_values_pass_unchanged():
    offset, length, ident = 10 ** 30, 2.0, object()
    client = Scripted([{"id": ident, "text": "北京", "offset": offset, "length": length, "pos": StrSub("ns")}])
    fs = Gleaner(client).extract("北京", [])
    w = fs.words[0]
    assert w.id == 0 and w.offset is offset and w.length is length and type(w.pos) is StrSub


@pytest.mark.parametrize("missing", ["id", "text", "offset", "length"])
def test_service_word_without_a_key(missing):
    word = service_words("北京")[0]
    del word[missing]
    with pytest.raises(KeyError) as info:
        Gleaner(Scripted([word])).extract("北京", [])
    assert info.value.args == (missing,)


def test_service_word_keys_read_in_order():
    with pytest.raises(KeyError) as info:
        Gleaner(Scripted([{"pos": "x"}])).extract("北京", [])
    assert info.value.args == ("id",)


def _holed(word):
    word = dict(word, extra=1)
    del word["extra"]  # leaves a hole in the dict's table
    return word


def _split(word):
    class Holder:
        pass

    holder = Holder()
    holder.__dict__.update(word)
    return vars(holder)  # a dict sharing its keys with the class


@pytest.mark.parametrize("layout", [
    lambda word: dict(reversed(word.items())),
    lambda word: json.loads(json.dumps(word)),  # equal keys, not the same objects
    lambda word: dict(word, note="x", score=0.5),
    _holed,
    _split,
    lambda word: {StrSub(key): value for key, value in word.items()},
    lambda word: dict(word, **{f"k{i}": i for i in range(20)}),
], ids=["reversed", "decoded", "extra", "holed", "split", "str-subclass", "many"])
def test_service_word_dicts_of_any_layout(layout):
    words = [layout(word) for word in service_words(("北京", "ns"), ("欢迎", "v"), ("你", "r"))]
    fs = Gleaner(Scripted(words)).extract("北京欢迎你", [])
    assert [(w.id, w.text, w.offset, w.length, w.pos) for w in fs.words] == [
        (0, "北京", 0, 2, "ns"), (1, "欢迎", 2, 2, "v"), (2, "你", 4, 1, "r")]


@pytest.mark.parametrize("texts", [("a", "é", "北", "\U0001F600"), ("北", "a"), ("\U0001F600", "é", "b")])
def test_text_joins_words_of_every_width(texts):
    fs = Gleaner(Scripted(service_words(*texts))).extract("".join(texts), [])
    assert fs.text == "".join(texts)


def test_service_words_read_by_length_and_index():
    class Words:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    class Service(Scripted):
        def pos(self, text, tag):
            return Answer(json={"words": Words(service_words("北", "京"))})

    assert [w.text for w in Gleaner(Service()).extract("北京", []).words] == ["北", "京"]


@pytest.mark.parametrize("types, operation", [([], "pos"), ([Types.CWS], "cws"), ([Types.ENTITY], "ner")])
def test_results_without_their_attribute(client, types, operation):
    setattr(client, operation, lambda text, tag: Answer(other=1))
    if operation == "ner":
        setattr(client, "pos", lambda text, tag: Answer(json={"words": []}))
    with pytest.raises(AttributeError):
        Gleaner(client).extract("x", types)


@pytest.mark.parametrize("operation", ["pos", "cws", "ner", "dp_feature_batch"])
def test_client_errors_pass_unchanged(client, operation):
    error = ConnectionError("down")

    def fail(*args):
        raise error

    setattr(client, operation, fail)
    with pytest.raises(ConnectionError) as info:
        Gleaner(client).extract("北京欢迎你。", ALL if operation != "pos" else [Types.ENTITY])
    assert info.value is error


def test_text_is_rebuilt_from_the_word_texts():
    words = service_words("北京", "你")
    words[1]["offset"] = 3  # the service dropped a space
    fs = Gleaner(Scripted(words)).extract("北京 你", [])
    assert fs.text == "北京你"


def test_empty_service_word_list(gleaner, client):
    client.words = []
    client.entities = [Found("北京", "LOC", 0, 2), Found("你", "PER", 4, 1)]
    fs = gleaner.extract("北京欢迎你", [Types.ENTITY, Types.SENTENCE])
    assert (fs.words, fs.text, fs.sentences) == ([], "", [])
    assert [e.id for e in fs.nes] == [0, 0]
    assert fs.id2type == {0: "PER"}
    # no word to take sentence ids from: the entities keep theirs
    assert [(e.sentence_id, e.clause_id) for e in fs.nes] == [(None, None), (None, None)]


def test_parse_without_sentences_changes_no_word(gleaner, client):
    fs = gleaner.extract("北京欢迎你。", [Types.PARSE])
    assert "dp_feature_batch" not in client.operations()
    assert all((w.parent, w.relation) == (None, None) for w in fs.words)


def test_entities_are_built_from_service_objects(gleaner, client):
    client.entities = [Found("北京", StrSub("LOC"), 0, 2), Found("你", "PER", 4, 1)]
    fs = gleaner.extract("北京欢迎你。", [Types.ENTITY])
    assert [type(e) for e in fs.nes] == [Entity, Entity]
    assert [(e.id, e.text, e.type, e.offset, e.length) for e in fs.nes] == [(0, "北京", "LOC", 0, 2),
                                                                            (2, "你", "PER", 4, 1)]
    assert type(fs.nes[0].type) is StrSub


# ---- spans ----------------------------------------------------------------------------------------


def spans_of(words, nes=()):
    fs = feature_set_of(words, nes)
    return [plain_word(w) for w in Gleaner(None)._extract_spans(fs)]


def test_spans_without_entities_are_renumbered_deep_copies():
    fs = feature_set_of([("我", 0, 1, "r"), ("爱", 1, 1, "v"), ("北京", 2, 2, "ns")])
    fs.words[0].extra = ["kept"]
    spans = Gleaner(None)._extract_spans(fs)
    assert [plain_word(w) for w in spans] == [(0, "我", 0, 1, "r"), (1, "爱", 1, 1, "v"), (2, "北京", 2, 2, "ns")]
    assert [w.id for w in fs.words] == [100, 101, 102]
    assert all(a is not b for a, b in zip(spans, fs.words))
    assert spans[0].extra == ["kept"] and spans[0].extra is not fs.words[0].extra
    assert fs.words is not spans


@pytest.mark.parametrize("words, nes, expected", [
    # a word equal to the entity, or longer from its start, stays whole with its own tag
    ([("北京", 0, 2, "ns"), ("人", 2, 1, "n")], [(0, 2, "LOC")], [(0, "北京", 0, 2, "ns"), (1, "人", 2, 1, "n")]),
    ([("北京人", 0, 3, "n")], [(0, 2, "LOC")], [(0, "北京人", 0, 3, "n")]),
    # two parts, the second ending at or past the entity's end
    ([("中国", 0, 2, "ns"), ("银行", 2, 2, "n")], [(0, 4, "ORG")], [(0, "中国银行", 0, 4, "n")]),
    ([("中国", 0, 2, "ns"), ("银行家", 2, 3, "n")], [(0, 4, "ORG")], [(0, "中国银行家", 0, 5, "n")]),
    ([("中国", 0, 2, "v"), ("银行", 2, 2, "nt")], [(0, 4, "ORG")], [(0, "中国银行", 0, 4, "nt")]),
    ([("a", 0, 1, "v"), ("b", 1, 1, "ns")], [(0, 2, "LOC")], [(0, "ab", 0, 2, "ns")]),
    ([("a", 0, 1, "v"), ("b", 1, 1, "nl")], [(0, 2, "LOC")], [(0, "ab", 0, 2, "nl")]),
    ([("a", 0, 1, "nt"), ("b", 1, 1, "nz")], [(0, 2, "LOC")], [(0, "ab", 0, 2, "n")]),
    # three parts
    ([("x", 0, 1, "v"), ("a", 1, 1, "n"), ("b", 2, 1, "n"), ("c", 3, 1, "ns"), ("y", 4, 1, "v")],
     [(1, 3, "LOC")], [(0, "x", 0, 1, "v"), (1, "abc", 1, 3, "ns"), (2, "y", 4, 1, "v")]),
    # a word starting before the entity and reaching into it is copied; the parts after it still merge
    ([("xa", 0, 2, "v"), ("b", 2, 1, "n"), ("c", 3, 1, "n")], [(1, 3, "LOC")],
     [(0, "xa", 0, 2, "v"), (1, "bc", 2, 2, "n")]),
    # code points, not bytes or UTF-16 units
    ([("\U00020000", 0, 1, "n"), ("\U00020001京", 1, 2, "n")], [(0, 3, "LOC")], [(0, "\U00020000\U00020001京", 0, 3, "n")]),
])
def test_merging(words, nes, expected):
    assert spans_of(words, nes) == expected


@pytest.mark.parametrize("words, nes, expected", [
    # parts followed by a gap: emitted as a merged word, then the next word is copied
    ([("a", 0, 1, "n"), ("b", 1, 1, "ns"), ("z", 9, 1, "v")], [(0, 5, "LOC")],
     [(0, "ab", 0, 2, "ns"), (1, "z", 9, 1, "v")]),
    # parts still pending at the end of the word list
    ([("v", 0, 1, "v"), ("a", 1, 1, "n"), ("b", 2, 1, "nt")], [(1, 5, "ORG")],
     [(0, "v", 0, 1, "v"), (1, "ab", 1, 2, "nt")]),
    ([("a", 0, 1, "ns")], [(0, 5, "LOC")], [(0, "a", 0, 1, "ns")]),
    # parts of one entity never go into another entity's merged word
    ([("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "n"), ("d", 3, 1, "ns")], [(2, 2, "LOC"), (0, 4, "PER")],
     [(0, "ab", 0, 2, "n"), (1, "cd", 2, 2, "ns")]),
    ([("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "n"), ("d", 3, 1, "ns")], [(0, 3, "PER"), (2, 2, "LOC")],
     [(0, "abc", 0, 3, "n"), (1, "d", 3, 1, "ns")]),
    # a word inside two entities is taken once, by the first in entity order
    ([("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "nt")], [(0, 3, "ORG"), (1, 2, "LOC")],
     [(0, "abc", 0, 3, "nt")]),
    ([("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "ns")], [(1, 2, "LOC"), (0, 3, "ORG")],
     [(0, "a", 0, 1, "n"), (1, "bc", 1, 2, "ns")]),
    ([("a", 0, 1, "n"), ("b", 1, 1, "ns")], [(0, 2, "LOC"), (0, 2, "LOC")], [(0, "ab", 0, 2, "ns")]),
])
def test_merging_never_loses_or_repeats_a_word(words, nes, expected):
    assert spans_of(words, nes) == expected


def test_merged_word_takes_the_first_parts_offset_object():
    offset = 10 ** 25
    fs = feature_set_of([("a", offset, 1, "n"), ("b", offset + 1, 1, "n")], [(offset, 2, "LOC")])
    spans = Gleaner(None)._extract_spans(fs)
    assert len(spans) == 1 and spans[0].offset is fs.words[0].offset and type(spans[0]) is Word


def test_word_and_entity_classes_are_read_for_every_item(monkeypatch):
    # A class rebinding the global while the loop runs is seen from the next item on.
    class Second(Word):
        pass

    class First(Word):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            gleaner_module.Word = Second

    class LaterEntity(Entity):
        pass

    class FirstEntity(Entity):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            gleaner_module.Entity = LaterEntity

    monkeypatch.setattr(gleaner_module, "Word", First)
    monkeypatch.setattr(gleaner_module, "Entity", FirstEntity)
    client = Scripted(service_words("北京", "欢迎", "你"), [Found("北京", "LOC", 0, 2), Found("你", "PER", 4, 1)])
    gleaner = Gleaner(client)
    fs = gleaner._extract_feature("北京欢迎你", [Types.ENTITY])
    assert [type(e) for e in fs.nes] == [FirstEntity, LaterEntity]
    assert [type(w) for w in fs.words] == [First, Second, Second]


def test_words_follow_an_init_replaced_between_calls(monkeypatch):
    client = Scripted(service_words(("北京", "ns"), ("你", "r")))
    Gleaner(client).extract("北京你", [])
    seen = []
    original = Word.__init__

    def init(self, *args, **kwargs):
        seen.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(Word, "__init__", init)
    fs = Gleaner(client).extract("北京你", [])
    assert seen == [((), {"id_": 0, "text": "北京", "offset": 0, "length": 2, "pos": "ns"}),
                    ((), {"id_": 1, "text": "你", "offset": 2, "length": 1, "pos": "r"})]
    assert [w.text for w in fs.words] == ["北京", "你"]


def test_copies_go_through_the_module_copy(monkeypatch):
    copied = []

    class Copier:
        @staticmethod
        def deepcopy(obj):
            copied.append(obj)
            return copy.deepcopy(obj)

    monkeypatch.setattr(gleaner_module, "copy", Copier)
    fs = feature_set_of([("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "n")], [(1, 1, "X")])
    Gleaner(None)._extract_spans(fs)
    assert copied == [fs.words[0], fs.words[1], fs.words[2]]


def test_word_subclasses_are_copied_their_own_way():
    class Tracked(Word):
        def __deepcopy__(self, memo):
            clone = Word.__deepcopy__(self, memo)
            clone.copied = True
            return clone

    fs = feature_set_of([])
    fs.words = [Tracked(id_=5, text="a", offset=0, length=1, pos="n")]
    (span,) = Gleaner(None)._extract_spans(fs)
    assert type(span) is Tracked and span.copied and span.id == 0


# Within extract, a service word that nothing else can reach may serve as its own
# span. Wherever the original could still be seen, or the copy would differ,
# the span must be a true copy.

MIXED_TEXT = "中国你好"


def mixed_client():
    # "中" "国" merge into one entity; "你" "好" stand alone
    return Scripted(words=service_words("中", "国", "你", "好"), entities=[Found("中国", "LOC", 0, 2)])


def test_extract_copies_words_a_replaced_feature_set_keeps(monkeypatch):
    kept = []

    class Keeping(FeatureSet):
        def __setattr__(self, name, value):
            if name == "words" and isinstance(value, list):
                kept.append(value)
            super().__setattr__(name, value)

    monkeypatch.setattr(gleaner_module, "FeatureSet", Keeping)
    fs = Gleaner(mixed_client()).extract(MIXED_TEXT, [Types.ENTITY])
    service = kept[0]
    assert [plain_word(w) for w in service] == [(0, "中", 0, 1, "x"), (1, "国", 1, 1, "x"), (2, "你", 2, 1, "x"),
                                               (3, "好", 3, 1, "x")]
    assert [plain_word(w) for w in fs.words] == [(0, "中国", 0, 2, "n"), (1, "你", 2, 1, "x"), (2, "好", 3, 1, "x")]
    assert not any(span is word for span in fs.words for word in service)


def test_extract_copies_words_an_overriding_step_can_see():
    seen = []

    class Watching(Gleaner):
        def _extract_spans(self, feature_set):
            seen.append(feature_set.words)
            return super()._extract_spans(feature_set)

    fs = Watching(mixed_client()).extract(MIXED_TEXT, [Types.ENTITY])
    assert [w.id for w in seen[0]] == [0, 1, 2, 3]
    assert fs.words[1] is not seen[0][2] and fs.words[1].id == 1 and seen[0][2].id == 2


def test_extract_copies_mutable_service_values():
    client = mixed_client()
    tag = ["v"]
    client.words[2]["pos"] = tag
    fs = Gleaner(client).extract(MIXED_TEXT, [Types.ENTITY])
    assert fs.words[1].pos == ["v"] and fs.words[1].pos is not tag


def test_extract_copies_through_a_replaced_copy_function(monkeypatch):
    copied = []

    class Copier:
        @staticmethod
        def deepcopy(obj):
            copied.append(plain_word(obj))
            return copy.deepcopy(obj)

    monkeypatch.setattr(gleaner_module, "copy", Copier)
    Gleaner(mixed_client()).extract(MIXED_TEXT, [Types.ENTITY])
    assert copied == [(2, "你", 2, 1, "x"), (3, "好", 3, 1, "x")]


def test_extract_copies_through_a_replaced_deepcopy_method(monkeypatch):
    copied = []
    native_copy = Word.__deepcopy__

    def counting(self, memo):
        copied.append(self.text)
        return native_copy(self, memo)

    monkeypatch.setattr(Word, "__deepcopy__", counting)
    fs = Gleaner(mixed_client()).extract(MIXED_TEXT, [Types.ENTITY])
    assert copied == ["你", "好"]
    assert [plain_word(w) for w in fs.words] == [(0, "中国", 0, 2, "n"), (1, "你", 2, 1, "x"), (2, "好", 3, 1, "x")]


@pytest.mark.parametrize("nes", [None, 5])
def test_entity_list_is_read_only_when_there_are_words(nes):
    fs = feature_set_of([])
    fs.nes = nes
    assert Gleaner(None)._extract_spans(fs) == []
    fs.words = [Word(id_=0, text="a", offset=0, length=1)]
    with pytest.raises(TypeError):
        Gleaner(None)._extract_spans(fs)


def test_spans_of_records_missing_attributes():
    fs = feature_set_of([("a", 0, 1, "n")], [(0, 3, "X")])
    del fs.nes[0].length
    with pytest.raises(AttributeError):
        Gleaner(None)._extract_spans(fs)


# ---- merged tags -----------------------------------------------------------------------------------


def tagged(*tags):
    return [Word(id_=i, text="w", offset=i, length=1, pos=t) for i, t in enumerate(tags)]


class EqualsNs:
    def __eq__(self, other):
        return other == "ns"

    __hash__ = None


@pytest.mark.parametrize("tags, expected", [
    (["nt"], "nt"), (["ns"], "ns"), (["nl"], "nl"), (["v", "nt"], "nt"), (["nt", "v"], "n"), (["n"], "n"),
    (["nr"], "n"), ([""], "n"), ([StrSub("v")], "n"), ([None], "n"), ([1], "n"), (["ns", "x", "ns"], "ns"),
])
def test_merged_tag(tags, expected):
    result = Gleaner(None)._extract_merge_word_pos(tagged(*tags))
    assert result == expected and type(result) is str


def test_merged_tag_is_the_last_words_own_object():
    words = tagged("v", "".join(["n", "s"]))
    assert Gleaner(None)._extract_merge_word_pos(words) is words[-1].pos


@pytest.mark.parametrize("tag, name", [(StrSub("nt"), "StrSub"), (StrSub("nl"), "StrSub"), (EqualsNs(), "EqualsNs")])
def test_merged_tag_must_be_exactly_a_str(tag, name):
    with pytest.raises(TypeError) as info:
        Gleaner(None)._extract_merge_word_pos(tagged("v", tag))
    assert str(info.value) == f"Expected unicode, got {name}"


def test_merged_tag_errors():
    with pytest.raises(IndexError):
        Gleaner(None)._extract_merge_word_pos([])
    with pytest.raises(AttributeError):
        Gleaner(None)._extract_merge_word_pos([object()])


# ---- entity ids and id2type --------------------------------------------------------------------------


def ids_of(words, nes):
    fs = feature_set_of(words, nes)
    out = Gleaner(None)._update_nes_id(fs)
    assert out is fs
    return [e.id for e in fs.nes]


WORDS = [("a", 0, 2, "n"), ("b", 2, 3, "n"), ("c", 5, 1, "n"), ("d", 8, 1, "n")]


@pytest.mark.parametrize("nes, expected", [
    ([(0, 2, "X"), (5, 1, "X"), (8, 1, "X")], [0, 2, 3]),
    # no word starts there: the word whose span holds the offset
    ([(1, 1, "X"), (3, 1, "X"), (4, 9, "X")], [0, 1, 1]),
    # nor holds it: the last word starting before it
    ([(6, 1, "X"), (7, 1, "X"), (100, 1, "X")], [2, 2, 3]),
    # nothing starts before it
    ([(-1, 1, "X")], [0]),
    ([], []),
])
def test_entity_ids(nes, expected):
    assert ids_of(WORDS, nes) == expected


def test_entity_id_takes_the_first_word_at_its_offset():
    assert ids_of([("a", 0, 1, "n"), ("b", 1, 0, "n"), ("c", 1, 1, "n")], [(1, 1, "X")]) == [1]
    # a later exact start wins over an earlier word that merely holds the offset
    assert ids_of([("a", 0, 5, "n"), ("b", 2, 1, "n")], [(2, 1, "X")]) == [1]


def test_entity_ids_in_an_unsorted_word_list():
    words = [("c", 6, 1, "n"), ("a", 0, 3, "n"), ("b", 3, 1, "n"), ("z", 2, 1, "n")]
    # the last word in list order among those starting before the offset
    assert ids_of(words, [(1, 1, "X"), (5, 1, "X"), (4, 1, "X"), (7, 1, "X")]) == [1, 3, 3, 3]
    assert ids_of(words[:3], [(5, 1, "X"), (2, 1, "X")]) == [2, 1]


def test_id2type_later_entity_wins():
    fs = feature_set_of([], [(0, 1, "PER"), (0, 1, "LOC")])
    fs.nes[0].id = fs.nes[1].id = 3
    fs.id2type = "stale"
    assert Gleaner(None)._extract_id2type_feature(fs) is fs
    assert fs.id2type == {3: "LOC"}


def test_id2type_without_entities():
    fs = feature_set_of([])
    fs.nes = None
    Gleaner(None)._extract_id2type_feature(fs)
    assert fs.id2type == {}


def test_entities_beyond_the_words_collide_in_id2type():
    client = Scripted(service_words("北京", "你"), [Found("x", "PER", 9, 1), Found("y", "LOC", 20, 1)])
    fs = Gleaner(client).extract("北京你", [Types.ENTITY])
    assert [e.id for e in fs.nes] == [1, 1] and fs.id2type == {1: "LOC"}


# ---- sentence step ------------------------------------------------------------------------------------


PASSAGE = "我们去北京。他说：“好！”然后走了"
PASSAGE_WORDS = service_words("我们", "去", ("北京", "ns"), "。", "他", "说", "：", "“", "好", "！", "”", "然后",
                              "走", "了")


def test_sentences_and_clauses_label_words_and_entities():
    client = Scripted(PASSAGE_WORDS, [found_in(PASSAGE, "北京", "LOC"), found_in(PASSAGE, "然后", "TIME")])
    fs = Gleaner(client).extract(PASSAGE, [Types.ENTITY, Types.SENTENCE])
    expected = Divider().split(fs.words)
    assert [(s.id, s.offset, s.length, s.text) for s in fs.sentences] == [
        (s.id, s.offset, s.length, s.text) for s in expected]
    assert [s.text for s in fs.sentences] == ["我们去北京。", "他说：“好！”", "然后走了"]
    assert [(w.sentence_id, w.clause_id) for w in fs.words] == [
        (0, 0)] * 4 + [(1, 0)] * 3 + [(1, 1)] * 4 + [(2, 0)] * 3
    assert [(e.id, e.sentence_id, e.clause_id) for e in fs.nes] == [(2, 0, 0), (11, 2, 0)]
    assert fs.text == PASSAGE


def test_sentence_step_without_entity_type_leaves_entities():
    client = Scripted(PASSAGE_WORDS, [found_in(PASSAGE, "北京", "LOC")])
    g = Gleaner(client)
    fs = g._extract_feature(PASSAGE, [Types.ENTITY])
    g._extract_sentence_feature(fs, [Types.SENTENCE])
    assert (fs.nes[0].sentence_id, fs.nes[0].clause_id) == (None, None)
    assert fs.words[2].sentence_id == 0


class ScriptedDivider:
    """Hands back fixed sentences, recording what it was given."""

    def __init__(self, sentences):
        self.sentences = sentences
        self.given = []

    def split(self, words):
        self.given.append(words)
        return self.sentences


def clause(id, offset, length):
    return Clause(id_=id, tense="done", offset=offset, length=length, text="")


def sentence(id, clauses):
    return Sentence(id_=id, offset=0, length=0, text="", clauses=clauses)


def run_sentence_step(words, sentences, types=(Types.SENTENCE,)):
    g = Gleaner(None)
    g.divider = ScriptedDivider(sentences)
    fs = feature_set_of(words)
    out = g._extract_sentence_feature(fs, list(types))
    assert out is fs and g.divider.given == [fs.words]
    return fs


THREE = [("a", 0, 1, "n"), ("b", 1, 1, "n"), ("c", 2, 1, "n")]


def test_uncovered_words_keep_ids_and_later_clauses_win():
    fs = run_sentence_step(THREE, [sentence(7, [clause(4, 0, 2)]), sentence(8, [clause(5, 1, 1)])])
    assert [(w.sentence_id, w.clause_id) for w in fs.words] == [(7, 4), (8, 5), (None, None)]
    assert fs.text == "abc"


def test_negative_clause_positions_count_from_the_end():
    fs = run_sentence_step(THREE, [sentence(1, [clause(2, -1, 1)])])
    assert [(w.sentence_id, w.clause_id) for w in fs.words] == [(None, None), (None, None), (1, 2)]


def test_divider_returning_none_stops_the_step():
    fs = feature_set_of(THREE, [(0, 1, "X")])
    g = Gleaner(None)
    g.divider = ScriptedDivider(None)
    assert g._extract_sentence_feature(fs, [Types.ENTITY]) is fs
    assert fs.sentences is None and fs.nes[0].sentence_id is None and fs.text == "abc"


def test_sentence_step_with_no_word_list():
    g = Gleaner(None)
    g.divider = ScriptedDivider([])
    fs = feature_set_of([])
    fs.words = None
    g._extract_sentence_feature(fs, [])
    assert fs.text == "" and fs.sentences == [] and g.divider.given == [None]


@pytest.mark.parametrize("sentences, error", [
    ([sentence(0, [clause(0, 2, 2)])], IndexError),
    ([sentence(0, [clause(0, 0.0, 1)])], TypeError),
    ([sentence(0, [clause(0, "0", 1)])], TypeError),
])
def test_bad_clause_ranges(sentences, error):
    with pytest.raises(error):
        run_sentence_step(THREE, sentences)


def test_entity_ids_that_name_no_word_keep_their_ids():
    g = Gleaner(None)
    g.divider = ScriptedDivider([sentence(3, [clause(1, 0, 3)])])
    fs = feature_set_of(THREE, [(0, 1, "X"), (0, 1, "Y"), (0, 1, "Z")])
    fs.nes[0].id, fs.nes[1].id, fs.nes[2].id = 2, 3, -1
    g._extract_sentence_feature(fs, [Types.ENTITY])
    assert [(e.sentence_id, e.clause_id) for e in fs.nes] == [(3, 1), (None, None), (None, None)]
    fs.nes[0].id = 1.0
    with pytest.raises(TypeError):
        g._extract_sentence_feature(fs, [Types.ENTITY])


# ---- parse step ---------------------------------------------------------------------------------------


SIX = service_words("我", "来", "了", "。", "他", "走")


def test_heads_are_moved_into_the_whole_word_list():
    def parse(request):
        return [{"words": [{"parent": -1, "relation": "HED"}, {"parent": 0, "relation": "SBV"},
                           {"parent": 1, "relation": "RAD"}]}
                for _ in request]

    client = Scripted(SIX, parse=parse)
    g = Gleaner(client)
    g.divider = ScriptedDivider([Sentence(id_=0, offset=0, length=3, text="", clauses=[]),
                                 Sentence(id_=1, offset=3, length=3, text="", clauses=[])])
    fs = g.extract("我来了。他走", [Types.SENTENCE, Types.PARSE])
    assert [(w.parent, w.relation) for w in fs.words] == [(-1, "HED"), (0, "SBV"), (1, "RAD"),
                                                          (-1, "HED"), (3, "SBV"), (4, "RAD")]
    (op, request, tag), = [c for c in client.calls if c[0] == "dp_feature_batch"]
    assert tag == "std"
    assert [[(d["id"], d["text"]) for d in item["words"]] for item in request] == [
        [(0, "我"), (1, "来"), (2, "了")], [(3, "。"), (4, "他"), (5, "走")]]
    assert all(list(item) == ["words"] for item in request)
    assert all(set(d) == set(fs.words[0].to_json()) for item in request for d in item["words"])


def test_parse_of_a_real_split(client):
    fs = Gleaner(Scripted(PASSAGE_WORDS)).extract(PASSAGE, [Types.SENTENCE, Types.PARSE])
    starts = [s.offset for s in fs.sentences]
    assert [w.parent for w in fs.words] == [-1 if i in starts else i - 1 for i in range(len(fs.words))]


def test_root_test_is_equality_and_relations_pass_unchanged():
    relation = object()

    def parse(request):
        return [{"words": [{"parent": -1.0, "relation": relation}, {"parent": 0.0, "relation": "x"}]}
                for _ in request]

    g = Gleaner(Scripted(service_words("a", "b", "c", "d"), parse=parse))
    g.divider = ScriptedDivider([Sentence(id_=0, offset=0, length=2, text="", clauses=[]),
                                 Sentence(id_=1, offset=2, length=2, text="", clauses=[])])
    fs = g.extract("abcd", [Types.SENTENCE, Types.PARSE])
    assert [w.parent for w in fs.words] == [-1, 0.0, -1, 2.0]
    assert type(fs.words[0].parent) is int and fs.words[0].relation is relation


def test_parse_with_no_sentences_still_asks_the_service():
    client = Scripted([])
    fs = Gleaner(client).extract("", [Types.SENTENCE, Types.PARSE])
    assert client.calls[-1] == ("dp_feature_batch", [], "std") and fs.words == []


def test_parse_step_needs_sentence_type_and_sentences(client):
    g = Gleaner(client)
    fs = g._extract_feature("北京欢迎你。", [])
    fs.sentences = [Sentence(id_=0, offset=0, length=4, text="", clauses=[])]
    assert g._extract_parse_feature(fs, [Types.PARSE]) is fs
    fs.sentences = None
    assert g._extract_parse_feature(fs, [Types.SENTENCE]) is fs
    assert client.operations() == ["pos"]


def test_short_parse_fails_after_writing_the_earlier_words():
    g = Gleaner(Scripted(service_words("a", "b", "c"),
                         parse=lambda request: [{"words": [{"parent": -1, "relation": "HED"}]}]))
    with pytest.raises(IndexError):
        g.extract("abc", [Types.SENTENCE, Types.PARSE])
    fs = g._extract_feature("abc", [])
    g._extract_sentence_feature(fs, [Types.SENTENCE])
    with pytest.raises(IndexError):
        g._extract_parse_feature(fs, [Types.SENTENCE])
    assert [(w.parent, w.relation) for w in fs.words] == [(-1, "HED"), (None, None), (None, None)]


def test_long_parse_is_cut_to_the_words():
    g = Gleaner(Scripted(service_words("a"), parse=lambda request: [
        {"words": [{"parent": -1, "relation": "HED"}, {"parent": 0, "relation": "X"}]}]))
    fs = g.extract("a", [Types.SENTENCE, Types.PARSE])
    assert [(w.parent, w.relation) for w in fs.words] == [(-1, "HED")]


@pytest.mark.parametrize("data, error", [
    ({}, KeyError),
    ({"data": [{}]}, KeyError),
    ({"data": [{"words": [{"relation": "HED"}]}]}, KeyError),
    ({"data": [{"words": [{"parent": -1}]}]}, KeyError),
    ({"data": [{"words": [{"parent": "0", "relation": "HED"}]}]}, TypeError),
    ({"data": [{"words": [{"parent": None, "relation": "HED"}]}]}, TypeError),
])
def test_malformed_parse_results_change_no_word(data, error):
    class Service(Scripted):
        def dp_feature_batch(self, request, tag):
            return Answer(json=data)

    g = Gleaner(Service(service_words("a")))
    fs = g._extract_feature("a", [])
    g._extract_sentence_feature(fs, [])
    with pytest.raises(error):
        g._extract_parse_feature(fs, [Types.SENTENCE])
    assert (fs.words[0].parent, fs.words[0].relation) == (None, None)


# ---- every step through the instance --------------------------------------------------------------------


def test_every_step_is_called_through_the_instance(client):
    order = []

    class Traced(Gleaner):
        pass

    for name in METHODS[2:]:
        def traced(self, *args, _name=name):
            order.append(_name)
            return getattr(Gleaner, _name)(self, *args)

        setattr(Traced, name, traced)
    client.words = service_words("中", ("国", "ns"), "你", "。")
    client.entities = [Found("中国", "LOC", 0, 2)]
    Traced(client).extract("中国你。", ALL)
    assert order == ["_extract_feature", "_extract_spans", "_extract_merge_word_pos", "_update_nes_id",
                     "_extract_id2type_feature", "_extract_sentence_feature", "_extract_parse_feature"]


def test_overridden_steps_shape_the_result(client):
    class Custom(Gleaner):
        def _extract_merge_word_pos(self, merge_words):
            return "+".join(w.pos for w in merge_words)

        def _extract_id2type_feature(self, feature_set):
            feature_set.id2type = "custom"
            return feature_set

    client.words = service_words(("中", "a"), ("国", "b"), "你")
    client.entities = [Found("中国", "LOC", 0, 2)]
    fs = Custom(client).extract("中国你", [Types.ENTITY])
    assert [plain_word(w) for w in fs.words] == [(0, "中国", 0, 2, "a+b"), (1, "你", 2, 1, "x")]
    assert fs.id2type == "custom"


def test_a_step_returning_another_feature_set_is_followed(client):
    other = FeatureSet()

    class Swapping(Gleaner):
        def _extract_sentence_feature(self, feature_set, types):
            return other

        def _extract_parse_feature(self, feature_set, types):
            assert feature_set is other
            return feature_set

    assert Swapping(client).extract("x", ALL) is other


# ---- random layouts against a plain reference -------------------------------------------------------------


def reference_spans(words, nes):
    """("copy", j) or ("merge", [j, ...]) per span, scanning every entity for every word."""
    spans, pending, owner = [], [], None

    def flush():
        nonlocal pending, owner
        if pending:
            spans.append(("merge", pending))
        pending, owner = [], None

    for j, w in enumerate(words):
        claim = None
        for k, e in enumerate(nes):
            if w.offset < e.offset or w.offset >= e.offset + e.length:
                continue
            if w.offset == e.offset and w.length >= e.length:
                continue
            claim = k
            break
        if claim is None:
            flush()
            spans.append(("copy", j))
            continue
        if owner is not None and owner != claim:
            flush()
        owner = claim
        pending.append(j)
        e = nes[claim]
        if w.offset > e.offset and w.offset + w.length >= e.offset + e.length:
            flush()
    flush()
    return spans


def reference_ids(spans, nes):
    ids = []
    for e in nes:
        at = [j for j, w in enumerate(spans) if w.offset == e.offset]
        holds = [j for j, w in enumerate(spans) if w.offset <= e.offset < w.offset + w.length]
        before = [j for j, w in enumerate(spans) if w.offset < e.offset]
        ids.append(at[0] if at else holds[0] if holds else before[-1] if before else 0)
    return ids


def expected_span(words, span, position):
    if span[0] == "copy":
        w = words[span[1]]
        return (position, w.text, w.offset, w.length, w.pos)
    parts = [words[j] for j in span[1]]
    text = "".join(p.text for p in parts)
    last = parts[-1].pos
    return (position, text, parts[0].offset, len(text), last if last in ("nt", "ns", "nl") else "n")


TAGS = ["n", "v", "nt", "ns", "nl", "x"]


@st.composite
def layouts(draw):
    n = draw(st.integers(0, 25))
    words, offset = [], 0
    for i in range(n):
        kind = draw(st.sampled_from(["next", "next", "next", "gap", "overlap", "anywhere"]))
        if kind == "gap":
            offset += draw(st.integers(1, 3))
        elif kind == "overlap":
            offset -= draw(st.integers(0, 2))
        elif kind == "anywhere":
            offset = draw(st.integers(-3, 40))
        length = draw(st.integers(0, 4)) if draw(st.integers(0, 9)) else draw(st.integers(-2, 0))
        words.append((chr(0x4E00 + i) * max(length, 1), offset, length, draw(st.sampled_from(TAGS))))
        offset += max(length, 0)
    bounds = [w[1] for w in words] + [w[1] + w[2] for w in words] or [0]
    nes = []
    for _ in range(draw(st.integers(0, 10))):
        if draw(st.booleans()):
            start, end = sorted(draw(st.sampled_from(bounds)) for _ in range(2))
        else:
            start = draw(st.integers(-3, 40))
            end = start + draw(st.integers(-1, 8))
        nes.append((start, end - start, draw(st.sampled_from(["PER", "LOC", "ORG"]))))
    return words, nes


def convert(layout, number):
    words, nes = layout
    return ([(t, number(o), number(n), p) for t, o, n, p in words],
            [(number(o), number(n), typ) for o, n, typ in nes])


NUMBERS = {
    "int": int,
    "float": float,
    "huge": lambda v: v + 2 ** 70,  # beyond machine integers
}


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(layout=layouts(), number=st.sampled_from(sorted(NUMBERS)))
def test_spans_and_ids_match_the_reference(layout, number):
    words, nes = convert(layout, NUMBERS[number])
    fs = feature_set_of(words, nes)
    service = list(fs.words)
    g = Gleaner(None)
    fs.words = g._extract_spans(fs)
    expected = [expected_span(service, span, i) for i, span in enumerate(reference_spans(service, fs.nes))]
    assert [plain_word(w) for w in fs.words] == expected
    # every service word once, in order, copied or inside one merged word
    assert "".join(w.text for w in fs.words) == "".join(w.text for w in service)
    g._update_nes_id(fs)
    assert [e.id for e in fs.nes] == reference_ids(fs.words, fs.nes)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(layout=layouts())
def test_extract_end_to_end_matches_the_reference(layout):
    words, nes = layout
    client = Scripted([{"id": i, "text": t, "offset": o, "length": n, "pos": p} for i, (t, o, n, p) in enumerate(words)],
                      [Found(f"e{k}", typ, o, n) for k, (o, n, typ) in enumerate(nes)])
    fs = Gleaner(client).extract("", [Types.ENTITY, Types.SENTENCE])
    service = feature_set_of(words, nes)
    expected = [expected_span(service.words, span, i)
                for i, span in enumerate(reference_spans(service.words, service.nes))]
    assert [plain_word(w) for w in fs.words] == expected
    ids = reference_ids(fs.words, fs.nes)
    assert [e.id for e in fs.nes] == ids
    assert fs.id2type == {i: e.type for i, e in zip(ids, fs.nes)}
    assert all(0 <= e.id < len(fs.words) for e in fs.nes) or not fs.words
    for e in fs.nes:
        if fs.words:
            assert (e.sentence_id, e.clause_id) == (fs.words[e.id].sentence_id, fs.words[e.id].clause_id)


# ---- the embedded backend, end to end ----------------------------------------------------------------------


def test_embedded_backend_end_to_end():
    text = "张三在北京的中国科学院工作。他说：“明天去上海！”"
    client = zelk.sdk.NlpClient()
    fs = Gleaner(client).extract(text, [Types.ENTITY, Types.SENTENCE])
    assert fs.text == text
    assert [w.id for w in fs.words] == list(range(len(fs.words)))
    assert all(text[w.offset:w.offset + w.length] == w.text for w in fs.words)
    assert [s.text for s in fs.sentences] == ["张三在北京的中国科学院工作。", "他说：“明天去上海！”"]
    entities = [(e.text, e.type) for e in fs.nes]
    assert ("北京", "LOC") in entities and ("上海", "LOC") in entities
    for e in fs.nes:
        word = fs.words[e.id]
        assert (word.text, word.offset) == (e.text, e.offset)
        assert (e.sentence_id, e.clause_id) == (word.sentence_id, word.clause_id)
        assert fs.id2type[e.id] == e.type
    with pytest.raises(NotImplementedError, match="cannot parse"):
        Gleaner(client).extract(text, ALL)


def reference_answers(text):
    # The backend's answers as they were defined: every tagged word found in
    # the text from where the previous one ended.
    words, offset = [], 0
    for word, tag in zelk.sdk.segment(text):
        found = text.find(word, offset)
        offset = found if found >= 0 else offset
        words.append((word, tag, offset))
        offset += len(word)
    cws = [{"id": i, "text": w, "offset": o, "length": len(w)} for i, (w, _, o) in enumerate(words)]
    pos = [dict(d, pos=t) for d, (_, t, _) in zip(cws, words)]
    ner = [zelk.sdk.Entity(w, zelk.sdk.ENTITY_TYPES[t], o, len(w)) for w, t, o in words if t in zelk.sdk.ENTITY_TYPES]
    return cws, pos, ner


EMBEDDED_TEXTS = [
    "",
    "张三在北京的中国科学院工作。他说：“明天去上海！”",
    "iPhone 15售价5999元\r\n  李四和王五去了南京市长江大桥",
    "𠀀𠀁是生僻字，😀表情\t清华大学",
]


@pytest.mark.parametrize("text", EMBEDDED_TEXTS)
def test_embedded_backend_answers_as_defined(text):
    client = zelk.sdk.NlpClient()
    cws, pos, ner = reference_answers(text)
    assert client.cws(text, "std").json["words"] == cws
    assert client.pos(text, "std").json["words"] == pos
    assert client.ner(text, "std").entities == ner


def test_embedded_backend_answers_on_manual_pages():
    pages = sorted(glob.glob("/usr/share/man/zh_CN/man1/*.gz"))[:40]
    if not pages:
        pytest.skip("Debian's manpages-zh is not installed")
    client = zelk.sdk.NlpClient()
    for page in pages:
        for line in gzip.open(page).read().decode("utf-8", "replace").splitlines():
            cws, pos, ner = reference_answers(line)
            assert client.pos(line, "std").json["words"] == pos
            assert client.cws(line, "std").json["words"] == cws
            assert client.ner(line, "std").entities == ner


# ---- memory ------------------------------------------------------------------------------------------------


@pytest.mark.leaks
def test_calls_do_not_leak():
    client = Scripted(PASSAGE_WORDS, [found_in(PASSAGE, "北京", "LOC"), Found("他说", "PER", 6, 2),
                                      Found("x", "ORG", 100, 1)])
    g = Gleaner(client)
    refs = [sys.getrefcount(w) for w in client.words]

    def good():
        client.calls.clear()
        g.extract(PASSAGE, ALL)

    bad_client = Scripted([{"id": 0, "text": 1, "offset": 0, "length": 1}], [Found("a", "X", 0, 5)])

    def bad():
        bad_client.calls.clear()
        Gleaner(bad_client).extract("a", ALL)

    assert memory_growth(call_all([good]), 1500) < 64 * 1024
    assert memory_growth(call_all([bad], TypeError), 1500) < 64 * 1024
    assert [sys.getrefcount(w) for w in client.words] == refs


# ---- the engine, alone -------------------------------------------------------------------


def test_engine_against_scans(tmp_path):
    """The C++ program compares the engine's sweeps with plain scans over many
    random and bound-sized cases, which the Python tests cannot reach; it is
    compiled here without the interpreter's include path, as the build compiles
    the engine."""
    run_engine_test(tmp_path, "gleaner_engine_test", SOURCES / "feature" / "lang" / "zh_cn", "gleaner_engine.cpp")
