"""jieba.analyse: keywords by TF-IDF and TextRank, as jieba extracts them."""
from __future__ import absolute_import

import importlib
import importlib.util

from .tfidf import IDFLoader, KeywordExtractor, TFIDF
from .textrank import TextRank


def __getattr__(name):
    # Whoosh is imported only for its analyzer; without it, asking for the
    # analyzer raises the ImportError that names the extra to install.
    if name == "ChineseAnalyzer":
        from .analyzer import ChineseAnalyzer
        return ChineseAnalyzer
    if name == "analyzer":
        return importlib.import_module(__name__ + ".analyzer")
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    found = importlib.util.find_spec("whoosh") is not None
    return sorted(set(globals()) | ({"ChineseAnalyzer", "analyzer"} if found else set()))


default_tfidf = TFIDF()
default_textrank = TextRank()

extract_tags = tfidf = default_tfidf.extract_tags
set_idf_path = default_tfidf.set_idf_path
textrank = default_textrank.extract_tags

def set_stop_words(stop_words_path):
    default_tfidf.set_stop_words(stop_words_path)
    default_textrank.set_stop_words(stop_words_path)
