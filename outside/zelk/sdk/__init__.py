"""Client of the NLP service: segmentation, tagging, entities, parsing.

`NlpClient` fixes the operations and the shapes of their results; the work is
done by a backend object with methods of the same names returning plain data.
"""

__all__ = ["NlpClient", "WordsResult", "EntitiesResult", "Entity", "ParseResult"]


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


class NlpClient:
    """The NLP service client; every operation takes the input and a tag string."""

    def __init__(self, backend=None):
        self.backend = backend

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
