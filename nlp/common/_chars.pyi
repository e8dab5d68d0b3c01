from typing import Any, Container

def Q2B(s: str) -> str:
    """The half-width form of a full-width character; any other text unchanged."""

def replace_ctrl_char(s: str, validChrList: Container[str] | Any) -> str:
    """A control character becomes a space unless it is in validChrList."""
