// Record classes declared by a table. A record is an ordinary class whose
// instances keep a fixed set of attributes (its fields) in __dict__, made by
// the thousand: each field's attribute name is also its JSON key, and the
// table says which constructor parameter fills it, with what default, type
// check and annotation. A module declares its records' fields here and adds
// the methods that are its own (JSON forms, str, comparison).
#pragma once

#include "defined.hpp"
#include "function.hpp"
#include "instance.hpp"
#include "names.hpp"

#include <cstddef>

namespace host {

// The constructor default of a field, and what a JSON form lacking its key reads.
enum class Fallback : unsigned char { Required, EmptyText, None };
// A field whose value is a list of records, which the module converts element
// by element (to and from their JSON forms).
enum class Nested : unsigned char { No, Records };

struct Field {
    const Name* attr;
    const Name* param;  // the constructor keyword; nullptr: no parameter, the field starts as its fallback
    Fallback fallback = Fallback::Required;
    Nested nested = Nested::No;
    PyTypeObject* exact = nullptr;      // the parameter's exact type, when it is checked
    const char* annotation = nullptr;   // the parameter's annotation
};

constexpr int max_fields = 11;

// The constructor parameters are the leading fields, in order.
struct Record {
    template <size_t N>
    constexpr Record(const char* name_, const char* doc_, const Field (&fields_)[N]) noexcept
        : name(name_), doc(doc_), fields(fields_), nfields(static_cast<int>(N)) {
        static_assert(N <= max_fields);
        while (nparams < nfields && fields[nparams].param) ++nparams;
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    PyObject* attr(int i) const noexcept { return *fields[i].attr; }

    const char* name;
    const char* doc;
    const Field* fields;
    int nfields;
    int nparams = 0;
    Static cls;
    Static kwnames;        // the constructor keywords, for calls by keyword
    Static json_template;  // every key mapped to None: copying it sizes the dict once
    Static interpreted_stores;  // stores every field in order, run by the interpreter (records.cpp); may be empty
    bool nested = false;   // a field converts its value
    // The record class itself, whose fields read from the instance dict as
    // attribute access reads them.
    Defined plain{Defined::generic_getattr};
    mutable AttrStore stores[max_fields];  // one for each field
};

// What `fallback` stands for: "" or None.
PyObject* fallback_value(Fallback fallback) noexcept;

// The record's __init__ as the table declares it: `self`, then each
// parameter with its check, default and annotation; `impl` receives them
// with fn.data pointing at the record. With store_fields for `impl`, calls of
// the class that reach the __init__ directly (classes.hpp) make the instance
// whole with make_record() below.
Def init_def(Record& record, Impl impl);

// The body of an __init__ that stores every field: the parameters, then the
// fallbacks of the rest. fn.data is the record.
PyObject* store_fields(Function& fn, PyObject* const* argv);

// self.<field> = value for fields [first, first + n) of `record`, the values
// from values[0] on, in that order, exactly as assignments in a Python
// __init__ would store them. 0, or -1 with an exception set.
int store_fields(const Record& record, PyObject* self, PyObject* const* values, int first, int n) noexcept;

// An instance of `type`, a plain class whose __init__ is `init`, made as
// object.__new__ then an __init__ that binds its arguments as `init` does and
// stores every field of `record` from them (the parameters, then the
// fallbacks of the rest): into `made`, 1, or -1 with an exception set. For a
// module's own MakeImpl (function.hpp), once it knows the __init__ it stands
// for would do just that.
int make_record(const Record& record, Function& init, PyTypeObject* type, PyObject* const* args, size_t nargsf,
                PyObject* kwnames, Ref& made) noexcept;

// Once the class is built: the record keeps it, its keywords, its JSON
// template, its guard and its interpreted stores. 0, or -1 with an exception set.
int finish_record(Record& record, PyObject* cls) noexcept;

}  // namespace host
