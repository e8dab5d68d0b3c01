// Fast paths for CPython of every version: a class's version tag. The
// interpreter gives a class a new tag whenever the class or one of its bases
// changes, and never gives a tag twice, so what was found true of a class
// stays true while its tag stands. The tag is a field of the type object,
// below the public C API; with the fast paths off (fast_paths.hpp) nothing is
// kept and every question is asked again.
#pragma once

#include <Python.h>

#include "fast_paths.hpp"

namespace host {

// One class found to hold something (a guard's requirements, the layout a
// store learnt), kept with its version tag.
class TagMemo {
public:
    constexpr TagMemo() noexcept = default;

    // Whether `type` is the class remembered and has not changed since.
    bool holds([[maybe_unused]] PyTypeObject* type) const noexcept {
#ifdef QANTO_FAST_PATHS
        return fast_paths() && type == type_ && tag_ != 0 && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
               type->tp_version_tag == tag_;
#else
        return false;
#endif
    }
    // Remembers `type` as it stands now; a class that cannot have a tag is
    // not remembered.
    void remember(PyTypeObject* type) noexcept;
    void forget() noexcept {
        type_ = nullptr;
        tag_ = 0;
    }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;  // never a valid tag
};

}  // namespace host
