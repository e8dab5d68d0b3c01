"""Random values of every kind to every parameter of every public entry point.

Each call either returns, or raises an error of the kinds the modules name
(TypeError, ValueError and its UnicodeError family, AttributeError, KeyError,
IndexError, OverflowError, RecursionError), or passes on unchanged the error
the input's own code raised (Boom here). Never SystemError, never a crash;
the lists and dicts passed in keep their items (no entry point writes to
them, only to the records in them).
"""
import copy
import math

import pytest

from hypothesis import given
from hypothesis import strategies as st

from entry_points import Boom, Scripted, Found, Tok
from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature as zh
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.normalizer import AlterWord, Normalizer, Text
from subclasses import StrSub, ListSub, DictSub

NAMED = (TypeError, ValueError, AttributeError, KeyError, IndexError, OverflowError, RecursionError, Boom)


class RaisingAttrs:
    def __getattr__(self, name):
        raise Boom(name)


class RaisingLen:
    def __len__(self):
        raise Boom("len")

    def __iter__(self):
        raise Boom("iter")


class RaisingEq:
    def __eq__(self, other):
        raise Boom("eq")

    def __hash__(self):
        raise Boom("hash")


class RaisingStr(str):
    def __eq__(self, other):
        raise Boom("eq")

    def __hash__(self):
        raise Boom("hash")


def with_surrogate(text, cp):
    return text + chr(cp) + text


texts = st.one_of(
    st.text(max_size=12),
    st.text(st.characters(min_codepoint=0, max_codepoint=0x2FFF), max_size=12),
    st.builds(with_surrogate, st.text(max_size=4), st.integers(0xD800, 0xDFFF)),
    st.text(st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF), max_size=4),
    st.sampled_from(["。", "，", "\n", "ＡＢ　", "臺灣", "\x00\u200b", "“", "”"]),
)
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 40), st.integers(), st.sampled_from([2**63, -(2**63) - 1, 10**40]),
    st.floats(allow_nan=True, allow_infinity=True), st.binary(max_size=6), texts, st.tuples(texts).map(lambda box: StrSub(box[0])),
    st.tuples(texts).map(lambda box: RaisingStr(box[0])), st.sampled_from(list(Types)),
    st.builds(lambda: object()), st.builds(RaisingAttrs), st.builds(RaisingLen), st.builds(RaisingEq),
)
anything = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=5), st.builds(ListSub, st.lists(inner, max_size=5)),
        st.tuples(inner, inner), st.dictionaries(texts, inner, max_size=4),
        st.builds(DictSub, st.dictionaries(st.sampled_from(["id", "text", "offset", "length", "pos", "type"]), inner,
                                           max_size=6)),
    ),
    max_leaves=8,
)
ints_or_anything = st.one_of(st.integers(0, 30), anything)
texts_or_anything = st.one_of(texts, anything)


def records(text=texts_or_anything, number=ints_or_anything):
    plain = st.builds(Tok, id=number, text=text, offset=number, length=number)
    words = st.builds(zh.Word, st.integers(0, 9), texts, st.integers(0, 30), st.integers(0, 5))
    return st.one_of(plain, words, anything)


word_lists = st.one_of(st.lists(records(texts, st.integers(0, 30)), max_size=8), st.lists(records(), max_size=6),
                       anything)


def snapshot(value):
    """The items of every list and dict reachable at the top level (identity)."""
    if isinstance(value, list):
        return [id(x) for x in value]
    if isinstance(value, dict):
        return [(id(k), id(v)) for k, v in value.items()]
    return None


def outcome(call, *args, **kwargs):
    """call's result, or the error it raised if of a named kind; fails on any other."""
    before = [snapshot(a) for a in args] + [snapshot(v) for v in kwargs.values()]
    try:
        result = call(*args, **kwargs)
    except SystemError as e:  # pragma: no cover - a fault
        pytest.fail(f"SystemError: {e!r}")
    except NAMED as e:
        result = e
    after = [snapshot(a) for a in args] + [snapshot(v) for v in kwargs.values()]
    assert before == after, "an argument's items changed"
    return result


# ---- chars ------------------------------------------------------------------------------


@given(texts_or_anything)
def test_q2b(s):
    result = outcome(Q2B, s)
    if type(s) is str:
        assert isinstance(result, str) and len(result) == len(s)
    else:
        assert isinstance(result, TypeError)


@given(texts_or_anything, anything)
def test_replace_ctrl_char(s, valid):
    result = outcome(replace_ctrl_char, s, valid)
    if type(s) is not str:
        assert isinstance(result, (TypeError, Boom))
    elif isinstance(result, str):
        assert len(result) == len(s)


# ---- divider ----------------------------------------------------------------------------


@given(anything, ints_or_anything, word_lists, anything)
def test_divider(punct, max_len, words, chars):
    divider = outcome(Divider, punct, max_len)
    if isinstance(divider, Exception):
        return
    for result in (outcome(divider.split, words), outcome(divider.split_by_char, words),
                   outcome(divider.split_by_char, words, chars)):
        if not isinstance(result, Exception):
            assert isinstance(result, list)
    if not isinstance(words, list):
        assert isinstance(outcome(divider.split, words), TypeError)


# ---- feature records ---------------------------------------------------------------------


def exercise_record(record):
    for method in (record.to_json, lambda: repr(record), lambda: record == record, lambda: copy.deepcopy(record),
                   lambda: copy.copy(record)):
        outcome(method)


# The base records store what they are given, whatever it is: the fields
# each constructor requires, then its optional ones.
ZH_RECORDS = [
    (zh.Word, ["id", "text", "offset", "length"], ["pos", "sentence_id", "clause_id", "parent", "relation"]),
    (zh.Entity, ["id", "text", "type", "offset", "length"], []),
    (zh.Clause, ["id", "tense", "offset", "length", "text"], []),
    (zh.Sentence, ["id", "offset", "length", "text", "clauses"], []),
    (zh.FeatureSet, [], ["words", "nes"]),
]


@given(st.lists(anything, min_size=0, max_size=10))
def test_zh_records(args):
    for cls, required, optional in ZH_RECORDS:
        given_args = args[:len(required) + len(optional)]
        record = outcome(cls, *given_args)
        if len(given_args) < len(required):
            assert isinstance(record, TypeError)
            continue
        assert type(record) is cls
        for name, value in zip(required + optional, given_args):
            assert getattr(record, name) is value
        exercise_record(record)


@given(anything)
def test_zh_from_json(json):
    for cls in (zh.Word, zh.Entity, zh.Clause, zh.Sentence):
        record = outcome(cls.from_json, json)
        if not isinstance(json, dict):
            assert isinstance(record, TypeError)
        elif not isinstance(record, Exception):
            exercise_record(record)


@given(st.lists(anything, min_size=0, max_size=12), anything)
def test_crash_check_en_records(args, json):
    for cls, count in ((en.Word, 11), (en.FeatureSet, 4)):
        record = outcome(cls, *args[:count])
        if not isinstance(record, Exception):
            exercise_record(record)
        outcome(cls.from_json, json)


@given(anything)
def test_types(value):
    result = outcome(Types, value)
    if isinstance(result, Exception):
        assert isinstance(result, (ValueError, TypeError, Boom))
    else:
        assert result in list(Types)


# ---- gleaner ----------------------------------------------------------------------------

service_word = st.fixed_dictionaries(
    {"id": ints_or_anything, "text": texts_or_anything, "offset": ints_or_anything, "length": ints_or_anything,
     "pos": texts_or_anything})
found = st.builds(Found, texts_or_anything, texts_or_anything, ints_or_anything, ints_or_anything)


@given(texts_or_anything, st.one_of(st.lists(st.sampled_from(list(Types)), max_size=6), anything),
       st.lists(service_word, max_size=6), st.lists(found, max_size=3), anything)
def test_gleaner(text, types, words, entities, tag):
    gleaner = outcome(Gleaner, Scripted(words, entities), tag)
    if isinstance(gleaner, Exception):
        assert type(tag) is not dict
        gleaner = Gleaner(Scripted(words, entities))
    result = outcome(gleaner.extract, text, types)
    if type(text) is not str:
        assert isinstance(result, TypeError)


# ---- normalizer -------------------------------------------------------------------------

NORMALIZER = Normalizer(["\n"])


@given(texts_or_anything, anything, anything, anything)
def test_normalize(text, q2b, replace, to_zhs):
    result = outcome(NORMALIZER.normalize, text, q2b, replace, to_zhs)
    if type(text) is not str:
        assert isinstance(result, (TypeError, Boom))
    elif not isinstance(result, Exception):
        assert result.text == text and isinstance(result.normalized_text, str)
        exercise_record(result)


@given(anything, st.lists(texts, max_size=4))
def test_crash_check_normalizer_valid_chars(valid, texts_in):
    normalizer = outcome(Normalizer, valid)
    if not isinstance(normalizer, Exception):
        for text in texts_in:
            outcome(normalizer.normalize, text)


@given(st.lists(anything, max_size=4))
def test_crash_check_normalizer_records(args):
    for cls, count in ((AlterWord, 3), (Text, 3)):
        record = outcome(cls, *args[:count])
        if not isinstance(record, Exception):
            exercise_record(record)


def test_floats_and_nan_reach_the_records_unchanged():
    # NaN is not equal to itself: records must carry the very object, not a copy.
    nan = math.nan
    assert zh.Word(nan, "a", 0, 1).id is nan


# ---- matcher, segment, embedding, cantonese ---------------------------------------------

from entry_points import automaton, embedding, matcher_module, segmenter, translator  # noqa: E402


@given(st.one_of(st.lists(texts, max_size=6), anything), texts_or_anything)
def test_matcher(words, text):
    built = outcome(matcher_module().Automaton, words)
    searcher = automaton() if isinstance(built, Exception) else built
    result = outcome(searcher.search, text)
    if type(text) is not str:
        assert isinstance(result, TypeError)
    elif not isinstance(result, Exception):
        for word in result:
            assert text[word.offset:word.offset + word.length] == word.text


@given(texts_or_anything, anything)
def test_segmenter(text, hmm):
    for method in (segmenter().cut, segmenter().tag):
        result = outcome(method, text, hmm)
        # As jieba, the segmenter takes str subclasses (numpy.str_) as the str they hold.
        if not isinstance(text, str):
            assert isinstance(result, TypeError)
        elif not isinstance(result, Exception):
            pieces = [p if isinstance(p, str) else p[0] for p in result]
            # Compared as the str it holds: a subclass's own __eq__ may raise.
            assert "".join(pieces) == str.__str__(text)


@given(texts_or_anything, anything, anything, anything)
def test_crash_check_embedding(word, min_n, max_n, topk):
    vectors = embedding()
    outcome(vectors.word2vec, word)
    outcome(vectors.word2vec, word, min_n, max_n)
    outcome(vectors.most_similar, word, topk)


@given(texts_or_anything)
def test_cantonese(text):
    result = outcome(translator().translate, text)
    if type(text) is not str:
        assert isinstance(result, TypeError)
    elif not isinstance(result, Exception):
        assert isinstance(result, str)
