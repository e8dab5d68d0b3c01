"""Tests of qanto.nlp.common.divider against its documented behaviour.

The plain-Python splitter in bench/divider_baseline.py serves as the oracle
for the randomised comparison at the end.
"""
import inspect
import logging
import math
import sys
import typing
from pathlib import Path

import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.common
import qanto.nlp.common.divider as divider_module
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature as feature_module
from qanto.nlp.common.feature.feature import Clause, Sentence, Word

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import divider_baseline  # noqa: E402
from subclasses import StrSub, ListSub  # noqa: E402

DEFAULT_PUNCT = [chr(cp) for cp in (
    0xFF61, 0x3002, 0x003B, 0xFF1B, 0x0021, 0x003F, 0x0964, 0x0965, 0x104A, 0x104B,
    0x1362, 0x1367, 0x1368, 0x166E, 0x1803, 0x1809, 0x1C7E, 0x1C7F, 0x203C, 0x203D,
    0x2047, 0x2048, 0x2049, 0x2E2E, 0x2E3C, 0xA4FF, 0xA60E, 0xA60F, 0xA876, 0xA877,
    0xA9C8, 0xA9C9, 0xFE56, 0xFE57, 0xFF01, 0xFF0E, 0xFF1F, 0x10A56, 0x10A57, 0x11047,
    0x11048, 0x11141, 0x11142, 0x11143, 0x000A,
)]
CLAUSE_CHARS = ["\uff0c", "\uff1a", ",", ":"]
STOP_CHARS = ["\u201d", "\u2019"]

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


class Tok:
    """A word record that is not the package's Word; only its attributes matter."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class SetSub(set):
    pass


def make_words(texts, lengths=None, first_id=0):
    words = []
    offset = 0
    for i, text in enumerate(texts):
        length = len(text) if lengths is None else lengths[i]
        words.append(Word(id_=first_id + i, text=text, offset=offset, length=length))
        offset += len(text)
    return words


def texts_of(chunks):
    return [[w.text for w in chunk] for chunk in chunks]


def clause_plain(clause):
    return {"id": clause.id, "tense": clause.tense, "offset": clause.offset,
            "length": clause.length, "text": clause.text}


def sentence_plain(sentence):
    return {"id": sentence.id, "offset": sentence.offset, "length": sentence.length,
            "text": sentence.text, "clauses": [clause_plain(c) for c in sentence.clauses]}


@pytest.fixture
def divider():
    return Divider()


# ---- module and class surface -------------------------------------------------

def test_module_globals():
    assert divider_module.List is typing.List
    assert divider_module.LogUtil is qanto.common.LogUtil
    assert divider_module.Clause is feature_module.Clause
    assert divider_module.Sentence is feature_module.Sentence
    assert divider_module.Word is feature_module.Word
    assert divider_module.logger is logging.getLogger("qanto.nlp.common.divider")


def test_divider_is_a_plain_class():
    assert type(Divider) is type
    assert Divider.__bases__ == (object,)
    assert Divider.__doc__ is None
    assert Divider.__module__ == "qanto.nlp.common.divider"
    assert Divider.__qualname__ == "Divider"


@pytest.mark.parametrize("cls", [Divider, divider_baseline.Divider], ids=["native", "baseline"])
def test_class_attributes(cls):
    assert len(DEFAULT_PUNCT) == 45
    for name, expected in [("default_punct_chars", DEFAULT_PUNCT),
                           ("clause_chars", CLAUSE_CHARS),
                           ("stop_chars", STOP_CHARS)]:
        value = cls.__dict__[name]
        assert type(value) is list
        assert value == expected
        assert all(type(c) is str for c in value)


def test_instance_holds_only_its_two_attributes(divider):
    assert set(vars(divider)) == {"punct_chars", "max_len"}
    assert type(divider.punct_chars) is set
    assert divider.punct_chars == set(DEFAULT_PUNCT)
    assert "." not in divider.punct_chars
    assert divider.max_len == 510 and type(divider.max_len) is int


def test_method_annotations():
    assert Divider.split.__annotations__ == {"words": "List[Word]", "return": "List[Sentence]"}
    assert Divider.split_by_char.__annotations__ == {"words": "List[Word]", "chars": "List[str]"}
    assert Divider.__init__.__annotations__ == {}


def test_method_defaults():
    assert Divider.__init__.__defaults__ == (None, 510)
    defaults = Divider.split_by_char.__defaults__
    assert type(defaults) is tuple and len(defaults) == 1
    assert type(defaults[0]) is list and defaults[0] == []
    assert Divider.split_by_char.__defaults__[0] is defaults[0]
    assert Divider.split.__defaults__ is None


def test_split_by_char_default_is_the_one_shared_list(divider):
    # Calls without `chars` must read the very list in __defaults__, as a
    # Python default would be read; growing it shows up in the next call.
    shared = Divider.split_by_char.__defaults__[0]
    words = make_words(["a", "|", "b"])
    assert texts_of(divider.split_by_char(words)) == [["a", "|", "b"]]
    shared.append("|")
    try:
        assert texts_of(divider.split_by_char(words)) == [["a", "|"], ["b"]]
    finally:
        shared.clear()
    assert Divider.split_by_char.__defaults__[0] == []


def test_signatures():
    def params(func):
        return [(p.name, p.kind, p.default, p.annotation)
                for p in inspect.signature(func).parameters.values()]

    pk = inspect.Parameter.POSITIONAL_OR_KEYWORD
    empty = inspect.Parameter.empty
    assert params(Divider.__init__) == [("self", pk, empty, empty), ("punct_chars", pk, None, empty),
                                        ("max_len", pk, 510, empty)]
    assert params(Divider.split) == [("self", pk, empty, empty), ("words", pk, empty, "List[Word]")]
    assert inspect.signature(Divider.split).return_annotation == "List[Sentence]"
    by_char = params(Divider.split_by_char)
    assert by_char[:2] == [("self", pk, empty, empty), ("words", pk, empty, "List[Word]")]
    assert by_char[2][:2] == ("chars", pk) and by_char[2][2] == [] and by_char[2][3] == "List[str]"
    assert inspect.signature(Divider.split_by_char).return_annotation is inspect.Signature.empty
    assert str(inspect.signature(Divider)) == "(punct_chars=None, max_len=510)"
    assert str(inspect.signature(Divider().split)) == "(words: 'List[Word]') -> 'List[Sentence]'"


def test_method_names():
    for name in ("__init__", "split", "split_by_char"):
        func = Divider.__dict__[name]
        assert func.__name__ == name
        assert func.__qualname__ == "Divider." + name
        assert func.__module__ == "qanto.nlp.common.divider"


# ---- construction ---------------------------------------------------------------

@pytest.mark.parametrize("punct_chars, expected", [
    (None, set(DEFAULT_PUNCT)),
    ([], set(DEFAULT_PUNCT)),
    ((), set(DEFAULT_PUNCT)),
    ("", set(DEFAULT_PUNCT)),
    (set(), set(DEFAULT_PUNCT)),
    (0, set(DEFAULT_PUNCT)),
    (False, set(DEFAULT_PUNCT)),
    ("\u3002\uff01", {"\u3002", "\uff01"}),
    (["\u597d\u3002", "|"], {"\u597d\u3002", "|"}),
    (("a", "b", "a"), {"a", "b"}),
    ({"x"}, {"x"}),
    (frozenset({"x"}), {"x"}),
    ({"k": 1}, {"k"}),
])
def test_punct_chars_by_truthiness(punct_chars, expected):
    d = Divider(punct_chars=punct_chars)
    assert type(d.punct_chars) is set
    assert d.punct_chars == expected
    assert d.punct_chars is not punct_chars


def test_punct_chars_is_a_copy_of_the_callers_collection():
    given_set = {"|"}
    d = Divider(given_set)
    given_set.add("#")
    assert d.punct_chars == {"|"}


def test_default_punct_set_is_not_the_class_list():
    d = Divider()
    d.punct_chars.add("#")
    assert Divider().punct_chars == set(DEFAULT_PUNCT)
    assert Divider.default_punct_chars == DEFAULT_PUNCT


@pytest.mark.parametrize("max_len, expected", [
    (None, 510), (0, 510), (0.0, 510), (False, 510), ([], 510), ("", 510),
])
def test_falsy_max_len_gives_510(max_len, expected):
    d = Divider(max_len=max_len)
    assert d.max_len == expected and type(d.max_len) is int


@pytest.mark.parametrize("max_len", [5, -3, 2.5, True, 10 ** 30, "abc", [1]])
def test_truthy_max_len_is_stored_unchanged(max_len):
    assert Divider(max_len=max_len).max_len is max_len


def test_punct_chars_not_iterable_fails_in_set():
    with pytest.raises(TypeError):
        Divider(punct_chars=5)


# ---- argument checks ------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda d: d.split(()), ARG_TYPE.format("words", "list", "tuple")),
    (lambda d: d.split(None), ARG_TYPE.format("words", "list", "NoneType")),
    (lambda d: d.split(ListSub()), ARG_TYPE.format("words", "list", "ListSub")),
    (lambda d: d.split("abc"), ARG_TYPE.format("words", "list", "str")),
    (lambda d: d.split(words={}), ARG_TYPE.format("words", "list", "dict")),
    (lambda d: d.split_by_char(()), ARG_TYPE.format("words", "list", "tuple")),
    (lambda d: d.split_by_char(None, []), ARG_TYPE.format("words", "list", "NoneType")),
    (lambda d: d.split_by_char((), None), ARG_TYPE.format("words", "list", "tuple")),
    (lambda d: d.split_by_char([], None), ARG_TYPE.format("chars", "list", "NoneType")),
    (lambda d: d.split_by_char([], ()), ARG_TYPE.format("chars", "list", "tuple")),
    (lambda d: d.split_by_char([], frozenset()), ARG_TYPE.format("chars", "list", "frozenset")),
    (lambda d: d.split_by_char([], {}), ARG_TYPE.format("chars", "list", "dict")),
    (lambda d: d.split_by_char([], "\u3002"), ARG_TYPE.format("chars", "list", "str")),
    (lambda d: d.split_by_char([], ListSub()), ARG_TYPE.format("chars", "list", "ListSub")),
    (lambda d: d.split_by_char([], SetSub()), ARG_TYPE.format("chars", "list", "SetSub")),
    # checked before any word is looked at
    (lambda d: d.split_by_char([object()], None), ARG_TYPE.format("chars", "list", "NoneType")),
    (lambda d: d.split_by_char(chars=(), words=[]), ARG_TYPE.format("chars", "list", "tuple")),
])
def test_argument_type_errors(divider, call, message):
    with pytest.raises(TypeError) as info:
        call(divider)
    assert str(info.value) == message


@pytest.mark.parametrize("attr, value", [
    ("punct_chars", ("\u3002",)),
    ("clause_chars", ("\uff0c",)),
])
def test_split_hands_instance_values_to_the_checked_split_by_char(divider, attr, value):
    setattr(divider, attr, value)
    with pytest.raises(TypeError) as info:
        divider.split(make_words(["a", "\u3002"]))
    assert str(info.value) == ARG_TYPE.format("chars", "list", "tuple")


@pytest.mark.parametrize("call, message", [
    (lambda d: d.split(), "split() takes exactly 2 positional arguments (1 given)"),
    (lambda d: d.split([], []), "split() takes exactly 2 positional arguments (3 given)"),
    (lambda d: Divider.split(), "split() takes exactly 2 positional arguments (0 given)"),
    (lambda d: d.split_by_char(), "split_by_char() takes at least 2 positional arguments (1 given)"),
    (lambda d: d.split_by_char([], [], []),
     "split_by_char() takes at most 3 positional arguments (4 given)"),
    (lambda d: Divider(None, 510, 1), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda d: d.split([], words=[]), "split() got multiple values for keyword argument 'words'"),
    (lambda d: d.split_by_char([], [], chars=[]),
     "split_by_char() got multiple values for keyword argument 'chars'"),
    (lambda d: d.split([], foo=1), "split() got an unexpected keyword argument 'foo'"),
    (lambda d: Divider(bogus=1), "__init__() got an unexpected keyword argument 'bogus'"),
])
def test_argument_count_and_keyword_errors(divider, call, message):
    with pytest.raises(TypeError) as info:
        call(divider)
    assert str(info.value) == message


def test_keyword_arguments_are_accepted(divider):
    words = make_words(["a", "\u3002", "b"])
    assert texts_of(divider.split_by_char(chars={"\u3002"}, words=words)) == [["a", "\u3002"], ["b"]]
    assert [s.text for s in divider.split(words=words)] == ["a\u3002", "b"]
    d = Divider(max_len=3, punct_chars="|")
    assert d.max_len == 3 and d.punct_chars == {"|"}


# ---- cutting rules --------------------------------------------------------------

Q = "\u201d"   # closing double quote
SQ = "\u2019"  # closing single quote
STOP = "\u3002"


@pytest.mark.parametrize("texts, expected", [
    ([], []),
    (["\u597d"], [["\u597d"]]),
    (["\u597d", STOP, Q, "\u7136\u540e"], [["\u597d", STOP, Q], ["\u7136\u540e"]]),
    ([Q, "\u597d"], [[Q, "\u597d"]]),
    ([Q, "\u597d", STOP], [[Q, "\u597d", STOP]]),
    (["\u597d", Q, "\u597d"], [["\u597d", Q, "\u597d"]]),
    (["\u597d", STOP, Q, SQ, "\u597d"], [["\u597d", STOP, Q], [SQ, "\u597d"]]),
    (["\u597d", "\uff01", SQ, "\u597d"], [["\u597d", "\uff01", SQ], ["\u597d"]]),
    (["\u597d", "\n", "\u597d"], [["\u597d", "\n"], ["\u597d"]]),
    (["\u597d", ".", "\u597d"], [["\u597d", ".", "\u597d"]]),
    (["\u597d\u3002", "\u597d"], [["\u597d\u3002", "\u597d"]]),
    ([STOP + Q, "\u597d"], [[STOP + Q, "\u597d"]]),
    ([STOP, STOP], [[STOP], [STOP]]),
    (["\u597d", STOP], [["\u597d", STOP]]),
    (["\u597d", STOP, Q], [["\u597d", STOP, Q]]),
    (["\u597d", STOP, "\u597d", Q], [["\u597d", STOP], ["\u597d", Q]]),
    (["\u597d", "\uff0c", "\u597d"], [["\u597d", "\uff0c", "\u597d"]]),
    (["a", "!", "b", "?", "c", ";", "d", "\uff1b", "e"],
     [["a", "!"], ["b", "?"], ["c", ";"], ["d", "\uff1b"], ["e"]]),
    (["a", "\U00011143", "b", "\uff61", "c"], [["a", "\U00011143"], ["b", "\uff61"], ["c"]]),
    (["", STOP, "", ""], [["", STOP], ["", ""]]),
])
def test_sentence_cuts(divider, texts, expected):
    for chars in (divider.punct_chars, list(divider.punct_chars)):
        assert texts_of(divider.split_by_char(make_words(texts), chars)) == expected


@pytest.mark.parametrize("texts, chars, expected", [
    # a chunk-ending quote needs the punctuation right before it in *chars*
    (["a", "|", Q, "b"], ["|"], [["a", "|", Q], ["b"]]),
    (["a", STOP, Q, "b"], ["|"], [["a", STOP, Q, "b"]]),
    # a quote member of chars: rule 1 is held back by a following quote
    (["a", Q, SQ, "b"], [Q], [["a", Q, SQ], ["b"]]),
    (["a", Q, "b"], [Q], [["a", Q], ["b"]]),
    ([Q, "b"], [Q], [[Q], ["b"]]),
    # any hashable member works; the text must equal it exactly
    (["ab", "a", "b"], {"ab"}, [["ab"], ["a", "b"]]),
])
def test_cuts_with_given_chars(divider, texts, chars, expected):
    assert texts_of(divider.split_by_char(make_words(texts), chars)) == expected


@pytest.mark.parametrize("max_len, texts, lengths, expected", [
    (5, ["abc", "de", "f"], None, [["abc", "de"], ["f"]]),
    (5, ["abcdefg", "h"], None, [["abcdefg"], ["h"]]),
    (5, ["h", "abcdefg", "i"], None, [["h"], ["abcdefg"], ["i"]]),
    (5, ["abcdefgh"], None, [["abcdefgh"]]),
    # code points, not UTF-16 units or bytes
    (4, ["\U00020000\U00020000", "\u4e2d\u6587", "\U00020000"], None,
     [["\U00020000\U00020000", "\u4e2d\u6587"], ["\U00020000"]]),
    # the segment is measured from texts; only the next word's length is read
    (5, ["a", "b", "c"], [100, 1, 1], [["a", "b", "c"]]),
    (5, ["a", "b", "c"], [1, 100, 1], [["a"], ["b", "c"]]),
    (5, ["a", "b", "c"], [1, 1, -100], [["a", "b", "c"]]),
    (5, ["abcd", "e"], [4, 1.5], [["abcd"], ["e"]]),
    (5, ["abcd", "e"], [4, 1.0], [["abcd", "e"]]),
    (5, ["a", "b"], [1, 10 ** 40], [["a"], ["b"]]),
    # at the edge of 64-bit integers, where the sum must not wrap
    (2 ** 63 - 1, ["a", "b"], [1, 2 ** 63 - 1], [["a"], ["b"]]),
    (2 ** 63 - 1, ["a", "b"], [1, 2 ** 63 - 2], [["a", "b"]]),
    (-(2 ** 63), ["a", "b"], [1, -(2 ** 63)], [["a"], ["b"]]),
    (-(2 ** 63), ["a", "b"], [1, -(2 ** 63) - 1], [["a", "b"]]),
    (5, ["abcdef", "b"], [1, -10 ** 40], [["abcdef", "b"]]),
    (5, ["a", "b"], [1, math.inf], [["a"], ["b"]]),
    (5, ["a", "b"], [1, math.nan], [["a", "b"]]),
    (5, ["a", "b"], [1, True], [["a", "b"]]),
    (-1, ["a", "b", "c"], None, [["a"], ["b"], ["c"]]),
    (-1, ["", ""], None, [[""], [""]]),
    (5.9, ["abcde", "f"], None, [["abcde"], ["f"]]),
    (5.5, ["abc", "de"], None, [["abc", "de"]]),
    (4.5, ["abc", "de"], None, [["abc"], ["de"]]),
    (math.inf, ["a" * 600, "b" * 600], None, [["a" * 600, "b" * 600]]),
    (10 ** 30, ["a" * 600, "b" * 600], None, [["a" * 600, "b" * 600]]),
    (True, ["a", "b"], None, [["a"], ["b"]]),
    (0, ["a" * 510, "b"], None, [["a" * 510], ["b"]]),
    (0, ["a" * 509, "b"], None, [["a" * 509, "b"]]),
])
def test_length_limit(max_len, texts, lengths, expected):
    d = Divider(max_len=max_len)
    assert texts_of(d.split_by_char(make_words(texts, lengths))) == expected


@pytest.mark.parametrize("max_len, texts, expected", [
    # the limit wins over the quote: cut after the punctuation, then the quote alone
    (2, ["a", STOP, Q], [["a", STOP], [Q]]),
    (2, ["a", STOP, Q, "b"], [["a", STOP], [Q], ["b"]]),
    # and a quote that just fits stays with its punctuation
    (3, ["a", STOP, Q], [["a", STOP, Q]]),
])
def test_length_limit_against_quotes(max_len, texts, expected):
    assert texts_of(Divider(max_len=max_len).split_by_char(make_words(texts), {STOP})) == expected


def test_long_run_without_punctuation_is_cut_by_the_default_limit(divider):
    words = make_words(["\u4e2d\u6587\u5b57"] * 400)  # 1200 code points
    chunks = divider.split_by_char(words, divider.punct_chars)
    assert [len(c) for c in chunks] == [170, 170, 60]
    sentences = divider.split(words)
    assert [(s.offset, s.length, len(s.text)) for s in sentences] == [(0, 170, 510), (170, 170, 510),
                                                                       (340, 60, 180)]


# ---- chunks and records -----------------------------------------------------------

def test_chunks_hold_the_callers_records_and_input_is_untouched(divider):
    words = make_words(["\u6211", "\u3002", "\u4f60", "\u597d"])
    before = list(words)
    attrs = [dict(vars(w)) for w in words]
    for chars in (divider.punct_chars, [], ["x"]):
        chunks = divider.split_by_char(words, chars)
        assert type(chunks) is list and all(type(c) is list and c for c in chunks)
        assert [w for c in chunks for w in c] == before
        assert all(a is b for a, b in zip([w for c in chunks for w in c], before))
        assert all(c is not words for c in chunks)
        chunks[0].append("junk")
    divider.split(words)
    assert len(words) == len(before) and all(a is b for a, b in zip(words, before))
    assert [vars(w) for w in words] == attrs


def test_calls_leave_the_splitter_and_class_unchanged(divider, caplog):
    state = {k: (v.copy() if isinstance(v, set) else v) for k, v in vars(divider).items()}
    words = make_words(["\u6211", "\uff0c", "\u4f60", "\u3002", Q, "\u4ed6"])
    with caplog.at_level(logging.DEBUG, logger="qanto.nlp.common.divider"):
        divider.split(words)
        divider.split_by_char(words, divider.punct_chars)
        divider.split_by_char(words)
    assert caplog.records == []
    assert vars(divider) == state
    assert Divider.default_punct_chars == DEFAULT_PUNCT
    assert Divider.clause_chars == CLAUSE_CHARS
    assert Divider.stop_chars == STOP_CHARS
    assert Divider.split_by_char.__defaults__[0] == []


@pytest.mark.parametrize("make", [
    lambda text, i: Tok(text=text, length=len(text), id=i),
    lambda text, i: Word(id_=i, text=StrSub(text), offset=0, length=len(text)),
], ids=["other-record-class", "str-subclass-text"])
def test_unusual_records(make):
    texts = ["\u6211", "\uff0c", "\u4f60", "\u3002", "\u4ed6"]
    words = [make(t, i) for i, t in enumerate(texts)]
    d = Divider()
    chunks = d.split_by_char(words, d.punct_chars)
    assert all(a is b for a, b in zip([w for c in chunks for w in c], words))
    assert [len(c) for c in chunks] == [4, 1]
    sentences = d.split(words)
    assert [sentence_plain(s) for s in sentences] == [
        {"id": 0, "offset": 0, "length": 4, "text": "\u6211\uff0c\u4f60\u3002", "clauses": [
            {"id": 0, "tense": "done", "offset": 0, "length": 2, "text": "\u6211\uff0c"},
            {"id": 1, "tense": "done", "offset": 2, "length": 2, "text": "\u4f60\u3002"}]},
        {"id": 1, "offset": 4, "length": 1, "text": "\u4ed6", "clauses": [
            {"id": 0, "tense": "done", "offset": 4, "length": 1, "text": "\u4ed6"}]},
    ]
    # texts are the concatenation, so plain str even for a one-word chunk
    assert type(sentences[1].text) is str and type(sentences[1].clauses[0].text) is str


def test_split_builds_sentence_and_clause_records(divider):
    words = make_words(["\u6211", "\uff0c", "\u4f60", "\uff1b", "\u4ed6"], first_id=100)
    sentences = divider.split(words)
    assert type(sentences) is list
    assert all(type(s) is Sentence for s in sentences)
    assert all(type(s.clauses) is list and all(type(c) is Clause for c in s.clauses)
               for s in sentences)
    assert [sentence_plain(s) for s in sentences] == [
        {"id": 0, "offset": 100, "length": 4, "text": "\u6211\uff0c\u4f60\uff1b", "clauses": [
            {"id": 0, "tense": "done", "offset": 100, "length": 2, "text": "\u6211\uff0c"},
            {"id": 1, "tense": "done", "offset": 102, "length": 2, "text": "\u4f60\uff1b"}]},
        {"id": 1, "offset": 104, "length": 1, "text": "\u4ed6", "clauses": [
            {"id": 0, "tense": "done", "offset": 104, "length": 1, "text": "\u4ed6"}]},
    ]
    expected = Sentence(id_=1, offset=104, length=1, text="\u4ed6",
                        clauses=[Clause(id_=0, tense="done", offset=104, length=1, text="\u4ed6")])
    assert sentences[1] == expected


@pytest.mark.parametrize("texts, expected", [
    ([], []),
    (["\u597d"], [("\u597d", ["\u597d"])]),
    (["a", "b", "c"], [("abc", ["abc"])]),
    # every clause mark, and only those, cuts a clause
    (["a", "\uff0c", "b", "\uff1a", "c", ",", "d", ":", "e", "\u3001", "f"],
     [("a\uff0cb\uff1ac,d:e\u3001f", ["a\uff0c", "b\uff1a", "c,", "d:", "e\u3001f"])]),
    # quotes after a clause mark end the clause, not the sentence
    (["a", "\uff0c", Q, "b", "\u3002", "c"], [("a\uff0c" + Q + "b\u3002", ["a\uff0c" + Q, "b\u3002"]),
                                              ("c", ["c"])]),
    (["a", "\u3002", Q, "\uff0c", "b"], [("a\u3002" + Q, ["a\u3002" + Q]), ("\uff0cb", ["\uff0c", "b"])]),
    (["\u597d\uff0c", "b"], [("\u597d\uff0cb", ["\u597d\uff0cb"])]),
])
def test_split_texts_and_clause_texts(divider, texts, expected):
    sentences = divider.split(make_words(texts))
    assert [(s.text, [c.text for c in s.clauses]) for s in sentences] == expected


def test_split_ids_offsets_and_lengths():
    texts = ["a", ",", "b", ",", "c", "!", "d", "!", "e", ",", "f"]
    words = make_words(texts, first_id=10)
    sentences = Divider().split(words)
    assert [(s.id, s.offset, s.length) for s in sentences] == [(0, 10, 6), (1, 16, 2), (2, 18, 3)]
    assert [[(c.id, c.offset, c.length, c.tense) for c in s.clauses] for s in sentences] == [
        [(0, 10, 2, "done"), (1, 12, 2, "done"), (2, 14, 2, "done")],
        [(0, 16, 2, "done")],
        [(0, 18, 2, "done"), (1, 20, 1, "done")],
    ]


def test_ids_are_passed_through_and_read_only_on_chunk_starts():
    marker_a, marker_b = object(), object()
    words = [Tok(text="a", length=1, id=marker_a), Tok(text=",", length=1),
             Tok(text="b", length=1, id=marker_b), Tok(text="!", length=1)]
    (sentence,) = Divider().split(words)
    assert sentence.offset is marker_a
    assert [c.offset for c in sentence.clauses] == [marker_a, marker_b]
    assert sentence.clauses[1].offset is marker_b


# ---- failures ----------------------------------------------------------------

@pytest.mark.parametrize("words, max_len, split_error, by_char_error", [
    ([Tok(length=1, id=0)], 510, AttributeError, AttributeError),
    ([Tok(text="a", length=1, id=0), Tok(length=1, id=1)], 510, AttributeError, AttributeError),
    ([Tok(text="a", length=1, id=0), Tok(text="b", id=1)], 510, AttributeError, AttributeError),
    ([Tok(text="a", length=1)], 510, AttributeError, None),
    # length is read only on the word after the current one
    ([Tok(text="a", id=0)], 510, None, None),
    ([Tok(text="a", length=1, id=0), Tok(text="\u3002", length=1), Tok(text="b", length=1)],
     510, AttributeError, None),
    ([Tok(text=1, length=1, id=0)], 510, TypeError, TypeError),
    ([Tok(text=b"a", length=1, id=0)], 510, TypeError, TypeError),
    ([Tok(text="a", length=1, id=0), Tok(text=None, length=1, id=1)], 510, TypeError, TypeError),
    ([Tok(text="a", length=1, id=0), Tok(text="b", length="1", id=1)], 510, TypeError, TypeError),
    ([Tok(text="a", length=1, id=0), Tok(text="b", length=None, id=1)], 510, TypeError, TypeError),
    ([Tok(text="a", length=1, id=0), Tok(text="b", length=1, id=1)], "abc", TypeError, TypeError),
    ([Tok(text="a", length=1, id=0)], "abc", None, None),
])
def test_record_errors_propagate(words, max_len, split_error, by_char_error):
    d = Divider(max_len=max_len)
    for call, error in ((lambda: d.split(words), split_error),
                        (lambda: d.split_by_char(words, d.punct_chars), by_char_error)):
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()


# ---- overrides --------------------------------------------------------------------

def test_split_goes_through_an_overriding_split_by_char():
    calls = []

    class Recording(Divider):
        def split_by_char(self, words, chars=[]):
            calls.append((words, chars))
            return super().split_by_char(words, chars)

    d = Recording()
    words = make_words(["a", "\uff0c", "b", "\u3002", "c"])
    d.split(words)
    assert calls[0][0] is words and calls[0][1] is d.punct_chars
    assert [(texts_of([w]), c) for w, c in calls[1:]] == [
        ([["a", "\uff0c", "b", "\u3002"]], CLAUSE_CHARS), ([["c"]], CLAUSE_CHARS)]
    assert all(c is Divider.clause_chars for _, c in calls[1:])


def test_split_uses_what_the_override_returns():
    class EveryWord(Divider):
        def split_by_char(self, words, chars=[]):
            return [[w] for w in words]

    sentences = EveryWord().split(make_words(["a", "b", "c"], first_id=5))
    assert [(s.id, s.offset, s.length, s.text, len(s.clauses)) for s in sentences] == [
        (0, 5, 1, "a", 1), (1, 6, 1, "b", 1), (2, 7, 1, "c", 1)]


def test_subclass_class_attributes_are_honoured():
    class Other(Divider):
        default_punct_chars = ["|"]
        clause_chars = ["\u3001"]
        stop_chars = ["\u00bb"]

    d = Other()
    assert d.punct_chars == {"|"}
    words = make_words(["a", "\u3001", "b", "|", "\u00bb", "c", "\u3002", Q, "d"])
    assert texts_of(d.split_by_char(words, d.punct_chars)) == [
        ["a", "\u3001", "b", "|", "\u00bb"], ["c", "\u3002", Q, "d"]]
    assert [[c.text for c in s.clauses] for s in d.split(words)] == [
        ["a\u3001", "b|\u00bb"], ["c\u3002" + Q + "d"]]


def test_values_set_on_an_instance_take_effect():
    d = Divider()
    words = make_words(["ab", "\u3001", "c", "|", "\u00bb", "d", "\u3002", "e"])
    d.punct_chars = {"|"}
    d.clause_chars = ["\u3001"]
    d.stop_chars = ["\u00bb"]
    d.max_len = 7
    assert [[c.text for c in s.clauses] for s in d.split(words)] == [
        ["ab\u3001", "c|\u00bb"], ["d\u3002e"]]
    d.max_len = 2
    assert texts_of(d.split_by_char(words)) == [["ab"], ["\u3001", "c"], ["|", "\u00bb"],
                                                ["d", "\u3002"], ["e"]]


def test_instance_split_by_char_is_used_by_split():
    d = Divider()
    d.split_by_char = lambda words, chars: [[w] for w in words]
    assert len(d.split(make_words(["a", "b"]))) == 2


# ---- memory -----------------------------------------------------------------------

def _bad_calls():
    d = Divider()
    good = make_words(["a", "\u3002", "b"])
    no_text = [Tok(length=1, id=0)]
    late_no_text = [Tok(text="a", length=1, id=0), Tok(length=1, id=1)]
    bad_length = [Tok(text="a", length=1, id=0), Tok(text="b", length="x", id=1)]
    no_id = [Tok(text="a", length=1), Tok(text="b", length=1)]
    int_text = [Tok(text="a", length=1, id=0), Tok(text=2, length=1, id=1)]
    text_max = Divider(max_len="x")
    return [
        lambda: d.split(()), lambda: d.split(None), lambda: d.split(ListSub(good)),
        lambda: d.split_by_char((), []), lambda: d.split_by_char(good, None),
        lambda: d.split_by_char(good, ()),
        lambda: d.split(), lambda: d.split(good, good), lambda: d.split(good, words=good),
        lambda: d.split(good, foo=1), lambda: d.split_by_char(), lambda: d.split_by_char(good, [], []),
        lambda: Divider(1, 2, 3), lambda: Divider(bogus=1), lambda: Divider(punct_chars=5),
        lambda: d.split(no_text), lambda: d.split_by_char(no_text),
        lambda: d.split(late_no_text), lambda: d.split_by_char(late_no_text, d.punct_chars),
        lambda: d.split(bad_length), lambda: d.split_by_char(bad_length),
        lambda: d.split(no_id), lambda: d.split(int_text), lambda: d.split_by_char(int_text),
        lambda: text_max.split(good), lambda: text_max.split_by_char(good),
    ]


@pytest.mark.leaks
def test_bad_input_does_not_leak():
    calls = _bad_calls()
    for call in calls:
        with pytest.raises((TypeError, AttributeError)):
            call()
    # ~100k failing calls: a single leaked object per call would be megabytes
    assert memory_growth(call_all(calls, (TypeError, AttributeError)), 4000) < 64 * 1024


@pytest.mark.leaks
def test_good_calls_do_not_leak_or_hold_records():
    d = Divider(max_len=8)
    words = make_words(["\u6211\u4eec", "\uff0c", "\u4f60", "\u3002", Q, "\u4ed6\u4eec\u597d\u554a\u554a",
                        "\u554a\u554a", "\n"])
    refs = [sys.getrefcount(w) for w in words]
    calls = [lambda: d.split(words), lambda: d.split_by_char(words), lambda: d.split_by_char(words, d.punct_chars)]
    assert memory_growth(call_all(calls), 4000) < 64 * 1024
    assert [sys.getrefcount(w) for w in words] == refs


# ---- comparison with the plain-Python splitter --------------------------------------

TOKENS = ["\u3002", "\uff01", "\uff1f", "\uff1b", ";", "!", "?", "\n", ".", "\uff0c", "\uff1a", ",", ":",
          Q, SQ, "\u201c", "\u597d", "\u4f60", "\u6211\u4eec", "\u4e2d\u534e\u4eba\u6c11", "\u597d\u3002",
          "\u3002" + Q, "\U00020000", "abc", "", "|", "\u3001"]
token = st.one_of(st.sampled_from(TOKENS),
                  st.text(alphabet="\u3002\uff0c\u201d\u2019\u4e00\u4e8cab|", min_size=1, max_size=4))
word_specs = st.lists(st.tuples(token, st.one_of(st.none(), st.integers(-3, 12))), max_size=40)
max_lens = st.one_of(st.none(), st.integers(-2, 25), st.floats(0.5, 25.0))
punct_sets = st.one_of(st.none(), st.sets(st.sampled_from(TOKENS), max_size=6),
                       st.lists(st.sampled_from(TOKENS), max_size=6))


def _build(specs):
    return [Word(id_=1000 + i, text=t, offset=i, length=len(t) if n is None else n)
            for i, (t, n) in enumerate(specs)]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(specs=word_specs, max_len=max_lens, punct=punct_sets,
       chars=st.one_of(st.sets(st.sampled_from(TOKENS)), st.lists(st.sampled_from(TOKENS)),
                       st.sampled_from(["punct", "clause", "default"])))
def test_matches_plain_python_splitter(specs, max_len, punct, chars):
    native = Divider(punct, max_len)
    plain = divider_baseline.Divider(punct, max_len)
    assert vars(native) == vars(plain)
    words = _build(specs)
    before = list(words)

    if chars == "default":
        got, want = native.split_by_char(words), plain.split_by_char(words)
    else:
        if chars == "punct":
            chars = native.punct_chars
        elif chars == "clause":
            chars = Divider.clause_chars
        got, want = native.split_by_char(words, chars), plain.split_by_char(words, chars)
    assert [[id(w) for w in c] for c in got] == [[id(w) for w in c] for c in want]

    got_s, want_s = native.split(words), plain.split(words)
    assert [sentence_plain(s) for s in got_s] == [sentence_plain(s) for s in want_s]
    assert all(a is b for a, b in zip(words, before)) and len(words) == len(before)
