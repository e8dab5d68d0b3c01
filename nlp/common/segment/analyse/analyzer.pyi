import re
from typing import Any, Callable, Collection, FrozenSet, Iterator

from whoosh.analysis import Tokenizer  # type: ignore[import-not-found,import-untyped,unused-ignore]

STOP_WORDS: FrozenSet[str]
accepted_chars: re.Pattern[str]

class ChineseTokenizer(Tokenizer):  # type: ignore[misc,unused-ignore]
    def __call__(self, text: str, **kargs: Any) -> Iterator[Any]: ...

def ChineseAnalyzer(
    stoplist: Collection[str] = ...,
    minsize: int = 1,
    stemfn: Callable[[str], str] = ...,
    cachesize: int = 50000,
) -> Any: ...
