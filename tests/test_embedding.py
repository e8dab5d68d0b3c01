"""Tests of qanto.nlp.common.embedding.embedding against its documented behaviour.

The vector files are written here, in the word2vec text and binary forms, from
vectors the tests know; expected results are computed from those vectors with
NumPy in this file.
"""
import inspect
import struct
import sys
import warnings

import numpy as np
import pytest
from gensim.models import KeyedVectors
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from leakcheck import call_all, memory_growth

import qanto.nlp.common.embedding.embedding as embedding_module
from qanto.nlp.common.embedding.embedding import Embedding
from subclasses import StrSub
from engine_program import SOURCES, run_engine_test

DIM = 4

# Raw vectors as written to the files; the store holds them at unit length.
RAW = {
    "a": [3.0, 0.0, 4.0, 0.0],
    "b": [0.0, 2.0, 0.0, 0.0],
    "c": [1.0, 1.0, 1.0, 1.0],
    "ab": [0.0, 0.0, 0.0, 5.0],
    "bc": [-1.0, 2.0, 0.5, 0.25],
    "ca": [2.0, -3.0, 1.0, 7.0],
    "中文": [0.5, 0.25, -2.0, 1.5],
    "中": [1.0, 2.0, 3.0, 4.0],
    "文": [-4.0, 3.0, -2.0, 1.0],
    "\U00020000": [0.1, 0.2, 0.3, -0.4],
    "far": [1e20, -1e20, 1e20, 0.0],
    "huge": [3e38, 3e38, -3e38, 1.0],
}

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
ABSENT = "all ngrams for word {} absent from model"


def unit(values):
    v = np.asarray(values, dtype=np.float64)
    return (v / np.linalg.norm(v)).astype(np.float32)


UNIT = {word: unit(values) for word, values in RAW.items()}


def write_text(path, vectors):
    lines = [f"{len(vectors)} {DIM}"]
    lines += [word + " " + " ".join(repr(float(x)) for x in values) for word, values in vectors.items()]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def write_binary(path, vectors):
    data = f"{len(vectors)} {DIM}\n".encode()
    for word, values in vectors.items():
        data += word.encode("utf-8") + b" " + struct.pack(f"<{DIM}f", *values) + b"\n"
    path.write_bytes(data)
    return path


def load(path, binary):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no deprecation or numeric warning reaches the user
        return Embedding(str(path), binary=binary) if binary else Embedding(str(path))


@pytest.fixture(scope="module", params=["text", "binary"])
def emb(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    if request.param == "text":
        return load(write_text(folder / "vectors.txt", RAW), False)
    return load(write_binary(folder / "vectors.bin", RAW), True)


@pytest.fixture
def make(tmp_path):
    """Embedding over a vocabulary of its own, from a text file."""
    def build(vectors):
        return load(write_text(tmp_path / "own.txt", vectors), False)
    return build


# ---- the reference: the documented steps over plain dicts and NumPy -------------------

def reference_ngrams(word, min_n, max_n):
    return {word[i:i + n] for n in range(min_n, min(len(word), max_n) + 1) for i in range(0, len(word) - n + 1)}


def reference_word2vec(vocab, word, min_n=1, max_n=3):
    """The vector, or ("absent" | "store", missing key) for the two KeyErrors."""
    grams = reference_ngrams(word, min_n, max_n)
    if word in vocab:
        return vocab[word]
    longer = [vocab[g] for g in grams if len(g) > 1 and g in vocab]
    if not longer:
        singles = [g for g in grams if len(g) == 1]
        missing = [g for g in singles if g not in vocab]
        if missing:
            return ("store", missing)
        longer = [vocab[g] for g in singles]
    total = np.sum(np.array(longer, dtype=np.float64), axis=0) if longer else np.zeros(DIM)
    if not total.any():
        return ("absent", None)
    return (total / max(1, len(longer))).astype(np.float32)


def check_against_reference(e, vocab, word, min_n, max_n):
    expected = reference_word2vec(vocab, word, min_n, max_n)
    if isinstance(expected, tuple):
        with pytest.raises(KeyError) as info:
            e.word2vec(word, min_n, max_n)
        message = info.value.args[0]
        if expected[0] == "absent":
            assert message == ABSENT.format(word)
        else:
            assert message in {f"Key '{g}' not present" for g in expected[1]}
        return
    got = e.word2vec(word, min_n, max_n)
    assert type(got) is np.ndarray and got.dtype == np.float32 and got.shape == (DIM,)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=2e-6)


# ---- module and class surface ---------------------------------------------------

def test_module_globals():
    assert embedding_module.KeyedVectors is KeyedVectors
    assert embedding_module.np is np
    public = {name for name in vars(embedding_module) if not name.startswith("__")}
    assert public == {"KeyedVectors", "np", "Embedding"}


def test_embedding_is_a_plain_class():
    assert type(Embedding) is type
    assert Embedding.__bases__ == (object,)
    assert Embedding.__module__ == "qanto.nlp.common.embedding.embedding"
    own = {name for name in vars(Embedding) if not name.startswith("__")}
    assert own == {"_compute_ngrams", "word2vec", "most_similar"}


def test_signatures_defaults_and_annotations():
    assert str(inspect.signature(Embedding.__init__)) == "(self, embedding_file, binary=False)"
    assert str(inspect.signature(Embedding._compute_ngrams)) == "(self, word, min_n, max_n)"
    assert str(inspect.signature(Embedding.word2vec)) == "(self, word, min_n=1, max_n=3)"
    assert str(inspect.signature(Embedding.most_similar)) == "(self, word: 'str', topk: 'int' = 10)"
    assert Embedding.__init__.__defaults__ == (False,)
    assert Embedding._compute_ngrams.__defaults__ is None
    assert Embedding.word2vec.__defaults__ == (1, 3)
    assert Embedding.most_similar.__defaults__ == (10,)
    for method in (Embedding.__init__, Embedding._compute_ngrams, Embedding.word2vec, Embedding.most_similar):
        assert method.__kwdefaults__ is None
    assert Embedding.most_similar.__annotations__ == {"word": "str", "topk": "int"}
    assert Embedding.word2vec.__annotations__ == {}


def test_most_similar_docstring():
    lines = Embedding.most_similar.__doc__.split("\n")
    assert lines == ["", "返回与给定词最相似的k个词", "", ":param word: [description]", ":type word: str",
                     ":param topk: [description], defaults to 10", ":type topk: int, optional",
                     ":return: [description]", ":rtype: [type]"]


def test_instance_holds_a_real_store(emb):
    assert set(vars(emb)) == {"wv_from_text"}
    assert type(emb.wv_from_text) is KeyedVectors
    assert emb.wv_from_text.vector_size == DIM
    assert list(emb.wv_from_text.key_to_index) == list(RAW)


# ---- construction -------------------------------------------------------------------

def test_every_stored_vector_has_unit_length(emb):
    vectors = emb.wv_from_text.vectors
    assert vectors.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(vectors.astype(np.float64), axis=1), 1.0, rtol=1e-6)
    for word, expected in UNIT.items():
        np.testing.assert_allclose(emb.wv_from_text[word], expected, rtol=1e-6, atol=1e-7)


def test_zero_vector_stays_zero_instead_of_nan(make):
    e = make({"a": [0.0] * DIM, "b": [1.0, 0.0, 0.0, 0.0], "c": [0.0, 1.0, 0.0, 0.0]})
    assert not np.isnan(e.wv_from_text.vectors).any()
    assert not e.word2vec("a").any()
    # a's zero vector adds nothing but still counts in the mean
    np.testing.assert_allclose(e.word2vec("ab"), [0.5, 0.0, 0.0, 0.0])
    ranked = e.most_similar("b", topk=2)
    assert all(not np.isnan(score) for _, score in ranked)
    with pytest.raises(KeyError) as info:
        e.word2vec("aa")
    assert info.value.args[0] == ABSENT.format("aa")


def test_missing_file_reaches_the_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        Embedding(str(tmp_path / "absent.txt"))


def test_malformed_file_reaches_the_caller(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_text("2 4\na 1 2 3 4\nb 1 2\n", encoding="utf-8")
    with pytest.raises(ValueError):
        Embedding(str(path))


def test_store_without_words_raises_index_error(tmp_path):
    path = tmp_path / "empty.txt"
    path.write_text(f"0 {DIM}\n", encoding="utf-8")
    e = load(path, False)
    for word in ["a", "", "abc"]:
        with pytest.raises(IndexError):
            e.word2vec(word)


# ---- word2vec: the documented cases ----------------------------------------------------

@pytest.mark.parametrize("word", list(RAW))
@pytest.mark.parametrize("bounds", [(1, 3), (0, 0), (5, 1), (2, 2), (-3, 10)])
def test_known_word_returns_its_stored_vector_whatever_the_bounds(emb, word, bounds):
    got = emb.word2vec(word, *bounds)
    assert got.dtype == np.float32 and got.shape == (DIM,)
    np.testing.assert_array_equal(got, emb.wv_from_text[word])


def test_unknown_word_with_one_known_longer_ngram(make):
    # ab is the only known n-gram of abc longer than one character; a, b, c are known too but unused
    e = make({"a": RAW["a"], "b": RAW["b"], "c": RAW["c"], "ab": RAW["ab"]})
    np.testing.assert_allclose(e.word2vec("abc"), UNIT["ab"], rtol=1e-6)


def test_unknown_word_falls_back_to_the_mean_of_its_distinct_characters(make):
    e = make({"a": RAW["a"], "b": RAW["b"], "x": RAW["c"]})
    got = e.word2vec("aab")
    np.testing.assert_allclose(got, (UNIT["a"] + UNIT["b"]) / 2, rtol=1e-6)
    assert not np.allclose(got, (2 * UNIT["a"] + UNIT["b"]) / 3)


def test_repeated_longer_ngram_counts_once(make):
    e = make({"a": RAW["a"], "b": RAW["b"], "ab": RAW["ab"], "x": RAW["c"]})
    np.testing.assert_allclose(e.word2vec("abab"), UNIT["ab"], rtol=1e-6)


def test_longer_ngrams_are_averaged_without_characters(emb):
    # bca: known longer n-grams bc and ca; the characters are known too and must not enter
    np.testing.assert_allclose(emb.word2vec("bca"), (UNIT["bc"] + UNIT["ca"]) / 2, rtol=1e-6)


def test_unknown_one_character_word_raises_the_stores_key_error(emb):
    with pytest.raises(KeyError) as info:
        emb.word2vec("z")
    assert info.value.args[0] == "Key 'z' not present"


def test_unknown_character_among_known_ones_raises_the_stores_key_error(emb):
    with pytest.raises(KeyError) as info:
        emb.word2vec("azb")
    assert info.value.args[0] == "Key 'z' not present"


@pytest.mark.parametrize("word, bounds", [("", (1, 3)), ("abz", (3, 1)), ("ab" + "c", (4, 9)), ("zz", (2, 3))])
def test_no_usable_ngram_raises_the_absent_key_error(emb, word, bounds):
    with pytest.raises(KeyError) as info:
        emb.word2vec(word, *bounds)
    assert info.value.args == (ABSENT.format(word),)


def test_characters_outside_the_basic_plane_count_as_one(emb):
    np.testing.assert_allclose(emb.word2vec("\U00020000中"), (UNIT["\U00020000"] + UNIT["中"]) / 2, rtol=1e-6)
    np.testing.assert_allclose(emb.word2vec("中文字", 2, 2), UNIT["中文"], rtol=1e-6)


@pytest.mark.parametrize("word", ["far", "huge"])
def test_large_components_are_normalised_without_overflow(emb, word):
    np.testing.assert_allclose(emb.wv_from_text[word], UNIT[word], rtol=1e-6, atol=1e-7)


def test_unknown_word_result_is_a_new_array(emb):
    first = emb.word2vec("abz")
    first[:] = 7.0
    np.testing.assert_allclose(emb.word2vec("abz"), UNIT["ab"], rtol=1e-6)
    assert emb.word2vec("abz") is not emb.word2vec("abz")
    assert emb.word2vec("abz").flags.writeable


@pytest.mark.parametrize("word, bounds, error", [
    (None, (1, 3), "object of type 'NoneType' has no len()"),
    (5, (1, 3), "object of type 'int' has no len()"),
    ("abz", (1.5, 3), "'float' object cannot be interpreted as an integer"),
    ("abz", (1, 2.5), "'float' object cannot be interpreted as an integer"),
    ("abz", ("1", 3), "'str' object cannot be interpreted as an integer"),
    ("abz", (1, "3"), "'<' not supported between instances of 'str' and 'int'"),
])
def test_bad_word_or_bounds_raise_type_error(emb, word, bounds, error):
    with pytest.raises(TypeError) as info:
        emb.word2vec(word, *bounds)
    assert str(info.value) == error


def test_known_word_still_lists_its_ngrams_first(emb):
    with pytest.raises(TypeError):
        emb.word2vec("ab", 1.5, 3)


def test_argument_errors(emb):
    with pytest.raises(TypeError, match=r"^word2vec\(\) takes at least 2 positional arguments \(1 given\)$"):
        emb.word2vec()
    with pytest.raises(TypeError, match=r"^word2vec\(\) takes at most 4 positional arguments \(5 given\)$"):
        emb.word2vec("a", 1, 2, 3)
    with pytest.raises(TypeError, match=r"^word2vec\(\) got an unexpected keyword argument 'min'$"):
        emb.word2vec("a", min=1)
    with pytest.raises(TypeError, match=r"^_compute_ngrams\(\) got multiple values for keyword argument 'word'$"):
        emb._compute_ngrams("a", 1, 2, word="b")
    with pytest.raises(TypeError, match=r"^_compute_ngrams\(\) takes exactly 4 positional arguments \(3 given\)$"):
        emb._compute_ngrams("a", 1)


def test_keywords_are_accepted(emb):
    np.testing.assert_allclose(emb.word2vec(word="abz", max_n=2, min_n=1), UNIT["ab"], rtol=1e-6)
    assert sorted(emb._compute_ngrams(max_n=2, min_n=2, word="abc")) == ["ab", "bc"]


# ---- n-gram listing ---------------------------------------------------------------------

@pytest.mark.parametrize("word, min_n, max_n, expected", [
    ("abc", 1, 3, ["a", "ab", "abc", "b", "bc", "c"]),
    ("abc", 2, 5, ["ab", "abc", "bc"]),
    ("abab", 2, 2, ["ab", "ba"]),
    ("aaaa", 1, 4, ["a", "aa", "aaa", "aaaa"]),
    ("abc", 0, 1, ["", "a", "b", "c"]),
    ("abc", 3, 1, []),
    ("", 1, 3, []),
    ("", 0, 3, [""]),
    ("abc", True, True, ["a", "b", "c"]),
    ("abc", -2, 0, ["", "a", "ab", "b"]),
    ("abc", -10**30, -10**29, [""]),
    ("abc", -10**29, -10**30, []),
    ("abc", -10**30, 1, ["", "a", "ab", "b", "c"]),
    ("abc", 10**30, 10**31, []),
    ("abc", 2, 10**30, ["ab", "abc", "bc"]),
])
def test_compute_ngrams_table(emb, word, min_n, max_n, expected):
    got = emb._compute_ngrams(word, min_n, max_n)
    assert type(got) is list
    assert sorted(got) == expected


def test_compute_ngrams_returns_a_new_list_without_boundary_markers(emb):
    first = emb._compute_ngrams("ab", 1, 3)
    assert first is not emb._compute_ngrams("ab", 1, 3)
    assert all("<" not in g and ">" not in g for g in first)


@pytest.mark.parametrize("word, min_n, max_n", [
    (["a", "b", "a"], 1, 2),
    (b"abcb", 1, 3),
    ("abc", 1, 10.0),
    (("x", "y"), 0, 1),
])
def test_compute_ngrams_on_other_sequences_and_bounds(emb, word, min_n, max_n):
    if isinstance(word, list):
        with pytest.raises(TypeError, match="unhashable"):
            emb._compute_ngrams(word, min_n, max_n)
        return
    got = emb._compute_ngrams(word, min_n, max_n)
    assert len(got) == len(set(got))
    assert set(got) == reference_ngrams(word, min_n, max_n)


class NeverSmaller(int):
    """An int that min() must ask, and that never claims to be the smaller."""

    def __lt__(self, other):
        return False


def test_compute_ngrams_honours_int_subclasses(emb):
    # min(len(word), max_n) asks max_n < len(word): with "no", the word's length bounds the n-grams
    got = emb._compute_ngrams("abcd", 1, NeverSmaller(2))
    assert set(got) == reference_ngrams("abcd", 1, 4)
    assert "abcd" in got


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(word=st.text(alphabet="ab中\U00020000", max_size=9), min_n=st.integers(-12, 12), max_n=st.integers(-12, 12))
def test_compute_ngrams_matches_the_reference(emb, word, min_n, max_n):
    got = emb._compute_ngrams(word, min_n, max_n)
    assert len(got) == len(set(got))
    assert set(got) == reference_ngrams(word, min_n, max_n)


# ---- word2vec against the NumPy reference ------------------------------------------------

@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(word=st.text(alphabet="abcz中文\U00020000", max_size=8), min_n=st.integers(-2, 4),
       max_n=st.integers(-1, 5))
def test_word2vec_matches_the_reference(emb, word, min_n, max_n):
    check_against_reference(emb, UNIT, word, min_n, max_n)


def test_word2vec_matches_the_reference_on_a_large_vocabulary(tmp_path):
    rng = np.random.default_rng(7)
    alphabet = "天地人和日月山水"
    vocab_raw = {}
    while len(vocab_raw) < 300:
        word = "".join(rng.choice(list(alphabet), size=int(rng.integers(1, 4))))
        vocab_raw[word] = rng.normal(size=DIM).tolist()
    for ch in alphabet:
        vocab_raw.setdefault(ch, rng.normal(size=DIM).tolist())
    e = load(write_binary(tmp_path / "big.bin", vocab_raw), True)
    vocab = {w: e.wv_from_text[w].copy() for w in vocab_raw}
    for _ in range(500):
        word = "".join(rng.choice(list(alphabet + "x"), size=int(rng.integers(0, 9))))
        check_against_reference(e, vocab, word, int(rng.integers(0, 3)), int(rng.integers(1, 6)))


# ---- other ways through: overrides and other stores ------------------------------------------

class Reordered(Embedding):
    def _compute_ngrams(self, word, min_n, max_n):
        self.calls = getattr(self, "calls", 0) + 1
        return list(reversed(super()._compute_ngrams(word, min_n, max_n)))


class OnlyPairs(Embedding):
    def _compute_ngrams(self, word, min_n, max_n):
        return [word[i:i + 2] for i in range(len(word) - 1)]


def test_overriding_compute_ngrams_is_used(tmp_path):
    path = write_text(tmp_path / "v.txt", RAW)
    e = Reordered(str(path))
    np.testing.assert_allclose(e.word2vec("bca"), (UNIT["bc"] + UNIT["ca"]) / 2, rtol=1e-6)
    e.word2vec("ab")
    assert e.calls == 2
    # no characters among the override's n-grams: nothing to fall back on
    pairs = OnlyPairs(str(path))
    np.testing.assert_allclose(pairs.word2vec("abz"), UNIT["ab"], rtol=1e-6)
    with pytest.raises(KeyError) as info:
        pairs.word2vec("zq")
    assert info.value.args[0] == ABSENT.format("zq")
    with pytest.raises(KeyError) as info:
        Embedding(str(path)).word2vec("zq")
    assert info.value.args[0] in {"Key 'z' not present", "Key 'q' not present"}


@pytest.mark.parametrize("change", ["float64", "fortran", "readonly", "numpy-int-index", "str-subclass"])
def test_other_layouts_give_the_same_vectors(tmp_path, change):
    e = load(write_text(tmp_path / "v.txt", RAW), False)
    store = e.wv_from_text
    word = "bcaz"
    if change == "float64":
        store.vectors = store.vectors.astype(np.float64)
    elif change == "fortran":
        store.vectors = np.asfortranarray(np.concatenate([store.vectors, store.vectors], axis=1))[:, :DIM]
        assert not store.vectors.flags.c_contiguous
    elif change == "readonly":
        store.vectors.flags.writeable = False
    elif change == "numpy-int-index":
        store.key_to_index = {k: np.int64(v) for k, v in store.key_to_index.items()}
    else:
        word = type("Sub", (str,), {})(word)
    np.testing.assert_allclose(e.word2vec(word), (UNIT["bc"] + UNIT["ca"]) / 2, rtol=1e-6)
    with pytest.raises(KeyError) as info:
        e.word2vec("zq")
    assert info.value.args[0] in {"Key 'z' not present", "Key 'q' not present"}


def test_a_replaced_numpy_global_is_used(emb, monkeypatch):
    class Tracking:
        def __init__(self):
            self.zeros_calls = 0
            self.float32 = np.float32

        def zeros(self, *args, **kwargs):
            self.zeros_calls += 1
            return np.zeros(*args, **kwargs)

    tracking = Tracking()
    monkeypatch.setattr(embedding_module, "np", tracking)
    np.testing.assert_allclose(emb.word2vec("abz"), UNIT["ab"], rtol=1e-6)
    assert tracking.zeros_calls == 1


def test_vectors_changed_after_construction_are_read(make):
    e = make({"a": RAW["a"], "b": RAW["b"], "ab": RAW["ab"]})
    e.wv_from_text.vectors[e.wv_from_text.key_to_index["ab"]] = [0.0, 2.0, 0.0, 0.0]
    np.testing.assert_allclose(e.word2vec("abz"), [0.0, 2.0, 0.0, 0.0])


def test_vocabulary_changes_between_calls_are_seen(make):
    e = make({"a": RAW["a"], "b": RAW["b"], "c": RAW["c"], "ab": RAW["ab"]})
    store = e.wv_from_text
    for _ in range(3):
        np.testing.assert_allclose(e.word2vec("abz"), UNIT["ab"], rtol=1e-6)
    store.key_to_index["bz"] = store.key_to_index["c"]
    np.testing.assert_allclose(e.word2vec("abz"), (UNIT["ab"] + UNIT["c"]) / 2, rtol=1e-6)
    store.key_to_index["ab"] = store.key_to_index["b"]
    np.testing.assert_allclose(e.word2vec("abz"), (UNIT["b"] + UNIT["c"]) / 2, rtol=1e-6)
    del store.key_to_index["ab"], store.key_to_index["bz"]
    with pytest.raises(KeyError) as info:
        e.word2vec("abz")
    assert info.value.args[0] == "Key 'z' not present"
    np.testing.assert_allclose(e.word2vec("abc"), (UNIT["a"] + UNIT["b"] + UNIT["c"]) / 3, rtol=1e-6)
    store.key_to_index["abz"] = store.key_to_index["a"]
    np.testing.assert_array_equal(e.word2vec("abz"), store["a"])


def test_vocabulary_with_a_key_that_is_not_a_str(make):
    e = make({"a": RAW["a"], "b": RAW["b"], "ab": RAW["ab"]})
    e.wv_from_text.key_to_index[("ab",)] = 1
    for word, expected in [("abz", UNIT["ab"]), ("ba", (UNIT["a"] + UNIT["b"]) / 2)]:
        np.testing.assert_allclose(e.word2vec(word), expected, rtol=1e-6)


def test_many_vocabularies_used_in_turn(tmp_path):
    pair = {0: "ab", 1: "bc"}
    models = []
    for k in range(7):
        vocab = {"a": RAW["a"], "b": RAW["b"], "c": RAW["c"], pair[k % 2]: RAW[pair[k % 2]]}
        models.append((k, load(write_text(tmp_path / f"v{k}.txt", vocab), False)))
    for _ in range(3):
        for k, e in models:
            np.testing.assert_allclose(e.word2vec("abc"), UNIT[pair[k % 2]], rtol=1e-6)


# ---- most_similar ----------------------------------------------------------------------------


@pytest.mark.parametrize("args, name, expected, given_type", [
    ((None,), "word", "str", "NoneType"),
    ((b"a",), "word", "str", "bytes"),
    ((StrSub("a"),), "word", "str", "StrSub"),
    (("a", None), "topk", "int", "NoneType"),
    (("a", True), "topk", "int", "bool"),
    (("a", 2.0), "topk", "int", "float"),
    ((None, None), "word", "str", "NoneType"),
])
def test_most_similar_type_errors(emb, args, name, expected, given_type):
    with pytest.raises(TypeError) as info:
        emb.most_similar(*args)
    assert str(info.value) == ARG_TYPE.format(name, expected, given_type)


@pytest.mark.parametrize("word, topk", [("a", 3), ("中", 1), ("ab", 10), ("c", 0)])
def test_most_similar_returns_the_stores_answer(emb, word, topk):
    got = emb.most_similar(word, topk)
    assert got == emb.wv_from_text.similar_by_word(word, topn=topk)
    assert len(got) == min(topk, len(RAW) - 1)
    assert word not in [w for w, _ in got]
    scores = [s for _, s in got]
    assert scores == sorted(scores, reverse=True)
    for other, score in got:
        assert score == pytest.approx(float(np.dot(UNIT[word], UNIT[other])), abs=1e-5)


def test_most_similar_default_and_unknown_word(emb):
    assert len(emb.most_similar("a")) == 10
    assert emb.most_similar(word="a", topk=2) == emb.most_similar("a", 2)
    with pytest.raises(KeyError, match="not present"):
        emb.most_similar("zz")


# ---- resources ---------------------------------------------------------------------------

@pytest.mark.leaks
def test_calls_do_not_leak(emb):
    word = "bcaz"
    refs = sys.getrefcount(word), sys.getrefcount(emb.wv_from_text.vectors)
    calls = [lambda: emb.word2vec(word), lambda: emb.word2vec("a"), lambda: emb.word2vec("abc", 2, 3),
             lambda: emb._compute_ngrams(word, 1, 3), lambda: emb.most_similar("a", 2)]
    assert memory_growth(call_all(calls), 3000) < 64 * 1024
    failing = [lambda: emb.word2vec("zq"), lambda: emb.word2vec(""), lambda: emb.word2vec(None),
               lambda: emb.most_similar("zz"), lambda: emb.most_similar("a", None)]
    assert memory_growth(call_all(failing, (KeyError, TypeError)), 3000) < 64 * 1024
    assert (sys.getrefcount(word), sys.getrefcount(emb.wv_from_text.vectors)) == refs


# ---- the file read natively, to the store gensim builds -----------------------------------

import logging  # noqa: E402
import re  # noqa: E402
import unittest.mock  # noqa: E402

import gensim.models.keyedvectors as gensim_keyedvectors  # noqa: E402

GENSIM_READERS = {"_word2vec_read_text", "_word2vec_read_binary", "_add_bytes_to_kv", "_word2vec_line_to_vector"}


def gensim_store(path, binary):
    """gensim's own load and unit_normalize_all, a zero row kept at zero (our one mend)."""
    store = KeyedVectors.load_word2vec_format(str(path), binary=binary)
    raw_zero = ~store.vectors.any(axis=1)
    with np.errstate(all="ignore"):
        store.unit_normalize_all()
    store.vectors[raw_zero] = 0.0
    return store


def outcome(make_store):
    """("ok", store, gensim functions called, log lines) or ("error", type, message, log lines)."""
    called = []
    handler_records = []

    class Keep(logging.Handler):
        def emit(self, record):
            # the lifecycle event carries the time it was logged
            handler_records.append((record.levelname, re.sub(r"'datetime': '[^']*'", "", record.getMessage())))

    logger = logging.getLogger("gensim")
    handler, level = Keep(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    sys.setprofile(lambda frame, event, arg: called.append(frame.f_code.co_name) if event == "call" else None)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            store = make_store()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("error", type(error), str(error), handler_records)
    finally:
        sys.setprofile(None)
        logger.removeHandler(handler)
        logger.setLevel(level)
    return ("ok", store, GENSIM_READERS & set(called), handler_records)


def assert_same_store(ours, theirs):
    assert type(ours) is type(theirs) is KeyedVectors
    assert ours.index_to_key == theirs.index_to_key
    assert list(ours.key_to_index.items()) == list(theirs.key_to_index.items())
    assert ours.next_index == theirs.next_index and ours.vector_size == theirs.vector_size
    assert ours.vectors.dtype == theirs.vectors.dtype and ours.vectors.shape == theirs.vectors.shape
    assert ours.vectors.flags.c_contiguous and ours.vectors.flags.writeable
    assert ours.vectors.tobytes() == theirs.vectors.tobytes()
    assert ours.norms.dtype == theirs.norms.dtype and ours.norms.tobytes() == theirs.norms.tobytes()
    assert ours.expandos.keys() == theirs.expandos.keys()
    for name, values in theirs.expandos.items():
        assert ours.expandos[name].dtype == values.dtype and ours.expandos[name].tolist() == values.tolist()
    assert ours.mapfile_path == theirs.mapfile_path
    strip = [{k: v for k, v in event.items() if k != "datetime"} for event in ours.lifecycle_events]
    assert strip == [{k: v for k, v in event.items() if k != "datetime"} for event in theirs.lifecycle_events]
    assert set(vars(ours)) == set(vars(theirs))


def assert_like_gensim(path, binary, native):
    ours = outcome(lambda: Embedding(str(path), binary=binary).wv_from_text)
    theirs = outcome(lambda: gensim_store(path, binary))
    if theirs[0] == "error":
        assert ours[:3] == theirs[:3]
    else:
        assert ours[0] == "ok", ours
        assert_same_store(ours[1], theirs[1])
        if native:
            assert not ours[2], f"gensim's reader ran: {ours[2]}"
    assert ours[3] == theirs[3]
    return theirs


def text_row(word, values):
    return word + b" " + b" ".join(repr(float(x)).encode() for x in values)


ROWS = [(b"a", [3.0, 0.0, 4.0, 0.0]), (b"b", [0.0, 2.0, 0.0, 0.0]), ("中文".encode(), [0.5, 0.25, -2.0, 1.5]),
        (b"c", [1.0, 1.0, 1.0, 1.0])]
BODY = b"\n".join(text_row(w, v) for w, v in ROWS)

# Words whose widest character takes one byte, a Latin-1 one, two and four bytes of a str.
WIDE_WORDS = b"\n".join(text_row(w.encode(), v) for w, v in [
    ("\x7f", [1, 2, 3, 4]), ("caf\u00e9", [2, 1, 0, 0]), ("\u00ff", [0, 1, 0, 1]), ("\u0100", [1, 1, 0, 0]),
    ("a\u00e9\u4e2d", [0, 0, 1, 3]), ("\u00e9\U00020000", [3, 0, 0, 1])])

# (name, file bytes, read natively): well-formed files, the liberties gensim takes, and malformed files.
TEXT_FILES = [
    ("plain", b"4 4\n" + BODY + b"\n", True),
    ("no final newline", b"4 4\n" + BODY, True),
    ("crlf", b"4 4\r\n" + BODY.replace(b"\n", b"\r\n") + b"\r\n", True),
    ("trailing blanks", b"4 4 \n" + BODY.replace(b"\n", b" \t\n") + b"  \n", True),
    ("count below body", b"3 4\n" + BODY + b"\nzz 1 2\n", True),
    ("count above body", b"5 4\n" + BODY + b"\n", True),
    ("count above body, no newline", b"2 4\n" + text_row(b"a", [1, 2, 3, 4]), True),
    ("empty body", b"0 4\n", True),
    ("duplicate words", b"5 4\n" + BODY + b"\n" + text_row(b"a", [9, 9, 9, 9]) + b"\n", True),
    ("duplicate inside", b"4 4\na 1 2 3 4\nb 1 1 1 1\na 5 6 7 8\nc 2 2 2 2\n", True),
    ("duplicate of another length", b"3 4\na 1 2 3 4\na 1 2\nb 1 1 1 1\n", True),
    ("single number broadcast", b"2 4\na 0.5\nb 1 2 3 4\n", True),
    ("empty word", b"2 4\n 1 2 3 4\nb 1 1 1 1\n", True),
    ("tab in word", b"2 4\na\tb 1 2 3 4\nb 1 1 1 1\n", True),
    ("numbers of every form", b"2 4\na -0 1e-3 .5 7.\nb 1E+2 -2.5e-1 0001 1.5e18\n", True),
    ("subnormal and rounding", b"2 4\na 1e-40 1.000000059604644776257986737988403547 0.1 1\nb 1 1 1 1\n", True),
    ("plus, underscores, inf", b"2 4\na +1 1_0 2 3\nb 1 1 1 inf\n", False),
    ("underflow to zero", b"2 4\na 1e-60 1 2 3\nb 1 1 1 1\n", False),
    ("header of other digits", "2 ٤\na 1 2 3 4\nb 1 1 1 1\n".encode(), False),
    ("empty file", b"", False),
    ("header of one field", b"4\n" + BODY + b"\n", False),
    ("header of three fields", b"4 4 4\n" + BODY + b"\n", False),
    ("header not a number", b"four 4\n" + BODY + b"\n", False),
    ("header bad utf-8", b"4 4\xff\n" + BODY + b"\n", False),
    ("blank line", b"4 4\n" + BODY.replace(b"\nb", b"\n\nb", 1) + b"\n", False),
    ("short line", b"2 4\na 1 2 3 4\nb 1 2 3\n", False),
    ("long line", b"2 4\na 1 2 3 4\nb 1 2 3 4 5\n", False),
    ("word alone", b"2 4\na 1 2 3 4\nb\n", False),
    ("double space", b"2 4\na 1  2 3 4\nb 1 2 3 4\n", False),
    ("leading tab number", b"2 4\na 1 \t2 3 4\nb 1 2 3 4\n", False),
    ("not a number", b"2 4\na 1 2 x 4\nb 1 2 3 4\n", False),
    ("hex number", b"2 4\na 1 2 0x1 4\nb 1 2 3 4\n", False),
    ("bad utf-8 in word", b"2 4\na 1 2 3 4\nb\xe4\xb8 1 2 3 4\n", False),
    ("surrogate in word", b"2 4\na 1 2 3 4\n\xed\xa0\x80 1 2 3 4\n", False),
    ("bad utf-8 after the count", b"1 4\na 1 2 3 4\nb\xff 1 2 3 4\n", True),
    ("words of every width", b"6 4\n" + WIDE_WORDS + b"\n", True),
]


@pytest.mark.parametrize("name, data, native", TEXT_FILES, ids=[case[0] for case in TEXT_FILES])
def test_text_file_gives_gensims_store_or_error(tmp_path, name, data, native):
    path = tmp_path / "vectors.txt"
    path.write_bytes(data)
    assert_like_gensim(path, False, native)


def binary_entry(word, values, separator=b"\n"):
    return word + b" " + struct.pack(f"<{len(values)}f", *values) + separator


BINARY_BODY = b"".join(binary_entry(w, v) for w, v in ROWS)

BINARY_FILES = [
    ("plain", b"4 4\n" + BINARY_BODY, True),
    ("no separators", b"4 4\n" + b"".join(binary_entry(w, v, b"") for w, v in ROWS), True),
    ("several newlines", b"4 4\n" + b"".join(b"\n\n" + binary_entry(w, v, b"") for w, v in ROWS), True),
    ("crlf separators", b"4 4\r\n" + b"".join(binary_entry(w, v, b"\r\n") for w, v in ROWS), True),
    ("count below body", b"3 4\n" + BINARY_BODY, True),
    ("duplicate words", b"4 4\n" + BINARY_BODY + binary_entry(b"a", [9, 9, 9, 9]), True),
    ("duplicate first", b"4 4\n" + binary_entry(b"a", [7, 7, 7, 7]) + BINARY_BODY, True),
    ("nan payload", b"1 4\nx " + struct.pack("<4I", 0x7FC00001, 0x3F800000, 0, 0) + b"\n", True),
    ("empty body", b"0 4\n", True),
    ("count above body", b"5 4\n" + BINARY_BODY, True),
    ("truncated vector", b"4 4\n" + BINARY_BODY[:-6], True),
    ("no space", b"1 4\nabc", True),
    ("words of every width", b"6 4\n" + b"".join(binary_entry(*text.split(b" ", 1)[:1],
                                                       [float(x) for x in text.split(b" ")[1:]])
                                        for text in WIDE_WORDS.split(b"\n")), True),
    ("bad utf-8 in word", b"2 4\n" + binary_entry(b"\xff", [1, 2, 3, 4]) + BINARY_BODY, False),
    ("header of one field", b"4\n" + BINARY_BODY, False),
]


@pytest.mark.parametrize("name, data, native", BINARY_FILES, ids=[case[0] for case in BINARY_FILES])
def test_binary_file_gives_gensims_store_or_error(tmp_path, name, data, native):
    path = tmp_path / "vectors.bin"
    path.write_bytes(data)
    assert_like_gensim(path, True, native)


@pytest.mark.parametrize("repeats, extra", [(40, 0), (40, 60), (3000, 3000), (0, 5)])
def test_binary_repeats_across_gensims_chunks(tmp_path, repeats, extra):
    # gensim takes at most (count - distinct words so far) words per 100 KiB
    # chunk, so with repeats in an early chunk a later one may take more words
    # than the count, which it then refuses; the chunks are followed here.
    rng = np.random.default_rng(repeats + extra)
    dim = 50
    count = 1500
    names = [f"w{i}".encode() for i in range(count - repeats)]
    sequence = names[:10] + names[:repeats] + names[10:] + [f"x{i}".encode() for i in range(extra)]
    vectors = rng.normal(size=(len(sequence), dim)).astype(np.float32)
    data = f"{count} {dim}\n".encode() + b"".join(w + b" " + v.tobytes() + b"\n" for w, v in zip(sequence, vectors))
    path = tmp_path / "chunks.bin"
    path.write_bytes(data)
    assert len(data) > 3 * 100 * 1024
    assert_like_gensim(path, True, True)


def number_forms(rng, count):
    """Numbers as files write them, and as people do: %g, %f and %e of every
    precision, repr, integers, digit runs around a point with or without an
    exponent; in rows whose lengths gensim's own normalisation handles (no
    overflow, no vanishing norm)."""
    def between(low, high):
        return int(rng.integers(low, high))

    def one():
        x = [rng.normal(), rng.normal() * 10.0 ** between(-12, 12), rng.random(), float(between(-10**6, 10**6))][
            between(0, 4)]
        form = between(0, 7)
        if form == 0:
            return "%.*g" % (between(1, 18), x)
        if form == 1:
            return "%.*f" % (between(0, 13), x)
        if form == 2:
            return "%.*e" % (between(0, 18), x)
        if form == 3:
            return repr(x)
        if form == 4:
            return str(between(-99999999, 99999999))
        digits = "".join(str(between(0, 10)) for _ in range(between(0, 12)))
        point = between(0, len(digits) + 1)
        text = ["", "-", "+"][between(0, 3)] + digits[:point] + [".", ""][between(0, 2)] + digits[point:]
        if rng.random() < 0.3:
            text += "eE"[between(0, 2)] + ["", "-", "+"][between(0, 3)] + str(between(0, 12))
        return text
    rows = []
    while len(rows) < count:
        row = [one() for _ in range(DIM)]
        try:
            size = max(abs(float(t)) for t in row)
        except ValueError:  # a digit run that is no number
            continue
        if 1e-9 < size < 1e15:
            rows.append(row)
    return rows


def test_numbers_of_every_form_read_as_gensim_reads_them(tmp_path):
    rows = number_forms(np.random.default_rng(17), 3000)
    fixed = [["0", "-0", "0.0", "-.5"], [".5", "5.", "-5.", "00012.50"], ["1e18", "1e-22", "1E+7", "7e-0"],
             ["9007199254740993", "9007199254740992.0", "0.1", "1.0000001"],
             ["12345678", "1234567.8", "0.12345678", "-1.00000005960464477539"],
             # halfway between two float32s: a double a unit off rounds them the other way
             ["828146.03125", "-940098.15625", "1004050.40625", "863273.90625"],
             ["4194304.25", "-2097152.125", "777426.78125", "995155.65625"]]
    lines = [f"w{i} " + " ".join(row) for i, row in enumerate(fixed + rows)]
    path = tmp_path / "v.txt"
    path.write_text(f"{len(lines)} {DIM}\n" + "\n".join(lines) + "\n", encoding="ascii")
    assert_like_gensim(path, False, True)


# ---- the text form read by two threads: the same store, the same first error --------------

from qanto.nlp.common.embedding import _word2vec  # noqa: E402

def text_file(path, lines, declared=None):
    rows = [f"w{i} " + " ".join("%.6g" % (((i * 7 + k) % 13) / 7 - 0.93) for k in range(DIM)) for i in range(lines)]
    path.write_text(f"{declared or lines} {DIM}\n" + "\n".join(rows) + "\n", encoding="utf-8")
    return path


def spoil(path, changes):
    """The file with lines replaced: {line number (the header is 1): bytes}."""
    lines = path.read_bytes().split(b"\n")
    for number, text in changes.items():
        lines[number - 1] = text
    path.write_bytes(b"\n".join(lines))
    return path


def read_outcome(path, threads):
    try:
        store = _word2vec.read(str(path), threads=threads)
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error), getattr(error, "lineno", None)
    return store


# 60,000 lines of about 42 bytes: some 2.5 MB, so three pieces of the reader's
# 1 MiB (some 25,000 lines), each split between the two threads; line 3,000 is
# in the first piece's first half, 14,000 in its second.
MANY = 60000


@pytest.mark.parametrize("changes, first", [
    ({}, None),
    ({3000: b"w2999 1 2 x 4"}, 3000),
    ({14000: b"w13999 1 2 3"}, 14000),
    ({14000: b"w13999 1 2 x 4", 3000: b"w2999 1 2 3 4 5"}, 3000),
    ({14000: "\u540d\u540d 1 2 3".encode(), 3000: b"\xff\xfe 1 2 3 4"}, 3000),
    ({3000: b"w2999 1 2 3", 14000: b"\xff 1 2 3 4"}, 3000),
    ({30000: b"w29999 1 2 x 4", 45000: b""}, 30000),
    ({1: f"{MANY + 5} {DIM}".encode()}, MANY + 2),
    ({3000: b"w2999 1_0 2 3 4", 14000: b"w13999 1 2 x 4"}, None),  # the first is gensim's to judge, and so the file
    ({3000: b"w5 1 2 3 4", 3001: b"w5 9"}, None),  # a repeated word: its line dropped, its count not checked
], ids=["well formed", "first half", "second half", "both halves", "not UTF-8 in both", "count, then UTF-8",
        "later piece", "end of input", "left to gensim", "repeats"])
def test_two_threads_give_one_threads_store_or_first_error(tmp_path, changes, first):
    path = spoil(text_file(tmp_path / "v.txt", MANY), changes)
    assert 2.3e6 < path.stat().st_size < 2.7e6
    one = read_outcome(path, 1)
    two = read_outcome(path, 2)
    if isinstance(one, tuple):
        assert two == one
        assert one[2] == first
        assert (one[0] is _word2vec.Word2VecFormatError) == (first is not None)
    else:
        assert first is None
        assert_same_store(two, one)


def test_two_threads_read_a_short_count_and_long_lines_as_one(tmp_path):
    path = text_file(tmp_path / "v.txt", 3000, declared=2000)
    assert_same_store(_word2vec.read(str(path), threads=2), _word2vec.read(str(path), threads=1))
    wide = tmp_path / "wide.txt"  # lines longer than the reader's piece
    wide.write_text("3 300000\n" + "".join(f"w{i} " + " ".join(["0.5"] * 300000) + "\n" for i in range(3)))
    assert_same_store(_word2vec.read(str(wide), threads=2), _word2vec.read(str(wide), threads=1))


@pytest.mark.parametrize("threads", [-1, 3])
def test_threads_are_one_or_two(tmp_path, threads):
    with pytest.raises(ValueError, match="threads must be 0"):
        _word2vec.read(str(text_file(tmp_path / "v.txt", 3)), threads=threads)


def test_large_file_equals_gensim_to_the_bit(tmp_path):
    rng = np.random.default_rng(11)
    count, dim = 3000, 100
    vectors = rng.normal(size=(count, dim)).astype(np.float32)
    words = [f"词{i}" for i in range(count)]
    text = [f"{count} {dim}"] + [w + " " + " ".join("%.9g" % x for x in row) for w, row in zip(words, vectors)]
    (tmp_path / "v.txt").write_text("\n".join(text) + "\n", encoding="utf-8")
    (tmp_path / "v.bin").write_bytes(f"{count} {dim}\n".encode() + b"".join(
        w.encode() + b" " + row.tobytes() + b"\n" for w, row in zip(words, vectors)))
    for name, binary in [("v.txt", False), ("v.bin", True)]:
        assert_like_gensim(tmp_path / name, binary, True)


def test_unit_vectors_are_gensims_and_degenerate_rows_stay_sound(tmp_path):
    rng = np.random.default_rng(5)
    rows = {f"w{i}": rng.normal(size=DIM) * 10.0 ** rng.integers(-8, 8) for i in range(500)}
    rows.update({"zero": [0.0] * DIM, "far": RAW["far"], "huge": RAW["huge"]})
    e = load(write_text(tmp_path / "v.txt", rows), False)
    raw = KeyedVectors.load_word2vec_format(str(tmp_path / "v.txt"))
    regular = [k for k in rows if k not in ("zero", "far", "huge")]
    ours = np.array([e.wv_from_text[k] for k in regular])
    with np.errstate(all="ignore"):  # gensim's own rows far and huge overflow
        raw.unit_normalize_all()
    assert ours.tobytes() == np.array([raw[k] for k in regular]).tobytes()
    assert not e.wv_from_text["zero"].any()
    for word in ("far", "huge"):
        np.testing.assert_allclose(e.wv_from_text[word], UNIT[word], rtol=1e-6, atol=1e-7)


# ---- when gensim's reader is not gensim's own, it is called as it stands ------------------

class KeyedVectorsSub(KeyedVectors):
    pass


def spy(monkeypatch, owner, name, calls):
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)
    monkeypatch.setattr(owner, name, wrapper)


@pytest.mark.parametrize("change", ["subclass", "classmethod", "read_text", "read_binary", "add_vector",
                                    "to_unicode", "binary as int", "path object"])
def test_a_changed_reader_is_called(tmp_path, monkeypatch, change):
    binary = change in ("read_binary", "binary as int")
    rows = {k: v for k, v in RAW.items() if k not in ("far", "huge")}  # gensim's own normalisation overflows these
    path = write_binary(tmp_path / "v.bin", rows) if binary else write_text(tmp_path / "v.txt", rows)
    calls = []
    if change == "subclass":
        monkeypatch.setattr(embedding_module, "KeyedVectors", KeyedVectorsSub)
    elif change == "classmethod":
        original = KeyedVectors.__dict__["load_word2vec_format"].__func__

        def reader(cls, *args, **kwargs):
            calls.append("classmethod")
            return original(cls, *args, **kwargs)
        monkeypatch.setattr(KeyedVectors, "load_word2vec_format", classmethod(reader))
    elif change in ("read_text", "read_binary"):
        spy(monkeypatch, gensim_keyedvectors, "_word2vec_" + change, calls)
    elif change == "add_vector":
        spy(monkeypatch, KeyedVectors, "add_vector", calls)
    elif change == "to_unicode":
        spy(monkeypatch, gensim_keyedvectors.utils, "to_unicode", calls)
    e = Embedding(path if change == "path object" else str(path), binary=1 if change == "binary as int" else binary)
    store = e.wv_from_text
    assert type(store) is (KeyedVectorsSub if change == "subclass" else KeyedVectors)
    if change not in ("subclass", "binary as int", "path object"):
        assert calls
    assert list(store.key_to_index) == list(rows)
    np.testing.assert_allclose(store["中文"], UNIT["中文"], rtol=1e-6)


def test_a_mock_store_class_is_called_as_ever(tmp_path, monkeypatch):
    mock = unittest.mock.Mock()
    monkeypatch.setattr(embedding_module, "KeyedVectors", mock)
    e = Embedding("whatever.txt", binary=True)
    mock.load_word2vec_format.assert_called_once_with("whatever.txt", binary=True)
    assert e.wv_from_text is mock.load_word2vec_format.return_value
    e.wv_from_text.unit_normalize_all.assert_called_once_with()


@pytest.mark.parametrize("kind", ["directory", "gzip", "missing"])
def test_files_gensim_opens_its_own_way(tmp_path, kind):
    import gzip
    if kind == "directory":
        path = tmp_path
    elif kind == "gzip":
        path = tmp_path / "v.txt.gz"
        with gzip.open(path, "wb") as out:
            out.write(b"4 4\n" + BODY + b"\n")
    else:
        path = tmp_path / "absent.txt"
    assert_like_gensim(path, False, False)


# ---- the reader the command line uses: progress and located errors -------------------------



@pytest.mark.parametrize("binary", [False, True])
def test_reader_gives_embeddings_store_and_reports_progress(tmp_path, binary):
    rng = np.random.default_rng(3)
    rows = {f"w{i}": rng.normal(size=DIM).tolist() for i in range(60000)}  # more than 1 MiB either way
    path = write_binary(tmp_path / "v.bin", rows) if binary else write_text(tmp_path / "v.txt", rows)
    reports = []
    store = _word2vec.read(str(path), binary=binary, progress=lambda done, total: reports.append((done, total)))
    assert_same_store(store, Embedding(str(path), binary=binary).wv_from_text)
    size = path.stat().st_size
    assert reports[-1] == (size, size)
    assert len(reports) >= 2 and all(total == size for _, total in reports)
    assert [done for done, _ in reports] == sorted(done for done, _ in reports)


def test_reader_progress_can_stop_it(tmp_path):
    path = write_text(tmp_path / "v.txt", RAW)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _word2vec.read(str(path), progress=stop)


@pytest.mark.parametrize("binary, data, line, what", [
    (False, b"3 4\na 1 2 3 4\nb 1 2 3 4 5\n", 3, "5 numbers where the first line declares 4"),
    (False, b"3 4\na 1 2 3 4\nb 1 2 3 4\n", 4, "unexpected end of input"),
    (False, b"2 4\na 1 2 x 4\nb 1 2 3 4\n", 2, "not a number: 'x'"),
    (False, b"2 4\na 1 2 3 4\n\xff 1 2 3 4\n", 3, "not UTF-8"),
    (False, b"2\na 1 2 3 4\n", 1, "the first line is not"),
    (True, b"2 4\n" + binary_entry(b"a", [1, 2, 3, 4]), 2, "unexpected end of input"),
    (True, b"2 4\n" + binary_entry(b"\xff", [1, 2, 3, 4]) + binary_entry(b"a", [1, 2, 3, 4]), 1, "not UTF-8"),
])
def test_reader_names_file_and_line_of_a_malformed_file(tmp_path, binary, data, line, what):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(_word2vec.Word2VecFormatError) as info:
        _word2vec.read(str(path), binary=binary)
    error = info.value
    assert isinstance(error, ValueError) and error.filename == str(path) and error.lineno == line
    assert str(error).startswith(f"{path}: entry {line}: " if binary else f"{path}:{line}: ") and what in str(error)
    with pytest.raises(Exception) as theirs:  # gensim refuses it too
        KeyedVectors.load_word2vec_format(str(path), binary=binary)
    assert not isinstance(theirs.value, _word2vec.Word2VecFormatError)


def test_reader_leaves_what_it_does_not_parse_to_gensim(tmp_path, monkeypatch):
    path = tmp_path / "v.txt"
    path.write_bytes(b"2 4\na +1 1_0 2 3\nb 1 1 1 1\n")
    assert _word2vec.read(str(path)).index_to_key == ["a", "b"]
    calls = []
    spy(monkeypatch, gensim_keyedvectors, "_word2vec_read_text", calls)
    path.write_bytes(b"2 4\na 1 2 3 4\nb 1 2 3\n")
    with pytest.raises(ValueError, match="could not broadcast"):
        _word2vec.read(str(path))
    assert calls


# ---- the engine, alone -------------------------------------------------------------------


def test_engine_against_plain_definitions(tmp_path):
    """The C++ program compares the engine's index and fallback with plain
    definitions, and the reader's numbers with std::from_chars, over more and
    odder cases than the Python tests reach; it is compiled here without the
    interpreter's include path, as the build compiles the engines."""
    run_engine_test(tmp_path, "embedding_engine_test", SOURCES / "embedding", "embedding_engine.cpp", "word2vec.cpp", flags=("-pthread",))
