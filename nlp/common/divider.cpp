// qanto.nlp.common.divider (being written)
#include "host/host.hpp"

namespace {

int module_body(PyObject*) { return 0; }

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qanto.nlp.common.divider", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_divider() { return host::init_module(&module_def, module_body); }
