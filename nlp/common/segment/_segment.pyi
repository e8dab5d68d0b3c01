import os
from typing import IO, Any, Dict, FrozenSet, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

class Segmenter:
    """Chinese word segmentation and part-of-speech tagging, word for word and tag for tag jieba's."""
    dictionary: Optional[str]
    def __init__(self, dictionary: Optional[str] = None, cache: Union[None, bool, str, os.PathLike[str]] = None) -> None:
        """Loads a jieba-format dictionary file (one 'word frequency [tag]' per line); None loads the dictionary of the installed jieba package. cache: where the dictionary's compiled form is kept, for the next process to map rather than read: None, the per-user cache folder (QANTO_NLP_CACHE_DIR, else $XDG_CACHE_HOME/qanto-nlp-common, else ~/.cache/qanto-nlp-common); a path, that file; False, none."""
    def cut(self, text: str, hmm: bool = True, cut_all: bool = False) -> List[str]:
        """The words of text, as jieba.Tokenizer(dictionary).lcut(text, cut_all=cut_all, HMM=hmm) gives them."""
    def cut_for_search(self, text: str, hmm: bool = True) -> List[str]:
        """The words of text for a search index, as jieba's lcut_for_search gives them: each word preceded by the two- and three-character dictionary words inside it."""
    def tag(self, text: str, hmm: bool = True) -> List[Tuple[str, str]]:
        """(word, tag) pairs of text, as jieba's POSTokenizer over the same dictionary gives them."""
    def tokenize(self, text: str, mode: str = "default", hmm: bool = True) -> List[Tuple[str, int, int]]:
        """(word, start, end) of every word of text, as list(jieba's Tokenizer.tokenize) gives them; mode "search" adds the dictionary words inside the longer ones."""
    def add_word(self, word: str, freq: Optional[int] = None, tag: Optional[str] = None) -> None:
        """Adds word to the dictionary (or changes it) as jieba's add_word does: freq None suggests one that makes it a word of its own; a true tag becomes its tag."""
    def del_word(self, word: str) -> None:
        """Gives word frequency 0, as jieba's del_word does."""
    def suggest_freq(self, segment: Union[str, Sequence[str]], tune: bool = False) -> int:
        """jieba's suggest_freq: for a str, the frequency that joins it into one word; for a sequence of str, the one that splits it into those parts. tune applies it."""
    def load_userdict(self, f: Union[str, os.PathLike[str], IO[bytes], IO[str]]) -> None:
        """Adds the words of a user dictionary ('word [freq] [tag]' per line): a path, or a binary or text file object. A file that is not UTF-8 changes nothing."""
    def __reduce__(self) -> Tuple[type[Segmenter], Tuple[Optional[str]], Any]: ...
    def __setstate__(self, state: Any) -> None: ...

class Keywords:
    """Keywords of a text as jieba.analyse extracts them (TF-IDF and TextRank), word for word, weight for weight and in the same order, over a Segmenter's words and tags."""
    STOP_WORDS: FrozenSet[str]
    segmenter: Optional[Segmenter]
    idf_path: Union[str, os.PathLike[str], None]
    stop_words: Union[str, os.PathLike[str], FrozenSet[str], None]
    def __init__(
        self,
        segmenter: Optional[Segmenter] = None,
        idf_path: Union[str, os.PathLike[str], None] = None,
        stop_words: Union[str, os.PathLike[str], Iterable[str], None] = None,
    ) -> None: ...
    def extract_tags(
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = (),
        withFlag: bool = False,
    ) -> List[Any]:
        """jieba.analyse's TF-IDF keywords of sentence, best first: words, (word, weight) with withWeight; with allowPOS only words so tagged, and withFlag gives (word, flag) in place of each word. topK None or 0: all of them."""
    def textrank(
        self,
        sentence: Union[str, bytes],
        topK: Optional[int] = 20,
        withWeight: bool = False,
        allowPOS: Iterable[str] = ("ns", "n", "vn", "v"),
        withFlag: bool = False,
    ) -> List[Any]:
        """jieba.analyse's TextRank keywords of sentence, best first, over the words tagged with allowPOS: words, (word, weight) with withWeight, (word, flag) in place of each word with withFlag. topK None or 0: all of them."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
