// The native module's own functions: the default segmenter, which the package
// binds (jieba's dt lives there), and the stop words' lowering, for the tests.
#include "segment/module_functions.hpp"

#include "segment/holder.hpp"
#include "segment/lower.hpp"

#include "host/call.hpp"
#include "host/function.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace segment {

using host::Ref;

namespace {

host::Name n_default_segmenter{"_default_segmenter"};

// A word lowered as the stop words lower it, for the tests that hold it to
// str.lower() over every code point.
PyObject* module_lower(host::Function&, PyObject* const* args) {
    const Text chars = code_points(args[0]);
    Text lowered;
    lower_into(chars.data(), chars.size(), lowered);
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, lowered.data(), static_cast<Py_ssize_t>(lowered.size()));
}

int add_lower(PyObject* module) {
    host::Def lower("_lower", module_lower);
    lower.doc("word.lower(), as the keywords lower a word to look it up in their stop words.")
        .arg("word", host::exact(PyUnicode_Type), "str")
        .returns("str");
    return host::add(module, lower.name(), lower.make(module));
}

}  // namespace

// jieba's dt lives in the package, which binds _default_segmenter to a
// callable giving its segmenter (loaded on first use); a Keywords without a
// segmenter of its own ranks over that one, as jieba.analyse does over jieba.dt.
Ref shared_segmenter(PyObject* module) {
    Ref source = Ref::steal(PyObject_GetAttr(module, n_default_segmenter));
    if (!source) return {};
    if (source.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "no default segmenter: import qanto.nlp.common.segment");
        return {};
    }
    return host::call(source.get());
}

int add_module_functions(PyObject* module) {
    if (add_lower(module) < 0) return -1;
    return host::add(module, "_default_segmenter", host::none());
}

}  // namespace segment
