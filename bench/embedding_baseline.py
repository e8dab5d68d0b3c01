"""Word vectors with the n-gram fallback in plain Python and NumPy, step by step.

The comparison point for bench/bench_embedding.py: the same steps the native
Embedding takes, written out over gensim 4's KeyedVectors.
"""
import numpy as np
from gensim.models import KeyedVectors


class Embedding:
    def __init__(self, embedding_file, binary=False):
        self.wv_from_text = KeyedVectors.load_word2vec_format(embedding_file, binary=binary)
        self.wv_from_text.unit_normalize_all()

    def _compute_ngrams(self, word, min_n, max_n):
        ngrams = []
        for n in range(min_n, min(len(word), max_n) + 1):
            for i in range(0, len(word) - n + 1):
                ngrams.append(word[i:i + n])
        return list(set(ngrams))

    def word2vec(self, word, min_n=1, max_n=3):
        word_size = self.wv_from_text.vectors[0].shape[0]
        ngrams = self._compute_ngrams(word, min_n=min_n, max_n=max_n)
        if word in self.wv_from_text.key_to_index.keys():
            return self.wv_from_text[word]
        word_vec = np.zeros(word_size, dtype=np.float32)
        ngrams_found = 0
        ngrams_single = [ng for ng in ngrams if len(ng) == 1]
        ngrams_more = [ng for ng in ngrams if len(ng) > 1]
        for ngram in ngrams_more:
            if ngram in self.wv_from_text.key_to_index.keys():
                word_vec += self.wv_from_text[ngram]
                ngrams_found += 1
        if ngrams_found == 0:
            for ngram in ngrams_single:
                word_vec += self.wv_from_text[ngram]
                ngrams_found += 1
        if word_vec.any():
            return word_vec / max(1, ngrams_found)
        raise KeyError("all ngrams for word %s absent from model" % word)

    def most_similar(self, word, topk=10):
        return self.wv_from_text.similar_by_word(word, topn=topk)
