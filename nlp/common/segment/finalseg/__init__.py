"""jieba.finalseg: the hidden Markov model that cuts runs of characters the
dictionary does not join, over jieba's own tables (read when first used)."""
from __future__ import absolute_import, unicode_literals

import logging
import os
import pickle
import re
import sys

from .._compat import (PY2, check_paddle_install, default_encoding, default_logger, enable_paddle, get_module_res,
                       iteritems, iterkeys, itervalues, load_jieba_table, log_console, optional_module,
                       optional_names, resolve_filename, setLogLevel, strdecode, string_types, text_type, xrange)
from .._compat import tables_on_first_use as _tables_on_first_use, watch_rebinding as _watch_rebinding

MIN_FLOAT = -3.14e100

PROB_START_P = "prob_start.p"
PROB_TRANS_P = "prob_trans.p"
PROB_EMIT_P = "prob_emit.p"

PrevStatus = {
    'B': 'ES',
    'M': 'MB',
    'S': 'SE',
    'E': 'BM'
}

Force_Split_Words = set([])

_TABLES = {"prob_start": "finalseg/prob_start.py", "prob_trans": "finalseg/prob_trans.py",
           "prob_emit": "finalseg/prob_emit.py"}
_PROBABILITIES = {"start_P": "prob_start", "trans_P": "prob_trans", "emit_P": "prob_emit"}


_LOADED = {}


# The tables take a while to read and most programs never use them here.
__getattr__, __dir__ = _tables_on_first_use(globals(), _TABLES, _PROBABILITIES, _LOADED)


def load_model():
    start_p = pickle.load(get_module_res("finalseg", PROB_START_P))
    trans_p = pickle.load(get_module_res("finalseg", PROB_TRANS_P))
    emit_p = pickle.load(get_module_res("finalseg", PROB_EMIT_P))
    return start_p, trans_p, emit_p


def viterbi(obs, states, start_p, trans_p, emit_p):
    V = [{}]  # tabular
    path = {}
    for y in states:  # init
        V[0][y] = start_p[y] + emit_p[y].get(obs[0], MIN_FLOAT)
        path[y] = [y]
    for t in xrange(1, len(obs)):
        V.append({})
        newpath = {}
        for y in states:
            em_p = emit_p[y].get(obs[t], MIN_FLOAT)
            (prob, state) = max(
                [(V[t - 1][y0] + trans_p[y0].get(y, MIN_FLOAT) + em_p, y0) for y0 in PrevStatus[y]])
            V[t][y] = prob
            newpath[y] = path[state] + [y]
        path = newpath

    (prob, state) = max((V[len(obs) - 1][y], y) for y in 'ES')

    return (prob, path[state])


def _cut_run(sentence):
    module = sys.modules[__name__]
    prob, pos_list = viterbi(sentence, 'BMES', module.start_P, module.trans_P, module.emit_P)
    begin, nexti = 0, 0
    for i, char in enumerate(sentence):
        pos = pos_list[i]
        if pos == 'B':
            begin = i
        elif pos == 'E':
            yield sentence[begin:i + 1]
            nexti = i + 1
        elif pos == 'S':
            yield char
            nexti = i + 1
    if nexti < len(sentence):
        yield sentence[nexti:]


re_han = re.compile("([\u4E00-\u9FD5]+)")
re_skip = re.compile("([a-zA-Z0-9]+(?:\\.\\d+)?%?)")


def add_force_split(word):
    """The word is cut into its characters wherever this module's cut finds it
    (a Tokenizer's del_word adds it here as jieba's does, and to its own walk)."""
    Force_Split_Words.add(word)


def cut(sentence):
    sentence = strdecode(sentence)
    blocks = re_han.split(sentence)
    for blk in blocks:
        if re_han.match(blk):
            for word in _cut_run(blk):
                if word not in Force_Split_Words:
                    yield word
                else:
                    for c in word:
                        yield c
        else:
            tmp = re_skip.split(blk)
            for x in tmp:
                if x:
                    yield x


# What jieba's Tokenizer calls here, by name, on every run of characters its
# dictionary leaves alone: a Tokenizer's walk has them built in.
_BUILT_IN = {"re_han": re_han, "re_skip": re_skip, "viterbi": viterbi, "cut": cut}


def rebound_names():
    """The names of this module that a program rebound and that a Tokenizer's
    walk, which has jieba's model built in, cannot follow."""
    module = globals()
    names = [name for name, built_in in _BUILT_IN.items() if module.get(name) is not built_in]
    return names + [name for name in _PROBABILITIES if name in module and module[name] is not _LOADED.get(name)]


_watch_rebinding(sys.modules[__name__])
