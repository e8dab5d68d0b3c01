from typing import Any, Dict, Iterable, List, Optional, Set, Tuple, Union

from .. import Tokenizer
from ..posseg import POSTokenizer

DEFAULT_IDF: str

class KeywordExtractor:
    STOP_WORDS: Set[str]
    stop_words: Set[str]
    def set_stop_words(self, stop_words_path: str) -> None: ...
    def extract_tags(self, *args: Any, **kwargs: Any) -> Any: ...

class IDFLoader:
    path: str
    idf_freq: Dict[str, float]
    median_idf: float
    def __init__(self, idf_path: Optional[str] = None) -> None: ...
    def set_new_path(self, new_idf_path: str) -> None: ...
    def get_idf(self) -> Tuple[Dict[str, float], float]: ...

class TFIDF(KeywordExtractor):
    tokenizer: Tokenizer
    postokenizer: POSTokenizer
    idf_loader: IDFLoader
    idf_freq: Dict[str, float]
    median_idf: float
    def __init__(self, idf_path: Optional[str] = None) -> None: ...
    def set_idf_path(self, idf_path: str) -> None: ...
    def extract_tags(  # type: ignore[override]
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = (),
        withFlag: bool = False,
    ) -> List[Any]: ...
