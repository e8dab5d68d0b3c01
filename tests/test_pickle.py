"""Every record and processor of the package survives pickling (each protocol,
and into another process) as an object that gives the same results."""
import copy
import importlib
import io
import pickle
import subprocess
import sys

import pytest

import pickletrace

from qanto.nlp.common.divider import Divider
from qanto.nlp.common.feature import feature as base
from qanto.nlp.common.feature.lang.en import feature as en
from qanto.nlp.common.feature.types import Types
from qanto.nlp.common.normalizer import AlterWord, Normalizer, Text

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
MIXED = "臺灣\tＡＢＣ\x01，說。"


@pytest.fixture(scope="module", autouse=True)
def _no_pickling_trace_on_classes():
    yield from pickletrace.without_slotnames_cache()


def round_trip(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol))


def base_words():
    return [base.Word(i, t, i, 1, "x") for i, t in enumerate("他说：好！我们走。")]


# ---- records ----------------------------------------------------------------------


def records():
    clause = base.Clause(id_=0, tense="done", offset=0, length=2, text="他说")
    yield "base Word", base.Word(1, "说", 1, 1, "v", 0, 0, 2, "HED")
    yield "base Entity", base.Entity(0, "北京", "LOC", 3, 2)
    yield "base Clause", clause
    yield "base Sentence", base.Sentence(id_=0, offset=0, length=2, text="他说", clauses=[clause])
    features = base.FeatureSet([base.Word(0, "他", 0, 1)], [base.Entity(0, "他", "PER", 0, 1)])
    features.id2type = {0: "PER"}
    yield "base FeatureSet", features
    word = en.Word(0, "Ran", 0, 3, "VBD", 0, 0, None, "ROOT", mask=True, lemma="run")
    yield "English Word", word
    yield "English FeatureSet", en.FeatureSet([word], [], [base.Sentence(0, 0, 1, "Ran", [])], "Ran")


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("label, record", list(records()), ids=[label for label, _ in records()])
def test_records_round_trip_equal(label, record, protocol):
    loaded = round_trip(record, protocol)
    assert type(loaded) is type(record)
    assert loaded is not record
    assert loaded == record
    assert loaded.to_json() == record.to_json()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_normalizer_records_round_trip(protocol):
    text = Normalizer([]).normalize(MIXED)
    text.note = "kept"  # attributes added by callers travel too
    loaded = round_trip(text, protocol)
    assert type(loaded) is Text
    assert all(type(w) is AlterWord for w in loaded.alter_words)
    assert loaded.to_json() == text.to_json()
    assert loaded.note == "kept"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_feature_types_are_singletons_after_pickling(protocol):
    assert round_trip([Types.ENTITY, Types.SENTENCE], protocol) == [Types.ENTITY, Types.SENTENCE]
    assert round_trip(Types.PARSE, protocol) is Types.PARSE


# ---- processors ---------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_divider_keeps_its_settings(protocol):
    divider = Divider(punct_chars=["！"], max_len=4)
    loaded = round_trip(divider, protocol)
    assert loaded.max_len == 4
    words = base_words()
    assert [s.to_json() for s in loaded.split(words)] == [s.to_json() for s in divider.split(words)]
    # The settings differ from the defaults, so equal results show they came along.
    assert [s.to_json() for s in loaded.split(words)] != [s.to_json() for s in Divider().split(words)]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_normalizer_pickles_by_recipe_with_a_working_converter(protocol):
    normalizer = Normalizer(["\t"])
    normalizer.label = "mine"
    data = pickle.dumps(normalizer, protocol)
    assert b"OpenCC" not in data  # the converter is made anew, not stored
    loaded = pickle.loads(data)
    assert loaded.validChrList == ["\t"]
    assert loaded.label == "mine"
    assert loaded.cc is not normalizer.cc
    assert loaded.normalize(MIXED).to_json() == normalizer.normalize(MIXED).to_json()
    assert loaded.normalize(MIXED).normalized_text.startswith("台湾\t")


def test_normalizer_subclass_pickles_as_itself():
    loaded = round_trip(SubNormalizer([]), pickle.HIGHEST_PROTOCOL)
    assert type(loaded) is SubNormalizer
    assert loaded.normalize("臺").normalized_text == "台"


class SubNormalizer(Normalizer):
    pass


def test_normalizer_copies_get_their_own_converter():
    normalizer = Normalizer([])
    for copied in (copy.copy(normalizer), copy.deepcopy(normalizer)):
        assert copied.cc is not normalizer.cc
        assert copied.normalize(MIXED).to_json() == normalizer.normalize(MIXED).to_json()


def test_normalizer_with_a_converter_of_the_callers_does_not_come_back_as_t2s():
    from opencc import OpenCC

    normalizer = Normalizer([])
    normalizer.cc = OpenCC("s2t")
    with pytest.raises(TypeError, match="OpenCC"):
        pickle.dumps(normalizer)


def test_normalizer_with_a_picklable_replacement_converter_keeps_it():
    normalizer = Normalizer([])
    normalizer.cc = Upper()
    loaded = round_trip(normalizer, pickle.HIGHEST_PROTOCOL)
    assert type(loaded.cc) is Upper
    assert loaded.normalize("ab", is_q2b=False).normalized_text == "AB"


class Upper:
    def convert(self, text):
        return text.upper()


def test_normalizer_without_validchrlist_reports_it():
    normalizer = Normalizer([])
    del normalizer.validChrList
    with pytest.raises(AttributeError, match="validChrList"):
        pickle.dumps(normalizer)


@pytest.fixture(scope="module")
def gleaner():
    from qanto.nlp.common.feature.lang.zh_cn.gleaner import Gleaner
    from zelk.sdk import NlpClient

    return Gleaner(NlpClient(), {})


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_gleaner_with_the_embedded_client(gleaner, protocol):
    types = [Types.ENTITY, Types.SENTENCE]
    loaded = round_trip(gleaner, protocol)
    assert type(loaded.nlp_client) is type(gleaner.nlp_client)
    assert loaded.extract("张三在北京工作。他说：好！", types) == gleaner.extract("张三在北京工作。他说：好！", types)


def test_processors_unpickle_in_a_fresh_process(gleaner, tmp_path):
    # What a worker process sees: nothing of this process's state, only the pickle.
    payload = {
        "normalizer": Normalizer(["\t"]),
        "divider": Divider(max_len=3),
        "gleaner": gleaner,
        "words": base_words(),
    }
    path = tmp_path / "payload.pickle"
    path.write_bytes(pickle.dumps(payload, pickle.HIGHEST_PROTOCOL))
    script = (
        "import json, pickle, sys\n"
        "from qanto.nlp.common.feature.types import Types\n"
        "p = pickle.load(open(sys.argv[1], 'rb'))\n"
        "out = {'normalized': p['normalizer'].normalize(sys.argv[2]).to_json(),\n"
        "       'sentences': [s.to_json() for s in p['divider'].split(p['words'])],\n"
        "       'features': p['gleaner'].extract('张三在北京工作。', [Types.ENTITY]).to_json()}\n"
        "print(json.dumps(out, ensure_ascii=False))\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(path), MIXED], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    import json

    out = json.loads(done.stdout)
    assert out["normalized"] == payload["normalizer"].normalize(MIXED).to_json()
    assert out["sentences"] == [s.to_json() for s in payload["divider"].split(payload["words"])]
    expected = gleaner.extract("张三在北京工作。", [Types.ENTITY]).to_json()
    expected["id2type"] = {str(k): v for k, v in expected["id2type"].items()}
    assert out["features"] == expected


# ---- modules built on other branches: tested once they are in the package ----------------------


def test_automaton_results_survive_pickling():
    matcher = importlib.import_module("qanto.nlp.common.matcher")
    automaton = matcher.Automaton(["北京", "京", "工作"])
    loaded = round_trip(automaton, pickle.HIGHEST_PROTOCOL)

    def found(a):
        return [(m.text, m.offset, m.length) for m in a.search("张三在北京工作")]

    assert found(loaded) == found(automaton)
    assert len(found(loaded)) == 3


def test_cantonese_results_survive_pickling():
    cantonese = importlib.import_module("qanto.nlp.common.lang.cantonese")
    translator = cantonese.Cantonese()
    loaded = round_trip(translator, pickle.HIGHEST_PROTOCOL)
    for text in ("佢哋喺度食緊飯", "我哋唔係咁諗"):
        assert loaded.translate(text) == translator.translate(text)


def test_embedding_results_survive_pickling(tmp_path):
    embedding = importlib.import_module("qanto.nlp.common.embedding.embedding")
    path = tmp_path / "vectors.txt"
    path.write_text("3 2\n北京 0.5 1.0\n上海 1.0 0.5\n工作 -1.0 0.25\n", encoding="utf-8")
    vectors = embedding.Embedding(str(path))
    loaded = round_trip(vectors, pickle.HIGHEST_PROTOCOL)
    for word in ("北京", "工作"):
        assert list(loaded.word2vec(word)) == list(vectors.word2vec(word))


@pytest.mark.leaks
def test_normalizer_recipe_keeps_no_memory():
    from leakcheck import call_all, memory_growth

    normalizer = Normalizer(["\t"])
    normalizer.label = "mine"
    replaced = Normalizer([])
    replaced.cc = object()  # not the constructor's converter, and not picklable by recipe
    gone = Normalizer([])
    del gone.validChrList
    calls = [normalizer.__reduce__, replaced.__reduce__, gone.__reduce__]
    assert memory_growth(call_all(calls, AttributeError), 2000, warmup=100) < 64 * 1024


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_segmenter_pickles_by_recipe(protocol, tmp_path):
    segment = importlib.import_module("qanto.nlp.common.segment")
    path = tmp_path / "dict.txt"
    path.write_text("北京 100 ns\n工作 100 vn\n张三 100 nr\n在北京 50 p\n", encoding="utf-8")
    text = "张三在北京工作"
    for segmenter in (segment.Segmenter(), segment.Segmenter(str(path))):
        segmenter.label = "mine"
        loaded = round_trip(segmenter, protocol)
        assert type(loaded) is segment.Segmenter
        assert loaded.dictionary == segmenter.dictionary and loaded.label == "mine"
        assert loaded.cut(text) == segmenter.cut(text)
        assert loaded.tag(text) == segmenter.tag(text)
    # The two dictionaries cut differently, so equal results show which one came back.
    assert segment.Segmenter(str(path)).cut(text) != segment.Segmenter().cut(text)


def test_segmenter_with_a_foreign_lexicon_does_not_pickle():
    segment = importlib.import_module("qanto.nlp.common.segment")

    segmenter = segment.Segmenter()
    segmenter._lexicon = lambda: None  # not the module's capsule: kept in the state, where it cannot pickle
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        pickle.dumps(segmenter)


def segmenter_state(segmenter, words, texts):
    """Each word's frequency (suggest_freq of its parts gives it), the total
    (suggest_freq("") gives it plus one), and the cuts and tags of `texts`."""
    return ([segmenter.suggest_freq((word,)) for word in words], segmenter.suggest_freq(""),
            [(segmenter.cut(text), segmenter.tag(text)) for text in texts])


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_segmenter_pickle_grows_with_the_words_changed_not_the_calls(protocol):
    segment = importlib.import_module("qanto.nlp.common.segment")
    segmenter = segment.Segmenter()
    few = segment.Segmenter()
    for target in (segmenter, few):
        target.add_word("云计算", 7, "nz")
    for rounds, target in ((20_000, segmenter), (1, few)):
        for _ in range(rounds):
            target.add_word("手册页", 5, "n")
            target.del_word("手册页")
    for target in (segmenter, few):
        target.add_word("手册页", 9)
        target.add_word("云计算", 2)
    # The repeats leave nothing to replay but what the total gained by them.
    assert len(pickle.dumps(segmenter, protocol)) < len(pickle.dumps(few, protocol)) + 16
    words, texts = ["云计算", "手册页"], ["这是云计算的手册页", "手册页"]
    loaded = round_trip(segmenter, protocol)
    assert segmenter_state(loaded, words, texts) == segmenter_state(segmenter, words, texts)
    assert segmenter_state(loaded, words, texts) != segmenter_state(few, words, texts)
    assert loaded.__reduce__() == segmenter.__reduce__()


def test_segmenter_replays_the_last_state_of_each_word():
    # A word's frequency and tag are its last change's; a word once given 0 stays
    # split by the character model; the total adds every frequency ever given.
    segment = importlib.import_module("qanto.nlp.common.segment")
    segmenter = segment.Segmenter()
    segmenter.add_word("云计算", 5, "nz")
    segmenter.add_word("这是", 0)
    segmenter.add_word("手册页", 4, "n")
    segmenter.add_word("云计算", 9)
    segmenter.add_word("这是", 3)
    segmenter.suggest_freq(("中", "将"), True)
    segmenter.load_userdict(io.StringIO("手册页 6\n石墨烯 nz\n"))
    words = ["云计算", "这是", "手册页", "中将", "石墨烯"]
    texts = ["这是一个文件", "云计算的手册页", "我们中将石墨烯"]
    loaded = round_trip(segmenter, pickle.HIGHEST_PROTOCOL)
    assert segmenter_state(loaded, words, texts) == segmenter_state(segmenter, words, texts)
    assert loaded.cut("这是一个文件") == ["这", "是", "一个", "文件"]
    assert dict(loaded.tag("云计算 手册页"))["云计算"] == "nz"
    # Pickled again, it gives the same record: nothing is replayed twice.
    assert loaded.__reduce__() == segmenter.__reduce__()
