#include "module.hpp"

#include "names.hpp"

namespace host {

namespace {
Name n_get_logger{"get_logger"};
Name n_LogUtil{"LogUtil"};
}  // namespace

PyObject* init_module(const char* name, ModuleBody body) noexcept {
    // One module per shared library, so one definition serves.
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    def.m_name = name;
    if (intern_names() < 0 || ready_function_type() < 0) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&def));
    if (!module || body(module.get()) < 0) return nullptr;
    return module.release();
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
    Ref source = Ref::steal(
        PyImport_ImportModuleLevel(module_name, PyModule_GetDict(module), nullptr, fromlist.get(), 0));
    if (!source) return -1;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
        if (!value) {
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

int bind_logger(PyObject* module) noexcept {
    Ref log_util = global(PyModule_GetDict(module), n_LogUtil);
    if (!log_util) return -1;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyObject* args[] = {log_util.get(), module_name.get()};
    Ref logger = Ref::steal(
        PyObject_VectorcallMethod(n_get_logger, args, 2, nullptr));
    return add(module, "logger", std::move(logger));
}

}  // namespace host
