// jieba's model tables, read from the installed jieba package.
#pragma once
#include "segment/models.hpp"

#include "host/ref.hpp"

#include <memory>

namespace segment {

// Where jieba is installed, found on sys.path without importing it (never
// through an alias of the name); empty with an exception set on failure.
host::Ref find_jieba_directory(PyObject* importlib_util);

// The models of the jieba package at `directory`; nullptr with an exception set on failure.
std::shared_ptr<const Models> load_models(PyObject* importlib_util, PyObject* directory);

}  // namespace segment
