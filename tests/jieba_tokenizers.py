"""Fresh jieba Tokenizers without a dictionary load each.

A Tokenizer's load takes a second, and several under the sanitized run; the
oracles need many fresh ones (each test changes its own). A Tokenizer holds
what its dictionary gave in FREQ and total alone, so a copy of those from one
loaded Tokenizer is the Tokenizer a load would give.
"""
import functools
import logging

import jieba

jieba.setLogLevel(logging.WARNING)


@functools.lru_cache(maxsize=None)
def _loaded(path):
    tokenizer = jieba.Tokenizer(path) if path else jieba.Tokenizer()
    tokenizer.initialize()
    return tokenizer


def fresh_tokenizer(path=None):
    """A Tokenizer over `path` (jieba's own dictionary by default), loaded and
    unchanged, shared with nothing."""
    loaded = _loaded(path)
    tokenizer = jieba.Tokenizer(path) if path else jieba.Tokenizer()
    with tokenizer.lock:
        tokenizer.FREQ = dict(loaded.FREQ)
        tokenizer.total = loaded.total
        tokenizer.initialized = True
    return tokenizer
