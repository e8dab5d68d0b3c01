import enum
import pickle

import pytest

import qanto.nlp.common.feature.types as types_module
from qanto.nlp.common.feature.types import Types

MEMBERS = [("CWS", 1), ("WORD", 2), ("ENTITY", 3), ("SENTENCE", 4), ("PASSAGE", 5), ("PARSE", 6)]


def test_is_a_plain_enum_defined_in_its_module():
    assert issubclass(Types, enum.Enum) and not issubclass(Types, int)
    assert type(Types) is enum.EnumMeta
    assert Types.__module__ == "qanto.nlp.common.feature.types"
    assert Types.__qualname__ == "Types"
    # No text of its own: whatever a bare class statement gets on this interpreter.
    class Bare(enum.Enum):
        A = 1
    assert Types.__doc__ == Bare.__doc__
    public = {name for name in vars(types_module) if not name.startswith("__")}
    assert public == {"Enum", "Types"}


def test_members_in_definition_order():
    assert [(m.name, m.value) for m in Types] == MEMBERS
    assert len(Types) == 6
    assert all(type(m.value) is int for m in Types)


@pytest.mark.parametrize("name, value", MEMBERS)
def test_lookup_by_attribute_value_and_name_gives_the_same_member(name, value):
    member = getattr(Types, name)
    assert Types(value) is member
    assert Types[name] is member
    assert member != value
    assert member in {member: 1}


def test_membership_is_by_member_not_by_value():
    requested = [4, "SENTENCE"]
    assert Types.SENTENCE not in requested
    assert Types.SENTENCE in [Types.PARSE, Types.SENTENCE]


@pytest.mark.parametrize("value", [0, 7, "CWS", None])
def test_lookup_by_unknown_value(value):
    with pytest.raises(ValueError):
        Types(value)


def test_lookup_by_unknown_name():
    with pytest.raises(KeyError):
        Types["cws"]


def test_members_cannot_be_changed_and_the_enum_cannot_be_extended():
    with pytest.raises(AttributeError):
        Types.CWS = 10
    with pytest.raises(AttributeError):
        del Types.PARSE
    with pytest.raises(TypeError):
        class More(Types):
            EXTRA = 7
    assert Types.CWS.value == 1 and len(Types) == 6


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_members_pickle_as_themselves(protocol):
    assert pickle.loads(pickle.dumps(Types.ENTITY, protocol)) is Types.ENTITY
