#include "fast_cpython.hpp"

#include "names.hpp"

namespace host {

#ifdef QANTO_FAST_PATHS
namespace {
Name n_init{"__init__"};
}  // namespace

void TagMemo::remember(PyTypeObject* type) noexcept {
    forget();
    if (!fast_paths()) return;
    // A class gets its tag on its first attribute look-up through the type
    // cache; this one runs no Python code (class dicts hold str keys).
    if (!has_valid_tag(type)) {
        PyObject *error_type, *value, *traceback;
        PyErr_Fetch(&error_type, &value, &traceback);
        (void)_PyType_Lookup(type, n_init);
        PyErr_Restore(error_type, value, traceback);
    }
    if (!has_valid_tag(type)) return;
    type_ = type;
    tag_ = type->tp_version_tag;
}
#else
void TagMemo::remember(PyTypeObject*) noexcept {}
#endif

}  // namespace host
