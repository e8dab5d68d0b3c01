// The attributes of ordinary instances, stored, read and compared where CPython
// 3.11 keeps them rather than through a generic call or a made __dict__.
#pragma once

#include <Python.h>

#include "fast_cpython311.hpp"
#include "ref.hpp"

namespace host {

// setattr(obj, name, value) for an interned name and a value that is not NULL,
// the call the records of the package make by the hundred thousand. One store
// serves one call site, which stores one name.
//
// Through the C API each store is a full generic attribute assignment, where
// the interpreter's own stores on 3.11 go straight to the instance's value
// array: with the fast paths on, a store here does that too while its slot
// holds (fast_cpython311.hpp). Anything else takes the generic call (or the
// class's own __setattr__, if it has one).
class AttrStore {
public:
    int operator()(PyObject* obj, PyObject* name, PyObject* value) noexcept {
        if (slot_.store(obj, name, value)) return 0;
        if (Py_TYPE(obj)->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(obj, name, value);
        if (PyObject_GenericSetAttr(obj, name, value) < 0) return -1;
        slot_.learn(Py_TYPE(obj), name);
        return 0;
    }

private:
    cpython311::ValueSlot slot_;
};

// Whether the stores above go straight to instances' value arrays (3.11 with
// the fast paths on): nothing the C API offers stores faster then.
inline bool stores_direct() noexcept { return cpython311::serves(); }

// getattr(obj, name) for an interned name: a new reference, or nullptr with an
// exception set. One load serves one call site, which reads one name. With
// the fast paths on 3.11, read straight from the instance's value array while
// its slot holds, the class reads attributes the generic way and the instance
// has the value; anything else takes the generic call.
class AttrLoad {
public:
    PyObject* operator()(PyObject* obj, PyObject* name) noexcept {
        if (!fast_paths()) return PyObject_GetAttr(obj, name);
        if (PyObject* value = slot_.load(obj, name)) return value;
        PyObject* value = PyObject_GetAttr(obj, name);
        if (value && Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) slot_.learn(Py_TYPE(obj), name);
        return value;
    }

private:
    cpython311::ValueSlot slot_;
};

// The attributes of `obj`, in the order they were set, read without making
// its __dict__: on 3.11 reading __dict__ makes a dict the instance then keeps,
// and attribute access to it is slower from then on. From the instance's own
// storage, or from its dict when it has one already: `count` of them in
// `names` and `values` (borrowed, valid until Python code runs). 0 when they
// are more than `most`, laid out otherwise, or the fast paths do not serve
// this interpreter: read __dict__ then. Cannot fail.
int own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept;

// The items of an exact dict in iteration order: up to `most` keys and values,
// borrowed and valid until Python code runs, `count` of them. 0 when there
// are more. With the fast paths on 3.11 read straight from the dict's table,
// a few instructions an item where PyDict_Next costs tens. Cannot fail.
int dict_items(PyObject* dict, PyObject** keys, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept;

// dict[names[i]] for each of `n` interned names at once, answered from one
// walk over an exact dict whose keys are all exact str, as records and service
// answers are: found[i] is the value (borrowed) or nullptr when the key is
// absent. 0 when the dict is not of that kind or has more than 16 items: look
// the keys up one by one then. No Python code runs either way; cannot fail.
int find_str_keys(PyObject* dict, const PyObject* const* names, int n, PyObject** found) noexcept;

// a.__dict__ == b.__dict__, or NotImplemented when `b` has no __dict__: how
// the records compare. With the fast paths on 3.11, where both are ordinary
// instances whose attributes were set in the same order and hold values of
// the built-in immutable types, neither dict is made: the values are compared
// pair by pair, as the dicts would compare them.
PyObject* compare_attribute_dicts(PyObject* a, PyObject* b) noexcept;

// Sets the values of `dict` to `values`, in place: `dict` is a fresh copy of a
// template no other code has seen, whose keys are `keys` in that order (the
// template keeps the values replaced). 0, with nothing changed, when the
// dict is not laid out so or the fast paths are off: set them one by one
// then. Cannot fail.
int fill_values(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept;

// The JSON form of `obj` from its own storage, without making its __dict__:
// into `json`, a copy of `json_template` (see below) with the values of
// `obj`, when it holds exactly the attributes `names`, in that order. 1 when
// `obj` was read so: `json` is left empty when it holds other attributes. 0
// when it cannot be read so (read __dict__ then); -1 with an exception set
// when the copy fails.
int json_from_own_attributes(PyObject* obj, PyObject* json_template, PyObject* const* names, int n,
                             Ref& json) noexcept;

// A template for the JSON forms of records: `names`, in that order, each
// mapped to None. With the fast paths on 3.11 its copies share one key table
// and hold only a value array sized to the keys, as the copy of an instance's
// dict does, which makes them less than half the size of a dict built key by
// key and quicker to copy. Otherwise, or if such a dict cannot be had, a
// plain dict.
Ref json_template(PyObject* const* names, int n) noexcept;

// Readies a class that has made no instance yet for instances that hold
// exactly `names`, set in that order. On 3.11 every instance's value array
// is sized to the keys its class has seen plus some room for more, one slot
// at the least; after this (with the fast paths on), to the keys alone. For a
// record of three attributes that is a value array of 32 bytes instead of 48.
// The instances behave as before, one given another attribute as well
// included. 1 when done; 0 for another interpreter, with the fast paths off,
// or for a class made otherwise; -1 with an exception set when making an
// instance fails.
int fit_instances(PyObject* cls, PyObject* const* names, int n) noexcept;

}  // namespace host
