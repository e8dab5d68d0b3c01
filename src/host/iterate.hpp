// Walking the items of any iterable as a for loop in Python does, and the
// small conversions built on it.
#pragma once

#include "ref.hpp"

#include <utility>
#include <vector>

namespace host {

// visit(item) for every item of `iterable`, in order, each item held while it
// is visited; visit returns 0, or -1 with an exception set to stop. 0, or -1
// with an exception set.
template <typename Visit>
int for_each(PyObject* iterable, Visit&& visit) {
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get())))
        if (visit(item.get()) < 0) return -1;
    return PyErr_Occurred() ? -1 : 0;
}

// [convert(item) for item in items]: convert returns a new reference, or an
// empty one with an exception set.
template <typename Convert>
Ref map_to_list(PyObject* items, Convert&& convert) {
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return {};
    const int done = for_each(items, [&](PyObject* item) {
        Ref converted = convert(item);
        return converted ? PyList_Append(result.get(), converted.get()) : -1;
    });
    return done < 0 ? Ref() : std::move(result);
}

// Every item of `iterable`, held: the loops over them may call back into
// Python, which may change the iterable. A list is read directly.
inline int hold_items(PyObject* iterable, std::vector<Ref>& items) {
    if (PyList_CheckExact(iterable)) {
        const Py_ssize_t n = PyList_GET_SIZE(iterable);
        items.reserve(items.size() + static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(iterable, i)));
        return 0;
    }
    return for_each(iterable, [&](PyObject* item) {
        items.push_back(Ref::borrow(item));
        return 0;
    });
}

// bool(obj) into `value`: 0, or -1 with an exception set.
inline int truth(PyObject* obj, bool& value) noexcept {
    const int answer = PyObject_IsTrue(obj);
    if (answer < 0) return -1;
    value = answer != 0;
    return 0;
}

}  // namespace host
