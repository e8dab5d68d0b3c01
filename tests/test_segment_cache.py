"""The segmenter's compiled dictionaries: a form made once and mapped from its file.

A Segmenter keeps the compiled form of its dictionary (jieba's, or a file of
the user's) where its cache argument says, by default in the per-user cache
folder. The form is used only when all of it checks out, so that a segmenter
loaded from it cuts, tags and changes exactly as one that read the file:
each way it can fail to check out (a changed byte, a cut-off file, another
dictionary's or layout's file, a changed source, a stranger's file) is
refused and rebuilt, and a folder that cannot be written leaves the segmenter
working without one. jieba's models have compiled forms of their own, read
only when a call needs them.

What happened to a form is told on the `qanto.nlp.common.segment` logger at
debug level, which the tests read.
"""
import json
import logging
import os
import pickle
import random
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import jieba

from qanto.nlp.common.segment import Segmenter

LOGGER = "qanto.nlp.common.segment"
JIEBA_DIR = os.path.dirname(jieba.__file__)
HEADER_ROOM = 4096


# ---- the file's header, as the tests edit it -------------------------------------------------

def xxh64(data, seed=0):
    """XXH64, the checksum the forms carry, written out here to check theirs."""
    p1, p2, p3, p4, p5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                          0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
    mask = (1 << 64) - 1

    def rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & mask

    def mix(lane, value):
        return rotl((lane + value * p2) & mask, 31) * p1 & mask

    n, at = len(data), 0
    if n >= 32:
        lanes = [(seed + p1 + p2) & mask, (seed + p2) & mask, seed, (seed - p1) & mask]
        while n - at >= 32:
            for i in range(4):
                lanes[i] = mix(lanes[i], struct.unpack_from("<Q", data, at + 8 * i)[0])
            at += 32
        h = (rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18)) & mask
        for lane in lanes:
            h = ((h ^ mix(0, lane)) * p1 + p4) & mask
    else:
        h = (seed + p5) & mask
    h = (h + n) & mask
    while n - at >= 8:
        h = (rotl(h ^ mix(0, struct.unpack_from("<Q", data, at)[0]), 27) * p1 + p4) & mask
        at += 8
    if n - at >= 4:
        h = (rotl(h ^ (struct.unpack_from("<I", data, at)[0] * p1 & mask), 23) * p2 + p3) & mask
        at += 4
    while at < n:
        h = rotl(h ^ (data[at] * p5 & mask), 11) * p1 & mask
        at += 1
    h ^= h >> 33
    h = h * p2 & mask
    h ^= h >> 29
    h = h * p3 & mask
    return h ^ (h >> 32)


def test_checksum_is_xxh64():
    assert xxh64(b"") == 0xEF46DB3751D8E999
    assert xxh64(b"a") == 0xD24EC4F1A98C6E5B


# Offsets of the header's fields.
FORMAT, KIND, BUILD, KEY, SOURCES, PAYLOAD_SIZE, PAYLOAD_HASH, HEADER_HASH = 12, 16, 24, 32, 40, 368, 376, 384


def header_hash(page):
    """The header's checksum: of the whole first page, the checksum's own field read as zero."""
    page = bytearray(page[:HEADER_ROOM])
    struct.pack_into("<Q", page, HEADER_HASH, 0)
    return xxh64(bytes(page))


def seal(header):
    """The header with its own checksum made anew: well formed, whatever was edited."""
    header = bytearray(header)
    struct.pack_into("<Q", header, HEADER_HASH, header_hash(header))
    return header


def edit_header(path, offset, value):
    with open(path, "r+b") as f:
        header = bytearray(f.read(HEADER_ROOM))
        struct.pack_into("<Q" if offset >= BUILD else "<I", header, offset, value)
        f.seek(0)
        f.write(seal(header))


def read_u64(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return struct.unpack("<Q", f.read(8))[0]


# ---- dictionaries and what the tests read of a segmenter ---------------------------------------

def make_dictionary(path, seed=1, words=9000):
    """A dictionary large enough to be kept compiled (over 64 KiB), tagged and
    untagged words of two to four characters."""
    rng = random.Random(seed)
    lines, seen = [], set()
    while len(lines) < words:
        word = "".join(chr(rng.randint(0x4E00, 0x4FFF)) for _ in range(rng.randint(2, 4)))
        if word in seen:
            continue
        seen.add(word)
        tag = rng.choice(["n", "v", "ns", "nr", ""])
        lines.append(f"{word} {rng.randint(1, 5000)}" + (f" {tag}" if tag else ""))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    assert path.stat().st_size > 64 * 1024
    return sorted(seen)


def texts_of(words, seed=2):
    rng = random.Random(seed)
    texts = []
    for _ in range(40):
        parts = [rng.choice(words) for _ in range(rng.randint(1, 6))]
        # Unknown characters between words, for the character model; ASCII too.
        parts.insert(rng.randint(0, len(parts)), chr(rng.randint(0x5000, 0x9FA5)) * rng.randint(1, 3))
        texts.append("".join(parts) + rng.choice(["", "，abc 12", "。"]))
    return texts


def results(segmenter, texts):
    return [(segmenter.cut(t), segmenter.cut(t, False), segmenter.cut(t, cut_all=True),
             segmenter.cut_for_search(t), segmenter.tag(t), segmenter.tokenize(t, "search")) for t in texts]


class Events:
    """The logger's lines about compiled forms, for one call at a time."""

    def __init__(self, caplog):
        self.caplog = caplog
        caplog.set_level(logging.DEBUG, logger=LOGGER)

    def load(self, *args, **kwargs):
        self.caplog.clear()
        segmenter = Segmenter(*args, **kwargs)
        return segmenter, [r.getMessage() for r in self.caplog.records if r.name == LOGGER]


@pytest.fixture
def events(caplog):
    return Events(caplog)


@pytest.fixture
def dictionary(tmp_path):
    path = tmp_path / "words.txt"
    words = make_dictionary(path)
    return path, texts_of(words)


def read_from(form, messages):
    return f"read the compiled form {form}" in messages


def wrote(form, messages):
    return f"wrote the compiled form {form}" in messages


# ---- the form is made once and read from then on -------------------------------------------------

def test_second_load_reads_what_the_first_wrote(tmp_path, dictionary, events):
    path, texts = dictionary
    form = tmp_path / "new" / "deeper" / "words.dict"  # folders that are not there yet
    parsed = Segmenter(str(path), cache=False)
    first, messages = events.load(str(path), cache=str(form))
    assert wrote(str(form), messages)
    second, messages = events.load(str(path), cache=form)  # a PathLike serves too
    assert read_from(str(form), messages)
    assert results(second, texts) == results(first, texts) == results(parsed, texts)
    assert stat.S_IMODE(form.stat().st_mode) == 0o600
    assert stat.S_IMODE(form.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(form.parent.parent.stat().st_mode) == 0o700
    assert os.listdir(form.parent) == ["words.dict"]  # no temporary file left
    # The header's checksums are XXH64 of the header and of the payload.
    data = form.read_bytes()
    assert read_u64(form, HEADER_HASH) == header_hash(data)
    assert read_u64(form, PAYLOAD_SIZE) == len(data) - HEADER_ROOM
    assert read_u64(form, PAYLOAD_HASH) == xxh64(data[HEADER_ROOM:])


def test_small_dictionary_is_read_without_a_form(tmp_path, events):
    path = tmp_path / "small.txt"
    path.write_text("北京 10 ns\n大学 5 n\n", encoding="utf-8")
    segmenter, messages = events.load(str(path), cache=str(tmp_path / "small.dict"))
    assert messages == [] and not (tmp_path / "small.dict").exists()
    assert segmenter.cut("北京大学") == ["北京", "大学"]


# ---- what is refused, and rebuilt ------------------------------------------------------------------

def flip_byte(offset):
    def damage(form, other):
        data = bytearray(form.read_bytes())
        data[offset if offset >= 0 else len(data) + offset] ^= 0x01
        form.write_bytes(bytes(data))
    return damage


def truncate(size):
    def damage(form, other):
        data = form.read_bytes()
        form.write_bytes(data[:size if size >= 0 else len(data) + size])
    return damage


def other_dictionary(form, other):
    shutil.copyfile(other, form)


def header_field(offset, value):
    return lambda form, other: edit_header(form, offset, value)


def stranger_source(form, other):
    # A well-formed header naming another source (its size kept).
    edit_header(form, SOURCES + 8, read_u64(form, SOURCES + 8) ^ 1)


DAMAGES = {
    "a changed byte in the root table": (flip_byte(HEADER_ROOM + 4 * 0x4E00), "it is damaged"),
    "a changed byte in the child slots": (flip_byte(HEADER_ROOM + 262144 + 100), "it is damaged"),
    "a changed last byte (the tag names)": (flip_byte(-1), "it is damaged"),
    "a changed byte in the header": (flip_byte(SOURCES), "it is damaged"),
    "a changed byte of padding": (flip_byte(HEADER_ROOM - 1), "it is damaged"),
    "empty": (truncate(0), "it is damaged"),
    "cut within the header": (truncate(300), "it is damaged"),
    "cut after the header": (truncate(HEADER_ROOM), "it is damaged"),
    "one byte short": (truncate(-1), "it is damaged"),
    "another dictionary's form": (other_dictionary, "its source has changed since"),
    "another format": (header_field(FORMAT, 99), "it was made by another layout or for another input"),
    "another build": (header_field(BUILD, 12345), "it was made by another layout or for another input"),
    "another kind": (header_field(KIND, 2), "it was made by another layout or for another input"),
    "other models' tags": (header_field(KEY, 1), "it was made by another layout or for another input"),
    "another source's content": (stranger_source, "its source has changed since"),
}


@pytest.mark.parametrize("damage, why", list(DAMAGES.values()), ids=list(DAMAGES))
def test_refused_form_is_rebuilt(tmp_path, dictionary, events, damage, why):
    path, texts = dictionary
    form = tmp_path / "words.dict"
    other = tmp_path / "other.dict"
    other_path = tmp_path / "other.txt"
    make_dictionary(other_path, seed=9)
    Segmenter(str(other_path), cache=str(other))
    expected = results(Segmenter(str(path), cache=False), texts)
    Segmenter(str(path), cache=str(form))
    damage(form, other)
    refused, messages = events.load(str(path), cache=str(form))
    assert f"did not use the compiled form {form}: {why}" in messages
    assert wrote(str(form), messages)
    assert results(refused, texts) == expected
    again, messages = events.load(str(path), cache=str(form))
    assert read_from(str(form), messages)
    assert results(again, texts) == expected


def test_changed_source_of_the_same_size_and_time_is_read_anew(tmp_path, dictionary, events):
    path, texts = dictionary
    form = tmp_path / "words.dict"
    Segmenter(str(path), cache=str(form))
    before = path.stat()
    lines = path.read_text(encoding="utf-8").splitlines()
    # The first words' frequencies given other digits, the file's length kept.
    changed = []
    for i, line in enumerate(lines):
        word, freq, *rest = line.split(" ")
        if i < 3000:
            freq = "".join("9" if c != "9" else "1" for c in freq)
        changed.append(" ".join([word, freq] + rest))
    path.write_text("\n".join(changed) + "\n", encoding="utf-8")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert path.stat().st_size == before.st_size and path.stat().st_mtime_ns == before.st_mtime_ns
    reread, messages = events.load(str(path), cache=str(form))
    assert f"did not use the compiled form {form}: its source has changed since" in messages
    assert results(reread, texts) == results(Segmenter(str(path), cache=False), texts)


def test_stranger_files_are_refused(tmp_path, dictionary, events):
    path, texts = dictionary
    form = tmp_path / "words.dict"
    expected = results(Segmenter(str(path), cache=False), texts)
    unsafe = "did not use the compiled form {}: it is not a file of this user's that only this user can write"
    cases = [lambda: os.chmod(form, 0o666), lambda: os.chmod(form, 0o620)]
    if os.geteuid() == 0:
        cases.append(lambda: os.chown(form, 65534, 65534))
    for arrange in cases:
        Segmenter(str(path), cache=str(form))
        arrange()
        segmenter, messages = events.load(str(path), cache=str(form))
        assert unsafe.format(form) in messages
        assert results(segmenter, texts) == expected
        # Rebuilt as this user's own, writable by nobody else.
        assert form.stat().st_uid == os.geteuid() and stat.S_IMODE(form.stat().st_mode) == 0o600
    # A link is never followed, even to a form of this user's own.
    real = tmp_path / "real.dict"
    Segmenter(str(path), cache=str(real))
    link = tmp_path / "link.dict"
    link.symlink_to(real)
    segmenter, messages = events.load(str(path), cache=str(link))
    assert unsafe.format(link) in messages
    assert results(segmenter, texts) == expected


# ---- folders that cannot be written ---------------------------------------------------------------

def test_unwritable_folder_leaves_the_segmenter_working(tmp_path, dictionary, events):
    path, texts = dictionary
    expected = results(Segmenter(str(path), cache=False), texts)
    not_a_folder = tmp_path / "plain"
    not_a_folder.write_text("")
    places = [not_a_folder / "words.dict", "/proc/qanto-nlp-cache/words.dict"]
    if os.geteuid() != 0:  # root writes through a folder's mode
        read_only = tmp_path / "read-only"
        read_only.mkdir(mode=0o500)
        places.append(read_only / "words.dict")
    for form in places:
        segmenter, messages = events.load(str(path), cache=str(form))
        assert [m for m in messages if m.startswith(f"kept no compiled form {form}: ")], messages
        assert results(segmenter, texts) == expected


def test_no_cache_at_all(tmp_path, dictionary, events):
    path, texts = dictionary
    segmenter, messages = events.load(str(path), cache=False)
    assert messages == []
    assert results(segmenter, texts) == results(Segmenter(str(path), cache=False), texts)


@pytest.mark.parametrize("cache", [0, 1.5, ["a"], object()])
def test_cache_argument_types(dictionary, cache):
    path, _ = dictionary
    with pytest.raises(TypeError, match="cache must be None, a bool or a path"):
        Segmenter(str(path), cache=cache)


# ---- a change after a mapped load -------------------------------------------------------------------

def change_words(segmenter, words, user_file):
    segmenter.add_word(words[0], 77, "nz")        # a word of the dictionary, changed
    segmenter.add_word("丁丁丁丁丁", 9000, "x")  # a new word whose prefixes are new too
    segmenter.add_word(words[1] + words[2])      # a new word, frequency suggested
    segmenter.del_word(words[3])
    segmenter.suggest_freq((words[4][:1], words[4][1:]), True)
    segmenter.load_userdict(str(user_file))


def test_changes_after_a_mapped_load_equal_those_after_a_parsed_one(tmp_path, dictionary, events):
    path, texts = dictionary
    words = sorted(set(w for t in texts for w in Segmenter(str(path), cache=False).cut(t) if len(w) > 1))
    user_file = tmp_path / "user.txt"
    user_file.write_text(f"{words[5]}{words[6]} 40 v\n甲乙丙 12\n", encoding="utf-8")
    form = tmp_path / "words.dict"
    Segmenter(str(path), cache=str(form))
    mapped, messages = events.load(str(path), cache=str(form))
    assert read_from(str(form), messages)
    parsed = Segmenter(str(path), cache=False)
    texts = texts + ["丁丁丁丁丁" + words[1] + words[2] + words[3] + words[4], words[5] + words[6] + "甲乙丙"]
    change_words(mapped, words, user_file)
    change_words(parsed, words, user_file)
    assert results(mapped, texts) == results(parsed, texts)
    # Pickles replay the same changes over a mapped load.
    restored = pickle.loads(pickle.dumps(mapped))
    assert results(restored, texts) == results(pickle.loads(pickle.dumps(parsed)), texts) == results(parsed, texts)
    # The form on disk is untouched by the changes: a new load is the file's.
    fresh, messages = events.load(str(path), cache=str(form))
    assert read_from(str(form), messages)
    assert results(fresh, texts) == results(Segmenter(str(path), cache=False), texts)


def test_failed_change_after_a_mapped_load_changes_nothing(tmp_path, dictionary, events):
    path, texts = dictionary
    form = tmp_path / "words.dict"
    Segmenter(str(path), cache=str(form))
    mapped, messages = events.load(str(path), cache=str(form))
    assert read_from(str(form), messages)
    before = results(mapped, texts)
    user_file = tmp_path / "huge.txt"
    user_file.write_text("云计算 5\n石墨烯 9223372036854775807\n", encoding="utf-8")
    with pytest.raises(OverflowError):
        mapped.load_userdict(str(user_file))
    assert results(mapped, texts) == before
    assert mapped.__reduce__()[2] == {"dictionary": str(path)}  # nothing recorded either
    # And the first change that does apply copies the arrays it changes.
    mapped.add_word("云计算", 5, "nz")
    assert mapped.tag("云计算") == [("云计算", "nz")]
    assert results(mapped, texts) == results(Segmenter(str(path), cache=False), texts)


# ---- many processes at once --------------------------------------------------------------------------

RACE = """
import json, sys
from qanto.nlp.common.segment import Segmenter
segmenter = Segmenter(sys.argv[1], cache=sys.argv[2])
texts = json.loads(sys.argv[3])
print(json.dumps([[segmenter.cut(t), segmenter.tag(t)] for t in texts], ensure_ascii=False))
"""


def test_many_processes_building_one_form(tmp_path, dictionary):
    path, texts = dictionary
    form = tmp_path / "race" / "words.dict"
    args = [sys.executable, "-c", RACE, str(path), str(form), json.dumps(texts[:10], ensure_ascii=False)]
    outputs = []
    for _ in range(2):  # the first wave builds at once, the second reads whatever won
        children = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(8)]
        for child in children:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err.decode()
            outputs.append(json.loads(out))
    assert all(output == outputs[0] for output in outputs)
    parsed = Segmenter(str(path), cache=False)
    assert outputs[0] == [[parsed.cut(t), [list(p) for p in parsed.tag(t)]] for t in texts[:10]]
    left = os.listdir(form.parent)
    assert "words.dict" in left and not [name for name in left if name.endswith(".tmp")]  # renamed or removed
    data = form.read_bytes()
    assert read_u64(form, PAYLOAD_HASH) == xxh64(data[HEADER_ROOM:])


# ---- where the forms are kept ------------------------------------------------------------------------

PLACES = """
import json, logging, os, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s|%(message)s")
import qanto.nlp.common.segment as segment
exec(sys.argv[1])
"""


def run_places(code, env):
    """The log lines of `code` run in a child, and what it printed, in an
    environment holding no place but those in `env`."""
    full = {k: v for k, v in os.environ.items() if k not in ("QANTO_NLP_CACHE_DIR", "XDG_CACHE_HOME", "HOME")}
    full.update(env)
    done = subprocess.run([sys.executable, "-c", PLACES, textwrap.dedent(code)], env=full, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [line.split("|", 1)[1] for line in done.stderr.splitlines() if line.startswith(LOGGER + "|")], done.stdout


def forms_in(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("segment-")) if folder.exists() else []


def test_default_places(tmp_path, dictionary):
    path, _ = dictionary
    code = f"segment.Segmenter({str(path)!r}).cut('我们')"
    # The setting first; XDG_CACHE_HOME (when absolute); then the home folder.
    setting, xdg, home = tmp_path / "setting", tmp_path / "xdg", tmp_path / "home"
    for env, folder in [
        ({"QANTO_NLP_CACHE_DIR": str(setting), "XDG_CACHE_HOME": str(xdg), "HOME": str(home)}, setting),
        ({"XDG_CACHE_HOME": str(xdg), "HOME": str(home)}, xdg / "qanto-nlp-common"),
        ({"XDG_CACHE_HOME": "relative", "HOME": str(home)}, home / ".cache" / "qanto-nlp-common"),
    ]:
        messages, _ = run_places(code, env)
        names = forms_in(folder)
        assert [n.split("-")[1] for n in names] == ["chars", "dictionary"], (env, names)
        assert any(m.startswith("wrote the compiled form " + str(folder)) for m in messages)
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    # Each place written only when it was the one chosen.
    assert len(forms_in(xdg / "qanto-nlp-common")) == 2 and len(forms_in(home / ".cache" / "qanto-nlp-common")) == 2
    # An empty setting: no compiled form anywhere, and nothing said about one.
    nowhere = tmp_path / "nowhere"
    messages, _ = run_places(code, {"QANTO_NLP_CACHE_DIR": "", "XDG_CACHE_HOME": str(nowhere),
                                    "HOME": str(nowhere)})
    assert messages == [] and not nowhere.exists()


def test_tokenizer_tmp_dir_and_cache_file(tmp_path, dictionary):
    path, _ = dictionary
    default = tmp_path / "default"
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    jieba_cache = chosen / "mine.cache"
    jieba_cache.write_bytes(b"jieba's own")
    code = f"""
    t = segment.Tokenizer({str(path)!r})
    t.tmp_dir = {str(chosen)!r}
    t.lcut('我们')
    u = segment.Tokenizer({str(path)!r})
    u.tmp_dir = {str(chosen)!r}
    u.cache_file = 'mine.cache'
    u.lcut('我们')
    v = segment.Tokenizer({str(path)!r})
    v.cache_file = 'other.cache'
    v.lcut('我们')
    print(segment._segment._default_cache({str(path)!r}))
    """
    messages, out = run_places(code, {"QANTO_NLP_CACHE_DIR": str(default)})
    folder, name = eval(out.strip().splitlines()[-1])
    assert folder == str(default) and name.startswith("segment-dictionary-")
    assert f"wrote the compiled form {chosen / name}" in messages
    assert f"wrote the compiled form {chosen / 'mine.cache.qanto-segment'}" in messages
    assert f"wrote the compiled form {default / 'other.cache.qanto-segment'}" in messages
    assert jieba_cache.read_bytes() == b"jieba's own"  # jieba's cache file is never this one


# ---- jieba's models ------------------------------------------------------------------------------------

TABLES_RUN = """
import importlib.util, json, sys
ran = []
original = importlib.util.spec_from_file_location
def watched(name, *args, **kwargs):
    ran.append(name)
    return original(name, *args, **kwargs)
importlib.util.spec_from_file_location = watched
from qanto.nlp.common.segment import Segmenter
segmenter = Segmenter()
step = [segmenter.cut("我来到北京清华大学")]
ran.append("|")
step.append(segmenter.tag("我来到北京清华大学"))
print(json.dumps([ran, step], ensure_ascii=False))
"""


def test_models_are_read_when_a_call_needs_them(tmp_path):
    folder = tmp_path / "models"
    env = dict(os.environ, QANTO_NLP_CACHE_DIR=str(folder))

    def run():
        done = subprocess.run([sys.executable, "-c", TABLES_RUN], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    ran, first = run()
    tables = [name for name in ran if name.startswith("jieba.")]
    # A cut runs the character model's tables and prob_trans (for the tag names) only.
    before_tag = ran[:ran.index("|")]
    assert sorted(before_tag) == ["jieba.finalseg.prob_emit", "jieba.finalseg.prob_start",
                                  "jieba.finalseg.prob_trans", "jieba.posseg.prob_trans"]
    assert len(tables) == 8  # the tagging model's four, at the first tag
    kinds = [name.split("-")[1] for name in forms_in(folder)]
    assert kinds == ["chars", "dictionary", "tagger"]
    # From the compiled forms, no table module runs at all.
    ran, second = run()
    assert ran == ["|"] and second == first


THREADED_TAG = """
import json, logging, sys, threading
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s|%(message)s")
from qanto.nlp.common.segment import Segmenter
segmenter = Segmenter()
out = [None] * 8
barrier = threading.Barrier(8)
def work(i):
    barrier.wait()
    out[i] = segmenter.tag("我来到北京清华大学，他说的确实在理")
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(out, ensure_ascii=False))
"""


def test_tagging_model_read_once_by_many_threads(tmp_path):
    env = dict(os.environ, QANTO_NLP_CACHE_DIR=str(tmp_path / "models"))
    done = subprocess.run([sys.executable, "-c", THREADED_TAG], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert all(o == out[0] for o in out)
    wrote_tagger = [line for line in done.stderr.splitlines() if "wrote the compiled form" in line and "tagger" in line]
    assert len(wrote_tagger) == 1


def copy_of_jieba(root):
    """jieba's tables copied under `root`, found first on sys.path by the child."""
    target = root / "jieba"
    shutil.copytree(JIEBA_DIR, target, ignore=shutil.ignore_patterns("__pycache__", "lac_small", "*.p"))
    return target


def test_changed_table_is_read_anew(tmp_path):
    copied = copy_of_jieba(tmp_path / "site")
    folder = tmp_path / "forms"
    env = dict(os.environ, QANTO_NLP_CACHE_DIR=str(folder),
               PYTHONPATH=os.pathsep.join([str(tmp_path / "site")] + sys.path))
    code = ("import logging, sys; logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, "
            "format='%(name)s|%(message)s')\n"
            "from qanto.nlp.common.segment import Segmenter\n"
            "s = Segmenter(); print(s.cut('他来到了网易杭研大厦'), s.tag('他来到了网易杭研大厦'))")

    def run(extra=None):
        done = subprocess.run([sys.executable, "-c", code], env=dict(env, **(extra or {})), capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout, [line.split("|", 1)[1] for line in done.stderr.splitlines() if line.startswith(LOGGER)]

    run()
    # One probability of the character model changed, the file's size kept.
    start = copied / "finalseg" / "prob_start.py"
    text = start.read_text()
    changed = text.replace("-0.26268660809250016", "-9.26268660809250016")
    assert changed != text and len(changed) == len(text)
    start.write_text(changed)
    out, messages = run()
    chars_form = [m for m in messages if "segment-chars-" in m]
    assert chars_form[0].endswith("its source has changed since") and chars_form[1].startswith("wrote")
    assert out == run({"QANTO_NLP_CACHE_DIR": ""})[0]  # what the tables read without any form give
    # The tagging tables the same way.
    emit = copied / "posseg" / "prob_emit.py"
    data = emit.read_bytes()
    at = data.index(b"-", 1000)
    emit.write_bytes(data[:at + 1] + (b"9" if data[at + 1:at + 2] != b"9" else b"8") + data[at + 2:])
    out, messages = run()
    tagger_form = [m for m in messages if "segment-tagger-" in m]
    assert tagger_form[0].endswith("its source has changed since") and tagger_form[1].startswith("wrote")
    assert out == run({"QANTO_NLP_CACHE_DIR": ""})[0]


# ---- memory ---------------------------------------------------------------------------------------------

# The peak is the child's own (its rusage would count the parent it was forked from).
PEAK = """
import sys
from qanto.nlp.common.segment import Segmenter
Segmenter(cache=None if sys.argv[1] == "cache" else False).cut("我来到北京清华大学")
print(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator has its own peak")
@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_mapped_load_keeps_the_dictionary_out_of_memory(tmp_path):
    """A cut from the compiled form holds the pages it reads, not the dictionary:
    a load that reads the form's arrays whole (to check them, or to copy them)
    would bring the peak up to the parsed load's."""
    env = dict(os.environ, QANTO_NLP_CACHE_DIR=str(tmp_path / "forms"))

    def peak(kind):
        done = subprocess.run([sys.executable, "-c", PEAK, kind], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return int(done.stdout) * 1024

    peak("cache")  # makes the forms
    mapped, parsed = peak("cache"), peak("none")
    assert mapped < parsed - 20 * 1024 * 1024, (mapped, parsed)


# ---- frequencies as int() reads them ------------------------------------------------------------------

FIELDS = ["500", "+500", "-0", "0500", "5_00", "5__00", "_500", "500_", "٥٠٠", "５００", "500\u3000", "\u0085500",
          "\x1c500", "500\x0b", "5\x0000", "5.0", "0x10", "", "+", "९९९", "1" * 19, "9223372036854775807",
          "9223372036854775808", "0" * 5000 + "500"]


@pytest.mark.parametrize("field", FIELDS, ids=[repr(f)[:24] for f in FIELDS])
def test_frequency_read_as_int_reads_it(tmp_path, field):
    path = tmp_path / "dict.txt"
    path.write_bytes(("甲 1000\n乙 1000\n甲乙 " + field + "\n").encode("utf-8"))
    try:
        value = int(field)
        readable = 0 <= value < 2 ** 63 and value + 2000 < 2 ** 63
    except ValueError:
        readable = False
    if not readable:
        with pytest.raises(ValueError, match="line 3"):
            Segmenter(str(path))
        return
    tokenizer = jieba.Tokenizer(str(path))
    tokenizer.tmp_dir = str(tmp_path)
    assert Segmenter(str(path)).cut("甲乙", False) == tokenizer.lcut("甲乙", HMM=False)


def test_frequency_digit_limit_is_the_interpreters(tmp_path):
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("no limit on int()'s digits here")
    path = tmp_path / "dict.txt"
    path.write_bytes(("甲 1000\n乙 1000\n甲乙 " + "0" * 5000 + "500\n").encode("utf-8"))
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(0)
        assert Segmenter(str(path)).cut("甲乙", False) == ["甲乙"]
    finally:
        sys.set_int_max_str_digits(limit)
    with pytest.raises(ValueError, match="line 3"):
        Segmenter(str(path))
