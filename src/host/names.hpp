// Attribute and keyword names, interned once when a module initialises.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace host {

// A name declared at namespace scope registers itself; intern_names() at module
// initialisation turns every registered name into an interned str.
class Name {
public:
    explicit Name(const char* text) noexcept;
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend int intern_names() noexcept;
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// Interns every Name of this library, kept by the module being initialised;
// 0 on success, -1 with an exception set.
int intern_names() noexcept;

// A tuple of interned names, as keyword names for vectorcall.
Ref name_tuple(std::initializer_list<const Name*> names) noexcept;

// Keyword comparison: by pointer first, then by value.
inline bool same_name(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

}  // namespace host
