// The C interface of qanto.nlp.common._chars, published as a capsule so that
// other modules of the package apply Q2B and replace_ctrl_char to single
// characters without a Python call per character.
//
// A module takes it while it initialises, with chars_api::import(). The
// structure is static data of the _chars library, which is never unloaded;
// the function objects it names belong to the _chars module, so an importer
// that compares against them keeps its own references to them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace chars_api {

constexpr const char capsule_name[] = "qanto.nlp.common._chars._C_API";
constexpr const char module_name[] = "qanto.nlp.common._chars";
constexpr const char capsule_attr[] = "_C_API";

// Raised by import() when the capsule comes from a build with another layout.
constexpr unsigned api_version = 1;

struct Api {
    unsigned version;
    Py_ssize_t size;  // sizeof(Api) of the build that made the capsule

    // The module's own function objects; a caller compares a global against
    // them to know that calling the C code below gives the very same result.
    PyObject* q2b_function;
    PyObject* replace_ctrl_char_function;

    // Q2B of the one-character str chr(cp).
    Py_UCS4 (*q2b_char)(Py_UCS4 cp);
    // Whether replace_ctrl_char asks validChrList about chr(cp) (a control or
    // format character); when it does not, it returns the character unchanged.
    int (*is_control)(Py_UCS4 cp);
    // The first index in [from, n) of a str's storage (`kind` and `data` as
    // PyUnicode_KIND and PyUnicode_DATA give them) whose character Q2B (when
    // `q2b`) or replace_ctrl_char (when `replace`) would look at, or n: every
    // character before it comes back unchanged from both.
    Py_ssize_t (*find_special)(int kind, const void* data, Py_ssize_t from, Py_ssize_t n, int q2b, int replace);
    // replace_ctrl_char(chr(cp), valid) into *out. Returns 0 when no Python
    // code ran (cp is no control character), 1 when `chr(cp) in valid` was
    // asked (any Python code may have run), -1 with an exception set.
    int (*replace_char)(PyObject* valid, Py_UCS4 cp, Py_UCS4* out);
    // Q2B(s) and replace_ctrl_char(s, valid) for an exact str `s` (made ready
    // here if need be): new
    // references, or nullptr with an exception set.
    PyObject* (*q2b_text)(PyObject* s);
    PyObject* (*replace_text)(PyObject* s, PyObject* valid);
};

// The published interface, or nullptr with an exception set.
inline const Api* import() noexcept {
    const Api* api = static_cast<const Api*>(PyCapsule_Import(capsule_name, 0));
    if (!api) return nullptr;
    if (api->version != api_version || api->size < static_cast<Py_ssize_t>(sizeof(Api))) {
        PyErr_Format(PyExc_ImportError, "%s: interface version %u, expected %u", capsule_name, api->version,
                     api_version);
        return nullptr;
    }
    return api;
}

}  // namespace chars_api
