"""The platform pieces the package runs against: LogUtil and the NLP client."""
import logging

import pytest

import qanto.common
import qanto.common.utils
from zelk.sdk import NlpClient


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


@pytest.mark.parametrize("operation", ["cws", "pos", "ner", "dp_feature_batch"])
def test_without_backend(operation):
    with pytest.raises(NotImplementedError, match=rf"{operation}\b.*backend"):
        getattr(NlpClient(), operation)("北京", "std")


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
