"""Plain-Python English records, base records included, for the benchmark.

They make the same checks and conversions as the native module: exact
argument types, the JSON forms with their fixed key orders, the optional and
required keys of from_json, and equality by attribute dictionary.
"""


def _bad_type(name, expected, value):
    raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                    f"got {type(value).__name__})")


# ---- base records ------------------------------------------------------------------------


class _Record:
    def __eq__(self, other):
        try:
            theirs = other.__dict__
        except AttributeError:
            return NotImplemented
        return self.__dict__ == theirs


class CN_WORD(_Record):
    def __init__(self, id_, text, offset, length, pos="", sentence_id=None, clause_id=None, parent=None,
                 relation=None):
        self.id = id_
        self.text = text
        self.offset = offset
        self.length = length
        self.pos = pos
        self.sentence_id = sentence_id
        self.clause_id = clause_id
        self.parent = parent
        self.relation = relation


class Entity(_Record):
    def __init__(self, id_, text, type, offset, length):
        self.id = id_
        self.text = text
        self.type = type
        self.offset = offset
        self.length = length
        self.sentence_id = None
        self.clause_id = None

    def to_json(self):
        return {"id": self.id, "text": self.text, "type": self.type, "offset": self.offset, "length": self.length,
                "sentence_id": self.sentence_id, "clause_id": self.clause_id}

    @classmethod
    def from_json(cls, json):
        if type(json) is not dict:
            _bad_type("json", dict, json)
        entity = cls(id_=json["id"], text=json["text"], type=json["type"], offset=json["offset"],
                     length=json["length"])
        entity.sentence_id = json.get("sentence_id")
        entity.clause_id = json.get("clause_id")
        return entity


class Clause(_Record):
    def __init__(self, id_, tense, offset, length, text):
        self.id = id_
        self.tense = tense
        self.offset = offset
        self.length = length
        self.text = text

    def to_json(self):
        return {"id": self.id, "tense": self.tense, "offset": self.offset, "length": self.length,
                "text": self.text}

    @classmethod
    def from_json(cls, json):
        if type(json) is not dict:
            _bad_type("json", dict, json)
        return cls(id_=json["id"], tense=json["tense"], offset=json["offset"], length=json["length"],
                   text=json["text"])


class Sentence(_Record):
    def __init__(self, id_, offset, length, text, clauses):
        self.id = id_
        self.offset = offset
        self.length = length
        self.text = text
        self.clauses = clauses

    def to_json(self):
        clauses = self.clauses
        return {"id": self.id, "offset": self.offset, "length": self.length, "text": self.text,
                "clauses": None if clauses is None else [clause.to_json() for clause in clauses]}

    @classmethod
    def from_json(cls, json):
        if type(json) is not dict:
            _bad_type("json", dict, json)
        clauses = json["clauses"]
        if clauses is not None:
            clauses = [Clause.from_json(clause) for clause in clauses]
        return cls(id_=json["id"], offset=json["offset"], length=json["length"], text=json["text"],
                   clauses=clauses)


class CN_FeatureSet(_Record):
    def __init__(self, words=None, nes=None):
        self.words = words
        self.nes = nes


# ---- English records -------------------------------------------------------------------------


class Word(CN_WORD):
    def __init__(self, id_: "int", text: "str", offset: "int", length: "int", pos: "str" = "",
                 sentence_id: "int" = None, clause_id: "int" = None, parent: "int" = None, relation: "str" = None,
                 mask: "bool" = None, lemma: "str" = None):
        if type(id_) is not int:
            _bad_type("id_", int, id_)
        if type(text) is not str:
            _bad_type("text", str, text)
        if type(offset) is not int:
            _bad_type("offset", int, offset)
        if type(length) is not int:
            _bad_type("length", int, length)
        if type(pos) is not str:
            _bad_type("pos", str, pos)
        if sentence_id is not None and type(sentence_id) is not int:
            _bad_type("sentence_id", int, sentence_id)
        if clause_id is not None and type(clause_id) is not int:
            _bad_type("clause_id", int, clause_id)
        if parent is not None and type(parent) is not int:
            _bad_type("parent", int, parent)
        if relation is not None and type(relation) is not str:
            _bad_type("relation", str, relation)
        if lemma is not None and type(lemma) is not str:
            _bad_type("lemma", str, lemma)
        CN_WORD.__init__(self, id_, text, offset, length, pos, sentence_id, clause_id, parent, relation)
        self.mask = mask
        self.lemma = lemma

    def __eq__(self, other):
        try:
            theirs = other.__dict__
        except AttributeError:
            return NotImplemented
        return self.__dict__ == theirs

    __hash__ = None

    def __str__(self):
        return str(self.__dict__)

    def to_json(self):
        return {"id": self.id, "text": self.text, "offset": self.offset, "length": self.length, "pos": self.pos,
                "sentence_id": self.sentence_id, "clause_id": self.clause_id, "parent": self.parent,
                "relation": self.relation, "mask": self.mask, "lemma": self.lemma}

    @classmethod
    def from_json(cls, json: "Dict"):
        if type(json) is not dict:
            _bad_type("json", dict, json)
        pos = json.get("pos", "")
        parent = json.get("parent")
        relation = json.get("relation")
        sentence_id = json.get("sentence_id")
        clause_id = json.get("clause_id")
        mask = json.get("mask")
        lemma = json.get("lemma")
        return cls(id_=json["id"], text=json["text"], offset=json["offset"], length=json["length"], pos=pos,
                   sentence_id=sentence_id, clause_id=clause_id, parent=parent, relation=relation, mask=mask,
                   lemma=lemma)


class FeatureSet(CN_FeatureSet):
    def __init__(self, words: "List[Word]" = None, nes: "List[Entity]" = None,
                 sentences: "List[Sentence]" = None, text: "str" = None):
        if words is not None and type(words) is not list:
            _bad_type("words", list, words)
        if nes is not None and type(nes) is not list:
            _bad_type("nes", list, nes)
        if sentences is not None and type(sentences) is not list:
            _bad_type("sentences", list, sentences)
        if text is not None and type(text) is not str:
            _bad_type("text", str, text)
        CN_FeatureSet.__init__(self, words, nes)
        self.sentences = sentences
        self.text = text

    def _mapping(self):
        words = self.words
        words = None if words is None else [Word.to_json(word) for word in words]
        nes = self.nes
        nes = None if nes is None else [Entity.to_json(entity) for entity in nes]
        sentences = self.sentences
        sentences = None if sentences is None else [sentence.to_json() for sentence in sentences]
        return {"nes": nes, "words": words, "sentences": sentences, "text": self.text}

    def __str__(self):
        return str(self._mapping())

    def to_json(self) -> "Dict":
        return self._mapping()

    @classmethod
    def from_json(cls, feature_set_json: "Dict"):
        if type(feature_set_json) is not dict:
            _bad_type("feature_set_json", dict, feature_set_json)
        words = feature_set_json.get("words")
        if words is not None:
            words = [Word.from_json(word) for word in words]
        nes = feature_set_json.get("nes")
        if nes is not None:
            nes = [Entity.from_json(entity) for entity in nes]
        sentences = feature_set_json.get("sentences")
        if sentences is not None:
            sentences = [Sentence.from_json(sentence) for sentence in sentences]
        return cls(words=words, nes=nes, sentences=sentences, text=feature_set_json.get("text"))
