"""Tests of qanto.nlp.common.matcher: dictionary search over pyahocorasick."""
import gc
import inspect
import pickle
import sys
import typing
import weakref
from collections import Counter

import ahocorasick
import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.nlp.common.matcher as matcher
from qanto.nlp.common.matcher import Automaton, Word
from subclasses import StrSub, IntSub, ListSub

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


def plain(records):
    return [(w.text, w.length, w.offset) for w in records]


def brute_force(words, text):
    """Every occurrence of every distinct non-empty word, found by direct comparison."""
    found = Counter()
    for word in set(words):
        if not word:
            continue
        for start in range(len(text) - len(word) + 1):
            if text.startswith(word, start):
                found[(word, len(word), start)] += 1
    return found


class FakeAutomaton:
    """Stands in for the pyahocorasick automaton: yields the given items, then
    raises `error` if one is given."""

    def __init__(self, items, error=None):
        self.items = items
        self.error = error
        self.made = 0

    def make_automaton(self):
        self.made += 1

    def iter(self, text):
        yield from self.items
        if self.error is not None:
            # a fresh exception each time: raising one instance again grows its traceback
            raise type(self.error)(*self.error.args)


def with_automaton(fake):
    searcher = Automaton(["x"])
    searcher.automaton = fake
    return searcher


# ---- module and class surface ---------------------------------------------------

def test_module_globals():
    assert matcher.List is typing.List
    assert matcher.ahocorasick is ahocorasick
    assert not hasattr(matcher, "logger")
    assert [name for name in vars(matcher) if not name.startswith("__")] == ["List", "ahocorasick", "Word",
                                                                              "Automaton"]


@pytest.mark.parametrize("cls", [Word, Automaton])
def test_plain_classes(cls):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "qanto.nlp.common.matcher"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None


def test_class_namespaces_hold_only_their_methods():
    own = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert set(vars(Word)) - own == {"__init__"}
    assert set(vars(Automaton)) - own == {"__init__", "search"}


def test_signatures_annotations_and_docstrings():
    assert str(inspect.signature(Word)) == "(text: 'str', length: 'int', offset: 'int')"
    assert str(inspect.signature(Automaton)) == "(words: 'List[str]')"
    assert str(inspect.signature(Automaton.search)) == "(self, text: 'str') -> 'List[Word]'"
    assert Word.__init__.__annotations__ == {"text": "str", "length": "int", "offset": "int"}
    assert Automaton.__init__.__annotations__ == {"words": "List[str]"}
    assert Automaton.search.__annotations__ == {"text": "str", "return": "List[Word]"}
    assert Word.__init__.__doc__ is None
    assert Automaton.__init__.__doc__ == "初始化自动机\n:param words:需要匹配的字符串"
    assert Automaton.search.__doc__ == ("从提供的长字符串中搜索，是否存在需要匹配的字符串\n"
                                        ":param text: 待搜索的字符串\n"
                                        ":return search_data:搜索到的字符信息\n"
                                        ":rtype List[Word]")


# ---- Word -----------------------------------------------------------------------

def test_word_stores_its_arguments_in_order():
    text = "词" * 3
    word = Word(text, 3, 7)
    assert list(vars(word).items()) == [("text", text), ("length", 3), ("offset", 7)]
    assert word.text is text
    assert vars(Word(offset=2, length=1, text="a")) == {"text": "a", "length": 1, "offset": 2}
    big = 1 << 80
    assert Word("a", -1, big).offset is big


@pytest.mark.parametrize("args, name, expected, got", [
    ((StrSub("a"), 1, 0), "text", "str", "StrSub"),
    ((None, 1, 0), "text", "str", "NoneType"),
    ((b"a", 1, 0), "text", "str", "bytes"),
    (("a", True, 0), "length", "int", "bool"),
    (("a", IntSub(1), 0), "length", "int", "IntSub"),
    (("a", 1.0, 0), "length", "int", "float"),
    (("a", 1, None), "offset", "int", "NoneType"),
    (("a", 1, False), "offset", "int", "bool"),
    # the first failing parameter is the one named
    ((1, None, None), "text", "str", "int"),
    (("a", None, None), "length", "int", "NoneType"),
])
def test_word_type_errors(args, name, expected, got):
    with pytest.raises(TypeError) as caught:
        Word(*args)
    assert str(caught.value) == ARG_TYPE.format(name, expected, got)


def test_word_checks_everything_before_setting_anything():
    word = Word("a", 1, 0)
    with pytest.raises(TypeError):
        word.__init__("b", 2, None)
    assert vars(word) == {"text": "a", "length": 1, "offset": 0}


@pytest.mark.parametrize("call, message", [
    (lambda: Word("a", 1), "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda: Word("a", 1, 0, 5), "__init__() takes exactly 4 positional arguments (5 given)"),
    (lambda: Word("a", 1, 0, text="b"), "__init__() got multiple values for keyword argument 'text'"),
    (lambda: Word("a", 1, 0, start=0), "__init__() got an unexpected keyword argument 'start'"),
    (lambda: Automaton(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: Automaton(["a"]).search(), "search() takes exactly 2 positional arguments (1 given)"),
    (lambda: Automaton(["a"]).search("a", "b"), "search() takes exactly 2 positional arguments (3 given)"),
])
def test_argument_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# ---- Automaton construction -----------------------------------------------------

def test_automaton_holds_each_string_with_its_value():
    words = ["ab", "b", "\U0001F600x", "ab"]
    searcher = Automaton(words)
    assert list(vars(searcher)) == ["automaton"]
    automaton = searcher.automaton
    assert type(automaton) is ahocorasick.Automaton
    # the duplicate is held once; lengths count code points
    assert len(automaton) == 3
    assert dict(automaton.items()) == {"ab": ("ab", 2), "b": ("b", 1), "\U0001F600x": ("\U0001F600x", 2)}
    assert automaton.get("ab")[0] is words[0] or automaton.get("ab")[0] is words[3]
    # construction fills the trie only; search makes the automaton
    assert automaton.kind == ahocorasick.TRIE
    Automaton.__init__(searcher, [])
    assert searcher.automaton is not automaton and len(searcher.automaton) == 0


@pytest.mark.parametrize("words, got", [
    (("a", "b"), "tuple"),
    (ListSub(["a"]), "ListSub"),
    (None, "NoneType"),
    ("ab", "str"),
])
def test_words_must_be_exactly_a_list(words, got):
    with pytest.raises(TypeError) as caught:
        Automaton(words)
    assert str(caught.value) == ARG_TYPE.format("words", "list", got)


@pytest.mark.parametrize("words, message", [
    (["a", 5], "object of type 'int' has no len()"),
    (["a", None], "object of type 'NoneType' has no len()"),
])
def test_elements_without_a_length_fail_in_len(words, message):
    with pytest.raises(TypeError) as caught:
        Automaton(words)
    assert str(caught.value) == message


@pytest.mark.parametrize("element", [b"ab", ["a", "b"], ("a",)])
def test_elements_the_package_refuses_fail_there(element):
    with pytest.raises(TypeError) as caught:
        Automaton(["a", element])
    with pytest.raises(TypeError) as direct:
        ahocorasick.Automaton().add_word(element, (element, len(element)))
    assert str(caught.value) == str(direct.value)


def test_failed_construction_leaves_the_previous_automaton():
    searcher = Automaton(["a"])
    before = searcher.automaton
    with pytest.raises(TypeError):
        searcher.__init__(["b", 3])
    assert searcher.automaton is before


def test_words_list_growing_during_construction_is_followed():
    original = ahocorasick.Automaton

    class Growing:
        def __init__(self):
            self.inner = original()

        def add_word(self, key, value):
            if key == "a":
                words.append("b")
            return self.inner.add_word(key, value)

    words = ["a"]
    matcher.ahocorasick.Automaton = Growing
    try:
        searcher = Automaton(words)
    finally:
        matcher.ahocorasick.Automaton = original
    assert type(searcher.automaton) is Growing
    assert sorted(searcher.automaton.inner.keys()) == ["a", "b"]


# ---- search ---------------------------------------------------------------------

@pytest.mark.parametrize("words, text, expected", [
    (["ab", "b"], "ab", {("ab", 2, 0), ("b", 1, 1)}),
    (["aba"], "ababa", {("aba", 3, 0), ("aba", 3, 2)}),
    (["a", "a"], "aa", {("a", 1, 0), ("a", 1, 1)}),
    (["abc", "b", "bc", "c"], "xabcx", {("abc", 3, 1), ("b", 1, 2), ("bc", 2, 2), ("c", 1, 3)}),
    (["ab"], "xyz", set()),
    (["ab"], "", set()),
    (["词典"], "\U0001F600\U00020000词典", {("词典", 2, 2)}),
    (["\U00020000a"], "b\U00020000a\U00020000a", {("\U00020000a", 2, 1), ("\U00020000a", 2, 3)}),
])
def test_search_finds_every_occurrence(words, text, expected):
    found = Automaton(words).search(text)
    assert type(found) is list
    assert all(type(w) is Word for w in found)
    assert len(found) == len(expected)
    assert set(plain(found)) == expected
    for word in found:
        assert text[word.offset:word.offset + word.length] == word.text


def test_search_keeps_the_order_of_the_iteration():
    searcher = Automaton(["ab", "b", "bab", "a"])
    text = "babab"
    found = plain(searcher.search(text))
    assert found == [(info[0], info[1], end - info[1] + 1) for end, info in searcher.automaton.iter(text)]


def test_records_hold_the_stored_strings():
    words = ["".join(["ab"]), "".join(["b"])]
    found = Automaton(words).search("ab")
    assert {id(w.text) for w in found} == {id(words[0]), id(words[1])}


def test_two_searches_give_distinct_lists_with_equal_values():
    searcher = Automaton(["ab", "b", "aba"])
    first = searcher.search("ababa")
    second = searcher.search("ababa")
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert plain(first) == plain(second) and len(first) == 6


def test_search_makes_the_automaton_each_time():
    searcher = Automaton(["ab"])
    assert plain(searcher.search("zab")) == [("ab", 2, 1)]
    searcher.automaton.add_word("za", ("za", 2))
    assert set(plain(searcher.search("zab"))) == {("za", 2, 0), ("ab", 2, 1)}
    fake = FakeAutomaton([])
    with_automaton(fake).search("a")
    assert fake.made == 1


@pytest.mark.parametrize("words", [[], [""], ["", ""]])
def test_a_dictionary_without_words_matches_nothing(words):
    searcher = Automaton(words)
    assert searcher.search("abc") == []
    assert searcher.search("") == []
    searcher.automaton.add_word("b", ("b", 1))
    assert plain(searcher.search("abc")) == [("b", 1, 1)]


def test_empty_string_among_words_is_ignored():
    assert plain(Automaton(["", "a"]).search("aa")) == [("a", 1, 0), ("a", 1, 1)]


@pytest.mark.parametrize("text, got", [(StrSub("ab"), "StrSub"), (None, "NoneType"), (b"ab", "bytes"),
                                       (["ab"], "list")])
def test_text_must_be_exactly_a_str(text, got):
    with pytest.raises(TypeError) as caught:
        Automaton(["ab"]).search(text)
    assert str(caught.value) == ARG_TYPE.format("text", "str", got)


def test_found_str_subclass_element_fails_the_word_check():
    searcher = Automaton(["ab", StrSub("cd")])
    assert plain(searcher.search("xab")) == [("ab", 2, 1)]
    with pytest.raises(TypeError) as caught:
        searcher.search("abcd")
    assert str(caught.value) == ARG_TYPE.format("text", "str", "StrSub")


def test_errors_of_the_automaton_propagate():
    class Broken(FakeAutomaton):
        def make_automaton(self):
            raise OSError("make failed")

    with pytest.raises(OSError, match="make failed"):
        with_automaton(Broken([])).search("a")
    searcher = Automaton(["a"])
    searcher.automaton = None
    with pytest.raises(AttributeError):
        searcher.search("a")
    del searcher.automaton
    with pytest.raises(AttributeError):
        searcher.search("a")


def test_an_error_after_some_matches_propagates():
    items = [(1, ("ab", 2)), (2, ("b", 1))]
    with pytest.raises(RuntimeError, match="midway"):
        with_automaton(FakeAutomaton(items, RuntimeError("midway"))).search("abc")


def test_a_failing_record_wins_over_a_later_iteration_error():
    # In a loop the record of the second item fails before the iteration
    # reaches its error.
    items = [(1, ("ab", 2)), (2, (5, 1))]
    with pytest.raises(TypeError) as caught:
        with_automaton(FakeAutomaton(items, RuntimeError("later"))).search("abc")
    assert str(caught.value) == ARG_TYPE.format("text", "str", "int")


def test_iteration_stops_at_the_first_failing_record():
    consumed = []

    def items():
        for item in [(0, ("a", 1)), (1, (b"b", 1)), (2, ("c", 1))]:
            consumed.append(item[0])
            yield item

    fake = FakeAutomaton(None)
    fake.iter = lambda text: items()
    with pytest.raises(TypeError):
        with_automaton(fake).search("abc")
    assert consumed == [0, 1]


@pytest.mark.parametrize("item, expected", [
    ([4, ["ab", 2]], ("ab", 2, 3)),
    ((4, ("ab", 2, "extra")), ("ab", 2, 3)),
    ((1 << 70, ("ab", 2)), ("ab", 2, (1 << 70) - 1)),
    ((-5, ("ab", 2)), ("ab", 2, -6)),
    ((4, {0: "ab", 1: 2}), ("ab", 2, 3)),
    (iter([4, ("ab", 2)]), ("ab", 2, 3)),
])
def test_items_of_other_shapes_are_read_as_python_reads_them(item, expected):
    assert plain(with_automaton(FakeAutomaton([item])).search("abc")) == [expected]


@pytest.mark.parametrize("item, error, message", [
    ((1, ("a", 1), 2), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
    ((1, ("a",)), IndexError, "tuple index out of range"),
    ((1.0, ("a", 1)), TypeError, ARG_TYPE.format("offset", "int", "float")),
    ((1, ("a", True)), TypeError, ARG_TYPE.format("length", "int", "bool")),
    ((1, ("a", "1")), TypeError, "unsupported operand type(s) for -: 'int' and 'str'"),
])
def test_items_of_bad_shapes_fail_as_in_python(item, error, message):
    with pytest.raises(error) as caught:
        with_automaton(FakeAutomaton([(0, ("x", 1)), item])).search("abc")
    assert str(caught.value) == message


# ---- a replaced Word ----------------------------------------------------------------

class Recorded:
    calls = []

    def __init__(self, *args, **kwargs):
        Recorded.calls.append((args, kwargs))


@pytest.fixture
def recorded(monkeypatch):
    Recorded.calls = []
    monkeypatch.setattr(matcher, "Word", Recorded)
    return Recorded


def test_a_replaced_word_is_called_by_keyword(recorded):
    found = Automaton(["ab", "b"]).search("ab")
    assert all(type(w) is Recorded for w in found)
    assert sorted(kwargs["offset"] for _, kwargs in recorded.calls) == [0, 1]
    assert all(args == () and list(kwargs) == ["text", "length", "offset"] for args, kwargs in recorded.calls)


def test_the_word_global_is_read_for_every_match(monkeypatch):
    original = matcher.Word
    seen = []

    def once(**kwargs):
        seen.append(kwargs)
        matcher.Word = original
        return "from the replacement"

    monkeypatch.setattr(matcher, "Word", once)
    found = Automaton(["a"]).search("a" * 40)
    assert found[0] == "from the replacement"
    assert all(type(w) is Word for w in found[1:]) and len(found) == 40
    assert seen == [{"text": "a", "length": 1, "offset": 0}]


def test_a_replaced_word_runs_before_the_iteration_goes_on(monkeypatch):
    searcher = Automaton(["a", "b"])

    def changing(**kwargs):
        searcher.automaton.add_word("c", ("c", 1))
        return kwargs

    monkeypatch.setattr(matcher, "Word", changing)
    with pytest.raises(ValueError):
        searcher.search("aab")


def test_values_read_by_python_code_run_before_the_iteration_goes_on():
    searcher = Automaton(["a"])
    added = []

    class Info:
        def __getitem__(self, index):
            added.append("z" * (len(added) + 2))
            searcher.automaton.add_word(added[-1], (added[-1], len(added[-1])))
            return ("b", 1)[index]

    searcher.automaton.add_word("b", Info())
    with pytest.raises(ValueError):
        searcher.search("abab")


def test_a_missing_word_global_raises_name_error(monkeypatch):
    monkeypatch.delattr(matcher, "Word")
    searcher = Automaton(["a"])
    assert searcher.search("b") == []
    with pytest.raises(NameError, match="name 'Word' is not defined"):
        searcher.search("a")


def test_a_replaced_init_or_setattr_on_word_is_honoured(monkeypatch):
    def init(self, text, length, offset):
        self.text, self.length, self.offset, self.extra = text, length, offset, True

    monkeypatch.setattr(Word, "__init__", init)
    found = Automaton(["a"]).search("ba")
    assert vars(found[0]) == {"text": "a", "length": 1, "offset": 1, "extra": True}
    monkeypatch.undo()

    stored = []

    def setattr_(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)

    monkeypatch.setattr(Word, "__setattr__", setattr_, raising=False)
    assert plain(Automaton(["a"]).search("ba")) == [("a", 1, 1)]
    assert stored == ["text", "length", "offset"]


def test_a_subclass_of_word_set_as_the_global_is_called(monkeypatch):
    class Sub(Word):
        pass

    monkeypatch.setattr(matcher, "Word", Sub)
    found = Automaton(["a"]).search("a")
    assert type(found[0]) is Sub and vars(found[0]) == {"text": "a", "length": 1, "offset": 0}


# ---- records and automata as objects --------------------------------------------

@pytest.mark.parametrize("collector_on", [True, False])
def test_records_are_ordinary_collectable_objects(collector_on):
    was_on = gc.isenabled()
    if not collector_on:
        gc.disable()
    try:
        found = Automaton(["ab", "b"]).search("abab" * 100)
    finally:
        if was_on:
            gc.enable()
    assert all(gc.is_tracked(w) for w in found)
    word = found[0]
    word.me = word
    alive = weakref.ref(word)
    del word, found
    gc.collect()
    assert alive() is None


def test_words_and_automata_pickle():
    searcher = Automaton(["ab", "b", "\U0001F600"])
    text = "\U0001F600ab"
    copy = pickle.loads(pickle.dumps(searcher))
    assert type(copy) is Automaton and copy.automaton is not searcher.automaton
    assert plain(copy.search(text)) == plain(searcher.search(text))
    found = searcher.search(text)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(found, protocol))
        assert [type(w) for w in back] == [Word] * len(found)
        assert [vars(w) for w in back] == [vars(w) for w in found]


# ---- leaks ------------------------------------------------------------------------

@pytest.mark.leaks
def test_searches_do_not_leak():
    searcher = Automaton(["ab", "b", "\U0001F600", StrSub("zz")])
    bad = with_automaton(FakeAutomaton([(0, ("x", 1)), (1, ("y", None))]))
    raising = with_automaton(FakeAutomaton([(0, ("x", 1))] * 40, RuntimeError("late")))
    text = "ab\U0001F600b" * 20
    calls = [lambda: searcher.search(text), lambda: searcher.search(text + "zz"),
             lambda: bad.search(text), lambda: raising.search(text),
             lambda: Automaton(["a", 1]), lambda: Automaton([]).search(text)]
    automaton = searcher.automaton
    refs = sys.getrefcount(automaton)
    assert memory_growth(call_all(calls, (TypeError, RuntimeError)), 2000) < 64 * 1024
    refs_after = sys.getrefcount(automaton)
    assert refs_after == refs


# ---- against a brute-force scan ----------------------------------------------------

ALPHABET = "ab词\U0001F600"


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(words=st.lists(st.text(alphabet=ALPHABET, max_size=4), max_size=12),
       text=st.text(alphabet=ALPHABET + "c", max_size=40))
def test_matches_brute_force(words, text):
    found = Automaton(words).search(text)
    assert Counter(plain(found)) == brute_force(words, text)
