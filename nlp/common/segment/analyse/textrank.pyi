from typing import Any, DefaultDict, FrozenSet, Iterable, List, Optional, Tuple, Union

from ..posseg import POSTokenizer, pair
from .tfidf import KeywordExtractor

class UndirectWeightedGraph:
    d: float
    graph: DefaultDict[Any, List[Tuple[Any, Any, float]]]
    def __init__(self) -> None: ...
    def addEdge(self, start: Any, end: Any, weight: float) -> None: ...
    def rank(self) -> DefaultDict[Any, float]: ...

class TextRank(KeywordExtractor):
    tokenizer: POSTokenizer
    postokenizer: POSTokenizer
    pos_filt: FrozenSet[str]
    span: int
    def __init__(self) -> None: ...
    def pairfilter(self, wp: pair) -> bool: ...
    def textrank(
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = ("ns", "n", "vn", "v"),
        withFlag: bool = False,
    ) -> List[Any]: ...
    def extract_tags(  # type: ignore[override]
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = ("ns", "n", "vn", "v"),
        withFlag: bool = False,
    ) -> List[Any]: ...
