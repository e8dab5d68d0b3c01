#include "records.hpp"

namespace host {
namespace {
// The default of text fields; set again whenever a module declares a record,
// so it never outlives the module that keeps it.
Static empty_text;
}  // namespace

PyObject* fallback_value(Fallback fallback) noexcept {
    return fallback == Fallback::EmptyText ? empty_text.get() : Py_None;
}

Def init_def(Record& record, Impl impl) {
    Def init("__init__", impl);
    init.arg("self").data(&record);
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
    for (int i = first; i < first + n; ++i)
        if (record.stores[i](self, record.attr(i), values[i - first]) < 0) return -1;
    return 0;
}

PyObject* store_fields(Function& fn, PyObject* const* argv) {
    const Record& record = *static_cast<const Record*>(fn.data);
    PyObject* self = argv[0];
    if (store_fields(record, self, argv + 1, 0, record.nparams) < 0) return nullptr;
    for (int i = record.nparams; i < record.nfields; ++i) {
        PyObject* fallback = fallback_value(record.fields[i].fallback);
        if (store_fields(record, self, &fallback, i, 1) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

int finish_record(Record& record, PyObject* cls) noexcept {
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
    record.plain.expect(record.cls);
    return record.plain.names(names, record.nfields, Defined::Names::no_data_descriptor);
}

}  // namespace host
