from typing import Any, Iterable, List, Optional, Union

from .textrank import TextRank as TextRank
from .tfidf import IDFLoader as IDFLoader, KeywordExtractor as KeywordExtractor, TFIDF as TFIDF

default_tfidf: TFIDF
default_textrank: TextRank

def extract_tags(
    sentence: Union[str, bytes],
    topK: Optional[int] = 20,
    withWeight: bool = False,
    allowPOS: Iterable[str] = (),
    withFlag: bool = False,
) -> List[Any]: ...
def tfidf(
    sentence: Union[str, bytes],
    topK: Optional[int] = 20,
    withWeight: bool = False,
    allowPOS: Iterable[str] = (),
    withFlag: bool = False,
) -> List[Any]: ...
def textrank(
    sentence: Union[str, bytes],
    topK: Optional[int] = 20,
    withWeight: bool = False,
    allowPOS: Iterable[str] = ("ns", "n", "vn", "v"),
    withFlag: bool = False,
) -> List[Any]: ...
def set_idf_path(idf_path: str) -> None: ...
def set_stop_words(stop_words_path: str) -> None: ...
def __getattr__(name: str) -> Any: ...
def __dir__() -> List[str]: ...
