// qanto.nlp.common.feature.types: the feature kinds a caller can request.
#include "host/host.hpp"

namespace {

host::Name n_Enum{"Enum"};

int types_body(PyObject* module) {
    // from enum import Enum
    if (host::import_from(module, "enum", {"Enum"}) < 0) return -1;

    // The lookup goes through the module's own globals, so the import above must already have
    // bound the name there.
    host::Ref enum_base = host::global(PyModule_GetDict(module), n_Enum);
    if (!enum_base) return -1;
    host::ClassBuilder types(module, "Types");
    types.base(enum_base.get());
    static const char* const members[] = {"CWS", "WORD", "ENTITY", "SENTENCE", "PASSAGE", "PARSE"};
    long value = 0;
    // The increment comes before the use, so CWS gets 1 and PARSE gets 6; inserting a name
    // anywhere but the end renumbers those after it.
    for (const char* member : members) types.attr(member, host::Ref::steal(PyLong_FromLong(++value)));
    return host::add(module, "Types", types.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_types() { return host::init_module("qanto.nlp.common.feature.types", types_body); }
