"""Tests of qanto.nlp.common.segment: Segmenter against jieba itself.

jieba is the oracle: every comparison runs jieba's Tokenizer (cut) and
POSTokenizer (tag) over the same dictionary file and the same text, with the
hidden Markov model on and off, for jieba's own dictionary and for cantoseg's
merged Cantonese dictionary.
"""
import gc
import glob
import gzip
import importlib.util
import inspect
import io
import logging
import os
import pathlib
import pickle
import random
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import jieba
import jieba.posseg

from jieba_tokenizers import fresh_tokenizer
from leakcheck import call_all, memory_growth

from qanto.nlp.common.segment import Segmenter
from subclasses import StrSub

jieba.setLogLevel(logging.WARNING)

JIEBA_DICT = os.path.join(os.path.dirname(jieba.__file__), "dict.txt")
CANTOSEG_DICT = os.path.join(importlib.util.find_spec("cantoseg").submodule_search_locations[0], "merged_dict.txt")
ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


class Oracle:
    """jieba over one dictionary file (None: jieba's default dictionary)."""

    def __init__(self, path, tag_path=None):
        self.tokenizer = fresh_tokenizer(path)
        if tag_path:
            # jieba's tagger insists on a tag on every line; its tag table can
            # come from the tagged lines alone, which is what a line without a
            # tag means to the Segmenter.
            self.tagger = jieba.posseg.POSTokenizer.__new__(jieba.posseg.POSTokenizer)
            self.tagger.tokenizer = self.tokenizer
            with open(tag_path, "rb") as tags:
                self.tagger.load_word_tag(tags)
        else:
            self.tagger = jieba.posseg.POSTokenizer(self.tokenizer)

    def cut(self, text, hmm):
        return self.tokenizer.lcut(text, HMM=hmm)

    def tag(self, text, hmm):
        return [(pair.word, pair.flag) for pair in self.tagger.lcut(text, HMM=hmm)]


@pytest.fixture(scope="module", params=["jieba", "cantoseg"])
def pair(request):
    """(Segmenter, Oracle) over the same dictionary."""
    path = None if request.param == "jieba" else CANTOSEG_DICT
    return Segmenter(path), Oracle(path)


def assert_same(segmenter, oracle, text):
    for hmm in (True, False):
        assert segmenter.cut(text, hmm) == oracle.cut(text, hmm), ("cut", hmm)
        assert segmenter.tag(text, hmm=hmm) == oracle.tag(text, hmm), ("tag", hmm)


# ---- the cases that matter ------------------------------------------------------

WHITESPACE = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000"
UNKNOWN_HAN = "".join(chr(cp) for cp in range(0x9F9B, 0x9FD6))  # late additions, rare in either dictionary

CASES = {
    "empty": "",
    "one Han character": "我",
    "whitespace of every kind": WHITESPACE,
    "whitespace between words": "我们\t今天\n去\r\n北京\r\r\n玩\n\r吧\u3000好\xa0的\u2028嗯",
    "crlf alone": "\r\n",
    "mixed scripts": "我爱Python和C++，也爱Java吗？ Да, 日本語のテキスト、한국어 텍스트 ελληνικά",
    "digits and Latin runs": "iPhone 15售价5999元，涨幅3.5%，A&B公司的c#和F#，x_y-z.w，1_000_000，...",
    "decimals and percentages": "增长了12.5%到3.14159，或.5和5.与12.34.56",
    "joiners only": "+#&._%-++--..__",
    "outside the Basic Multilingual Plane": "𠀀𠀁𠀂是生僻字𪚥，😀表情🎉和𝔸𝔹",
    "lone surrogate": "前\ud800后",
    "unknown character run": UNKNOWN_HAN,
    "unknown run between words": "我们" + UNKNOWN_HAN[:7] + "去了" + UNKNOWN_HAN[7:12],
    "unknown run with ASCII": "一二三abc四五六7.5%七八九" + UNKNOWN_HAN[:4] + "x1" + UNKNOWN_HAN[4:6],
    "dictionary word at the end": "我们一起去中华人民共和国",
    "dictionary word alone": "中华人民共和国",
    "Han outside jieba's range": "\u3400\u4dbf\u9fd6\u9fff\uf900",
    "Cantonese": "佢哋喺度食緊飯，你哋幾時嚟呀？我唔知點算好",
    "names and places": "习近平在北京人民大会堂会见了来访的美国国务卿布林肯",
    "long sentence": "南京市长江大桥于1968年12月29日建成通车，是长江上第一座由中国自行设计和建造的双层式铁路、公路两用桥梁。",
    "control characters": "\x00\x01我\x7f们\x1b[0m",
    # A str keeps 1, 2 or 4 bytes a character, as its widest needs: texts of each.
    "ASCII alone": "iPhone 15 costs 5999, up 3.5%; A&B's c# and F#, x_y-z.w 1_000_000 .5 and 5.\r\n",
    "Latin-1 alone": "café naïve\xa0résumé\x85 ×÷ 12.5% ß\xff",
}


@pytest.mark.parametrize("text", list(CASES.values()), ids=list(CASES))
def test_same_as_jieba(pair, text):
    assert_same(*pair, text)


@pytest.mark.parametrize("texts", [
    ["XML source.\n.", ".\nXML source."],
    [".", "XML source.", "."],
], ids=["tagged m then x", "tagged x then m"])
def test_character_tagged_differently_in_turn(texts):
    # One character, tagged "m" by the hidden Markov model in one place and
    # "x" in another, through a Segmenter that has seen the other tag first.
    segmenter, oracle = Segmenter(), Oracle(None)
    for text in texts:
        assert segmenter.tag(text) == oracle.tag(text, True)
    tags = {tag for text in texts for word, tag in segmenter.tag(text) if word == "."}
    assert tags == {"m", "x"}


def test_words_outside_the_dictionary_are_tagged_as_their_own():
    # The pairs of words the dictionary lacks are kept by their text, in a
    # table of a few thousand slots: with many more such words than slots,
    # each met twice, every pair must still hold its own word.
    segmenter, oracle = Segmenter(), Oracle(None)
    rng = random.Random(11)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(9000)]
    text = " ".join(words + words[::-1])
    assert segmenter.tag(text) == oracle.tag(text, True)


@pytest.fixture(scope="module")
def unknown_runs():
    """Short Han runs, most of which no dictionary word covers: from one
    character to past the longest the tagging model's words are kept for,
    more than share their places. The characters are those jieba's tagging
    table knows, which its tagger is quick on."""
    from jieba.posseg.char_state_tab import P as char_states

    chars = sorted(c for c in char_states if is_han(c))
    rng = random.Random(5)
    return ["".join(rng.choice(chars) for _ in range(rng.randint(1, 11))) for _ in range(1500)]


def test_unknown_runs_met_again_are_cut_and_tagged_as_the_first_time(unknown_runs):
    # The tagging model's words are kept for the short runs it met: each run
    # met again in another text, in another order, and alone, must be cut and
    # tagged as jieba does every time.
    segmenter, oracle = Segmenter(), Oracle(None)
    for text in ("，".join(unknown_runs), "。".join(unknown_runs[::-1])):
        assert segmenter.cut(text) == oracle.cut(text, True)
        assert segmenter.tag(text) == oracle.tag(text, True)
    for run in random.Random(6).sample(unknown_runs, 200) * 2:
        assert segmenter.cut(run) == oracle.cut(run, True)
        assert segmenter.tag(run) == oracle.tag(run, True)


def test_a_model_word_given_frequency_0_is_split(unknown_runs, jieba_force_split):
    # A word the character model found, deleted since, is split into its
    # characters when its run comes back.
    segmenter, oracle = Segmenter(), Oracle(None)
    text = "，".join(unknown_runs)
    words = segmenter.cut(text)
    found = [w for w in words if len(w) > 1 and oracle.tokenizer.FREQ.get(w) is None]
    assert len(found) > 10
    for word in found[:10]:
        segmenter.del_word(word)
        oracle.tokenizer.del_word(word)
    assert segmenter.cut(text) == oracle.cut(text, True)
    assert not set(found[:10]) & set(segmenter.cut(text))


def test_default_dictionary_is_jiebas():
    text = CASES["long sentence"] + CASES["names and places"] + CASES["unknown run between words"]
    default, named = Segmenter(), Segmenter(JIEBA_DICT)
    assert default.dictionary is None and named.dictionary == JIEBA_DICT
    assert default.cut(text) == named.cut(text) == jieba.lcut(text)
    assert default.tag(text) == named.tag(text) == [(p.word, p.flag) for p in jieba.posseg.lcut(text)]


# ---- random text ------------------------------------------------------------------

def alphabet_of(path):
    with open(path, encoding="utf-8") as lines:
        words = [line.split(" ")[0] for line in lines]
    rng = random.Random(7)
    chars = sorted(set("".join(rng.sample(words, 2000))))
    extra = list("，。！？、；：“”（）《》…—") + list(WHITESPACE[:6]) + list("azAZ09+#&._%-")
    return rng.sample(words, 3000), chars + extra + list(UNKNOWN_HAN[:5]) + ["\U00020000", "😀"]


@pytest.fixture(scope="module")
def alphabets():
    return {None: alphabet_of(JIEBA_DICT), CANTOSEG_DICT: alphabet_of(CANTOSEG_DICT)}


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_text_same_as_jieba(pair, alphabets, data):
    segmenter, oracle = pair
    words, chars = alphabets[segmenter.dictionary]
    pieces = data.draw(st.lists(st.one_of(st.sampled_from(words), st.sampled_from(chars)), max_size=40))
    assert_same(segmenter, oracle, "".join(pieces))


# ---- a real text ---------------------------------------------------------------------

MAN_PAGES = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))


@pytest.fixture(scope="module")
def manual_text():
    """Chinese manual pages (Debian's manpages-zh): prose mixed with commands and markup.

    Only the pages that are at least a quarter Han, so that the comparison
    spends its time on Chinese.
    """
    if not MAN_PAGES:
        pytest.skip("Debian's manpages-zh is not installed")
    pages = (gzip.open(page).read().decode("utf-8", "replace") for page in MAN_PAGES)
    return "".join(page for page in pages if sum(map(is_han, page)) * 4 > len(page))


def is_han(ch):
    return "\u4e00" <= ch <= "\u9fd5"


def test_manual_pages_same_as_jieba(pair, manual_text):
    segmenter, oracle = pair
    # jieba's tagger is slow on the Cantonese dictionary, so its share is smaller.
    size = 100_000 if segmenter.dictionary is None else 20_000
    text = manual_text[:size]
    assert len(text) == size and sum(map(is_han, text)) * 4 > size
    assert_same(segmenter, oracle, text)


# ---- dictionaries of one's own ---------------------------------------------------------

OWN_LINES = [
    "北京 5000 ns",
    "北京大学 3000 nt",
    "大学 4000 n",
    "大学生 800 n",
    "学生 4000 n",
    "生活 2000 vn",
    "北京 7000 nz",          # a later line replaces frequency and tag; both count in the total
    "活动 0 v",              # listed with frequency 0: a prefix, not a word, but tagged
    "A股 900 n",
    "C++ 50 eng",
    "3.5 40 m",
    "我 1000 r",
    "我们 1200 r",
    "们 10",                 # no tag
    "在 3000 p",
    "在北 0",                # frequency 0 and no tag
    "𠀀𠀁 30 n",             # never reachable: outside every block
    "中\t国 10 n",           # a tab inside a word
    "新词 +20 n",            # int() reads a sign,
    "旧词 1_0 n",            # underscores between digits
    "好词 ２０ a",            # and other decimal digits
]


@pytest.fixture(scope="module")
def own_dictionary(tmp_path_factory):
    folder = tmp_path_factory.mktemp("own")
    path = folder / "own.txt"
    # A byte-order mark stays part of the first word, as jieba reads it; CRLF
    # endings and trailing blanks are stripped.
    path.write_bytes(("\ufeff旧 1 d\r\n" + "\r\n".join(OWN_LINES) + "  \r\n").encode("utf-8"))
    tagged = folder / "own_tags.txt"
    tagged.write_bytes(("\ufeff旧 1 d\n" + "\n".join(l for l in OWN_LINES if len(l.split(" ")) == 3) + "\n")
                       .encode("utf-8"))
    return path, tagged


OWN_TEXTS = [
    "我们在北京大学生活动中心",
    "北京大学生活",
    "我在北京，我们在北",
    "买A股还是C++书，3.5折",
    "新词旧词好词，中\t国",
    "活动们学生们",
    "们",
    "在北",
    "旧 旧",
    "\ufeff旧",
    "完全陌生的一串字在这里出现",
]


@pytest.mark.parametrize("text", OWN_TEXTS)
def test_own_dictionary_same_as_jieba(own_dictionary, text):
    path, tagged = own_dictionary
    assert_same(Segmenter(str(path)), Oracle(str(path), tag_path=tagged), text)


def test_own_dictionary_frequencies_decide_the_route(own_dictionary):
    path, _ = own_dictionary
    segmenter = Segmenter(path)  # a PathLike serves too
    assert segmenter.dictionary == path
    assert segmenter.cut("北京大学", hmm=False) == ["北京大学"]
    # '活动' has frequency 0: it is no word, so '生活' takes the characters.
    assert segmenter.cut("生活动", hmm=False) == ["生活", "动"]
    assert segmenter.tag("北京", hmm=False) == [("北京", "nz")]
    assert segmenter.tag("活", hmm=False) == [("活", "x")]
    assert segmenter.tag("们", hmm=False) == [("们", "x")]


# ---- errors ------------------------------------------------------------------------------

def test_missing_dictionary(tmp_path):
    missing = tmp_path / "absent.txt"
    with pytest.raises(FileNotFoundError) as caught:
        Segmenter(str(missing))
    assert caught.value.filename == str(missing)
    with pytest.raises(IsADirectoryError) as caught:
        Segmenter(str(tmp_path))
    assert caught.value.filename == str(tmp_path)


@pytest.mark.parametrize("content, line", [
    (b"a 1 n\n\nb 2 n\n", 2),                 # a blank line
    (b"a 1 n\nb\n", 2),                        # no frequency
    (b"a 1 n\nb x n\n", 2),                    # not a number
    (b"a 1 n\nb  2 n\n", 2),                   # two spaces: an empty frequency
    (b"a 1 n\nb 1.5 n\n", 2),                  # not a whole number
    (b"a 1 n\nb 2 n\nc\xff 3 n\n", 3),         # not UTF-8
    (b"a 1 n\nb -2 n\n", 2),                   # a negative frequency
    (b"a 1 n\nb 99999999999999999999 n\n", 2),  # beyond 2**63 - 1
])
def test_malformed_line(tmp_path, content, line):
    path = tmp_path / "bad.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        Segmenter(str(path))
    assert str(path) in str(caught.value)
    assert f"line {line}" in str(caught.value)


def test_fields_after_the_tag_are_ignored(tmp_path):
    # jieba's Tokenizer reads a main dictionary line's first two fields and no more.
    path = tmp_path / "wide.txt"
    path.write_bytes("北京 100 ns 注释\n大学 80 n x y\n北京大学 500  z\n来到 60 v\n我 90 r\n".encode())
    text = "我来到北京大学"
    oracle = fresh_tokenizer(str(path))
    segmenter = Segmenter(str(path))
    for hmm in (True, False):
        assert segmenter.cut(text, hmm) == oracle.lcut(text, HMM=hmm)
    assert segmenter.cut_for_search(text) == oracle.lcut_for_search(text)
    # The third field is the tag; an empty one gives none.
    assert segmenter.tag("北京 大学 北京大学") == [("北京", "ns"), (" ", "x"), ("大学", "n"), (" ", "x"), ("北京大学", "x")]


def test_frequencies_beyond_range_in_total(tmp_path):
    path = tmp_path / "big.txt"
    path.write_bytes(b"a 9000000000000000000 n\nb 9000000000000000000 n\n")
    with pytest.raises(ValueError, match="line 2"):
        Segmenter(str(path))


@pytest.mark.parametrize("content", [b"", b"a 0 n\nb 0\n"])
def test_dictionary_without_a_word(tmp_path, content):
    path = tmp_path / "empty.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="positive frequency"):
        Segmenter(str(path))


@pytest.mark.parametrize("method", ["cut", "tag", "cut_for_search"])
@pytest.mark.parametrize("text", [b"\xe6\x88\x91", None, 5, ["我"]])
def test_text_must_be_str(pair, method, text):
    segmenter, _ = pair
    with pytest.raises(TypeError) as caught:
        getattr(segmenter, method)(text)
    assert str(caught.value) == ARG_TYPE.format("text", "str", type(text).__name__)


@pytest.mark.parametrize("make", [StrSub, pytest.param("numpy", id="numpy.str_")])
def test_str_subclasses_are_text(pair, make):
    # jieba takes any str (numpy.str_ from an array of texts, say); the words are plain str.
    if make == "numpy":
        make = pytest.importorskip("numpy").str_
    segmenter, oracle = pair
    text = "我来到北京清华大学,南京市长江大桥"
    sub = make(text)
    assert segmenter.cut(sub) == oracle.cut(text, True)
    assert segmenter.cut(sub, cut_all=True) == oracle.tokenizer.lcut(text, cut_all=True)
    assert segmenter.tag(sub) == oracle.tag(text, True)
    assert segmenter.cut_for_search(sub) == oracle.tokenizer.lcut_for_search(text)
    assert {type(word) for word in segmenter.cut(sub) + segmenter.cut_for_search(sub)} == {str}
    assert {type(word) for word, _ in segmenter.tag(sub)} == {str}


def test_dictionary_argument_type():
    with pytest.raises(TypeError):
        Segmenter(5)


def test_argument_errors(pair):
    segmenter, _ = pair
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        segmenter.cut("我", True, False, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'HMM'"):
        segmenter.tag("我", HMM=False)


def test_lexicon_must_be_a_segmenters():
    segmenter = Segmenter()
    segmenter._lexicon = object()
    with pytest.raises(TypeError):
        segmenter.cut("我")
    with pytest.raises(AttributeError):
        Segmenter.__new__(Segmenter).tag("我")


# ---- the class as Python sees it -------------------------------------------------------------

def test_plain_class_surface():
    assert Segmenter.__module__ == "qanto.nlp.common.segment"
    assert Segmenter.__bases__ == (object,)
    assert str(inspect.signature(Segmenter.cut)) == (
        "(self, text: 'str', hmm: 'bool' = True, cut_all: 'bool' = False) -> 'List[str]'")
    assert str(inspect.signature(Segmenter.tag)) == (
        "(self, text: 'str', hmm: 'bool' = True) -> 'List[Tuple[str, str]]'")
    assert str(inspect.signature(Segmenter.__init__)) == (
        "(self, dictionary: 'Optional[str]' = None, cache: 'Union[None, bool, str, os.PathLike[str]]' = None)")

    class Mine(Segmenter):
        def cut(self, text, hmm=True):
            return ["<"] + super().cut(text, hmm) + [">"]

    assert Mine().cut("我们") == ["<", "我们", ">"]


def test_hmm_is_taken_for_its_truth(pair):
    segmenter, _ = pair
    text = UNKNOWN_HAN[:6]
    assert segmenter.cut(text, 0) == segmenter.cut(text, False)
    assert segmenter.cut(text, "yes") == segmenter.cut(text, True)


# ---- threads -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def long_text():
    rng = random.Random(3)
    parts = list(CASES.values())
    return "".join(rng.choice(parts) for _ in range(3000))


def test_threads_give_the_same_words(long_text):
    segmenter = Segmenter()
    texts = [long_text[i::3] for i in range(3)]
    expected = [(segmenter.cut(text), segmenter.tag(text)) for text in texts]
    results = [None] * len(texts)

    def work(i):
        results[i] = (segmenter.cut(texts[i]), segmenter.tag(texts[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


@pytest.mark.parametrize("method", ["cut", "cut_for_search", "tag", "tokenize"])
def test_a_walk_from_a_finaliser_keeps_apart_from_the_one_building_its_results(method):
    # A thread's walks reuse its buffers. With the collector run at every
    # other allocation, a finaliser waiting in a cycle runs from inside the
    # call, once the walk is done and its results are being made, and walks
    # another text on the same thread: both must come out whole.
    call = getattr(Segmenter(), method)
    outer, inner = "我来到北京清华大学，" * 30, "小明硕士毕业于中国科学院计算所，后在日本京都大学深造"
    expected_outer, expected_inner = call(outer), call(inner)
    state = {"inside": False, "nested": 0}
    inner_results = []

    class Walker:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            state["nested"] += state["inside"]
            inner_results.append(call(inner))

    outer_results = []
    old = gc.get_threshold()
    gc.collect()
    try:
        gc.set_threshold(1)
        for _ in range(20):
            Walker()
            Walker()
            state["inside"] = True
            outer_results.append(call(outer))
            state["inside"] = False
    finally:
        gc.set_threshold(*old)
        gc.collect()
    assert state["nested"] > 0
    assert outer_results == [expected_outer] * len(outer_results)
    assert inner_results == [expected_inner] * len(inner_results)


def test_other_threads_run_while_it_segments():
    segmenter = Segmenter()
    text = CASES["long sentence"] * 20000
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.01)
        begin = time.perf_counter()
        segmenter.tag(text)
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    margin = (end - begin) / 4
    # With the lock held for the whole call the counter could not tick at all
    # in the middle half of it.
    assert any(begin + margin < tick < end - margin for tick in ticks)


# ---- memory -------------------------------------------------------------------------------------

@pytest.mark.leaks
def test_no_leaks(tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"a 1 n\nb x\n")
    segmenter = Segmenter()
    text = CASES["long sentence"] + CASES["unknown run with ASCII"] + CASES["whitespace between words"]
    calls = [
        lambda: segmenter.cut(text),
        lambda: segmenter.cut(text, False),
        lambda: segmenter.tag(text),
        lambda: segmenter.tag(text, False),
        lambda: segmenter.cut(b"x"),
        lambda: Segmenter(str(bad)),
        lambda: Segmenter(str(tmp_path / "absent")),
    ]
    assert memory_growth(call_all(calls), rounds=300) < 20_000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.pymalloc
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_lexicon_is_freed_with_its_segmenter(tmp_path):
    # The lexicon lives in C++ memory that tracemalloc does not see: a leak
    # shows as resident memory growing by a lexicon (over 10 MB here) per Segmenter.
    rng = random.Random(5)
    path = tmp_path / "words.txt"
    words = {"".join(chr(rng.randint(0x4E00, 0x9FD5)) for _ in range(rng.randint(2, 6))) for _ in range(60000)}
    path.write_text("".join(f"{word} {rng.randint(1, 999)} n\n" for word in words), encoding="utf-8")
    Segmenter(str(path))
    Segmenter(str(path))
    before = resident_bytes()
    for _ in range(20):
        Segmenter(str(path)).cut("我们")
    assert resident_bytes() - before < 40_000_000


# ---- full and search modes, offsets -------------------------------------------------------------

def assert_modes_same(segmenter, tokenizer, text):
    for hmm in (True, False):
        assert segmenter.cut(text, hmm, True) == tokenizer.lcut(text, cut_all=True, HMM=hmm), ("full", hmm)
        assert segmenter.cut(text, hmm, cut_all=False) == tokenizer.lcut(text, HMM=hmm), ("accurate", hmm)
        assert segmenter.cut_for_search(text, hmm) == tokenizer.lcut_for_search(text, HMM=hmm), ("search", hmm)
        for mode in ("default", "search"):
            assert segmenter.tokenize(text, mode, hmm) == list(tokenizer.tokenize(text, mode, HMM=hmm)), (mode, hmm)


@pytest.mark.parametrize("text", list(CASES.values()), ids=list(CASES))
def test_modes_same_as_jieba(pair, text):
    segmenter, oracle = pair
    assert_modes_same(segmenter, oracle.tokenizer, text)


def test_modes_on_manual_pages_same_as_jieba(pair, manual_text):
    segmenter, oracle = pair
    size = 60_000 if segmenter.dictionary is None else 20_000
    for line in manual_text[:size].splitlines():
        assert_modes_same(segmenter, oracle.tokenizer, line)


@pytest.fixture(scope="module")
def letters_dictionary(tmp_path_factory):
    # Words of ASCII letters let full mode gather letters that are not next to
    # each other ("a" + "d" around the word "BC" in "aBCd").
    path = tmp_path_factory.mktemp("letters") / "letters.txt"
    path.write_text("BC 10 n\nB 3 n\nC 2 n\n大学 5 n\n大学生 3 n\n学生 8 n\n生 1 n\nX光 4 n\n", encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("text", [
    "aBCd", "aBCdBCe", "xBC大学生BCy", "aX光b", "a  b", "  ", "\r\n\r\n x", "大学生 学生\u3000生", "", "B",
])
def test_full_mode_corners_same_as_jieba(letters_dictionary, text):
    tokenizer = fresh_tokenizer(letters_dictionary)
    assert_modes_same(Segmenter(letters_dictionary), tokenizer, text)


def test_full_mode_keeps_jiebas_empty_words():
    # Between two white-space characters outside the word blocks, jieba's full
    # mode yields the empty stretch too.
    assert Segmenter().cut("a  b", cut_all=True) == jieba.lcut("a  b", cut_all=True) == ["a", "", " ", "", " ", "", "b"]


class StrSubclass(str):
    pass


def test_tokenize_arguments_as_jieba_takes_them(pair):
    segmenter, oracle = pair
    text = "南京市长江大桥"
    with pytest.raises(ValueError, match="^jieba: the input parameter should be unicode.$"):
        segmenter.tokenize(b"abc")
    # Every mode but "default" is search mode; a str subclass is a str.
    assert segmenter.tokenize(text, "other") == list(oracle.tokenizer.tokenize(text, "other"))
    assert segmenter.tokenize(StrSubclass(text)) == list(oracle.tokenizer.tokenize(text))
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("text", "str", "bytes"))):
        segmenter.cut_for_search(b"x")


# ---- changing the dictionary ---------------------------------------------------------------------

@pytest.fixture
def jieba_force_split():
    # jieba keeps the words given frequency 0 in one set for the whole process;
    # a Segmenter keeps its own. Tests that delete words restore jieba's set.
    saved = set(jieba.finalseg.Force_Split_Words)
    yield
    jieba.finalseg.Force_Split_Words.clear()
    jieba.finalseg.Force_Split_Words.update(saved)


CHANGE_TEXTS = [
    "我们中将云计算用于手册页和命令行选项，台中的石墨烯",
    "韩玉鉴赏凱特琳创新办上海word 3 ab a 1 12",
    "今天天气不错，李小福是创新办主任也是云计算方面的专家",
    "文件系统的管理员在台中看了一个文件",
]

USER_DICTIONARY = (
    "云计算 5\n韩玉鉴赏 3 nz\n凱特琳 nz\n 台中\n\ufeff创新办 3 i\nword 3 ab cd\n12\na 1 b\n"
    "李小福 2 nr\n\n   \n八一双鹿 9 nz 5\n"
)


def apply_changes(target, user_path):
    target.add_word("手册页")
    target.add_word("命令行选项", 5, "nz")
    target.add_word("系统管理员", "7", "n")
    target.del_word("文件")
    target.suggest_freq(("中", "将"), True)
    target.suggest_freq("台中", True)
    target.add_word("ab", 3)
    target.load_userdict(user_path)
    target.load_userdict(io.StringIO("石墨烯\n 上海 4 ns \n"))
    target.load_userdict(io.BytesIO("专家 2 n\r\n天气不错 9\n".encode("utf-8")))


def assert_all_same(segmenter, tokenizer, tagger, texts):
    for text in texts:
        assert_modes_same(segmenter, tokenizer, text)
        for hmm in (True, False):
            assert segmenter.tag(text, hmm) == [(p.word, p.flag) for p in tagger.lcut(text, hmm)]


def test_changes_give_what_jieba_gives(tmp_path, jieba_force_split, manual_text):
    user_path = tmp_path / "user.txt"
    user_path.write_bytes(USER_DICTIONARY.encode("utf-8"))
    segmenter = Segmenter()
    tokenizer = fresh_tokenizer()
    tagger = jieba.posseg.POSTokenizer(tokenizer)
    apply_changes(segmenter, str(user_path))
    apply_changes(tokenizer, str(user_path))
    for word in ["中将", "台中", ("台", "中"), "云计算", "不存在的词", ("文", "件"), ""]:
        assert segmenter.suggest_freq(word) == tokenizer.suggest_freq(word), word
    assert_all_same(segmenter, tokenizer, tagger, CHANGE_TEXTS + manual_text[:20_000].splitlines())


def test_a_changed_segmenter_pickles_with_its_words(tmp_path, jieba_force_split):
    segmenter = Segmenter()
    segmenter.add_word("手册页", tag="nz")
    segmenter.del_word("文件")
    segmenter.load_userdict(io.BytesIO("云计算 5\n".encode("utf-8")))
    segmenter.note = "kept"
    copy = pickle.loads(pickle.dumps(segmenter))
    assert copy.note == "kept"
    for text in CHANGE_TEXTS:
        assert copy.cut(text) == segmenter.cut(text)
        assert copy.tag(text) == segmenter.tag(text)


@pytest.mark.parametrize("line, expected", [
    ("创新办 3 i", ("创新办", 3, "i")),
    ("word 3 ab cd", ("word 3 ab", None, "cd")),
    ("a 1 b", ("a", 1, "b")),
    ("12", ("12", None, None)),
    ("3 abc", ("3", None, "abc")),
    ("abc 12ab", ("abc 12ab", None, None)),
    ("北京 大学 7", ("北京 大学", 7, None)),
    ("大写 5 NZ", ("大写 5 NZ", None, None)),
    ("\ufeff 5 n", (" 5", None, "n")),
    ("词  4", ("词 ", 4, None)),
])
def test_user_dictionary_lines_read_as_jieba_reads_them(line, expected, jieba_force_split):
    segmenter, tokenizer = Segmenter(), fresh_tokenizer()
    segmenter.load_userdict(io.BytesIO(line.encode("utf-8")))
    tokenizer.load_userdict(io.BytesIO(line.encode("utf-8")))
    (word, freq, tag), = segmenter.__reduce__()[2][1]
    expected_word, expected_freq, expected_tag = expected
    assert (word, tag) == (expected_word, expected_tag)
    assert freq == (expected_freq if expected_freq is not None else tokenizer.FREQ[word])
    assert tokenizer.FREQ[word] == freq and tokenizer.user_word_tag_tab.get(word) == tag


def test_bad_user_dictionary_changes_nothing(tmp_path):
    segmenter = Segmenter()
    before = [segmenter.cut(text) for text in CHANGE_TEXTS]
    bad = tmp_path / "bad.txt"
    bad.write_bytes("云计算 5\n石墨烯 3\n".encode("utf-8") + b"\xff\xfe 2\n")
    with pytest.raises(ValueError) as raised:
        fresh_tokenizer().load_userdict(str(bad))
    with pytest.raises(ValueError) as ours:
        segmenter.load_userdict(str(bad))
    assert str(ours.value) == str(raised.value) == f"dictionary file {bad} must be utf-8"
    with pytest.raises(ValueError, match="must be utf-8"):
        segmenter.load_userdict(io.BytesIO(b"\xc3\x28\n"))
    assert [segmenter.cut(text) for text in CHANGE_TEXTS] == before
    assert len(segmenter.__reduce__()) == 3 and not isinstance(segmenter.__reduce__()[2], tuple)
    with pytest.raises(FileNotFoundError):
        segmenter.load_userdict(str(tmp_path / "absent.txt"))
    segmenter.load_userdict(pathlib.Path(tmp_path / "bad.txt").with_name("good.txt").write_text("x") and
                            tmp_path / "good.txt")
    assert "x" in segmenter.cut("x")


@pytest.mark.parametrize("freq, tag, error", [
    (-1, None, ValueError),
    ("many", None, ValueError),
    (2 ** 70, None, OverflowError),
    (3, 5, TypeError),
])
def test_bad_word_arguments_change_nothing(freq, tag, error):
    segmenter = Segmenter()
    before = segmenter.cut("云计算方面")
    with pytest.raises(error):
        segmenter.add_word("云计算", freq, tag)
    assert segmenter.cut("云计算方面") == before


# A character jieba's dictionary lacks: a failed change that left it known as
# a prefix would change what suggest_freq gives for it.
ABSENT_CHAR = "\u9fc5"
PROBES = ["云计算", "石墨烯", ABSENT_CHAR, ABSENT_CHAR + "甲", "手册页", ("云", "计算"), ("石墨", "烯"), ""]


def lexicon_state(segmenter):
    """What a change can touch, as far as it shows: frequencies (suggest_freq
    of a word's parts gives its own; of "" the total plus one), cuts, tags and
    the pickled record of changes."""
    return ([segmenter.suggest_freq(probe) for probe in PROBES],
            [(segmenter.cut(text), segmenter.tag(text)) for text in CHANGE_TEXTS + ["这是" + ABSENT_CHAR + "甲"]],
            segmenter.__reduce__())


@pytest.mark.parametrize("change, error, message", [
    # The total passes 2**63-1 at the second line: the first must not stay applied.
    (lambda s, tmp: s.load_userdict(str(tmp)), OverflowError, "user.txt, line 3: "),
    (lambda s, tmp: s.load_userdict(io.BytesIO(tmp.read_bytes())), OverflowError, "line 3: "),
    (lambda s, tmp: s.add_word("石墨烯", 2 ** 63 - 1), OverflowError, "2\\*\\*63-1"),
    (lambda s, tmp: s.add_word("石墨烯", 2 ** 63), OverflowError, "2\\*\\*63-1"),
])
def test_a_change_that_fails_changes_nothing(tmp_path, change, error, message, jieba_force_split):
    user = tmp_path / "user.txt"
    user.write_text(f"云计算 5\n{ABSENT_CHAR}甲 7 nz\n石墨烯 9223372036854775807\n", encoding="utf-8")
    segmenter = Segmenter()
    segmenter.add_word("手册页", 3, "nz")
    before = lexicon_state(segmenter)
    with pytest.raises(error) as caught:
        change(segmenter, user)
    assert lexicon_state(segmenter) == before
    assert re.search(message, str(caught.value))
    # What is left pickles to the same segmenter, and still takes changes.
    copy = pickle.loads(pickle.dumps(segmenter))
    assert lexicon_state(copy) == before
    segmenter.add_word("云计算", 5)
    assert segmenter.cut("云计算") == ["云计算"]


@pytest.fixture
def near_full_dictionary(tmp_path):
    """A dictionary whose total is 2**63-1, jieba's and ours alike."""
    path = tmp_path / "full.txt"
    path.write_text("甲 9223372036854775806 n\n乙 1 v\n", encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("segment", [("甲",), ("乙",), ("甲", "乙"), "甲", "乙", "甲乙", "丙", "", ()])
def test_suggested_frequencies_are_jiebas_integers_near_the_limit(near_full_dictionary, segment):
    # jieba computes with Python's integers: past 2**63-1 too.
    segmenter = Segmenter(near_full_dictionary)
    assert segmenter.suggest_freq(segment) == fresh_tokenizer(near_full_dictionary).suggest_freq(segment)


@pytest.mark.parametrize("segment", [("甲",), "甲", "丙", ""])
def test_a_suggestion_the_dictionary_cannot_hold_is_refused(near_full_dictionary, segment):
    segmenter = Segmenter(near_full_dictionary)
    before = [segmenter.suggest_freq(probe) for probe in ["甲", ("甲",), "乙", ""]], segmenter.__reduce__()
    with pytest.raises(OverflowError, match=r"2\*\*63-1"):
        segmenter.suggest_freq(segment, tune=True)
    assert ([segmenter.suggest_freq(probe) for probe in ["甲", ("甲",), "乙", ""]], segmenter.__reduce__()) == before
    pickle.loads(pickle.dumps(segmenter))


def test_a_tuned_suggestion_that_fits_is_applied(near_full_dictionary):
    # Splitting "甲乙" needs no more than its present frequency, 0: nothing passes the limit.
    segmenter, tokenizer = Segmenter(near_full_dictionary), fresh_tokenizer(near_full_dictionary)
    assert segmenter.suggest_freq(("甲", "乙"), True) == tokenizer.suggest_freq(("甲", "乙"), True) == 0
    copy = pickle.loads(pickle.dumps(segmenter))
    assert copy.cut("甲乙") == segmenter.cut("甲乙") == tokenizer.lcut("甲乙")


# ---- the drop-in module -------------------------------------------------------------------------

@pytest.fixture
def dropin(jieba_force_split):
    import qanto.nlp.common.segment as module
    yield module
    # Back to jieba's dictionary for the next user of the default tokenizer.
    with module.dt.lock:
        module.dt.dictionary = None
        module.dt.initialized = False


def test_module_functions_stand_in_for_jiebas(dropin, tmp_path, letters_dictionary):
    # A fresh jieba Tokenizer, not jieba's module functions: other tests change jieba's default one.
    tokenizer = fresh_tokenizer()
    text = CHANGE_TEXTS[0] + CASES["long sentence"]
    cut = dropin.cut(text)
    assert iter(cut) is cut and list(cut) == tokenizer.lcut(text)
    assert dropin.lcut(text, True, False) == tokenizer.lcut(text, True, False)
    assert dropin.lcut(text.encode("utf-8"), HMM=False) == tokenizer.lcut(text, HMM=False)
    assert list(dropin.cut_for_search(text)) == tokenizer.lcut_for_search(text)
    assert dropin.lcut_for_search(text, False) == tokenizer.lcut_for_search(text, False)
    assert list(dropin.tokenize(text, mode="search")) == list(tokenizer.tokenize(text, mode="search"))
    for target in (dropin, tokenizer):
        target.add_word("命令行选项", 5)
        target.del_word("石墨")
        assert target.suggest_freq("手册页", True) > 0
    assert dropin.lcut(text) == tokenizer.lcut(text)
    dropin.set_dictionary(letters_dictionary)
    assert dropin.lcut("aBCd大学生", True) == fresh_tokenizer(letters_dictionary).lcut("aBCd大学生", True)
    with pytest.raises(FileNotFoundError, match="^jieba: file does not exist: "):
        dropin.set_dictionary(str(tmp_path / "absent.txt"))


# ---- threads and lifetimes ------------------------------------------------------------------------

def test_changes_while_other_threads_cut():
    segmenter = Segmenter()
    text = "".join(CHANGE_TEXTS) * 50
    words = [f"新词{chr(0x4E00 + i)}{chr(0x4E80 + i)}" for i in range(200)]
    before = segmenter.cut(text)
    results = []
    stop = threading.Event()

    def cut():
        while not stop.is_set():
            results.append(segmenter.cut(text))

    threads = [threading.Thread(target=cut) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        segmenter.add_word("云计算", 50, "n")
        for word in words:
            segmenter.add_word(word)
        segmenter.load_userdict(io.BytesIO("石墨烯 3 n\n".encode("utf-8")))
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    # None of the added words occurs in the text, so only "云计算" and
    # "石墨烯" can change a cut; every cut saw one whole state or another.
    after_one = Segmenter()
    after_one.add_word("云计算", 50, "n")
    after_all = Segmenter()
    after_all.add_word("云计算", 50, "n")
    after_all.add_word("石墨烯", 3, "n")
    allowed = [before, after_one.cut(text), after_all.cut(text)]
    assert results and all(result in allowed for result in results)
    assert segmenter.cut(text) == allowed[-1]


def test_changes_from_two_threads_pickle_as_they_were_applied(tmp_path):
    # Each thread gives the same words its own frequencies and tags: the
    # pickled record must end each word in the state the live lexicon ended in.
    path = tmp_path / "small.txt"
    path.write_text("甲 5 n\n乙 3 v\n丙 4 a\n", encoding="utf-8")
    words = ["甲乙", "乙丙", "丙甲"]
    text = " ".join(words)

    def state(segmenter):
        return [segmenter.suggest_freq((word,)) for word in words], segmenter.suggest_freq(""), segmenter.tag(text)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(300):
            segmenter = Segmenter(str(path))
            barrier = threading.Barrier(2)

            def change(n):
                barrier.wait()
                for i in range(12):
                    segmenter.add_word(words[i % len(words)], 10 * n + i + 1, f"t{n}")

            threads = [threading.Thread(target=change, args=(n,)) for n in (1, 2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert state(pickle.loads(pickle.dumps(segmenter))) == state(segmenter)
    finally:
        sys.setswitchinterval(old_interval)


def test_short_texts_keep_the_interpreter_lock():
    # Handing the lock to a waiting thread around each short line makes two
    # threads cutting lines queue on it: a short walk keeps it. With a long
    # switch interval the other thread can run only if a call lets it go.
    segmenter = Segmenter()
    lines = CHANGE_TEXTS * 50
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        time.sleep(0.01)  # the counter runs, then waits for the lock from here on
        before = ticks[0]
        for line in lines:
            segmenter.cut(line)
            segmenter.tag(line)
        during = ticks[0] - before
        # A long text still lets it run (once it is woken in time).
        for _ in range(50):
            segmenter.cut("".join(lines) * 4)
            if ticks[0] != before:
                break
        after_long = ticks[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        counter.join()
    assert during == 0
    assert after_long > 0


def test_a_lexicon_outlives_the_module_that_made_it():
    # A Segmenter of a re-imported module, given an old Segmenter's lexicon
    # after the old module is gone, segments with the old lexicon's tables.
    script = textwrap.dedent("""
        import gc, sys
        from qanto.nlp.common.segment import Segmenter
        text = "我们" + "".join(chr(cp) for cp in range(0x9F9B, 0x9FB0)) + "去了"
        old = Segmenter()
        expected = (old.cut(text), old.tag(text))
        lexicon = old._lexicon
        del old, Segmenter
        for name in [name for name in sys.modules if name.startswith("qanto.nlp.common.segment")]:
            del sys.modules[name]
        import qanto.nlp.common
        del qanto.nlp.common.segment
        gc.collect()
        from qanto.nlp.common.segment import Segmenter
        gc.collect()
        new = Segmenter.__new__(Segmenter)
        new._lexicon = lexicon
        del lexicon
        assert (new.cut(text), new.tag(text)) == expected
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
