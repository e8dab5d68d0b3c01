from typing import List

from qanto.nlp.common._chars import Q2B as Q2B, replace_ctrl_char as replace_ctrl_char

__all__ = ["Q2B", "replace_ctrl_char"]

def __dir__() -> List[str]: ...
