"""A corpus too large for one process, processed on a Dask cluster.

    python examples/dask_corpus.py                          # a local cluster: 2 worker processes
    python examples/dask_corpus.py --scheduler tcp://HOST:8786 --lines 1000000

The processors are built once here and shipped to the workers by pickling
(the normaliser by recipe: each worker makes its own OpenCC converter); every
partition of the corpus is normalised, matched against a dictionary and
translated from Cantonese on some worker, and the results come back in corpus
order. The same code runs on a cluster of many machines: start
`dask scheduler` on one, `dask worker tcp://SCHEDULER:8786` on each of the
others (each with this package installed), and pass --scheduler.
Dictionary matching and Cantonese translation join the pipeline when the
package has those modules.
"""
import argparse
import contextlib
import logging
import sys
import time

import cloudpickle

PHRASES = [
    "臺灣的ＡＢＣ公司在北京開了新辦公室。",
    "佢哋喺度食緊飯，我哋遲啲先去。",
    "張三說：“明年一起去上海工作！”",
    "今天天气很好\t我们去公园散步吧",
    "香港嘅交通好方便，地鐵去邊度都得。",
    "ｑａｎｔｏ ＮＬＰ：全角字符１２３。",
]
DICTIONARY = ["北京", "上海", "香港", "公司", "工作", "地鐵", "地铁", "公园", "ABC"]


def make_corpus(lines):
    """A deterministic corpus of `lines` texts built from the phrases above."""
    corpus = []
    for i in range(lines):
        a = PHRASES[i % len(PHRASES)]
        b = PHRASES[(i * 7 + 3) % len(PHRASES)]
        corpus.append(f"{a}{i % 97}{b}")
    return corpus


def make_processors():
    """The processors, built once and shipped to the workers by pickling."""
    from qanto.nlp.common.normalizer import Normalizer

    processors = {"normalizer": Normalizer(["\t"])}
    try:
        from qanto.nlp.common.matcher import Automaton
    except ImportError:
        pass
    else:
        processors["automaton"] = Automaton(DICTIONARY)
    try:
        from qanto.nlp.common.lang.cantonese import Cantonese
    except ImportError:
        pass
    else:
        processors["cantonese"] = Cantonese()
    return processors


def process_partition(lines, processors):
    """The results of one partition: what a worker runs."""
    normalizer = processors["normalizer"]
    automaton = processors.get("automaton")
    cantonese = processors.get("cantonese")
    results = []
    for line in lines:
        normalized = normalizer.normalize(line)
        result = {"normalized": normalized.normalized_text, "alterations": len(normalized.alter_words)}
        if automaton is not None:
            result["matches"] = [(m.text, m.offset, m.length) for m in automaton.search(normalized.normalized_text)]
        if cantonese is not None:
            result["mandarin"] = cantonese.translate(line)
        results.append(result)
    return results


def run_single_process(corpus, processors):
    return process_partition(corpus, processors)


def run_on_cluster(client, corpus, processors, partitions):
    """The same results, computed on the cluster of `client`, in corpus order."""
    # This file is not installed on the workers: its functions travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    size = -(-len(corpus) // partitions)
    chunks = client.scatter([corpus[i:i + size] for i in range(0, len(corpus), size)])
    [shipped] = client.scatter([processors], broadcast=True)
    futures = client.map(process_partition, chunks, processors=shipped)
    return [result for part in client.gather(futures) for result in part]


def local_cluster(workers=2):
    """A scheduler and `workers` single-threaded worker processes on this machine."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                        silence_logs=logging.ERROR)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS", help="an existing cluster (default: start a local one)")
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--partitions", type=int, default=16)
    args = parser.parse_args(argv)

    from distributed import Client

    corpus = make_corpus(args.lines)
    processors = make_processors()
    print(f"corpus: {len(corpus)} lines; steps: {', '.join(sorted(processors))}")

    with contextlib.ExitStack() as stack:
        cluster = None if args.scheduler else stack.enter_context(local_cluster())
        client = stack.enter_context(Client(args.scheduler or cluster))
        start = time.perf_counter()
        distributed = run_on_cluster(client, corpus, processors, args.partitions)
        cluster_seconds = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])

    start = time.perf_counter()
    single = run_single_process(corpus, processors)
    single_seconds = time.perf_counter() - start

    same = distributed == single
    print(f"cluster ({workers} workers): {cluster_seconds:.1f} s; one process: {single_seconds:.1f} s; "
          f"same results: {same}")
    print("first result:", distributed[0])
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
