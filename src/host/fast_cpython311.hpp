// Fast paths for CPython 3.11 only: an ordinary instance keeps its attributes
// in a value array before its header, shared out by its class's key table,
// with the order they were set in just before the array; a dict made from
// such a table shares it. Reading and writing there directly is what the
// interpreter's own attribute access does, and through the C API each such
// access is otherwise a full generic call or a materialised __dict__.
//
// Only instance.cpp, instance.hpp and dicts.hpp call into this file. Every function
// here answers as the package's error convention says (errors.hpp): 1 done,
// 0 does not apply (then take the generic way), -1 error with an exception
// set. Each one asks the switch (fast_paths.hpp) itself, first thing, and
// says "does not apply" when the fast paths are off; built for another
// interpreter, or with them compiled out, it says so at once.
#pragma once

#include <Python.h>

#include "fast_paths.hpp"
#include "ref.hpp"

#if defined(QANTO_FAST_PATHS) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define QANTO_FAST_CPYTHON311 1
#define Py_BUILD_CORE 1
#include "internal/pycore_dict.h"
#undef Py_BUILD_CORE
#endif

namespace host::cpython311 {

// Whether anything here can apply: built for 3.11 with the fast paths on.
inline bool serves() noexcept {
#ifdef QANTO_FAST_CPYTHON311
    return fast_paths();
#else
    return false;
#endif
}

#ifdef QANTO_FAST_CPYTHON311
// Where 3.11 keeps an instance's value array and its materialised dict, just
// before the object header: addresses only, read by the functions below once
// they have asked the switch.
inline PyDictValues** values_pointer(PyObject* obj) noexcept { return reinterpret_cast<PyDictValues**>(obj) - 4; }
inline PyObject** dict_pointer(PyObject* obj) noexcept { return reinterpret_cast<PyObject**>(obj) - 3; }

// Where one name of one class lives in its instances' value arrays, learnt
// from an instance and trusted while the class keeps the version tag it had
// then (any change to the class or its bases gives it a new one). Learnt only
// for a name the class and its bases do not define at all, as CPython's own
// specialised attribute access requires.
class ValueSlot {
public:
    constexpr ValueSlot() noexcept = default;
    ValueSlot(const ValueSlot&) = delete;
    ValueSlot& operator=(const ValueSlot&) = delete;

    // obj.name = value in the value array: 1, or 0 when this slot does not
    // hold for `obj` (store the generic way, then learn()). Cannot fail.
    int store(PyObject* obj, PyObject* name, PyObject* value) noexcept {
        if (!fast_paths()) return 0;
        PyDictValues* values = values_of(obj, name);
        if (!values) return 0;
        PyObject* old = values->values[index_];
        values->values[index_] = Py_NewRef(value);
        if (!old) {
            _PyDictValues_AddToInsertionOrder(values, index_);
        } else {
            Py_DECREF(old);
        }
        return 1;
    }
    // obj.name from the value array, a new reference; nullptr when this slot
    // does not hold or the instance lacks the value (load the generic way,
    // then learn()). Cannot fail.
    PyObject* load(PyObject* obj, PyObject* name) const noexcept {
        if (!fast_paths()) return nullptr;
        if (PyDictValues* values = values_of(obj, name))
            if (PyObject* value = values->values[index_]) return Py_NewRef(value);
        return nullptr;
    }
    // Learns from an instance of `type` the generic way just handled,
    // unless this slot has looked at the same class and name already.
    void learn(PyTypeObject* type, PyObject* name) noexcept;

private:
    // The value array of `obj` when this slot holds for it and `name`.
    PyDictValues* values_of(PyObject* obj, PyObject* name) const noexcept {
        if (!fast_paths()) return nullptr;
        PyTypeObject* type = Py_TYPE(obj);
        if (type != type_ || name != name_ || type->tp_version_tag != version_ ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
            reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys != keys_)
            return nullptr;
        return *values_pointer(obj);
    }

    Py_ssize_t index_ = 0;
    PyTypeObject* type_ = nullptr;
    PyObject* name_ = nullptr;
    unsigned int version_ = 0;  // never a valid tag
    PyDictKeysObject* keys_ = nullptr;
    PyTypeObject* seen_type_ = nullptr;
    PyObject* seen_name_ = nullptr;
    unsigned int seen_version_ = 0;
};
#else
class ValueSlot {
public:
    constexpr ValueSlot() noexcept = default;
    ValueSlot(const ValueSlot&) = delete;
    ValueSlot& operator=(const ValueSlot&) = delete;
    int store(PyObject*, PyObject*, PyObject*) noexcept { return 0; }
    PyObject* load(PyObject*, PyObject*) const noexcept { return nullptr; }
    void learn(PyTypeObject*, PyObject*) noexcept {}
};
#endif

// Where in the index of `dict`, an exact dict, a key of this hash is looked
// for first, for the caller to prefetch (a prefetch changes nothing and
// cannot fault); nullptr when the fast paths are off. (Given back rather
// than prefetched here: GCC finds a void function that only prefetches
// "pure", and drops the calls.)
inline const void* first_slot([[maybe_unused]] PyObject* dict, [[maybe_unused]] Py_hash_t hash) noexcept {
#ifdef QANTO_FAST_CPYTHON311
    if (!fast_paths()) return nullptr;
    const PyDictKeysObject* keys = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    const size_t slot = static_cast<size_t>(hash) & static_cast<size_t>(DK_SIZE(keys) - 1);
    const int index_width = keys->dk_log2_index_bytes - keys->dk_log2_size;  // log2 of the bytes of one index
    return keys->dk_indices + (slot << index_width);
#else
    return nullptr;
#endif
}

// The attributes of `obj` in the order they were set, from its value array
// or its dict when it has one, without making its __dict__: `count` of them
// in `names` and `values` (borrowed, valid until Python code runs). 0 when
// they are more than `most` or laid out otherwise. Cannot fail.
int own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept;

// The items of an exact dict in iteration order, read from its table: 0 when
// there are more than `most`. Cannot fail.
int dict_items(PyObject* dict, PyObject** keys, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept;

// Sets the values of `dict`, a fresh copy of a template whose keys are `keys`
// in that order, in place: 0, with nothing changed, when it is not laid out
// so. Cannot fail.
int fill_values(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept;

// A template whose copies share one key table and hold only a value array
// sized to `names`: 0 when no such dict can be had (any error on the way is
// dropped: a plain dict serves as well).
int json_template(PyObject* const* names, int n, Ref& made) noexcept;

// Sizes the value arrays of a class that has made no instance yet to `names`
// (see instance.hpp): 0 for a class made otherwise.
int fit_instances(PyObject* cls, PyObject* const* names, int n) noexcept;

// a.__dict__ == b.__dict__ read pair by pair from the instances' own storage,
// into `result` (a new reference): 0 when they are not laid out so or a value
// might run code of its own on comparison.
int compare_attributes(PyObject* a, PyObject* b, Ref& result) noexcept;

}  // namespace host::cpython311
