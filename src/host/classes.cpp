#include "classes.hpp"

#include "core.hpp"
#include "defined.hpp"
#include "fast_cpython.hpp"
#include "names.hpp"

namespace host {

namespace {
Name n_prepare{"__prepare__"};
Name n_module{"__module__"};
Name n_qualname{"__qualname__"};
Name n_doc{"__doc__"};
Name n_init{"__init__"};

// The most derived metaclass of the bases, as the class statement picks it.
PyObject* pick_metaclass(const std::vector<PyObject*>& bases) noexcept {
    PyTypeObject* winner = &PyType_Type;
    for (PyObject* base : bases) {
        PyTypeObject* meta = Py_TYPE(base);
        if (PyType_IsSubtype(winner, meta)) continue;
        if (PyType_IsSubtype(meta, winner)) {
            winner = meta;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

// The host function that initialises instances of `type`, into `init`: 1, 0
// when creating one takes anything else, -1 with an exception set when the
// look-up failed.
int plain_host_init(PyTypeObject* type, Ref& init) noexcept {
    if (!allocates_plainly(type)) return 0;
    Ref found = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), n_init));
    if (!found) {
        // Only a missing attribute means "not ours"; anything else (MemoryError,
        // KeyboardInterrupt) is the caller's to see.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!is_function(found.get())) return 0;
    init = std::move(found);
    return 1;
}

// type.__call__(cls, *args, **kwargs) from vectorcall arguments.
PyObject* call_through_type(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, incref(args[i]));
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    return PyType_Type.tp_call(cls, positional.get(), keywords.get());
}

// object.__new__(cls), then cls.__init__(self, *args, **kwargs) for a host
// __init__ and the check type.__call__ makes on what __init__ returned.
Ref new_then_init(PyTypeObject* type, Function& function, PyObject* const* args, size_t nargsf,
                  PyObject* kwnames) noexcept {
    PyObject* init = reinterpret_cast<PyObject*>(&function);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (total > max_params) {
        // More arguments than any host function takes: type.__call__ lets __init__ say so.
        return Ref::steal(call_through_type(reinterpret_cast<PyObject*>(type), args, nargsf, kwnames));
    }
    // object.__new__ rather than tp_alloc alone: it also lays out the instance
    // attribute storage the way attribute access expects.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    Ref self = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!self) return {};
    PyObject* stack[max_params + 1];
    stack[0] = self.get();
    for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
    // `init` is a host function: its own entry, without the generic call's
    // look-up of the thread around it, which records made by the thousand feel.
    Ref result = Ref::steal(function.vectorcall(init, stack, static_cast<size_t>(nargs + 1), kwnames));
    if (!result) return {};
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        return {};
    }
    return self;
}

// An instance of `type` made as object.__new__ then `init`, a host __init__,
// would make it: by the __init__'s own step for that where it has one.
inline Ref allocate_and_init(PyTypeObject* type, PyObject* init, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept {
    Function& function = *reinterpret_cast<Function*>(init);
    if (function.make) {
        Ref made;
        const int done = function.make(function, type, args, nargsf, kwnames, made);
        if (done < 0) return {};
        if (done) return made;
    }
    return new_then_init(type, function, args, nargsf, kwnames);
}

// The __init__ in a class's own dict, kept for a few classes while each
// stands as it was (fast_cpython.hpp): while it does, the dict holds the same
// __init__.
class OwnInits {
public:
    // The __init__ into `init` (borrowed): 1, 0 when the class defines none,
    // -1 with an exception set.
    int get(PyTypeObject* type, PyObject*& init) noexcept {
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 6) % size];
        if (entry.memo.holds(type)) {
            init = entry.init;
            return 1;
        }
        init = PyDict_GetItemWithError(type->tp_dict, n_init);
        if (!init) return PyErr_Occurred() ? -1 : 0;
        entry.memo.remember(type);
        entry.init = init;
        return 1;
    }

private:
    struct Entry {
        TagMemo memo;
        PyObject* init = nullptr;
    };
    static constexpr size_t size = 8;
    Entry entries_[size];
};

OwnInits own_inits;

PyObject* direct_construction(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // Only the class's own __init__ counts: a subclass reaching this slot with
    // an __init__ of its own, or none, goes the usual way.
    PyObject* init = nullptr;
    const int found = allocates_plainly(type) ? own_inits.get(type, init) : 0;
    if (found < 0) return nullptr;
    if (!found || !is_function(init)) return call_through_type(cls, args, nargsf, kwnames);
    Ref hold = Ref::borrow(init);  // the dict entry may be replaced while __init__ runs
    return allocate_and_init(type, init, args, nargsf, kwnames).release();
}
}  // namespace

vectorcallfunc direct_construction_entry() noexcept { return direct_construction; }

// Once a step has failed its exception is pending: nothing more is built, and
// build() hands the failure on.
ClassBuilder& ClassBuilder::base(PyObject* cls) {
    if (failed_) return *this;
    if (!cls) failed_ = true;
    else bases_.push_back(cls);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = text;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, Ref value) {
    if (failed_) return *this;
    if (!value) failed_ = true;
    else entries_.push_back(Entry{name, std::move(value)});
    return *this;
}

ClassBuilder& ClassBuilder::method(Def& def) {
    if (failed_) return *this;
    return attr(def.name(), def.make(module_, name_));
}

ClassBuilder& ClassBuilder::classmethod(Def& def) {
    if (failed_) return *this;
    Ref fn = def.make(module_, name_);
    Ref wrapped = fn ? Ref::steal(PyClassMethod_New(fn.get())) : Ref();
    return attr(def.name(), std::move(wrapped));
}

Ref ClassBuilder::build() {
    if (failed_) return {};
    Ref bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(bases_.size())));
    if (!bases) return {};
    for (size_t i = 0; i < bases_.size(); ++i)
        PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), host::incref(bases_[i]));
    PyObject* meta = pick_metaclass(bases_);
    if (!meta) return {};
    Ref name = Ref::steal(PyUnicode_FromString(name_));
    if (!name) return {};

    Ref ns;
    if (meta == reinterpret_cast<PyObject*>(&PyType_Type)) {
        ns = Ref::steal(PyDict_New());
    } else {
        Ref prepare = Ref::steal(PyObject_GetAttr(meta, n_prepare));
        if (!prepare) return {};
        PyObject* prepare_args[] = {name.get(), bases.get()};
        ns = Ref::steal(PyObject_Vectorcall(prepare.get(), prepare_args, 2, nullptr));
    }
    if (!ns) return {};

    Ref module_name = Ref::steal(PyModule_GetNameObject(module_));
    if (!module_name || PyObject_SetItem(ns.get(), n_module, module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), n_qualname, name.get()) < 0)
        return {};
    if (doc_) {
        Ref doc = Ref::steal(PyUnicode_FromString(doc_));
        if (!doc || PyObject_SetItem(ns.get(), n_doc, doc.get()) < 0) return {};
    }
    for (Entry& entry : entries_) {
        Ref key = Ref::steal(PyUnicode_InternFromString(entry.name));
        if (!key || PyObject_SetItem(ns.get(), key.get(), entry.value.get()) < 0) return {};
    }
    PyObject* args[] = {name.get(), bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(meta, args, 3, nullptr));
}

Ref new_instance(PyObject* cls) noexcept {
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "expected a class, got %.200s", Py_TYPE(cls)->tp_name);
        return {};
    }
    // tp_new is object.__new__ or the slot that calls an overriding __new__,
    // so this is cls.__new__(cls) without the attribute lookup.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!type->tp_new) {
        PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
        return {};
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(type->tp_new(type, no_args.get(), nullptr));
}

}  // namespace host

namespace host {

Ref construct(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    PyTypeObject* type = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls) : nullptr;
    // Classes of every module of the package carry the core's entry.
    const Api* shared = api();
    if (type && shared && type->tp_vectorcall == shared->direct_construction)
        return Ref::steal(direct_construction(cls, args, nargsf, kwnames));
    Ref init;
    const int plain = type ? plain_host_init(type, init) : 0;
    if (plain < 0) return {};
    if (!plain) return Ref::steal(PyObject_Vectorcall(cls, args, nargsf, kwnames));
    return allocate_and_init(type, init.get(), args, nargsf, kwnames);
}

void use_direct_construction(PyObject* cls) noexcept {
    const Api* shared = api();
    if (shared && PyType_Check(cls)) reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall = shared->direct_construction;
}

}  // namespace host
