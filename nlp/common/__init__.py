"""Natural-language-processing utilities, mostly for Chinese text."""
from qanto.nlp.common._chars import Q2B, replace_ctrl_char

__all__ = ["Q2B", "replace_ctrl_char"]
