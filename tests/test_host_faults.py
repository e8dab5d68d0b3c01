"""Faults the host layer once had, each kept as its reproducer.

A reproducer that used to crash the interpreter runs in a child interpreter,
so a regression fails its own test instead of ending the whole run.
"""
import copy
import gc
import subprocess
import sys
import textwrap

import pytest

from qanto.nlp.common import Q2B, replace_ctrl_char
from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature
from qanto.nlp.common.feature.feature import Clause, Entity, FeatureSet, Sentence, Word


def run_child(code):
    """Runs `code` in a fresh interpreter; returns its standard output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, f"child exited with {result.returncode}\n{result.stderr[-3000:]}"
    return result.stdout


# ---- recursion through host functions ---------------------------------------------------------

RECORDS = "from qanto.nlp.common.feature.feature import Clause, Entity, FeatureSet, Sentence, Word\n"


@pytest.mark.parametrize(
    "setup, call",
    [
        ("fs = FeatureSet(); fs.words = fs", "fs.to_json()"),
        ("fs = FeatureSet(); fs.nes = [fs]", "fs.to_json()"),
        ("s = Sentence(0, 0, 1, 'a', []); s.clauses.append(s)", "s.to_json()"),
        # A chain, not a cycle: deep enough to pass any recursion limit.
        (
            "s = Sentence(0, 0, 1, 'a', [])\n"
            "for _ in range(100000):\n"
            "    s = Sentence(0, 0, 1, 'a', [s])",
            "s.to_json()",
        ),
        (
            "w = Word(0, 'a', 0, 1)\n"
            "for _ in range(100000):\n"
            "    w = Word(0, w, 0, 1)",
            "repr(w)",
        ),
        (
            "a = Word(0, 'a', 0, 1); b = Word(0, 'a', 0, 1)\n"
            "for _ in range(100000):\n"
            "    a = Word(0, a, 0, 1); b = Word(0, b, 0, 1)",
            "a == b",
        ),
        (
            "w = Word(0, 'a', 0, 1)\n"
            "for _ in range(100000):\n"
            "    w = Word(0, w, 0, 1)",
            "__import__('copy').deepcopy(w)",
        ),
    ],
    ids=["set-in-itself", "set-among-its-entities", "sentence-among-its-clauses", "deep-json",
         "deep-repr", "deep-equality", "deep-copy"],
)
def test_recursion_raises_recursion_error(setup, call):
    out = run_child(
        RECORDS
        + setup
        + f"""
try:
    {call}
except RecursionError:
    print("RecursionError")
"""
    )
    assert out.strip() == "RecursionError"


def test_recursion_guard_leaves_the_depth_balanced():
    fs = FeatureSet()
    fs.words = fs
    for _ in range(3):
        with pytest.raises(RecursionError):
            fs.to_json()
    # Each failed call gave back every level it took.
    sentence = Sentence(0, 0, 1, "a", [Clause(0, "done", 0, 1, "a")])
    depth = sys.getrecursionlimit() - 50
    assert _nested_calls(depth, sentence.to_json)["clauses"][0]["text"] == "a"


def _nested_calls(depth, call):
    if depth <= 0:
        return call()
    return _nested_calls(depth - 1, call)


# ---- globals rebound while the divider runs ---------------------------------------------------


def test_divider_holds_the_classes_it_constructs_with():
    out = run_child(
        """
        import gc
        import qanto.nlp.common.divider as dm
        from qanto.nlp.common.feature.feature import Clause, Sentence, Word

        dm.Sentence = type("S1", (Sentence,), {})

        class C(Clause):
            def __init__(self, **kw):
                super().__init__(**kw)
                # The only reference to the class bound now goes, and is collected.
                dm.Sentence = type("S2", (Sentence,), {})
                gc.collect()

        dm.Clause = C
        words = [Word(i, ch, i, 1) for i, ch in enumerate("ab。c")]
        print(",".join(type(s).__name__ for s in dm.Divider().split(words)))
        """
    )
    # As in Python: the class is looked up when each sentence is built, after its clauses.
    assert out.strip() == "S2,S2"


def test_divider_override_chunk_cleared_while_its_texts_are_read():
    out = run_child(
        """
        from qanto.nlp.common.divider import Divider

        class W:
            def __init__(self, i, text):
                self.id, self._text, self.length = i, text, len(text)

            @property
            def text(self):
                for chunk in chunks:
                    chunk.clear()
                return self._text

        chunks = []

        class D(Divider):
            def split_by_char(self, words, chars=[]):
                chunk = list(words)
                chunks.append(chunk)
                return [chunk]

        try:
            D().split([W(i, t) for i, t in enumerate(["ab", "c", "d"])])
        except IndexError as error:
            print("IndexError", error)
        """
    )
    # The join sees the chunk emptied after its first text; reading the first
    # word's id then fails as chunk[0] does in Python.
    assert out.strip() == "IndexError list index out of range"


# ---- deep copies give what copy.deepcopy gives a plain class ----------------------------------


class PlainWord:
    """A plain-Python class of the same shape as the record Word."""

    def __init__(self, id_, text, offset, length, pos=""):
        self.id, self.text, self.offset, self.length, self.pos = id_, text, offset, length, pos
        self.sentence_id = self.clause_id = self.parent = self.relation = None


def _with_extras(base, extras):
    return type(f"{base.__name__}Sub", (base,), dict(extras))


def _slots(obj):
    return {name: getattr(obj, name) for cls in type(obj).__mro__ for name in cls.__dict__.get("__slots__", ())
            if hasattr(obj, name)}


COPY_SHAPES = {
    "slots": {"__slots__": ("tag", "extra")},
    "getstate": {"__getstate__": lambda self: {"text": self.text.upper(), "kept": True}},
    "setstate": {"__setstate__": lambda self, state: self.__dict__.update(state, restored=True)},
    "reduce_ex": {"__reduce_ex__": lambda self, protocol: (type(self), (7, "r", 0, 1))},
    "getnewargs": {
        "__new__": lambda cls, *args: object.__new__(cls),
        "__getnewargs__": lambda self: (self.text,),
    },
}


@pytest.mark.parametrize("shape", sorted(COPY_SHAPES))
def test_deepcopy_of_subclasses_with_copy_hooks(shape):
    copies = []
    for base in (Word, PlainWord):
        cls = _with_extras(base, COPY_SHAPES[shape])
        obj = cls(1, "ab", 0, 2)
        obj.parent = [1, [2]]
        if shape == "slots":
            obj.tag = ["t"]
        copied = copy.deepcopy(obj)
        assert type(copied) is cls
        copies.append((copied.__dict__, _slots(copied)))
        if shape == "slots":
            assert copied.tag == ["t"] and copied.tag is not obj.tag
    assert copies[0] == copies[1]


def test_deepcopy_keeps_non_str_keys_of_the_instance_dict():
    word = Word(1, "a", 0, 1)
    word.__dict__[3] = [4]
    copied = copy.deepcopy(word)
    assert copied.__dict__ == word.__dict__ and copied.__dict__[3] is not word.__dict__[3]


def test_deepcopy_fast_path_still_shares_the_memo():
    clause = Clause(0, "done", 0, 1, "a")
    sentence = Sentence(0, 0, 1, "a", [clause, clause])
    copied = copy.deepcopy(sentence)
    assert copied.clauses[0] is copied.clauses[1] and copied.clauses[0] is not clause


# ---- garbage-collector traversal of functions ------------------------------------------------


def test_function_traverses_names_set_to_str_subclasses():
    class Text(str):
        pass

    name, qualname = Text("Q2B"), Text("Q2B")
    try:
        Q2B.__name__, Q2B.__qualname__ = name, qualname
        referents = gc.get_referents(Q2B)
        assert any(r is name for r in referents) and any(r is qualname for r in referents)
    finally:
        Q2B.__name__ = Q2B.__qualname__ = "Q2B"


def test_cycle_through_a_function_name_is_collected():
    out = run_child(
        """
        import gc, sys, weakref
        import qanto.nlp.common
        import qanto.nlp.common.divider as divider

        class Text(str):
            pass

        function = divider.Divider.split
        name = Text("split")
        name.owner = function      # name -> function -> name
        function.__name__ = name
        probe = weakref.ref(name)
        del name, function, divider
        del sys.modules["qanto.nlp.common.divider"], qanto.nlp.common.divider
        gc.collect()
        print(probe() is None)
        """
    )
    assert out.strip() == "True"


# ---- one set of host types --------------------------------------------------------------------


def test_every_module_shares_one_function_type():
    import types as pytypes

    kinds = {type(f) for f in (Q2B, replace_ctrl_char, Divider.split, Word.__init__, FeatureSet.to_json,
                               Entity.from_json.__func__)}
    assert len(kinds) == 1
    function = kinds.pop()
    assert function.__name__ == "function" and function.__module__ == "builtins"
    assert function is not pytypes.FunctionType
    with pytest.raises(TypeError):
        function()


def test_construction_passes_on_errors_other_than_attribute_error():
    raised = []

    class Boom:
        def __get__(self, obj, cls):
            if not raised:
                raised.append(1)
                raise MemoryError("from __init__ lookup")
            return Clause.__init__.__get__(obj, cls)

    class Loud(Clause):
        __init__ = Boom()

    import qanto.nlp.common.divider as dm

    saved = dm.Clause
    dm.Clause = Loud
    try:
        with pytest.raises(MemoryError, match="from __init__ lookup"):
            Divider().split([Word(0, "a", 0, 1)])
    finally:
        dm.Clause = saved


# ---- interpreter life cycle -------------------------------------------------------------------


def test_modules_refuse_a_sub_interpreter():
    try:
        import _interpreters as interpreters  # 3.13 and later
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        code = textwrap.dedent(
            """
            try:
                import qanto.nlp.common.divider
            except ImportError as error:
                assert "interpreter" in str(error), error
            else:
                raise AssertionError("imported in a sub-interpreter")
            """
        )
        # Raises on failure up to 3.12; from 3.13 on, returns what was raised.
        assert interpreters.run_string(interp, code) is None
    finally:
        interpreters.destroy(interp)
    # The main interpreter's modules are untouched.
    assert Divider().split([Word(0, "a", 0, 1)])[0].text == "a"


def test_module_imported_again_after_leaving_sys_modules():
    out = run_child(
        """
        import gc, importlib, sys
        import qanto.nlp.common.divider as first
        from qanto.nlp.common.feature.feature import Word
        old_split = first.Divider().split
        del sys.modules["qanto.nlp.common.divider"]
        second = importlib.import_module("qanto.nlp.common.divider")
        assert second is not first
        del first, second, sys.modules["qanto.nlp.common.divider"]
        gc.collect()
        words = [Word(i, ch, i, 1) for i, ch in enumerate("a。b")]
        print([s.text for s in old_split(words)])
        """
    )
    assert out.strip() == "['a。', 'b']"
