// The attributes of ordinary instances, stored, read and compared where CPython
// 3.11 keeps them rather than through a generic call or a made __dict__.
#pragma once

#include <Python.h>

#include "ref.hpp"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define QANTO_INLINE_VALUES 1
#define Py_BUILD_CORE 1
#include "internal/pycore_dict.h"
#undef Py_BUILD_CORE
#endif

namespace host {

#ifdef QANTO_INLINE_VALUES
// Where 3.11 keeps an instance's value array and its materialised dict, just
// before the object header.
inline PyDictValues** values_pointer(PyObject* obj) noexcept { return reinterpret_cast<PyDictValues**>(obj) - 4; }
inline PyObject** dict_pointer(PyObject* obj) noexcept { return reinterpret_cast<PyObject**>(obj) - 3; }
#endif

#ifdef QANTO_INLINE_VALUES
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

protected:
    // The value array of `obj` when this slot holds for it and `name`.
    PyDictValues* values_of(PyObject* obj, PyObject* name) const noexcept {
        PyTypeObject* type = Py_TYPE(obj);
        if (type != type_ || name != name_ || type->tp_version_tag != version_ ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
            reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys != keys_)
            return nullptr;
        return *values_pointer(obj);
    }
    // Learns from an instance of `type` the generic way just handled,
    // unless this slot has looked at the same class and name already.
    void learn(PyTypeObject* type, PyObject* name) noexcept;

    Py_ssize_t index_ = 0;

private:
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
};
#endif

// setattr(obj, name, value) for an interned name and a value that is not NULL,
// the call the records of the package make by the hundred thousand. One store
// serves one call site, which stores one name.
//
// On CPython 3.11 an instance of a plain class keeps its attributes in a value
// array shared out by the class's key table, and the interpreter's own stores
// go straight to that array. Through the C API each store is a full generic
// attribute assignment instead, several times the cost. A store here writes
// there as the interpreter does while its slot holds and the instance has no
// dict of its own yet. Anything else, and every other version of CPython,
// takes the generic call (or the class's own __setattr__, if it has one).
class AttrStore : private ValueSlot {
public:
    int operator()(PyObject* obj, PyObject* name, PyObject* value) noexcept {
#ifdef QANTO_INLINE_VALUES
        if (PyDictValues* values = values_of(obj, name)) {
            PyObject* old = values->values[index_];
            values->values[index_] = Py_NewRef(value);
            if (!old) {
                _PyDictValues_AddToInsertionOrder(values, index_);
            } else {
                Py_DECREF(old);
            }
            return 0;
        }
        if (Py_TYPE(obj)->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(obj, name, value);
        if (PyObject_GenericSetAttr(obj, name, value) < 0) return -1;
        learn(Py_TYPE(obj), name);
        return 0;
#else
        if (Py_TYPE(obj)->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(obj, name, value);
        return PyObject_GenericSetAttr(obj, name, value);
#endif
    }
};

// getattr(obj, name) for an interned name: a new reference, or nullptr with an
// exception set. One load serves one call site, which reads one name. On 3.11
// read straight from the instance's value array while its slot holds, the
// class reads attributes the generic way and the instance has the value;
// anything else takes the generic call.
class AttrLoad : private ValueSlot {
public:
    PyObject* operator()(PyObject* obj, PyObject* name) noexcept {
#ifdef QANTO_INLINE_VALUES
        if (PyDictValues* values = values_of(obj, name))
            if (PyObject* value = values->values[index_]) return Py_NewRef(value);
        PyObject* value = PyObject_GetAttr(obj, name);
        if (value && Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) learn(Py_TYPE(obj), name);
        return value;
#else
        return PyObject_GetAttr(obj, name);
#endif
    }
};

// Whether own_attributes() can answer at all on this interpreter: elsewhere it
// always returns -1, and a caller need not prepare for it.
#ifdef QANTO_INLINE_VALUES
inline constexpr bool reads_own_attributes = true;
#else
inline constexpr bool reads_own_attributes = false;
#endif

// The attributes of `obj`, in the order they were set, read without making
// its __dict__: on 3.11 reading __dict__ makes a dict the instance then keeps,
// and attribute access to it is slower from then on. From the instance's own
// storage, or from its dict when it has one already. Fills `names` and
// `values` (borrowed, valid until Python code runs) and returns how many there
// are; -1 when they are more than `most`, laid out otherwise, or the
// interpreter is another version: read __dict__ then.
Py_ssize_t own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most) noexcept;

// The items of an exact dict in iteration order: up to `most` keys and values,
// borrowed and valid until Python code runs. The count, or -1 when there are
// more. On 3.11 read straight from the dict's table, a few instructions an
// item where PyDict_Next costs tens.
Py_ssize_t dict_items(PyObject* dict, PyObject** keys, PyObject** values, Py_ssize_t most) noexcept;

// dict[names[i]] for each of `n` interned names at once, answered from one
// walk over an exact dict whose keys are all exact str, as records and service
// answers are: found[i] is the value (borrowed) or nullptr when the key is
// absent. False when the dict is not of that kind or has more than 16 items:
// look the keys up one by one then. No Python code runs either way.
bool find_str_keys(PyObject* dict, const PyObject* const* names, int n, PyObject** found) noexcept;

// a.__dict__ == b.__dict__, or NotImplemented when `b` has no __dict__: how
// the records compare. Where both are ordinary instances whose attributes
// were set in the same order and hold values of the built-in immutable types,
// neither dict is made: the values are compared pair by pair, as the dicts
// would compare them.
PyObject* compare_attribute_dicts(PyObject* a, PyObject* b) noexcept;

// Sets the values of `dict` to `values`, in place: `dict` is a fresh copy of a
// template no other code has seen, whose keys are `keys` in that order (the
// template keeps the values replaced). False, with nothing changed, when the
// dict is not laid out so: set them one by one then.
bool fill_values(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept;

// The JSON form of `obj` from its own storage, without making its __dict__: a
// copy of `json_template` (see below) with the values of `obj`, which holds
// exactly the attributes `names`, in that order. Otherwise empty, with
// `answered` telling whether `obj` was read and found to hold other
// attributes (false: it could not be read so); empty with an exception set
// when the copy fails.
Ref json_from_own_attributes(PyObject* obj, PyObject* json_template, PyObject* const* names, int n,
                             bool& answered) noexcept;

// A template for the JSON forms of records: `names`, in that order, each
// mapped to None. On 3.11 its copies share one key table and hold only a
// value array sized to the keys, as the copy of an instance's dict does,
// which makes them less than half the size of a dict built key by key and
// quicker to copy. Elsewhere, or if such a dict cannot be had, a plain dict.
Ref json_template(PyObject* const* names, int n) noexcept;

// Readies a class that has made no instance yet for instances that hold
// exactly `names`, set in that order. On 3.11 every instance's value array
// is sized to the keys its class has seen plus some room for more, one slot
// at the least; after this, to the keys alone. For a record of three
// attributes that is a value array of 32 bytes instead of 48. The instances
// behave as before, one given another attribute as well included. Elsewhere,
// or for a class made otherwise, nothing is done. -1 with an exception set
// when making an instance fails.
int fit_instances(PyObject* cls, PyObject* const* names, int n) noexcept;

}  // namespace host
