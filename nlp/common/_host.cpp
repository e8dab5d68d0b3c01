// qanto.nlp.common._host: the core of the host layer. It makes the host types
// once per interpreter and publishes them to the package's other modules.
#include "host/host.hpp"

namespace {

#ifdef QANTO_FAULT_INJECTION
// _inject_fault(n): the n-th fallible call from now fails (0 disarms).
PyObject* inject_fault(host::Function&, PyObject* const* argv) {
    const long long n = PyLong_AsLongLong(argv[0]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    host::FaultState& state = *host::fault_state();
    state = host::FaultState{};
    state.countdown = n < 0 ? 0 : n;
    Py_RETURN_NONE;
}

// _fault_report(): (calls counted, faults fired) since the last _inject_fault; disarms.
PyObject* fault_report(host::Function&, PyObject* const*) {
    host::FaultState& state = *host::fault_state();
    state.countdown = 0;
    return Py_BuildValue("(LL)", state.calls, state.fired);
}

int add_fault_controls(PyObject* module) {
    host::Def inject("_inject_fault", inject_fault);
    inject.arg("n", host::exact(PyLong_Type));
    if (host::add(module, "_inject_fault", inject.make(module)) < 0) return -1;
    host::Def report("_fault_report", fault_report);
    return host::add(module, "_fault_report", report.make(module));
}
#endif

int core_body([[maybe_unused]] PyObject* module) {
#ifdef QANTO_FAULT_INJECTION
    return add_fault_controls(module);
#else
    return 0;
#endif
}

}  // namespace

PyMODINIT_FUNC PyInit__host() { return host::init_core_module(host::core_module_name, core_body); }
