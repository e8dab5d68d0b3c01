// Reading numeric arrays in place through the buffer protocol, and turning
// plain arguments (int, float, str) into C values.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace host {

// ---- buffers ---------------------------------------------------------------------

// A Py_buffer held for one scope and released on every path. While it is held
// the exporter keeps its memory where it is (NumPy refuses to resize an
// exported array), so the data stays readable across calls into Python.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // PyObject_GetBuffer(obj, flags); 0, or -1 with the exporter's error set.
    int acquire(PyObject* obj, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return -1;
        held_ = true;
        return 0;
    }
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    bool held() const noexcept { return held_; }
    const Py_buffer& buffer() const noexcept { return view_; }
    void* data() const noexcept { return view_.buf; }
    int ndim() const noexcept { return view_.ndim; }
    // The extent of dimension `dim`; the view was acquired with its shape.
    Py_ssize_t extent(int dim) const noexcept { return view_.shape[dim]; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// How a buffer compares with C-contiguous float32 data of a wanted shape.
enum class Float32Layout { Fits, NotFloat32, WrongShape, NotContiguous };

// Whether `format` names a native 4-byte IEEE float: "f", or "f" with a byte
// order prefix that means this machine's order.
inline bool is_native_float32_format(const char* format) noexcept {
    static_assert(sizeof(float) == 4, "float32 data is read as float");
    if (!format) return false;  // a format-less buffer is plain bytes
    const unsigned probe = 1;
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    if (format[0] == '@' || format[0] == '=' || format[0] == (little ? '<' : '>')) ++format;
    return format[0] == 'f' && format[1] == '\0';
}

// Compares a view (acquired with at least PyBUF_RECORDS_RO) with C-contiguous
// float32 data of `shape`; an extent of -1 in `shape` accepts any extent.
inline Float32Layout float32_layout(const Py_buffer& view, std::initializer_list<Py_ssize_t> shape) noexcept {
    if (view.itemsize != 4 || !is_native_float32_format(view.format)) return Float32Layout::NotFloat32;
    if (view.ndim != static_cast<int>(shape.size())) return Float32Layout::WrongShape;
    int dim = 0;
    for (Py_ssize_t wanted : shape) {
        if (wanted >= 0 && view.shape[dim] != wanted) return Float32Layout::WrongShape;
        ++dim;
    }
    if (!PyBuffer_IsContiguous(&view, 'C')) return Float32Layout::NotContiguous;
    return Float32Layout::Fits;
}

namespace detail {
inline int buffer_flags(bool writable) noexcept { return writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO; }

inline int raise_layout(const Py_buffer& view, Float32Layout layout, std::initializer_list<Py_ssize_t> shape,
                        const char* what) noexcept {
    switch (layout) {
    case Float32Layout::Fits:
        return 0;
    case Float32Layout::NotFloat32:
        PyErr_Format(PyExc_TypeError, "%s must hold float32 data, not items of format '%s' and size %zd", what,
                     view.format ? view.format : "B", view.itemsize);
        return -1;
    case Float32Layout::WrongShape: {
        if (view.ndim != static_cast<int>(shape.size())) {
            PyErr_Format(PyExc_ValueError, "%s must have %zd dimension%s, not %d", what,
                         static_cast<Py_ssize_t>(shape.size()), shape.size() == 1 ? "" : "s", view.ndim);
            return -1;
        }
        int dim = 0;
        for (Py_ssize_t wanted : shape) {
            if (wanted >= 0 && view.shape[dim] != wanted) {
                PyErr_Format(PyExc_ValueError, "%s must have extent %zd in dimension %d, not %zd", what, wanted,
                             dim, view.shape[dim]);
                return -1;
            }
            ++dim;
        }
        return 0;
    }
    case Float32Layout::NotContiguous:
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", what);
        return -1;
    }
    return 0;
}
}  // namespace detail

// Views `obj` as C-contiguous float32 data of `shape` (-1: any extent),
// writable when asked. 0 on success; -1 with TypeError when `obj` is not a
// buffer or not float32, ValueError for another shape or a strided layout
// (the message names `what`), or the exporter's own error.
inline int view_float32(PyObject* obj, std::initializer_list<Py_ssize_t> shape, bool writable, const char* what,
                        BufferView& out) noexcept {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must support the buffer protocol, not '%.200s'", what,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (out.acquire(obj, detail::buffer_flags(writable)) < 0) return -1;
    const Float32Layout layout = float32_layout(out.buffer(), shape);
    if (layout == Float32Layout::Fits) return 0;
    detail::raise_layout(out.buffer(), layout, shape, what);
    out.release();
    return -1;
}

// As view_float32 for a caller with another way to go: 1 when `obj` is viewed,
// 0 when it is not such data (nothing is held and no exception is set), -1 on
// a failure such as running out of memory (exception set).
inline int try_view_float32(PyObject* obj, std::initializer_list<Py_ssize_t> shape, bool writable,
                            BufferView& out) noexcept {
    if (!PyObject_CheckBuffer(obj)) return 0;
    if (out.acquire(obj, detail::buffer_flags(writable)) < 0) {
        // A read-only array asked for writing, or an exporter that cannot give
        // strides and formats: not usable here, but not a failure either.
        if (!PyErr_ExceptionMatches(PyExc_BufferError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (float32_layout(out.buffer(), shape) == Float32Layout::Fits) return 1;
    out.release();
    return 0;
}

// ---- plain arguments -------------------------------------------------------------

// An integer argument as Py_ssize_t, as operator.index takes it: TypeError for
// a non-integer, OverflowError outside the Py_ssize_t range. 0 or -1.
inline int to_ssize(PyObject* obj, Py_ssize_t& out) noexcept {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    const Py_ssize_t value = PyLong_AsSsize_t(index.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    out = value;
    return 0;
}

// Whether `obj` is an int whose comparisons and arithmetic cannot run Python
// code: exactly int, or bool.
inline bool is_plain_int(PyObject* obj) noexcept { return PyLong_CheckExact(obj) || PyBool_Check(obj); }

// A plain int (see is_plain_int) clamped into [lo, hi], for loop bounds where
// every value beyond an end acts as that end; never fails.
inline Py_ssize_t clamped_ssize(PyObject* plain_int, Py_ssize_t lo, Py_ssize_t hi) noexcept {
    static_assert(sizeof(long long) >= sizeof(Py_ssize_t), "long long holds every Py_ssize_t");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(plain_int, &overflow);
    if (overflow < 0 || value < lo) return lo;
    if (overflow > 0 || value > hi) return hi;
    return static_cast<Py_ssize_t>(value);
}

// A real-number argument as double, as float() takes it (__float__, then
// __index__): TypeError otherwise. 0 or -1.
inline int to_double(PyObject* obj, double& out) noexcept {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return -1;
    out = value;
    return 0;
}

// The code points of a str, read in place whatever its storage width. The str
// must outlive the view.
class CodePoints {
public:
    // 0, or -1 with TypeError naming `argname` when `obj` is not a str.
    int of(PyObject* obj, const char* argname) noexcept {
        if (!PyUnicode_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", argname, Py_TYPE(obj)->tp_name);
            return -1;
        }
        kind_ = PyUnicode_KIND(obj);
        data_ = PyUnicode_DATA(obj);
        length_ = PyUnicode_GET_LENGTH(obj);
        return 0;
    }

    Py_ssize_t size() const noexcept { return length_; }
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return PyUnicode_READ(kind_, data_, i); }
    // Where the code points are kept, `kind()` bytes each: for code that reads them without the interpreter.
    const void* data() const noexcept { return data_; }
    int kind() const noexcept { return kind_; }

    // Whether [a, a + length) and [b, b + length) hold the same code points.
    bool same_run(Py_ssize_t a, Py_ssize_t b, Py_ssize_t length) const noexcept {
        return std::memcmp(bytes(a), bytes(b), static_cast<size_t>(length) * static_cast<size_t>(kind_)) == 0;
    }

    // A hash of the code points in [start, start + length) (FNV-1a over their storage).
    size_t run_hash(Py_ssize_t start, Py_ssize_t length) const noexcept {
        const unsigned char* p = bytes(start);
        const size_t n = static_cast<size_t>(length) * static_cast<size_t>(kind_);
        size_t hash = static_cast<size_t>(14695981039346656037ULL);
        for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * static_cast<size_t>(1099511628211ULL);
        return hash;
    }

private:
    const unsigned char* bytes(Py_ssize_t i) const noexcept {
        return static_cast<const unsigned char*>(data_) + static_cast<size_t>(i) * static_cast<size_t>(kind_);
    }

    int kind_ = PyUnicode_1BYTE_KIND;
    const void* data_ = nullptr;
    Py_ssize_t length_ = 0;
};

}  // namespace host
