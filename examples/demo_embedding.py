"""Word vectors: a known word, a word the vector file lacks, and neighbours.

examples/demo_vectors.txt is a small word2vec text file shipped with the
examples: 32 Chinese words in four topics (weather, food, places, people),
8 dimensions each.
"""
from pathlib import Path

import numpy as np

from qanto.nlp.common.embedding.embedding import Embedding

VECTORS = Path(__file__).with_name("demo_vectors.txt")


def show(vector):
    return "[" + " ".join(f"{x:+.3f}" for x in vector[:4]) + " ...]"


def main():
    emb = Embedding(str(VECTORS))
    store = emb.wv_from_text
    print(f"Word vectors: {len(store.key_to_index)} words, {store.vector_size} dimensions, from {VECTORS.name}")

    known = emb.word2vec("天气")
    print(f"  known word 天气: {show(known)} (length {np.linalg.norm(known):.3f})")
    print("  most similar to 天气:", ", ".join(f"{w} {s:.2f}" for w, s in emb.most_similar("天气", topk=3)))

    for word in ["天气预报", "吃米饭", "大城市"]:
        used = sorted(g for g in emb._compute_ngrams(word, 1, 3) if len(g) > 1 and g in store.key_to_index)
        vector = emb.word2vec(word)
        nearest = store.similar_by_vector(vector, topn=3)
        print(f"  unknown word {word}: mean of {', '.join(used) or 'its characters'} -> {show(vector)}; "
              f"nearest: {', '.join(w for w, _ in nearest)}")

    try:
        emb.word2vec("")
    except KeyError as error:
        print(f"  the empty word: KeyError {error}")


if __name__ == "__main__":
    main()
