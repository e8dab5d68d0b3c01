// str.lower() of a word, without the interpreter: the stop words compare
// words lowered as jieba lowers them.
#pragma once
#include "segment/chars.hpp"

namespace segment {

// str.lower() of word, exactly as the interpreter the package was built for
// lowers it: the full case mapping, and Greek capital sigma final or not by
// its neighbours. Reads static tables only, so no interpreter lock is needed.
void lower_into(const Char* word, size_t length, Text& out);

}  // namespace segment
