// qanto.nlp.common.feature.feature: the language-neutral analysis records
// Word, Entity, Clause, Sentence and FeatureSet.
//
// The records are ordinary classes (instances keep their state in __dict__,
// subclass freely and pickle by reference). They are created by the thousand
// on every extraction and deep-copied word by word, so construction, JSON
// conversion and deep copy run here without Python-level work.
#include "host/host.hpp"
#include "shared/names.hpp"
#include "json_text.hpp"

#include <array>
#include <string>

namespace {

using host::Ref;
using namespace package::names;

host::Name n_copy{"copy"};
host::Name n_deepcopy{"deepcopy"};
host::Name n_dict{"__dict__"};
host::Name n_class_name{"__name__"};
host::Name n_to_json{"to_json"};
host::Name n_reduce_ex{"__reduce_ex__"};

// The hooks through which a class changes what copy.deepcopy makes of its
// instances. While a record subclass resolves each of them as object does, the
// fast copy is what copy.deepcopy would make; otherwise the copy goes its way.
host::Name n_reduce{"__reduce__"};
host::Name n_getstate{"__getstate__"};
host::Name n_setstate{"__setstate__"};
host::Name n_getnewargs_ex{"__getnewargs_ex__"};
host::Name n_getnewargs{"__getnewargs__"};
constexpr const host::Name* copy_hooks[] = {&n_reduce_ex, &n_reduce, &n_getstate, &n_setstate, &n_getnewargs_ex,
                                            &n_getnewargs};
constexpr size_t ncopy_hooks = sizeof(copy_hooks) / sizeof(copy_hooks[0]);

host::Name n_type{"type"};
host::Name n_tense{"tense"};

// ---- imports -------------------------------------------------------------------

host::Static deepcopy;  // copy.deepcopy, taken once: __deepcopy__ calls it per mutable value
// copy._reconstruct: how copy.deepcopy rebuilds an object from its __reduce_ex__(4)
host::Static reconstruct;

// ---- constants -----------------------------------------------------------------

host::Static object_hooks[ncopy_hooks];  // what object itself resolves each copy hook to (None: nothing)

// ---- record layouts ------------------------------------------------------------

// Declared through the host layer's record table (host/records.hpp).
using host::Fallback;
using host::Field;
using host::max_fields;
using host::Nested;
using host::Record;

constexpr Field word_fields[] = {
    {&n_id, &n_id_, Fallback::Required, Nested::No},
    {&n_text, &n_text, Fallback::Required, Nested::No},
    {&n_offset, &n_offset, Fallback::Required, Nested::No},
    {&n_length, &n_length, Fallback::Required, Nested::No},
    {&n_pos, &n_pos, Fallback::EmptyText, Nested::No},
    {&n_sentence_id, &n_sentence_id, Fallback::None, Nested::No},
    {&n_clause_id, &n_clause_id, Fallback::None, Nested::No},
    {&n_parent, &n_parent, Fallback::None, Nested::No},
    {&n_relation, &n_relation, Fallback::None, Nested::No},
};
// sentence_id and clause_id are learnt only when sentences are split, after
// the entity is built.
constexpr Field entity_fields[] = {
    {&n_id, &n_id_, Fallback::Required, Nested::No},
    {&n_text, &n_text, Fallback::Required, Nested::No},
    {&n_type, &n_type, Fallback::Required, Nested::No},
    {&n_offset, &n_offset, Fallback::Required, Nested::No},
    {&n_length, &n_length, Fallback::Required, Nested::No},
    {&n_sentence_id, nullptr, Fallback::None, Nested::No},
    {&n_clause_id, nullptr, Fallback::None, Nested::No},
};
constexpr Field clause_fields[] = {
    {&n_id, &n_id_, Fallback::Required, Nested::No},
    {&n_tense, &n_tense, Fallback::Required, Nested::No},
    {&n_offset, &n_offset, Fallback::Required, Nested::No},
    {&n_length, &n_length, Fallback::Required, Nested::No},
    {&n_text, &n_text, Fallback::Required, Nested::No},
};
constexpr Field sentence_fields[] = {
    {&n_id, &n_id_, Fallback::Required, Nested::No},
    {&n_offset, &n_offset, Fallback::Required, Nested::No},
    {&n_length, &n_length, Fallback::Required, Nested::No},
    {&n_text, &n_text, Fallback::Required, Nested::No},
    {&n_clauses, &n_clauses, Fallback::Required, Nested::Records},
};
constexpr Field feature_set_fields[] = {
    {&n_words, &n_words, Fallback::None, Nested::No},
    {&n_nes, &n_nes, Fallback::None, Nested::No},
};

Record word_record{"Word", "A word of the analysed text.", word_fields};
Record entity_record{"Entity", "A named entity of the analysed text.", entity_fields};
Record clause_record{"Clause", "A clause: a run of words of one sentence.", clause_fields};
Record sentence_record{"Sentence", "A sentence: a run of words and its clauses.", sentence_fields};
Record feature_set_record{"FeatureSet", "The features extracted from one text.", feature_set_fields};

const Record& record_of(const host::Function& fn) noexcept { return *static_cast<const Record*>(fn.data); }

using host::fallback_value;

// ---- conversions shared by the records ---------------------------------------

// Builds a new list from every item of `items`, converted by `convert`.
Ref map_items(PyObject* items, Ref (*convert)(PyObject*)) {
    Ref iterator = Ref::steal(PyObject_GetIter(items));
    if (!iterator) return {};
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return {};
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref converted = convert(item.get());
        if (!converted || PyList_Append(result.get(), converted.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return result;
}

Ref call_to_json(PyObject* obj) { return host::call_method(obj, n_to_json); }

// Instances of these types cannot carry a to_json attribute, so the lookup
// (and the AttributeError it would raise and clear) is skipped for them.
bool never_has_to_json(PyObject* obj) noexcept {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           PyFloat_CheckExact(obj) || PyList_CheckExact(obj) || PyDict_CheckExact(obj) || PyTuple_CheckExact(obj);
}

// What obj.to_json() returns when obj has a to_json, else obj itself.
Ref to_json_if_any(PyObject* obj) {
    if (never_has_to_json(obj)) return Ref::borrow(obj);
    Ref method = Ref::steal(PyObject_GetAttr(obj, n_to_json));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        return Ref::borrow(obj);
    }
    return Ref::steal(PyObject_CallNoArgs(method.get()));
}

// A private copy of the instance dict: callers run arbitrary code (to_json,
// repr, deepcopy of values) while they walk it.
Ref attribute_snapshot(PyObject* obj) {
    Ref attrs = Ref::steal(PyObject_GetAttr(obj, n_dict));
    if (!attrs) return {};
    if (!PyDict_Check(attrs.get())) {
        PyErr_Format(PyExc_TypeError, "__dict__ must be a dict, not %.200s", Py_TYPE(attrs.get())->tp_name);
        return {};
    }
    return Ref::steal(PyDict_Copy(attrs.get()));
}

// ---- methods shared by the records -------------------------------------------

// The JSON form of a record whose instance dict holds exactly its fields, in
// their order, into `json`: a copy of that dict. 1 done, 0 when the record
// holds anything else, -1 with an exception set.
int json_from_instance_dict(const Record& record, PyObject* self, Ref& json) {
    // Read from the instance's own storage where it has one, which reading
    // __dict__ would replace with a dict for good.
    PyObject* names[max_fields];
    for (int i = 0; i < record.nfields; ++i) names[i] = *record.fields[i].attr;
    const int read = host::json_from_own_attributes(self, record.json_template, names, record.nfields, json);
    if (read) return read < 0 ? -1 : json ? 1 : 0;
    Ref attrs = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!attrs) return -1;
    if (PyDict_GET_SIZE(attrs.get()) != record.nfields) return 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    for (int i = 0; PyDict_Next(attrs.get(), &pos, &key, &value); ++i)
        if (key != record.fields[i].attr->get()) return 0;
    json = Ref::steal(PyDict_Copy(attrs.get()));
    return json ? 1 : -1;
}

PyObject* record_to_json(host::Function& fn, PyObject* const* argv) {
    Record& record = *static_cast<Record*>(fn.data);
    PyObject* self = argv[0];
    if (!record.nested) {
        const int plain = record.plain.check(Py_TYPE(self));
        if (plain < 0) return nullptr;
        Ref json;
        const int copied = plain ? json_from_instance_dict(record, self, json) : 0;
        if (copied < 0) return nullptr;
        if (copied) return json.release();
    }
    Ref json = Ref::steal(PyDict_Copy(record.json_template));
    if (!json) return nullptr;
    getattrofunc load = Py_TYPE(self)->tp_getattro;
    if (load != PyObject_GenericGetAttr) load = PyObject_GetAttr;
    for (int i = 0; i < record.nfields; ++i) {
        const Field& field = record.fields[i];
        Ref value = Ref::steal(load(self, *field.attr));
        if (!value) return nullptr;
        if (field.nested == Nested::Records && value.get() != Py_None) {
            value = map_items(value.get(), call_to_json);
            if (!value) return nullptr;
        }
        if (PyDict_SetItem(json.get(), *field.attr, value.get()) < 0) return nullptr;
    }
    return json.release();
}

Ref record_from_json(const Record& record, PyObject* cls, PyObject* json);

Ref clause_from_json(PyObject* json) {
    if (host::check_exact(json, PyDict_Type, "json") < 0) return {};
    return record_from_json(clause_record, clause_record.cls, json);
}

// Whether every constructor value is taken from the JSON form as it is: then
// no code runs between reading one key and the next, and they can be read at once.
bool flat_params(const Record& record) noexcept {
    for (int i = 0; i < record.nparams; ++i)
        if (record.fields[i].nested != Nested::No) return false;
    return true;
}

Ref record_from_json(const Record& record, PyObject* cls, PyObject* json) {
    std::array<Ref, max_fields> values;
    PyObject* args[max_fields];
    PyObject* names[max_fields];
    PyObject* found_at_once[max_fields];
    for (int i = 0; i < record.nparams; ++i) names[i] = *record.fields[i].attr;
    const bool at_once = flat_params(record) && host::find_str_keys(json, names, record.nparams, found_at_once) > 0;
    for (int i = 0; i < record.nparams; ++i) {
        const Field& field = record.fields[i];
        PyObject* found = at_once ? found_at_once[i] : PyDict_GetItemWithError(json, *field.attr);
        if (!found) {
            if (PyErr_Occurred()) return {};
            if (field.fallback == Fallback::Required) {
                PyErr_SetObject(PyExc_KeyError, *field.attr);
                return {};
            }
            found = fallback_value(field.fallback);
        }
        values[i] = field.nested == Nested::Records && found != Py_None ? map_items(found, clause_from_json)
                                                                         : Ref::borrow(found);
        if (!values[i]) return {};
        args[i] = values[i].get();
    }
    // By keyword, so a subclass's own __init__ receives them by name.
    Ref instance = Ref::steal(PyObject_Vectorcall(cls, args, 0, record.kwnames));
    if (!instance) return {};
    for (int i = record.nparams; i < record.nfields; ++i) {
        const Field& field = record.fields[i];
        PyObject* found = PyDict_GetItemWithError(json, *field.attr);
        if (!found && PyErr_Occurred()) return {};
        Ref value = Ref::borrow(found ? found : fallback_value(field.fallback));
        if (PyObject_SetAttr(instance.get(), *field.attr, value.get()) < 0) return {};
    }
    return instance;
}

PyObject* from_json_method(host::Function& fn, PyObject* const* argv) {
    return record_from_json(record_of(fn), argv[0], argv[1]).release();
}

PyObject* record_eq(host::Function&, PyObject* const* argv) { return host::compare_attribute_dicts(argv[0], argv[1]); }

// Leaves the repr recursion guard on every path out of __repr__.
class ReprGuard {
public:
    explicit ReprGuard(PyObject* obj) noexcept : obj_(obj), state_(Py_ReprEnter(obj)) {}
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    ~ReprGuard() {
        if (state_ == 0) Py_ReprLeave(obj_);
    }
    int state() const noexcept { return state_; }

private:
    PyObject* obj_;
    int state_;
};

PyObject* record_repr(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    Ref class_name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), n_class_name));
    if (!class_name) return nullptr;
    ReprGuard guard(self);
    if (guard.state() < 0) return nullptr;
    if (guard.state() > 0) return PyUnicode_FromFormat("%S(...)", class_name.get());

    Ref attrs = attribute_snapshot(self);
    if (!attrs) return nullptr;
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
        Ref part = Ref::steal(PyUnicode_FromFormat("%S=%R", key, value));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(separator.get(), parts.get()));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("%S(%S)", class_name.get(), body.get());
}

// getattr(cls, name), or None when there is no such attribute.
Ref class_hook(PyObject* cls, PyObject* name) {
    Ref found = Ref::steal(PyObject_GetAttr(cls, name));
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return host::none();
}

// Whether instances of `type` copy as the record class's own do: no slots of
// their own and every copy hook resolved as object resolves it. 1, 0, or -1
// with an exception set.
int copies_plainly(PyTypeObject* type, const Record& record) {
    auto* base = reinterpret_cast<PyTypeObject*>(record.cls.get());
    if (type == base) return 1;
    if (type->tp_basicsize != base->tp_basicsize || type->tp_itemsize != 0) return 0;
    for (size_t i = 0; i < ncopy_hooks; ++i) {
        Ref hook = class_hook(reinterpret_cast<PyObject*>(type), *copy_hooks[i]);
        if (!hook) return -1;
        if (hook.get() != object_hooks[i].get()) return 0;
    }
    return 1;
}

Ref deep_copied(PyObject* value, PyObject* memo) {
    if (host::immutable(value)) return Ref::borrow(value);
    PyObject* args[] = {value, memo};
    Ref held = Ref::borrow(deepcopy.get());
    return Ref::steal(PyObject_Vectorcall(held.get(), args, 2, nullptr));
}

// copy[key] = value in the copy's __dict__, for a key that is no attribute
// name: copy.deepcopy's update of the instance dict takes any key.
int store_odd_key(PyObject* copy, PyObject* key, PyObject* value, PyObject* memo) {
    Ref copied_key = deep_copied(key, memo);
    if (!copied_key) return -1;
    Ref attrs = Ref::steal(PyObject_GenericGetDict(copy, nullptr));
    if (!attrs) return -1;
    return PyDict_SetItem(attrs.get(), copied_key.get(), value);
}

// copy.deepcopy's own way for an object without __deepcopy__:
// copy._reconstruct(x, memo, *x.__reduce_ex__(4)).
PyObject* deepcopy_by_reduction(PyObject* self, PyObject* memo) {
    Ref protocol = Ref::steal(PyLong_FromLong(4));
    if (!protocol) return nullptr;
    Ref reduced = host::call_method(self, n_reduce_ex, protocol.get());
    if (!reduced) return nullptr;
    if (PyUnicode_Check(reduced.get())) return host::incref(self);
    Ref parts = Ref::steal(PySequence_Tuple(reduced.get()));
    if (!parts) return nullptr;
    Ref head = Ref::steal(PyTuple_Pack(2, self, memo));
    if (!head) return nullptr;
    Ref args = Ref::steal(PySequence_Concat(head.get(), parts.get()));
    if (!args) return nullptr;
    Ref held = Ref::borrow(reconstruct.get());
    return PyObject_Call(held.get(), args.get(), nullptr);
}

// A record holding only immutable values under attribute names (the usual
// word): nothing in it can refer back to it, so neither the memo nor a
// snapshot is needed. Into `copy`: 1 done, 0 when the record is not such, -1
// with an exception set.
int copy_of_flat_record(PyObject* self, Ref& copy) {
    Ref attrs = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!attrs) return -1;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(attrs.get(), &pos, &name, &value))
        if (!PyUnicode_CheckExact(name) || !host::immutable(value)) return 0;
    copy = host::new_instance(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!copy) return -1;
    // Attribute by attribute: replacing a new instance's dict wholesale is not
    // seen by attribute access on every interpreter version (3.13 keeps reading
    // the instance's own empty value storage).
    pos = 0;
    while (PyDict_Next(attrs.get(), &pos, &name, &value)) {
        // Held: a descriptor set on the class could run code that changes the dict.
        Ref held_name = Ref::borrow(name);
        Ref held_value = Ref::borrow(value);
        if (PyObject_GenericSetAttr(copy.get(), held_name.get(), held_value.get()) < 0) return -1;
    }
    return 1;
}

PyObject* record_deepcopy(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(record_of(fn).cls.get())) {
        Ref copy;
        const int copied = copy_of_flat_record(self, copy);
        if (copied < 0) return nullptr;
        if (copied) return copy.release();
    }
    Ref memo = Ref::borrow(argv[1]);
    if (memo.get() == Py_None) {
        memo = Ref::steal(PyDict_New());
        if (!memo) return nullptr;
    }
    Ref attrs = attribute_snapshot(self);
    if (!attrs) return nullptr;
    const int plain = copies_plainly(Py_TYPE(self), record_of(fn));
    if (plain < 0) return nullptr;
    if (!plain) return deepcopy_by_reduction(self, memo.get());

    Ref copy = host::new_instance(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!copy) return nullptr;
    // Registered before any value is copied, so a value that refers back to
    // this record gets the copy rather than starting another.
    Ref key = Ref::steal(PyLong_FromVoidPtr(self));
    if (!key || PyObject_SetItem(memo.get(), key.get(), copy.get()) < 0) return nullptr;

    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(attrs.get(), &pos, &name, &value)) {
        Ref copied = deep_copied(value, memo.get());
        if (!copied) return nullptr;
        // Set one by one, as __init__ would: the copy keeps the compact
        // attribute storage, and attributes a value's own deep copy already
        // set on it through the memo are kept or replaced as by an update.
        const int stored = PyUnicode_CheckExact(name) ? PyObject_GenericSetAttr(copy.get(), name, copied.get())
                                                      : store_odd_key(copy.get(), name, copied.get(), memo.get());
        if (stored < 0) return nullptr;
    }
    return copy.release();
}

// ---- FeatureSet ----------------------------------------------------------------

// Every attribute, not a fixed list: the extractor and subclasses add their
// own (id2type, sentences, text) and they belong in the JSON form too.
PyObject* feature_set_to_json(host::Function&, PyObject* const* argv) {
    Ref attrs = attribute_snapshot(argv[0]);
    if (!attrs) return nullptr;
    Ref json = Ref::steal(PyDict_New());
    if (!json) return nullptr;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(attrs.get(), &pos, &name, &value)) {
        Ref converted = PyList_Check(value) ? map_items(value, to_json_if_any) : to_json_if_any(value);
        if (!converted || PyDict_SetItem(json.get(), name, converted.get()) < 0) return nullptr;
    }
    return json.release();
}

// ---- JSON lines ----------------------------------------------------------------

// The JSON line the command line writes for a FeatureSet, orjson's text of its
// to_json(), written from the records themselves: on a long extraction the
// dicts to_json makes are most of the writing's cost. Only where that text is
// certain: the classes stand as defined here with their own to_json, every
// record holds exactly its fields, and every value is one json_text writes.
// Otherwise None, and the caller converts and encodes as before.

// A class whose to_json is still the one defined here.
struct Written {
    explicit Written(const Record& r) noexcept : record(r) {}
    const Record& record;
    host::Static to_json;  // the class's own to_json, as defined
    host::Defined stands{host::Defined::generic_getattr};
    std::string keys[max_fields];  // '{"id":', ',"text":' ...: what comes before each value
};

Written word_written{word_record};
Written entity_written{entity_record};
Written clause_written{clause_record};
Written sentence_written{sentence_record};
Written feature_set_written{feature_set_record};
Written* const item_classes[] = {&word_written, &entity_written, &clause_written, &sentence_written};

int expect_written(Written& written) {
    PyObject* cls = written.record.cls;
    PyObject* own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, n_to_json);
    if (!own) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a record class without its to_json");
        return -1;
    }
    if (written.to_json.set(Ref::borrow(own)) < 0) return -1;
    written.stands.expect(cls, n_to_json, written.to_json);
    if (&written != &feature_set_written) {
        PyObject* names[max_fields];
        for (int i = 0; i < written.record.nfields; ++i) {
            names[i] = written.record.attr(i);
            written.keys[i] = i ? "," : "{";
            if (json_text::write_str(written.keys[i], names[i]) <= 0) {
                PyErr_SetString(PyExc_SystemError, "a record field name JSON cannot hold");
                return -1;
            }
            written.keys[i] += ':';
        }
        written.stands.names(names, written.record.nfields, host::Defined::Names::no_data_descriptor);
    }
    return 0;
}

constexpr Py_ssize_t most_feature_set_attributes = 16;

// The attributes of `obj` from its own storage, held in `names` and `values`
// (room for `most`): their count, 0 when they cannot be read so (more than
// `most`, or the fast paths do not serve this interpreter).
Py_ssize_t held_attributes(PyObject* obj, Py_ssize_t most, Ref* names, Ref* values) {
    PyObject* found_names[most_feature_set_attributes];
    PyObject* found_values[most_feature_set_attributes];
    Py_ssize_t count = 0;
    if (!host::own_attributes(obj, found_names, found_values, most, count)) return 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        names[i] = Ref::borrow(found_names[i]);
        values[i] = Ref::borrow(found_values[i]);
    }
    return count;
}

// A record as its to_json() gives it: its fields in order, clauses as theirs.
int write_record(std::string& out, Written& written, PyObject* obj, int depth) {
    const Record& record = written.record;
    Ref names[max_fields], values[max_fields];
    if (held_attributes(obj, record.nfields, names, values) != record.nfields) return 0;
    for (int i = 0; i < record.nfields; ++i)
        if (names[i].get() != record.attr(i)) return 0;
    for (int i = 0; i < record.nfields; ++i) {
        out += written.keys[i];
        PyObject* value = values[i].get();
        int written_value;
        if (record.fields[i].nested == Nested::Records && value != Py_None) {
            // to_json converts each clause with its own to_json.
            if (!PyList_CheckExact(value)) return 0;
            out += '[';
            written_value = 1;
            for (Py_ssize_t j = 0; written_value > 0 && j < PyList_GET_SIZE(value); ++j) {
                if (j) out += ',';
                Ref clause = Ref::borrow(PyList_GET_ITEM(value, j));
                const int stands = clause_written.stands.check(Py_TYPE(clause.get()));
                written_value = stands <= 0 ? stands : write_record(out, clause_written, clause.get(), depth + 2);
            }
            out += ']';
        } else {
            written_value = json_text::write_value(out, value, depth + 1);
        }
        if (written_value <= 0) return written_value;
    }
    out += '}';
    return 1;
}

// A value of a FeatureSet as FeatureSet.to_json converts it: a record by its
// own to_json, any value that has no to_json as it is.
int write_item(std::string& out, PyObject* item, int depth) {
    if (never_has_to_json(item)) return json_text::write_value(out, item, depth);
    for (Written* written : item_classes) {
        if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(written->record.cls.get())) continue;
        Ref held = Ref::borrow(item);
        const int stands = written->stands.check(Py_TYPE(item));
        return stands <= 0 ? stands : write_record(out, *written, item, depth);
    }
    return 0;
}

// 1 written, 0 not certain here, -1 with an exception set.
int write_feature_set(std::string& out, PyObject* feature_set) {
    const int stands = feature_set_written.stands.check(Py_TYPE(feature_set));
    if (stands <= 0) return stands;
    Ref names[most_feature_set_attributes], values[most_feature_set_attributes];
    const Py_ssize_t count = held_attributes(feature_set, most_feature_set_attributes, names, values);
    if (!count) return 0;
    out += '{';
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) out += ',';
        if (!PyUnicode_CheckExact(names[i].get()) || json_text::write_str(out, names[i].get()) <= 0) return 0;
        out += ':';
        PyObject* value = values[i].get();
        int written;
        if (PyList_CheckExact(value)) {
            out += '[';
            written = 1;
            for (Py_ssize_t j = 0; written > 0 && j < PyList_GET_SIZE(value); ++j) {
                if (j) out += ',';
                Ref item = Ref::borrow(PyList_GET_ITEM(value, j));
                written = write_item(out, item.get(), 2);
            }
            out += ']';
        } else if (PyList_Check(value)) {
            return 0;  // a list subclass is walked by its own iterator
        } else {
            written = write_item(out, value, 1);
        }
        if (written <= 0) return written;
    }
    out += "}\n";
    return 1;
}

PyObject* json_line(host::Function&, PyObject* const* argv) {
    // Kept from call to call: lines come one after another, of like sizes.
    thread_local std::string out;
    out.clear();
    const int written = write_feature_set(out, argv[0]);
    if (written < 0) return nullptr;
    if (!written) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---- classes -------------------------------------------------------------------

int define_record(PyObject* module, Record& record, host::Impl to_json_impl, bool with_from_json) {
    host::Def init = host::init_def(record, host::store_fields);
    host::Def to_json("to_json", to_json_impl);
    to_json.arg("self").data(&record);
    host::Def from_json("from_json", from_json_method);
    from_json.arg("cls").arg("json", host::exact(PyDict_Type)).data(&record);
    host::Def eq("__eq__", record_eq);
    eq.arg("self").arg("other");
    host::Def repr("__repr__", record_repr);
    repr.arg("self");
    host::Def deep_copy("__deepcopy__", record_deepcopy);
    deep_copy.arg("self").arg("memo").data(&record);

    host::ClassBuilder builder(module, record.name);
    builder.doc(record.doc).method(init).method(to_json);
    if (with_from_json) builder.classmethod(from_json);
    builder.method(eq).method(repr).method(deep_copy);
    Ref cls = builder.build();
    if (!cls) return -1;
    // Records are made by the thousand: calls of the class reach __init__ directly.
    host::use_direct_construction(cls.get());

    // Built for every record, though FeatureSet's to_json has no fixed keys.
    if (host::finish_record(record, cls.get()) < 0) return -1;
    return host::add(module, record.name, std::move(cls));
}

int feature_body(PyObject* module) {
    // import copy
    if (host::import_module(module, "copy") < 0) return -1;
    host::Ref copy_module = host::global(PyModule_GetDict(module), n_copy);
    if (!copy_module) return -1;
    Ref deepcopy_function = Ref::steal(PyObject_GetAttr(copy_module.get(), n_deepcopy));
    if (!deepcopy_function) return -1;
    if (deepcopy.set(std::move(deepcopy_function)) < 0) return -1;
    if (reconstruct.set(Ref::steal(PyObject_GetAttrString(copy_module.get(), "_reconstruct"))) < 0) return -1;
    for (size_t i = 0; i < ncopy_hooks; ++i) {
        Ref hook = class_hook(reinterpret_cast<PyObject*>(&PyBaseObject_Type), *copy_hooks[i]);
        if (!hook || object_hooks[i].set(std::move(hook)) < 0) return -1;
    }

    if (define_record(module, word_record, record_to_json, true) < 0 ||
        define_record(module, entity_record, record_to_json, true) < 0 ||
        define_record(module, clause_record, record_to_json, true) < 0 ||
        define_record(module, sentence_record, record_to_json, true) < 0 ||
        define_record(module, feature_set_record, feature_set_to_json, false) < 0)
        return -1;
    for (Written* written : {&word_written, &entity_written, &clause_written, &sentence_written, &feature_set_written})
        if (expect_written(*written) < 0) return -1;
    host::Def line("_json_line", json_line);
    line.doc("The JSON line (orjson's text, with a newline) of a FeatureSet's to_json(), or None where it is "
             "not written here.")
        .arg("feature_set")
        .returns("Optional[bytes]");
    return host::add(module, line.name(), line.make(module));
}


}  // namespace

PyMODINIT_FUNC PyInit_feature() { return host::init_module("qanto.nlp.common.feature.feature", feature_body); }
