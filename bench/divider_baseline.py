"""Plain-Python sentence and clause splitter.

Written as directly as possible, with no attention to speed: the segment is
rebuilt from the chunk's texts for every word. It is the baseline the native
``qanto.nlp.common.divider`` is timed against, and the oracle its tests
compare with.
"""
from typing import List

from qanto.nlp.common.feature.feature import Clause, Sentence, Word


class Divider:
    default_punct_chars = [
        "\uff61", "\u3002", "\u003b", "\uff1b", "\u0021", "\u003f", "\u0964", "\u0965",
        "\u104a", "\u104b", "\u1362", "\u1367", "\u1368", "\u166e", "\u1803", "\u1809",
        "\u1c7e", "\u1c7f", "\u203c", "\u203d", "\u2047", "\u2048", "\u2049", "\u2e2e",
        "\u2e3c", "\ua4ff", "\ua60e", "\ua60f", "\ua876", "\ua877", "\ua9c8", "\ua9c9",
        "\ufe56", "\ufe57", "\uff01", "\uff0e", "\uff1f", "\U00010a56", "\U00010a57",
        "\U00011047", "\U00011048", "\U00011141", "\U00011142", "\U00011143", "\n",
    ]
    clause_chars = ["\uff0c", "\uff1a", ",", ":"]
    stop_chars = ["\u201d", "\u2019"]

    def __init__(self, punct_chars=None, max_len=510):
        if punct_chars:
            self.punct_chars = set(punct_chars)
        else:
            self.punct_chars = set(self.default_punct_chars)
        self.max_len = 510
        if max_len:
            self.max_len = max_len

    def split(self, words: List[Word]) -> List[Sentence]:
        if type(words) is not list:
            raise _arg_type_error("words", "list", words)
        result = []
        for i, sentence_words in enumerate(self.split_by_char(words, self.punct_chars)):
            clauses = []
            for j, clauses_words in enumerate(self.split_by_char(sentence_words, self.clause_chars)):
                clause_text = "".join(w.text for w in clauses_words)
                clauses.append(Clause(id_=j, tense="done", offset=clauses_words[0].id,
                                      length=len(clauses_words), text=clause_text))
            sentence_text = "".join(w.text for w in sentence_words)
            result.append(Sentence(id_=i, offset=sentence_words[0].id, length=len(sentence_words),
                                   text=sentence_text, clauses=clauses))
        return result

    def split_by_char(self, words: List[Word], chars: List[str] = []):
        if type(words) is not list:
            raise _arg_type_error("words", "list", words)
        if type(chars) is not list and type(chars) is not set:
            raise _arg_type_error("chars", "list", chars)
        result = []
        chunk = []
        for i, word in enumerate(words):
            chunk.append(word)
            segment = "".join(w.text for w in chunk)
            quote = False
            too_long = False
            if i + 1 < len(words):
                quote = words[i + 1].text in self.stop_chars
                too_long = len(segment) + words[i + 1].length > self.max_len
            if word.text in chars and not quote:
                result.append(chunk)
                chunk = []
            elif word.text in self.stop_chars and i >= 1 and words[i - 1].text in chars:
                result.append(chunk)
                chunk = []
            elif too_long:
                result.append(chunk)
                chunk = []
            elif i == len(words) - 1 and chunk:
                result.append(chunk)
        return result


def _arg_type_error(name, expected, value):
    return TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                     % (name, expected, type(value).__name__))
