"""Trivial subclasses of the built-in types, for the exact-type checks."""


class StrSub(str):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass
