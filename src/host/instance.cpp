#include "instance.hpp"

#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

#include <algorithm>

namespace host {
namespace {

Name n_dict{"__dict__"};

PyObject* compare_dicts(PyObject* a, PyObject* b) noexcept {
    Ref mine = Ref::steal(PyObject_GetAttr(a, n_dict));
    if (!mine) return nullptr;
    Ref theirs = Ref::steal(PyObject_GetAttr(b, n_dict));
    if (!theirs) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ);
}

Ref plain_template(PyObject* const* names, int n) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (int i = 0; i < n; ++i)
        if (PyDict_SetItem(dict.get(), names[i], Py_None) < 0) return {};
    return dict;
}

// Templates share keys up to this many names; a class's key table holds 30.
constexpr int most_shared_names = 16;

}  // namespace

int own_attributes(PyObject* obj, PyObject** names, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept {
    return cpython311::own_attributes(obj, names, values, most, count);
}

int dict_items(PyObject* dict, PyObject** keys, PyObject** values, Py_ssize_t most, Py_ssize_t& count) noexcept {
    if (cpython311::dict_items(dict, keys, values, most, count)) return 1;
    if (PyDict_GET_SIZE(dict) > most) return 0;
    Py_ssize_t pos = 0;
    count = 0;
    while (count < most && PyDict_Next(dict, &pos, &keys[count], &values[count])) ++count;
    return 1;
}

int fill_values(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept {
    return cpython311::fill_values(dict, keys, values, n);
}

Ref json_template(PyObject* const* names, int n) noexcept {
    Ref made;
    if (cpython311::json_template(names, n, made)) return made;
    return plain_template(names, n);
}

int fit_instances(PyObject* cls, PyObject* const* names, int n) noexcept {
    return cpython311::fit_instances(cls, names, n);
}

PyObject* compare_attribute_dicts(PyObject* a, PyObject* b) noexcept {
    Ref result;
    const int compared = cpython311::compare_attributes(a, b, result);
    if (compared < 0) return nullptr;
    if (compared) return result.release();
    return compare_dicts(a, b);
}

int json_from_own_attributes(PyObject* obj, PyObject* json_template, PyObject* const* names, int n,
                             Ref& json) noexcept {
    // Spares the copy below where it could not be filled.
    if (!cpython311::serves() || n > most_shared_names) return 0;
    // The copy first: making it may run a collection, and with it any code,
    // which the values read next must not outlive.
    Ref copy = Ref::steal(PyDict_Copy(json_template));
    if (!copy) return -1;
    PyObject* found_names[most_shared_names];
    PyObject* values[most_shared_names];
    Py_ssize_t count = 0;
    if (!own_attributes(obj, found_names, values, most_shared_names, count)) return 0;
    if (count != n || !std::equal(names, names + n, found_names)) return 1;
    if (!fill_values(copy.get(), names, values, n)) return 0;
    json = std::move(copy);
    return 1;
}

int find_str_keys(PyObject* dict, const PyObject* const* names, int n, PyObject** found) noexcept {
    constexpr Py_ssize_t most = 16;
    PyObject* keys[most];
    PyObject* values[most];
    Py_ssize_t count = 0;
    if (!PyDict_CheckExact(dict) || !dict_items(dict, keys, values, most, count)) return 0;
    for (int j = 0; j < n; ++j) found[j] = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = keys[i];
        // Keys come mostly in the order asked for, and as the same objects.
        if (i < n && key == names[i]) {
            found[i] = values[i];
            continue;
        }
        // Any other key might compare equal to a name by code of its own.
        if (!PyUnicode_CheckExact(key) || !is_ready(key)) return 0;
        for (int j = 0; j < n; ++j) {
            // A dict holds each key once, so one name at most matches.
            if (str_equal(key, const_cast<PyObject*>(names[j]))) {
                found[j] = values[i];
                break;
            }
        }
    }
    return 1;
}

}  // namespace host
