"""Tests of qanto.nlp.common.normalizer: AlterWord, Text and Normalizer.

normalize() is checked against the plain loop written out below (`reference`),
both while Q2B and replace_ctrl_char are the package's own functions (which
normalize runs as C code) and while they are replaced by Python wrappers.
"""
import inspect
import sys
import unicodedata

import pytest

from hypothesis import given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.nlp.common as common
import qanto.nlp.common.normalizer as normalizer_module
from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.normalizer import AlterWord, Normalizer, Text
from subclasses import StrSub, ListSub
from engine_program import SOURCES, run_engine_test

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
TO_JSON_DOC = " 转为json dict返回\n\n        :returns: json数据\n        :rtype: dict\n        "

# Traditional characters whose t2s form is a different single character.
TRADITIONAL = "漢體語說書這對話們國東車門開關鐘"
MIXED = "漢字ＡＢＣ１２\x00\t\u200b 體\U0001F600\U00020000ｚ\u3000說話"


def reference(normalizer, text, is_q2b=True, is_replace=True, is_to_zhs=True):
    """The loop as documented, with per-character conversion when the lengths differ.

    Reads the module globals on every use, as plain Python code would.
    """
    g = vars(normalizer_module)
    normalized_text = ""
    alter_words = []
    to_zhs_text = text
    if is_to_zhs:
        to_zhs_text = normalizer.cc.convert(text)
        if len(to_zhs_text) != len(text):
            to_zhs_text = [normalizer.cc.convert(ch) for ch in text]
    for index, str_ in enumerate(to_zhs_text):
        normalized_str = str_
        if is_replace:
            normalized_str = g["replace_ctrl_char"](str_, normalizer.validChrList)
        if is_q2b:
            normalized_str = g["Q2B"](normalized_str)
        if normalized_str != text[index]:
            alter_words.append((text[index], normalized_str, index))
        normalized_text += normalized_str
    return normalized_text, alter_words


def summary(result):
    assert type(result) is Text
    assert type(result.normalized_text) is str
    for word in result.alter_words:
        assert type(word) is AlterWord
    return result.normalized_text, [(w.text, w.normalized_text, w.offset) for w in result.alter_words]


@pytest.fixture
def norm():
    return Normalizer(["\t"])


@pytest.fixture
def python_functions(monkeypatch):
    """Q2B and replace_ctrl_char replaced by Python functions that call the originals."""
    calls = []

    def q2b(s):
        calls.append(("Q2B", s))
        return Q2B(s)

    def replace(s, valid):
        calls.append(("replace_ctrl_char", s))
        return replace_ctrl_char(s, valid)

    monkeypatch.setattr(normalizer_module, "Q2B", q2b)
    monkeypatch.setattr(normalizer_module, "replace_ctrl_char", replace)
    return calls


class LengthChanger:
    """A converter whose whole-text result is longer than its input."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def convert(self, text):
        if self.calls is not None:
            self.calls.append(text)
        return "".join(self.table.get(ch, ch) for ch in text)


# ---- module ----------------------------------------------------------------------


def test_module_globals_in_order():
    names = [n for n in vars(normalizer_module) if not n.startswith("__")]
    assert names == ["List", "Dict", "OpenCC", "Q2B", "replace_ctrl_char", "AlterWord", "Text", "Normalizer"]
    assert normalizer_module.Q2B is Q2B and normalizer_module.replace_ctrl_char is replace_ctrl_char
    import opencc
    import typing
    assert normalizer_module.OpenCC is opencc.OpenCC
    assert normalizer_module.List is typing.List and normalizer_module.Dict is typing.Dict


@pytest.mark.parametrize("cls", [AlterWord, Text, Normalizer])
def test_plain_classes(cls):
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__module__ == "qanto.nlp.common.normalizer"


def test_signatures_and_annotations():
    assert str(inspect.signature(AlterWord.__init__)) == "(self, text: 'str', normalized_text: 'str', offset: 'int')"
    assert str(inspect.signature(Text.__init__)) == (
        "(self, text: 'str', normalized_text: 'str', alter_words: 'List[AlterWord]')")
    assert str(inspect.signature(Normalizer.__init__)) == "(self, validChrList)"
    assert str(inspect.signature(Normalizer.normalize)) == (
        "(self, text: 'str', is_q2b=True, is_replace=True, is_to_zhs=True) -> 'Text'")
    for cls in (AlterWord, Text):
        assert cls.to_json.__annotations__ == {"return": "Dict"}
        assert cls.to_json.__doc__ == TO_JSON_DOC


# ---- AlterWord and Text ---------------------------------------------------------------


def test_alter_word_stores_values_unchanged():
    text, normalized, offset = "Ａ", "A", 10**30
    word = AlterWord(text, normalized, offset)
    assert word.text is text and word.normalized_text is normalized and word.offset is offset
    assert list(vars(word)) == ["text", "normalized_text", "offset"]
    word = AlterWord(offset=3, normalized_text="", text="x")
    assert (word.text, word.normalized_text, word.offset) == ("x", "", 3)


def test_alter_word_str_is_the_attribute_dict():
    word = AlterWord("\x00'", "a\"b", -1)
    assert str(word) == "{'text': \"\\x00'\", 'normalized_text': 'a\"b', 'offset': -1}"
    word.extra = [1]
    assert str(word) == repr(vars(word)) == (
        "{'text': \"\\x00'\", 'normalized_text': 'a\"b', 'offset': -1, 'extra': [1]}")


class PlainAlteration:
    def __init__(self, text, normalized_text, offset):
        self.text = text
        self.normalized_text = normalized_text
        self.offset = offset


def mutate(word, step):
    if step == "add":
        word.extra = [1]
    elif step == "add two":
        word.first, word.second = 1, 2
    elif step == "delete":
        del word.normalized_text
    elif step == "delete and set again":
        del word.text
        word.text = "again"
    elif step == "replace dict":
        word.__dict__ = {"offset": 9, "text": "t"}
    elif step == "through vars":
        vars(word)["late"] = 3
    return word


@pytest.mark.parametrize("steps", [
    [], ["add"], ["add two"], ["delete"], ["delete and set again"], ["replace dict", "add"],
    ["through vars", "add two"], ["delete", "add", "delete and set again"],
])
def test_alter_words_keep_attributes_as_plain_instances(norm, steps):
    made = [AlterWord("Ａ", "A", 0), norm.normalize("Ｂ", is_to_zhs=False).alter_words[0]]
    for word in made:
        plain = PlainAlteration(word.text, word.normalized_text, word.offset)
        for step in steps:
            mutate(word, step)
            mutate(plain, step)
        assert list(vars(word).items()) == list(vars(plain).items())
        assert str(word) == repr(vars(plain))
    # Each new alteration starts as the first did, whatever was done to others.
    assert list(vars(AlterWord("x", "y", 1))) == ["text", "normalized_text", "offset"]


@pytest.mark.layout  # instance value arrays as CPython 3.11 sizes them
def test_alterations_take_less_memory_than_plain_instances(norm):
    import tracemalloc

    def per_instance(make):
        kept = []
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            kept.extend(make(i) for i in range(1000, 3000))
            return (tracemalloc.get_traced_memory()[0] - before) / len(kept)
        finally:
            tracemalloc.stop()

    class Plain(PlainAlteration):  # a class of its own: no other test has added attributes to it
        pass

    for i in range(100):  # past the room a new class's instances start with
        Plain("Ｃ", "C", i)
    plain = per_instance(lambda i: Plain("Ｃ", "C", i))
    native = per_instance(lambda i: AlterWord("Ｃ", "C", i))
    # The value array of three attributes: 32 bytes against 40.
    assert plain - native > 6


def test_alter_word_json_of_a_full_width_letter():
    word = AlterWord("Ａ", "A", 0)
    json = word.to_json()
    assert type(json) is dict
    assert list(json.items()) == [("text", "Ａ"), ("normalized_text", "A"), ("offset", 0)]
    assert json["text"] is word.text and json["normalized_text"] is word.normalized_text
    assert json is not word.to_json()


@pytest.mark.parametrize(
    "args, name, expected, given_type",
    [
        ((None, "a", 0), "text", "str", "NoneType"),
        ((StrSub("a"), "a", 0), "text", "str", "StrSub"),
        ((b"a", "a", 0), "text", "str", "bytes"),
        (("a", None, 0), "normalized_text", "str", "NoneType"),
        (("a", 1, 0), "normalized_text", "str", "int"),
        (("a", "a", True), "offset", "int", "bool"),
        (("a", "a", 1.0), "offset", "int", "float"),
        (("a", "a", None), "offset", "int", "NoneType"),
        ((1, None, True), "text", "str", "int"),  # the first bad argument is named
    ],
)
def test_alter_word_argument_types(args, name, expected, given_type):
    with pytest.raises(TypeError) as info:
        AlterWord(*args)
    assert str(info.value) == ARG_TYPE.format(name, expected, given_type)


def test_text_stores_list_itself():
    words = [AlterWord("Ａ", "A", 0)]
    result = Text("Ａ", "A", words)
    assert result.alter_words is words
    assert list(vars(result)) == ["text", "normalized_text", "alter_words"]
    # Elements are not inspected.
    assert Text("", "", [1, None]).alter_words == [1, None]


@pytest.mark.parametrize(
    "args, name, expected, given_type",
    [
        (("a", "a", ()), "alter_words", "list", "tuple"),
        (("a", "a", ListSub()), "alter_words", "list", "ListSub"),
        (("a", "a", None), "alter_words", "list", "NoneType"),
        ((None, "a", []), "text", "str", "NoneType"),
        (("a", StrSub(), []), "normalized_text", "str", "StrSub"),
    ],
)
def test_text_argument_types(args, name, expected, given_type):
    with pytest.raises(TypeError) as info:
        Text(*args)
    assert str(info.value) == ARG_TYPE.format(name, expected, given_type)


def test_text_json():
    class Loud(AlterWord):
        def to_json(self):
            raise AssertionError("the subclass's conversion must not be used")

    class Duck:
        text, normalized_text, offset = "b", "B", 7

    words = [AlterWord("Ａ", "A", 0), Loud("ｂ", "b", 1), Duck()]
    result = Text("Ａｂ", "Ab", words)
    json = result.to_json()
    assert list(json) == ["text", "normalized_text", "alter_words"]
    assert json["text"] is result.text and json["normalized_text"] is result.normalized_text
    assert json["alter_words"] == [
        {"text": "Ａ", "normalized_text": "A", "offset": 0},
        {"text": "ｂ", "normalized_text": "b", "offset": 1},
        {"text": "b", "normalized_text": "B", "offset": 7},
    ]
    assert json["alter_words"] is not words
    result.alter_words = None
    assert result.to_json()["alter_words"] is None
    result.alter_words = (AlterWord("x", "y", 2),)  # any iterable, once constructed
    assert result.to_json()["alter_words"] == [{"text": "x", "normalized_text": "y", "offset": 2}]


def test_text_json_errors():
    result = Text("a", "b", [AlterWord("a", "b", 0), object()])
    with pytest.raises(AttributeError, match="text"):
        result.to_json()
    # alter_words is converted before text is read.
    del result.text
    with pytest.raises(AttributeError, match="'object' object has no attribute 'text'"):
        result.to_json()
    result.alter_words = []
    with pytest.raises(AttributeError, match="text"):
        result.to_json()
    result.alter_words = 5
    with pytest.raises(TypeError, match="not iterable"):
        result.to_json()


def test_argument_counts():
    cases = [
        (lambda: Normalizer(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: Normalizer([], []), "__init__() takes exactly 2 positional arguments (3 given)"),
        (lambda: AlterWord("a", "b"), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda: Text("a", "b"), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda: Normalizer([]).normalize(), "normalize() takes at least 2 positional arguments (1 given)"),
        (lambda: Normalizer([]).normalize("a", 1, 1, 1, 1),
         "normalize() takes at most 5 positional arguments (6 given)"),
        (lambda: Normalizer([]).normalize("a", text="a"),
         "normalize() got multiple values for keyword argument 'text'"),
        (lambda: Normalizer([]).normalize("a", is_zhs=True),
         "normalize() got an unexpected keyword argument 'is_zhs'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


# ---- Normalizer ---------------------------------------------------------------------


def test_normalizer_attributes():
    valid = object()
    first, second = Normalizer(valid), Normalizer(valid)
    assert list(vars(first)) == ["validChrList", "cc"]
    assert first.validChrList is valid
    assert first.cc is not second.cc
    assert first.cc.convert("漢字體") == "汉字体"


def test_normalizer_uses_module_opencc(monkeypatch):
    made = []
    monkeypatch.setattr(normalizer_module, "OpenCC", lambda config: made.append(config) or "converter")
    assert Normalizer(None).cc == "converter"
    assert made == ["t2s"]


def test_opencc_error_keeps_valid_set(monkeypatch):
    def broken(config):
        raise OSError("no config")

    monkeypatch.setattr(normalizer_module, "OpenCC", broken)
    instance = Normalizer.__new__(Normalizer)
    with pytest.raises(OSError, match="no config"):
        instance.__init__([1])
    assert vars(instance) == {"validChrList": [1]}


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (b"a", "bytes"), (StrSub("a"), "StrSub"),
                                              (["a"], "list")])
def test_normalize_text_type(norm, value, type_name):
    with pytest.raises(TypeError) as info:
        norm.normalize(value)
    assert str(info.value) == ARG_TYPE.format("text", "str", type_name)


def test_normalize_mixed_text(norm):
    result = norm.normalize(MIXED)
    assert result.text is MIXED
    assert summary(result) == (
        "汉字ABC12 \t  体\U0001F600\U00020000z 说话",
        [("漢", "汉", 0), ("Ａ", "A", 2), ("Ｂ", "B", 3), ("Ｃ", "C", 4), ("１", "1", 5), ("２", "2", 6),
         ("\x00", " ", 7), ("\u200b", " ", 9), ("體", "体", 11), ("ｚ", "z", 14), ("\u3000", " ", 15),
         ("說", "说", 16), ("話", "话", 17)],
    )


@pytest.mark.parametrize("is_q2b", [True, False])
@pytest.mark.parametrize("is_replace", [True, False])
@pytest.mark.parametrize("is_to_zhs", [True, False])
def test_normalize_flag_combinations(norm, is_q2b, is_replace, is_to_zhs):
    expected = reference(norm, MIXED, is_q2b, is_replace, is_to_zhs)
    assert summary(norm.normalize(MIXED, is_q2b, is_replace, is_to_zhs)) == expected
    assert summary(norm.normalize(MIXED, is_replace=is_replace, is_to_zhs=is_to_zhs, is_q2b=is_q2b)) == expected


def test_all_flags_off_changes_nothing(norm):
    result = norm.normalize(MIXED, False, None, 0)
    assert summary(result) == (MIXED, [])


def test_conversion_only_alterations(norm):
    text = "這是ＡＢ\x00" + TRADITIONAL
    normalized, words = summary(norm.normalize(text, is_q2b=False, is_replace=False))
    converted = norm.cc.convert(text)
    assert normalized == converted
    assert words == [(a, b, i) for i, (a, b) in enumerate(zip(text, converted)) if a != b]
    assert len(words) == 1 + len(TRADITIONAL)


@pytest.mark.parametrize("is_to_zhs", [True, False])
def test_empty_text(norm, is_to_zhs, python_functions):
    converter = LengthChanger({})
    norm.cc = converter
    result = norm.normalize("", is_to_zhs=is_to_zhs)
    assert summary(result) == ("", [])
    assert result.text == ""
    assert python_functions == []
    assert converter.calls == ([""] if is_to_zhs else [])


def test_character_and_replacement_sharing_a_cache_slot(norm):
    # U+E0020 (a format character) and its replacement, the space, are 1024 apart.
    text = "\U000E0020x\U000E0020"
    assert summary(norm.normalize(text)) == (" x ", [("\U000E0020", " ", 0), ("\U000E0020", " ", 2)])


def test_nul_characters_do_not_cut_the_text(norm):
    text = "漢\x00體\x00\x00ＡＢ說"
    normalized, words = summary(norm.normalize(text))
    assert normalized == "汉 体  AB说"
    assert [w[2] for w in words] == list(range(len(text)))


def test_q2b_sees_characters_unchanged_without_replacement(norm, python_functions):
    norm.normalize("a\x00Ａ", is_replace=False, is_to_zhs=False)
    assert python_functions == [("Q2B", "a"), ("Q2B", "\x00"), ("Q2B", "Ａ")]


def test_steps_run_in_order_per_character(norm, python_functions):
    # The full-width mapping sees what the replacement produced, character by character.
    norm.normalize("漢\x01", is_to_zhs=True)
    assert python_functions == [("replace_ctrl_char", "汉"), ("Q2B", "汉"),
                                ("replace_ctrl_char", "\x01"), ("Q2B", " ")]


# ---- replaced per-character functions -----------------------------------------------


@pytest.mark.parametrize("which", ["Q2B", "replace_ctrl_char"])
def test_function_that_deletes_a_character(norm, monkeypatch, which):
    original = getattr(normalizer_module, which)
    monkeypatch.setattr(normalizer_module, which,
                        lambda s, *rest: "" if s == "Ｘ" else original(s, *rest))
    result = norm.normalize("aＸbＡ", is_to_zhs=False)
    assert summary(result) == ("abA", [("Ｘ", "", 1), ("Ａ", "A", 3)])


def test_function_that_expands_a_character(norm, monkeypatch):
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: s * 3 if s == "b" else Q2B(s))
    result = norm.normalize("abＡb", is_to_zhs=False)
    assert summary(result) == ("abbbAbbb", [("b", "bbb", 1), ("Ａ", "A", 2), ("b", "bbb", 3)])


def test_replacement_is_used_for_the_next_call(norm, monkeypatch):
    assert norm.normalize("Ａ").normalized_text == "A"
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: s.upper())
    assert summary(norm.normalize("Ａb")) == ("ＡB", [("b", "B", 1)])
    monkeypatch.setattr(normalizer_module, "replace_ctrl_char", lambda s, valid: "<" + s + ">")
    assert norm.normalize("x", is_q2b=False).normalized_text == "<x>"


def test_replacement_made_during_a_call_is_seen(monkeypatch):
    """A membership test that rebinds Q2B: the characters after it use the new function."""

    class Rebinding:
        def __contains__(self, item):
            monkeypatch.setattr(normalizer_module, "Q2B", lambda s: s + "!")
            return False

    result = Normalizer(Rebinding()).normalize("ＡＢ\x01ＣＤ", is_to_zhs=False)
    # The control character itself goes through the new Q2B already.
    assert summary(result) == ("AB !Ｃ!Ｄ!", [("Ａ", "A", 0), ("Ｂ", "B", 1), ("\x01", " !", 2),
                                              ("Ｃ", "Ｃ!", 3), ("Ｄ", "Ｄ!", 4)])


def test_valid_list_read_anew_after_python_code(monkeypatch):
    class Switching:
        def __init__(self, owner):
            self.owner = owner

        def __contains__(self, item):
            self.owner.validChrList = ["\x02"]
            return False

    norm = Normalizer(None)
    norm.validChrList = Switching(norm)
    assert norm.normalize("\x01\x02", is_to_zhs=False).normalized_text == " \x02"


def test_valid_list_property_read_per_character():
    reads = []

    class Counting(Normalizer):
        @property
        def validChrList(self):
            reads.append(1)
            return []

        @validChrList.setter
        def validChrList(self, value):
            pass

    Counting(None).normalize("ab\x01c", is_to_zhs=False)
    assert len(reads) == 4


def test_valid_list_property_added_during_a_call_is_read_per_character(monkeypatch):
    """The class gains a validChrList property while a call runs: every
    character after that reads it, as the plain loop does."""
    text = "ab\tc\x01d"

    def reads_while(normalize):
        class Late(Normalizer):
            pass

        norm = Late(["\t"])
        reads = []

        def install(s, valid):
            # Once: the property, then the package's own function back.
            Late.validChrList = property(lambda self: reads.append(1) or self.__dict__["validChrList"])
            monkeypatch.setattr(normalizer_module, "replace_ctrl_char", replace_ctrl_char)
            return replace_ctrl_char(s, valid)

        monkeypatch.setattr(normalizer_module, "replace_ctrl_char", install)
        result = normalize(norm)
        return result, len(reads)

    native, native_reads = reads_while(lambda norm: summary(norm.normalize(text, is_to_zhs=False)))
    expected, expected_reads = reads_while(lambda norm: reference(norm, text, is_to_zhs=False))
    assert native == expected
    assert native_reads == expected_reads == len(text) - 1


def test_missing_global_raises_name_error(norm, monkeypatch):
    monkeypatch.delattr(normalizer_module, "Q2B")
    with pytest.raises(NameError, match="name 'Q2B' is not defined"):
        norm.normalize("a")
    # Not read when its step is off.
    assert norm.normalize("Ａ", is_q2b=False).normalized_text == "Ａ"


def test_replaced_alter_word_and_text_classes(norm, monkeypatch):
    made = []

    def alter_word(**kwargs):
        made.append(kwargs)
        return kwargs

    monkeypatch.setattr(normalizer_module, "AlterWord", alter_word)
    monkeypatch.setattr(normalizer_module, "Text", lambda **kwargs: kwargs)
    result = norm.normalize("aＡ")
    assert result == {"text": "aＡ", "normalized_text": "aA",
                      "alter_words": [{"text": "Ａ", "normalized_text": "A", "offset": 1}]}
    assert made == result["alter_words"]


def test_alter_word_init_replaced_on_the_class(norm, monkeypatch):
    seen = []
    original = AlterWord.__init__

    def init(self, text, normalized_text, offset):
        seen.append(offset)
        original(self, text, normalized_text, offset)

    monkeypatch.setattr(AlterWord, "__init__", init)
    norm.normalize("aＡ漢Ｂ")
    assert seen == [1, 2, 3]


def test_alter_word_subclass_as_global(norm, monkeypatch):
    class Sub(AlterWord):
        pass

    monkeypatch.setattr(normalizer_module, "AlterWord", Sub)
    assert [type(w) for w in norm.normalize("ＡＢ").alter_words] == [Sub, Sub]


# ---- flags ----------------------------------------------------------------------------


class CountingFlag:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.value


def test_flags_read_per_character_and_conversion_flag_once(norm):
    q2b, replace, to_zhs = CountingFlag(True), CountingFlag(False), CountingFlag(True)
    result = norm.normalize("漢Ａ\x01", q2b, replace, to_zhs)
    assert (q2b.calls, replace.calls, to_zhs.calls) == (3, 3, 1)
    assert result.normalized_text == "汉A\x01"


def test_flag_truth_error_propagates(norm):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    for args in [(Bad(),), (True, Bad()), (True, True, Bad())]:
        with pytest.raises(ZeroDivisionError):
            norm.normalize("a", *args)
    # The per-character flags are only read when there is a character.
    norm.normalize("", Bad(), Bad())


@pytest.mark.parametrize("flag", [None, 0, 0.0, "", (), [], {}])
def test_falsy_flag_values(norm, flag):
    assert norm.normalize("Ａ\x01", flag, flag, flag).normalized_text == "Ａ\x01"


# ---- conversion whose length differs -------------------------------------------------------


def test_longer_conversion_converts_each_character(norm):
    converter = LengthChanger({"甲": "abc", "乙": ""})
    norm.cc = converter
    result = norm.normalize("Ａ甲乙Ｂ\x01")
    assert converter.calls == ["Ａ甲乙Ｂ\x01", "Ａ", "甲", "乙", "Ｂ", "\x01"]
    # Offsets count input positions whatever the length of each converted form.
    assert summary(result) == ("AabcB ", [("Ａ", "A", 0), ("甲", "abc", 1), ("乙", "", 2), ("Ｂ", "B", 3),
                                         ("\x01", " ", 4)])
    assert summary(result) == reference(norm, "Ａ甲乙Ｂ\x01")


def test_shorter_conversion_visits_every_input_character(norm):
    norm.cc = LengthChanger({"乙": ""})
    assert summary(norm.normalize("乙Ａ")) == ("A", [("乙", "", 0), ("Ａ", "A", 1)])


def test_same_length_conversion_is_used_whole(norm):
    # A phrase-level converter: positions pair with the whole-text result.
    class Phrase:
        def convert(self, text):
            return text.replace("ab", "xy")

    norm.cc = Phrase()
    assert summary(norm.normalize("abＡ")) == ("xyA", [("a", "x", 0), ("b", "y", 1), ("Ａ", "A", 2)])


class Translating:
    """A converter of the same length: each character through a table."""

    def __init__(self, table):
        self.table = str.maketrans(table)

    def convert(self, text):
        return text.translate(self.table)


@pytest.mark.parametrize("filler", ["a", "é", "中", "\U0001F600"])
@pytest.mark.parametrize("converted", ["b", "ß", "文", "\U0001F601"])
def test_long_stretches_between_conversions(norm, filler, converted):
    # Long unchanged stretches, with changes on and around block boundaries.
    chars = list(filler * 1000)
    for position in (0, 31, 32, 63, 64, 65, 127, 128, 500, 998, 999):
        chars[position] = "x"
    chars[700] = "Ａ"  # a step changes it too
    text = "".join(chars)
    norm.cc = Translating({"x": converted})
    assert summary(norm.normalize(text)) == reference(norm, text)


def test_conversion_to_a_list_of_the_same_length(norm):
    class Listing:
        def convert(self, text):
            return ["<" + ch + ">" for ch in text]

    norm.cc = Listing()
    assert summary(norm.normalize("aＡ", is_replace=False)) == ("<a><A>", [("a", "<a>", 0), ("Ａ", "<A>", 1)])


def test_conversion_errors_propagate(norm):
    with pytest.raises(UnicodeEncodeError):
        norm.normalize("a\ud800")

    class Broken:
        def convert(self, text):
            raise LookupError(text)

    norm.cc = Broken()
    with pytest.raises(LookupError):
        norm.normalize("a")
    assert norm.normalize("a", is_to_zhs=False).normalized_text == "a"
    norm.cc = 5
    with pytest.raises(AttributeError, match="convert"):
        norm.normalize("a")
    del norm.cc
    with pytest.raises(AttributeError, match="cc"):
        norm.normalize("a")


# ---- functions that return something else than a str --------------------------------------------


def test_non_str_result_at_an_alteration(norm, monkeypatch):
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: 1)
    with pytest.raises(TypeError) as info:
        norm.normalize("a")
    assert str(info.value) == ARG_TYPE.format("normalized_text", "str", "int")


def test_non_str_result_equal_to_the_character(norm, monkeypatch):
    class Same:
        def __ne__(self, other):
            return False

    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: Same())
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "Same"\) to str'):
        norm.normalize("a")


def test_str_subclass_result(norm, monkeypatch):
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: StrSub(s))
    assert summary(norm.normalize("ab", is_to_zhs=False)) == ("ab", [])
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: StrSub(s + s))
    with pytest.raises(TypeError) as info:
        norm.normalize("a")
    assert str(info.value) == ARG_TYPE.format("normalized_text", "str", "StrSub")


def test_per_character_errors_propagate(monkeypatch):
    class Broken:
        def __contains__(self, item):
            raise LookupError(item)

    norm = Normalizer(Broken())
    with pytest.raises(LookupError) as info:
        norm.normalize("ab\x01c")
    assert info.value.args == ("\x01",)
    with pytest.raises(TypeError, match="NoneType"):
        Normalizer(None).normalize("\x01")
    assert Normalizer(None).normalize("漢Ａ").normalized_text == "汉A"

    def failing(s):
        raise ValueError(s)

    monkeypatch.setattr(normalizer_module, "Q2B", failing)
    with pytest.raises(ValueError):
        Normalizer([]).normalize("a")


# ---- against the reference ---------------------------------------------------------------

CONTROLS = [chr(cp) for cp in (0, 1, 9, 10, 0x7F, 0x85, 0x200B, 0xFEFF, 0xE0001)]
alphabet = st.one_of(
    st.characters(),
    st.sampled_from(CONTROLS),
    st.sampled_from(TRADITIONAL),
    st.characters(min_codepoint=0xFF00, max_codepoint=0xFF60),
    st.just("\u3000"),
).filter(lambda ch: unicodedata.category(ch) != "Cs")  # OpenCC refuses lone surrogates
flags = st.sampled_from([True, False, None, 1])
valid_sets = st.lists(st.sampled_from(CONTROLS + ["a"]), max_size=3)


class Members:
    """A validChrList answered by Python code."""

    def __init__(self, items):
        self.items = set(items)

    def __contains__(self, item):
        return item in self.items


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet=alphabet, max_size=40), valid=valid_sets, is_q2b=flags, is_replace=flags,
       is_to_zhs=flags)
def test_against_reference(text, valid, is_q2b, is_replace, is_to_zhs):
    norm = Normalizer(valid)
    expected = reference(norm, text, is_q2b, is_replace, is_to_zhs)
    assert summary(norm.normalize(text, is_q2b, is_replace, is_to_zhs)) == expected
    for other in (set(valid), tuple(valid), Members(valid)):
        assert summary(Normalizer(other).normalize(text, is_q2b, is_replace, is_to_zhs)) == expected
    # The same through Python-level replacements of both functions.
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(normalizer_module, "Q2B", lambda s: Q2B(s))
        patch.setattr(normalizer_module, "replace_ctrl_char", lambda s, v: replace_ctrl_char(s, v))
        assert summary(norm.normalize(text, is_q2b, is_replace, is_to_zhs)) == expected


def test_long_text_in_each_storage(norm):
    for filler in ["a", "é", "中", "\U0001F600"]:
        text = (filler * 50 + MIXED) * 20
        assert summary(norm.normalize(text)) == reference(norm, text)


@pytest.mark.parametrize("text, expected", [
    ("ＡＢＣ", "ABC"),  # read as two-byte characters, all ASCII in the end
    ("é\u3000", "é "),
    ("Ａ\U0001F600", "A\U0001F600"),
    ("\u3000" * 3, "   "),
])
def test_result_narrower_than_the_text(norm, text, expected):
    result = norm.normalize(text, is_to_zhs=False).normalized_text
    # Equal strs of different storage compare unequal, so this checks the storage too.
    assert result == expected and type(result) is str
    assert sys.getsizeof(result) == sys.getsizeof("".join(list(expected)))


@pytest.mark.parametrize("text, mapping, expected", [
    ("abc", {"b": "中"}, "a中c"),
    ("ab", {"b": "\U0001F600"}, "a\U0001F600"),
    ("中文", {"文": "\U0001F600"}, "中\U0001F600"),
    ("é中", {"中": "é"}, "éé"),
])
def test_result_wider_than_the_text(norm, monkeypatch, text, mapping, expected):
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: mapping.get(s, Q2B(s)))
    result = norm.normalize(text, is_to_zhs=False).normalized_text
    assert result == expected
    assert sys.getsizeof(result) == sys.getsizeof("".join(list(expected)))


def test_python_functions_see_each_character(norm, python_functions):
    text = "漢\x00Ａ"
    assert summary(norm.normalize(text)) == reference(norm, text)
    calls = [c for c in python_functions if c[0] == "replace_ctrl_char"]
    assert calls == [("replace_ctrl_char", "汉"), ("replace_ctrl_char", "\x00"), ("replace_ctrl_char", "Ａ")] * 2


# ---- resources ------------------------------------------------------------------------------


@pytest.mark.leaks
def test_no_memory_growth():
    norm = Normalizer(["\t"])
    bad = Normalizer(None)
    text = MIXED * 20
    calls = [
        lambda: norm.normalize(text),
        lambda: norm.normalize(text, is_to_zhs=False),
        lambda: bad.normalize(text),  # fails at the first control character
        lambda: norm.normalize(None),
        lambda: AlterWord("a", "b", True),
        lambda: Text("a", "b", ()),
        lambda: norm.normalize(text).to_json(),
        lambda: str(AlterWord("a", "b", 1)),
    ]
    assert memory_growth(call_all(calls, TypeError), 300, warmup=30) < 64 * 1024


@pytest.mark.leaks
def test_no_memory_growth_through_python_paths(monkeypatch):
    norm = Normalizer(["\t"])
    norm.cc = LengthChanger({"甲": "ab"})
    norm.cc.calls = None  # nothing kept between rounds
    monkeypatch.setattr(normalizer_module, "Q2B", lambda s: Q2B(s))
    text = "甲" + MIXED * 5
    calls = [lambda: norm.normalize(text), lambda: norm.normalize(text + "\ud800", is_to_zhs=False)]
    assert memory_growth(call_all(calls), 200, warmup=20) < 64 * 1024


def test_reference_counts_unchanged(norm):
    text = "".join([MIXED, "!"])
    valid = norm.validChrList
    before = sys.getrefcount(text), sys.getrefcount(valid)
    for _ in range(50):
        norm.normalize(text)
    assert (sys.getrefcount(text), sys.getrefcount(valid)) == before


def test_capsule_published():
    from qanto.nlp.common import _chars

    assert type(_chars._C_API).__name__ == "PyCapsule"
    assert common.Q2B is _chars.Q2B


# ---- the engine, alone -------------------------------------------------------------------


def test_engine_against_the_plain_loop(tmp_path):
    """The C++ program walks texts of every pair of storage widths against the
    plain loop, with a binding that declines, leaves positions to its general
    way and fails where the Python tests cannot make it; it is compiled here
    without the interpreter's include path, as the build compiles the engine."""
    run_engine_test(tmp_path, "normalizer_engine_test", SOURCES, "normalizer_engine.cpp")
