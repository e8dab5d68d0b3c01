#include "text.hpp"

namespace host {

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
        if (length && PyUnicode_CopyCharacters(result.get(), at, items[i], 0, length) < 0) return {};
        at += length;
    }
    return result;
}

void raise_join_item(Py_ssize_t index, PyObject* item) noexcept {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", index,
                 Py_TYPE(item)->tp_name);
}

}  // namespace host
