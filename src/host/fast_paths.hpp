// The switch over the fast paths: the code that reads structures private to
// one version of CPython (instance value arrays, key tables, insertion-order
// bytes) or the version tags of dicts and types. That code lives in files of
// its own named for the interpreter it serves (fast_cpython*.hpp, .cpp); every
// other file reaches it through a function that answers "does not apply"
// when it is off. Each fast path gives exactly the answer of the generic one:
// only the cost differs, so the suite passes either way.
//
// Compiled in unless the package is built with -Dfast_paths=false. Compiled
// in, they are on unless the environment variable QANTO_NO_FAST_PATHS holds
// anything but "" or "0" when the core module is first imported; the core
// reads it once and every module takes its answer (core.hpp).
// qanto.nlp.common._host.FAST_PATHS tells which it is.
#pragma once

namespace host {

#ifdef QANTO_FAST_PATHS
namespace detail {
extern bool fast_paths_on;  // this library's copy of the core's answer
}
inline bool fast_paths() noexcept { return detail::fast_paths_on; }
#else
constexpr bool fast_paths() noexcept { return false; }
#endif

}  // namespace host
