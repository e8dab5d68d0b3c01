import os
from typing import Any, Dict, FrozenSet, Iterable, List, Optional, Tuple, Union

class Segmenter:
    """Chinese word segmentation and part-of-speech tagging, word for word and tag for tag jieba's."""
    dictionary: Optional[str]
    def __init__(self, dictionary: Optional[str] = None) -> None: ...
    def cut(self, text: str, hmm: bool = True) -> List[str]:
        """The words of text, as jieba.Tokenizer(dictionary).lcut(text, HMM=hmm) gives them."""
    def tag(self, text: str, hmm: bool = True) -> List[Tuple[str, str]]:
        """(word, tag) pairs of text, as jieba's POSTokenizer over the same dictionary gives them."""
    def __reduce__(self) -> Tuple[type[Segmenter], Tuple[Optional[str]], Dict[str, Any]]: ...

class Keywords:
    """Keywords of a text as jieba.analyse extracts them (TF-IDF and TextRank), word for word, weight for weight and in the same order, over a Segmenter's words and tags."""
    STOP_WORDS: FrozenSet[str]
    segmenter: Optional[Segmenter]
    idf_path: Union[str, os.PathLike[str], None]
    stop_words: Union[str, os.PathLike[str], FrozenSet[str], None]
    def __init__(
        self,
        segmenter: Optional[Segmenter] = None,
        idf_path: Union[str, os.PathLike[str], None] = None,
        stop_words: Union[str, os.PathLike[str], Iterable[str], None] = None,
    ) -> None: ...
    def extract_tags(
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = (),
        withFlag: bool = False,
    ) -> List[Any]:
        """jieba.analyse's TF-IDF keywords of sentence, best first: words, (word, weight) with withWeight; with allowPOS only words so tagged, and withFlag gives (word, flag) in place of each word. topK None or 0: all of them."""
    def textrank(
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = ("ns", "n", "vn", "v"),
        withFlag: bool = False,
    ) -> List[Any]:
        """jieba.analyse's TextRank keywords of sentence, best first, over the words tagged with allowPOS: words, (word, weight) with withWeight, (word, flag) in place of each word with withFlag. topK None or 0: all of them."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
