"""Times the base records against plain-Python classes of the same shape.

Run: python bench/bench_records.py

Both sides of each case are timed in turns (best of 5 rounds), after a check
that they make the same thing: the same attributes in the same order, the
same JSON form. A difference fails the run.
"""
import copy
import timeit

from qanto.nlp.common.feature.feature import Word


class PlainWord:
    def __init__(self, id_, text, offset, length, pos="", sentence_id=None, clause_id=None, parent=None,
                 relation=None):
        self.id = id_
        self.text = text
        self.offset = offset
        self.length = length
        self.pos = pos
        self.sentence_id = sentence_id
        self.clause_id = clause_id
        self.parent = parent
        self.relation = relation

    def to_json(self):
        return {"id": self.id, "text": self.text, "offset": self.offset, "length": self.length, "pos": self.pos,
                "sentence_id": self.sentence_id, "clause_id": self.clause_id, "parent": self.parent,
                "relation": self.relation}


BULK = 100
BULK_ARGS = (range(BULK), ["好"] * BULK, range(BULK), [1] * BULK)


def per_call_ns(funcs, number=200_000, repeat=5, *, records=1):
    """ns per record for each of `funcs`, where one call makes `records` of them. The functions take
    turns in every round, so that a change in the machine's speed reaches them alike."""
    calls = max(1, number // records)
    best = [float("inf")] * len(funcs)
    for _ in range(repeat):
        for i, func in enumerate(funcs):
            best[i] = min(best[i], timeit.timeit(func, number=calls))
    return [seconds / (calls * records) * 1e9 for seconds in best]


def same_result(native, plain):
    """Whether the two sides made the same thing: records of the same attributes, in the same order."""
    native, plain = native(), plain()
    if isinstance(native, list):
        return len(native) == len(plain) and all(same_result(lambda: a, lambda: b) for a, b in zip(native, plain))
    if isinstance(native, dict):
        return list(native.items()) == list(plain.items())
    return list(vars(native).items()) == list(vars(plain).items())


def main():
    cases = [
        ("construct, 4 positional", 1, lambda cls: (lambda: cls(1, "好", 0, 1))),
        ("construct, 5 keywords", 1, lambda cls: (lambda: cls(id_=1, text="好", offset=0, length=1, pos="n"))),
        # Called from C rather than from Python code, as an extraction makes its records: map() calls
        # the class itself, where the interpreter's own shortcuts for a plain class do not reach.
        ("construct, in bulk by map()", BULK, lambda cls: (lambda: list(map(cls, *BULK_ARGS)))),
        ("to_json()", 1, lambda cls: cls(1, "好", 0, 1).to_json),
        ("copy.deepcopy", 1, lambda cls: (lambda w=cls(1, "好", 0, 1): copy.deepcopy(w))),
    ]
    print(f"{'operation':26} {'native':>10} {'plain':>10}  ratio")
    equal = True
    for label, records, make in cases:
        native, plain = make(Word), make(PlainWord)
        equal = equal and same_result(native, plain)
        native_ns, plain_ns = per_call_ns([native, plain], records=records)
        print(f"{label:26} {native_ns:8.0f}ns {plain_ns:8.0f}ns  {plain_ns / native_ns:5.2f}x")
    print(f"results equal: {equal}")
    if not equal:
        raise SystemExit("the records differ from the plain classes' instances")


if __name__ == "__main__":
    main()
