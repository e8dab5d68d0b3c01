"""The dictionary `segment -p -D DICT` tags with, as jieba's command line tags:
jieba.posseg is imported before -D is applied, so the words and their
frequencies are those of DICT but every tag is looked up in jieba's own
dictionary ('x' for a word it lacks); a word of USER_DICT takes the last tag
the user gave it, else that one too.

The dictionary is written to a temporary file by the process that starts the
run, which alone removes it: workers load it, and a segmenter pickled for a
Dask worker is loaded again from it."""
import contextlib
import io
import os
import re

from qanto.nlp.common.cli.errors import CommandError, failure_at


def _segmenter_class():
    from qanto.nlp.common.cli.commands import imported

    return imported("qanto.nlp.common.segment", "Segmenter", "word segmentation")


def jieba_tags():
    """The tags of the words of jieba's own dictionary, as jieba.posseg reads them."""
    import importlib.util

    path = os.path.join(importlib.util.find_spec("jieba").submodule_search_locations[0], "dict.txt")
    tags = {}
    with open(path, "rb") as lines:
        for line in lines:
            fields = line.strip().decode("utf-8").split(" ")
            if len(fields) == 3:
                tags[fields[0]] = fields[2]
    return tags


def _utf8(path, number, raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CommandError(
            f"{path}:{number}: not valid UTF-8 (byte 0x{raw[error.start]:02x} at column {error.start + 1})"
        ) from None


def user_entries(path):
    """(line number, word, frequency or None, tag or None) of each entry of a
    user dictionary, as jieba reads it."""
    entry = re.compile("^(.+?)( [0-9]+)?( [a-z]+)?$")
    try:
        source = open(path, "rb")
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None
    with source:
        for number, line in enumerate(source, 1):
            line = _utf8(path, number, line.strip()).lstrip("\ufeff")
            if line:
                word, freq, tag = entry.match(line).groups()
                yield number, word, None if freq is None else int(freq), tag.strip() if tag else None


def _read_once(path):
    """The bytes of DICT, and whether it can be read again (a file, not a pipe)."""
    import stat

    try:
        with open(path, "rb") as source:
            return source.read(), stat.S_ISREG(os.fstat(source.fileno()).st_mode)
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


def _dictionary_lines(path, data):
    return [_utf8(path, number, line.strip()).split(" ") for number, line in enumerate(io.BytesIO(data), 1)]


def _load_as_given(Segmenter, dictionary, data, again):
    """DICT loaded as it is: what is wrong with it named by its own name and
    line. One that cannot be read twice (-D <(...)) is loaded from a copy of
    the bytes already read, whose name its errors then give as DICT's."""
    if again:
        return Segmenter(dictionary)
    import tempfile

    fd, copy = tempfile.mkstemp(prefix="qanto-nlp-", suffix=".txt")
    try:
        with os.fdopen(fd, "wb") as made:
            made.write(data)
        try:
            return Segmenter(copy)
        except (ValueError, OverflowError) as error:
            raise type(error)(str(error).replace(copy, dictionary)) from None
    finally:
        os.unlink(copy)


@contextlib.contextmanager
def tag_dictionary(dictionary, user_dictionary):
    """(path of the dictionary to load, the user's words as (word, frequency,
    tag) to add to it) for as long as the context lasts."""
    import tempfile

    Segmenter = _segmenter_class()
    tags = jieba_tags()
    data, again = _read_once(dictionary)
    # DICT loaded as it is first: what is wrong with it is named by its own
    # file and line, not by those of the copy made below. The user's words get
    # the frequencies jieba gives them, suggested over DICT alone: the words
    # added below for their tags would change the suggestions.
    plain = _load_as_given(Segmenter, dictionary, data, again)
    users = []
    if user_dictionary:
        given = {}  # the last tag the user gave each word, which jieba keeps
        for number, word, freq, tag in user_entries(user_dictionary):
            freq = plain.suggest_freq(word, False) if freq is None else freq
            try:
                plain.add_word(word, freq, tag)
            except (ValueError, OverflowError) as error:  # a frequency past what the segmenter holds
                raise CommandError(failure_at(user_dictionary, number, error)) from None
            if tag:
                given[word] = tag
            users.append((word, freq, given.get(word) or tags.get(word)))
    del plain
    entries = _dictionary_lines(dictionary, data)
    fd, path = tempfile.mkstemp(prefix="qanto-nlp-", suffix=".txt")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as made:
            # Every line of DICT, in order and with its frequency (the total, and
            # which of two entries of a word counts, are as they were); then the
            # rest of jieba's words at frequency 0, which are no words to cut by
            # but carry their tags, as in jieba.posseg's table.
            for fields in entries:
                if len(fields) >= 2:
                    fields = fields[:2] + [tags.get(fields[0], "x")]
                made.write(" ".join(fields) + "\n")
            known = {fields[0] for fields in entries}
            for word, tag in tags.items():
                if word not in known:
                    made.write(f"{word} 0 {tag}\n")
        yield path, users
    finally:
        os.unlink(path)


def tagging_segmenter(path, users):
    segmenter = _segmenter_class()(path)
    for word, freq, tag in users:
        segmenter.add_word(word, freq, tag)
    return segmenter
