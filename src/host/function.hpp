// A native function object that behaves like a Python function: it has the
// usual dunder attributes, binds as a method, works under classmethod, is
// called through vectorcall and reports its signature to inspect.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <vector>

namespace host {

struct Function;

// The body of a function: receives every parameter, positional or keyword,
// already matched and type-checked, as borrowed references in parameter order.
using Impl = PyObject* (*)(Function& fn, PyObject* const* argv);

// How an __init__ makes a whole instance of a plain class at once, for calls
// of the class that reach it directly (classes.hpp): receives the call's
// arguments as vectorcall gives them, binds them and makes the instance, as
// object.__new__ then this __init__ would. 1 with the instance in `made`, 0
// when it does not apply (allocate and call the __init__ then), -1 with an
// exception set.
using MakeImpl = int (*)(Function& init, PyTypeObject* type, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames, Ref& made);

// What a parameter accepts.
struct Check {
    enum Kind : unsigned char { Any, Exact, ListOrSet };
    Kind kind = Any;
    PyTypeObject* type = nullptr;
};
inline Check any() noexcept { return {}; }
// Exactly this type: subclasses refused, None refused unless the default is None.
inline Check exact(PyTypeObject& type) noexcept { return {Check::Exact, &type}; }
// Exactly a list or exactly a set (membership is all that is used).
inline Check list_or_set() noexcept { return {Check::ListOrSet, &PyList_Type}; }

constexpr int max_params = 12;

struct Param {
    PyObject* name;  // interned
    Check check;
    bool none_default;  // None passes the check when it is the declared default
};

// The layout is shared by every module of the package (the type lives once, in
// the core module): change it only together with core.hpp's abi number.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    const char* c_name;  // for argument errors, as the function was defined
    int nparams;
    unsigned int checked;  // bit i set when parameter i has a type check
    Param params[max_params];
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;  // tuple or nullptr
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    PyObject* dict;
    PyObject* code;  // built on first use
    PyObject* weakrefs;
    PyObject* module_object;  // the defining module: its state lives as long as the function
    void* data;               // for the module's own use
    MakeImpl make;            // for an __init__ that makes its instances itself, or nullptr
};

// Whether `obj` is a host function (of any module of the package).
bool is_function(PyObject* obj) noexcept;

// The function type, made once per interpreter by the core module.
Ref make_function_type() noexcept;
// The vectorcall entry of every host function.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Describes a function; make() builds the object.
class Def {
public:
    Def(const char* name, Impl impl) noexcept : name_(name), impl_(impl) {}

    Def& doc(const char* text);
    // A required parameter.
    Def& arg(const char* name, Check check = any(), const char* annotation = nullptr);
    // A parameter with a default (the Ref may be empty when building it failed).
    Def& opt(const char* name, Ref default_value, Check check = any(),
             const char* annotation = nullptr);
    Def& returns(const char* annotation);
    Def& data(void* ptr);
    // For an __init__: how it makes an instance at once (see MakeImpl).
    Def& makes(MakeImpl make);

    // Builds the function for `module`; `owner` is the class name for
    // __qualname__, or nullptr for a module-level function.
    Ref make(PyObject* module, const char* owner = nullptr);

    const char* name() const noexcept { return name_; }

private:
    struct Declared {
        const char* name;
        Check check;
        const char* annotation;
        bool has_default;
        Ref default_value;
    };
    const char* name_;
    Impl impl_;
    const char* doc_ = nullptr;
    const char* returns_ = nullptr;
    void* data_ = nullptr;
    MakeImpl make_ = nullptr;
    bool failed_ = false;
    std::vector<Declared> declared_;
};

// Binds a call's arguments to the parameters of `fn` as a call of it would,
// the first `bound` parameters being bound already (an instance being made is
// `self`): args[0..nargs) are the next positional ones, then the values of
// `kwnames`. Into argv[bound..fn.nparams): borrowed from the call and from
// `defaults` (the function's __defaults__, which the caller holds). The
// checks and error texts are the function's own. 0, or -1 with an exception set.
int bind_arguments(const Function& fn, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** argv, Py_ssize_t bound) noexcept;

// The standard argument-type error.
int raise_arg_type(const char* argname, PyTypeObject* expected, PyObject* given) noexcept;
// 0 when `obj` is exactly `type`, else -1 with the standard argument-type error.
inline int check_exact(PyObject* obj, PyTypeObject& type, const char* argname) noexcept {
    if (Py_TYPE(obj) == &type) return 0;
    return raise_arg_type(argname, &type, obj);
}
// As check_exact, None passing too.
inline int check_exact_or_none(PyObject* obj, PyTypeObject& type, const char* argname) noexcept {
    if (obj == Py_None || Py_TYPE(obj) == &type) return 0;
    return raise_arg_type(argname, &type, obj);
}

}  // namespace host
