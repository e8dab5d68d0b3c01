// Whether a dict has changed since an answer was worked out from it, for the
// modules: the version tags themselves are read behind the switch over the
// fast paths (fast_paths.hpp), in the files of the interpreters that keep them.
#pragma once

#include <Python.h>

#include <cstdint>

#include "fast_cpython_pre312.hpp"

namespace host {

// The version tag of `dict`, an exact dict, into `version`: 1, or 0 when the
// interpreter keeps none (3.12 on) or the fast paths are off; then nothing
// worked out from the dict may be kept. The interpreter renews the tag on
// every change and never gives two dicts the same one. Cannot fail.
inline int dict_version(PyObject* dict, uint64_t& version) noexcept {
    return cpython_pre312::dict_version(dict, version);
}

}  // namespace host
