// Letting other threads run while a module works in plain C++.
#pragma once

#include "ref.hpp"

namespace host {

// Releases the interpreter lock for the life of the guard and takes it back
// when the guard goes, on every path (a C++ exception leaving the scope too).
//
// The rule while it is released: no Python object is touched at all, not even
// to read or change a reference count, and no C API function is called that
// needs the lock. Whatever the work needs is read into C++ values before the
// guard is made, and the Python results are built after it is gone. An object
// the work depends on indirectly (a capsule owning C++ data) is held by a Ref
// taken before, so that no other thread can free it meanwhile.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace host
