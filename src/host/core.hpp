// The host types exist once per interpreter, made by the core module
// qanto.nlp.common._host. It publishes them in a capsule, as NumPy publishes its
// C API, and every other module of the package takes them from there when it
// initialises: a function of one module is a function of every other, and a
// class of one module constructs directly from all of them.
#pragma once

#include "faults.hpp"
#include "ref.hpp"

#include <cstddef>

namespace host {

// Raised whenever the shared layout changes (the Function struct, this table).
constexpr unsigned int abi_version = 4;

struct Api {
    unsigned int abi;
    size_t function_size;
    PyTypeObject* function_type;
    vectorcallfunc function_vectorcall;
    // The tp_vectorcall that use_direct_construction() gives a class.
    vectorcallfunc direct_construction;
    // Whether the fast paths are on (fast_paths.hpp), as the core read it.
    bool fast_paths;
#ifdef QANTO_FAULT_INJECTION
    // Every module of a fault-injection build counts on this one.
    FaultState* faults;
#endif
};

constexpr const char core_module_name[] = "qanto.nlp.common._host";
constexpr const char api_capsule_name[] = "qanto.nlp.common._host._API";

// The table this library took when its module last initialised; nullptr before.
const Api* api() noexcept;

// For module initialisation: makes the table (in the core module) or imports
// it (everywhere else). Returns the module that owns the table, new reference.
Ref make_api(PyObject* core_module) noexcept;
Ref import_api() noexcept;

}  // namespace host
