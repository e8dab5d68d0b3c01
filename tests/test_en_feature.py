"""Tests of the English Word and FeatureSet records and their JSON forms."""
import collections
import copy
import inspect
import pickle
import sys
import types
import typing

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.nlp.common.feature.feature as base
import qanto.nlp.common.feature.lang.en.feature as en
from qanto.nlp.common.feature.lang.en.feature import Entity, FeatureSet, Sentence, Word
from subclasses import StrSub, IntSub, ListSub

BASE_ATTRS = ["id", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent", "relation"]
WORD_KEYS = BASE_ATTRS + ["mask", "lemma"]
FEATURE_SET_KEYS = ["nes", "words", "sentences", "text"]
INIT_PARAMS = ["id_", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent", "relation", "mask",
               "lemma"]


def full_word():
    return Word(3, "runs", 10, 4, "VBZ", 1, 0, 2, "ROOT", False, "run")


def full_entity():
    entity = Entity(0, "Paris", "LOC", 4, 5)
    entity.sentence_id = 0
    entity.clause_id = 1
    return entity


def full_sentence():
    clauses = [base.Clause(id_=0, tense="done", offset=0, length=2, text="He runs")]
    return Sentence(id_=0, offset=0, length=2, text="He runs", clauses=clauses)


def full_feature_set():
    words = [Word(0, "He", 0, 2, "PRP", 0, 0, 1, "nsubj", None, "he"), full_word()]
    return FeatureSet(words, [full_entity()], [full_sentence()], "He runs")


def type_error(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# ---- module and class surface ---------------------------------------------------------


def test_module_namespace():
    assert en.CN_WORD is base.Word and en.CN_FeatureSet is base.FeatureSet
    assert en.Entity is base.Entity and en.Sentence is base.Sentence
    assert en.List is typing.List and en.Dict is typing.Dict
    assert issubclass(Word, base.Word) and Word is not base.Word
    assert issubclass(FeatureSet, base.FeatureSet) and FeatureSet is not base.FeatureSet
    for cls in (Word, FeatureSet):
        assert cls.__module__ == "qanto.nlp.common.feature.lang.en.feature"
        assert cls.__doc__ is None


def test_signatures_defaults_and_annotations():
    init = inspect.signature(Word.__init__)
    assert list(init.parameters) == ["self"] + INIT_PARAMS
    assert [p.default for p in list(init.parameters.values())[5:]] == ["", None, None, None, None, None, None]
    assert Word.__init__.__annotations__ == {
        "id_": "int", "text": "str", "offset": "int", "length": "int", "pos": "str", "sentence_id": "int",
        "clause_id": "int", "parent": "int", "relation": "str", "mask": "bool", "lemma": "str"}
    assert inspect.signature(Word.from_json).parameters.keys() == {"json"}
    assert Word.from_json.__annotations__ == {"json": "Dict"}

    fs_init = inspect.signature(FeatureSet.__init__)
    assert list(fs_init.parameters) == ["self", "words", "nes", "sentences", "text"]
    assert all(p.default is None for p in list(fs_init.parameters.values())[1:])
    assert FeatureSet.__init__.__annotations__ == {
        "words": "List[Word]", "nes": "List[Entity]", "sentences": "List[Sentence]", "text": "str"}
    assert FeatureSet.to_json.__annotations__ == {"return": "Dict"}
    assert FeatureSet.from_json.__annotations__ == {"feature_set_json": "Dict"}


def test_docstrings():
    assert FeatureSet.to_json.__doc__ == " 转为json dict返回\n\n        :returns: json数据\n        :rtype: dict\n        "
    assert FeatureSet.from_json.__doc__ == (" 从json结果实例化\n\n        :param json: json对象\n"
                                            "        :returns: FeatureSet实例\n        :rtype: FeatureSet\n        ")
    for method in (Word.__init__, Word.__eq__, Word.__str__, Word.to_json, Word.from_json, FeatureSet.__init__,
                   FeatureSet.__str__):
        assert method.__doc__ is None


def test_words_are_unhashable():
    assert Word.__hash__ is None
    with pytest.raises(TypeError, match=r"unhashable type: 'Word'"):
        hash(full_word())
    with pytest.raises(TypeError, match="unhashable"):
        {full_word()}


# ---- Word construction -------------------------------------------------------------


def test_word_from_the_four_required_arguments():
    word = Word(1, "word", 0, 4)
    assert vars(word) == {"id": 1, "text": "word", "offset": 0, "length": 4, "pos": "", "sentence_id": None,
                          "clause_id": None, "parent": None, "relation": None, "mask": None, "lemma": None}
    json = word.to_json()
    assert list(json) == WORD_KEYS and json["id"] == 1


@pytest.mark.parametrize(
    "build",
    [
        lambda: Word(3, "runs", 10, 4, "VBZ", 1, 0, 2, "ROOT", False, "run"),
        lambda: Word(lemma="run", mask=False, relation="ROOT", parent=2, clause_id=0, sentence_id=1, pos="VBZ",
                     length=4, offset=10, text="runs", id_=3),
        lambda: Word(3, "runs", 10, 4, "VBZ", 1, lemma="run", relation="ROOT", parent=2, clause_id=0, mask=False),
    ],
)
def test_word_stores_base_attributes_first_then_mask_and_lemma(build):
    word = build()
    assert list(vars(word).items()) == [("id", 3), ("text", "runs"), ("offset", 10), ("length", 4), ("pos", "VBZ"),
                                        ("sentence_id", 1), ("clause_id", 0), ("parent", 2), ("relation", "ROOT"),
                                        ("mask", False), ("lemma", "run")]


@pytest.mark.parametrize("mask", ["masked", 0, 1.5, [1], True, None])
def test_mask_takes_any_value_unchanged(mask):
    assert Word(1, "a", 0, 1, mask=mask).mask is mask


def test_values_are_stored_unconverted():
    text, big = "t" * 50, 10 ** 30
    word = Word(big, text, -1, 0)
    assert word.text is text and word.id is big


@pytest.mark.parametrize(
    "kwargs, param, expected, got",
    [
        ({"id_": True}, "id_", "int", "bool"),
        ({"id_": 1.0}, "id_", "int", "float"),
        ({"id_": IntSub(1)}, "id_", "int", "IntSub"),
        ({"text": None}, "text", "str", "NoneType"),
        ({"text": StrSub("a")}, "text", "str", "StrSub"),
        ({"text": b"a"}, "text", "str", "bytes"),
        ({"offset": "0"}, "offset", "int", "str"),
        ({"length": False}, "length", "int", "bool"),
        ({"pos": None}, "pos", "str", "NoneType"),
        ({"pos": 1}, "pos", "str", "int"),
        ({"sentence_id": True}, "sentence_id", "int", "bool"),
        ({"clause_id": 1.5}, "clause_id", "int", "float"),
        ({"parent": "2"}, "parent", "int", "str"),
        ({"relation": 1}, "relation", "str", "int"),
        ({"lemma": StrSub("x")}, "lemma", "str", "StrSub"),
        # the first failure in parameter order is the one reported
        ({"lemma": 1, "id_": None, "pos": None}, "id_", "int", "NoneType"),
        ({"lemma": 1, "relation": 2}, "relation", "str", "int"),
    ],
)
def test_word_argument_types_are_exact(kwargs, param, expected, got):
    arguments = {"id_": 1, "text": "a", "offset": 0, "length": 1, **kwargs}
    with pytest.raises(TypeError) as info:
        Word(**arguments)
    assert str(info.value) == type_error(param, expected, got)


def test_failed_check_stores_nothing():
    word = Word(1, "a", 0, 1)
    before = dict(vars(word))
    with pytest.raises(TypeError):
        Word.__init__(word, 2, "b", 1, 1, lemma=5)
    assert vars(word) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Word(), "__init__() takes at least 5 positional arguments (1 given)"),
        (lambda: Word(1, "a", 0), "__init__() takes at least 5 positional arguments (4 given)"),
        (lambda: Word(*range(12)), "__init__() takes at most 12 positional arguments (13 given)"),
        (lambda: Word(1, "a", 0, 1, id_=2), "__init__() got multiple values for keyword argument 'id_'"),
        (lambda: Word(1, "a", 0, 1, masked=True), "__init__() got an unexpected keyword argument 'masked'"),
        (lambda: FeatureSet([], [], [], "", 1), "__init__() takes at most 5 positional arguments (6 given)"),
        (lambda: Word.from_json(), "from_json() takes exactly 2 positional arguments (1 given)"),
        (lambda: FeatureSet.from_json({}, {}), "from_json() takes exactly 2 positional arguments (3 given)"),
        (lambda: FeatureSet().to_json(1), "to_json() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_word_calls_the_base_initialiser_with_nine_positional_arguments(monkeypatch):
    calls = []

    def recording_init(self, *args, **kwargs):
        calls.append((args, kwargs))
        self.id = args[0]

    monkeypatch.setattr(base.Word, "__init__", recording_init)
    word = Word(1, "a", 0, 1, lemma="a", relation="dep")
    assert calls == [((1, "a", 0, 1, "", None, None, None, "dep"), {})]
    assert vars(word) == {"id": 1, "mask": None, "lemma": "a"}


def test_subclass_with_its_own_init():
    class Tagged(Word):
        def __init__(self, *args, tag=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

    word = Tagged(1, "a", 0, 1, lemma="a", tag="x")
    assert type(word) is Tagged and list(vars(word)) == WORD_KEYS + ["tag"]


# ---- Word equality and text form -------------------------------------------------


def test_equality_ignores_assignment_order_and_class():
    reordered = Word.__new__(Word)
    for name, value in reversed(list(vars(full_word()).items())):
        setattr(reordered, name, value)
    assert reordered == full_word() and not reordered != full_word()
    assert full_word() == types.SimpleNamespace(**vars(full_word()))
    # a base word lacks mask and lemma until they are added
    plain = base.Word(3, "runs", 10, 4, "VBZ", 1, 0, 2, "ROOT")
    assert full_word() != plain
    plain.mask, plain.lemma = False, "run"
    assert full_word() == plain


@pytest.mark.parametrize("name", WORD_KEYS)
def test_changing_any_attribute_breaks_equality(name):
    changed = full_word()
    setattr(changed, name, "changed")
    assert changed != full_word() and not changed == full_word()
    added = full_word()
    added.extra = None
    assert added != full_word()


@pytest.mark.parametrize("other", [None, 0, "runs", 1.5, object(), (1,)])
def test_equality_with_objects_without_attribute_dict(other):
    word = full_word()
    assert (word == other) is False
    assert (word != other) is True
    assert word.__eq__(other) is NotImplemented
    assert word in [other, full_word()]
    assert word not in [other]


def test_equality_errors_other_than_missing_dict_propagate():
    class Broken:
        @property
        def __dict__(self):
            raise RuntimeError("no dict today")

    with pytest.raises(RuntimeError, match="no dict today"):
        full_word() == Broken()


def test_str_is_the_text_of_the_attribute_dict():
    word = full_word()
    assert str(word) == ("{'id': 3, 'text': 'runs', 'offset': 10, 'length': 4, 'pos': 'VBZ', 'sentence_id': 1, "
                         "'clause_id': 0, 'parent': 2, 'relation': 'ROOT', 'mask': False, 'lemma': 'run'}")
    word.text = "ran"
    word.note = [word.lemma]
    assert str(word) == str(vars(word))
    assert repr(word).startswith("Word(id=3, text='ran'")


# ---- Word JSON form ------------------------------------------------------------------


def test_to_json_maps_the_attribute_objects_themselves():
    word = full_word()
    word.mask = mask = ["a"]
    word.extra = 1
    json = word.to_json()
    assert list(json) == WORD_KEYS
    assert all(json[key] is getattr(word, key) for key in WORD_KEYS)
    assert json["mask"] is mask
    json2 = word.to_json()
    assert json2 == json and json2 is not json


def test_to_json_of_any_object_with_the_attributes():
    other = types.SimpleNamespace(**{key: key for key in reversed(WORD_KEYS)})
    assert list(Word.to_json(other).items()) == [(key, key) for key in WORD_KEYS]


def test_to_json_missing_attribute():
    word = full_word()
    del word.lemma
    with pytest.raises(AttributeError, match="lemma"):
        word.to_json()
    with pytest.raises(AttributeError, match="mask"):
        Word.to_json(base.Word(1, "a", 0, 1))


def test_to_json_keeps_its_key_order_whatever_the_attribute_order():
    word = full_word()
    expected = word.to_json()
    del word.id
    word.id = 3  # now the last attribute
    assert list(vars(word))[-1] == "id"
    json = word.to_json()
    assert list(json.items()) == list(expected.items())


def test_to_json_reads_through_class_descriptors_and_attribute_hooks():
    class Shouting(Word):
        @property
        def text(self):
            return self.__dict__["text"].upper()

        @text.setter
        def text(self, value):
            self.__dict__["text"] = value

    class Hooked(Word):
        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            return "hooked" if name == "lemma" else value

    assert Shouting(1, "run", 0, 3).to_json()["text"] == "RUN"
    assert Hooked(1, "run", 0, 3, lemma="run").to_json()["lemma"] == "hooked"


def test_to_json_sees_a_descriptor_added_after_earlier_calls():
    class Late(Word):
        pass

    word = Late(1, "run", 0, 3, lemma="run")
    assert word.to_json()["lemma"] == "run"
    Late.lemma = property(lambda self: "late")
    assert word.to_json()["lemma"] == "late"
    del Late.lemma
    assert word.to_json()["lemma"] == "run"
    plain = full_word()
    assert plain.to_json()["pos"] == "VBZ"
    Word.pos = property(lambda self: "patched")  # on a base class too
    try:
        assert word.to_json()["pos"] == "patched" and plain.to_json()["pos"] == "patched"
    finally:
        del Word.pos
    assert full_word().to_json()["pos"] == "VBZ"


@pytest.mark.parametrize(
    "make_json",
    [
        lambda word: dict(reversed(list(word.to_json().items()))),
        # keys that are equal strings but not the same objects
        lambda word: {"".join(list(key)): value for key, value in word.to_json().items()},
        lambda word: {**word.to_json(), "extra": 1},
    ],
)
def test_from_json_reads_keys_whatever_their_order_and_identity(make_json):
    word = full_word()
    rebuilt = Word.from_json(make_json(word))
    assert list(vars(rebuilt).items()) == list(vars(word).items())


def test_from_json_with_the_required_keys_only():
    word = Word.from_json({"id": 1, "text": "word", "offset": 0, "length": 4})
    assert type(word) is Word and vars(word) == vars(Word(1, "word", 0, 4))


def test_from_json_present_none_is_not_the_default():
    json = {"id": 1, "text": "a", "offset": 0, "length": 1, "lemma": None, "mask": None, "relation": None}
    assert vars(Word.from_json(json)) == vars(Word(1, "a", 0, 1))
    with pytest.raises(TypeError) as info:
        Word.from_json({**json, "pos": None})
    assert str(info.value) == type_error("pos", "str", "NoneType")


@pytest.mark.parametrize(
    "json, missing",
    [
        ({"id": 1, "text": "a", "offset": 0}, "length"),
        ({"text": "a", "offset": 0, "length": 1}, "id"),
        ({"length": 1, "offset": 0}, "id"),
        ({"id": 1, "length": 1, "pos": None}, "text"),  # missing keys come before the constructor's checks
        ({"id": 1, "text": "a", "length": 1, "lemma": "x"}, "offset"),
        ({}, "id"),
    ],
)
def test_from_json_missing_required_key(json, missing):
    with pytest.raises(KeyError) as info:
        Word.from_json(json)
    assert info.value.args == (missing,)


@pytest.mark.parametrize(
    "json, param, expected, got",
    [
        ({"id": "1", "text": "a", "offset": 0, "length": 1}, "id_", "int", "str"),
        ({"id": 1.0, "text": "a", "offset": 0, "length": 1}, "id_", "int", "float"),
        ({"id": 1, "text": "a", "offset": 0, "length": 1, "sentence_id": "0"}, "sentence_id", "int", "str"),
        ({"id": 1, "text": "a", "offset": 0, "length": 1, "lemma": 5}, "lemma", "str", "int"),
    ],
)
def test_from_json_values_meet_the_constructor_checks(json, param, expected, got):
    with pytest.raises(TypeError) as info:
        Word.from_json(json)
    assert str(info.value) == type_error(param, expected, got)


@pytest.mark.parametrize(
    "value, got",
    [(collections.OrderedDict(id=1, text="a", offset=0, length=1), "collections.OrderedDict"), (None, "NoneType"),
     ([("id", 1)], "list")],
)
def test_word_from_json_takes_exactly_a_dict(value, got):
    with pytest.raises(TypeError) as info:
        Word.from_json(value)
    assert str(info.value) == type_error("json", "dict", got)


def test_from_json_ignores_unknown_keys_and_keeps_values_unchanged():
    lemma, mask = "run", object()
    json = {**full_word().to_json(), "lemma": lemma, "mask": mask, "extra": 1}
    word = Word.from_json(json)
    assert word.lemma is lemma and word.mask is mask and not hasattr(word, "extra")


def test_from_json_calls_the_class_by_keyword():
    calls = []

    class KeywordWord(Word):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    word = KeywordWord.from_json(full_word().to_json())
    assert type(word) is KeywordWord and word == full_word()
    assert calls == [{"id_": 3, "text": "runs", "offset": 10, "length": 4, "pos": "VBZ", "sentence_id": 1,
                      "clause_id": 0, "parent": 2, "relation": "ROOT", "mask": False, "lemma": "run"}]


def test_from_json_calls_a_replaced_initialiser_by_keyword(monkeypatch):
    calls = []
    original, expected = Word.__init__, full_word()
    json = expected.to_json()
    assert Word.from_json(json) == expected  # the class as defined first

    def recording_init(self, **kwargs):
        calls.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(Word, "__init__", recording_init)
    assert Word.from_json(json) == expected and list(calls[0]) == INIT_PARAMS
    monkeypatch.undo()
    assert Word.from_json(json) == expected and len(calls) == 1


# ---- FeatureSet ----------------------------------------------------------------------


def test_empty_feature_set():
    feature_set = FeatureSet()
    assert vars(feature_set) == {"words": None, "nes": None, "sentences": None, "text": None}
    json = feature_set.to_json()
    assert list(json.items()) == [("nes", None), ("words", None), ("sentences", None), ("text", None)]
    assert str(feature_set) == str(json)


def test_feature_set_stores_arguments_unchanged():
    words, nes, sentences, text = [full_word()], [], [full_sentence()], "runs"
    feature_set = FeatureSet(words, nes, sentences, text)
    assert list(vars(feature_set)) == ["words", "nes", "sentences", "text"]
    assert (feature_set.words, feature_set.nes, feature_set.sentences, feature_set.text) == (words, nes, sentences,
                                                                                             text)
    assert feature_set.words is words and feature_set.nes is nes and feature_set.sentences is sentences


@pytest.mark.parametrize(
    "kwargs, param, expected, got",
    [
        ({"words": (full_word(),)}, "words", "list", "tuple"),
        ({"words": ListSub()}, "words", "list", "ListSub"),
        ({"nes": {}}, "nes", "list", "dict"),
        ({"sentences": ()}, "sentences", "list", "tuple"),
        ({"text": 1}, "text", "str", "int"),
        ({"text": StrSub("a")}, "text", "str", "StrSub"),
        ({"text": 1, "words": ()}, "words", "list", "tuple"),
    ],
)
def test_feature_set_argument_types_are_exact(kwargs, param, expected, got):
    with pytest.raises(TypeError) as info:
        FeatureSet(**kwargs)
    assert str(info.value) == type_error(param, expected, got)


def test_feature_set_calls_the_base_initialiser_with_words_and_nes(monkeypatch):
    calls = []

    def recording_init(self, *args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(base.FeatureSet, "__init__", recording_init)
    words, nes = [], [full_entity()]
    feature_set = FeatureSet(words, nes, text="t")
    assert calls == [((words, nes), {})] and calls[0][0][0] is words
    assert vars(feature_set) == {"sentences": None, "text": "t"}


def test_feature_set_to_json():
    feature_set = full_feature_set()
    json = feature_set.to_json()
    assert list(json) == FEATURE_SET_KEYS
    assert json["words"] == [word.to_json() for word in feature_set.words]
    assert json["nes"] == [Entity.to_json(entity) for entity in feature_set.nes]
    assert json["sentences"] == [sentence.to_json() for sentence in feature_set.sentences]
    assert json["text"] is feature_set.text
    assert str(feature_set) == str(json)


def test_feature_set_str_builds_the_mapping_itself():
    class OwnJson(FeatureSet):
        def to_json(self):
            return "replaced"

    feature_set = OwnJson([full_word()], None, None, "runs")
    assert str(feature_set) == str(FeatureSet.to_json(feature_set))
    assert str(feature_set).startswith("{'nes': None, 'words': [{'id': 3,")


def test_feature_set_to_json_reads_attributes_now_and_keeps_empty_lists():
    feature_set = FeatureSet([], [])
    feature_set.sentences = []
    feature_set.text = text = object()
    json = feature_set.to_json()
    assert json == {"nes": [], "words": [], "sentences": [], "text": text} and json["text"] is text
    feature_set.words = (full_word(),)  # any iterable, once assigned
    assert feature_set.to_json()["words"] == [full_word().to_json()]


def test_feature_set_to_json_converts_each_element_by_the_right_conversion():
    class OwnJson(Word):
        def to_json(self):
            return "own"

    class LoudEntity(Entity):
        def to_json(self):
            return "loud"

    sentence = types.SimpleNamespace(to_json=lambda: "sentence")
    feature_set = FeatureSet([OwnJson(1, "a", 0, 1)], [LoudEntity(0, "a", "T", 0, 1)], [sentence])
    json = feature_set.to_json()
    # words and entities by the classes' conversions, sentences by their own
    assert json["words"] == [OwnJson(1, "a", 0, 1).__dict__]
    assert json["nes"] == [Entity.to_json(LoudEntity(0, "a", "T", 0, 1))]
    assert json["sentences"] == ["sentence"]


def test_feature_set_to_json_follows_replaced_conversions(monkeypatch):
    monkeypatch.setattr(Word, "to_json", lambda word: word.text.upper())
    monkeypatch.setattr(Entity, "to_json", lambda entity: entity.type)
    feature_set = full_feature_set()
    assert feature_set.to_json()["words"] == ["HE", "RUNS"]
    assert feature_set.to_json()["nes"] == ["LOC"]
    monkeypatch.setattr(en, "Word", types.SimpleNamespace(to_json=lambda word: len(word.text)))
    assert str(feature_set).startswith("{'nes': ['LOC'], 'words': [2, 4]")


def test_feature_set_to_json_survives_a_conversion_that_changes_the_list(monkeypatch):
    feature_set = FeatureSet([full_word() for _ in range(4)])

    def clearing_to_json(word):
        feature_set.words.clear()
        return word.id

    monkeypatch.setattr(Word, "to_json", clearing_to_json)
    assert feature_set.to_json()["words"] == [3]


@pytest.mark.parametrize(
    "words, nes, sentences, error",
    [
        ([base.Word(1, "a", 0, 1)], None, None, AttributeError),  # a base word lacks mask and lemma
        ([full_word(), 5], None, None, AttributeError),
        (None, [types.SimpleNamespace(id=0)], None, AttributeError),
        (None, None, [object()], AttributeError),
        (5, None, None, TypeError),
    ],
)
def test_feature_set_to_json_errors(words, nes, sentences, error):
    feature_set = FeatureSet()
    feature_set.words, feature_set.nes, feature_set.sentences = words, nes, sentences
    with pytest.raises(error):
        feature_set.to_json()
    with pytest.raises(error):
        str(feature_set)


def test_feature_set_from_json_empty_and_partial():
    empty = FeatureSet.from_json({})
    assert type(empty) is FeatureSet and vars(empty) == vars(FeatureSet())
    with_none = FeatureSet.from_json({"words": None, "nes": None, "sentences": None, "text": None, "x": 1})
    assert vars(with_none) == vars(FeatureSet())
    words_only = FeatureSet.from_json({"words": []})
    assert words_only.words == [] and words_only.nes is None and words_only.text is None


def test_feature_set_from_json_converts_each_element():
    json = full_feature_set().to_json()
    feature_set = FeatureSet.from_json(json)
    assert [type(word) for word in feature_set.words] == [Word, Word]
    assert type(feature_set.nes[0]) is Entity and type(feature_set.sentences[0]) is Sentence
    assert type(feature_set.sentences[0].clauses[0]) is base.Clause
    # any iterable is walked as iteration gives it
    from_tuple = FeatureSet.from_json({"words": tuple(json["words"]), "nes": iter(json["nes"])})
    assert from_tuple.words == feature_set.words and from_tuple.nes == feature_set.nes


@pytest.mark.parametrize(
    "json, error, message",
    [
        ({"text": 1}, TypeError, type_error("text", "str", "int")),
        ({"words": "ab"}, TypeError, type_error("json", "dict", "str")),
        ({"words": [collections.OrderedDict()]}, TypeError, type_error("json", "dict", "collections.OrderedDict")),
        ({"words": [{"id": 1, "text": "a", "offset": 0}]}, KeyError, "'length'"),
        ({"words": 5}, TypeError, "'int' object is not iterable"),
        ({"nes": [{"id": 0}]}, KeyError, None),
        ({"sentences": [None]}, TypeError, None),
    ],
)
def test_feature_set_from_json_errors(json, error, message):
    with pytest.raises(error) as info:
        FeatureSet.from_json(json)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("value, got", [(collections.OrderedDict(), "collections.OrderedDict"), (None, "NoneType"), ([], "list")])
def test_feature_set_from_json_takes_exactly_a_dict(value, got):
    with pytest.raises(TypeError) as info:
        FeatureSet.from_json(value)
    assert str(info.value) == type_error("feature_set_json", "dict", got)


def test_feature_set_from_json_calls_the_class_by_keyword_and_follows_replaced_conversions(monkeypatch):
    calls = []

    class KeywordSet(FeatureSet):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(Word, "from_json", classmethod(lambda cls, json: json["text"]))
    monkeypatch.setattr(Entity, "from_json", classmethod(lambda cls, json: json["type"]))
    feature_set = KeywordSet.from_json(full_feature_set().to_json())
    assert type(feature_set) is KeywordSet
    assert calls == [{"words": ["He", "runs"], "nes": ["LOC"], "sentences": [full_sentence()], "text": "He runs"}]


def test_conversions_are_looked_up_only_when_an_element_needs_them(monkeypatch):
    monkeypatch.delattr(en, "Word")
    monkeypatch.delattr(en, "Entity")
    assert vars(FeatureSet.from_json({"text": "a", "nes": None})) == vars(FeatureSet(text="a"))
    assert FeatureSet.from_json({"words": [], "nes": []}).words == []
    assert FeatureSet([], []).to_json()["nes"] == []
    with pytest.raises(NameError, match="'Word'"):
        FeatureSet.from_json({"words": [{}]})
    with pytest.raises(NameError, match="'Entity'"):
        FeatureSet([], [full_entity()]).to_json()


def test_word_subclass_bound_as_word_builds_the_words(monkeypatch):
    class Tagged(Word):
        pass

    monkeypatch.setattr(en, "Word", Tagged)
    feature_set = FeatureSet.from_json({"words": [full_word().to_json()]})
    assert type(feature_set.words[0]) is Tagged


# ---- round trips -----------------------------------------------------------------------

ints = st.integers(min_value=-(2 ** 70), max_value=2 ** 70)
texts = st.text(max_size=12)
optional_ints = st.none() | ints
optional_texts = st.none() | texts
masks = st.none() | st.booleans() | texts | ints | st.lists(ints, max_size=3)


@st.composite
def words(draw):
    return Word(draw(ints), draw(texts), draw(ints), draw(ints), draw(texts), draw(optional_ints),
                draw(optional_ints), draw(optional_ints), draw(optional_texts), draw(masks), draw(optional_texts))


@st.composite
def entities(draw):
    entity = Entity(draw(ints), draw(texts), draw(texts), draw(ints), draw(ints))
    entity.sentence_id, entity.clause_id = draw(optional_ints), draw(optional_ints)
    return entity


@st.composite
def clauses(draw):
    return base.Clause(id_=draw(ints), tense="done", offset=draw(ints), length=draw(ints), text=draw(texts))


@st.composite
def sentences(draw):
    return Sentence(id_=draw(ints), offset=draw(ints), length=draw(ints), text=draw(texts),
                    clauses=draw(st.lists(clauses(), max_size=3)))


def optional_list(elements):
    return st.none() | st.lists(elements, max_size=5)


@st.composite
def feature_sets(draw):
    return FeatureSet(draw(optional_list(words())), draw(optional_list(entities())),
                      draw(optional_list(sentences())), draw(optional_texts))


@settings(max_examples=200, deadline=None)
@given(words())
def test_word_round_trip(word):
    rebuilt = Word.from_json(word.to_json())
    assert type(rebuilt) is Word
    assert list(vars(rebuilt).items()) == list(vars(word).items())
    assert rebuilt == word and str(rebuilt) == str(word)


@settings(max_examples=100, deadline=None)
@given(feature_sets())
def test_feature_set_round_trip(feature_set):
    json = feature_set.to_json()
    rebuilt = FeatureSet.from_json(json)
    assert type(rebuilt) is FeatureSet
    assert rebuilt == feature_set
    assert rebuilt.to_json() == json and str(rebuilt) == str(feature_set)


@settings(max_examples=50, deadline=None)
@given(feature_sets(), st.integers(min_value=0, max_value=pickle.HIGHEST_PROTOCOL))
def test_pickle_and_deepcopy_round_trip(feature_set, protocol):
    for copied in (pickle.loads(pickle.dumps(feature_set, protocol)), copy.deepcopy(feature_set)):
        assert type(copied) is FeatureSet and copied == feature_set
        if feature_set.words:
            assert type(copied.words[0]) is Word and copied.words[0] is not feature_set.words[0]
            assert list(vars(copied.words[0])) == WORD_KEYS


# ---- memory ------------------------------------------------------------------------------


def _bad_calls():
    json = full_feature_set().to_json()
    broken = FeatureSet([base.Word(1, "a", 0, 1)])
    return [
        lambda: Word(True, "a", 0, 1),
        lambda: Word(1, "a", 0, 1, lemma=1),
        lambda: Word(1, "a", 0, 1, 2, 3),
        lambda: Word.from_json({"id": 1, "text": "a", "offset": 0}),
        lambda: Word.from_json({"id": "1", "text": "a", "offset": 0, "length": 1}),
        lambda: Word.from_json(collections.OrderedDict()),
        lambda: FeatureSet(()),
        lambda: FeatureSet.from_json({**json, "words": json["words"] + [{"id": 1}]}),
        lambda: FeatureSet.from_json({**json, "text": 1}),
        lambda: FeatureSet.from_json({**json, "sentences": [None]}),
        lambda: broken.to_json(),
        lambda: str(broken),
        lambda: full_word() == types.SimpleNamespace(__dict__=1),
    ]


@pytest.mark.leaks
def test_failing_calls_do_not_leak():
    assert memory_growth(call_all(_bad_calls()), 3000) < 64 * 1024


@pytest.mark.leaks
def test_successful_calls_do_not_leak():
    text, lemma = "word" * 5, ["lemma"]

    def run(times):
        for _ in range(times):
            word = Word(1, text, 0, 1, mask=lemma, lemma=text)
            feature_set = FeatureSet([word, full_word()], [full_entity()], [full_sentence()], text)
            json = feature_set.to_json()
            assert FeatureSet.from_json(json) == feature_set
            assert Word.from_json(word.to_json()) == word
            assert word != None  # noqa: E711
            str(feature_set)
            str(word)

    run(200)
    counts = sys.getrefcount(text), sys.getrefcount(lemma)
    assert memory_growth(run, 3000, warmup=100) < 64 * 1024
    assert (sys.getrefcount(text), sys.getrefcount(lemma)) == counts
