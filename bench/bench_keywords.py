"""Times Keywords.extract_tags and Keywords.textrank against jieba.analyse's,
side by side in one run on Debian's Chinese manual pages, and checks that
both give the same keywords and weights.

Run: python bench/bench_keywords.py [--chars N] [--chunk C] [--repeat R]

The text is cut into chunks of C characters (a document each); each side
ranks every chunk, best of R rounds. Both sides use jieba's dictionary, idf
table and stop words; each is warmed up first (dictionary and idf loaded), so
the figures are per-call work only. The machine may be shared: compare the
figures of one run.
"""
import argparse
import gc
import glob
import gzip
import logging
import sys
import time

import jieba
import jieba.analyse
import jieba.posseg

from qanto.nlp.common.segment import Keywords, Segmenter

jieba.setLogLevel(logging.WARNING)


def manual_text(chars):
    pages = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
    if not pages:
        sys.exit("Debian's manpages-zh is not installed")
    text = []
    size = 0
    for page in pages:
        content = gzip.open(page).read().decode("utf-8", "replace")
        if sum("\u4e00" <= ch <= "\u9fd5" for ch in content) * 4 > len(content):
            text.append(content)
            size += len(content)
            if size >= chars:
                break
    return "".join(text)[:chars]


def best_time(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def plain(result):
    def item(x):
        return tuple(x) if isinstance(x, jieba.posseg.pair) else x
    return [(item(x[0]), x[1]) if isinstance(x, tuple) else item(x) for x in result]


def same(ours, theirs):
    theirs = plain(theirs)
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs):
        if isinstance(a, tuple):
            if a[0] != b[0] or abs(a[1] - b[1]) > 1e-9 * abs(b[1]):
                return False
        elif a != b:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chars", type=int, default=200_000)
    parser.add_argument("--chunk", type=int, default=5_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    text = manual_text(args.chars)
    chunks = [text[i:i + args.chunk] for i in range(0, len(text), args.chunk)]

    tokenizer = jieba.Tokenizer()
    tokenizer.initialize()
    tagger = jieba.posseg.POSTokenizer(tokenizer)
    tfidf = jieba.analyse.TFIDF()
    tfidf.tokenizer, tfidf.postokenizer = tokenizer, tagger
    textrank = jieba.analyse.TextRank()
    textrank.tokenizer = textrank.postokenizer = tagger
    keywords = Keywords(Segmenter())

    cases = [
        ("extract_tags", {"withWeight": True}, keywords.extract_tags, tfidf.extract_tags),
        ("extract_tags allowPOS", {"withWeight": True, "allowPOS": ("ns", "n", "vn", "v")},
         keywords.extract_tags, tfidf.extract_tags),
        ("textrank", {"withWeight": True}, keywords.textrank, textrank.textrank),
        ("textrank withFlag", {"withWeight": True, "withFlag": True, "topK": None},
         keywords.textrank, textrank.textrank),
    ]
    print(f"{len(text):,} characters of manual pages in {len(chunks)} chunks of {args.chunk:,}; "
          f"best of {args.repeat}")
    print(f"{'method':<24}{'jieba.analyse s':>16}{'Keywords s':>12}{'speed-up':>10}  same")
    all_same = True
    for name, options, ours, theirs in cases:
        equal = all(same(ours(chunk, **options), theirs(chunk, **options)) for chunk in chunks)
        all_same &= equal
        theirs_time = best_time(lambda: [theirs(chunk, **options) for chunk in chunks], args.repeat)
        ours_time = best_time(lambda: [ours(chunk, **options) for chunk in chunks], args.repeat)
        print(f"{name:<24}{theirs_time:>16.3f}{ours_time:>12.4f}{theirs_time / ours_time:>9.1f}x  {equal}")
    if not all_same:
        sys.exit("the results differ")


if __name__ == "__main__":
    main()
