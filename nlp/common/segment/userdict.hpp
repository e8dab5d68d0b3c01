// Segmenter.load_userdict: the words of a user dictionary added to a segmenter's.
#pragma once
#include "host/ref.hpp"

namespace segment {

// Adds the words of `f` (a path, or a binary or text file object) to the
// dictionary of the Segmenter `self`, all or, when a line is bad, none.
PyObject* load_userdict(PyObject* self, PyObject* f);

}  // namespace segment
