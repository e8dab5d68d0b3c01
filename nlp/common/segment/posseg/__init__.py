"""jieba.posseg: words with their part-of-speech tags, as pair objects, over
the native Segmenter's tagging walk."""
from __future__ import absolute_import, unicode_literals

import logging
import os
import pickle
import re
import sys

from .. import dt as _default_tokenizer
from .. import Tokenizer as _Tokenizer
from .._compat import (PY2, check_paddle_install, default_encoding, default_logger, enable_paddle, exact_str,
                       get_module_res, iteritems, iterkeys, itervalues, load_jieba_table, log_console,
                       optional_module, optional_names, resolve_filename, setLogLevel, strdecode, string_types,
                       text_type, xrange)
from .._compat import on_rebinding as _on_rebinding, tables_on_first_use as _tables_on_first_use
from .._compat import watch_rebinding as _watch_rebinding

from ... import segment as jieba
from .._segment import _pairs

PROB_START_P = "prob_start.p"
PROB_TRANS_P = "prob_trans.p"
PROB_EMIT_P = "prob_emit.p"
CHAR_STATE_TAB_P = "char_state_tab.p"

re_han_detail = re.compile("([\u4E00-\u9FD5]+)")
re_skip_detail = re.compile("([\\.0-9]+|[a-zA-Z0-9]+)")
re_han_internal = re.compile("([\u4E00-\u9FD5a-zA-Z0-9+#&\\._]+)")
re_skip_internal = re.compile("(\r\n|\\s)")

re_eng = re.compile("[a-zA-Z0-9]+")
re_num = re.compile("[\\.0-9]+")

re_eng1 = re.compile('^[a-zA-Z0-9]$', re.U)

# The tagging walk has these built in; a rebinding raises rather than being ignored.
_BUILT_IN = {name: globals()[name] for name in (
    "re_han_detail", "re_skip_detail", "re_han_internal", "re_skip_internal", "re_eng", "re_num", "re_eng1")}

_TABLES = {"prob_start": "posseg/prob_start.py", "prob_trans": "posseg/prob_trans.py",
           "prob_emit": "posseg/prob_emit.py", "char_state_tab": "posseg/char_state_tab.py"}
_PROBABILITIES = {"start_P": "prob_start", "trans_P": "prob_trans", "emit_P": "prob_emit",
                  "char_state_tab_P": "char_state_tab"}
# What __getattr__ read of jieba's, as it handed it out: what is bound in the
# module under these names and is not this is a program's own.
_LOADED = {}


# jieba's tables and its viterbi, read when first asked for: the tagging walk
# is native and needs none of them.
__getattr__, __dir__ = _tables_on_first_use(globals(), _TABLES, _PROBABILITIES, _LOADED,
                                            {"viterbi": lambda: load_jieba_table("posseg/viterbi.py").viterbi})


def load_model():
    start_p = pickle.load(get_module_res("posseg", PROB_START_P))
    trans_p = pickle.load(get_module_res("posseg", PROB_TRANS_P))
    emit_p = pickle.load(get_module_res("posseg", PROB_EMIT_P))
    state = pickle.load(get_module_res("posseg", CHAR_STATE_TAB_P))
    return state, start_p, trans_p, emit_p


class pair(object):

    def __init__(self, word, flag):
        self.word = word
        self.flag = flag

    def __unicode__(self):
        return '%s/%s' % (self.word, self.flag)

    def __repr__(self):
        return 'pair(%r, %r)' % (self.word, self.flag)

    def __str__(self):
        return self.__unicode__()

    def __iter__(self):
        return iter((self.word, self.flag))

    def __lt__(self, other):
        return self.word < other.word

    def __eq__(self, other):
        return isinstance(other, pair) and self.word == other.word and self.flag == other.flag

    def __hash__(self):
        return hash(self.word)

    def encode(self, arg):
        return self.__unicode__().encode(arg)


_PAIR_INIT = pair.__init__


def _pairs_made_natively():
    """Whether pair(word, flag) is still object.__new__ then the __init__
    above, which _pairs does without a Python frame per word (for the class
    bound as pair now, a program's subclass of it included)."""
    made = pair
    return type(made) is type and made.__init__ is _PAIR_INIT and made.__new__ is object.__new__


def _each_pair(tagged):
    if _pairs_made_natively():
        return _pairs(tagged, pair)
    return (pair(word, flag) for word, flag in tagged)


def rebound_names():
    """The names of this module that a program rebound and that the tagging
    walk, which has jieba's regexes and model built in, cannot follow."""
    module = globals()
    names = [name for name, built_in in _BUILT_IN.items() if module.get(name) is not built_in]
    return names + [name for name in list(_PROBABILITIES) + ["viterbi"]
                    if name in module and module[name] is not _LOADED.get(name)]


_PLAIN = True


def _check_rebinding():
    global _PLAIN
    _PLAIN = not rebound_names()


def _refuse_rebinding():
    name = rebound_names()[0]
    raise NotImplementedError(
        "%s.%s was rebound: the tagging walk has jieba's %s built in and cannot take another" % (__name__, name, name))


class POSTokenizer(object):

    def __init__(self, tokenizer=None):
        self.tokenizer = tokenizer or _Tokenizer()
        self._word_tag_tab = None
        # The user words' tags taken from the tokenizer, for a table not read yet.
        self._user_tags = {}
        # The user words whose tags jieba's initialize() forgets, and the
        # Segmenter that still has them: their pairs take the table's tag.
        self._forgotten = frozenset()
        self._forgotten_in = None

    def __repr__(self):
        return '<POSTokenizer tokenizer=%r>' % self.tokenizer

    def __getattr__(self, name):
        if name in ('cut_for_search', 'lcut_for_search', 'tokenize'):
            # may be possible?
            raise NotImplementedError
        if name.startswith('__') or name in ('_word_tag_tab', '_user_tags', '_forgotten', '_forgotten_in'):
            raise AttributeError(name)
        return getattr(self.tokenizer, name)

    @property
    def word_tag_tab(self):
        """The dictionary's tags (word: tag), read from its file when first asked for."""
        if self._word_tag_tab is None:
            self.load_word_tag(self.tokenizer.get_dict_file())
            self._word_tag_tab.update(self._user_tags)
        return self._word_tag_tab

    @word_tag_tab.setter
    def word_tag_tab(self, value):
        self._word_tag_tab = value

    def initialize(self, dictionary=None):
        before = getattr(self.tokenizer, "_segmenter", None)
        self.tokenizer.initialize(dictionary)
        # jieba reads the table again here, without the user words' tags. A
        # walk over the same dictionary still has them.
        segmenter = getattr(self.tokenizer, "_segmenter", None)
        if segmenter is not None and segmenter is before:
            kept = self._forgotten if self._forgotten_in is segmenter else frozenset()
            self._forgotten, self._forgotten_in = kept | frozenset(self._user_tags), segmenter
        else:
            self._forgotten, self._forgotten_in = frozenset(), None
        self._word_tag_tab = None
        self._user_tags = {}

    def load_word_tag(self, f):
        tab = {}
        f_name = resolve_filename(f)
        for lineno, line in enumerate(f, 1):
            try:
                line = line.strip().decode("utf-8")
                if not line:
                    continue
                word, _, tag = line.split(" ")
                tab[word] = tag
            except Exception:
                raise ValueError('invalid POS dictionary entry in %s at Line %s: %s' % (f_name, lineno, line))
        f.close()
        self._word_tag_tab = tab

    def makesure_userdict_loaded(self):
        # As jieba's: the tokenizer's user tags move into this tagger's table
        # (which is read from the dictionary only when asked for).
        if self.tokenizer.user_word_tag_tab:
            self._user_tags.update(self.tokenizer.user_word_tag_tab)
            if self._word_tag_tab is not None:
                self._word_tag_tab.update(self.tokenizer.user_word_tag_tab)
            if self._forgotten:
                self._forgotten = self._forgotten.difference(self.tokenizer.user_word_tag_tab)
            self.tokenizer.user_word_tag_tab = {}

    def _retagged(self, tagged, segmenter):
        """tagged with the words initialize() made jieba forget the tags of
        given the table's tag, as jieba gives them."""
        if self._forgotten_in is not segmenter:
            return tagged
        table, forgotten = self.word_tag_tab, self._forgotten
        return [(word, table.get(word, 'x')) if word in forgotten else (word, flag) for word, flag in tagged]

    def _lcut_internal(self, sentence):
        return self.lcut(sentence)

    def _lcut_internal_no_hmm(self, sentence):
        return self.lcut(sentence, False)

    def _ready_to_tag(self):
        """The tokenizer's Segmenter, once the walk can stand for jieba's here."""
        if not _PLAIN:
            _refuse_rebinding()
        tokenizer = self.tokenizer
        segmenter = tokenizer._ready()
        if tokenizer.user_word_tag_tab:
            self.makesure_userdict_loaded()
        return segmenter

    def cut(self, sentence, HMM=True):
        yield from _each_pair(self._tagged(sentence, HMM))

    def lcut(self, *args, **kwargs):
        # lcut(text) and lcut(text, HMM), the common calls, without a
        # generator step per word; any other call as jieba makes it.
        if (type(self) is POSTokenizer and (len(args) == 2 and not kwargs or len(args) == 1 and (
                not kwargs or len(kwargs) == 1 and "HMM" in kwargs)) and _pairs_made_natively()):
            return _pairs(self._tagged(*args, **kwargs), pair)
        return list(self.cut(*args, **kwargs))

    def _tagged(self, sentence, HMM=True):
        """The walk's (word, tag) tuples for sentence, as cut gives them pairs."""
        sentence = exact_str(strdecode(sentence))
        segmenter = self._ready_to_tag()
        tagged = segmenter.tag(sentence, HMM)
        if self._forgotten:
            tagged = self._retagged(tagged, segmenter)
        return tagged


# default Tokenizer instance

dt = POSTokenizer(_default_tokenizer)

# global functions

initialize = dt.initialize


def _lcut_internal(s):
    return dt._lcut_internal(s)


def _lcut_internal_no_hmm(s):
    return dt._lcut_internal_no_hmm(s)


def cut(sentence, HMM=True, use_paddle=False):
    """
    Global `cut` function that supports parallel processing.

    Note that this only works using dt, custom POSTokenizer
    instances are not supported.
    """
    tagger = dt
    if type(tagger) is not POSTokenizer:
        for w in tagger.cut(sentence, HMM=HMM):
            yield w
        return
    # dt's cut, without a second generator step per word.
    if type(sentence) is not str:
        sentence = exact_str(strdecode(sentence))
    segmenter = tagger._ready_to_tag()
    if jieba.pool is None:
        runs = (segmenter.tag(sentence, HMM),)
    else:
        # jieba's pool tags the lines; here the pool's threads tag runs of them.
        runs = jieba._in_parallel(segmenter.tag, sentence, HMM)
    for tagged in runs:
        if tagger._forgotten:
            tagged = tagger._retagged(tagged, segmenter)
        yield from _each_pair(tagged)


def lcut(sentence, HMM=True, use_paddle=False):
    if use_paddle:
        return list(cut(sentence, use_paddle=True))
    tagger = dt
    if type(tagger) is POSTokenizer and jieba.pool is None and _pairs_made_natively():
        return _pairs(tagger._tagged(sentence, HMM), pair)
    return list(cut(sentence, HMM))


_on_rebinding(__name__, _check_rebinding)
_watch_rebinding(sys.modules[__name__])
