"""Tests of the base feature records Word, Entity, Clause, Sentence, FeatureSet."""
import collections
import copy
import pickle
import sys
import types

import pytest

from leakcheck import call_all, memory_growth

from qanto.nlp.common.feature.feature import Clause, Entity, FeatureSet, Sentence, Word, _json_line

WORD_ATTRS = ["id", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent", "relation"]
ENTITY_ATTRS = ["id", "text", "type", "offset", "length", "sentence_id", "clause_id"]
CLAUSE_ATTRS = ["id", "tense", "offset", "length", "text"]
SENTENCE_ATTRS = ["id", "offset", "length", "text", "clauses"]


def make_clause(id_=0, offset=0, length=2, text="你好"):
    return Clause(id_=id_, tense="done", offset=offset, length=length, text=text)


def make_sentence():
    clauses = [make_clause(0, 0, 2, "你好"), make_clause(1, 2, 1, "吗")]
    return Sentence(id_=3, offset=0, length=3, text="你好吗", clauses=clauses)


def full_word():
    return Word(7, "北京", 4, 2, "ns", 1, 2, 3, "ATT")


def full_entity():
    entity = Entity(0, "北京", "LOC", 4, 2)
    entity.sentence_id = 1
    entity.clause_id = 0
    return entity


# ---- construction -------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, expected",
    [
        (
            lambda: Word(id_=1, text="好", offset=0, length=1, pos="a"),
            [("id", 1), ("text", "好"), ("offset", 0), ("length", 1), ("pos", "a"),
             ("sentence_id", None), ("clause_id", None), ("parent", None), ("relation", None)],
        ),
        (
            lambda: Word(1, "好", 0, 1),
            [("id", 1), ("text", "好"), ("offset", 0), ("length", 1), ("pos", ""),
             ("sentence_id", None), ("clause_id", None), ("parent", None), ("relation", None)],
        ),
        (
            lambda: Word(1, "好", 0, 1, "a", 2, 3, 4, "SBV"),
            [("id", 1), ("text", "好"), ("offset", 0), ("length", 1), ("pos", "a"),
             ("sentence_id", 2), ("clause_id", 3), ("parent", 4), ("relation", "SBV")],
        ),
        (
            # keywords in another order still fill the attributes in parameter order
            lambda: Word(relation="r", parent=9, length=1, offset=0, text="t", id_=5),
            [("id", 5), ("text", "t"), ("offset", 0), ("length", 1), ("pos", ""),
             ("sentence_id", None), ("clause_id", None), ("parent", 9), ("relation", "r")],
        ),
        (
            lambda: Entity(0, "北京", "LOC", 4, 2),
            [("id", 0), ("text", "北京"), ("type", "LOC"), ("offset", 4), ("length", 2),
             ("sentence_id", None), ("clause_id", None)],
        ),
        (
            lambda: Clause(id_=0, tense="done", offset=2, length=3, text="abc"),
            [("id", 0), ("tense", "done"), ("offset", 2), ("length", 3), ("text", "abc")],
        ),
        (
            lambda: Sentence(id_=1, offset=2, length=3, text="abc", clauses=None),
            [("id", 1), ("offset", 2), ("length", 3), ("text", "abc"), ("clauses", None)],
        ),
        (lambda: FeatureSet(), [("words", None), ("nes", None)]),
        (lambda: FeatureSet([1], [2]), [("words", [1]), ("nes", [2])]),
        (lambda: FeatureSet(nes=[2]), [("words", None), ("nes", [2])]),
    ],
)
def test_constructor_stores_arguments_in_order(build, expected):
    record = build()
    assert list(vars(record).items()) == expected


def test_constructor_stores_values_unchanged_without_type_checks():
    text, pos, words = "x" * 3, object(), []
    word = Word(1.5, text, None, "long", pos=pos)
    assert word.id == 1.5 and word.offset is None and word.length == "long"
    assert word.text is text and word.pos is pos
    feature_set = FeatureSet(words, ())
    assert feature_set.words is words and feature_set.nes == ()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Word(), "__init__() takes at least 5 positional arguments (1 given)"),
        (lambda: Word(1, "a", 0), "__init__() takes at least 5 positional arguments (4 given)"),
        (lambda: Word(*range(10)), "__init__() takes at most 10 positional arguments (11 given)"),
        (lambda: Entity(1, "a", "T", 0), "__init__() takes exactly 6 positional arguments (5 given)"),
        (lambda: Clause(0, "done", 0, 1), "__init__() takes exactly 6 positional arguments (5 given)"),
        (lambda: Sentence(0, 0, 1, "a", [], 1), "__init__() takes exactly 6 positional arguments (7 given)"),
        (lambda: FeatureSet(1, 2, 3), "__init__() takes at most 3 positional arguments (4 given)"),
        (lambda: Word(1, "a", 0, 1, id_=2), "__init__() got multiple values for keyword argument 'id_'"),
        (lambda: Word(1, "a", 0, 1, id=2), "__init__() got an unexpected keyword argument 'id'"),
        # a missing required argument is reported before a stray keyword, counting
        # the arguments in front of it
        (lambda: Word(id=1, text="a", offset=0, length=1),
         "__init__() takes at least 5 positional arguments (1 given)"),
        (lambda: Word(1, "a", length=1), "__init__() takes at least 5 positional arguments (3 given)"),
        (lambda: Word.from_json(), "from_json() takes exactly 2 positional arguments (1 given)"),
        (lambda: FeatureSet().to_json(1), "to_json() takes exactly 1 positional argument (2 given)"),
        (lambda: Word(1, "a", 0, 1).__deepcopy__(), "__deepcopy__() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_instances_are_ordinary_mutable_objects():
    word = Word(1, "a", 0, 1)
    word.pos = "n"
    word.mask = True
    del word.relation
    assert list(vars(word)) == ["id", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent", "mask"]
    assert all(cls.__bases__ == (object,) for cls in (Word, Entity, Clause, Sentence, FeatureSet))
    assert Word.__module__ == "qanto.nlp.common.feature.feature"


# ---- to_json ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "record, keys",
    [
        (full_word(), WORD_ATTRS),
        (full_entity(), ENTITY_ATTRS),
        (make_clause(), CLAUSE_ATTRS),
        (Sentence(id_=1, offset=0, length=0, text="", clauses=None), SENTENCE_ATTRS),
    ],
)
def test_to_json_has_fixed_keys_and_the_attribute_objects(record, keys):
    record.extra = "not part of the JSON form"
    json = record.to_json()
    assert type(json) is dict
    assert list(json) == keys
    for key in keys:
        assert json[key] is getattr(record, key)
    assert record.to_json() is not json


def test_to_json_reads_attributes_at_call_time():
    word = Word(1, "a", 0, 1)
    word.parent = [1, 2]
    word.text = "b"
    json = word.to_json()
    assert json["text"] == "b" and json["parent"] is word.parent


@pytest.mark.parametrize("record, missing", [(full_word(), "relation"), (full_entity(), "type"),
                                             (make_clause(), "tense"), (make_sentence(), "clauses")])
def test_to_json_missing_attribute_raises(record, missing):
    delattr(record, missing)
    with pytest.raises(AttributeError, match=missing):
        record.to_json()


def test_entity_to_json_through_the_class_accepts_any_object_with_the_attributes():
    like_entity = types.SimpleNamespace(id=1, text="t", type="PER", offset=0, length=1, sentence_id=None,
                                        clause_id=2)
    assert Entity.to_json(like_entity) == {"id": 1, "text": "t", "type": "PER", "offset": 0, "length": 1,
                                           "sentence_id": None, "clause_id": 2}


def test_sentence_to_json_converts_each_clause_by_its_own_to_json():
    class Tagged:
        def to_json(self):
            return "tagged"

    sentence = make_sentence()
    clauses = sentence.clauses
    json = sentence.to_json()
    assert json["clauses"] == [c.to_json() for c in clauses]
    assert json["clauses"] is not clauses and sentence.clauses is clauses

    sentence.clauses = (clauses[0], Tagged())
    assert sentence.to_json()["clauses"] == [clauses[0].to_json(), "tagged"]
    sentence.clauses = []
    assert sentence.to_json()["clauses"] == []
    sentence.clauses = ["no to_json here"]
    with pytest.raises(AttributeError, match="to_json"):
        sentence.to_json()


def test_feature_set_to_json_converts_every_attribute():
    class WithToJson:
        def to_json(self):
            return {"converted": True}

    word, entity, plain = full_word(), full_entity(), {"k": [1]}
    feature_set = FeatureSet([word, "text", 3], [entity])
    feature_set.sentences = []
    feature_set.text = "北京"
    feature_set.id2type = plain
    feature_set.single = WithToJson()
    feature_set.sequence = (word,)
    json = feature_set.to_json()
    assert list(json) == ["words", "nes", "sentences", "text", "id2type", "single", "sequence"]
    assert json["words"] == [word.to_json(), "text", 3]
    assert json["nes"] == [entity.to_json()]
    assert json["sentences"] == [] and json["sentences"] is not feature_set.sentences
    assert json["text"] is feature_set.text
    assert json["id2type"] is plain
    assert json["single"] == {"converted": True}
    # only lists have their elements converted
    assert json["sequence"] is feature_set.sequence


def test_feature_set_to_json_of_defaults_and_errors():
    assert FeatureSet().to_json() == {"words": None, "nes": None}

    class Broken:
        def to_json(self):
            raise ValueError("broken record")

    with pytest.raises(ValueError, match="broken record"):
        FeatureSet([Broken()]).to_json()
    with pytest.raises(AttributeError):
        FeatureSet.to_json(1)


# ---- from_json ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, record",
    [
        (Word, full_word()),
        (Word, Word(0, "a", 0, 1)),
        (Entity, full_entity()),
        (Entity, Entity(0, "a", "PER", 0, 1)),
        (Clause, make_clause()),
        (Sentence, make_sentence()),
        (Sentence, Sentence(id_=0, offset=0, length=0, text="", clauses=None)),
    ],
)
def test_from_json_inverts_to_json(cls, record):
    rebuilt = cls.from_json(record.to_json())
    assert type(rebuilt) is cls
    assert rebuilt == record
    assert list(vars(rebuilt)) == list(vars(record))


class _Key(str):
    pass


@pytest.mark.parametrize("layout", [
    lambda json: dict(reversed(json.items())),
    lambda json: {"".join(key): value for key, value in json.items()},  # equal keys, other objects
    lambda json: {_Key(key): value for key, value in json.items()},
    lambda json: dict(json, **{f"extra{i}": i for i in range(20)}),
], ids=["reversed", "other-objects", "str-subclass", "many"])
@pytest.mark.parametrize("record", [full_word(), full_entity(), make_clause()], ids=["word", "entity", "clause"])
def test_from_json_reads_keys_of_any_layout(layout, record):
    rebuilt = type(record).from_json(layout(record.to_json()))
    assert rebuilt == record


def test_word_from_json_defaults_and_explicit_none():
    word = Word.from_json({"id": 1, "text": "a", "offset": 0, "length": 1, "unread": "ignored"})
    assert vars(word) == {"id": 1, "text": "a", "offset": 0, "length": 1, "pos": "", "sentence_id": None,
                          "clause_id": None, "parent": None, "relation": None}
    assert Word.from_json({"id": 1, "text": "a", "offset": 0, "length": 1, "pos": None}).pos is None


def test_entity_from_json_sets_sentence_and_clause_after_construction():
    class CountingEntity(Entity):
        def __init__(self, *args, **kwargs):
            self.seen = dict(kwargs)
            super().__init__(*args, **kwargs)

    json = full_entity().to_json()
    rebuilt = CountingEntity.from_json(json)
    assert rebuilt.seen == {"id_": 0, "text": "北京", "type": "LOC", "offset": 4, "length": 2}
    assert (rebuilt.sentence_id, rebuilt.clause_id) == (1, 0)
    del json["sentence_id"], json["clause_id"]
    assert (Entity.from_json(json).sentence_id, Entity.from_json(json).clause_id) == (None, None)


def test_sentence_from_json_builds_clauses():
    class MySentence(Sentence):
        pass

    sentence = MySentence.from_json(make_sentence().to_json())
    assert type(sentence) is MySentence
    assert [type(c) for c in sentence.clauses] == [Clause, Clause]
    assert sentence.clauses == make_sentence().clauses
    json = make_sentence().to_json()
    json["clauses"] = tuple(json["clauses"])
    assert type(Sentence.from_json(json).clauses) is list


@pytest.mark.parametrize(
    "cls, json, missing",
    [
        (Word, {}, "id"),
        (Word, {"id": 1, "text": "a", "offset": 0}, "length"),
        (Word, {"id": 1, "offset": 0, "length": 1, "pos": "n"}, "text"),
        (Entity, {"id": 1, "text": "a", "offset": 0, "length": 1}, "type"),
        (Clause, {"id": 1, "offset": 0, "length": 1, "text": "a"}, "tense"),
        (Sentence, {"id": 1, "offset": 0, "length": 1, "text": "a"}, "clauses"),
        (Sentence, {"id": 1, "offset": 0, "length": 1, "text": "a", "clauses": [{"id": 0}]}, "tense"),
    ],
)
def test_from_json_missing_key(cls, json, missing):
    with pytest.raises(KeyError) as info:
        cls.from_json(json)
    assert info.value.args == (missing,)


class JsonDict(dict):
    pass


@pytest.mark.parametrize("cls", [Word, Entity, Clause, Sentence])
@pytest.mark.parametrize(
    "value, pattern",
    [
        # the host names built-in types by their full type name
        (collections.OrderedDict(id=1), r"expected dict, got (collections\.)?OrderedDict\)$"),
        (JsonDict(id=1), r"expected dict, got JsonDict\)$"),
        (None, r"expected dict, got NoneType\)$"),
        ([("id", 1)], r"expected dict, got list\)$"),
    ],
)
def test_from_json_takes_exactly_a_dict(cls, value, pattern):
    with pytest.raises(TypeError, match=r"^Argument 'json' has incorrect type \(" + pattern):
        cls.from_json(value)


def test_sentence_from_json_clause_elements_must_be_dicts():
    json = make_sentence().to_json()
    json["clauses"] = [make_clause()]
    with pytest.raises(TypeError, match=r"^Argument 'json' has incorrect type \(expected dict, got Clause\)$"):
        Sentence.from_json(json)
    json["clauses"] = 5
    with pytest.raises(TypeError, match="not iterable"):
        Sentence.from_json(json)


def test_from_json_calls_the_class_by_keyword():
    calls = []

    class KeywordWord(Word):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    word = KeywordWord.from_json(full_word().to_json())
    assert type(word) is KeywordWord
    assert calls == [{"id_": 7, "text": "北京", "offset": 4, "length": 2, "pos": "ns", "sentence_id": 1,
                      "clause_id": 2, "parent": 3, "relation": "ATT"}]


# ---- equality and hashing -----------------------------------------------------------


def test_equality_compares_attribute_dicts():
    assert full_word() == full_word()
    changed = full_word()
    changed.parent = 4
    assert changed != full_word() and not changed == full_word()
    extra = full_word()
    extra.mask = None
    assert extra != full_word()

    reordered = Word.__new__(Word)
    for name, value in reversed(list(vars(full_word()).items())):
        setattr(reordered, name, value)
    assert reordered == full_word()
    # the classes play no part
    assert full_word() == types.SimpleNamespace(**vars(full_word()))


@pytest.mark.parametrize("other", [None, 1, "word", object()])
def test_equality_with_objects_without_instance_dict(other):
    word = full_word()
    assert (word == other) is False
    assert (word != other) is True
    assert word.__eq__(other) is NotImplemented


@pytest.mark.parametrize("record", [full_word(), full_entity(), make_clause(), make_sentence(), FeatureSet()])
def test_records_are_unhashable(record):
    with pytest.raises(TypeError, match="unhashable type"):
        hash(record)


# ---- repr ---------------------------------------------------------------------------


def test_repr():
    assert repr(Word(0, "好", 0, 1)) == ("Word(id=0, text='好', offset=0, length=1, pos='', sentence_id=None, "
                                         "clause_id=None, parent=None, relation=None)")
    assert repr(make_sentence()) == (
        "Sentence(id=3, offset=0, length=3, text='你好吗', clauses=["
        "Clause(id=0, tense='done', offset=0, length=2, text='你好'), "
        "Clause(id=1, tense='done', offset=2, length=1, text='吗')])")

    class EnglishWord(Word):
        pass

    word = EnglishWord(1, "a", 0, 1)
    word.lemma = "a"
    assert repr(word).startswith("EnglishWord(id=1, ") and repr(word).endswith(", lemma='a')")
    assert repr(Word.__new__(Word)) == "Word()"


def test_repr_of_self_referencing_records():
    feature_set = FeatureSet()
    feature_set.words = [feature_set]
    assert repr(feature_set) == "FeatureSet(words=[FeatureSet(...)], nes=None)"
    # the guard is left again: a second call renders the same
    assert repr(feature_set) == "FeatureSet(words=[FeatureSet(...)], nes=None)"

    class Failing:
        def __repr__(self):
            raise RuntimeError("no repr")

    word = Word(0, "a", 0, 1, pos=Failing())
    with pytest.raises(RuntimeError, match="no repr"):
        repr(word)
    # the recursion guard was left on the error path
    word.pos = ""
    assert repr(word).startswith("Word(id=0, text='a', ")


# ---- deep copy ----------------------------------------------------------------------


def test_deepcopy_is_independent_and_shares_immutable_values():
    word = Word(1, "北京" * 3, 10**30, 2.5, pos="ns", sentence_id=b"raw", clause_id=1j, parent=True)
    word.relation = ["ATT", {"head": [1]}]
    copied = copy.deepcopy(word)
    assert type(copied) is Word and copied is not word
    assert copied == word
    assert list(vars(copied)) == list(vars(word))
    for name in ["id", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent"]:
        assert getattr(copied, name) is getattr(word, name)
    assert copied.relation is not word.relation
    assert copied.relation[1]["head"] is not word.relation[1]["head"]
    copied.relation[1]["head"].append(2)
    copied.pos = "n"
    assert word.relation == ["ATT", {"head": [1]}] and word.pos == "ns"


@pytest.mark.parametrize("generation", [0, 1, 2])
def test_deepcopy_of_a_plain_word_owns_its_attributes(generation):
    # Only immutable values: the copy takes a copy of the attribute dict whole.
    word = Word(id_=3, text="北京", offset=7, length=2, pos="ns")
    for _ in range(generation):
        word = copy.deepcopy(word)
    copied = copy.deepcopy(word)
    assert type(copied) is Word and copied == word
    assert list(vars(copied)) == list(vars(word))
    assert vars(copied) is not vars(word)
    copied.id = 9
    copied.extra = "x"
    del copied.pos
    assert word.id == 3 and word.pos == "ns" and not hasattr(word, "extra")
    assert vars(copied) == {"id": 9, "text": "北京", "offset": 7, "length": 2, "sentence_id": None,
                            "clause_id": None, "parent": None, "relation": None, "extra": "x"}
    assert copy.deepcopy(copied) == copied


def test_deepcopy_does_not_run_init_and_keeps_the_subclass():
    class EnglishWord(Word):
        inits = 0

        def __init__(self, *args):
            type(self).inits += 1
            super().__init__(*args[:9])
            self.mask = args[9]

    word = EnglishWord(1, "a", 0, 1, "", None, None, None, None, [True])
    copied = copy.deepcopy(word)
    assert EnglishWord.inits == 1
    assert type(copied) is EnglishWord and copied == word and copied.mask is not word.mask


def test_deepcopy_follows_the_memo_through_cycles_and_shared_values():
    shared = ["shared"]
    feature_set = FeatureSet([Word(0, "a", 0, 1, relation=shared), Word(1, "b", 1, 1, relation=shared)], [])
    for word in feature_set.words:
        word.owner = feature_set
    copied = copy.deepcopy(feature_set)
    assert copied is not feature_set
    assert [w.owner for w in copied.words] == [copied, copied]
    assert all(w.owner is copied for w in copied.words)
    first, second = copied.words
    assert first.relation is second.relation and first.relation is not shared
    assert first.relation == shared


def test_deepcopy_memo_argument():
    word = Word(0, "a", 0, [1])
    memo = {}
    copied = word.__deepcopy__(memo)
    assert memo[id(word)] is copied
    assert memo[id(word.length)] is copied.length
    again = word.__deepcopy__(None)
    assert again == word and again.length is not word.length
    with pytest.raises(TypeError):
        word.__deepcopy__(1)


def test_deepcopy_errors_propagate():
    class Uncopyable:
        def __deepcopy__(self, memo):
            raise RuntimeError("cannot copy")

    with pytest.raises(RuntimeError, match="cannot copy"):
        copy.deepcopy(Word(0, "a", 0, 1, parent=Uncopyable()))


# ---- pickling and subclasses ----------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("record", [full_word(), full_entity(), make_clause(), make_sentence(),
                                    FeatureSet([full_word()], [full_entity()])])
def test_pickle_round_trip(record, protocol):
    loaded = pickle.loads(pickle.dumps(record, protocol))
    assert type(loaded) is type(record) and loaded == record and loaded is not record


def test_subclass_calls_base_init_with_nine_positional_arguments():
    class EnglishWord(Word):
        def __init__(self, id_, text, offset, length, pos="", sentence_id=None, clause_id=None, parent=None,
                     relation=None, mask=None, lemma=None):
            Word.__init__(self, id_, text, offset, length, pos, sentence_id, clause_id, parent, relation)
            self.mask = mask
            self.lemma = lemma

    word = EnglishWord(1, "runs", 0, 4, "VBZ", 0, 0, None, "ROOT", False, "run")
    assert list(vars(word)) == WORD_ATTRS + ["mask", "lemma"]
    assert word.relation == "ROOT" and word.lemma == "run"
    # the base conversions know only the base keys: mask and lemma fall back to the subclass defaults
    assert list(Word.to_json(word)) == WORD_ATTRS
    rebuilt = EnglishWord.from_json(Word.to_json(word))
    assert type(rebuilt) is EnglishWord and rebuilt.lemma is None and rebuilt.relation == "ROOT"


# ---- memory ---------------------------------------------------------------------------


def _bad_calls():
    word = full_word()
    sentence_json = make_sentence().to_json()
    sentence_json["clauses"] = [{"id": 0}]
    missing_attr = Word.__new__(Word)
    failing = FeatureSet([types.SimpleNamespace(to_json=lambda: 1 / 0)])

    class NoRepr:
        def __repr__(self):
            raise RuntimeError

    unrepresentable = Word(0, "a", 0, 1, pos=NoRepr())
    return [
        lambda: Word(),
        lambda: Word(1, "a", 0, 1, id=2),
        lambda: Entity(*range(7)),
        lambda: FeatureSet(1, 2, 3),
        lambda: Word.from_json(collections.OrderedDict()),
        lambda: Word.from_json({"id": 1}),
        lambda: Entity.from_json({"id": 1, "text": "a", "offset": 0, "length": 1}),
        lambda: Clause.from_json(None),
        lambda: Sentence.from_json(sentence_json),
        lambda: missing_attr.to_json(),
        lambda: Sentence.to_json(word),
        lambda: failing.to_json(),
        lambda: FeatureSet.to_json(5),
        lambda: Word.__eq__(1, word),
        lambda: repr(unrepresentable),
        lambda: word.__deepcopy__(1),
        lambda: copy.deepcopy(failing),
    ]


class Recorder:
    def __init__(self):
        self.calls = []


def _replace_init(monkeypatch, seen):
    def init(self, *args, **kwargs):
        seen.calls.append((args, kwargs))
        self.replaced = True
    monkeypatch.setattr(Word, "__init__", init)


def test_class_calls_follow_a_replaced_init(monkeypatch):
    seen = Recorder()
    _replace_init(monkeypatch, seen)
    word = Word(1, "a", 0, pos="n", length=1)
    assert seen.calls == [((1, "a", 0), {"pos": "n", "length": 1})]
    assert vars(word) == {"replaced": True}


def test_class_call_without_own_init_uses_object_init(monkeypatch):
    monkeypatch.delattr(Word, "__init__")
    with pytest.raises(TypeError):
        Word(1, "a", 0, 1)
    assert vars(Word()) == {}


def test_subclasses_construct_through_their_own_init():
    class Tagged(Word):
        def __init__(self, *args, tag=None):
            super().__init__(*args)
            self.tag = tag

    class Plain(Word):
        pass

    tagged = Tagged(1, "a", 0, 1, tag="x")
    plain = Plain(id_=2, text="b", offset=1, length=1)
    assert type(tagged) is Tagged and tagged.tag == "x" and tagged.text == "a"
    assert type(plain) is Plain and list(vars(plain)) == list(vars(Word(0, "", 0, 0)))


@pytest.mark.leaks
def test_failing_calls_do_not_leak():
    # 51000 failing calls: a leak of one object each would be over a megabyte
    assert memory_growth(call_all(_bad_calls()), 3000) < 64 * 1024


@pytest.mark.leaks
def test_successful_calls_do_not_leak():
    # fresh records every round, so a reference kept by mistake keeps memory alive
    text, relation = "北京" * 5, ["ATT"]

    def run(times):
        for _ in range(times):
            word = Word(1, text, 0, 1, pos="n", relation=relation)
            entity = Entity(0, text, "LOC", 0, 2)
            sentence = Sentence(id_=0, offset=0, length=1, text=text, clauses=[make_clause()])
            feature_set = FeatureSet([word], [entity])
            feature_set.sentences = [sentence]
            assert Word.from_json(word.to_json()) == word
            assert Entity.from_json(entity.to_json()) == entity
            assert Sentence.from_json(sentence.to_json()) == sentence
            feature_set.to_json()
            copy.deepcopy(feature_set)
            repr(feature_set)

    run(200)
    counts = sys.getrefcount(text), sys.getrefcount(relation)
    assert memory_growth(run, 3000, warmup=100) < 64 * 1024
    assert (sys.getrefcount(text), sys.getrefcount(relation)) == counts


# ---- to_json reads what attribute access reads, whatever the instance dict holds -------------


WORD_KEYS = ["id", "text", "offset", "length", "pos", "sentence_id", "clause_id", "parent", "relation"]


def _extra_attribute(word):
    word.extra = 1


def _set_out_of_order(word):
    del word.pos
    word.pos = "n"


def _non_interned_key(word):
    del word.text
    setattr(word, "".join(["te", "xt"]), "a")


@pytest.mark.parametrize("change", [_extra_attribute, _set_out_of_order, _non_interned_key])
def test_to_json_keys_fixed_whatever_the_instance_dict_holds(change):
    word = Word(1, "a", 0, 1)
    word.to_json()
    change(word)
    json = word.to_json()
    assert list(json) == WORD_KEYS
    assert json == {key: getattr(word, key) for key in WORD_KEYS}


def test_to_json_follows_a_descriptor_added_to_the_class_later():
    word = Word(1, "a", 0, 1)
    assert word.to_json()["text"] == "a"
    Word.text = property(lambda self: "from the class", lambda self, value: None)
    try:
        assert word.to_json()["text"] == "from the class"
    finally:
        del Word.text
    assert word.to_json()["text"] == "a"


# ---- the JSON line written from the records (the command line's extract) ------------------

def native_json_lines():
    from qanto.nlp.common import _host

    # Read from the instances' own storage: where the fast paths serve the interpreter.
    return _host.FAST_PATHS and sys.version_info[:2] == (3, 11)


def orjson_line(features):
    orjson = pytest.importorskip("orjson")
    return orjson.dumps(features.to_json(), option=orjson.OPT_NON_STR_KEYS | orjson.OPT_APPEND_NEWLINE)


def features_with(*words, **attributes):
    features = FeatureSet(list(words), [Entity(0, "北京", "LOC", 0, 2)])
    features.sentences = [Sentence(0, 0, len(words), "句子", [Clause(0, "done", 0, 1, "句"), Clause(1, "", 1, 1, "子")])]
    features.text = "".join(w.text for w in words)
    features.id2type = {0: "LOC", 7: "PER"}
    for name, value in attributes.items():
        setattr(features, name, value)
    return features


ALL_ASCII = "".join(map(chr, range(128)))


@pytest.mark.parametrize("features", [
    features_with(Word(0, "北京", 0, 2, "ns"), Word(1, "欢迎你", 2, 3)),
    features_with(Word(0, ALL_ASCII, 0, 128, "x")),
    features_with(Word(0, "é\u00ff\u0100\u07ff\u0800\uffff\U00010000\U0010ffff😀", 0, 9, "\u2028\u2029")),
    features_with(Word(2 ** 63 - 1, "a", -2 ** 63, 2 ** 64 - 1, "", True, False, None, "rel")),
    features_with(Word(0, "a", 0, 1), extra={"k": [1, None, {"n": "v", 3: [True]}], 4: "int key"}),
    features_with(Word(0, "a", 0, 1), words=[], nes=None, sentences=None),
], ids=["chinese", "ascii", "every-utf8-length", "int-edges", "plain-values", "empty-lists"])
def test_json_line_is_what_orjson_writes_of_to_json(features):
    line = _json_line(features)
    if not native_json_lines():
        assert line is None
        return
    assert line == orjson_line(features)


class OwnWord(Word):
    pass


def odd_float():
    return features_with(Word(0, "a", 0, 1, "", 0.5))


def odd_surrogate():
    return features_with(Word(0, "\ud800", 0, 1))


def odd_big_int():
    return features_with(Word(2 ** 64, "a", 0, 1))


def odd_negative_int():
    return features_with(Word(-2 ** 63 - 1, "a", 0, 1))


def odd_subclass():
    return features_with(OwnWord(0, "a", 0, 1))


def odd_extra_attribute():
    word = Word(0, "a", 0, 1)
    word.note = "kept"
    return features_with(word)


def odd_tuple():
    return features_with(Word(0, "a", 0, 1), extra=(1, 2))


def odd_deep():
    deep = []
    for _ in range(300):
        deep = [deep]
    return features_with(Word(0, "a", 0, 1), extra=deep)


def odd_str_key_subclass():
    class Key(str):
        pass

    return features_with(Word(0, "a", 0, 1), extra={Key("k"): 1})


@pytest.mark.parametrize("make", [odd_float, odd_surrogate, odd_big_int, odd_negative_int, odd_subclass,
                                  odd_extra_attribute, odd_tuple, odd_deep, odd_str_key_subclass])
def test_json_line_leaves_to_to_json_what_is_not_certain(make):
    # None: the caller converts with to_json() and encodes that its own way.
    assert _json_line(make()) is None


def test_json_line_follows_a_replaced_to_json(monkeypatch):
    features = features_with(Word(0, "a", 0, 1))
    if native_json_lines():
        assert _json_line(features) is not None
    monkeypatch.setattr(Word, "to_json", lambda self: {"replaced": True})
    assert _json_line(features) is None
    monkeypatch.undo()
    monkeypatch.setattr(FeatureSet, "to_json", lambda self: {})
    assert _json_line(features) is None


def test_json_line_of_anything_else_is_none():
    assert _json_line(Word(0, "a", 0, 1)) is None
    assert _json_line({"words": []}) is None
    empty = FeatureSet()
    assert _json_line(empty) == (orjson_line(empty) if native_json_lines() else None)
