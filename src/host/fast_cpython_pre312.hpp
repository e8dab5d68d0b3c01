// Fast paths for CPython before 3.12: a dict's version tag (PEP 509), which
// the interpreter renews on every change to the dict and never gives two
// dicts, so an answer worked out from a dict holds while its tag stands. The
// tag is a field of the dict object, below the public C API, and is gone
// from 3.12 on; there, and with the fast paths off (fast_paths.hpp), nothing
// is kept and every question is asked again.
#pragma once

#include <Python.h>

#include <cstdint>

#include "fast_paths.hpp"

#if defined(QANTO_FAST_PATHS) && PY_VERSION_HEX < 0x030C0000
#define QANTO_FAST_CPYTHON_DICT_VERSIONS 1
#endif

namespace host::cpython_pre312 {

// The version tag of `dict`, an exact dict, into `version`: 1, or 0 when
// there is none to read. Cannot fail.
inline int dict_version([[maybe_unused]] PyObject* dict, [[maybe_unused]] uint64_t& version) noexcept {
#ifdef QANTO_FAST_CPYTHON_DICT_VERSIONS
    if (!fast_paths()) return 0;
    version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    return 1;
#else
    return 0;
#endif
}

}  // namespace host::cpython_pre312
