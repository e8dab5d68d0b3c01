#include "core.hpp"

#include "classes.hpp"
#include "fast_paths.hpp"
#include "function.hpp"
#include "module.hpp"

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// This library's view of the table. It points into the core module's state,
// which every module that took it keeps alive (see module.cpp); it is taken
// again whenever a module initialises, so a new interpreter never sees the
// table of a finalised one.
const Api* current = nullptr;

struct CoreData {
    Api table;
};

#ifdef QANTO_FAULT_INJECTION
FaultState process_faults;
#endif

// Whether the environment leaves the fast paths on: read once, when the core
// module is made, so that a process never mixes the two.
bool fast_paths_wanted() noexcept {
#ifdef QANTO_FAST_PATHS
    const char* off = std::getenv("QANTO_NO_FAST_PATHS");
    return !off || !*off || std::strcmp(off, "0") == 0;
#else
    return false;
#endif
}

void use_fast_paths([[maybe_unused]] bool on) noexcept {
#ifdef QANTO_FAST_PATHS
    detail::fast_paths_on = on;
#endif
}

}  // namespace

#ifdef QANTO_FAST_PATHS
bool detail::fast_paths_on = false;
#endif

const Api* api() noexcept { return current; }

Ref make_api(PyObject* core_module) noexcept {
    CoreData* data = module_data<CoreData>(core_module);
    if (!data) return {};
    Ref type = make_function_type();
    if (!type) return {};
    data->table = Api{abi_version, sizeof(Function), reinterpret_cast<PyTypeObject*>(type.get()), function_vectorcall,
                      direct_construction_entry(), fast_paths_wanted()};
    use_fast_paths(data->table.fast_paths);
#ifdef QANTO_FAULT_INJECTION
    data->table.faults = &process_faults;
    use_fault_state(&process_faults);
#endif
    if (add(core_module, "function", type.copy()) < 0) return {};
    if (add(core_module, "FAST_PATHS", Ref::borrow(data->table.fast_paths ? Py_True : Py_False)) < 0) return {};
    Ref capsule = Ref::steal(PyCapsule_New(&data->table, api_capsule_name, nullptr));
    if (!capsule || add(core_module, "_API", std::move(capsule)) < 0) return {};
    current = &data->table;
    return Ref::borrow(core_module);
}

Ref import_api() noexcept {
    Ref core = Ref::steal(PyImport_ImportModule(core_module_name));
    if (!core) return {};
    Ref capsule = Ref::steal(PyObject_GetAttrString(core.get(), "_API"));
    if (!capsule) return {};
    auto* table = static_cast<const Api*>(PyCapsule_GetPointer(capsule.get(), api_capsule_name));
    if (!table) return {};
    if (table->abi != abi_version || table->function_size != sizeof(Function)) {
        PyErr_Format(PyExc_ImportError, "%s was built with another version of the host layer; reinstall the package",
                     core_module_name);
        return {};
    }
    current = table;
    use_fast_paths(table->fast_paths);
#ifdef QANTO_FAULT_INJECTION
    use_fault_state(table->faults);
#endif
    return core;
}

}  // namespace host
