"""Client of the NLP service: segmentation, tagging, entities, parsing.

`NlpClient` fixes the operations and the shapes of their results; the work is
done by a backend object with methods of the same names returning plain data.
Without a backend the client runs `JiebaBackend`, in process, which needs no
service: words, tags and entities as jieba gives them (from the package's
native segmenter over jieba's dictionary); it cannot parse.
"""
import threading

__all__ = ["NlpClient", "JiebaBackend", "WordsResult", "EntitiesResult", "Entity", "ParseResult"]


class WordsResult:
    """Result of `cws` and `pos`: `json` is {"words": [word dict, ...]}."""

    def __init__(self, words):
        self.json = {"words": list(words)}

    def __repr__(self):
        return f"{type(self).__name__}(words={self.json['words']!r})"


class Entity:
    """One named entity; `offset` and `length` count code points of the text."""

    __slots__ = ("text", "type", "offset", "length")

    def __init__(self, text, type, offset, length):
        self.text = text
        self.type = type
        self.offset = offset
        self.length = length

    def __eq__(self, other):
        if not isinstance(other, Entity):
            return NotImplemented
        return (self.text, self.type, self.offset, self.length) == (
            other.text, other.type, other.offset, other.length)

    __hash__ = None

    def __repr__(self):
        return f"Entity(text={self.text!r}, type={self.type!r}, offset={self.offset!r}, length={self.length!r})"


class EntitiesResult:
    """Result of `ner`: `entities` is a list of `Entity`."""

    def __init__(self, entities):
        self.entities = [e if isinstance(e, Entity) else _entity_from(e) for e in entities]

    def __repr__(self):
        return f"EntitiesResult(entities={self.entities!r})"


def _entity_from(item):
    # Backends may hand back (text, type, offset, length) tuples or any object
    # carrying those four attributes.
    if isinstance(item, (tuple, list)):
        return Entity(*item)
    return Entity(item.text, item.type, item.offset, item.length)


class ParseResult:
    """Result of `dp_feature_batch`: `json` is {"data": [{"words": [...]}, ...]},
    one item per input sentence, each word a dict with "parent" and "relation"."""

    def __init__(self, data):
        self.json = {"data": list(data)}

    def __repr__(self):
        return f"ParseResult(data={self.json['data']!r})"


# ---- the embedded backend ----------------------------------------------------------

# Proper-noun tags of jieba that name an entity, and the entity type each gives.
ENTITY_TYPES = {"nr": "PER", "ns": "LOC", "nt": "ORG"}

_tagger = None
_tagger_lock = threading.Lock()


def _load_tagger():
    # The package's native segmenter over jieba's own dictionary: jieba's words
    # and tags, without jieba's process-wide tokenizer (which other packages
    # re-point at their dictionaries; cantoseg does so on import), its cache
    # file or its log lines.
    from qanto.nlp.common.segment import Segmenter

    return Segmenter()


def _shared_tagger():
    global _tagger
    if _tagger is None:
        with _tagger_lock:
            if _tagger is None:
                _tagger = _load_tagger()
    return _tagger


def segment(text):
    """The words of `text` with their part-of-speech tags, in order: [(word, tag), ...]."""
    return _shared_tagger().tag(text)



def _check_tag(operation, tag):
    if tag != "std":
        raise ValueError(f"NlpClient.{operation}: the embedded jieba backend has only the tag 'std', not {tag!r}")


class JiebaBackend:
    """Words, part-of-speech tags and entities from jieba, in this process.

    Entities are the words jieba tags as proper nouns: "nr" person (PER), "ns"
    place (LOC), "nt" organisation (ORG). The dictionary loads on first use.
    """

    # The segmenter's words tile the text, so each word's offset is where the
    # previous one ended; the word dicts are made natively, in one call a text.
    def cws(self, text, tag):
        _check_tag("cws", tag)
        return _shared_tagger()._service_words(text)

    def pos(self, text, tag):
        _check_tag("pos", tag)
        return _shared_tagger()._service_words(text, True)

    def ner(self, text, tag):
        _check_tag("ner", tag)
        return [Entity(*item) for item in _shared_tagger()._service_entities(text, ENTITY_TYPES)]

    def dp_feature_batch(self, sentences, tag):
        raise NotImplementedError(
            "NlpClient.dp_feature_batch: the embedded jieba backend cannot parse (no installable package "
            "ships a Chinese dependency parser without downloading its model); give NlpClient a backend "
            "of a parsing service")

    def __repr__(self):
        return "JiebaBackend()"


# ---- the client -----------------------------------------------------------------------


class NlpClient:
    """The NLP service client; every operation takes the input and a tag string.

    `backend` does the work: any object with the operations `cws`, `pos`, `ner`
    and `dp_feature_batch`; by default the in-process `JiebaBackend`.
    """

    def __init__(self, backend=None):
        self.backend = JiebaBackend() if backend is None else backend

    def __repr__(self):
        return f"NlpClient(backend={self.backend!r})"

    def _call(self, operation, data, tag):
        method = getattr(self.backend, operation, None) if self.backend is not None else None
        if method is None:
            missing = "no backend is configured" if self.backend is None else (
                f"backend {type(self.backend).__name__} has no '{operation}' method")
            raise NotImplementedError(f"NlpClient.{operation}: {missing}")
        return method(data, tag)

    def cws(self, text, tag):
        """Word segmentation of `text`."""
        return WordsResult(self._call("cws", text, tag))

    def pos(self, text, tag):
        """Word segmentation with part-of-speech tags ("pos" in every word dict)."""
        return WordsResult(self._call("pos", text, tag))

    def ner(self, text, tag):
        """Named entities of `text`."""
        return EntitiesResult(self._call("ner", text, tag))

    def dp_feature_batch(self, sentences, tag):
        """Dependency parse of every sentence of `sentences`, a list of {"words": [...]}."""
        return ParseResult(self._call("dp_feature_batch", sentences, tag))
