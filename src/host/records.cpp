#include "records.hpp"

namespace host {
namespace {
// The default of text fields; set again whenever a module declares a record,
// so it never outlives the module that keeps it.
Static empty_text;
// object.__new__'s arguments when a record is made at once.
Static no_args;

Name n_module{"__module__"};
Name n_store_fields{"store_fields"};

// From 3.11 on the interpreter specialises an assignment `self.x = v` in a
// function's bytecode into a store straight into the instance's value array,
// which nothing in the C API can do: PyObject_GenericSetAttr looks the name
// up along the class and in the instances' key table at every store. For a
// record of a few fields that costs more than one call of a Python function
// making the same assignments, so a record's stores of all its fields are
// compiled once into such a function. It stores exactly as setattr() would,
// descriptors and all; only its speed depends on the record staying plain.
// Before 3.11 the function would make the same generic stores, and a call more.
#if PY_VERSION_HEX >= 0x030B0000
constexpr bool stores_specialise = true;
#else
constexpr bool stores_specialise = false;
#endif

// The source "def store_fields(self, v0, v1, /):\n    self.id = v0\n    self.text = v1\n"
// into `source`: 1, or 0 when a field's name is not an ASCII identifier (the
// compiler would normalise any other name, and the function would store
// another attribute); -1 with an exception set.
int stores_source(const Record& record, Ref& source) noexcept {
    Ref params = Ref::steal(PyList_New(0));
    Ref body = Ref::steal(PyList_New(0));
    if (!params || !body) return -1;
    for (int i = 0; i < record.nfields; ++i) {
        PyObject* name = record.attr(i);
        if (!PyUnicode_IS_ASCII(name) || PyUnicode_IsIdentifier(name) != 1) return 0;
        Ref param = Ref::steal(PyUnicode_FromFormat("v%d", i));
        Ref line = Ref::steal(PyUnicode_FromFormat("    self.%U = v%d\n", name, i));
        if (!param || !line || PyList_Append(params.get(), param.get()) < 0 || PyList_Append(body.get(), line.get()) < 0)
            return -1;
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    Ref nothing = Ref::steal(PyUnicode_FromString(""));
    if (!separator || !nothing) return -1;
    Ref joined_params = Ref::steal(PyUnicode_Join(separator.get(), params.get()));
    Ref joined_body = Ref::steal(PyUnicode_Join(nothing.get(), body.get()));
    if (!joined_params || !joined_body) return -1;
    source = Ref::steal(PyUnicode_FromFormat("def store_fields(self, %U, /):\n%U", joined_params.get(), joined_body.get()));
    return source ? 1 : -1;
}

// The function above for `record`, whose class is `cls`, defined as if in the
// class's module, into `stores`: 1, 0 when there is none to be had (before
// 3.11, or a field named by a keyword: the stores are then made one by one),
// -1 with an exception set.
int compile_stores(const Record& record, PyObject* cls, Ref& stores) noexcept {
    if (!stores_specialise || record.nfields == 0) return 0;
    Ref source;
    const int made = stores_source(record, source);
    if (made <= 0) return made;
    const char* text = PyUnicode_AsUTF8(source.get());
    if (!text) return -1;
    PyObject* module_name = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, n_module);
    if (!module_name) {
        if (PyErr_Occurred()) return -1;
        PyErr_SetString(PyExc_SystemError, "a record class without __module__");
        return -1;
    }
    Ref filename = Ref::steal(PyUnicode_FromFormat("<%S.%s>", module_name, record.name));
    const char* file = filename ? PyUnicode_AsUTF8(filename.get()) : nullptr;
    if (!file) return -1;
    Ref code = Ref::steal(Py_CompileString(text, file, Py_file_input));
    if (!code) {
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__name__", module_name) < 0) return -1;
    if (!Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()))) return -1;
    stores = Ref::borrow(PyDict_GetItemWithError(globals.get(), n_store_fields));
    if (!stores) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the record's stores were not defined");
        return -1;
    }
    // Taken out of its globals, which it holds: no cycle to leave behind.
    return PyDict_DelItem(globals.get(), n_store_fields) < 0 ? -1 : 1;
}

// The stores of every field through the record's compiled function, from
// `stack`: the instance, then each field's value. 1 done, 0 when they are to
// be made one by one, -1 with an exception set.
inline int store_interpreted(const Record& record, PyObject* const* stack) noexcept {
    PyObject* stores = record.interpreted_stores;
    PyTypeObject* type = Py_TYPE(stack[0]);
    // The direct stores of the fast paths are quicker still. Instances of
    // another class (a subclass) would only make the function's specialised
    // stores give up, and a __setattr__ of the class's own sees its caller.
    if (!stores || stores_direct() || reinterpret_cast<PyObject*>(type) != record.cls.get() ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return 0;
    // A Python function: its own entry, without the generic call's look-up
    // of the thread around it.
    vectorcallfunc call = PyVectorcall_Function(stores);
    const size_t nargs = static_cast<size_t>(record.nfields) + 1;
    Ref done = Ref::steal(call ? call(stores, stack, nargs, nullptr) : PyObject_Vectorcall(stores, stack, nargs, nullptr));
    return done ? 1 : -1;
}

// Every field of `record` from `stack`: the instance, then each field's value.
inline int store_record(const Record& record, PyObject* const* stack) noexcept {
    const int stored = store_interpreted(record, stack);
    if (stored) return stored < 0 ? -1 : 0;
    for (int i = 0; i < record.nfields; ++i)
        if (record.stores[i](stack[0], record.attr(i), stack[i + 1]) < 0) return -1;
    return 0;
}

// The __init__ below makes the instance it is given whole: bound straight
// into the stack the stores read, without a call of the function around it.
int make_instance(Function& init, PyTypeObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                  Ref& made) noexcept {
    return make_record(*static_cast<const Record*>(init.data), init, type, args, nargsf, kwnames, made);
}

}  // namespace

PyObject* fallback_value(Fallback fallback) noexcept {
    return fallback == Fallback::EmptyText ? empty_text.get() : Py_None;
}

Def init_def(Record& record, Impl impl) {
    Def init("__init__", impl);
    init.arg("self").data(&record);
    if (impl == static_cast<Impl>(store_fields)) init.makes(make_instance);
    const bool have_empty = empty_text.set(Ref::steal(PyUnicode_FromStringAndSize("", 0))) == 0;
    for (int i = 0; i < record.nparams; ++i) {
        const Field& field = record.fields[i];
        const Check check = field.exact ? exact(*field.exact) : any();
        // Without "" the default is missing, and make() reports the pending error.
        if (field.fallback == Fallback::Required)
            init.arg(field.param->text(), check, field.annotation);
        else
            init.opt(field.param->text(), have_empty ? Ref::borrow(fallback_value(field.fallback)) : Ref(), check,
                     field.annotation);
    }
    if (!have_empty) init.opt("self", Ref());
    return init;
}

int store_fields(const Record& record, PyObject* self, PyObject* const* values, int first, int n) noexcept {
    if (first == 0 && n == record.nfields) {
        PyObject* stack[max_fields + 1];
        stack[0] = self;
        for (int i = 0; i < n; ++i) stack[i + 1] = values[i];
        return store_record(record, stack);
    }
    for (int i = first; i < first + n; ++i)
        if (record.stores[i](self, record.attr(i), values[i - first]) < 0) return -1;
    return 0;
}

PyObject* store_fields(Function& fn, PyObject* const* argv) {
    const Record& record = *static_cast<const Record*>(fn.data);
    PyObject* stack[max_fields + 1];
    for (int i = 0; i <= record.nparams; ++i) stack[i] = argv[i];
    for (int i = record.nparams; i < record.nfields; ++i) stack[i + 1] = fallback_value(record.fields[i].fallback);
    if (store_record(record, stack) < 0) return nullptr;
    Py_RETURN_NONE;
}

int make_record(const Record& record, Function& init, PyTypeObject* type, PyObject* const* args, size_t nargsf,
                PyObject* kwnames, Ref& made) noexcept {
    // The instance, then each field's value: the parameters in order, then
    // the fallbacks of the fields that have none.
    PyObject* stack[max_params];
    static_assert(max_fields + 1 <= max_params);
    Ref defaults = Ref::borrow(init.defaults);  // the values bound from it are read until the stores are done
    if (bind_arguments(init, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames, stack, 1) < 0) return -1;
    for (int i = record.nparams; i < record.nfields; ++i) stack[i + 1] = fallback_value(record.fields[i].fallback);
    Ref self = Ref::steal(type->tp_new(type, no_args, nullptr));
    if (!self) return -1;
    stack[0] = self.get();
    if (store_record(record, stack) < 0) return -1;
    made = std::move(self);
    return 1;
}

int finish_record(Record& record, PyObject* cls) noexcept {
    if (no_args.set(Ref::steal(PyTuple_New(0))) < 0) return -1;
    Ref kwnames = Ref::steal(PyTuple_New(record.nparams));
    if (!kwnames) return -1;
    for (int i = 0; i < record.nparams; ++i)
        PyTuple_SET_ITEM(kwnames.get(), i, incref(*record.fields[i].param));
    if (record.kwnames.set(std::move(kwnames)) < 0) return -1;
    PyObject* names[max_fields];
    for (int i = 0; i < record.nfields; ++i) names[i] = record.attr(i);
    if (record.json_template.set(json_template(names, record.nfields)) < 0) return -1;
    record.nested = false;
    for (int i = 0; i < record.nfields; ++i)
        if (record.fields[i].nested != Nested::No) record.nested = true;
    if (record.cls.set(Ref::borrow(cls)) < 0) return -1;
    Ref stores;
    const int compiled = compile_stores(record, cls, stores);
    if (compiled < 0) return -1;
    record.interpreted_stores = Static();
    if (compiled && record.interpreted_stores.set(std::move(stores)) < 0) return -1;
    record.plain.expect(record.cls);
    return record.plain.names(names, record.nfields, Defined::Names::no_data_descriptor);
}

}  // namespace host
