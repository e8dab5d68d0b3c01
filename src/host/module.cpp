/*
 * Turns a name and a body function into a Python extension module and manages what the library
 * keeps alive for it. The init functions only record the body and hand the interpreter a
 * definition; the interpreter later creates the module and runs its exec slot. That slot sets up
 * the shared list of owned objects, then the names, then the core link, and runs the body last,
 * since each step may rely on those before it. The import and lookup helpers fill and read a
 * module's globals.
 */
#include "module.hpp"

#include "call.hpp"
#include "core.hpp"
#include "names.hpp"

namespace host {

namespace {

// One module per shared library, so one definition serves.
ModuleBody module_body = nullptr;
bool is_core = false;
// Borrowed: the owned list of the live modules of this library (normally one;
// a module imported again after leaving sys.modules shares it).
PyObject* shared_owned = nullptr;
int live_modules = 0;

int refuse_subinterpreter(PyObject* module) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in a sub-interpreter: it keeps native state for the main interpreter only",
                 PyModule_GetName(module));
    return -1;
}

// Reached from both the clear and the free hook, so `counted` makes sure a module leaves the count
// once. With two live modules the first release takes the count from 2 to 1 and the list stays
// published; the second reaches 0 and unpublishes the pointer before the last reference goes.
void release_state(ModuleState& state) noexcept {
    if (state.counted) {
        state.counted = false;
        if (--live_modules == 0) shared_owned = nullptr;
    }
    Py_CLEAR(state.owned);
    Py_CLEAR(state.core);
}

int exec_body(PyObject* module) noexcept {
    // Comes before any shared variable is touched: a refused module keeps its zeroed state, so
    // freeing it does not lower the count.
    if (refuse_subinterpreter(module) < 0) return -1;
    ModuleState* state = module_state(module);
    if (!state) return -1;
    if (shared_owned) {
        Py_INCREF(shared_owned);
    } else {
        shared_owned = PyList_New(0);
        if (!shared_owned) return -1;
    }
    // From here the state owns one reference to the list, so a later failure needs no undoing: the
    // release when the module is freed gives it back.
    state->owned = shared_owned;
    state->counted = true;
    ++live_modules;
    if (intern_names() < 0) return -1;
    if (is_core) {
        if (!make_api(module)) return -1;
    } else {
        state->core = import_api().release();
        if (!state->core) return -1;
    }
    return module_body(module);
}

int exec_module(PyObject* module) noexcept {
    return translate_exceptions(-1, [module] { return exec_body(module); });
}

// The state is null until the module is executed. Each module visits its own reference to the
// shared list, which keeps the collector's count right when several modules hold it.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    Py_VISIT(state->owned);
    Py_VISIT(state->core);
    return 0;
}

int clear_module(PyObject* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state) release_state(*state);
    return 0;
}

void free_module(void* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (!state) return;
    // References go first and the C++ data last, so finalisers run by the release still find the
    // data in place.
    release_state(*state);
    if (state->data) state->free_data(state->data);
    state->data = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, sizeof(ModuleState), nullptr, module_slots,
    traverse_module,       clear_module, free_module,
};

// Returns the definition, not a module. The exec slot reads these variables afterwards, and `name`
// is stored as a pointer, so its text must outlive the call.
PyObject* define(const char* name, ModuleBody body, bool core) noexcept {
    module_def.m_name = name;
    module_body = body;
    is_core = core;
    return PyModuleDef_Init(&module_def);
}
}  // namespace

PyObject* init_module(const char* name, ModuleBody body) noexcept { return define(name, body, false); }
PyObject* init_core_module(const char* name, ModuleBody body) noexcept { return define(name, body, true); }

ModuleState* module_state(PyObject* module) noexcept {
    // Comparing the definition's address is what justifies the cast below: another extension's
    // module has a state of a different layout.
    if (!PyModule_Check(module) || PyModule_GetDef(module) != &module_def) {
        PyErr_SetString(PyExc_SystemError, "not a module of this library");
        return nullptr;
    }
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) PyErr_SetString(PyExc_SystemError, "module state is missing");
    return state;
}

// The list takes its own reference and entries are never removed singly, so an object replaced in
// a Static stays alive until the list itself goes.
int keep_with_module(PyObject* obj) noexcept {
    if (!shared_owned) {
        PyErr_SetString(PyExc_SystemError, "objects are kept only while a module initialises");
        return -1;
    }
    return PyList_Append(shared_owned, obj);
}

int add(PyObject* module, const char* name, Ref value) noexcept {
    if (!value) return -1;
    return PyDict_SetItemString(PyModule_GetDict(module), name, value.get());
}

int import_module(PyObject* module, const char* module_name, const char* alias) noexcept {
    Ref imported = Ref::steal(PyImport_ImportModule(module_name));
    if (!imported) return -1;
    return add(module, alias ? alias : module_name, std::move(imported));
}

int import_from(PyObject* module, const char* module_name, std::initializer_list<const char*> names) noexcept {
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    for (const char* name : names) {
        Ref text = Ref::steal(PyUnicode_FromString(name));
        if (!text || PyList_Append(fromlist.get(), text.get()) < 0) return -1;
    }
    // A non-empty fromlist makes the import return the module named last in a dotted path, not the
    // top package, and lets a listed name be a submodule not yet loaded. Level 0 means an absolute
    // import.
    Ref source = Ref::steal(
        PyImport_ImportModuleLevel(module_name, PyModule_GetDict(module), nullptr, fromlist.get(), 0));
    if (!source) return -1;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
        if (!value) {
            // Only a missing attribute becomes an ImportError; any other exception passes through
            // unchanged. Names bound in earlier rounds stay bound.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            Ref file = Ref::steal(PyModule_GetFilenameObject(source.get()));
            if (!file) PyErr_Clear();
            Ref message = file ? Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name,
                                                                  module_name, file.get()))
                               : Ref::steal(PyUnicode_FromFormat(
                                     "cannot import name '%s' from '%s' (unknown location)", name, module_name));
            if (!message) return -1;
            Ref module_text = Ref::steal(PyUnicode_FromString(module_name));
            if (!module_text) return -1;
            PyErr_SetImportError(message.get(), module_text.get(), file.get());
            return -1;
        }
        if (add(module, name, std::move(value)) < 0) return -1;
    }
    return 0;
}

Ref global(PyObject* globals, PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::borrow(value);
}

}  // namespace host
