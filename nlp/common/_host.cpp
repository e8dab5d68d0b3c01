// qanto.nlp.common._host: the core of the host layer. It makes the host types
// once per interpreter and publishes them to the package's other modules.
#include "host/host.hpp"

namespace {

int core_body(PyObject*) { return 0; }

}  // namespace

PyMODINIT_FUNC PyInit__host() { return host::init_core_module(host::core_module_name, core_body); }
