// Module initialisation: the body of a module runs once, in order, as the
// body of a Python module would (imports, constants and logger, classes).
//
// Every module is created by the interpreter's multi-phase initialisation and
// carries a state of its own. What the layer keeps of a module (its interned
// names, the objects its Statics point at, its C++ data) is owned by that
// state and freed with the module; the library's caches are pointed at them
// again each time the module initialises, so an interpreter that is finalised
// and started again gets fresh objects. Host functions hold their module, so a
// module's state lives as long as anything that can reach it. The caches are
// per process, so only the main interpreter may import the modules: a
// sub-interpreter gets an ImportError that says so.
#pragma once

#include "classes.hpp"
#include "errors.hpp"
#include "fast_cpython_pre312.hpp"

#include <cstdint>
#include <initializer_list>

namespace host {

using ModuleBody = int (*)(PyObject* module);

// The PyInit_* of a module: `body` runs when the interpreter executes it.
PyObject* init_module(const char* name, ModuleBody body) noexcept;
// The same for the core module, which makes the shared host types.
PyObject* init_core_module(const char* name, ModuleBody body) noexcept;

// What the layer keeps in each module.
struct ModuleState {
    PyObject* owned;  // list owning what the library's Names and Statics point at
    PyObject* core;   // the core module: the shared host types live as long as this module
    void* data;       // the module's C++ data (module_data), or nullptr
    void (*free_data)(void*) noexcept;
    bool counted;
};

// The state of `module`, one of this library's modules; nullptr with SystemError otherwise.
ModuleState* module_state(PyObject* module) noexcept;

// C++ data that lives with a module (a loaded table, a converter): made with
// `new T()` on first use, destroyed when the module is freed. A library keeps
// one type of data. Reach it from a function body as module_data<T>(fn.module_object).
// nullptr with an exception set when making it failed.
template <typename T>
T* module_data(PyObject* module) noexcept {
    ModuleState* state = module_state(module);
    if (!state) return nullptr;
    if (!state->data) {
        state->data = translate_exceptions<void*>(nullptr, [] { return static_cast<void*>(new T()); });
        if (!state->data) return nullptr;
        state->free_data = [](void* data) noexcept { delete static_cast<T*>(data); };
    }
    return static_cast<T*>(state->data);
}

// Binds `value` as a module global.
int add(PyObject* module, const char* name, Ref value) noexcept;

// import <module_name> [as <alias>]
int import_module(PyObject* module, const char* module_name, const char* alias = nullptr) noexcept;

// from <module_name> import <name>, ... ; every name is bound as a module global.
int import_from(PyObject* module, const char* module_name, std::initializer_list<const char*> names) noexcept;

// The module global `name`, as a new reference (hold it for as long as it is
// used: any call into Python may rebind or free the global); empty with
// NameError when it is missing.
Ref global(PyObject* globals, PyObject* name) noexcept;

// global() for one call site that asks once an item, in loops over many. The
// answer is kept with the dict's version tag (fast_cpython_pre312.hpp), so
// while the tag is the same the kept answer is what a look-up would find (and
// the dict still holds it). Where the tag is not to be had every call looks
// the name up.
class GlobalCache {
public:
    Ref operator()(PyObject* globals, PyObject* name) noexcept {
        uint64_t version = 0;
        // Read before the look-up: a change the look-up makes leaves the tag stale.
        if (!PyDict_CheckExact(globals) || !cpython_pre312::dict_version(globals, version))
            return global(globals, name);
        if (globals == dict_ && name == name_ && version == version_) return Ref::borrow(value_);
        Ref value = global(globals, name);
        if (value) {
            dict_ = globals;
            name_ = name;
            version_ = version;
            value_ = value.get();
        }
        return value;
    }

private:
    PyObject* dict_ = nullptr;
    PyObject* name_ = nullptr;
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;  // held by the dict while its tag is unchanged
};

}  // namespace host
