// The with statement, for a module that runs a block inside an object of the
// application (a file that open() gave, which may be anything once open is
// rebound).
#pragma once

#include "call.hpp"
#include "errors.hpp"
#include "iterate.hpp"
#include "names.hpp"

namespace host {

namespace detail {

inline Name n_enter{"__enter__"};
inline Name n_exit{"__exit__"};

// A method of `manager` looked up on its type, as the with statement does; a
// missing one is the statement's TypeError, `missing` ending its message.
inline Ref special_method(PyObject* manager, PyObject* name, const char* missing) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    Ref function = Ref::steal(PyObject_GetAttr(type, name));
    if (!function) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(manager)->tp_name, missing);
        return {};
    }
    descrgetfunc get = Py_TYPE(function.get())->tp_descr_get;
    if (!get) return function;
    return Ref::steal(get(function.get(), manager, type));
}

// __exit__ told of the block's error, which it may swallow: 0 when it did, -1
// with the error set again when not, or with the error of __exit__ itself,
// raised while handling the block's.
inline int exit_with_error(PyObject* exit) noexcept {
    HeldError error;
    error.fetch();
    PyObject* exception = error.exception();
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    Ref swallowed = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception,
                         traceback ? traceback.get() : Py_None);
    if (!swallowed) {
        HeldError exit_error;
        exit_error.fetch();
        PyObject* raised = exit_error.exception();
        if (raised != exception) PyException_SetContext(raised, incref(exception));
        exit_error.restore();
        return -1;
    }
    bool swallow = false;
    if (truth(swallowed.get(), swallow) < 0) return -1;
    if (swallow) return 0;
    error.restore();
    return -1;
}

}  // namespace detail

// with manager as entered: block(entered). block returns 0, or -1 with an
// exception set; so does the statement, an error that __exit__ swallows
// counting as done. A C++ exception of the block becomes its Python one here,
// not at the entry point: __exit__ is told of every error of the block.
template <typename Block>
int with(PyObject* manager, Block&& block) {
    Ref enter = detail::special_method(manager, detail::n_enter, "");
    if (!enter) return -1;
    Ref exit = detail::special_method(manager, detail::n_exit, " (missed __exit__ method)");
    if (!exit) return -1;
    Ref entered = Ref::steal(PyObject_CallNoArgs(enter.get()));
    if (!entered) return -1;
    if (translate_exceptions(-1, [&] { return block(entered.get()); }) < 0) return detail::exit_with_error(exit.get());
    Ref done = call(exit.get(), Py_None, Py_None, Py_None);
    return done ? 0 : -1;
}

}  // namespace host
