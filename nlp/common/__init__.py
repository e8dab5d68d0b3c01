"""Natural-language-processing utilities, mostly for Chinese text."""

__all__ = ["Q2B", "replace_ctrl_char"]


def __getattr__(name):
    # The per-character helpers are native: their module is loaded when they
    # are first asked for, so that importing one of the subpackages (the
    # segmenter, the command line) loads only what that one uses.
    if name in __all__:
        from qanto.nlp.common import _chars

        value = globals()[name] = getattr(_chars, name)
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
