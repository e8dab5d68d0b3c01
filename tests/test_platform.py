"""The platform pieces the package runs against: LogUtil and the NLP client."""
import json
import logging
import os
import subprocess
import sys

import pytest

import qanto.common
import qanto.common.utils
import zelk.sdk
from zelk.sdk import ENTITY_TYPES, JiebaBackend, NlpClient


# ---- LogUtil ---------------------------------------------------------------------------


@pytest.mark.parametrize("module", [qanto.common, qanto.common.utils])
@pytest.mark.parametrize("name", ["qanto.nlp.common.divider", "qanto.nlp.common.feature.lang.zh_cn.gleaner", "x"])
def test_log_util_returns_the_named_logger(module, name):
    logger = module.LogUtil.get_logger(name)
    assert logger is logging.getLogger(name)
    assert logger.name == name


def test_log_util_is_one_class():
    assert qanto.common.LogUtil is qanto.common.utils.LogUtil


# ---- NlpClient ---------------------------------------------------------------------------


class FakeEntity:
    def __init__(self, text, type, offset, length):
        self.text, self.type, self.offset, self.length = text, type, offset, length


class FakeBackend:
    """Answers "北京欢迎你" and records every call."""

    def __init__(self):
        self.calls = []

    def cws(self, text, tag):
        self.calls.append(("cws", text, tag))
        return [
            {"id": 0, "text": "北京", "offset": 0, "length": 2},
            {"id": 1, "text": "欢迎", "offset": 2, "length": 2},
            {"id": 2, "text": "你", "offset": 4, "length": 1},
        ]

    def pos(self, text, tag):
        self.calls.append(("pos", text, tag))
        return [dict(word, pos=p) for word, p in zip(self.cws(text, tag), ["ns", "v", "r"])]

    def ner(self, text, tag):
        self.calls.append(("ner", text, tag))
        return iter([("北京", "LOC", 0, 2), FakeEntity("你", "PER", 4, 1)])

    def dp_feature_batch(self, sentences, tag):
        self.calls.append(("dp_feature_batch", sentences, tag))
        return [
            {"words": [{"parent": i - 1, "relation": "HED" if i == 0 else "ATT"} for i in range(len(item["words"]))]}
            for item in sentences
        ]


@pytest.fixture
def backend():
    return FakeBackend()


@pytest.fixture
def client(backend):
    return NlpClient(backend)


@pytest.mark.parametrize("operation, tag", [("cws", "std"), ("pos", "fast")])
def test_words(client, backend, operation, tag):
    result = getattr(client, operation)("北京欢迎你", tag)
    words = result.json["words"]
    assert len(words) == 3
    assert [w["text"] for w in words] == ["北京", "欢迎", "你"]
    assert [(w["id"], w["offset"], w["length"]) for w in words] == [(0, 0, 2), (1, 2, 2), (2, 4, 1)]
    assert words[-1]["text"] == "你"
    assert ("pos" in words[0]) == (operation == "pos")
    assert backend.calls[0] == (operation, "北京欢迎你", tag)


def test_pos_tags(client):
    assert [w["pos"] for w in client.pos("北京欢迎你", "std").json["words"]] == ["ns", "v", "r"]


def test_ner(client, backend):
    entities = list(client.ner("北京欢迎你", "std").entities)
    assert [(e.text, e.type, e.offset, e.length) for e in entities] == [("北京", "LOC", 0, 2), ("你", "PER", 4, 1)]
    assert backend.calls == [("ner", "北京欢迎你", "std")]
    assert "北京" in repr(entities[0]) and "LOC" in repr(entities[0])


def test_dp_feature_batch(client, backend):
    sentences = [{"words": [{"text": "北京"}, {"text": "欢迎"}]}, {"words": [{"text": "你"}]}]
    result = client.dp_feature_batch(sentences, "std")
    data = result.json["data"]
    assert [[(w["parent"], w["relation"]) for w in item["words"]] for item in data] == [
        [(-1, "HED"), (0, "ATT")],
        [(-1, "HED")],
    ]
    assert backend.calls == [("dp_feature_batch", sentences, "std")]
    assert backend.calls[0][1] is sentences


@pytest.mark.parametrize("operation", ["cws", "pos", "ner", "dp_feature_batch"])
def test_exactly_two_positional_arguments(client, operation):
    method = getattr(client, operation)
    with pytest.raises(TypeError):
        method("北京")
    with pytest.raises(TypeError):
        method("北京", "std", "extra")


def test_without_backend_the_embedded_one_works():
    client = NlpClient()
    assert isinstance(client.backend, JiebaBackend)
    assert [w["text"] for w in client.cws("我爱北京", "std").json["words"]] == ["我", "爱", "北京"]


def test_a_backend_removed_later_is_reported():
    client = NlpClient()
    client.backend = None
    with pytest.raises(NotImplementedError, match=r"cws\b.*no backend"):
        client.cws("北京", "std")


@pytest.mark.parametrize("operation", ["cws", "pos", "ner", "dp_feature_batch"])
def test_backend_lacking_the_operation(operation):
    class Partial:
        pass

    with pytest.raises(NotImplementedError) as info:
        getattr(NlpClient(Partial()), operation)("北京", "std")
    assert operation in str(info.value) and "Partial" in str(info.value)


def test_backend_errors_pass_unchanged():
    error = ConnectionError("service down")

    class Down:
        def cws(self, text, tag):
            raise error

    with pytest.raises(ConnectionError) as info:
        NlpClient(Down()).cws("北京", "std")
    assert info.value is error


def test_reprs_show_their_content(client):
    assert "北京" in repr(client.cws("北京欢迎你", "std"))
    assert "HED" in repr(client.dp_feature_batch([{"words": [{}]}], "std"))
    assert "FakeBackend" in repr(client)


# ---- the embedded jieba backend ----------------------------------------------------------

TEXTS = [
    "我爱北京天安门，张三去了广州。",
    "中国科学院位于北京市海淀区。李四在清华大学读书！",
    # astral characters, Latin letters, digits, spaces and a line feed: offsets count code points
    "\U00020000北京 hello 2026年\n\U0001F600上海。",
    "",
]


@pytest.fixture(scope="module")
def embedded():
    return NlpClient()


@pytest.mark.parametrize("text", TEXTS)
def test_embedded_words_cover_the_text_in_code_points(embedded, text):
    for operation in ("cws", "pos"):
        words = getattr(embedded, operation)(text, "std").json["words"]
        assert "".join(w["text"] for w in words) == text
        assert [w["id"] for w in words] == list(range(len(words)))
        for w in words:
            assert text[w["offset"]:w["offset"] + w["length"]] == w["text"]
            assert w["length"] == len(w["text"]) > 0
            assert ("pos" in w) == (operation == "pos")
    cws = [w["text"] for w in embedded.cws(text, "std").json["words"]]
    assert cws == [w["text"] for w in embedded.pos(text, "std").json["words"]]


@pytest.mark.parametrize("text", TEXTS)
def test_embedded_entities_are_the_proper_nouns(embedded, text):
    words = embedded.pos(text, "std").json["words"]
    expected = [(w["text"], ENTITY_TYPES[w["pos"]], w["offset"], w["length"])
                for w in words if w["pos"] in ENTITY_TYPES]
    entities = embedded.ner(text, "std").entities
    assert [(e.text, e.type, e.offset, e.length) for e in entities] == expected


def test_embedded_entity_types(embedded):
    assert ENTITY_TYPES == {"nr": "PER", "ns": "LOC", "nt": "ORG"}
    found = {(e.text, e.type) for e in embedded.ner("张三在北京的中国科学院工作", "std").entities}
    assert {("张三", "PER"), ("北京", "LOC"), ("中国科学院", "ORG")} <= found


@pytest.mark.parametrize("operation", ["cws", "pos", "ner"])
@pytest.mark.parametrize("tag", ["fast", "", "STD", None])
def test_embedded_refuses_other_tags(embedded, operation, tag):
    with pytest.raises(ValueError) as info:
        getattr(embedded, operation)("北京", tag)
    assert operation in str(info.value) and repr(tag) in str(info.value) and "'std'" in str(info.value)


def test_embedded_backend_cannot_parse(embedded):
    with pytest.raises(NotImplementedError, match=r"dp_feature_batch: .*cannot parse.*backend"):
        embedded.dp_feature_batch([{"words": []}], "std")


def test_a_service_backend_replaces_the_embedded_one():
    class Service:
        def dp_feature_batch(self, sentences, tag):
            return [{"words": [{"parent": -1, "relation": "HED"}]}]

    assert NlpClient(Service()).dp_feature_batch([{"words": [{}]}], "std").json["data"][0]["words"][0]["parent"] == -1


def test_embedded_tagger_is_its_own_native_segmenter(embedded):
    import jieba

    from qanto.nlp.common.segment import Segmenter

    embedded.cws("北京", "std")
    tagger = zelk.sdk._shared_tagger()
    assert type(tagger) is Segmenter and tagger is not jieba.dt
    assert zelk.sdk._shared_tagger() is tagger


def test_embedded_words_and_tags_are_jiebas(embedded):
    import jieba.posseg
    from jieba_tokenizers import fresh_tokenizer

    text = "张三在北京的中国科学院工作，李四去了上海。Python 3.11 版本发布了！他们说：“明年一起去广州！”"
    reference = jieba.posseg.POSTokenizer(fresh_tokenizer())
    expected, offset = [], 0
    for pair in reference.lcut(text):
        offset = text.find(pair.word, offset)
        expected.append((pair.word, pair.flag, offset))
        offset += len(pair.word)
    got = [(w["text"], w["pos"], w["offset"]) for w in embedded.pos(text, "std").json["words"]]
    assert got == expected


FRESH_PROCESS = r"""
import json, os, sys
import zelk.sdk
loaded_at_import = "jieba" in sys.modules
text = "我爱北京天安门，张三去了广州。"
client = zelk.sdk.NlpClient()
before = client.pos(text, "std").json["words"]
loaded_by_use = "jieba" in sys.modules
tmp_after_use = sorted(os.listdir(os.environ["TMPDIR"]))
import cantoseg  # re-points jieba's process-wide tokenizer at its own dictionary
after = client.pos(text, "std").json["words"]
print(json.dumps({"loaded_at_import": loaded_at_import, "loaded_by_use": loaded_by_use,
                  "tmp_after_use": tmp_after_use, "same_after_cantoseg": before == after}))
"""


def test_embedded_backend_in_a_fresh_process(tmp_path):
    tmp = tmp_path / "tmp"
    cache = tmp_path / "cache"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp), XDG_CACHE_HOME=str(cache))
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # Segmenting needs neither jieba's module nor its cache: nothing is written, nothing logged.
    assert report == {"loaded_at_import": False, "loaded_by_use": False, "tmp_after_use": [],
                      "same_after_cantoseg": True}
    assert "prefix dict" not in done.stderr and "Loading model" not in done.stderr
