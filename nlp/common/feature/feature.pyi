import builtins
from typing import Any, ClassVar, Dict, List, TypeVar

_T = TypeVar("_T")

class Word:
    id: int
    text: str
    offset: int
    length: int
    pos: str
    sentence_id: int | None
    clause_id: int | None
    parent: int | None
    relation: str | None
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(
        self,
        id_: int,
        text: str,
        offset: int,
        length: int,
        pos: str = "",
        sentence_id: int | None = None,
        clause_id: int | None = None,
        parent: int | None = None,
        relation: str | None = None,
    ) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: builtins.type[_T], json: Dict[str, Any]) -> _T: ...
    def __eq__(self, other: object) -> bool: ...
    def __deepcopy__(self: _T, memo: Dict[int, Any] | None) -> _T: ...

class Entity:
    id: int
    text: str
    type: str
    offset: int
    length: int
    sentence_id: int | None
    clause_id: int | None
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, id_: int, text: str, type: str, offset: int, length: int) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: builtins.type[_T], json: Dict[str, Any]) -> _T: ...
    def __eq__(self, other: object) -> bool: ...
    def __deepcopy__(self: _T, memo: Dict[int, Any] | None) -> _T: ...

class Clause:
    id: int
    tense: str
    offset: int
    length: int
    text: str
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, id_: int, tense: str, offset: int, length: int, text: str) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: builtins.type[_T], json: Dict[str, Any]) -> _T: ...
    def __eq__(self, other: object) -> bool: ...
    def __deepcopy__(self: _T, memo: Dict[int, Any] | None) -> _T: ...

class Sentence:
    id: int
    offset: int
    length: int
    text: str
    clauses: List[Clause]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, id_: int, offset: int, length: int, text: str, clauses: List[Clause]) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: builtins.type[_T], json: Dict[str, Any]) -> _T: ...
    def __eq__(self, other: object) -> bool: ...
    def __deepcopy__(self: _T, memo: Dict[int, Any] | None) -> _T: ...

class FeatureSet:
    words: List[Word] | None
    nes: List[Entity] | None
    sentences: List[Sentence] | None
    text: str | None
    id2type: Dict[int, str]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, words: List[Word] | None = None, nes: List[Entity] | None = None) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    def __eq__(self, other: object) -> bool: ...
    def __deepcopy__(self: _T, memo: Dict[int, Any] | None) -> _T: ...

def _json_line(feature_set: FeatureSet) -> bytes | None: ...
