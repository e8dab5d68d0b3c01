from logging import Logger
from typing import Any, ClassVar, Collection, List

from qanto.nlp.common.feature.feature import Sentence, Word

logger: Logger

class Divider:
    default_punct_chars: ClassVar[List[str]]
    clause_chars: ClassVar[List[str]]
    stop_chars: ClassVar[List[str]]
    punct_chars: Collection[str]
    max_len: int
    def __init__(self, punct_chars: Collection[str] | None = None, max_len: int = 510) -> None: ...
    def split(self, words: List[Word]) -> List[Sentence]: ...
    def split_by_char(self, words: List[Word], chars: List[str] | set[str] = ...) -> List[List[Word]]: ...
