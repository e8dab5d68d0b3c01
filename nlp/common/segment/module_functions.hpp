// The native module's functions and its default segmenter.
#pragma once
#include "host/ref.hpp"

namespace segment {

// The module's default segmenter (the one the package's cut and add_word
// use, jieba's dt's), made on first use; empty with an exception set.
host::Ref shared_segmenter(PyObject* module);

// Adds _lower and the _default_segmenter slot the package fills to the module
// being initialised; -1 with an exception set.
int add_module_functions(PyObject* module);

}  // namespace segment
