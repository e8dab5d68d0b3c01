// class Keywords: jieba.analyse's keyword extraction (extract_tags, textrank)
// over a Segmenter's words and tags.
#pragma once
#include "host/ref.hpp"

namespace segment {

// Adds the class to the module being initialised; -1 with an exception set.
int add_keywords_class(PyObject* module);

}  // namespace segment
