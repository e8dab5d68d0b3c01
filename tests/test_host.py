"""The native function objects behave as Python functions do.

Seen through the module functions of qanto.nlp.common._chars and the methods
of Divider and of the records.
"""
import copy
import functools
import gc
import importlib
import inspect
import json
import pickle
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

from qanto.nlp.common import Q2B, replace_ctrl_char

CHARS = "qanto.nlp.common._chars"
P = inspect.Parameter


def module_class(module_name, class_name):
    # Every module is built with the package: one that does not import is a failure.
    return getattr(importlib.import_module(module_name), class_name)


def message(excinfo):
    return str(excinfo.value)


# ---- module functions ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "func, name, params, annotations",
    [
        (Q2B, "Q2B", ["s"], {"s": "str"}),
        (replace_ctrl_char, "replace_ctrl_char", ["s", "validChrList"], {"s": "str"}),
    ],
)
def test_function_attributes(func, name, params, annotations):
    assert type(func).__name__ == "function"
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == CHARS
    assert isinstance(func.__doc__, str) and func.__doc__
    assert func.__defaults__ is None
    assert func.__kwdefaults__ is None
    assert type(func.__annotations__) is dict and func.__annotations__ == annotations
    assert func.__globals__ is sys.modules[CHARS].__dict__
    assert repr(func).startswith(f"<function {name} at 0x")
    sig = inspect.signature(func)
    assert list(sig.parameters) == params
    assert all(p.kind is P.POSITIONAL_OR_KEYWORD and p.default is P.empty for p in sig.parameters.values())
    assert sig.parameters["s"].annotation == "str"


def test_wraps_copies_the_function_attributes():
    @functools.wraps(replace_ctrl_char)
    def wrapper(*args, **kwargs):
        return replace_ctrl_char(*args, **kwargs)

    assert wrapper.__name__ == "replace_ctrl_char"
    assert wrapper.__module__ == CHARS
    assert wrapper.__wrapped__ is replace_ctrl_char
    assert list(inspect.signature(wrapper).parameters) == ["s", "validChrList"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Q2B(s="Ａ"), "A"),
        (lambda: Q2B(**{"".join(["s"]): "Ａ"}), "A"),  # a keyword name that is not the interned one
        (lambda: replace_ctrl_char(validChrList=[], s="\x00"), " "),
        (lambda: replace_ctrl_char("\x00\x01", validChrList=["\x00"]), "\x00 "),
        (lambda: replace_ctrl_char(*("\x00",), **{"validChrList": []}), " "),
        (lambda: functools.partial(replace_ctrl_char, validChrList=["\x01"])("\x00\x01"), " \x01"),
        (lambda: list(map(Q2B, ["Ａ", "ｂ"])), ["A", "b"]),
    ],
)
def test_keyword_calls(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Q2B(), "Q2B() takes exactly 1 positional argument (0 given)"),
        (lambda: Q2B("a", "b"), "Q2B() takes exactly 1 positional argument (2 given)"),
        (lambda: Q2B(t="a"), "Q2B() takes exactly 1 positional argument (0 given)"),
        (lambda: replace_ctrl_char(), "replace_ctrl_char() takes exactly 2 positional arguments (0 given)"),
        (lambda: replace_ctrl_char("a"), "replace_ctrl_char() takes exactly 2 positional arguments (1 given)"),
        (lambda: replace_ctrl_char(s="a"), "replace_ctrl_char() takes exactly 2 positional arguments (1 given)"),
        (lambda: replace_ctrl_char("a", [], 1), "replace_ctrl_char() takes exactly 2 positional arguments (3 given)"),
        (lambda: Q2B("a", s="b"), "Q2B() got multiple values for keyword argument 's'"),
        (
            lambda: replace_ctrl_char("a", [], validChrList=[]),
            "replace_ctrl_char() got multiple values for keyword argument 'validChrList'",
        ),
        (lambda: Q2B("a", t=1), "Q2B() got an unexpected keyword argument 't'"),
        (lambda: replace_ctrl_char("a", [], S=1), "replace_ctrl_char() got an unexpected keyword argument 'S'"),
        (lambda: Q2B(s="a", **{"é": 1}), "Q2B() got an unexpected keyword argument 'é'"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert message(info) == text


def test_binds_as_method_through_class_attribute():
    class Holder:
        q2b = Q2B
        replace = replace_ctrl_char

    holder = Holder()
    assert Holder.q2b is Q2B
    bound = holder.replace
    assert bound.__self__ is holder and bound.__func__ is replace_ctrl_char
    assert list(inspect.signature(bound).parameters) == ["validChrList"]
    # The instance arrives as the first argument.
    with pytest.raises(TypeError) as info:
        bound([])
    assert message(info) == "Argument 's' has incorrect type (expected str, got Holder)"
    with pytest.raises(TypeError) as info:
        holder.q2b("x")
    assert message(info) == "Q2B() takes exactly 1 positional argument (2 given)"
    assert Q2B.__get__("ＡＢ", str)() == "AB"
    assert Q2B.__get__(None, Holder) is Q2B


def test_classmethod_wrapping():
    class Holder:
        q2b = classmethod(Q2B)

    assert Holder.q2b.__func__ is Q2B
    assert Holder.q2b.__self__ is Holder
    assert Holder().q2b.__self__ is Holder
    with pytest.raises(TypeError) as info:
        Holder.q2b()
    assert message(info) == "Argument 's' has incorrect type (expected str, got type)"


@pytest.mark.parametrize("func", [Q2B, replace_ctrl_char])
def test_pickled_and_copied_by_reference(func):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func


def test_function_dict_attributes():
    Q2B.marker = 1
    try:
        assert Q2B.marker == 1 and Q2B.__dict__["marker"] == 1
    finally:
        del Q2B.marker
    assert not hasattr(Q2B, "marker")


# ---- Divider methods --------------------------------------------------------------------------


@pytest.fixture
def Divider():
    return module_class("qanto.nlp.common.divider", "Divider")


def test_divider_method_attributes(Divider):
    for name in ["__init__", "split", "split_by_char"]:
        func = Divider.__dict__[name]
        assert type(func).__name__ == "function"
        assert func.__name__ == name
        assert func.__qualname__ == f"Divider.{name}"
        assert func.__module__ == "qanto.nlp.common.divider"
        assert func.__kwdefaults__ is None
        assert type(func.__annotations__) is dict
        assert getattr(Divider, name) is func
    assert Divider.split.__defaults__ is None
    assert Divider.split.__annotations__ == {"words": "List[Word]", "return": "List[Sentence]"}
    assert Divider.split_by_char.__annotations__ == {"words": "List[Word]", "chars": "List[str]"}
    (chars_default,) = Divider.split_by_char.__defaults__
    assert type(chars_default) is list and chars_default == []
    assert Divider.__init__.__defaults__ == (None, 510)


def test_divider_signatures(Divider):
    def params(func):
        return [(p.name, p.default) for p in inspect.signature(func).parameters.values()]

    default = Divider.split_by_char.__defaults__[0]
    assert params(Divider.__init__) == [("self", P.empty), ("punct_chars", None), ("max_len", 510)]
    assert params(Divider.split) == [("self", P.empty), ("words", P.empty)]
    assert params(Divider.split_by_char) == [("self", P.empty), ("words", P.empty), ("chars", default)]
    divider = Divider()
    assert params(divider.split_by_char) == [("words", P.empty), ("chars", default)]
    assert divider.split.__self__ is divider


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda D: D().split(), "split() takes exactly 2 positional arguments (1 given)"),
        (lambda D: D().split([], []), "split() takes exactly 2 positional arguments (3 given)"),
        (lambda D: D().split_by_char(), "split_by_char() takes at least 2 positional arguments (1 given)"),
        (lambda D: D().split_by_char([], [], 1), "split_by_char() takes at most 3 positional arguments (4 given)"),
        (lambda D: D(None, 510, 1), "__init__() takes at most 3 positional arguments (4 given)"),
        (lambda D: D().split([], words=[]), "split() got multiple values for keyword argument 'words'"),
        (lambda D: D().split(words=[], x=1), "split() got an unexpected keyword argument 'x'"),
        (lambda D: D(maxlen=1), "__init__() got an unexpected keyword argument 'maxlen'"),
        (lambda D: D().split(()), "Argument 'words' has incorrect type (expected list, got tuple)"),
        (lambda D: D().split(None), "Argument 'words' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_divider_argument_errors(Divider, call, text):
    with pytest.raises(TypeError) as info:
        call(Divider)
    assert message(info) == text


def test_divider_keyword_calls(Divider):
    divider = Divider(max_len=7, punct_chars=["。"])
    assert divider.max_len == 7 and divider.punct_chars == {"。"}
    assert divider.split(words=[]) == []
    assert divider.split_by_char(chars=set(), words=[]) == []
    assert Divider.split(divider, words=[]) == []


@pytest.mark.parametrize("name", ["split", "split_by_char"])
def test_divider_methods_pickle_by_reference(Divider, name):
    func = getattr(Divider, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func


# ---- base records ----------------------------------------------------------------------------

RECORDS = ["Word", "Entity", "Sentence", "Clause", "FeatureSet"]
FEATURE = "qanto.nlp.common.feature.feature"


@pytest.mark.parametrize("class_name", RECORDS)
def test_record_methods(class_name):
    cls = module_class(FEATURE, class_name)
    functions = {
        name: value for name, value in vars(cls).items() if type(value).__name__ in ("function", "classmethod")
    }
    assert "__init__" in functions
    for name, value in functions.items():
        func = value.__func__ if isinstance(value, classmethod) else value
        assert type(func).__name__ == "function"
        assert func.__name__ == name
        assert func.__qualname__ == f"{class_name}.{name}"
        assert func.__module__ == FEATURE
        assert func.__kwdefaults__ is None
        assert type(func.__annotations__) is dict
        assert func.__defaults__ is None or type(func.__defaults__) is tuple
        params = list(inspect.signature(func).parameters)
        if isinstance(value, classmethod):
            assert getattr(cls, name).__self__ is cls
            assert len(inspect.signature(getattr(cls, name)).parameters) == len(params) - 1
        else:
            assert params[0] == "self"
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            assert pickle.loads(pickle.dumps(getattr(cls, name), protocol)) == getattr(cls, name)


def test_word_keyword_construction():
    Word = module_class(FEATURE, "Word")
    word = Word(id_=3, text="北京", offset=0, length=2, pos="ns")
    assert (word.id, word.text, word.offset, word.length, word.pos) == (3, "北京", 0, 2, "ns")
    params = list(inspect.signature(Word.__init__).parameters)
    assert params[:6] == ["self", "id_", "text", "offset", "length", "pos"]
    assert params[6:] == ["sentence_id", "clause_id", "parent", "relation"]
    with pytest.raises(TypeError) as info:
        Word(*range(10))
    assert message(info) == "__init__() takes at most 10 positional arguments (11 given)"
    with pytest.raises(TypeError) as info:
        Word(id_=1, text="a", offset=0, length=1, pos="n", ID=1)
    assert message(info) == "__init__() got an unexpected keyword argument 'ID'"


@pytest.mark.parametrize("class_name", ["Entity", "Sentence"])
def test_from_json_is_a_classmethod(class_name):
    cls = module_class(FEATURE, class_name)
    raw = vars(cls)["from_json"]
    assert isinstance(raw, classmethod)
    assert type(raw.__func__).__name__ == "function"
    assert cls.from_json.__self__ is cls


# ---- attribute stores of the records the package makes --------------------------------------
#
# Records are made natively but must hold their attributes exactly as `self.x = v`
# in a Python __init__ would: in the instance's own storage, in order, behind any
# data descriptor the class has now, and releasing values they replace.


class Marker:
    """A value whose release a test can see."""


def _base_word(value):
    return module_class(FEATURE, "Word")(1, "a", 0, 1, relation=value)


def _english_word(value):
    cls = module_class("qanto.nlp.common.feature.lang.en.feature", "Word")
    return cls(1, "a", 0, 1, "n", 0, 0, 0, "nsubj", value, "a")


def _matcher_word(value):
    cls = module_class("qanto.nlp.common.matcher", "Word")
    word = cls("ab", 2, 0)
    word.extra = value
    return word


def _searched_word(value):
    automaton = module_class("qanto.nlp.common.matcher", "Automaton")(["ab"])
    word = automaton.search("xab")[0]
    word.extra = value
    return word


def _alteration(value):
    normalizer = module_class("qanto.nlp.common.normalizer", "Normalizer")([])
    word = normalizer.normalize("aＡ", is_to_zhs=False).alter_words[0]
    word.extra = value
    return word


# maker: (make, the attribute holding `value`, an attribute the package itself
# stores, every attribute in order)
MAKERS = {
    "base Word": (_base_word, "relation", "text", ["id", "text", "offset", "length", "pos", "sentence_id",
                                                       "clause_id", "parent", "relation"]),
    "English Word": (_english_word, "mask", "lemma", ["id", "text", "offset", "length", "pos", "sentence_id",
                                                      "clause_id", "parent", "relation", "mask", "lemma"]),
    "matcher Word": (_matcher_word, "extra", "offset", ["text", "length", "offset", "extra"]),
    "searched Word": (_searched_word, "extra", "offset", ["text", "length", "offset", "extra"]),
    "AlterWord": (_alteration, "extra", "offset", ["text", "normalized_text", "offset", "extra"]),
}


@pytest.mark.parametrize("maker", MAKERS)
def test_made_records_hold_their_attributes_as_assignment_does(maker):
    make, name, _, order = MAKERS[maker]
    records = [make(i) for i in range(50)]
    for i, record in enumerate(records):
        assert list(vars(record)) == order
        assert getattr(record, name) == i
    record = records[-1]
    record.later = "x"
    vars(record)["later"] = "y"
    assert record.later == "y" and list(vars(record))[-1] == "later"


@pytest.mark.parametrize("maker", MAKERS)
def test_a_descriptor_put_on_the_class_later_takes_the_stores(maker):
    make, _, name, _ = MAKERS[maker]
    cls = type(make(0))
    expected = getattr(make(1), name)
    for i in range(20):
        make(i)
    stored = []
    setattr(cls, name, property(lambda self: "from the class", lambda self, value: stored.append(value)))
    try:
        record = make(2)
        assert stored == [expected] and getattr(record, name) == "from the class"
        assert name not in vars(record)
    finally:
        delattr(cls, name)
    assert getattr(make(3), name) == expected


REINIT_ARGS = {
    "base Word": (2, "b", 1, 1),
    "English Word": (2, "b", 1, 1, "n", 0, 0, 0, "nsubj", "m", "b"),
}


@pytest.mark.parametrize("maker", REINIT_ARGS)
@pytest.mark.parametrize("materialised", [False, True], ids=["own storage", "dict read first"])
def test_init_again_replaces_and_releases_values(maker, materialised):
    make, name, _, order = MAKERS[maker]
    value = Marker()
    gone = weakref.ref(value)
    record = make(value)
    if materialised:
        assert vars(record)[name] is value
    del value
    type(record).__init__(record, *REINIT_ARGS[maker])
    assert gone() is None
    assert list(vars(record)) == order and (record.id, record.text) == (2, "b")


@pytest.mark.parametrize("maker", REINIT_ARGS)
def test_init_after_the_class_was_reassigned(maker):
    make, _, _, order = MAKERS[maker]
    for i in range(20):
        make(i)
    record = make(0)
    cls = type(record)
    # A subclass whose instances hold attributes the base never saw, so its
    # key table differs from the one the record's storage was made for.
    Sub = type("Sub", (cls,), {})
    for i in range(40):
        other = Sub.__new__(Sub)
        for k in range(20):
            setattr(other, f"a{k}", k)
    record.__class__ = Sub
    type(record).__init__(record, *REINIT_ARGS[maker])
    assert list(vars(record)) == order and (record.id, record.text) == (2, "b")
    fresh = Sub(*REINIT_ARGS[maker])
    assert list(vars(fresh)) == order and (fresh.id, fresh.text) == (2, "b")
    assert list(vars(make(0))) == order


@pytest.mark.parametrize("maker", ["base Word", "English Word"])
def test_to_json_copies_the_own_storage_and_leaves_it_in_place(maker):
    make, name, _, order = MAKERS[maker]
    value = ["a list"]
    record = make(value)
    json = record.to_json()
    assert list(json) == order and json[name] is value
    # Holding a list, the copy may be part of a cycle: the collector must see it.
    assert gc.is_tracked(json)
    atomic = make(None).to_json()
    assert atomic[name] is None and list(atomic) == order
    assert json == dict(vars(record))


@pytest.mark.layout
@pytest.mark.parametrize("maker", ["base Word", "English Word"])
def test_to_json_makes_no_instance_dict(maker):
    # The instance still keeps its attributes itself rather than in a dict
    # made by reading them: its referents are the values, not a dict.
    make, _, _, _ = MAKERS[maker]
    record = make(["a list"])
    record.to_json()
    assert not any(type(r) is dict for r in gc.get_referents(record))


@pytest.mark.parametrize("maker", ["base Word", "English Word"])
def test_json_forms_are_independent_dicts(maker):
    # The forms are copies of one template: changing one, in place or by adding
    # and removing keys, must not reach the template, the other forms or the record.
    make, name, _, order = MAKERS[maker]
    record = make("v")
    first, second = record.to_json(), record.to_json()
    first[name] = "changed"
    first["added"] = 1
    del first["id"]
    second.clear()
    assert list(first) == order[1:] + ["added"] and first[name] == "changed"
    assert second == {}
    for extra in range(40):  # more keys than a shared key table takes
        first[f"k{extra}"] = extra
    again = record.to_json()
    assert list(again) == order and again[name] == "v" and again == dict(vars(record))
    assert list(make(None).to_json()) == order
    assert json.loads(json.dumps(again)) == again and pickle.loads(pickle.dumps(again)) == again
    assert type(again) is dict and copy.deepcopy(again) == again


@pytest.mark.layout
@pytest.mark.parametrize("module", ["qanto.nlp.common.feature.feature", "qanto.nlp.common.feature.lang.en.feature"])
def test_to_json_of_a_record_with_more_attributes_leaves_it_without_a_dict(module):
    # In a fresh interpreter: once other tests have given the class's shared
    # key table all the names it holds, an added attribute gives the instance a
    # dict by itself, and there would be nothing left to check.
    script = f"""
import gc
from {module} import Word
record = Word(1, "a", 0, 1)
record.extra = 1
assert not any(type(r) is dict for r in gc.get_referents(record)), "a dict before"
json = record.to_json()
assert "extra" not in json and json["text"] == "a"
assert not any(type(r) is dict for r in gc.get_referents(record)), "a dict after"
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


class Rewriting:
    """A value whose comparison rewrites the record that holds it."""

    def __init__(self, box):
        self.box = box

    def __eq__(self, other):
        for name in list(vars(self.box[0])):
            setattr(self.box[0], name, None)
        return True

    __hash__ = None


@pytest.mark.parametrize("maker", REINIT_ARGS)
def test_records_compare_as_their_attribute_dicts(maker):
    make, name, _, _ = MAKERS[maker]
    a, b = make(1), make(1)
    assert a == b and not (a != b) and a != make(2)
    assert (a == None) is False and a != 0  # noqa: E711
    vars(b)  # one side with its dict made, the other without
    assert a == b and a != make(2)
    setattr(b, name, 1.0)
    assert a == b
    # A value with an __eq__ of its own is compared as the dicts compare it,
    # whatever that __eq__ does to the record.
    box = []
    c = make(Rewriting(box))
    box.append(c)
    d = make("x")
    expected = vars(c) == vars(d)
    box[0] = c = make(Rewriting(box))
    assert (c == d) == expected


@pytest.mark.layout
@pytest.mark.parametrize("maker", REINIT_ARGS)
def test_comparing_records_makes_no_instance_dicts(maker):
    make, _, _, _ = MAKERS[maker]
    a, b = make(1), make(1)
    assert a == b and a != make(2)
    assert not any(type(r) is dict for r in gc.get_referents(a) + gc.get_referents(b))


NAN = float("nan")


@pytest.mark.parametrize("maker", REINIT_ARGS)
@pytest.mark.parametrize("left, right", [
    (NAN, NAN), (NAN, float("nan")), ("ab", "".join(["a", "b"])), (int("7" * 30), int("7" * 30)), (1, 1.0),
    (1, True), ((1,), (1,)), ([1], [1]), ("a", "b"), (None, 0),
], ids=["same nan", "two nans", "equal strs", "equal big ints", "int and float", "int and bool", "tuples",
        "lists", "different strs", "None and 0"])
def test_records_compare_their_values_as_dicts_do(maker, left, right):
    make, name, _, _ = MAKERS[maker]
    expected = vars(make(left)) == vars(make(right))
    a, b = make(left), make(right)
    assert (a == b) is expected and (a != b) is not expected
    # The attributes given in another order: the same answer.
    reordered = type(b).__new__(type(b))
    for key, value in reversed(list(vars(make(right)).items())):
        setattr(reordered, key, value)
    assert (a == reordered) is expected


class TupleWithDict(tuple):
    """A class whose instances keep their dict inside the object, not before it."""


@pytest.mark.parametrize("maker", REINIT_ARGS)
def test_comparing_objects_that_keep_their_dict_elsewhere(maker):
    make, _, _, _ = MAKERS[maker]
    eq = type(make(1)).__eq__
    a, b = TupleWithDict((1,)), TupleWithDict((1,))
    a.x, b.x = "v", "".join(["v"])
    assert eq(a, b) is True
    b.x = "w"
    assert eq(a, b) is False


def test_a_descriptor_put_on_the_class_later_takes_the_loads():
    Divider = module_class("qanto.nlp.common.divider", "Divider")
    Word = module_class(FEATURE, "Word")
    words = [Word(i, text, i, 1) for i, text in enumerate(["a", "。", "b", "。"])]
    divider = Divider()
    for _ in range(3):  # the divider's reads have learnt the class
        assert [s.text for s in divider.split(words)] == ["a。", "b。"]
    Word.text = property(lambda self: "z", lambda self, value: None)
    try:
        assert [s.text for s in divider.split(words)] == ["zzzz"]
    finally:
        del Word.text
    assert [s.text for s in divider.split(words)] == ["a。", "b。"]


# ---- calls of the record classes -------------------------------------------------------------
#
# A call of a record class makes its instance without type.__call__ while the class stands as it
# was made. Every change to the class that a plain class's call would honour must send the call
# the usual way, from Python code and from C alike, and the quick way must come back once the
# change is undone.

CLASS_CALLS = {
    "base Word": (FEATURE, "Word", (1, "a", 0, 1)),
    "English Word": ("qanto.nlp.common.feature.lang.en.feature", "Word",
                     (1, "a", 0, 1, "n", 0, 0, 0, "nsubj", True, "a")),
    "Entity": (FEATURE, "Entity", (1, "a", "T", 0, 1)),
    "FeatureSet": (FEATURE, "FeatureSet", ([], [])),
    "matcher Word": ("qanto.nlp.common.matcher", "Word", ("ab", 2, 0)),
    "AlterWord": ("qanto.nlp.common.normalizer", "AlterWord", ("Ａ", "A", 0)),
}

CALL_WAYS = {
    "positionally": lambda cls, args, kwargs: cls(*args),
    "by keyword": lambda cls, args, kwargs: cls(**kwargs),
    "from C, by map()": lambda cls, args, kwargs: next(map(cls, *([arg] for arg in args))),
}


@pytest.fixture(params=CLASS_CALLS)
def record_call(request):
    """(the class, a way of calling a class with the record's arguments, the record it makes)."""
    module, name, args = CLASS_CALLS[request.param]
    cls = module_class(module, name)
    kwargs = dict(zip(list(inspect.signature(cls.__init__).parameters)[1:], args))
    return cls, args, kwargs


@pytest.fixture(params=CALL_WAYS)
def call_way(request):
    return CALL_WAYS[request.param]


def _warm(cls, call, args, kwargs):
    # Made often enough that every guard has said yes and kept its answer.
    for _ in range(30):
        record = call(cls, args, kwargs)
    return vars(record)


def _check_a_new_put_on_the_class_later(maker):
    module, name, args = CLASS_CALLS[maker]
    cls = module_class(module, name)
    kwargs = dict(zip(list(inspect.signature(cls.__init__).parameters)[1:], args))
    expected = {way: _warm(cls, call, args, kwargs) for way, call in CALL_WAYS.items()}
    made = []

    def new(klass, *args, **kwargs):
        made.append((klass, args, kwargs))
        return object.__new__(klass)

    cls.__new__ = staticmethod(new)
    for way, call in CALL_WAYS.items():
        record = call(cls, args, kwargs)
        # type.__call__ hands __new__ the arguments of the call, as they came.
        passed = ((), kwargs) if way == "by keyword" else (args, {})
        assert made == [(cls, *passed)] and type(record) is cls and vars(record) == expected[way], way
        made.clear()


@pytest.mark.parametrize("maker", CLASS_CALLS)
def test_a_new_put_on_the_class_later_makes_the_instances(maker):
    # In a fresh interpreter: once a class has had a __new__ of its own, CPython calls it through
    # __new__ even after it is deleted again, and the class would be spoiled for the other tests.
    script = f"""
import sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
from test_host import _check_a_new_put_on_the_class_later
_check_a_new_put_on_the_class_later({maker!r})
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_a_setattr_put_on_the_class_later_takes_every_store(monkeypatch, record_call, call_way):
    cls, args, kwargs = record_call
    expected = _warm(cls, call_way, args, kwargs)
    stored = []

    def store(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)

    monkeypatch.setattr(cls, "__setattr__", store)
    record = call_way(cls, args, kwargs)
    assert stored == list(expected) and vars(record) == expected
    monkeypatch.undo()
    record = call_way(cls, args, kwargs)
    assert stored == list(expected) and vars(record) == expected and list(vars(record)) == list(expected)


def test_an_init_put_on_the_class_later_is_called(monkeypatch, record_call, call_way):
    cls, args, kwargs = record_call
    expected = _warm(cls, call_way, args, kwargs)
    calls = []

    def init(self, *args, **kwargs):
        calls.append((args, kwargs))
        self.replaced = True

    monkeypatch.setattr(cls, "__init__", init)
    assert vars(call_way(cls, args, kwargs)) == {"replaced": True} and len(calls) == 1
    monkeypatch.undo()
    assert vars(call_way(cls, args, kwargs)) == expected and len(calls) == 1


def test_another_records_init_put_on_the_class_stores_that_records_fields(monkeypatch, call_way):
    # Word's class now initialises as an Entity does: the instance is a Word holding an entity's fields.
    Word, Entity = module_class(FEATURE, "Word"), module_class(FEATURE, "Entity")
    args = CLASS_CALLS["Entity"][2]
    kwargs = dict(zip(list(inspect.signature(Entity.__init__).parameters)[1:], args))
    entity_fields = vars(Entity(*args))
    _warm(Word, CALL_WAYS["positionally"], CLASS_CALLS["base Word"][2], {})
    monkeypatch.setattr(Word, "__init__", Entity.__init__)
    record = call_way(Word, args, kwargs)
    assert type(record) is Word and vars(record) == entity_fields and list(vars(record)) == list(entity_fields)


def test_a_subclass_with_a_metaclass_of_its_own_is_called_through_it(record_call, call_way):
    cls, args, kwargs = record_call
    expected = _warm(cls, call_way, args, kwargs)
    calls = []

    class Counting(type):
        def __call__(klass, *args, **kwargs):
            calls.append(klass)
            return super().__call__(*args, **kwargs)

    Sub = Counting("Sub", (cls,), {})
    record = call_way(Sub, args, kwargs)
    assert calls == [Sub] and type(record) is Sub and vars(record) == expected
    assert list(vars(record)) == list(expected)


def test_an_init_given_by_init_subclass_is_called(record_call, call_way):
    cls, args, kwargs = record_call
    _warm(cls, call_way, args, kwargs)

    def init(self, *args, **kwargs):
        self.made_by = "init_subclass"

    class Base(cls):
        def __init_subclass__(klass, **options):
            super().__init_subclass__(**options)
            klass.__init__ = init

    class Leaf(Base):
        pass

    assert vars(call_way(Leaf, args, kwargs)) == {"made_by": "init_subclass"}
    assert type(call_way(Base, args, kwargs)) is Base


@pytest.mark.parametrize("maker, defaults", [
    ("base Word", ("n", 1, 2, 3, "dep")),
    ("English Word", ("n", 1, 2, 3, "dep", False, "lemma")),
])
def test_defaults_put_on_the_init_later_fill_the_fields(monkeypatch, call_way, maker, defaults):
    module, name, args = CLASS_CALLS[maker]
    cls = module_class(module, name)
    args = args[:4]
    kwargs = dict(zip(list(inspect.signature(cls.__init__).parameters)[1:], args))
    _warm(cls, call_way, args, kwargs)
    monkeypatch.setattr(cls.__init__, "__defaults__", defaults)
    record = call_way(cls, args, kwargs)
    assert list(vars(record).values()) == list(args + defaults)
