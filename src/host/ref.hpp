// Owning and borrowed references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace host {

// Owns one strong reference; move-only, releases on every path.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (nullptr allowed: an error is then pending).
    static Ref steal(PyObject* obj) noexcept {
        Ref ref;
        ref.ptr_ = obj;
        return ref;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    Ref copy() const noexcept { return borrow(ptr_); }

    // Hands the reference to the caller; only at the final return.
    PyObject* release() noexcept {
        PyObject* obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    void reset() noexcept { Py_CLEAR(ptr_); }

private:
    PyObject* ptr_ = nullptr;
};

// A new reference to `obj`, for slots and tuples that take one over.
inline PyObject* incref(PyObject* obj) noexcept {
    Py_INCREF(obj);
    return obj;
}
inline Ref none() noexcept { return Ref::borrow(Py_None); }

// Gives `obj` to the module being initialised, which keeps it until it is
// freed; 0, or -1 with an exception set (also outside initialisation).
int keep_with_module(PyObject* obj) noexcept;

// A module-level cache of one object, set while the module initialises. The
// module owns the object (see module.hpp); the cache only points at it.
class Static {
public:
    PyObject* get() const noexcept { return ptr_; }
    operator PyObject*() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // 0, or -1 with an exception set (an empty `ref` means one is pending).
    int set(Ref ref) noexcept {
        ptr_ = nullptr;
        if (!ref || keep_with_module(ref.get()) < 0) return -1;
        ptr_ = ref.get();
        return 0;
    }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace host
