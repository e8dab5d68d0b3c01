from typing import Any, List

class Word:
    text: str
    length: int
    offset: int
    def __init__(self, text: str, length: int, offset: int) -> None: ...

class Automaton:
    automaton: Any
    def __init__(self, words: List[str]) -> None:
        """初始化自动机"""
    def search(self, text: str) -> List[Word]:
        """从提供的长字符串中搜索，是否存在需要匹配的字符串"""
