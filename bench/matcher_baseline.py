"""Dictionary matching in plain Python over pyahocorasick, for comparison.

The same records as qanto.nlp.common.matcher, built by a Python loop over the
automaton's iteration.
"""
from typing import List

import ahocorasick


class Word:
    def __init__(self, text: str, length: int, offset: int):
        self.text = text
        self.length = length
        self.offset = offset


class Automaton:
    def __init__(self, words: List[str]):
        automaton = ahocorasick.Automaton()
        for word in words:
            automaton.add_word(word, (word, len(word)))
        self.automaton = automaton

    def search(self, text: str) -> List[Word]:
        self.automaton.make_automaton()
        found = []
        for end_index, info in self.automaton.iter(text):
            found.append(Word(text=info[0], length=info[1], offset=end_index - info[1] + 1))
        return found
