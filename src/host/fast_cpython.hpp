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

#ifdef QANTO_FAST_PATHS
// Whether `type` carries a tag that still stands. Up to 3.12 the interpreter
// marks such a tag with a flag; from 3.13 on it sets no flag, and a tag that
// stands is simply one that is not 0 (a change to the class resets it to 0).
inline bool has_valid_tag(PyTypeObject* type) noexcept {
    if (!fast_paths()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}
#endif

// One class found to hold something (a guard's requirements, the layout a
// store learnt), kept with its version tag.
class TagMemo {
public:
    constexpr TagMemo() noexcept = default;

    // Whether `type` is the class remembered and has not changed since.
    bool holds([[maybe_unused]] PyTypeObject* type) const noexcept {
#ifdef QANTO_FAST_PATHS
        return fast_paths() && type == type_ && tag_ != 0 && type->tp_version_tag == tag_ && has_valid_tag(type);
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
