// "Still the one defined here": whether a class is still the one this package
// defined, standing as a fast path needs it (made by object.__new__, storing
// attributes the generic way, its own __init__ the one defined with it, no
// descriptor under the names the path reads or writes directly). Every module
// asks through this type; a yes is kept while the class stands as it was
// (fast_cpython.hpp), and asked again after any change to it or its bases.
#pragma once

#include "fast_cpython.hpp"
#include "ref.hpp"

namespace host {

class Defined {
public:
    // What the class must be besides the one expected.
    enum Need : unsigned {
        plain_new = 1,        // made by object.__new__ under the metatype type, and not abstract
        generic_getattr = 2,  // reads attributes the generic way
        generic_setattr = 4,  // stores them the generic way
        instance_dict = 8,    // its instances have a __dict__
    };
    // How the class may hold the names given with names().
    enum class Names : unsigned char {
        no_data_descriptor,  // nothing along the MRO that would take a read or a store
        absent,              // nothing along the MRO at all
    };
    static constexpr int most_names = 12;

    explicit constexpr Defined(unsigned needs = 0) noexcept : needs_(needs) {}
    Defined(const Defined&) = delete;
    Defined& operator=(const Defined&) = delete;

    // While the module initialises: the class itself (nullptr: any class that
    // meets the rest) and the __init__ its own dict must hold (nullptr: any).
    // Both are owned by the module (Statics); the guard only points at them.
    void expect(PyObject* cls, PyObject* init = nullptr) noexcept;
    // The same for another attribute of the class's own dict than __init__.
    void expect(PyObject* cls, PyObject* name, PyObject* value) noexcept {
        cls_ = cls;
        own_name_ = name;
        own_value_ = value;
        memo_.forget();
    }
    // The names the fast path reads or stores itself; at most most_names.
    void names(PyObject* const* names, int n, Names how) noexcept;

    // 1 when `type` is the class expected and still stands as required, 0
    // when not, -1 with an exception set when asking failed.
    int check(PyTypeObject* type) noexcept;
    int check(PyObject* cls) noexcept {
        return PyType_Check(cls) ? check(reinterpret_cast<PyTypeObject*>(cls)) : 0;
    }

private:
    int ask(PyTypeObject* type) noexcept;

    unsigned needs_;
    Names how_ = Names::no_data_descriptor;
    int nnames_ = 0;
    PyObject* names_[most_names] = {};
    PyObject* cls_ = nullptr;
    PyObject* own_name_ = nullptr;
    PyObject* own_value_ = nullptr;
    TagMemo memo_;
};

// `name` as the MRO of `type` resolves it on the class (borrowed, valid while
// the class is unchanged): 1 found, 0 not found, -1 with an exception set.
// Runs no Python code: class dicts hold str keys.
int lookup_in_mro(PyTypeObject* type, PyObject* name, PyObject*& found) noexcept;

}  // namespace host
