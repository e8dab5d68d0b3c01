// "Still the one defined here": whether a class is still the one this package
// defined, standing as a fast path needs it (made by object.__new__, storing
// attributes the generic way, its own __init__ the one defined with it, no
// descriptor under the names the path reads or writes directly). Every module
// asks through this type; a yes is kept while the class stands as it was
// (fast_cpython.hpp), and asked again after any change to it or its bases.
//
// A module declares what it relies on once, when it initialises, and asks
// once per call: a class still the one defined here and plain (Defined), a
// step of an instance still the function defined here (OwnMethod).
#pragma once

#include "fast_cpython.hpp"
#include "names.hpp"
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
        no_descriptor,       // nothing along the MRO that runs code when read or stored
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
    // The names the fast path reads or stores itself: 0, or -1 with an
    // exception set past most_names, as a declaration that does not fit
    // fails everywhere in the host.
    int names(PyObject* const* names, int n, Names how) noexcept;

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

// Whether making an instance of `type` is allocation plus __init__ alone: the
// metatype is type itself, no __new__ is overridden and the class is not
// abstract. What Defined::plain_new asks, and direct construction too.
inline bool allocates_plainly(PyTypeObject* type) noexcept {
    return Py_TYPE(type) == &PyType_Type && type->tp_new == PyBaseObject_Type.tp_new &&
           !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT);
}

// Whether `method` is `function` bound to `self`: what reading a method off
// an instance gives while nothing replaced the function.
inline bool is_bound(PyObject* method, PyObject* function, PyObject* self) noexcept {
    return PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == function && PyMethod_GET_SELF(method) == self;
}

// "self.<name> is still the function defined here": a step a module calls
// directly, skipping the method call, while no subclass, instance or change
// to the class replaced it.
class OwnMethod {
public:
    explicit constexpr OwnMethod(const Name& name) noexcept : name_(name) {}
    OwnMethod(const OwnMethod&) = delete;
    OwnMethod& operator=(const OwnMethod&) = delete;

    // While the module initialises: the function the class defines under the
    // name, owned by the module (a Static); the plan only points at it.
    void expect(PyObject* function) noexcept { function_ = function; }

    // self.<name>, read once, into `method`: 1 when it is the function
    // expected bound to `self`, 0 when it is anything else (call `method`
    // then), -1 with an exception set.
    int read(PyObject* self, Ref& method) const noexcept {
        method = Ref::steal(PyObject_GetAttr(self, name_));
        if (!method) return -1;
        return function_ && is_bound(method.get(), function_, self) ? 1 : 0;
    }

private:
    const Name& name_;
    PyObject* function_ = nullptr;
};

// `name` as the MRO of `type` resolves it on the class (borrowed, valid while
// the class is unchanged): 1 found, 0 not found, -1 with an exception set.
// Runs no Python code: class dicts hold str keys.
int lookup_in_mro(PyTypeObject* type, PyObject* name, PyObject*& found) noexcept;

}  // namespace host
