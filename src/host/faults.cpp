// The wrappers the linker puts between the modules and the fallible C API
// functions in a fault-injection build (see faults.hpp); empty otherwise.
#include "faults.hpp"

#ifdef QANTO_FAULT_INJECTION

#include "ref.hpp"

#include <cstdarg>
#include <new>
#include <type_traits>

namespace host {

namespace {
// Null until use_fault_state() hands one in, and while it is null the wrappers go straight through
// to the real functions. The state is only pointed to here, never freed, so it must stay alive for
// as long as this pointer can be read.
FaultState* shared_state = nullptr;
}  // namespace

// Passing nullptr turns injection off again. Libraries given the same pointer draw on one
// countdown, so a fault can fall due in whichever of them makes the next wrapped call.
void use_fault_state(FaultState* state) noexcept { shared_state = state; }
FaultState* fault_state() noexcept { return shared_state; }

// Each wrapper asks this once, before doing any work, so a true answer means the real function is
// not run at all and has no side effects. With countdown at 3, two calls pass and the third fails,
// leaving calls up by 3 and fired up by 1.
bool fault_due() noexcept {
    if (!shared_state) return false;
    FaultState& state = *shared_state;
    // Zero or below means disarmed. The test comes before the count, so calls stops at the call
    // that failed, and whatever cleanup code calls afterwards succeeds until countdown is set
    // again.
    if (state.countdown <= 0) return false;
    ++state.calls;
    if (--state.countdown > 0) return false;
    ++state.fired;
    return true;
}

namespace {

// Fails the way the C API does: an exception set, and the error value picked from the return type,
// nullptr for pointers and -1 for int and Py_ssize_t.
template <typename R>
R injected() noexcept {
    // The exception is what tells a failure from an ordinary nullptr, such as PyIter_Next at its
    // end or PyDict_GetItemWithError on an absent key.
    PyErr_NoMemory();
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(-1);
}

}  // namespace

}  // namespace host

// WRAP(result type, function, (parameters), (arguments))
#define WRAP(R, name, params, args)                                \
    extern "C" R __real_##name params;                             \
    extern "C" R __wrap_##name params {                            \
        if (host::fault_due()) return host::injected<R>();         \
        return __real_##name args;                                 \
    }

// Allocations.
WRAP(PyObject*, PyTuple_New, (Py_ssize_t n), (n))
WRAP(PyObject*, PyList_New, (Py_ssize_t n), (n))
WRAP(int, PyList_Append, (PyObject* list, PyObject* item), (list, item))
WRAP(PyObject*, PyDict_New, (), ())
WRAP(PyObject*, PyDict_Copy, (PyObject* dict), (dict))
WRAP(int, PyDict_SetItem, (PyObject* dict, PyObject* key, PyObject* value), (dict, key, value))
WRAP(int, PyDict_SetItemString, (PyObject* dict, const char* key, PyObject* value), (dict, key, value))
WRAP(PyObject*, PySet_New, (PyObject* iterable), (iterable))
WRAP(PyObject*, PyUnicode_New, (Py_ssize_t size, Py_UCS4 maxchar), (size, maxchar))
WRAP(PyObject*, PyUnicode_FromString, (const char* s), (s))
WRAP(PyObject*, PyUnicode_FromStringAndSize, (const char* s, Py_ssize_t size), (s, size))
WRAP(PyObject*, PyUnicode_FromOrdinal, (int ordinal), (ordinal))
WRAP(PyObject*, PyUnicode_FromKindAndData, (int kind, const void* buffer, Py_ssize_t size), (kind, buffer, size))
WRAP(PyObject*, PyUnicode_Join, (PyObject* separator, PyObject* seq), (separator, seq))
WRAP(PyObject*, PyLong_FromLong, (long v), (v))
WRAP(PyObject*, PyLong_FromLongLong, (long long v), (v))
WRAP(PyObject*, PyLong_FromSsize_t, (Py_ssize_t v), (v))
WRAP(PyObject*, PyLong_FromSize_t, (size_t v), (v))
WRAP(PyObject*, PySequence_List, (PyObject* o), (o))
WRAP(PyObject*, PySequence_Tuple, (PyObject* o), (o))
WRAP(PyObject*, PySlice_New, (PyObject* start, PyObject* stop, PyObject* step), (start, stop, step))
WRAP(PyObject*, PyMethod_New, (PyObject* func, PyObject* self), (func, self))
WRAP(PyObject*, _PyObject_GC_New, (PyTypeObject* type), (type))

// Calls that can run Python code.
WRAP(PyObject*, PyObject_Vectorcall, (PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames),
     (callable, args, nargsf, kwnames))
WRAP(PyObject*, PyObject_VectorcallMethod, (PyObject* name, PyObject* const* args, size_t nargsf, PyObject* kwnames),
     (name, args, nargsf, kwnames))
WRAP(PyObject*, PyObject_Call, (PyObject* callable, PyObject* args, PyObject* kwargs), (callable, args, kwargs))
WRAP(PyObject*, PyObject_CallNoArgs, (PyObject* callable), (callable))
WRAP(PyObject*, PyObject_GetAttr, (PyObject* o, PyObject* name), (o, name))
WRAP(int, PyObject_SetAttr, (PyObject* o, PyObject* name, PyObject* value), (o, name, value))
WRAP(PyObject*, PyObject_GetItem, (PyObject* o, PyObject* key), (o, key))
WRAP(int, PyObject_SetItem, (PyObject* o, PyObject* key, PyObject* value), (o, key, value))
WRAP(PyObject*, PyObject_RichCompare, (PyObject* a, PyObject* b, int op), (a, b, op))
WRAP(PyObject*, PyObject_Str, (PyObject* o), (o))
WRAP(Py_ssize_t, PyObject_Size, (PyObject* o), (o))
WRAP(int, PyObject_IsTrue, (PyObject* o), (o))
WRAP(PyObject*, PyObject_GetIter, (PyObject* o), (o))
WRAP(PyObject*, PyIter_Next, (PyObject* o), (o))
WRAP(int, PySequence_Contains, (PyObject* seq, PyObject* o), (seq, o))
WRAP(PyObject*, PySequence_GetItem, (PyObject* o, Py_ssize_t i), (o, i))
WRAP(PyObject*, PyNumber_Add, (PyObject* a, PyObject* b), (a, b))
WRAP(PyObject*, PyDict_GetItemWithError, (PyObject* dict, PyObject* key), (dict, key))

extern "C" PyObject* __wrap_PyUnicode_FromFormat(const char* format, ...) {
    // Asked before va_start, so the early return leaves no va_end owing.
    if (host::fault_due()) return host::injected<PyObject*>();
    va_list args;
    va_start(args, format);
    // Variadic arguments cannot be passed on to another variadic function, so WRAP does not fit
    // here; the va_list form does the same formatting.
    PyObject* result = PyUnicode_FromFormatV(format, args);
    va_end(args);
    return result;
}

// operator new(size_t): C++ allocations fail as they would when memory runs out.
extern "C" void* __real__Znwm(size_t size);
extern "C" void* __wrap__Znwm(size_t size) {
    // Operator new reports failure by throwing, never by returning null, so injected() is not used
    // and no Python exception is set here. These allocations count down together with the C API
    // calls.
    if (host::fault_due()) throw std::bad_alloc();
    return __real__Znwm(size);
}

#endif  // QANTO_FAULT_INJECTION
