// Ordinary classes, made through the metatype as a class statement makes them.
#pragma once

#include "function.hpp"

#include <vector>

namespace host {

class ClassBuilder {
public:
    ClassBuilder(PyObject* module, const char* name) noexcept : module_(module), name_(name) {}

    ClassBuilder& base(PyObject* cls);
    ClassBuilder& doc(const char* text);
    // Namespace entries, in the order a class body would bind them.
    ClassBuilder& attr(const char* name, Ref value);
    ClassBuilder& method(Def& def);
    ClassBuilder& classmethod(Def& def);

    // metaclass(name, bases, namespace), the namespace coming from the
    // metaclass's __prepare__ (so an Enum base gets its own namespace type).
    Ref build();

private:
    struct Entry {
        const char* name;
        Ref value;
    };
    PyObject* module_;
    const char* name_;
    const char* doc_ = nullptr;
    bool failed_ = false;
    std::vector<PyObject*> bases_;  // borrowed: the caller keeps them alive
    std::vector<Entry> entries_;
};

// Whether `obj` is of an exact type whose values cannot change, so that a deep
// copy may share it.
inline bool immutable(PyObject* obj) noexcept {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           PyFloat_CheckExact(obj) || PyBytes_CheckExact(obj) || PyComplex_CheckExact(obj);
}

// Creates an instance of `cls` without running __init__, as cls.__new__(cls).
Ref new_instance(PyObject* cls) noexcept;

// cls(*args, **kwargs) with vectorcall arguments. For a plain class whose
// __init__ is a host function the instance is allocated and initialised
// directly, without type.__call__ packing the arguments into a tuple and a
// dict; anything else is called the ordinary way, so the result is the same.
Ref construct(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Lets calls of `cls` itself (from Python too) take that direct way. Each call
// checks that the class's own __init__ is still a host function and that
// nothing else would change how an instance is made; otherwise the call goes
// through type.__call__ as for any class.
void use_direct_construction(PyObject* cls) noexcept;

// The entry use_direct_construction() installs; the core module publishes
// its own so that all modules share one.
vectorcallfunc direct_construction_entry() noexcept;

}  // namespace host
