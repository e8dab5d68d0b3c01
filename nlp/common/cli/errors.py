"""The one kind of failure the command line reports as a single line."""


class CommandError(Exception):
    """A failure reported as one line on standard error, without a traceback."""


def failure_at(name, number, error):
    """The message of a line whose processing raised `error`."""
    return f"{name}:{number}: {type(error).__name__}: {error}"
