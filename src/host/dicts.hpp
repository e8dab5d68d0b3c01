// Building a large dict. Inserting a key reads the place its hash picks in
// the dict's index, far from the last one once the dict outgrows the caches;
// where the interpreter's layout is known, that place can be asked for while
// other keys are made and inserted, and the waits overlap.
#pragma once

#include <Python.h>

#include "fast_cpython311.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>

namespace host {

// dict[key(i)] = value(i) for i from 0 to count - 1, in that order, as that
// many PyDict_SetItem calls would do it, for keys whose hash and comparison
// run no Python code (str, int); `placed(i, key)` is told of each key once
// it is in (it may keep a reference). Each key is made and hashed some keys
// ahead of its insertion, and its place asked for then (fast_cpython311.hpp;
// elsewhere the insertions are the same, only not helped). 0, or -1 with an
// exception set, the keys inserted so far staying in.
template <typename Key, typename Value, typename Placed>
int insert_in_order(PyObject* dict, size_t count, Key key, Value value, Placed placed) {
    constexpr size_t ahead = 16;
    std::array<Ref, ahead> keys;
    auto make = [&](size_t i) {
        Ref made = key(i);
        const Py_hash_t hash = made ? PyObject_Hash(made.get()) : -1;
        if (hash == -1) return -1;
        if (const void* slot = cpython311::first_slot(dict, hash)) __builtin_prefetch(slot);
        keys[i % ahead] = std::move(made);
        return 0;
    };
    for (size_t i = 0; i < count && i < ahead; ++i)
        if (make(i) < 0) return -1;
    for (size_t i = 0; i < count; ++i) {
        Ref current = std::move(keys[i % ahead]);
        Ref item = value(i);
        if (!item || PyDict_SetItem(dict, current.get(), item.get()) < 0) return -1;
        if (placed(i, std::move(current)) < 0) return -1;
        if (i + ahead < count && make(i + ahead) < 0) return -1;
    }
    return 0;
}

}  // namespace host
