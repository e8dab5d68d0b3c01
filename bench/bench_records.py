"""Times the base records against plain-Python classes of the same shape.

Run: python bench/bench_records.py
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


def per_call_ns(func, number=200_000, repeat=5, *, records=1):
    """ns per record, where one call of func makes `records` of them."""
    calls = max(1, number // records)
    return min(timeit.repeat(func, number=calls, repeat=repeat)) / (calls * records) * 1e9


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
    for label, records, make in cases:
        native = per_call_ns(make(Word), records=records)
        plain = per_call_ns(make(PlainWord), records=records)
        print(f"{label:26} {native:8.0f}ns {plain:8.0f}ns  {plain / native:5.2f}x")


if __name__ == "__main__":
    main()
