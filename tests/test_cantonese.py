"""Tests of qanto.nlp.common.lang.cantonese: the pair file, translation over
the real cantoseg segmenter, the process-wide logging set-up and the default
dictionary delivered with the module."""
import importlib
import inspect
import logging
import os
import pathlib
import pickle
import random
import subprocess
import sys
import textwrap
import types

import pytest

from leakcheck import call_all, memory_growth
from subclasses import StrSub
from engine_program import SOURCES, run_engine_test

MODULE = "qanto.nlp.common.lang.cantonese"
LOG_FORMAT = "[%(asctime)s] [%(levelname)s] [%(name)s:%(lineno)s] %(message)s"
ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"

# Characters of written Cantonese that standard Mandarin does not use.
CANTONESE_ONLY = set("嘅佢哋冇咗喺嘢唔咁嚟睇揾搵乜嗰啲噉咩嘞囉喎啩攞攰瞓諗谂冚嘥啱嬲嚿㗎啫咋")


@pytest.fixture(scope="module")
def mod():
    # The import builds cantoseg's dictionary into jieba: seconds, so once.
    return importlib.import_module(MODULE)


@pytest.fixture(scope="module")
def default(mod):
    return mod.Cantonese()


@pytest.fixture
def pair_file(tmp_path):
    def write(content, name="pairs.tsv"):
        path = tmp_path / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return path
    return write


def fake_segmenter(mod, monkeypatch, *segment_lists):
    """Replaces the module's segmenter by one returning the given lists in turn."""
    seen = []
    answers = iter(segment_lists)

    def cut(text):
        seen.append(text)
        return next(answers)

    monkeypatch.setattr(mod, "cantoseg", types.SimpleNamespace(cut=cut))
    return seen


def load_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MODULE]


class Recorder:
    """A converter that marks what it converted, so every call shows in the result."""

    def __init__(self):
        self.calls = []

    def convert(self, text):
        self.calls.append(text)
        return f"<{text}>"


# ---- the module and the class ----------------------------------------------------

def test_module_surface(mod):
    import cantoseg
    import opencc
    assert mod.logging is logging and mod.os is os
    assert mod.cantoseg is cantoseg and mod.opencc is opencc
    assert mod.LOG_FORMAT == LOG_FORMAT
    assert mod.logger is logging.getLogger(MODULE)
    cls = mod.Cantonese
    assert cls.__bases__ == (object,) and cls.__module__ == MODULE
    assert [k for k in vars(cls) if not k.startswith("__")] == ["SEPERATOR", "converter", "_load", "translate"]
    assert cls.SEPERATOR == "\t"
    assert type(cls.converter) is opencc.OpenCC
    assert cls.converter.convert("邊度嘅語言") == "边度嘅语言"
    assert str(inspect.signature(cls)) == "(dict_file=None)"
    assert str(inspect.signature(cls._load)) == "(self, dict_file)"
    assert cls.translate.__annotations__ == {"text": "str", "return": "str"}


def test_instances_pickle_by_reference(default):
    copy = pickle.loads(pickle.dumps(default))
    assert type(copy) is type(default) and copy._c2m == default._c2m
    assert copy.translate("佢哋") == "他们"


def test_one_converter_shared_by_every_instance(mod, pair_file):
    path = pair_file("佢\t他\n")
    a, b = mod.Cantonese(path), mod.Cantonese(path)
    assert a.converter is b.converter is mod.Cantonese.converter
    assert a._c2m is not b._c2m


# ---- the pair file ----------------------------------------------------------------

FILE_RULES = [
    ("blanks around the fields", "  佢\t他 \n", {"佢": "他"}),
    ("fields after the second ignored", "佢\t他\t她\n", {"佢": "他"}),
    ("empty second field", "嘅\t\t的\n", {"嘅": ""}),
    ("tab at the start", "\t佢\n", {}),
    ("tab at the end", "佢\t\n", {}),
    ("blanks instead of a tab", "佢 他\n", {}),
    ("blank before the tab stays in the key", "佢 \t他\n", {"佢 ": "他"}),
    ("blank and empty lines", "\n   \n佢\t他\n\n", {"佢": "他"}),
    ("both fields converted", "邊度\t哪裡\n", {"边度": "哪里"}),
    ("Windows and old Mac line ends", "佢\t他\r\n哋\t們\r嘢\t東西", {"佢": "他", "哋": "们", "嘢": "东西"}),
    ("later value wins", "佢\t他\n佢\t她\n", {"佢": "她"}),
    ("keys equal once converted", "邊度\t哪裡\n边度\t那裡\n", {"边度": "那里"}),
    ("byte-order mark", "\ufeff佢\t他\n", {"佢": "他"}),
    ("byte-order mark only at the very start", "佢\t他\n\ufeff嘢\t东西\n", {"佢": "他", "\ufeff嘢": "东西"}),
]


@pytest.mark.parametrize("content, expected", [r[1:] for r in FILE_RULES], ids=[r[0] for r in FILE_RULES])
def test_file_rules(mod, pair_file, caplog, content, expected):
    path = pair_file(content)
    with caplog.at_level(logging.INFO, logger=MODULE):
        c = mod.Cantonese(str(path))
    assert c._c2m == expected and type(c._c2m) is dict
    assert load_messages(caplog) == [f"Loaded {len(expected)} cantonese-mandarin pairs from {path}"]


def test_log_line_names_the_path_as_given(mod, pair_file, caplog):
    path = pair_file("佢\t他\n佢\t她\n哋\t们\n")
    with caplog.at_level(logging.INFO, logger=MODULE):
        mod.Cantonese(path)
    [record] = [r for r in caplog.records if r.name == MODULE]
    assert record.levelno == logging.INFO
    assert record.getMessage() == f"Loaded 2 cantonese-mandarin pairs from {path}"


def test_word_with_empty_value_is_dropped(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("嘅\t\n嘅\t\t的\n"))
    fake_segmenter(mod, monkeypatch, ["我", "嘅", "書"])
    assert c.translate("我嘅書") == "我书"


def test_key_with_trailing_blank_matches_only_that_segment(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢 \t他\n"))
    fake_segmenter(mod, monkeypatch, ["佢", " "], ["佢 "])
    assert c.translate("佢 ") == "佢 "
    assert c.translate("佢 ") == "他"


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"\xff\xfe\x00bad\tpair\n", UnicodeDecodeError),
    (pathlib.Path("."), IsADirectoryError),
])
def test_unreadable_file_makes_no_instance_and_no_log(mod, pair_file, tmp_path, caplog, content, error):
    if content is None:
        path = tmp_path / "missing.tsv"
    elif isinstance(content, pathlib.Path):
        path = tmp_path
    else:
        path = pair_file(content)
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(error):
        mod.Cantonese(path)
    assert load_messages(caplog) == []


class FakeFile:
    """What open() returns, recording how the with block ends."""

    def __init__(self, lines, swallow=False):
        self.lines = lines
        self.swallow = swallow
        self.exits = []

    def __enter__(self):
        return iter(self.lines)

    def __exit__(self, *exc_info):
        self.exits.append(exc_info)
        return self.swallow


def test_file_is_opened_as_utf8_text_and_closed_on_success(mod, monkeypatch, caplog):
    fake = FakeFile(["佢\t他\n"])
    opened = []
    monkeypatch.setattr(mod, "open", lambda *a, **k: opened.append((a, k)) or fake, raising=False)
    with caplog.at_level(logging.INFO, logger=MODULE):
        c = mod.Cantonese("any-name")
    assert opened == [(("any-name", "r"), {"encoding": "UTF-8"})]
    assert fake.exits == [(None, None, None)]
    assert c._c2m == {"佢": "他"}
    assert load_messages(caplog) == ["Loaded 1 cantonese-mandarin pairs from any-name"]


def test_error_while_reading_closes_the_file_and_propagates(mod, monkeypatch, caplog):
    class Failing:
        def convert(self, text):
            if text == "壞":
                raise ValueError("no conversion")
            return text

    class Sub(mod.Cantonese):
        converter = Failing()

    fake = FakeFile(["佢\t他\n", "壞\t坏\n", "哋\t们\n"])
    monkeypatch.setattr(mod, "open", lambda *a, **k: fake, raising=False)
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(ValueError, match="no conversion") as info:
        Sub("x")
    [(exc_type, exc, tb)] = fake.exits
    assert exc_type is ValueError and exc is info.value and tb is not None
    assert load_messages(caplog) == []


def test_exit_that_swallows_the_error_ends_the_block(mod, monkeypatch, caplog):
    def lines():
        yield "佢\t他\n"
        raise OSError("device gone")

    fake = FakeFile(lines(), swallow=True)
    monkeypatch.setattr(mod, "open", lambda *a, **k: fake, raising=False)
    with caplog.at_level(logging.INFO, logger=MODULE):
        c = mod.Cantonese("x")
    assert c._c2m == {"佢": "他"}
    assert type(fake.exits[0][1]) is OSError
    assert load_messages(caplog) == ["Loaded 1 cantonese-mandarin pairs from x"]


def test_error_of_exit_is_chained_to_the_block_error(mod, monkeypatch):
    class Broken(FakeFile):
        def __exit__(self, *exc_info):
            raise RuntimeError("close failed")

    def lines():
        raise OSError("read failed")
        yield

    monkeypatch.setattr(mod, "open", lambda *a, **k: Broken(lines()), raising=False)
    with pytest.raises(RuntimeError, match="close failed") as info:
        mod.Cantonese("x")
    assert type(info.value.__context__) is OSError


@pytest.mark.parametrize("manager, message", [
    (object(), "'object' object does not support the context manager protocol"),
    (types.SimpleNamespace(), "'types.SimpleNamespace' object does not support the context manager protocol"),
])
def test_open_result_must_be_a_context_manager(mod, monkeypatch, manager, message):
    monkeypatch.setattr(mod, "open", lambda *a, **k: manager, raising=False)
    with pytest.raises(TypeError) as info:
        mod.Cantonese("x")
    assert str(info.value) == message


def test_open_result_without_exit(mod, monkeypatch):
    class EnterOnly:
        def __enter__(self):
            return iter(["佢\t他\n"])

    monkeypatch.setattr(mod, "open", lambda *a, **k: EnterOnly(), raising=False)
    with pytest.raises(TypeError) as info:
        mod.Cantonese("x")
    assert str(info.value) == "'EnterOnly' object does not support the context manager protocol " \
                              "(missed __exit__ method)"


def pairs_by_str_methods(lines, separator, convert):
    """The pairs as the loader reads them in Python: line.strip().split(separator)."""
    pairs = {}
    for i, line in enumerate(lines):
        if i == 0 and line.startswith("\ufeff"):
            line = line[1:]
        fields = line.strip().split(separator)
        if len(fields) >= 2:
            pairs[convert(fields[0])] = convert(fields[1])
    return pairs


def outcome(call):
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return type(error), str(error)


# Every character str.strip() removes but the two that end a line, and
# characters close to them that it keeps.
BLANKS = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace() and chr(c) not in "\n\r"]
KEPT = ["\u180e", "\u200b", "\u2060", "\ufeff", "\x00", "\x1b", "\x7f", "\xad", "\u3164", "\U000e0020"]


@pytest.mark.parametrize("kind", [str, StrSub], ids=["str", "str subclass"])
def test_blanks_stripped_as_str_strip_strips(mod, monkeypatch, kind):
    lines = [kind(f"{c}{c}k{i}{c}\t{c}v{i}{c}{c}\n") for i, c in enumerate(BLANKS + KEPT)]
    monkeypatch.setattr(mod, "open", lambda *a, **k: FakeFile(lines), raising=False)
    expected = pairs_by_str_methods(lines, "\t", mod.Cantonese.converter.convert)
    assert mod.Cantonese("x")._c2m == expected
    assert len(expected) == len(lines) and "k0" in expected


SPLIT_LINES = ["\ufeffk,v", "a,b,c", "aab", "abab", "ababab", "  ab  ", "a\t\tb\t\tc", "x y  z", "", "ab", "a",
               "a,", ",b", "\u4f62\u3001\U0002070e\u3001", "x\t y\t "]


@pytest.mark.parametrize("separator", [",", "ab", "\t\t", "\t ", " ", StrSub("\t"), "\u3001", None, "", 7])
@pytest.mark.parametrize("kind", [str, StrSub], ids=["str", "str subclass"])
def test_lines_split_as_str_split_splits(mod, monkeypatch, kind, separator):
    lines = [kind(line) for line in SPLIT_LINES]
    monkeypatch.setattr(mod.Cantonese, "SEPERATOR", separator)
    monkeypatch.setattr(mod, "open", lambda *a, **k: FakeFile(lines), raising=False)
    expected = outcome(lambda: pairs_by_str_methods(lines, separator, mod.Cantonese.converter.convert))
    assert outcome(lambda: mod.Cantonese("x")._c2m) == expected


def test_a_line_strips_its_own_way(mod, monkeypatch):
    class Odd(str):
        def strip(self):
            return "佢\t他"

    monkeypatch.setattr(mod, "open", lambda *a, **k: FakeFile([Odd("nothing to split")]), raising=False)
    assert mod.Cantonese("x")._c2m == {"佢": "他"}


def test_subclass_load_is_used_and_class_separator_is_not_overridden(mod, pair_file):
    path = pair_file("佢,他\n佢\t她\n")

    class ByComma(mod.Cantonese):
        SEPERATOR = ","

    assert ByComma(path)._c2m == {"佢": "她"}

    class Loader(mod.Cantonese):
        def _load(self, dict_file):
            return {"dict_file": dict_file}

    assert Loader(path)._c2m == {"dict_file": path}


def test_separator_read_from_the_class_itself(mod, pair_file, monkeypatch):
    monkeypatch.setattr(mod.Cantonese, "SEPERATOR", ",")
    assert mod.Cantonese(pair_file("佢,他\n佢\t她\n"))._c2m == {"佢": "他"}


# ---- translation ------------------------------------------------------------------

def test_translation_steps_with_a_given_segmentation(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢哋\t他們\n邊度\t哪裡\n"))
    seen = fake_segmenter(mod, monkeypatch, ["佢哋", "喺", "邊度", "？"])
    assert c.translate("佢哋喺邊度？") == "他们喺哪里？"
    assert seen == ["佢哋喺邊度？"]


@pytest.mark.parametrize("segments, expected", [
    ([], ""),
    (iter(()), ""),
    ((s for s in ["佢", "講", "嘢"]), "他讲东西"),
    (["佢哋"], "佢哋"),           # a partial match is no match
    (["边度", "邊度"], "哪里哪里"),  # either script matches a pair written in traditional
    (["這個", "語言"], "这个语言"),  # absent from the dictionary, still simplified
])
def test_segments_converted_and_replaced(mod, pair_file, monkeypatch, segments, expected):
    c = mod.Cantonese(pair_file("佢\t他\n嘢\t東西\n邊度\t哪裡\n"))
    fake_segmenter(mod, monkeypatch, segments)
    assert c.translate("…") == expected


def test_replacement_inserted_as_stored(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢\t他\n"))
    c._c2m = {"佢": "們"}
    fake_segmenter(mod, monkeypatch, ["佢", "們"])
    assert c.translate("佢們") == "們们"


def test_replaced_converter_called_for_every_segment(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢\t他\n"))
    recorder = Recorder()
    c.converter = recorder
    c._c2m = {"<佢>": "他"}
    fake_segmenter(mod, monkeypatch, ["佢", "嘅", "佢", "嘅", "書"])
    assert c.translate("佢嘅佢嘅書") == "他<嘅>他<嘅><書>"
    assert recorder.calls == ["佢", "嘅", "佢", "嘅", "書"]


def test_patched_convert_method_is_honoured(mod, default, monkeypatch):
    import opencc
    calls = []
    original = opencc.OpenCC.convert

    def convert(self, text):
        calls.append(text)
        return original(self, text)

    monkeypatch.setattr(opencc.OpenCC, "convert", convert)
    fake_segmenter(mod, monkeypatch, ["佢", "話", "佢", "話"])
    assert default.translate("佢話佢話") == "他说他说"
    assert calls == ["佢", "話", "佢", "話"]


def test_repeated_segments_give_the_same_words(mod, default, monkeypatch):
    segments = ["佢", "話", "冇", "嘢", "，"] * 50
    fake_segmenter(mod, monkeypatch, segments)
    assert default.translate("…") == "他说没有东西，" * 50


def test_converter_and_pairs_read_for_every_segment_when_reading_runs_code(mod, pair_file, monkeypatch):
    reads = []

    class Counting(mod.Cantonese):
        @property
        def converter(self):
            reads.append("converter")
            return mod.Cantonese.converter

    c = Counting(pair_file("佢\t他\n"))
    reads.clear()
    fake_segmenter(mod, monkeypatch, ["佢", "講", "佢"])
    assert c.translate("佢講佢") == "他讲他"
    assert reads == ["converter"] * 3


def test_pairs_changed_between_segments_are_seen(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢\t他\n"))

    def segments():
        yield "佢"
        c._c2m = {"佢": "她"}
        yield "佢"

    fake_segmenter(mod, monkeypatch, segments())
    assert c.translate("佢佢") == "他她"


def test_segment_of_a_str_subclass(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢\t他\n"))
    fake_segmenter(mod, monkeypatch, ["佢", StrSub("佢"), StrSub("話")])
    assert c.translate("佢佢話") == "他他话"


def test_dictionary_replaced_on_the_instance_is_used(mod, pair_file, monkeypatch):
    class Pairs:
        def __contains__(self, word):
            return word == "佢"

        def __getitem__(self, word):
            return "他"

    c = mod.Cantonese(pair_file("佢\t她\n"))
    c._c2m = Pairs()
    fake_segmenter(mod, monkeypatch, ["佢", "哋"])
    assert c.translate("佢哋") == "他哋"


def test_errors_of_the_outside_calls_propagate(mod, pair_file, monkeypatch):
    c = mod.Cantonese(pair_file("佢\t他\n"))

    def cut(text):
        raise LookupError("segmenter down")

    monkeypatch.setattr(mod, "cantoseg", types.SimpleNamespace(cut=cut))
    with pytest.raises(LookupError, match="segmenter down"):
        c.translate("佢")
    fake_segmenter(mod, monkeypatch, [7])
    with pytest.raises(AttributeError):
        c.translate("佢")  # OpenCC's convert needs a str
    c.converter = types.SimpleNamespace(convert=lambda text: 7)
    fake_segmenter(mod, monkeypatch, ["佢"])
    with pytest.raises(TypeError, match="sequence item 0: expected str instance, int found"):
        c.translate("佢")


@pytest.mark.parametrize("as_written", [False, True], ids=["own converter", "another converter"])
def test_a_word_that_is_no_str_fails_the_join_at_its_first_segment(mod, pair_file, monkeypatch, as_written):
    c = mod.Cantonese(pair_file("佢\t他\n"))
    c._c2m = {"佢": 7, "讲": StrSub("说")}
    if as_written:
        c.converter = types.SimpleNamespace(convert=mod.Cantonese.converter.convert)
    fake_segmenter(mod, monkeypatch, ["我", "講", "佢", "講", "佢"], ["講", "我", "講"])
    with pytest.raises(TypeError, match=r"^sequence item 2: expected str instance, int found$"):
        c.translate("…")
    translated = c.translate("…")
    assert translated == "说我说" and type(translated) is str


@pytest.mark.parametrize("value", [None, StrSub("佢"), b"\xe4\xbd\xa2", 1])
def test_translate_takes_exactly_str(default, value):
    with pytest.raises(TypeError) as info:
        default.translate(value)
    assert str(info.value) == ARG_TYPE.format("text", "str", type(value).__name__)


def test_argument_errors(mod, default):
    with pytest.raises(TypeError, match=r"translate\(\) takes exactly 2 positional arguments \(1 given\)"):
        default.translate()
    with pytest.raises(TypeError, match="unexpected keyword argument 'path'"):
        mod.Cantonese(path="x")
    assert default.translate(text="佢") == "他"


# ---- the real segmenter and the default dictionary --------------------------------

SENTENCES = [
    ("佢哋而家喺邊度？", "他们现在在哪里？"),
    ("我唔知佢講乜嘢。", "我不知道他说什么。"),
    ("呢個好靚，幾多錢？", "这个很漂亮，多少钱？"),
    ("我哋聽日一齊去飲茶啦。", "我们明天一起去喝茶吧。"),
    ("點解你冇返工？", "为什么你没有上班？"),
    ("佢鍾意睇戲。", "他喜欢看电影。"),
    ("", ""),
]


@pytest.mark.parametrize("cantonese, mandarin", SENTENCES)
def test_sample_sentences(default, cantonese, mandarin):
    assert default.translate(cantonese) == mandarin


def random_texts(mod, count, seed=20270104):
    """Texts made of the default pairs' words (in either script), of Cantonese
    sentences and of other characters, in random order and repeated."""
    _, pairs = default_pairs(mod)
    words = [k for k, _ in pairs] + [mod.Cantonese.converter.convert(k) for k, _ in pairs]
    words += [c for c, _ in SENTENCES] + list("，。？！ a1\u3000") + ["Hong Kong", "\U0002070e"]
    rng = random.Random(seed)
    return ["".join(rng.choice(words) for _ in range(rng.randrange(12))) for _ in range(count)]


def test_translation_matches_the_plain_translator(mod, default):
    sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "bench"))
    try:
        baseline = importlib.import_module("cantonese_baseline").Cantonese()
    finally:
        sys.path.pop(0)
    texts = random_texts(mod, 150)
    assert [default.translate(t) for t in texts] == [baseline.translate(t) for t in texts]


def default_pairs(mod):
    path = pathlib.Path(mod.__file__).parent / "data" / "c2m.tsv"
    return path, [line.rstrip("\n").split("\t") for line in path.read_text(encoding="utf-8").splitlines(True)]


def test_default_dictionary_beside_the_module(mod, caplog):
    path, pairs = default_pairs(mod)
    with caplog.at_level(logging.INFO, logger=MODULE):
        c = mod.Cantonese()
    assert load_messages(caplog) == [f"Loaded {len(pairs)} cantonese-mandarin pairs from {path}"]
    assert os.path.isabs(str(path))
    assert len(c._c2m) == len(pairs) >= 300


def test_default_dictionary_is_well_formed(mod):
    _, pairs = default_pairs(mod)
    convert = mod.Cantonese.converter.convert
    assert all(len(pair) == 2 and all(f and f == f.strip() for f in pair) for pair in pairs)
    keys = [convert(k) for k, _ in pairs]
    assert len(set(keys)) == len(keys), "a key repeats once converted"
    assert [k for k, v in zip(keys, pairs) if k == convert(v[1])] == [], "pairs that change nothing"


def test_default_keys_are_single_segments(mod):
    import cantoseg
    _, pairs = default_pairs(mod)
    split = {k: cantoseg.cut(k) for k, _ in pairs if cantoseg.cut(k) != [k]}
    assert split == {}


def test_default_values_are_mandarin_words(mod):
    import jieba
    _, pairs = default_pairs(mod)
    convert = mod.Cantonese.converter.convert
    with open(os.path.join(os.path.dirname(jieba.__file__), "dict.txt"), encoding="utf-8") as f:
        words = {line.split(" ")[0] for line in f}

    def made_of_words(text):
        reachable = [True] + [False] * len(text)
        for i in range(len(text)):
            if reachable[i]:
                for j in range(i + 1, len(text) + 1):
                    reachable[j] = reachable[j] or text[i:j] in words
        return reachable[-1]

    values = [convert(v) for _, v in pairs]
    assert [v for v in values if CANTONESE_ONLY & set(v)] == []
    assert [v for v in values if not made_of_words(v)] == []


# ---- jieba's cache and logging ----------------------------------------------------

def test_jieba_cache_in_a_per_user_directory(mod):
    import jieba
    base = os.environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.expanduser("~/.cache")
    expected = os.path.join(base, "qanto-nlp-common")
    assert jieba.dt.tmp_dir == expected
    assert any(name.startswith("jieba.") and name.endswith(".cache") for name in os.listdir(expected))
    assert jieba.default_logger.level >= logging.WARNING


# Imports the module with jieba's dictionary build skipped, and reports where
# jieba's cache would go.
CACHE_PROBE = f"""
import os, sys, jieba
jieba.initialize = lambda *args, **kwargs: None
if len(sys.argv) > 1:
    jieba.dt.tmp_dir = sys.argv[1]
import {MODULE}
print(jieba.dt.tmp_dir)
print(oct(os.stat(jieba.dt.tmp_dir).st_mode & 0o777))
"""


def cache_dir_chosen(env, *args):
    done = subprocess.run([sys.executable, "-c", CACHE_PROBE, *args], capture_output=True, text=True,
                          env=dict(os.environ, **env), timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_jieba_cache_directory_choice(tmp_path):
    (tmp_path / "tmp").mkdir()
    (tmp_path / "home").mkdir()
    (tmp_path / "plain-file").write_text("")
    env = {"TMPDIR": str(tmp_path / "tmp"), "HOME": str(tmp_path / "home")}

    xdg = tmp_path / "xdg"
    assert cache_dir_chosen(dict(env, XDG_CACHE_HOME=str(xdg))) == [str(xdg / "qanto-nlp-common"), "0o700"]
    home_cache = tmp_path / "home" / ".cache" / "qanto-nlp-common"
    assert cache_dir_chosen(dict(env, XDG_CACHE_HOME="relative")) == [str(home_cache), "0o700"]
    # No per-user directory can be made: one of the process's own, never the shared one.
    private, mode = cache_dir_chosen(dict(env, XDG_CACHE_HOME=str(tmp_path / "plain-file")))
    assert pathlib.Path(private).parent == tmp_path / "tmp"
    assert pathlib.Path(private).name.startswith("qanto-jieba-") and mode == "0o700"
    # A place the application chose stays.
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    chosen.chmod(0o755)
    assert cache_dir_chosen(env, str(chosen)) == [str(chosen), "0o755"]


def run_python(code, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def test_import_configures_logging_once_and_keeps_an_earlier_configuration():
    done = run_python(f"""
        import logging, sys
        logging.basicConfig(format="EARLY %(message)s", level=logging.WARNING, stream=sys.stdout)
        import jieba
        jieba.initialize = lambda *args, **kwargs: None  # no segmenting here: skip the dictionary build
        from {MODULE} import Cantonese
        root = logging.getLogger()
        print(len(root.handlers), root.handlers[0].formatter._fmt, root.level)
        logging.getLogger().setLevel(logging.INFO)
        Cantonese()
    """)
    first, second = done.stdout.splitlines()
    assert first == f"1 EARLY %(message)s {logging.WARNING}"
    assert second.startswith("EARLY Loaded ") and second.endswith("c2m.tsv")
    assert "Loaded" not in done.stderr


def test_import_sets_the_basic_configuration():
    done = run_python(f"""
        import logging
        from {MODULE} import Cantonese
        root = logging.getLogger()
        print(len(root.handlers), root.handlers[0].formatter._fmt, root.level)
        print(logging.getLogger("jieba").level)
        Cantonese()
    """)
    assert done.stdout.split("\n")[:2] == [f"1 {LOG_FORMAT} {logging.INFO}", str(logging.WARNING)]
    [line] = [l for l in done.stderr.splitlines() if "Loaded" in l]
    assert f"] [INFO] [{MODULE}:" in line and line.endswith("c2m.tsv")
    # jieba says nothing below a warning
    assert [l for l in done.stderr.splitlines() if "Loaded" not in l] == []


# ---- memory -------------------------------------------------------------------------

@pytest.mark.leaks
@pytest.mark.pymalloc
def test_no_leaks(mod, pair_file, monkeypatch):
    path = pair_file("佢\t他\n嘢\t東西\n邊度\t哪裡\n")
    c = mod.Cantonese(path)
    segments = ["佢", "講", "嘢", "佢", "邊度"]
    monkeypatch.setattr(mod, "cantoseg", types.SimpleNamespace(cut=lambda text: list(segments)))
    logging.getLogger(MODULE).disabled = True
    try:
        calls = [
            lambda: c.translate("佢講嘢"),
            lambda: c.translate(None),
            lambda: mod.Cantonese(path),
            lambda: mod.Cantonese(path.with_name("missing.tsv")),
        ]
        # A leak of one object per call would be 8,000 objects (over 128 KiB); a
        # one-off allocation elsewhere in the process (a dict growing) stays far below.
        assert memory_growth(call_all(calls), 2000) < 32_000
    finally:
        logging.getLogger(MODULE).disabled = False


def test_a_property_given_to_the_class_after_a_call_is_read_for_every_segment(mod, pair_file, monkeypatch):
    reads = []

    class Later(mod.Cantonese):
        pass

    c = Later(pair_file("佢\t他\n"))
    fake_segmenter(mod, monkeypatch, ["佢", "講", "佢"])
    assert c.translate("佢講佢") == "他讲他"

    def converter(self):
        reads.append("converter")
        return mod.Cantonese.converter

    Later.converter = property(converter)
    fake_segmenter(mod, monkeypatch, ["佢", "講", "佢"])
    assert c.translate("佢講佢") == "他讲他"
    assert reads == ["converter"] * 3


# ---- the engine, alone ------------------------------------------------------------


def test_engine_against_definitions(tmp_path):
    """The C++ program compares the engine's line fields and word numbers with
    plain definitions over many random cases, at every width a text may be
    stored in, which the Python tests cannot reach; it is compiled here
    without the interpreter's include path, as the build compiles the engine."""
    run_engine_test(tmp_path, "cantonese_engine_test", SOURCES / "lang", "cantonese_engine.cpp")
