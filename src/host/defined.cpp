/*
 * Decides whether a class still stands as a fast path needs it. The requirements are recorded
 * first, by expect() and names(); check() then compares the class, consults the memo and, on a
 * miss, has ask() test the type's slots, its own dict and the names along its MRO. A remembered
 * yes covers only the requirements it was asked with, so changing the names drops it.
 */
#include "defined.hpp"

#include "names.hpp"

namespace host {
namespace {
Name n_init{"__init__"};

// The dict of `type`, a new reference; static built-in types keep theirs
// elsewhere from 3.12 on.
Ref class_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}
// Whether `found`, met along the MRO, stands in the way of the path.
bool runs_code(PyObject* found, Defined::Names how) noexcept {
    switch (how) {
    case Defined::Names::absent:
        return true;
    case Defined::Names::no_descriptor:
        return Py_TYPE(found)->tp_descr_get || Py_TYPE(found)->tp_descr_set;
    // Left to the last test: a plain function has only tp_descr_get, so it passes, while a
    // property has tp_descr_set and stands in the way.
    case Defined::Names::no_data_descriptor:
        break;
    }
    return Py_TYPE(found)->tp_descr_set != nullptr;
}
}  // namespace

int lookup_in_mro(PyTypeObject* type, PyObject* name, PyObject*& found) noexcept {
    found = nullptr;
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        PyErr_Format(PyExc_TypeError, "type '%.200s' is not ready", type->tp_name);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        Ref dict = class_dict(reinterpret_cast<PyTypeObject*>(base));
        if (!dict || !PyDict_Check(dict.get())) continue;
        PyObject* value = PyDict_GetItemWithError(dict.get(), name);
        if (value) {
            found = value;
            return 1;
        }
        // A null value alone may mean a missing key or a failed lookup; only the latter ends the
        // walk.
        if (PyErr_Occurred()) return -1;
    }
    return 0;
}

void Defined::expect(PyObject* cls, PyObject* init) noexcept { expect(cls, n_init, init); }

int Defined::names(PyObject* const* names, int n, Names how) noexcept {
    if (n < 0 || n > most_names) {
        PyErr_Format(PyExc_SystemError, "guard: too many names (%d, at most %d)", n, most_names);
        return -1;
    }
    how_ = how;
    nnames_ = n;
    // Pointers are copied without taking references, so the names must outlive the guard.
    for (int i = 0; i < nnames_; ++i) names_[i] = names[i];
    memo_.forget();
    return 0;
}

int Defined::check(PyTypeObject* type) noexcept {
    if (cls_ && reinterpret_cast<PyObject*>(type) != cls_) return 0;
    if (memo_.holds(type)) return 1;
    const int answer = ask(type);
    // A no or an error is not kept, so the next call asks again.
    if (answer > 0) memo_.remember(type);
    return answer;
}

int Defined::ask(PyTypeObject* type) noexcept {
    if ((needs_ & plain_new) && !allocates_plainly(type)) return 0;
    if ((needs_ & generic_getattr) && type->tp_getattro != PyObject_GenericGetAttr) return 0;
    if ((needs_ & generic_setattr) && type->tp_setattro != PyObject_GenericSetAttr) return 0;
    if ((needs_ & instance_dict) && type->tp_dictoffset == 0) return 0;
    if (own_value_) {
        Ref dict = class_dict(type);
        PyObject* own = dict ? PyDict_GetItemWithError(dict.get(), own_name_) : nullptr;
        if (!own && PyErr_Occurred()) return -1;
        // Compared by identity in the class's own dict: an inherited __init__ leaves own null and
        // answers 0.
        if (own != own_value_) return 0;
    }
    for (int i = 0; i < nnames_; ++i) {
        PyObject* found = nullptr;
        const int looked = lookup_in_mro(type, names_[i], found);
        if (looked < 0) return -1;
        if (looked && runs_code(found, how_)) return 0;
    }
    return 1;
}

}  // namespace host
