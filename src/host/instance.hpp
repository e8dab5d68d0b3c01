// Attribute stores into ordinary instances, as object.__setattr__ makes them.
#pragma once

#include <Python.h>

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

// setattr(obj, name, value) for an interned name and a value that is not NULL,
// the call the records of the package make by the hundred thousand. One store
// serves one call site, which stores one name.
//
// On CPython 3.11 an instance of a plain class keeps its attributes in a value
// array shared out by the class's key table, and the interpreter's own stores
// go straight to that array. Through the C API each store is a full generic
// attribute assignment instead, several times the cost. A store here remembers,
// for the last class it saw, where its name lives in that array, and writes
// there as the interpreter does while that holds: the class is unchanged since
// (its version tag), nothing on it intercepts the name and the instance has
// no dict of its own yet. Anything else, and every other version of CPython,
// takes the generic call (or the class's own __setattr__, if it has one).
class AttrStore {
public:
    constexpr AttrStore() noexcept = default;
    AttrStore(const AttrStore&) = delete;
    AttrStore& operator=(const AttrStore&) = delete;

    int operator()(PyObject* obj, PyObject* name, PyObject* value) noexcept {
#ifdef QANTO_INLINE_VALUES
        PyTypeObject* type = Py_TYPE(obj);
        if (type == type_ && name == name_ && type->tp_version_tag == version_ &&
            (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
            reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys == keys_) {
            PyDictValues* values = *values_pointer(obj);
            if (values && !*dict_pointer(obj)) {
                PyObject* old = values->values[index_];
                values->values[index_] = Py_NewRef(value);
                if (!old) {
                    _PyDictValues_AddToInsertionOrder(values, index_);
                } else {
                    Py_DECREF(old);
                }
                return 0;
            }
        }
        return store_generic(obj, name, value);
#else
        if (Py_TYPE(obj)->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(obj, name, value);
        return PyObject_GenericSetAttr(obj, name, value);
#endif
    }

private:
#ifdef QANTO_INLINE_VALUES
    int store_generic(PyObject* obj, PyObject* name, PyObject* value) noexcept;
    void learn(PyTypeObject* type, PyObject* name) noexcept;

    // The class and name the stores go direct for, and the ones last looked at.
    PyTypeObject* type_ = nullptr;
    PyObject* name_ = nullptr;
    unsigned int version_ = 0;  // never a valid tag
    PyTypeObject* seen_type_ = nullptr;
    PyObject* seen_name_ = nullptr;
    unsigned int seen_version_ = 0;
    PyDictKeysObject* keys_ = nullptr;
    Py_ssize_t index_ = 0;
#endif
};

// The attributes of `obj`, in the order they were set, read without making
// its __dict__: on 3.11 reading __dict__ makes a dict the instance then keeps,
// and attribute access to it is slower from then on. From the instance's own
// storage, or from its dict when it has one already. Fills `names` and
// `values` (borrowed, valid until Python code runs) and returns how many there
// are; -1 when they are more than `most`, laid out otherwise, or the
// interpreter is another version: read __dict__ then.
Py_ssize_t own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most) noexcept;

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

}  // namespace host
