/*
 * Native functions are presented to Python as objects that look and behave like Python functions,
 * with the same attributes, binding to instances, signature for inspect and pickling by name. A
 * Def collects the declaration of one function, and its make() turns that into a Function object
 * whose type and call entry come from the core's table, so the core must be loaded first. A call
 * enters function_vectorcall, which lays the arguments out in one flat array in parameter order
 * (match_arguments), checks their types (check_arguments) and hands the array to the C++
 * implementation. The array holds borrowed references, so the caller keeps arguments and defaults
 * alive until the implementation returns. Attributes that tools seldom read, such as __code__, are
 * built on first use and then kept in the object.
 */
#include "function.hpp"

#include "core.hpp"
#include "errors.hpp"
#include "names.hpp"

#include <structmember.h>

#include <bit>
#include <cstddef>
#include <cstring>

namespace host {

namespace {

// The cast checks nothing: `obj` must already be known to be an instance of the function type, as
// it is in the type's own slots and getters.
Function& as_function(PyObject* obj) noexcept { return *reinterpret_cast<Function*>(obj); }

// ---- argument matching -------------------------------------------------------

int raise_arg_count(const Function& fn, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t given) noexcept {
    // With nmin 1 and nmax 3, no arguments gives "takes at least 1 positional argument (0 given)"
    // and four give "takes at most 3 positional arguments (4 given)". When both limits agree the
    // wording becomes "exactly", and `expected` is right whichever branch set it.
    Py_ssize_t expected = nmax;
    const char* more_or_less = "at most";
    if (given < nmin) {
        expected = nmin;
        more_or_less = "at least";
    }
    if (nmin == nmax) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fn.c_name, more_or_less, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// The value passed for `name`, borrowed, or nullptr with no exception set when the call does not
// have it. `kwvalues` runs parallel to `kwnames`. Comparing pointers over the whole tuple first is
// cheap and settles the usual call, whose names are interned; the second pass is for equal names
// held in different objects.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) noexcept {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return kwvalues[k];
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) return kwvalues[k];
    return nullptr;
}

// The position of the parameter called `key`, or -1, found in the same two passes as find_keyword:
// by identity, then by same_name.
int param_index(const Function& fn, PyObject* key) noexcept {
    for (int i = 0; i < fn.nparams; ++i)
        if (fn.params[i].name == key) return i;
    for (int i = 0; i < fn.nparams; ++i)
        if (same_name(fn.params[i].name, key)) return i;
    return -1;
}

// Keywords left over after every parameter was matched: name the first bad one.
int raise_keyword_error(const Function& fn, PyObject* kwnames, Py_ssize_t nargs) noexcept {
    // Runs only once matching has failed, so the cost of searching again does not touch a good
    // call. The keys are tried in call order, and the first that explains the failure decides the
    // message.
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fn.c_name);
            return -1;
        }
        const int index = param_index(fn, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.c_name, key);
            return -1;
        }
        // Here `nargs` counts the bound arguments too, so an index below it is a parameter already
        // filled by position. For f(a, b) called as f(1, a=2), the index of a is 0 and the count
        // is 1: multiple values.
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fn.c_name,
                         key);
            return -1;
        }
    }
    // Reached when each key is a known parameter not given by position, for example when `kwnames`
    // holds one name twice: the first is matched, and the second is left over with nothing else
    // wrong about it.
    PyErr_SetString(PyExc_SystemError, "keyword arguments could not be matched");
    return -1;
}

// Fills argv[bound] up to argv[nparams - 1] with borrowed references; the first `bound` entries
// are the caller's to fill. Values come from the positional arguments, then keywords, then
// defaults. Returns 0, or -1 with an exception set, after which argv may be only partly filled.
int match_arguments(const Function& fn, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** argv, Py_ssize_t bound) noexcept {
    const Py_ssize_t n = fn.nparams;
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Defaults belong to the last parameters: three parameters and one default need two arguments.
    // A tuple assigned to __defaults__ may be longer than the parameter list, and then nothing is
    // required and the surplus at its front is not used.
    const Py_ssize_t nmin = ndefaults >= n ? 0 : n - ndefaults;
    const Py_ssize_t given = bound + nargs;
    // This has to come before the copy below, which would otherwise write past the parameters in
    // argv.
    if (given > n) return raise_arg_count(fn, nmin, n, given);
    for (Py_ssize_t i = 0; i < nargs; ++i) argv[bound + i] = args[i];
    if (!kwnames) {
        // The rest from the defaults alone: the call of a record's class, mostly.
        if (given < nmin) return raise_arg_count(fn, nmin, n, given);
        // Counts back from the end of the tuple: with three parameters and one default, i = 2
        // reads entry 1 - (3 - 2) = 0. The check above keeps the index from going negative, and
        // without defaults `given` equals n here, so the null tuple is not touched.
        for (Py_ssize_t i = given; i < n; ++i) argv[i] = PyTuple_GET_ITEM(defaults, ndefaults - (n - i));
        return 0;
    }

    Py_ssize_t keywords_left = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Starts after the positional arguments, so a keyword naming one of those is not consumed and
    // remains in `keywords_left`, which is how duplicates are noticed. Once the count reaches 0
    // the search is skipped and the remaining parameters go straight to their defaults.
    for (Py_ssize_t i = given; i < n; ++i) {
        PyObject* value = keywords_left > 0 ? find_keyword(kwnames, args + nargs, fn.params[i].name) : nullptr;
        if (value) {
            argv[i] = value;
            --keywords_left;
        } else if (i < nmin) {
            // The number reported is the position of the first gap, not the number of values
            // passed: f(a, b, c) without defaults, called as f(1, c=3), stops at i = 1 and says
            // "exactly 3 positional arguments (1 given)".
            return raise_arg_count(fn, nmin, n, i);
        } else {
            argv[i] = PyTuple_GET_ITEM(defaults, ndefaults - (n - i));
        }
    }
    // Tested last, so a missing required argument is reported ahead of an unexpected keyword.
    if (keywords_left > 0) return raise_keyword_error(fn, kwnames, given);
    return 0;
}

// Needs argv filled for every parameter. Defaults are checked like passed values, which matters
// because __defaults__ can be replaced from Python.
int check_arguments(const Function& fn, PyObject* const* argv) noexcept {
    // Visits only the parameters whose bit is set, lowest first, by clearing the lowest bit each
    // round: 0b101 checks parameter 0, leaves 0b100, checks parameter 2 and ends. A function with
    // no checks skips the loop.
    for (unsigned int left = fn.checked; left; left &= left - 1) {
        const int i = std::countr_zero(left);
        const Param& param = fn.params[i];
        PyObject* value = argv[i];
        // In this switch `continue` means the value passed and goes on to the next parameter,
        // while `break` falls to the None test below. Both kinds of check want the exact type, so
        // instances of subclasses are refused.
        switch (param.check.kind) {
        case Check::Any:
            continue;
        case Check::Exact:
            if (Py_TYPE(value) == param.check.type) continue;
            break;
        case Check::ListOrSet:
            if (PyList_CheckExact(value) || Py_IS_TYPE(value, &PySet_Type)) continue;
            break;
        }
        // None is let through only where the declared default was None. That was settled when the
        // function was made, and a later change of __defaults__ does not alter it.
        if (value == Py_None && param.none_default) continue;
        return raise_arg_type(PyUnicode_AsUTF8(param.name), param.check.type, value);
    }
    return 0;
}

// ---- attributes --------------------------------------------------------------

PyObject* or_none(PyObject* obj) noexcept { return incref(obj ? obj : Py_None); }

// Takes its own reference to `value`, which may be null to empty the slot. The old object is
// released last because that can run Python code, which must find the slot already holding the new
// value; this order also makes storing the same object again harmless.
void replace(PyObject*& slot, PyObject* value) noexcept {
    PyObject* old = slot;
    slot = value;
    Py_XINCREF(value);
    Py_XDECREF(old);
}

// A setter gets a null value when the attribute is being deleted. The string setters call this
// before PyUnicode_Check, which would read through the null pointer.
int refuse_delete(PyObject* value, const char* what) noexcept {
    if (value) return 0;
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
}

PyObject* get_name(PyObject* self, void*) { return or_none(as_function(self).name); }

// Changes only what Python sees: argument errors go on using c_name, the name given at
// declaration.
int set_name(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "__name__") < 0) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace(as_function(self).name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return or_none(as_function(self).qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "__qualname__") < 0) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace(as_function(self).qualname, value);
    return 0;
}

// __module__ of a function is served here rather than by a descriptor in the
// type's dict: that entry is the type's own __module__ ("builtins", as for
// Python functions) and must stay a plain string.
Name n_module_attr{"__module__"};

// Runs on every attribute access, so it is kept cheap. Two interned strings with the same text are
// the same object, so an interned name that failed the pointer test is a different name, and only
// strings that are not interned need their text compared.
bool is_module_attr(PyObject* name) noexcept {
    if (name == n_module_attr.get()) return true;
    return PyUnicode_Check(name) && !PyUnicode_CHECK_INTERNED(name) &&
           PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (is_module_attr(name)) return or_none(as_function(self).module);
    return PyObject_GenericGetAttr(self, name);
}

// Deleting __module__ stores None instead of failing. Other names take the generic path, through
// the getset table and the instance's dict.
int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_attr(name)) {
        replace(as_function(self).module, value ? value : Py_None);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

PyObject* get_doc(PyObject* self, void*) { return or_none(as_function(self).doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
    replace(as_function(self).doc, value ? value : Py_None);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self).defaults); }
// None and deletion both empty the slot, which match_arguments reads as no defaults. A new tuple
// counts from the next call on, since a running call holds the one it started with.
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace(as_function(self).defaults, value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self).kwdefaults); }
// Argument matching does not read this dict: it takes defaults from __defaults__ alone.
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self).kwdefaults, value);
    return 0;
}

// Made on first read after being emptied, and stored, so that changes a caller makes to the
// returned dict are kept.
PyObject* get_annotations(PyObject* self, void*) {
    Function& fn = as_function(self);
    if (!fn.annotations) {
        Ref made = Ref::steal(PyDict_New());
        if (!made) return nullptr;
        // Another thread may have stored one meanwhile: keep the first.
        if (!fn.annotations) fn.annotations = made.release();
    }
    return incref(fn.annotations);
}
// Emptying the slot with None or a deletion makes the next read give a new empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self).annotations, value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self).globals); }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

Name n_replace{"replace"};
Name n_co_argcount{"co_argcount"};
Name n_co_nlocals{"co_nlocals"};
Name n_co_varnames{"co_varnames"};
Name n_co_flags{"co_flags"};
Name n_co_name{"co_name"};
Name n_co_qualname{"co_qualname"};

// A code object that carries the parameter names, so that inspect and other
// tools read the signature as they do for a Python function. It is never run.
Ref build_code(const Function& fn) {
    const char* filename = "<native>";
    Ref module = Ref::borrow(fn.module);  // held: building the code runs Python code
    if (module && PyUnicode_Check(module.get())) {
        // The bytes belong to the str and last only as long as it does, which is why `module` has
        // to be held until PyCode_NewEmpty has used them.
        filename = PyUnicode_AsUTF8(module.get());
        if (!filename) return {};
    }
    Ref name = Ref::borrow(fn.name);
    Ref qualname = Ref::borrow(fn.qualname);
    if (!name) name = Ref::steal(PyUnicode_FromString(fn.c_name));
    if (!name) return {};
    if (!qualname) qualname = name.copy();
    // Starts from an empty code object and changes it through its replace method, which takes
    // fields by keyword and so does not depend on the constructor's argument list, which differs
    // between Python versions.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, fn.c_name, 1)));
    if (!empty) return {};
    Ref varnames = Ref::steal(PyTuple_New(fn.nparams));
    if (!varnames) return {};
    for (int i = 0; i < fn.nparams; ++i) PyTuple_SET_ITEM(varnames.get(), i, incref(fn.params[i].name));
    // One number serves as both co_argcount and co_nlocals: every parameter is an ordinary
    // positional one and there are no other locals, so it also has to equal the length of
    // `varnames`.
    Ref count = Ref::steal(PyLong_FromLong(fn.nparams));
    // Neither the *args nor the **kwargs flag is set, so inspect takes each name in `varnames` as
    // a plain parameter.
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!count || !flags || !kwargs) return {};
    if (PyDict_SetItem(kwargs.get(), n_co_argcount, count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), n_co_nlocals, count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), n_co_varnames, varnames.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), n_co_flags, flags.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), n_co_name, name.get()) < 0)
        return {};
#if PY_VERSION_HEX >= 0x030B0000
    // Code objects have co_qualname only from 3.11 on; an older replace would refuse the keyword.
    if (PyDict_SetItem(kwargs.get(), n_co_qualname, qualname.get()) < 0) return {};
#endif
    Ref method = Ref::steal(PyObject_GetAttr(empty.get(), n_replace));
    if (!method) return {};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(PyObject_Call(method.get(), no_args.get(), kwargs.get()));
}

// Kept once built, so names assigned to the function afterwards do not appear in a code object
// already read.
PyObject* get_code(PyObject* self, void*) {
    Function& fn = as_function(self);
    if (!fn.code) {
        Ref code = build_code(fn);
        if (!code) return nullptr;
        // Building ran Python code: another thread may have stored one meanwhile.
        if (!fn.code) fn.code = code.release();
    }
    return incref(fn.code);
}

// An entry without a setter is read-only: assigning to it raises AttributeError. __module__ is
// absent because function_getattro and function_setattro serve it.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickles by reference, as Python functions do.
PyObject* function_reduce(PyObject* self, PyObject*) { return or_none(as_function(self).qualname); }

// A string returned from __reduce__ tells pickle to look the object up by that name in its module,
// so __qualname__ and __module__ must lead back to the function for pickling to work.
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- object protocol ---------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Reading the function through its class gives the function itself; through an instance it
    // gives a bound method, which passes the instance as first argument.
    if (!obj || obj == Py_None) return incref(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    Ref qualname = Ref::steal(or_none(as_function(self).qualname));
    return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

// Must visit each object reference that function_clear drops, or the collector cannot recognise a
// cycle through that field. `data` is a plain pointer the function does not own, so it is neither
// visited nor released.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function& fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    // The setters take str subclasses, whose instances can carry a __dict__
    // and so close a cycle through the function.
    Py_VISIT(fn.name);
    Py_VISIT(fn.qualname);
    Py_VISIT(fn.module);
    Py_VISIT(fn.doc);
    Py_VISIT(fn.defaults);
    Py_VISIT(fn.kwdefaults);
    Py_VISIT(fn.annotations);
    Py_VISIT(fn.globals);
    Py_VISIT(fn.dict);
    Py_VISIT(fn.code);
    Py_VISIT(fn.module_object);
    // Parameter names are exact interned strs: they cannot close a cycle, and
    // argument matching needs them until the function is freed.
    return 0;
}

// Can run while other objects in the cycle still reach the function, so the fields become null
// rather than dangling, and the getters answer None for null. Py_CLEAR empties each field before
// releasing its object, whose destructor may look back at this function.
int function_clear(PyObject* self) {
    Function& fn = as_function(self);
    Py_CLEAR(fn.name);
    Py_CLEAR(fn.qualname);
    Py_CLEAR(fn.module);
    Py_CLEAR(fn.doc);
    Py_CLEAR(fn.defaults);
    Py_CLEAR(fn.kwdefaults);
    Py_CLEAR(fn.annotations);
    Py_CLEAR(fn.globals);
    Py_CLEAR(fn.dict);
    Py_CLEAR(fn.code);
    Py_CLEAR(fn.module_object);
    return 0;
}

// The order matters. Untracking comes first so that the collector cannot walk a half-emptied
// object, and it is harmless for one that make() gave up before tracking. Weak references go next,
// while the fields are still whole, since their callbacks can run Python code. The type is read at
// the start because `self` is gone by the time it is released.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self).weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Function& fn = as_function(self);
    for (int i = 0; i < fn.nparams; ++i) Py_CLEAR(fn.params[i].name);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// PyType_FromSpec takes these three special names as the offsets of the vectorcall pointer, the
// instance dict and the weak reference list; they do not become ordinary attributes.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call turns a call made with a tuple and a dict into a vectorcall, so both ways of
// calling end in the function's own vectorcall pointer.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method, which is valid because function_descr_get would bind in just that way. The last
// two flags are missing from older Python versions, hence the tests.
constexpr unsigned long function_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                         Py_TPFLAGS_METHOD_DESCRIPTOR
#ifdef Py_TPFLAGS_IMMUTABLETYPE
                                         | Py_TPFLAGS_IMMUTABLETYPE
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
                                         | Py_TPFLAGS_DISALLOW_INSTANTIATION
#endif
    ;

PyType_Spec function_spec = {"builtins.function", sizeof(Function), 0, static_cast<unsigned int>(function_flags),
                             function_slots};

}  // namespace

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Function& fn = as_function(callable);
    // Holds the defaults for the call: the body may replace __defaults__.
    Ref defaults = Ref::borrow(fn.defaults);
    PyObject* argv[max_params];
    // A failure here returns before the recursion count is raised, so Py_EnterRecursiveCall and
    // Py_LeaveRecursiveCall stay paired.
    if (bind_arguments(fn, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames, argv, 0) < 0) return nullptr;
    // Host functions calling one another never pass through the interpreter's
    // own frames, so they count against the recursion limit here.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // This function is noexcept, so a C++ exception from the implementation has to end inside
    // translate_exceptions: going further would terminate the process and skip the
    // Py_LeaveRecursiveCall below.
    PyObject* result = translate_exceptions<PyObject*>(nullptr, [&] { return fn.impl(fn, argv); });
    Py_LeaveRecursiveCall();
    return result;
}

// With `bound` 1 and two positional arguments, the caller has set argv[0] and the arguments go to
// argv[1] and argv[2]. The type checks cover the bound entries as well. On success argv is
// complete for all parameters; its entries are borrowed, so `defaults` must outlive their use.
int bind_arguments(const Function& fn, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** argv, Py_ssize_t bound) noexcept {
    if (match_arguments(fn, defaults, args, nargs, kwnames, argv, bound) < 0) return -1;
    return check_arguments(fn, argv);
}

// Comparing the type pointer is enough, as the type is not flagged as a base and so has no
// subclasses. Without the core's table the answer is false, with no exception set.
bool is_function(PyObject* obj) noexcept {
    const Api* shared = api();
    return shared && Py_TYPE(obj) == shared->function_type;
}

// An empty Ref means failure with the exception pending. The assigned tp_name is a literal, so it
// lasts as long as the type does.
Ref make_function_type() noexcept {
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) return {};
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Functions are made by Def::make only: type(f)() must not make a hollow one.
    type_object->tp_new = nullptr;
#endif
    // Messages name it as Python names its functions' type ("'function' object ...").
    type_object->tp_name = "function";
    return type;
}

int raise_arg_type(const char* argname, PyTypeObject* expected, PyObject* given) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected->tp_name, Py_TYPE(given)->tp_name);
    return -1;
}

// ---- building ------------------------------------------------------------------

Def& Def::doc(const char* text) {
    doc_ = text;
    return *this;
}

// Only the pointers are stored, so the name and annotation texts must last until make() has copied
// them into Python strings. Parameters keep the order in which they are declared.
Def& Def::arg(const char* name, Check check, const char* annotation) {
    declared_.push_back(Declared{name, check, annotation, false, Ref()});
    return *this;
}

// An empty default means that building it failed with an exception pending. The chain has no way
// to report that, so it is remembered and make() returns it.
Def& Def::opt(const char* name, Ref default_value, Check check, const char* annotation) {
    if (!default_value) failed_ = true;
    declared_.push_back(Declared{name, check, annotation, true, std::move(default_value)});
    return *this;
}

Def& Def::returns(const char* annotation) {
    returns_ = annotation;
    return *this;
}

Def& Def::data(void* ptr) {
    data_ = ptr;
    return *this;
}

Def& Def::makes(MakeImpl make) {
    make_ = make;
    return *this;
}

// Makes a new function object, or returns an empty Ref with an exception set. The Def keeps its
// own references and is not used up. The text behind name_ must outlive the function, which keeps
// the bare pointer as c_name.
Ref Def::make(PyObject* module, const char* owner) {
    if (failed_) return {};  // building a default failed; its error is pending
    const Api* shared = api();
    if (!shared) {
        PyErr_SetString(PyExc_SystemError, "the host core is not loaded");
        return {};
    }
    // The same limit sizes argv in function_vectorcall, so a longer list could not be called.
    if (declared_.size() > static_cast<size_t>(max_params)) {
        PyErr_Format(PyExc_SystemError, "%s: too many parameters", name_);
        return {};
    }
    Ref defaults;
    Py_ssize_t ndefaults = 0;
    // Defaults are stored without saying whose they are, and match_arguments assigns them to the
    // last parameters. A required parameter after a default would shift them onto the wrong ones,
    // so it is refused.
    for (size_t i = 0; i < declared_.size(); ++i) {
        if (declared_[i].has_default) {
            ++ndefaults;
        } else if (ndefaults) {
            PyErr_Format(PyExc_SystemError, "%s: a required parameter follows a default", name_);
            return {};
        }
    }
    if (ndefaults) {
        defaults = Ref::steal(PyTuple_New(ndefaults));
        if (!defaults) return {};
        Py_ssize_t k = 0;
        for (const Declared& param : declared_)
            if (param.has_default) PyTuple_SET_ITEM(defaults.get(), k++, incref(param.default_value.get()));
    }

    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    for (const Declared& param : declared_) {
        if (!param.annotation) continue;
        Ref text = Ref::steal(PyUnicode_FromString(param.annotation));
        if (!text || PyDict_SetItemString(annotations.get(), param.name, text.get()) < 0) return {};
    }
    if (returns_) {
        Ref text = Ref::steal(PyUnicode_FromString(returns_));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) return {};
    }

    Ref name = Ref::steal(PyUnicode_InternFromString(name_));
    if (!name) return {};
    // For owner "Box" and name "open" this gives "Box.open", the name that repr shows and pickle
    // looks up.
    Ref qualname = owner ? Ref::steal(PyUnicode_FromFormat("%s.%s", owner, name_)) : name.copy();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref doc = doc_ ? Ref::steal(PyUnicode_FromString(doc_)) : none();
    if (!qualname || !module_name || !doc) return {};
    // Borrowed from the module; the function takes its own reference when it stores it.
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) return {};

    Function* fn = PyObject_GC_New(Function, shared->function_type);
    // The allocation leaves everything after the object header uninitialised. The type and the
    // vectorcall entry both come from the core's table, so functions made in any of the modules
    // share one type and is_function recognises them all.
    if (!fn) return {};
    // Every field is set before anything can fail, so dealloc sees a whole object.
    fn->vectorcall = shared->function_vectorcall;
    fn->impl = impl_;
    fn->c_name = name_;
    // Grows by one with each parameter name stored below, so if interning a name fails, dealloc
    // releases just the names already there.
    fn->nparams = 0;
    fn->checked = 0;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = module_name.release();
    fn->doc = doc.release();
    fn->defaults = defaults.release();
    fn->kwdefaults = nullptr;
    fn->annotations = annotations.release();
    fn->globals = incref(globals);
    fn->dict = nullptr;
    fn->code = nullptr;
    fn->weakrefs = nullptr;
    fn->module_object = incref(module);
    fn->data = data_;
    fn->make = make_;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(fn));
    for (const Declared& param : declared_) {
        PyObject* param_name = PyUnicode_InternFromString(param.name);
        if (!param_name) return {};
        // Bit i stands for parameter i, as check_arguments reads it: checks on the first and third
        // parameters give 1 | 4 = 5.
        if (param.check.kind != Check::Any) fn->checked |= 1u << fn->nparams;
        fn->params[fn->nparams++] =
            Param{param_name, param.check, param.has_default && param.default_value.get() == Py_None};
    }
    // Tracked last, once the parameters are in place, so the collector meets only a finished
    // function.
    PyObject_GC_Track(fn);
    return result;
}

}  // namespace host
