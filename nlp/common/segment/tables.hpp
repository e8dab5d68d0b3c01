// Reading jieba's model tables from the installed package, into the plain
// tables the models are built from.
#pragma once
#include "segment/model_tables.hpp"

#include "host/ref.hpp"

#include <string>
#include <vector>

namespace segment {

// Where jieba is installed, found on sys.path without importing it (never
// through an alias of the name); empty with an exception set on failure.
host::Ref find_jieba_directory(PyObject* importlib_util);

// The character model's tables of the jieba package at `directory`, and the
// tag names of its tagging model's states (which number every lexicon's
// tags); -1 with an exception set on failure.
int read_char_tables(PyObject* importlib_util, PyObject* directory, CharTables& tables,
                     std::vector<std::string>& tag_names);
// The tagging model's tables; -1 with an exception set on failure.
int read_tag_tables(PyObject* importlib_util, PyObject* directory, TagTables& tables);

}  // namespace segment
