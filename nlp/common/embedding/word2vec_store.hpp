// gensim's KeyedVectors.load_word2vec_format(fname, binary=binary), done by
// the native reader (word2vec.hpp) while gensim's reader stands as gensim
// defined it: the same store, built by gensim's own constructor and filled in
// place, the same log records, the same lifecycle event.
#pragma once

#include "host/host.hpp"
#include "word2vec.hpp"

namespace word2vec_store {

// While the module initialises, after `keyed_vectors` (gensim's class) is
// imported: what gensim's reader is made of, to tell later whether it still
// stands. 0, or -1 with an exception set.
int remember_gensim(PyObject* keyed_vectors) noexcept;

// `keyed_vectors`.load_word2vec_format(fname, binary=binary) read here:
// 1 with `store` set; 0 when the file is not this reader's to read (a class
// or reader other than gensim's own, a file name gensim would open another
// way, content the reader leaves to gensim, a malformed file: nothing
// observable has happened then, and the caller asks gensim, whose answer or
// error is the reference); -1 with an exception set. `outcome`, when given,
// tells where and why a reading stopped short. `progress` is called with the
// interpreter lock held; a false answer must come with an exception set.
// `threads` as word2vec::Reader takes it.
int load(PyObject* keyed_vectors, PyObject* fname, PyObject* binary, const word2vec::Progress& progress,
         word2vec::Outcome* outcome, host::Ref& store, unsigned threads = 0);

// keyed_vectors.load_word2vec_format(fname, binary=binary), gensim's own
// call: for what load() leaves to gensim. Empty with an exception set.
host::Ref gensim_load(PyObject* keyed_vectors, PyObject* fname, PyObject* binary);

// store.unit_normalize_all() for a store just read: gensim's norms (NumPy's,
// row block by row block) and its float32 division, so every row is gensim's
// to the bit; a row whose float32 norm is zero or overflows is scaled in
// double instead (a zero row stays zero rather than turning into NaN).
// Anything but gensim's own store and method is asked to normalise itself.
int normalise(PyObject* store);

}  // namespace word2vec_store
