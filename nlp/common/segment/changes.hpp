// Changing a Segmenter's dictionary, for the class, its user dictionaries and
// its unpickling: every change goes through apply_changes, which applies and
// records a batch whole or not at all.
#pragma once
#include "segment/holder.hpp"

#include "host/ref.hpp"

#include <cstdint>
#include <vector>

namespace segment {

// One jieba add_word: a frequency, or none (`suggested`: suggest_freq's), and
// a tag number or -1.
struct WordChange {
    Text word;
    bool suggested = false;
    int64_t frequency = 0;
    int32_t tag = -1;
};

// Applies `changes` in order, each as jieba's add_word applies it, then adds
// `extra_total` to the total alone, and records it all, waiting for the
// lexicon with the interpreter lock released: everything or, when something
// fails (a total past 2**63-1, memory), nothing. Throws; `done` counts the
// changes applied before the one that failed.
void apply_changes(Holder& holder, std::vector<WordChange>& changes, int64_t extra_total, size_t& done);

// The record as pickled: a list of (word, frequency, tag or None), replayed
// by add_word in order; `extra_total` receives what the total gained beyond
// their frequencies.
host::Ref changes_list(Holder& holder, int64_t& extra_total);

// add_word's arguments as a change; -1 with an exception set.
int word_change(Holder& holder, PyObject* word_arg, PyObject* freq, PyObject* tag, WordChange& change);

// Segmenter.add_word and Segmenter.suggest_freq.
PyObject* add_word(PyObject* self, PyObject* word_arg, PyObject* freq, PyObject* tag);
PyObject* suggest_freq(PyObject* self, PyObject* segment, PyObject* tune_arg);

}  // namespace segment
