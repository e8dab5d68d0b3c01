"""Input whose own code mutates what is being processed, mid-call.

Attribute reads, __eq__, __hash__, __index__, to_json and __deepcopy__ of the
inputs here clear or grow the very lists, sets and records the call is
walking. The objects dropped that way have no other owner, so a borrowed
pointer kept across the call is a read of freed memory (a crash, or an ASan
report in the sanitized run). Each call must either return a well-formed
result or raise an ordinary error; never SystemError. Where what a call
then returns is left open, the test's name says it is a crash check.
"""
import copy
import gc

import pytest

from entry_points import Found, Scripted, Tok, service_words
from qanto.nlp.common import replace_ctrl_char
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature as zh
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.normalizer import Normalizer

ORDINARY = (TypeError, ValueError, AttributeError, KeyError, IndexError, RuntimeError)


def settle(call):
    """call()'s result or its ordinary error; SystemError fails the test."""
    try:
        result = call()
    except SystemError as e:
        pytest.fail(f"SystemError: {e!r}")
    except ORDINARY as e:
        result = e
    gc.collect()
    return result


class Hook:
    """Runs `action` once, the first time it is triggered."""

    def __init__(self, action):
        self.action, self.done = action, False

    def __call__(self):
        if not self.done:
            self.done = True
            self.action()


class MutatingStr(str):
    """A str whose comparison and hashing run a hook first."""

    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)

    def __hash__(self):
        self.hook()
        return str.__hash__(self)


def mutating_str(text, action):
    s = MutatingStr(text)
    s.hook = Hook(action)
    return s


class HookedTok:
    """A word record whose `attr` runs a hook when read."""

    def __init__(self, attr, action, **attrs):
        object.__setattr__(self, "_hooked", attr)
        object.__setattr__(self, "_hook", Hook(action))
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "_hooked"):
            object.__getattribute__(self, "_hook")()
        return object.__getattribute__(self, name)


def fresh_words(texts):
    """Records owned only by the returned list."""
    return [Tok(id=i, text=t, offset=i, length=len(t)) for i, t in enumerate(texts)]


def check_sentences(result):
    if isinstance(result, Exception):
        return
    assert isinstance(result, list)
    for s in result:
        assert isinstance(s.text, str) and isinstance(s.clauses, list)


TEXTS = ["我们", "，", "你", "。", "他们", "好", "！", "再见", "\n", "完"]


# ---- divider ----------------------------------------------------------------------------


@pytest.mark.parametrize("attr", ["text", "length", "id"])
@pytest.mark.parametrize("mutation", ["clear", "grow", "replace"])
@pytest.mark.parametrize("method", ["split", "split_by_char"])
def test_divider_words_change_while_read(attr, mutation, method):
    words = fresh_words(TEXTS)
    actions = {
        "clear": words.clear,
        "grow": lambda: words.extend(fresh_words(TEXTS * 3)),
        "replace": lambda: words.__setitem__(slice(None), [Tok(id=0, text=1, offset=0, length=1)]),
    }
    words[2] = HookedTok(attr, actions[mutation], id=2, text="你", offset=2, length=1)
    result = settle(lambda: getattr(Divider(max_len=4), method)(words))
    if method == "split":
        check_sentences(result)
    elif not isinstance(result, Exception):
        assert all(isinstance(w, (Tok, HookedTok)) for chunk in result for w in chunk)


def test_divider_chars_change_while_compared():
    chars = ["。", "，"]
    chars.insert(0, mutating_str("！", chars.clear))
    words = fresh_words(TEXTS)
    result = settle(lambda: Divider().split_by_char(words, chars))
    assert isinstance(result, list) and sum(map(len, result)) == len(TEXTS)


def test_crash_check_divider_settings_change_while_hashed():
    divider = Divider()

    def swap_settings():
        divider.punct_chars = None
        divider.clause_chars = [mutating_str("x", lambda: None)]
        del divider.max_len

    words = fresh_words(TEXTS)
    words[3].text = mutating_str("。", swap_settings)
    check_sentences(settle(lambda: divider.split(words)))


# ---- chars and normalizer ---------------------------------------------------------------


def valid_list_clearing_itself():
    valid = ["\t", "\n"]
    valid.insert(0, mutating_str("\r", valid.clear))
    return valid


def test_replace_ctrl_char_valid_list_clears_itself():
    text = "a\x00b\u200b\t\nc\x01"
    result = settle(lambda: replace_ctrl_char(text, valid_list_clearing_itself()))
    assert isinstance(result, str) and len(result) == len(text)


def test_normalizer_valid_list_clears_itself():
    text = "ＡＢ\x00臺灣\t\n\x01"
    normalizer = Normalizer(valid_list_clearing_itself())
    result = settle(lambda: normalizer.normalize(text))
    assert not isinstance(result, Exception)
    assert len(result.normalized_text) == len(text)


def test_normalizer_setting_replaced_while_compared():
    normalizer = Normalizer(["\t"])
    normalizer.validChrList = [mutating_str("\n", lambda: setattr(normalizer, "validChrList", None))]
    result = settle(lambda: normalizer.normalize("a\x00\n\tb"))
    if not isinstance(result, Exception):
        assert len(result.normalized_text) == 5


# ---- records ----------------------------------------------------------------------------


class Clearing:
    """A list item whose to_json empties its owner."""

    def __init__(self, owner_list):
        self.owner = owner_list

    def to_json(self):
        self.owner.clear()
        gc.collect()
        return {"cleared": True}


@pytest.mark.parametrize("cls", [zh.FeatureSet, en.FeatureSet])
def test_crash_check_feature_set_words_cleared_during_to_json(cls):
    fs = cls([zh.Word(i, "w", i, 1) for i in range(5)], [zh.Entity(i, "e", "T", i, 1) for i in range(4)])
    fs.words.insert(1, Clearing(fs.words))
    fs.nes.insert(0, Clearing(fs.nes))
    check_json(settle(fs.to_json))


def check_json(result):
    if not isinstance(result, Exception):
        assert isinstance(result, dict)


class DictClearing:
    """A value whose comparison, repr or copy empties the records holding it."""

    def __init__(self, *records):
        self.records = records

    def clear(self):
        for r in self.records:
            r.__dict__.clear()
        gc.collect()

    def __eq__(self, other):
        self.clear()
        return True

    __hash__ = None

    def __repr__(self):
        self.clear()
        return "DictClearing"

    def __deepcopy__(self, memo):
        self.clear()
        return "copied"


@pytest.mark.parametrize("module", [zh, en])
@pytest.mark.parametrize("operation", ["eq", "repr", "deepcopy", "to_json"])
def test_crash_check_record_dict_cleared_by_its_own_value(module, operation):
    a = module.Word(0, "a", 0, 1, "n", 0, 0, None, None)
    b = module.Word(0, "a", 0, 1, "n", 0, 0, None, None)
    a.pos = DictClearing(a, b)
    b.pos = DictClearing(a, b)
    a.relation, b.relation = [object() for _ in range(3)], [object() for _ in range(3)]
    run = {"eq": lambda: a == b, "repr": lambda: repr(a), "deepcopy": lambda: copy.deepcopy(a),
           "to_json": a.to_json}[operation]
    settle(run)


# ---- gleaner ----------------------------------------------------------------------------


class IndexHook:
    """An offset whose conversion to an index runs a hook."""

    def __init__(self, value, action):
        self.value, self.hook = value, Hook(action)

    def __index__(self):
        self.hook()
        return self.value


PASSAGE = "我们去北京。他说：“好！”然后走了"


@pytest.mark.parametrize("where", ["word offset", "entity offset", "entity type"])
def test_gleaner_service_answer_changes_while_read(where):
    client = Scripted(service_words("我们", "去", "北京", "。", "他", "说", "：", "“", "好", "！", "”", "然后",
                                    "走", "了"),
                      [Found("北京", "LOC", 3, 2), Found("然后", "TIME", 12, 2)])

    def wipe():
        client.words.clear()
        client.entities.clear()
        gc.collect()

    if where == "word offset":
        client.words[3]["offset"] = IndexHook(5, wipe)
    elif where == "entity offset":
        client.entities[0].offset = IndexHook(3, wipe)
    else:
        client.entities[0].type = mutating_str("LOC", wipe)
    result = settle(lambda: Gleaner(client).extract(PASSAGE, [Types.CWS, Types.ENTITY, Types.SENTENCE, Types.PARSE]))
    if not isinstance(result, Exception):
        assert all(isinstance(w.text, str) for w in result.words)


# ---- matcher ----------------------------------------------------------------------------


class LenHook(str):
    """A word whose length is asked through Python code."""

    def __len__(self):
        self.hook()
        return str.__len__(self)


@pytest.mark.parametrize("mutation", ["clear", "grow", "replace"])
def test_matcher_words_change_while_measured(mutation):
    from qanto.nlp.common.matcher import Automaton

    words = ["北京", "我们"] + ["词" * k for k in range(1, 6)]
    actions = {
        "clear": words.clear,
        "grow": lambda: words.extend(["新" * k for k in range(1, 50)]),
        "replace": lambda: words.__setitem__(slice(None), [1, 2, 3]),
    }
    hooked = LenHook("欢迎")
    hooked.hook = Hook(actions[mutation])
    words.insert(1, hooked)
    del hooked
    automaton = settle(lambda: Automaton(words))
    if not isinstance(automaton, Exception):
        found = settle(lambda: automaton.search("我们去北京，欢迎词词"))
        if not isinstance(found, Exception):
            assert all(w.text == "我们去北京，欢迎词词"[w.offset:w.offset + w.length] for w in found)
