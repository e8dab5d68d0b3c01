from os import PathLike
from typing import Any, Callable, Optional

class Word2VecFormatError(ValueError):
    filename: Any
    lineno: int

def read(
    path: str | PathLike[str],
    binary: bool = False,
    progress: Optional[Callable[[int, int], object]] = None,
    threads: int = 0,
) -> Any: ...
