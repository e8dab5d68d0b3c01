from os import PathLike
from typing import Any, List, Tuple

import numpy as np
import numpy.typing as npt

class Embedding:
    wv_from_text: Any
    def __init__(self, embedding_file: str | PathLike[str], binary: bool = False) -> None: ...
    def word2vec(self, word: str, min_n: int = 1, max_n: int = 3) -> npt.NDArray[np.float32]: ...
    def most_similar(self, word: str, topk: int = 10) -> List[Tuple[str, float]]: ...
