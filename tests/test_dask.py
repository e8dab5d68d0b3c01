"""The package on a Dask cluster: a scheduler and two worker processes on this
machine process a partitioned corpus exactly as one process does."""
import json
import pathlib
import subprocess
import sys

import pytest

import pickletrace

pytest.importorskip("distributed")

from distributed import Client  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import dask_corpus  # noqa: E402

CORPUS_LINES = 100_000


@pytest.fixture(scope="module", autouse=True)
def _no_pickling_trace_on_classes():
    yield from pickletrace.without_slotnames_cache()


@pytest.fixture(scope="module")
def client():
    cluster = dask_corpus.local_cluster(workers=2)
    with Client(cluster) as client:
        client.wait_for_workers(2, timeout=120)
        yield client
    cluster.close()


def test_corpus_on_two_workers_equals_one_process(client):
    from distributed import get_task_stream

    corpus = dask_corpus.make_corpus(CORPUS_LINES)
    processors = dask_corpus.make_processors()
    assert set(processors) == {"normalizer", "automaton", "cantonese"}
    with get_task_stream(client) as stream:
        distributed = dask_corpus.run_on_cluster(client, corpus, processors, partitions=16)
    single = dask_corpus.run_single_process(corpus, processors)

    assert len(distributed) == CORPUS_LINES
    assert distributed == single
    # The work was spread: both worker processes ran partitions.
    workers = {task["worker"] for task in stream.data if "process_partition" in str(task["key"])}
    assert len(workers) == 2
    # Traditional characters were converted on the workers (by their own converters).
    assert distributed[0]["normalized"].startswith("台湾的ABC公司")
    assert all(result["matches"] for result in distributed[:len(dask_corpus.PHRASES)])


def test_command_line_on_the_cluster(client, tmp_path):
    corpus = dask_corpus.make_corpus(5000)  # more than one partition of the command line
    path = tmp_path / "corpus.txt"
    path.write_text("".join(line + "\n" for line in corpus), encoding="utf-8")
    command = [sys.executable, "-m", "qanto.nlp.common", "normalize", str(path)]
    here = subprocess.run(command, capture_output=True, timeout=300)
    there = subprocess.run(command + ["--scheduler", client.scheduler.address], capture_output=True, timeout=300)
    assert here.returncode == 0, here.stderr
    assert there.returncode == 0, there.stderr
    assert there.stdout == here.stdout
    assert len(there.stdout.splitlines()) == 5000
    assert json.loads(there.stdout.splitlines()[0])["text"] == corpus[0]


def test_unreachable_scheduler_is_one_line(tmp_path):
    path = tmp_path / "in.txt"
    path.write_text("x\n", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "qanto.nlp.common", "normalize", str(path),
                           "--scheduler", "tcp://127.0.0.1:9"], capture_output=True, timeout=300)
    assert done.returncode == 1
    err = done.stderr.decode()
    assert err.startswith("python -m qanto.nlp.common: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9")
    assert err.count("\n") == 1, err
