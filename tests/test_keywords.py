"""Tests of qanto.nlp.common.segment.Keywords against jieba.analyse itself.

The oracle is jieba.analyse's TFIDF and TextRank over a jieba Tokenizer and
POSTokenizer on the same dictionary as the Segmenter, on the same text. Words
and their order must be the same; weights the same to 1e-9 relative. jieba's
posseg.pair results are compared as (word, flag) tuples, which is what
Keywords gives.
"""
import glob
import gzip
import logging
import pickle
import random
import threading
import time

import pytest

import jieba
import jieba.analyse
import jieba.posseg

from jieba_tokenizers import fresh_tokenizer
from leakcheck import call_all, memory_growth

from qanto.nlp.common import segment
from qanto.nlp.common.segment import _segment
from qanto.nlp.common.segment import Keywords, Segmenter

jieba.setLogLevel(logging.WARNING)

MAN_PAGES = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
CHUNK = 4000


def is_han(ch):
    return "\u4e00" <= ch <= "\u9fd5"


@pytest.fixture(scope="module")
def manual_text():
    """Debian's Chinese manual pages that are at least a quarter Han (as in test_segment.py)."""
    if not MAN_PAGES:
        pytest.skip("Debian's manpages-zh is not installed")
    pages = (gzip.open(page).read().decode("utf-8", "replace") for page in MAN_PAGES)
    return "".join(page for page in pages if sum(map(is_han, page)) * 4 > len(page))


@pytest.fixture(scope="module")
def chunks(manual_text):
    # Chunks from the whole span of the pages, not only the first ones.
    step = len(manual_text) // 6
    return [manual_text[i * step:i * step + CHUNK] for i in range(6)]


class Oracle:
    """jieba.analyse's extractors over their own jieba Tokenizer on jieba's dictionary."""

    def __init__(self, idf_path=None, stop_words=None):
        tokenizer = fresh_tokenizer()
        tagger = jieba.posseg.POSTokenizer(tokenizer)
        self.tfidf = jieba.analyse.TFIDF(idf_path)
        self.tfidf.tokenizer, self.tfidf.postokenizer = tokenizer, tagger
        self.textrank = jieba.analyse.TextRank()
        self.textrank.tokenizer = self.textrank.postokenizer = tagger
        if isinstance(stop_words, str):
            self.tfidf.set_stop_words(stop_words)
            self.textrank.set_stop_words(stop_words)
        elif stop_words is not None:
            self.tfidf.stop_words = set(stop_words)
            self.textrank.stop_words = set(stop_words)


@pytest.fixture(scope="module")
def segmenter():
    return Segmenter()


@pytest.fixture(scope="module")
def oracle():
    return Oracle()


def plain(result):
    """jieba's result with posseg.pair objects as (word, flag) tuples."""
    def item(x):
        return tuple(x) if isinstance(x, jieba.posseg.pair) else x
    return [(item(x[0]), x[1]) if isinstance(x, tuple) else item(x) for x in result]


def assert_same(ours, theirs, with_weight):
    theirs = plain(theirs)
    if not with_weight:
        assert ours == theirs
        return
    assert [x[0] for x in ours] == [x[0] for x in theirs]
    assert [x[1] for x in ours] == pytest.approx([x[1] for x in theirs], rel=1e-9, abs=0)
    assert all(type(x) is tuple and type(x[1]) is float for x in ours)


TFIDF_VARIANTS = [
    {},
    {"withWeight": True, "topK": None},
    {"topK": 0, "withFlag": True},  # withFlag means nothing without allowPOS
    {"allowPOS": ("n", "vn", "v", "ns")},
    {"allowPOS": ["n", "eng", "x", "m"], "withWeight": True, "topK": None},
    {"allowPOS": ("n", "v", "eng"), "withFlag": True, "topK": 50},
    {"allowPOS": "nv", "withFlag": True, "withWeight": True, "topK": None},  # a str: its letters
    {"topK": -7, "withWeight": True},
    {"topK": True},
    {"topK": 10**30},
]

TEXTRANK_VARIANTS = [
    {},
    {"withWeight": True, "topK": None},
    {"allowPOS": ("n", "eng", "x", "v"), "withFlag": True, "withWeight": True, "topK": None},
    {"allowPOS": ["n", "vn"], "withFlag": True, "topK": 30},
    {"allowPOS": ()},
    {"allowPOS": (), "withFlag": True, "topK": None},
    {"topK": -5, "withWeight": True},
    {"topK": 0},
]


@pytest.mark.parametrize("options", TFIDF_VARIANTS, ids=repr)
def test_extract_tags_same_as_jieba(segmenter, oracle, chunks, options):
    keywords = Keywords(segmenter)
    for text in chunks:
        assert_same(keywords.extract_tags(text, **options), oracle.tfidf.extract_tags(text, **options),
                    options.get("withWeight"))


@pytest.mark.parametrize("options", TEXTRANK_VARIANTS, ids=repr)
def test_textrank_same_as_jieba(segmenter, oracle, chunks, options):
    keywords = Keywords(segmenter)
    for text in chunks:
        assert_same(keywords.textrank(text, **options), oracle.textrank.textrank(text, **options),
                    options.get("withWeight"))


def test_whole_pages_rank_alike(segmenter, oracle, manual_text):
    # One long text: many ties between equal counts, and a large graph.
    text = manual_text[:60_000]
    keywords = Keywords(segmenter)
    assert_same(keywords.extract_tags(text, topK=None, withWeight=True),
                oracle.tfidf.extract_tags(text, topK=None, withWeight=True), True)
    assert_same(keywords.textrank(text, topK=None, withWeight=True),
                oracle.textrank.textrank(text, topK=None, withWeight=True), True)


SHORT_TEXTS = [
    "",
    "的",
    "我们 我们",
    "THE Data IS the data; 数据 数据 the 北京 北京",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造。小明硕士毕业于中国科学院计算所",
    "他来到了网易杭研大厦 他来到了网易杭研大厦",
    "　全角  空格　北京　　 大学 \t\r\n 北京大学",
]


@pytest.mark.parametrize("text", SHORT_TEXTS)
def test_short_texts_same_as_jieba(segmenter, oracle, text):
    keywords = Keywords(segmenter)
    for options in [{"withWeight": True, "topK": None}, {"allowPOS": ("n", "ns", "nt", "eng", "x"),
                                                        "withFlag": True, "withWeight": True, "topK": None}]:
        assert_same(keywords.extract_tags(text, **options), oracle.tfidf.extract_tags(text, **options), True)
        assert_same(keywords.textrank(text, **options), oracle.textrank.textrank(text, **options), True)


def test_bytes_text_is_utf8(segmenter, oracle):
    text = SHORT_TEXTS[4]
    keywords = Keywords(segmenter)
    assert keywords.extract_tags(text.encode()) == keywords.extract_tags(text) == \
        oracle.tfidf.extract_tags(text.encode())
    assert keywords.textrank(text.encode()) == oracle.textrank.textrank(text.encode())


def test_flags_are_word_flag_tuples(segmenter):
    keywords = Keywords(segmenter)
    result = keywords.textrank(SHORT_TEXTS[4], withFlag=True, withWeight=True)
    assert result and all(type(item) is tuple and type(item[0]) is tuple and len(item[0]) == 2 for item in result)
    word_tags = dict(segmenter.tag(SHORT_TEXTS[4]))
    assert all(word_tags[word] == flag for (word, flag), _ in result)


def test_stop_words_default_is_jiebas():
    assert Keywords.STOP_WORDS == frozenset(jieba.analyse.TFIDF.STOP_WORDS)
    assert isinstance(Keywords.STOP_WORDS, frozenset)


# ---- files and stop words of one's own ---------------------------------------------------

@pytest.fixture(scope="module")
def own_idf(tmp_path_factory, chunks):
    """An idf file over words of the text: most in plain notation, some only float() reads,
    a word listed twice (the later value counts), CRLF and other line ends, no final newline."""
    words = Segmenter().cut(chunks[0])
    words = list(dict.fromkeys(w for w in words if len(w.strip()) >= 2))[:60]
    values = ["3.25", "7", "1e1", "+2.5", "1_5.0", "２.７５", "\t4.5", "0.5E-1", "11.000000000000002", "9."]
    lines = [f"{word} {values[i % len(values)]}" for i, word in enumerate(words)]
    lines.append(f"{words[0]} 99.5")
    lines += ["词甲 2", "词乙 8", "词丙 8"]
    content = "\r\n".join(lines[:20]) + "\n" + "\u2028".join(lines[20:40]) + "\x0b" + "\n".join(lines[40:])
    path = tmp_path_factory.mktemp("idf") / "idf.txt"
    path.write_bytes(content.encode())
    return str(path)


def test_own_idf_same_as_jieba(segmenter, chunks, own_idf):
    keywords = Keywords(segmenter, idf_path=own_idf)
    oracle = Oracle(own_idf)
    for text in chunks[:3]:
        for options in [{"withWeight": True, "topK": None}, {"allowPOS": ("n", "v", "eng"), "withWeight": True}]:
            assert_same(keywords.extract_tags(text, **options), oracle.tfidf.extract_tags(text, **options), True)


def test_idf_table_is_used(segmenter, tmp_path):
    # Two words each met once: the idf alone orders them, the median stands in for the absent.
    path = tmp_path / "idf.txt"
    path.write_text("北京 1\n大学 5\n学生 3\n")
    keywords = Keywords(segmenter, idf_path=path)
    assert keywords.extract_tags("北京 大学 来自", withWeight=True) == \
        [("大学", 5 / 3), ("来自", 3 / 3), ("北京", 1 / 3)]


BAD_IDF = {
    "three fields": b"a 1\nb 2 3\n",
    "two spaces": b"a  1\n",
    "one field": b"a 1\nb\n",
    "empty line": b"a 1\n\nb 2\n",
    "not a number": b"a 1\nb x\n",
    "not utf-8": b"a 1\n\xff 2\n",
    "no word": b"",
}


@pytest.mark.parametrize("content", BAD_IDF.values(), ids=BAD_IDF.keys())
def test_bad_idf_file_fails_as_jiebas_does(tmp_path, content):
    path = tmp_path / "idf.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError):
        Keywords(idf_path=str(path))
    with pytest.raises(Exception):  # jieba: ValueError, UnicodeDecodeError, IndexError for the empty file
        jieba.analyse.TFIDF(str(path))


@pytest.mark.parametrize("values", [
    ["nan", "1.5", "3", "2"],
    ["nan", "-nan", "inf", "0.5", "2", "nan", "7"],  # a NaN median too, most likely
    ["nan"],
])
def test_nan_idf_values_rank_as_jiebas(segmenter, chunks, tmp_path, values):
    # No order is total over NaN weights: jieba's is that of Python's sort, step by step.
    text = chunks[0][:3000]
    words = list(dict.fromkeys(w for w in segmenter.cut(text) if len(w.strip()) >= 2))
    rng = random.Random(len(values))
    lines = [f"{word} {rng.choice(values)}" for word in words if rng.random() < 0.7]
    path = tmp_path / "idf.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    keywords, oracle = Keywords(segmenter, idf_path=str(path)), Oracle(str(path))
    for options in [{"topK": None}, {"topK": None, "withWeight": True},
                    {"topK": None, "allowPOS": ("n", "v", "vn", "eng"), "withFlag": True, "withWeight": True}]:
        ours, theirs = keywords.extract_tags(text, **options), plain(oracle.tfidf.extract_tags(text, **options))
        if options.get("withWeight"):
            assert [w for w, _ in ours] == [w for w, _ in theirs]
            assert [x for _, x in ours] == pytest.approx([x for _, x in theirs], rel=1e-9, nan_ok=True)
        else:
            assert ours == theirs


@pytest.mark.parametrize("argument, content, message", [
    ("idf_path", b"a 1\nb 0x10\n", r"idf\.txt, line 2: the value '0x10' is not a number"),
    ("idf_path", "a 1\r\nb 2\r\nc １e\r\n".encode(), r"idf\.txt, line 3: the value '１e' is not a number"),
    ("stop_words", b"the\nof\n\xff\xfe\n", r"stop words file .*idf\.txt must be utf-8 \(line 3 is not\)"),
])
def test_bad_files_are_reported_with_file_and_line(tmp_path, argument, content, message):
    path = tmp_path / "idf.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message) as caught:
        Keywords(**{argument: str(path)})
    assert str(path) in str(caught.value)


def test_missing_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        Keywords(idf_path=str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError):
        Keywords(stop_words=tmp_path / "absent")


@pytest.fixture(scope="module")
def stop_file(tmp_path_factory, chunks):
    words = [w for w in Segmenter().cut(chunks[1]) if len(w) >= 2][:40:3]
    path = tmp_path_factory.mktemp("stop") / "stop.txt"
    # Lines are taken as they are: the padded one stops nothing, the upper-cased one neither.
    path.write_bytes(("\n".join(words) + "\r\n  数据  \nDATA\n文件").encode())
    return str(path)


@pytest.mark.parametrize("kind", ["file", "iterable", "empty"])
def test_own_stop_words_same_as_jieba(segmenter, chunks, stop_file, kind):
    text = chunks[1] + " data Data DATA 文件 文件 the The THE "
    if kind == "file":
        arg = expected = stop_file
    elif kind == "iterable":
        expected = {"文件", "data", "用户", "选项", "the"}
        arg = iter(sorted(expected))  # read once
    else:
        arg, expected = [], set()
    keywords = Keywords(segmenter, stop_words=arg)
    oracle = Oracle(stop_words=expected)
    for options in [{"withWeight": True, "topK": None}, {"allowPOS": ("n", "v", "eng"), "topK": None}]:
        assert_same(keywords.extract_tags(text, **options), oracle.tfidf.extract_tags(text, **options),
                    options.get("withWeight"))
        assert_same(keywords.textrank(text, **options), oracle.textrank.textrank(text, **options),
                    options.get("withWeight"))


def test_stop_words_are_lower_cased_words():
    # The check lowers the text's word, not the stop words: an upper-case stop word stops nothing.
    keywords = Keywords(Segmenter(), stop_words=["data", "DATA2"])
    assert set(keywords.extract_tags("DATA Data data DATA2 data2 数据", topK=None)) == {"DATA2", "data2", "数据"}



# Every code point, alone and beside a capital sigma, each case closed by a
# space (neither cased nor case-ignorable) so that cases do not reach each
# other: whether the sigma is final depends on what comes before it, with
# case-ignorable characters skipped, and on what follows.
EVERY_CHAR = [chr(cp) for cp in range(0x110000)]
CASE_CONTEXTS = {
    "alone": lambda ch: ch,
    "before sigma": lambda ch: ch + "\u03a3 ",
    "skipped before sigma": lambda ch: "a" + ch + "\u03a3 ",
    "after sigma": lambda ch: "a\u03a3" + ch + " ",
    "skipped after sigma": lambda ch: "a\u03a3" + ch + "a ",
}


@pytest.mark.parametrize("context", CASE_CONTEXTS.values(), ids=CASE_CONTEXTS.keys())
def test_stop_words_lower_as_str_lower_does(context):
    text = "".join(map(context, EVERY_CHAR))
    lowered = _segment._lower(text)
    if lowered != text.lower():
        wrong = next(ch for ch in EVERY_CHAR if _segment._lower(context(ch)) != context(ch).lower())
        pytest.fail(f"U+{ord(wrong):04X} {context(wrong)!r}: {_segment._lower(context(wrong))!r}")


# ---- the default segmenter, pickling --------------------------------------------------------

def test_default_segmenter_sees_module_words():
    # As jieba.analyse over jieba.dt sees jieba.add_word.
    word = "甲乙丙丁戊"
    text = f"{word}和{word}，还有{word}。{word}的{word}"
    keywords = Keywords()
    tfidf, textrank = jieba.analyse.TFIDF(), jieba.analyse.TextRank()
    options = {"allowPOS": ("nz", "v", "n"), "withFlag": True, "withWeight": True}
    assert word not in keywords.extract_tags(text)
    segment.add_word(word, 10, "nz")
    jieba.add_word(word, 10, "nz")
    try:
        assert keywords.extract_tags(text)[0] == word
        assert keywords.extract_tags(text, withWeight=True) == tfidf.extract_tags(text, withWeight=True)
        assert_same(keywords.extract_tags(text, **options), tfidf.extract_tags(text, **options), True)
        assert_same(keywords.textrank(text, **options), textrank.textrank(text, **options), True)
        assert (word, "nz") in [key for key, _ in keywords.textrank(text, **options)]
    finally:
        segment.del_word(word)
        jieba.del_word(word)
    assert word not in keywords.extract_tags(text)


def test_pickles_by_recipe(segmenter, chunks, own_idf, stop_file):
    for keywords in [Keywords(), Keywords(segmenter, own_idf, ["用户", "the"]), Keywords(None, None, stop_file)]:
        keywords.note = "kept"
        copy = pickle.loads(pickle.dumps(keywords))
        assert type(copy) is Keywords and copy.note == "kept"
        assert (copy.idf_path, copy.stop_words) == (keywords.idf_path, keywords.stop_words)
        assert (copy.segmenter is None) == (keywords.segmenter is None)
        for options in [{"withWeight": True, "topK": None}]:
            assert copy.extract_tags(chunks[2], **options) == keywords.extract_tags(chunks[2], **options)
            assert copy.textrank(chunks[2], **options) == keywords.textrank(chunks[2], **options)


def test_default_idf_is_shared():
    assert Keywords()._idf is Keywords(Segmenter())._idf is segment._segment._default_idf


# ---- arguments ---------------------------------------------------------------------------

class Index:
    def __index__(self):
        return 3


def test_top_k_takes_an_index(segmenter, oracle):
    text = SHORT_TEXTS[4]
    keywords = Keywords(segmenter)
    assert keywords.extract_tags(text, topK=Index()) == oracle.tfidf.extract_tags(text, topK=Index())
    assert len(keywords.textrank(text, topK=Index())) == 3


# (method, text, options, our error, jieba's error or None where jieba differs on purpose)
ARGUMENT_ERRORS = [
    ("extract_tags", 5, {}, TypeError, None),  # jieba: AttributeError from its decoding
    ("textrank", None, {}, TypeError, None),
    ("extract_tags", "北京大学", {"topK": "3"}, TypeError, TypeError),
    ("textrank", "北京大学", {"topK": 2.5}, TypeError, TypeError),
    ("extract_tags", "北京大学", {"allowPOS": [["n"]]}, TypeError, TypeError),
    ("textrank", "北京大学", {"allowPOS": [["n"]]}, TypeError, TypeError),
    ("extract_tags", "北京大学", {"allowPOS": 5}, TypeError, TypeError),
    ("extract_tags", b"\xff", {}, UnicodeDecodeError, None),  # jieba falls back to GBK
]


@pytest.mark.parametrize("method, text, options, error, jieba_error", ARGUMENT_ERRORS)
def test_argument_errors(segmenter, oracle, method, text, options, error, jieba_error):
    with pytest.raises(error):
        getattr(Keywords(segmenter), method)(text, **options)
    if jieba_error:
        extractor = oracle.tfidf if method == "extract_tags" else oracle.textrank
        with pytest.raises(jieba_error):
            getattr(extractor, method)(text, **options)


@pytest.mark.parametrize("kwargs, error", [
    ({"segmenter": "jieba"}, TypeError),
    ({"stop_words": [1]}, TypeError),
    ({"stop_words": 5}, TypeError),
    ({"idf_path": 5}, TypeError),
])
def test_constructor_errors(kwargs, error):
    with pytest.raises(error):
        Keywords(**kwargs)


# ---- threads -------------------------------------------------------------------------------

def test_threads_give_the_same_keywords(segmenter, chunks):
    keywords = Keywords(segmenter)
    expected = [(keywords.extract_tags(t, topK=None), keywords.textrank(t, topK=None)) for t in chunks]
    results = [None] * len(chunks)

    def work(i):
        results[i] = (keywords.extract_tags(chunks[i], topK=None), keywords.textrank(chunks[i], topK=None))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(chunks))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


@pytest.mark.parametrize("method", ["extract_tags", "textrank"])
def test_other_threads_run_while_it_ranks(segmenter, manual_text, method):
    keywords = Keywords(segmenter)
    text = manual_text[:400_000]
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
        getattr(keywords, method)(text, allowPOS=("n", "v", "vn"))
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    margin = (end - begin) / 4
    # With the lock held for the whole call the counter could not tick in the middle half of it.
    assert any(begin + margin < tick < end - margin for tick in ticks)


# ---- memory -------------------------------------------------------------------------------

# Pickling through malloc-backed objects leaves a few kilobytes that do not grow with the
# rounds, over this test's bound: measured with the interpreter's own allocator only.
@pytest.mark.leaks
@pytest.mark.pymalloc
def test_no_leaks(segmenter, tmp_path, own_idf, stop_file):
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"a 1\nb x\n")
    keywords = Keywords(segmenter, own_idf, stop_file)
    text = SHORT_TEXTS[4] + SHORT_TEXTS[3]
    calls = [
        lambda: keywords.extract_tags(text, withWeight=True),
        lambda: keywords.extract_tags(text, allowPOS=("n", "v"), withFlag=True, withWeight=True),
        lambda: keywords.textrank(text, withFlag=True, withWeight=True, topK=None),
        lambda: keywords.textrank(text, topK="x"),
        lambda: Keywords(segmenter, own_idf, ["a", "b"]),
        lambda: Keywords(segmenter, str(bad)),
        lambda: pickle.loads(pickle.dumps(Keywords(None, own_idf, ["x"]))),  # no Segmenter: its load is slow
    ]
    assert memory_growth(call_all(calls), rounds=200) < 20_000
