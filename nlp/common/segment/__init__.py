"""Chinese word segmentation, part-of-speech tagging and keywords, word for
word jieba's: the fast native classes Segmenter and Keywords, and jieba's
module tree over them (Tokenizer, dt, cut, posseg, analyse, finalseg...), so
that a jieba program runs unchanged with its imports rewritten, or after
install_as_jieba().

The names below are jieba's and behave as its do; the walk behind every cut is
the native Segmenter's. What is Python here only glues.
"""
from __future__ import absolute_import, unicode_literals

import importlib
import importlib.util
import logging
import marshal
import os
import re
import sys
import threading
import time
import types
from math import log

from . import _segment, finalseg
from ._compat import (PY2, check_paddle_install, default_encoding, default_logger, enable_paddle, exact_str,
                      get_module_res, iteritems, iterkeys, itervalues, log_console, optional_module, optional_names,
                      resolve_filename, setLogLevel, strdecode, string_types, text_type, xrange)
from ._segment import Keywords, Segmenter

# Pickles name the package: the native module inside it is a detail.
for _cls in (Segmenter, Keywords):
    _cls.__module__ = __name__
del _cls

__version__ = '0.42.1'
__license__ = 'MIT'

_replace_file = os.rename


def _get_abs_path(path):
    return os.path.normpath(os.path.join(os.getcwd(), path))


# jieba's package logger, with its handler, over the one its _compat logs to.
# A reload replaces the handler rather than adding a second.
log_console = logging.StreamHandler(sys.stderr)
default_logger = logging.getLogger("jieba")
default_logger.setLevel(logging.DEBUG)
default_logger.removeHandler(globals().get("_log_console_added"))
default_logger.addHandler(log_console)
_log_console_added = log_console


def setLogLevel(log_level):
    default_logger.setLevel(log_level)


DEFAULT_DICT = None
DEFAULT_DICT_NAME = "dict.txt"

DICT_WRITING = {}

# What a Tokenizer's cache_file becomes for the compiled dictionary, which is
# not jieba's cache and must never be read as one.
_CACHE_SUFFIX = ".qanto-segment"

pool = None

re_userdict = re.compile('^(.+?)( [0-9]+)?( [a-z]+)?$', re.U)
re_eng = re.compile('[a-zA-Z0-9]', re.U)
re_han_default = re.compile("([\u4E00-\u9FD5a-zA-Z0-9+#&\\._%\\-]+)", re.U)
re_skip_default = re.compile("(\r\n|\\s)", re.U)

# The walk has these character classes built in. A program may rebind the
# module's: re_skip_default takes effect, re_han_default too as long as what
# it matches stays within the built-in class; anything else raises.
_BUILT_IN = {"re_userdict": re_userdict, "re_eng": re_eng, "re_han_default": re_han_default,
             "re_skip_default": re_skip_default}


def _refuse_rebinding(name):
    raise NotImplementedError(
        "%s.%s was rebound: this segmenter walks with jieba's %s built in, and only re_skip_default, and "
        "re_han_default within jieba's word characters, can be changed" % (__name__, name, name))


class Tokenizer(object):
    """jieba's Tokenizer over a native Segmenter: the same constructor,
    methods and attributes; its cuts are generators."""

    def __init__(self, dictionary=DEFAULT_DICT):
        self.lock = threading.RLock()
        if dictionary == DEFAULT_DICT:
            self.dictionary = dictionary
        else:
            self.dictionary = _get_abs_path(dictionary)
        self.user_word_tag_tab = {}
        self.initialized = False
        self.tmp_dir = None
        self.cache_file = None
        self._segmenter = None
        # [FREQ, total, segmenter]: the prefix dictionary read back when asked for.
        self._words = None

    def __repr__(self):
        return '<Tokenizer dictionary=%r>' % self.dictionary

    # ---- the dictionary ------------------------------------------------------------

    @staticmethod
    def gen_pfdict(f):
        lfreq = {}
        ltotal = 0
        f_name = resolve_filename(f)
        for lineno, line in enumerate(f, 1):
            try:
                line = line.strip().decode('utf-8')
                word, freq = line.split(' ')[:2]
                freq = int(freq)
                lfreq[word] = freq
                ltotal += freq
                for ch in xrange(len(word)):
                    wfrag = word[:ch + 1]
                    if wfrag not in lfreq:
                        lfreq[wfrag] = 0
            except ValueError:
                raise ValueError('invalid dictionary entry in %s at Line %s: %s' % (f_name, lineno, line))
        f.close()
        return lfreq, ltotal

    def initialize(self, dictionary=None):
        # Under the lock from the first line: a set_dictionary or another
        # initialize waits for a load in progress, and many threads' first
        # use loads the dictionary once.
        with self.lock:
            if dictionary:
                abs_path = _get_abs_path(dictionary)
                if self.dictionary == abs_path and self.initialized:
                    return
                self.dictionary = abs_path
                self.initialized = False
            if self.initialized and self._segmenter is not None:
                return
            default_logger.debug("Building prefix dict from %s ..." % (self.dictionary or 'the default dictionary'))
            t1 = time.time()
            cache = self._cache()
            self._segmenter = Segmenter(self.dictionary) if cache is None else Segmenter(self.dictionary, cache)
            self._words = None
            self.initialized = True
            default_logger.debug("Loading model cost %.3f seconds." % (time.time() - t1))
            default_logger.debug("Prefix dict has been built successfully.")

    def _cache(self):
        """Where the segmenter keeps its compiled dictionary: its default
        place, unless tmp_dir or cache_file choose one as they choose jieba's
        cache file (the folder, and the file's name within it, with a suffix
        of its own: this file is no jieba cache). A relative cache_file with
        no folder to put it in (QANTO_NLP_CACHE_DIR empty) keeps none."""
        if not self.tmp_dir and not self.cache_file:
            return None
        folder, name = _segment._default_cache(self.dictionary)
        if self.cache_file:
            name = self.cache_file + _CACHE_SUFFIX
        folder = self.tmp_dir or folder
        if folder is None and not os.path.isabs(name):
            return False
        return os.path.join(folder or "", name)

    def check_initialized(self):
        if not self.initialized:
            self.initialize()

    def _ready(self):
        """The loaded Segmenter, loaded now when it is not yet."""
        segmenter = self._segmenter
        if segmenter is None or not self.initialized:
            self.initialize()
            segmenter = self._segmenter
        return segmenter

    def _read_back(self):
        """[FREQ, total, segmenter] as jieba keeps them: the dictionary file's
        prefix dictionary with the words changed since replayed."""
        if not self.initialized:
            return [types.MappingProxyType({}), 0, None]
        with self.lock:
            segmenter = self._ready()
            words = self._words
            if words is None or words[2] is not segmenter:
                freq, total = self.gen_pfdict(self.get_dict_file())
                for word, frequency, _tag in _changes(segmenter):
                    total = _add_to_prefix_dict(freq, total, word, frequency)
                words = self._words = [freq, total, segmenter]
            return [types.MappingProxyType(words[0]), words[1], segmenter]

    @property
    def FREQ(self):
        """The prefix dictionary (word: frequency, 0 for a prefix alone), read-only:
        words change through add_word, del_word, suggest_freq and load_userdict."""
        return self._read_back()[0]

    @FREQ.setter
    def FREQ(self, value):
        raise AttributeError("Tokenizer.FREQ is read from the segmenter's dictionary and cannot be replaced; "
                             "change words with add_word, del_word or load_userdict")

    @property
    def total(self):
        """The sum of the dictionary's frequencies, with the words added since."""
        return self._read_back()[1]

    @total.setter
    def total(self, value):
        raise AttributeError("Tokenizer.total follows the segmenter's dictionary and cannot be replaced")

    def _record(self, segmenter, word, freq):
        words = self._words
        if words is not None and words[2] is segmenter:
            words[1] = _add_to_prefix_dict(words[0], words[1], word, freq)

    def get_dict_file(self):
        if self.dictionary == DEFAULT_DICT:
            return get_module_res(DEFAULT_DICT_NAME)
        return open(self.dictionary, 'rb')

    def set_dictionary(self, dictionary_path):
        with self.lock:
            abs_path = _get_abs_path(dictionary_path)
            if not os.path.isfile(abs_path):
                # An Exception as jieba's, of the kind that says what went wrong.
                raise FileNotFoundError("jieba: file does not exist: " + abs_path)
            self.dictionary = abs_path
            self.initialized = False

    # ---- jieba's walk, in Python, over FREQ ---------------------------------------------

    def calc(self, sentence, DAG, route):
        freq, total, _ = self._read_back()
        N = len(sentence)
        route[N] = (0, 0)
        logtotal = log(total)
        for idx in xrange(N - 1, -1, -1):
            route[idx] = max((log(freq.get(sentence[idx:x + 1]) or 1) - logtotal + route[x + 1][0], x)
                             for x in DAG[idx])

    def get_DAG(self, sentence):
        self.check_initialized()
        freq = self.FREQ
        DAG = {}
        N = len(sentence)
        for k in xrange(N):
            tmplist = []
            i = k
            frag = sentence[k]
            while i < N and frag in freq:
                if freq[frag]:
                    tmplist.append(i)
                i += 1
                frag = sentence[k:i + 1]
            if not tmplist:
                tmplist.append(k)
            DAG[k] = tmplist
        return DAG

    # ---- cutting -------------------------------------------------------------------
    #
    # jieba's cut_for_search, tokenize, lcut and suggest_freq call self.cut: a
    # subclass that overrides cut gets the same here. When nothing the native
    # walk has built in was rebound (_PLAIN), and cut is this class's, each
    # call is the walk's list handed on: these fast paths are all that a
    # generator adds to it, so they test a flag, not every name.

    def cut(self, sentence, cut_all=False, HMM=True, use_paddle=False):
        """
        The main function that segments an entire sentence that contains
        Chinese characters into separated words.

        Parameter:
            - sentence: The str(unicode) to be segmented.
            - cut_all: Model type. True for full pattern, False for accurate pattern.
            - HMM: Whether to use the Hidden Markov Model.
        """
        if type(sentence) is not str:
            sentence = exact_str(strdecode(sentence))
        segmenter = self._segmenter
        if segmenter is None or not self.initialized:
            segmenter = self._ready()
        if _PLAIN:
            # A for loop hands on each word faster than yield from does.
            for word in segmenter.cut(sentence, HMM, cut_all):
                yield word
        else:
            yield from _cut_rebound(segmenter, sentence, cut_all, HMM)

    def _walks_natively(self):
        """Whether this tokenizer's cut is the native walk as it is built (the
        class's own cut, which a Tokenizer made before a reload still has)."""
        return _PLAIN and (type(self) is Tokenizer or type(self).cut is type(self)._native_cut)

    def cut_for_search(self, sentence, HMM=True):
        """
        Finer segmentation for search engines.
        """
        if _PLAIN and (type(self) is Tokenizer or type(self).cut is type(self)._native_cut):
            if type(sentence) is not str:
                sentence = exact_str(strdecode(sentence))
            segmenter = self._segmenter
            if segmenter is None or not self.initialized:
                segmenter = self._ready()
            for word in segmenter.cut_for_search(sentence, HMM):
                yield word
        else:
            yield from self._grams(self.cut(sentence, HMM=HMM))

    def _grams(self, words):
        freq = self.FREQ
        for w in words:
            if len(w) > 2:
                for i in xrange(len(w) - 1):
                    gram2 = w[i:i + 2]
                    if freq.get(gram2):
                        yield gram2
            if len(w) > 3:
                for i in xrange(len(w) - 2):
                    gram3 = w[i:i + 3]
                    if freq.get(gram3):
                        yield gram3
            yield w

    def lcut(self, *args, **kwargs):
        if (_PLAIN and type(self) is Tokenizer and len(args) == 1
                and (not kwargs or len(kwargs) == 1 and "HMM" in kwargs)):
            # lcut(text) and lcut(text, HMM=...), the common calls: the walk's
            # own list, with no step per word.
            sentence = args[0]
            if type(sentence) is not str:
                sentence = exact_str(strdecode(sentence))
            segmenter = self._segmenter
            if segmenter is None or not self.initialized:
                segmenter = self._ready()
            return segmenter.cut(sentence, kwargs["HMM"]) if kwargs else segmenter.cut(sentence)
        if self._walks_natively():
            return self._lcut_direct(*args, **kwargs)
        return list(self.cut(*args, **kwargs))

    def _lcut_direct(self, sentence, cut_all=False, HMM=True, use_paddle=False):
        if type(sentence) is not str:
            sentence = exact_str(strdecode(sentence))
        return self._ready().cut(sentence, HMM, cut_all)

    def lcut_for_search(self, *args, **kwargs):
        if self._walks_natively():
            return self._lcut_for_search_direct(*args, **kwargs)
        return list(self.cut_for_search(*args, **kwargs))

    def _lcut_for_search_direct(self, sentence, HMM=True):
        if type(sentence) is not str:
            sentence = exact_str(strdecode(sentence))
        return self._ready().cut_for_search(sentence, HMM)

    _lcut = lcut
    _lcut_for_search = lcut_for_search

    def _lcut_no_hmm(self, sentence):
        return self.lcut(sentence, False, False)

    def _lcut_all(self, sentence):
        return self.lcut(sentence, True)

    def _lcut_for_search_no_hmm(self, sentence):
        return self.lcut_for_search(sentence, False)

    def tokenize(self, unicode_sentence, mode="default", HMM=True):
        """
        Tokenize a sentence and yields tuples of (word, start, end)

        Parameter:
            - sentence: the str(unicode) to be segmented.
            - mode: "default" or "search", "search" is for finer segmentation.
            - HMM: whether to use the Hidden Markov Model.
        """
        if not isinstance(unicode_sentence, text_type):
            raise ValueError("jieba: the input parameter should be unicode.")
        if _PLAIN and (type(self) is Tokenizer or type(self).cut is type(self)._native_cut):
            if type(unicode_sentence) is not str:
                unicode_sentence = str.__str__(unicode_sentence)
            segmenter = self._segmenter
            if segmenter is None or not self.initialized:
                segmenter = self._ready()
            for token in segmenter.tokenize(unicode_sentence, mode, HMM):
                yield token
            return
        start = 0
        freq = self.FREQ if mode != 'default' else None
        for w in self.cut(unicode_sentence, HMM=HMM):
            width = len(w)
            if freq is not None:
                if width > 2:
                    for i in xrange(width - 1):
                        if freq.get(w[i:i + 2]):
                            yield (w[i:i + 2], start + i, start + i + 2)
                if width > 3:
                    for i in xrange(width - 2):
                        if freq.get(w[i:i + 3]):
                            yield (w[i:i + 3], start + i, start + i + 3)
            yield (w, start, start + width)
            start += width

    # ---- changing words --------------------------------------------------------------

    def load_userdict(self, f):
        '''
        Load personalized dict to improve detect rate.

        Parameter:
            - f : A plain text file contains words and their ocurrences.
                  Can be a file-like object, or the path of the dictionary file,
                  whose encoding must be utf-8.

        Structure of dict file:
        word1 freq1 word_type1
        word2 freq2 word_type2
        ...
        Word type may be ignored
        '''
        if re_userdict is not _BUILT_IN["re_userdict"]:
            _refuse_rebinding("re_userdict")
        segmenter = self._ready()
        with self.lock:
            before = len(_changes(segmenter))
            segmenter.load_userdict(f)
            self._words = None
            # What jieba's add_word, line by line, would have recorded besides:
            # the file's lines are the record's newest entries.
            for word, freq, tag in _changes(segmenter)[before:]:
                if tag:
                    self.user_word_tag_tab[word] = tag
                if freq == 0:
                    finalseg.add_force_split(word)

    def add_word(self, word, freq=None, tag=None):
        """
        Add a word to dictionary.

        freq and tag can be omitted, freq defaults to be a calculated value
        that ensures the word can be cut out.
        """
        segmenter = self._ready()
        word = strdecode(word)
        with self.lock:
            freq = int(freq) if freq is not None else self.suggest_freq(word, False)
            segmenter.add_word(word, freq, tag)
            self._record(segmenter, word, freq)
            if tag:
                self.user_word_tag_tab[word] = tag
        if freq == 0:
            finalseg.add_force_split(word)

    def del_word(self, word):
        """
        Convenient function for deleting a word.
        """
        self.add_word(word, 0)

    def suggest_freq(self, segment, tune=False):
        """
        Suggest word frequency to force the characters in a word to be
        joined or splitted.

        Parameter:
            - segment : The segments that the word is expected to be cut into,
                        If the word should be treated as a whole, use a str.
            - tune : If True, tune the word frequency.

        Note that HMM may affect the final result. If the result doesn't change,
        set HMM=False.
        """
        segmenter = self._ready()
        if isinstance(segment, string_types):
            word = segment
        else:
            segment = tuple(map(strdecode, segment))
            word = ''.join(segment)
        with self.lock:
            if isinstance(segment, string_types) and not self._walks_natively():
                freq = self._suggest_joining(word)
            else:
                freq = segmenter.suggest_freq(segment, False)
            if tune:
                self.add_word(word, freq)
        return freq

    def _suggest_joining(self, word):
        """jieba's reckoning over the words its cut gives, when that cut is not
        the native walk's (a rebound regex, an overridden cut)."""
        freq_of = self.FREQ
        total = self.total
        ftotal = float(total)
        freq = 1
        for seg in self.cut(word, HMM=False):
            freq *= freq_of.get(seg, 1) / ftotal
        return max(int(freq * total) + 1, freq_of.get(word, 1))


Tokenizer._native_cut = Tokenizer.cut


def _rebound_names():
    """This module's names, and finalseg's, that a program rebound from what
    the native walk has built in."""
    module = globals()
    names = [name for name, built_in in _BUILT_IN.items() if module.get(name) is not built_in]
    return names + ["finalseg." + name for name in finalseg.rebound_names()]


_PLAIN = True


def _check_rebinding():
    global _PLAIN
    _PLAIN = not _rebound_names()


def _changes(segmenter):
    """The words changed since the segmenter's dictionary was read, as its
    pickle replays them: (word, frequency, tag or None)."""
    state = segmenter.__reduce__()[2]
    return state[1] if isinstance(state, tuple) else []


def _add_to_prefix_dict(freq, total, word, frequency):
    """Records word as jieba's add_word does in FREQ; the new total."""
    freq[word] = frequency
    for ch in xrange(len(word)):
        freq.setdefault(word[:ch + 1], 0)
    return total + frequency


def _cut_rebound(segmenter, sentence, cut_all, HMM):
    """jieba's cut under rebound module regexes: the blocks and the skipped
    text as they say, each block walked as jieba walks it; what the walk
    cannot follow raises."""
    if re_eng is not _BUILT_IN["re_eng"] and (cut_all or not HMM):
        _refuse_rebinding("re_eng")
    if HMM and not cut_all and finalseg.rebound_names():
        raise NotImplementedError(
            "%s.finalseg.%s was rebound: this segmenter's hidden Markov model is jieba's, built in"
            % (__name__, finalseg.rebound_names()[0]))
    re_han, re_skip = re_han_default, re_skip_default
    built_in = _BUILT_IN["re_han_default"]
    if re_han is built_in and re_skip is _BUILT_IN["re_skip_default"]:
        yield from segmenter.cut(sentence, HMM, cut_all)
        return
    for blk in re_han.split(sentence):
        if not blk:
            continue
        if re_han.match(blk):
            if not built_in.fullmatch(blk):
                raise NotImplementedError(
                    "%s.re_han_default matched %r, which holds characters outside jieba's word characters %s: "
                    "a rebinding can narrow them, not widen them" % (__name__, blk, built_in.pattern))
            yield from segmenter.cut(blk, HMM, cut_all)
        else:
            for x in re_skip.split(blk):
                if re_skip.match(x):
                    yield x
                elif not cut_all:
                    yield from x
                else:
                    yield x


# default Tokenizer instance

dt = Tokenizer()


def _default_segmenter():
    return dt._ready()


# Keywords without a segmenter of their own rank over dt's, as jieba.analyse does.
_segment._default_segmenter = _default_segmenter

# global functions

get_FREQ = lambda k, d=None: dt.FREQ.get(k, d)  # noqa: E731
add_word = dt.add_word
calc = dt.calc
cut = dt.cut
lcut = dt.lcut
cut_for_search = dt.cut_for_search
lcut_for_search = dt.lcut_for_search
del_word = dt.del_word
get_DAG = dt.get_DAG
get_dict_file = dt.get_dict_file
initialize = dt.initialize
load_userdict = dt.load_userdict
set_dictionary = dt.set_dictionary
suggest_freq = dt.suggest_freq
tokenize = dt.tokenize
user_word_tag_tab = dt.user_word_tag_tab


def _lcut_all(s):
    return dt._lcut_all(s)


def _lcut(s):
    return dt._lcut(s)


def _lcut_no_hmm(s):
    return dt._lcut_no_hmm(s)


def _lcut_for_search(s):
    return dt._lcut_for_search(s)


def _lcut_for_search_no_hmm(s):
    return dt._lcut_for_search_no_hmm(s)


# jieba's parallel mode maps the text's lines over a pool of processes. Here
# the pool is of threads, each cutting a run of lines with the native walk,
# which lets the interpreter lock go on texts that long: the words are those
# of the text cut whole, and a word the tokenizer is given later counts at once
# (jieba's forked workers keep the dictionary they started with). The runs are
# small enough that the walk's buffers are reused rather than mapped afresh,
# and that the threads end together.
_RUN_MOST, _RUN_LEAST = 1 << 17, 1 << 14

# Where a run may end: after a line end, as jieba's splitlines() sees them,
# before a word character. Each block of the walk ends there, so the words are
# the whole text's in every mode; in full mode too, where jieba's cut gives an
# empty string on each side of a skipped character and a cut between two
# skipped characters would add one.
_RUN_END = re.compile("(?:\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029])(?=[\u4E00-\u9FD5a-zA-Z0-9+#&\\._])")

_pool_size = 0


def _runs(text):
    size = min(_RUN_MOST, max(_RUN_LEAST, len(text) // (4 * max(_pool_size, 1))))
    runs, start = [], 0
    while len(text) - start > size:
        found = _RUN_END.search(text, start + size)
        if found is None:
            break
        runs.append(text[start:found.end()])
        start = found.end()
    runs.append(text[start:])
    return runs


def _in_parallel(walk, sentence, *options):
    """The results of walk (a method of dt's Segmenter) over sentence's runs of
    lines, in order, from the pool's threads."""
    text = exact_str(strdecode(sentence))
    executor = pool
    runs = _runs(text)
    if executor is None or len(runs) == 1:
        return [walk(text, *options)]
    return executor.map(lambda run: walk(run, *options), runs)


def _parallel_ready():
    """dt's Segmenter when the parallel walk can stand for dt's cuts, else None."""
    if pool is None or not _PLAIN or type(dt) is not Tokenizer:
        return None
    return dt._ready()


def _pcut(sentence, cut_all=False, HMM=True):
    segmenter = _parallel_ready()
    if segmenter is None:
        yield from dt.cut(sentence, cut_all, HMM)
        return
    for words in _in_parallel(segmenter.cut, sentence, HMM, cut_all):
        for word in words:
            yield word


def _pcut_for_search(sentence, HMM=True):
    segmenter = _parallel_ready()
    if segmenter is None:
        yield from dt.cut_for_search(sentence, HMM)
        return
    for words in _in_parallel(segmenter.cut_for_search, sentence, HMM):
        for word in words:
            yield word


def _joined(lists):
    words = []
    for part in lists:
        words += part
    return words


def _plcut(sentence, cut_all=False, HMM=True, use_paddle=False):
    segmenter = _parallel_ready()
    if segmenter is None:
        return dt.lcut(sentence, cut_all, HMM)
    return _joined(_in_parallel(segmenter.cut, sentence, HMM, cut_all))


def _plcut_for_search(sentence, HMM=True):
    segmenter = _parallel_ready()
    if segmenter is None:
        return dt.lcut_for_search(sentence, HMM)
    return _joined(_in_parallel(segmenter.cut_for_search, sentence, HMM))


def enable_parallel(processnum=None):
    """
    Change the module's `cut` and `cut_for_search` functions to the
    parallel version.

    Note that this only works using dt, custom Tokenizer
    instances are not supported.
    """
    global pool, _pool_size, cut, cut_for_search, lcut, lcut_for_search
    if os.name == 'nt':
        raise NotImplementedError("jieba: parallel mode only supports posix system")
    if processnum is None:
        processnum = os.cpu_count() or 1
    if processnum < 1:
        raise ValueError("Number of processes must be at least 1")
    dt.check_initialized()
    from concurrent.futures import ThreadPoolExecutor
    if pool is not None:
        pool.shutdown(wait=False)
    pool = ThreadPoolExecutor(processnum, thread_name_prefix="jieba-parallel")
    _pool_size = processnum
    # jieba's lcut stays dt's; here the module's lcut cuts in parallel too.
    cut, cut_for_search, lcut, lcut_for_search = _pcut, _pcut_for_search, _plcut, _plcut_for_search


def disable_parallel():
    global pool, _pool_size, cut, cut_for_search, lcut, lcut_for_search
    if pool:
        pool.shutdown(wait=False)
        pool = None
    _pool_size = 0
    cut, cut_for_search, lcut, lcut_for_search = dt.cut, dt.cut_for_search, dt.lcut, dt.lcut_for_search


# Names jieba's module binds by importing them, which nothing here needs: they
# are imported when first asked for. hashlib in particular is slow to import,
# and cannot be imported again in a process whose interpreter was finalised
# and started anew (CPython 3.12.1's _hashlib).
_ON_FIRST_USE = {"md5": ("hashlib", "md5"), "tempfile": ("tempfile", None)}


def __getattr__(name):
    if name in _ON_FIRST_USE:
        module_name, attribute = _ON_FIRST_USE[name]
        value = importlib.import_module(module_name)
        if attribute is not None:
            value = getattr(value, attribute)
        globals()[name] = value
        return value
    module = optional_module(name)
    if module is not None:
        return module
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_ON_FIRST_USE) | optional_names())


from ._compat import on_rebinding as _on_rebinding, watch_rebinding as _watch_rebinding  # noqa: E402

# ---- install_as_jieba ---------------------------------------------------------------

_JIEBA = "jieba"


def _own_name(alias):
    return __name__ + alias[len(_JIEBA):]


class _JiebaAliases(object):
    """Imports jieba and jieba.* as this package's modules of the same path: a
    finder on sys.meta_path and the loader of what it finds (importlib.abc
    is left out, slow to import for the two methods it would check)."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != _JIEBA and not fullname.startswith(_JIEBA + "."):
            return None
        own = importlib.util.find_spec(_own_name(fullname))
        if own is None:
            return None
        return importlib.util.spec_from_loader(fullname, self, is_package=own.submodule_search_locations is not None)

    def create_module(self, spec):
        return importlib.import_module(_own_name(spec.name))

    def exec_module(self, module):
        pass


def install_as_jieba():
    """From now on `import jieba`, `import jieba.posseg`, `import jieba.analyse`...
    anywhere in the process give this package's modules. A jieba imported
    before stays with whoever imported it."""
    if not any(isinstance(finder, _JiebaAliases) for finder in sys.meta_path):
        sys.meta_path.insert(0, _JiebaAliases())
    for name in list(sys.modules):
        if name == _JIEBA or name.startswith(_JIEBA + "."):
            del sys.modules[name]
    for name, module in list(sys.modules.items()):
        if name == __name__ or name.startswith(__name__ + "."):
            sys.modules[_JIEBA + name[len(__name__):]] = module


_on_rebinding(__name__, _check_rebinding)
_watch_rebinding(sys.modules[__name__])
