// See fast_cpython311.hpp: nothing here is compiled for another interpreter.
#include "fast_cpython311.hpp"

#ifdef QANTO_FAST_CPYTHON311

#include "classes.hpp"
#include "fast_cpython.hpp"
#include "names.hpp"

#include <algorithm>
#include <cstring>

namespace host::cpython311 {
namespace {

Name n_dict{"__dict__"};

// Templates share keys up to this many names; a class's key table holds 30.
constexpr int most_shared_names = 16;

// 3.11 keeps a split value array's insertion order just before the array:
// the count of values set, and before it the slot of each, the first set
// nearest. These two only read the bytes at the array they are given, which
// a function that has asked the switch found; every function below that
// answers anything asks it itself, first thing.
Py_ssize_t values_set(const PyDictValues* values) noexcept { return reinterpret_cast<const uint8_t*>(values)[-2]; }
Py_ssize_t slot_set(const PyDictValues* values, Py_ssize_t i) noexcept {
    return reinterpret_cast<const uint8_t*>(values)[-3 - i];
}
bool same_insertion_order(const PyDictValues* a, const PyDictValues* b) noexcept {
    if (!fast_paths()) return false;
    const Py_ssize_t count = values_set(a);
    return values_set(b) == count && std::memcmp(reinterpret_cast<const uint8_t*>(a) - 2 - count,
                                                 reinterpret_cast<const uint8_t*>(b) - 2 - count, count) == 0;
}

bool split_keys_entry(PyDictKeysObject* keys, PyObject* name, Py_ssize_t* index) noexcept {
    if (!fast_paths() || !keys || keys->dk_kind != DICT_KEYS_SPLIT) return false;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    // Names are interned, keys mostly: by pointer first.
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) {
            *index = i;
            return true;
        }
    }
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) {
            *index = i;
            return true;
        }
    }
    return false;
}

// The getter of the __dict__ attribute every ordinary class gets.
getter standard_dict_getter = nullptr;

// Whether this interpreter lays instances out as the stores expect: one
// generic store into a fresh instance of a fresh class must land where the
// direct stores would put it. Asked once, read-only.
bool confirm_layout() noexcept {
    if (!fast_paths()) return false;
    Ref name = Ref::steal(PyUnicode_InternFromString("probe"));
    if (!name) return false;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "Probe",
                                               reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!cls) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    PyObject* dict_descriptor = _PyType_Lookup(type, n_dict);
    if (!dict_descriptor || Py_TYPE(dict_descriptor) != &PyGetSetDescr_Type) return false;
    standard_dict_getter = reinterpret_cast<PyGetSetDescrObject*>(dict_descriptor)->d_getset->get;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    Ref obj = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!obj || PyObject_GenericSetAttr(obj.get(), name.get(), name.get()) < 0) return false;
    PyDictValues* values = *values_pointer(obj.get());
    Py_ssize_t index = -1;
    return values && !*dict_pointer(obj.get()) &&
           split_keys_entry(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys, name.get(), &index) &&
           index == 0 && values->values[0] == name.get() && values_set(values) == 1 && slot_set(values, 0) == 0;
}

bool layout_confirmed() noexcept {
    if (!fast_paths()) return false;
    static int confirmed = -1;
    if (confirmed < 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        confirmed = confirm_layout();
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    return confirmed;
}

}  // namespace

void ValueSlot::learn(PyTypeObject* type, PyObject* name) noexcept {
    if (!fast_paths()) return;
    if (type == seen_type_ && name == seen_name_ && type->tp_version_tag == seen_version_ &&
        (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return;
    type_ = nullptr;
    seen_type_ = type;
    seen_name_ = name;
    seen_version_ = 0;
    if (!PyUnicode_CheckExact(name) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !layout_confirmed())
        return;
    const bool defined = _PyType_Lookup(type, name) != nullptr;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
    const unsigned int version = type->tp_version_tag;
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    Py_ssize_t index = -1;
    if (defined || !split_keys_entry(keys, name, &index)) {
        // Settled for this version, unless the name may still join the keys.
        if (defined || !keys || keys->dk_usable <= 0) seen_version_ = version;
        return;
    }
    seen_version_ = version;
    type_ = type;
    name_ = name;
    version_ = version;
    keys_ = keys;
    index_ = index;
}

int dict_items(PyObject* dict, PyObject** keys, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept {
    if (!fast_paths() || !PyDict_CheckExact(dict)) return 0;
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    if (mp->ma_used > most) return 0;
    PyDictKeysObject* table = mp->ma_keys;
    if (mp->ma_values) {
        const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(table);
        for (Py_ssize_t i = 0; i < mp->ma_used; ++i) {
            const Py_ssize_t index = slot_set(mp->ma_values, i);
            keys[i] = entries[index].me_key;
            values[i] = mp->ma_values->values[index];
        }
        count = mp->ma_used;
        return 1;
    }
    count = 0;
    const Py_ssize_t n = table->dk_nentries;
    if (DK_IS_UNICODE(table)) {
        const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(table);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!entries[i].me_value) continue;  // deleted
            keys[count] = entries[i].me_key;
            values[count++] = entries[i].me_value;
        }
    } else {
        const PyDictKeyEntry* entries = DK_ENTRIES(table);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!entries[i].me_value) continue;
            keys[count] = entries[i].me_key;
            values[count++] = entries[i].me_value;
        }
    }
    return 1;
}

int own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept {
    if (!fast_paths()) return 0;
    PyTypeObject* type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ||
        !layout_confirmed())
        return 0;
    if (PyObject* dict = *dict_pointer(obj)) {
        if (!PyDict_CheckExact(dict)) return 0;
        return dict_items(dict, names, values, most, count);
    }
    PyDictValues* own = *values_pointer(obj);
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (!own || !keys || keys->dk_kind != DICT_KEYS_SPLIT) return 0;
    const Py_ssize_t set = values_set(own);
    if (set > most) return 0;
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    const Py_ssize_t known = keys->dk_nentries;
    PyObject* const* slots = own->values;
    for (Py_ssize_t i = 0; i < set; ++i) {
        const Py_ssize_t index = slot_set(own, i);
        if (index >= known) return 0;
        PyObject* value = slots[index];
        if (!value) return 0;
        names[i] = entries[index].me_key;
        values[i] = value;
    }
    count = set;
    return 1;
}

namespace {

// The values of the split dict `mp`, one per key in `keys` order, when it
// holds exactly `keys` in that order; nullptr otherwise. The key table is
// shared, the values are this dict's own, and its insertion order (a count,
// then the indices, just before the values) must follow the table.
PyObject** split_value_slots(PyDictObject* mp, PyObject* const* keys, Py_ssize_t n) noexcept {
    if (!fast_paths()) return nullptr;
    PyDictKeysObject* table = mp->ma_keys;
    if (mp->ma_used != n || table->dk_kind != DICT_KEYS_SPLIT || table->dk_nentries < n ||
        values_set(mp->ma_values) != n)
        return nullptr;
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(table);
    PyObject** slots = mp->ma_values->values;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (slot_set(mp->ma_values, i) != i || entries[i].me_key != keys[i] || !slots[i]) return nullptr;
    return slots;
}

// Makes instances of `type`, a class with a key table, until the table's room
// for more keys is down to the one slot every instance made leaves it.
int use_up_room(PyTypeObject* type, PyObject* no_args) noexcept {
    if (!fast_paths()) return 0;
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    constexpr int most_instances = 64;
    for (int i = 0; i < most_instances && keys->dk_usable > 1; ++i)
        if (!Ref::steal(type->tp_new(type, no_args, nullptr))) return -1;
    return 0;
}

// See json_template. The key table of a class's instances keeps room for
// values it may still be given, and every instance made takes one slot of
// that room back, down to one: a copy's value array is sized to the keys
// plus that room. So the template's class is given exactly the names, then
// instances until the room is gone.
Ref split_template(PyObject* const* names, int n) noexcept {
    if (!fast_paths()) return {};
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "JsonForm",
                                               reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!cls) return {};
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_setattro != PyObject_GenericSetAttr) return {};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    Ref form = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!form) return {};
    for (int i = 0; i < n; ++i)
        if (PyObject_GenericSetAttr(form.get(), names[i], Py_None) < 0) return {};
    if (!reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys || use_up_room(type, no_args.get()) < 0) return {};
    Ref dict = Ref::steal(PyObject_GenericGetDict(form.get(), nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) return {};
    auto* mp = reinterpret_cast<PyDictObject*>(dict.get());
    if (!mp->ma_values || !split_value_slots(mp, names, n)) return {};
    // Only None in it: untracked, as a dict of such values would be, and so
    // are its copies until they hold something collectable.
    if (PyObject_GC_IsTracked(dict.get())) PyObject_GC_UnTrack(dict.get());
    return dict;
}

}  // namespace

int fill_values(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept {
    if (!fast_paths() || !PyDict_CheckExact(dict) || !layout_confirmed()) return 0;
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    PyObject** split_slots = nullptr;
    PyDictUnicodeEntry* entries = nullptr;
    if (mp->ma_values) {
        split_slots = split_value_slots(mp, keys, n);
        if (!split_slots) return 0;
    } else {
        PyDictKeysObject* table = mp->ma_keys;
        if (mp->ma_used != n || table->dk_refcnt != 1 || table->dk_kind != DICT_KEYS_UNICODE ||
            table->dk_nentries != n)
            return 0;
        entries = DK_UNICODE_ENTRIES(table);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].me_key != keys[i] || !entries[i].me_value) return 0;
    }
    bool may_hold_cycles = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = values[i];
        PyObject*& slot = split_slots ? split_slots[i] : entries[i].me_value;
        PyObject* old = slot;
        slot = Py_NewRef(value);
        Py_DECREF(old);  // the template's, still held there
        // A collectable type counts even when this object is not: tracking
        // the dict one time too many costs a little, one time too few a leak.
        if (PyType_IS_GC(Py_TYPE(value)) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)))
            may_hold_cycles = true;
    }
    // As a dict does on insertion: tracked once it holds what may be in a cycle.
    if (may_hold_cycles && !PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
    return 1;
}

int fit_instances(PyObject* cls, PyObject* const* names, int n) noexcept {
    if (!fast_paths() || n <= 0 || n > most_shared_names || !PyType_Check(cls) || !layout_confirmed()) return 0;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // Instances made by object.__new__ and given attributes the generic way
    // run no code of the class's own.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return 0;
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (!keys || keys->dk_kind != DICT_KEYS_SPLIT || keys->dk_nentries != 0) return 0;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return -1;
    Ref first = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!first) return -1;
    for (int i = 0; i + 1 < n; ++i)
        if (PyObject_GenericSetAttr(first.get(), names[i], Py_None) < 0) return -1;
    // The room used up but the one slot the last name then takes.
    if (use_up_room(type, no_args.get()) < 0) return -1;
    return PyObject_GenericSetAttr(first.get(), names[n - 1], Py_None) < 0 ? -1 : 1;
}

int json_template(PyObject* const* names, int n, Ref& made) noexcept {
    if (!fast_paths() || n <= 0 || n > most_shared_names || !layout_confirmed()) return 0;
    made = split_template(names, n);
    if (made) return 1;
    PyErr_Clear();  // a plain dict serves as well
    return 0;
}

namespace {

// Whether `obj.__dict__` is what the class statement gave every instance,
// read the generic way, so its attributes can be read without it. The last
// class found so is remembered (fast_cpython.hpp).
bool standard_dict(PyObject* obj) noexcept {
    static TagMemo known;
    if (!fast_paths()) return false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !layout_confirmed()) return false;
    if (known.holds(type)) return true;
    PyObject* descriptor = _PyType_Lookup(type, n_dict);
    const bool standard = descriptor && Py_TYPE(descriptor) == &PyGetSetDescr_Type &&
                          reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset->get == standard_dict_getter;
    if (standard) known.remember(type);
    return standard;
}

// The values of two instances of one class, neither with a dict of its own
// and both given the same attributes in the same order, paired slot by slot:
// the pairs' count, or -1 when they are not laid out so.
Py_ssize_t pairs_of_one_layout(PyObject* a, PyObject* b, PyObject** left, PyObject** right,
                               Py_ssize_t most) noexcept {
    if (!fast_paths()) return -1;
    PyTypeObject* type = Py_TYPE(a);
    // Only such a class keeps a value array and a dict pointer before its instances.
    if (Py_TYPE(b) != type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT))
        return -1;
    if (*dict_pointer(a) || *dict_pointer(b)) return -1;
    PyDictValues* mine = *values_pointer(a);
    PyDictValues* theirs = *values_pointer(b);
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (!mine || !theirs || !keys || keys->dk_kind != DICT_KEYS_SPLIT) return -1;
    const Py_ssize_t count = values_set(mine);
    if (count > most || !same_insertion_order(mine, theirs)) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t index = slot_set(mine, i);
        if (index >= keys->dk_nentries) return -1;
        left[i] = mine->values[index];
        right[i] = theirs->values[index];
        if (!left[i] || !right[i]) return -1;
    }
    return count;
}

// The same from each instance's attributes read in order, when both hold the
// same names in the same order; -1 otherwise.
Py_ssize_t pairs_by_name(PyObject* a, PyObject* b, PyObject** left, PyObject** right, Py_ssize_t most) noexcept {
    if (!fast_paths()) return -1;
    constexpr Py_ssize_t limit = 16;
    PyObject* names[2][limit];
    most = std::min(most, limit);
    Py_ssize_t count = 0;
    Py_ssize_t theirs = 0;
    if (!own_attributes(a, names[0], left, most, count) || !own_attributes(b, names[1], right, most, theirs) ||
        theirs != count)
        return -1;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (names[0][i] != names[1][i]) return -1;
    return count;
}

}  // namespace

int compare_attributes(PyObject* a, PyObject* b, Ref& result) noexcept {
    constexpr Py_ssize_t most = 16;
    PyObject* left[most];
    PyObject* right[most];
    if (!fast_paths() || !standard_dict(a) || (Py_TYPE(b) != Py_TYPE(a) && !standard_dict(b))) return 0;
    Py_ssize_t count = pairs_of_one_layout(a, b, left, right, most);
    if (count < 0) count = pairs_by_name(a, b, left, right, most);
    if (count < 0) return 0;
    // The same object is equal to itself, as the dicts' comparison takes it,
    // and values of the built-in immutable types compare without running
    // Python code: so nothing can change either record while the pairs are read.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (left[i] != right[i] && (!immutable(left[i]) || !immutable(right[i]))) return 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (left[i] == right[i]) continue;
        const int equal = PyObject_RichCompareBool(left[i], right[i], Py_EQ);
        if (equal < 0) return -1;
        if (!equal) {
            result = Ref::borrow(Py_False);
            return 1;
        }
    }
    result = Ref::borrow(Py_True);
    return 1;
}

}  // namespace host::cpython311

#else

namespace host::cpython311 {

int own_attributes(PyObject*, PyObject**, PyObject**, Py_ssize_t, Py_ssize_t&) noexcept { return 0; }
int dict_items(PyObject*, PyObject**, PyObject**, Py_ssize_t, Py_ssize_t&) noexcept { return 0; }
int fill_values(PyObject*, PyObject* const*, PyObject* const*, Py_ssize_t) noexcept { return 0; }
int json_template(PyObject* const*, int, Ref&) noexcept { return 0; }
int fit_instances(PyObject*, PyObject* const*, int) noexcept { return 0; }
int compare_attributes(PyObject*, PyObject*, Ref&) noexcept { return 0; }

}  // namespace host::cpython311

#endif
