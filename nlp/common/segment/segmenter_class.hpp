// class Segmenter.
#pragma once
#include "host/function.hpp"

namespace segment {

// The class for `module`; its __init__ is `loader`, the module's load of a
// dictionary (module.cpp), as the module keeps the tables it needs.
host::Ref segmenter_class(PyObject* module, host::Impl loader);

}  // namespace segment
