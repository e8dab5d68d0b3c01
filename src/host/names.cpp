/*
 * Links each Name into a list as it is constructed, and at module initialisation walks that list
 * to give every one its interned str. name_tuple() needs the walk to have run, as it takes
 * references to the results.
 */
#include "names.hpp"

namespace host {

namespace {
Name*& registry() noexcept {
    static Name* head = nullptr;
    return head;
}
}  // namespace

Name::Name(const char* text) noexcept : text_(text), next_(registry()) { registry() = this; }

int intern_names() noexcept {
    // Again at every initialisation: the names of a finalised interpreter are gone.
    for (Name* name = registry(); name; name = name->next_) {
        Ref text = Ref::steal(PyUnicode_InternFromString(name->text_));
        if (!text || keep_with_module(text.get()) < 0) return -1;
        // Borrowed from the module's list once text goes out of scope, hence set only after
        // keep_with_module() succeeds.
        name->obj_ = text.get();
    }
    return 0;
}

Ref name_tuple(std::initializer_list<const Name*> names) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return {};
    Py_ssize_t i = 0;
    for (const Name* name : names) {
        Py_INCREF(name->get());
        PyTuple_SET_ITEM(tuple.get(), i++, name->get());
    }
    return tuple;
}

}  // namespace host
