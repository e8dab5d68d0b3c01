from typing import Any, ClassVar, Dict, List, TypeVar

from qanto.nlp.common.feature.feature import Entity as Entity
from qanto.nlp.common.feature.feature import FeatureSet as CN_FeatureSet
from qanto.nlp.common.feature.feature import Sentence as Sentence
from qanto.nlp.common.feature.feature import Word as CN_WORD

_T = TypeVar("_T")

class Word(CN_WORD):
    mask: Any
    lemma: str | None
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
        mask: Any = None,
        lemma: str | None = None,
    ) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: type[_T], json: Dict[str, Any]) -> _T: ...

class FeatureSet(CN_FeatureSet):
    words: List[Word] | None  # type: ignore[assignment]
    sentences: List[Sentence] | None
    text: str | None
    def __init__(
        self,
        words: List[Word] | None = None,
        nes: List[Entity] | None = None,
        sentences: List[Sentence] | None = None,
        text: str | None = None,
    ) -> None: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls: type[_T], feature_set_json: Dict[str, Any]) -> _T: ...
