"""Memory-growth measurement shared by the leak tests."""
import gc
import tracemalloc


def memory_growth(run, rounds, warmup=200):
    """Bytes still held after run(rounds), measured from a settled start.

    run(n) repeats the calls under test n times. The warm-up fills caches and
    specialisations first, so what remains is what the calls keep.
    """
    run(warmup)
    gc.collect()
    tracemalloc.start()
    try:
        run(max(1, warmup // 2))
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run(rounds)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def call_all(calls, expected=Exception):
    """run(n) for memory_growth: every call n times, each expected to fail or not."""
    def run(rounds):
        for _ in range(rounds):
            for call in calls:
                try:
                    call()
                except expected:
                    pass
    return run
