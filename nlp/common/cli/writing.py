"""Output: results encoded as lines of bytes, and those bytes written to
standard output in order, with a progress bar on request."""
import os
import sys

from qanto.nlp.common.cli.errors import CommandError

# Bytes of output gathered before they are written.
WRITE_BYTES = 1 << 16

NO_ORJSON = "QANTO_NLP_NO_ORJSON"


def _encode_with_json(value):
    # Imported here: segment's text output has no use for it, and it starts in less without.
    import json

    return json.dumps(value, ensure_ascii=False).encode("utf-8") + b"\n"


def encode_text(line):
    # As print() writes it where jieba runs (a UTF-8 locale): a delimiter given
    # in bytes that are not UTF-8 comes out as those bytes.
    return line.encode("utf-8", "surrogateescape") + b"\n"


def json_encoder(nonfinite=False, feature_sets=False):
    encode = make_encoder(nonfinite)
    return feature_set_encoder(encode) if feature_sets else encode


def feature_set_encoder(encode):
    """The JSON line of a FeatureSet's to_json(), as `encode` writes it.

    Where orjson writes the lines, the records write theirs natively, the same
    bytes without the dicts to_json makes, unless something in them is not
    certain to come out so (a subclass, a float, a value of another type):
    then to_json() is handed to `encode`.
    """
    json_line = None
    if encode is not _encode_with_json:
        from qanto.nlp.common.feature.feature import _json_line as json_line

    def encode_feature_set(features):
        if json_line is not None:
            line = json_line(features)
            if line is not None:
                return line
        return encode(features.to_json())

    return encode_feature_set


def make_encoder(nonfinite=False):
    """A function of a result to its JSON line, UTF-8 with the newline.

    orjson writes what the json module writes, parsed, with three exceptions
    handled here: it refuses ints past 64 bits and nesting past 255 levels
    (the json module then writes the line), and it writes NaN and infinities
    as null; `nonfinite` is for results that may hold them (floats read from
    the user's files), whose lines with a null are written by the json module.
    """
    if os.environ.get(NO_ORJSON):
        return _encode_with_json
    try:
        import orjson
    except ImportError:  # the speed is a nicety: pip install 'qanto-nlp-common[cli]'
        return _encode_with_json
    dumps = orjson.dumps
    # int keys (the ids of id2type) are written as strings, as by the json module.
    option = orjson.OPT_NON_STR_KEYS | orjson.OPT_APPEND_NEWLINE

    def encode(value):
        try:
            line = dumps(value, option=option)
        except TypeError:  # orjson.JSONEncodeError is one
            return _encode_with_json(value)
        if nonfinite and b"null" in line:
            return _encode_with_json(value)
        return line

    return encode


class _TextSink:
    """Bytes written to a text stream without a binary buffer (a StringIO in place of sys.stdout)."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, data):
        self.stream.write(data.decode("utf-8"))

    def flush(self):
        self.stream.flush()


def output():
    out = sys.stdout
    if out is None:  # started with standard output closed (>&-)
        raise CommandError("standard output is closed")
    buffer = getattr(out, "buffer", None)
    if buffer is None:
        return _TextSink(out)
    out.flush()  # what was written as text goes first
    return buffer


def progress_bar(setting, **settings):
    enabled = setting == "always" or (setting == "auto" and sys.stderr is not None and sys.stderr.isatty())
    if not enabled:
        return None
    try:
        import tqdm
    except ImportError:  # the bar is a nicety: pip install 'qanto-nlp-common[cli]'
        return None

    # The monitor thread would outlive short runs and is of no use here.
    tqdm.tqdm.monitor_interval = 0
    return tqdm.tqdm(**{"unit": " lines", "file": sys.stderr, "mininterval": 0.5, **settings})


def write(pieces, out, bar):
    """Writes (number of lines, their encoded lines) pieces in order."""
    # Gathered into writes of WRITE_BYTES: standard output may be unbuffered
    # (python -u, PYTHONUNBUFFERED), and a system call a line costs more than
    # the work on a short line.
    pending = bytearray()
    try:
        try:
            for count, data in pieces:
                if len(pending) + len(data) >= WRITE_BYTES:
                    if pending:
                        pending += data
                        data, pending = pending, bytearray()
                    out.write(data)
                else:
                    pending += data
                if bar is not None:
                    bar.update(count)
        finally:
            if pending:  # the lines before a failure, as they would have been written one by one
                out.write(pending)
        out.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise CommandError(f"cannot write to standard output: {error.strerror or error}") from None
    finally:
        if bar is not None:
            bar.close()
