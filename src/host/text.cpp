#include "text.hpp"

namespace host {
namespace {

template <typename From, typename To>
void widen(const void* from, void* to, Py_ssize_t length) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < length; ++i) target[i] = source[i];
}

// Copies the whole of `item` into `result` at `at`, where it fits by
// construction: the result's kind holds every item's characters. Words are
// short, and the general copy's checks cost more than the copy itself.
void copy_into(PyObject* result, Py_ssize_t at, PyObject* item, Py_ssize_t length) noexcept {
    const int to = PyUnicode_KIND(result);
    const int from = PyUnicode_KIND(item);
    char* target = static_cast<char*>(PyUnicode_DATA(result)) + at * to;
    const void* source = PyUnicode_DATA(item);
    if (from == to) {
        std::memcpy(target, source, static_cast<size_t>(length) * to);
    } else if (from == PyUnicode_1BYTE_KIND && to == PyUnicode_2BYTE_KIND) {
        widen<Py_UCS1, Py_UCS2>(source, target, length);
    } else if (from == PyUnicode_1BYTE_KIND) {
        widen<Py_UCS1, Py_UCS4>(source, target, length);
    } else {
        widen<Py_UCS2, Py_UCS4>(source, target, length);
    }
}

}  // namespace

Ref concat(PyObject* const* items, Py_ssize_t count) noexcept {
    if (count == 1 && PyUnicode_CheckExact(items[0])) return Ref::borrow(items[0]);
    Py_ssize_t total = 0;
    Py_UCS4 max_char = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (ready(items[i]) < 0) return {};
        const Py_ssize_t length = PyUnicode_GET_LENGTH(items[i]);
        if (length > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        total += length;
        const Py_UCS4 item_max = PyUnicode_MAX_CHAR_VALUE(items[i]);
        if (item_max > max_char) max_char = item_max;
    }
    Ref result = Ref::steal(PyUnicode_New(total, max_char));
    if (!result) return {};
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(items[i]);
        copy_into(result.get(), at, items[i], length);
        at += length;
    }
    return result;
}

void raise_join_item(Py_ssize_t index, PyObject* item) noexcept {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", index,
                 Py_TYPE(item)->tp_name);
}

Ref join(PyObject* const* items, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Check(items[i])) continue;
        raise_join_item(i, items[i]);
        return {};
    }
    return concat(items, count);
}

}  // namespace host
