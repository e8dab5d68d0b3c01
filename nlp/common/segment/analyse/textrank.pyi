from typing import Any, DefaultDict, FrozenSet, Iterable, List, Optional, Tuple, Union

from .._compat import (PY2 as PY2, check_paddle_install as check_paddle_install, default_encoding as default_encoding,
                       default_logger as default_logger, enable_paddle as enable_paddle,
                       get_module_res as get_module_res, iteritems as iteritems, iterkeys as iterkeys,
                       itervalues as itervalues, log_console as log_console, resolve_filename as resolve_filename,
                       setLogLevel as setLogLevel, strdecode as strdecode, string_types as string_types,
                       text_type as text_type, xrange as xrange)
from ..posseg import POSTokenizer, pair
from .tfidf import KeywordExtractor

def __dir__() -> List[str]: ...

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
