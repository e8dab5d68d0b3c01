from typing import Any, Dict, List, Optional, Tuple

class Segmenter:
    """Chinese word segmentation and part-of-speech tagging, word for word and tag for tag jieba's."""
    dictionary: Optional[str]
    def __init__(self, dictionary: Optional[str] = None) -> None: ...
    def cut(self, text: str, hmm: bool = True) -> List[str]:
        """The words of text, as jieba.Tokenizer(dictionary).lcut(text, HMM=hmm) gives them."""
    def tag(self, text: str, hmm: bool = True) -> List[Tuple[str, str]]:
        """(word, tag) pairs of text, as jieba's POSTokenizer over the same dictionary gives them."""
    def __reduce__(self) -> Tuple[type[Segmenter], Tuple[Optional[str]], Dict[str, Any]]: ...
