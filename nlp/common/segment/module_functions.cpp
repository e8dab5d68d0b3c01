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
host::Name n_word{"word"};
host::Name n_flag{"flag"};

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

// posseg's pairs for a walk's (word, tag) tuples, each made as pair(word, tag)
// makes it while the class is as posseg defines it (the caller checks): the
// class's own __new__, then the two attributes that its __init__ sets, in its
// order. The Python __init__'s frame per word was most of what posseg's cut
// cost over the walk.
PyObject* module_pairs(host::Function&, PyObject* const* args) {
    PyObject* tagged = args[0];
    auto* type = reinterpret_cast<PyTypeObject*>(args[1]);
    if (!type->tp_new) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref pairs = Ref::steal(PyList_New(0));
    if (!no_args || !pairs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tagged); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(tagged, i));
        if (!PyTuple_CheckExact(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "_pairs() takes a list of (word, tag) tuples");
            return nullptr;
        }
        Ref pair = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
        if (!pair || PyObject_SetAttr(pair.get(), n_word, PyTuple_GET_ITEM(item.get(), 0)) < 0 ||
            PyObject_SetAttr(pair.get(), n_flag, PyTuple_GET_ITEM(item.get(), 1)) < 0 ||
            PyList_Append(pairs.get(), pair.get()) < 0) {
            return nullptr;
        }
    }
    return pairs.release();
}

int add_pairs(PyObject* module) {
    host::Def pairs("_pairs", module_pairs);
    pairs.doc("posseg's pair(word, tag) for each (word, tag) of the list.")
        .arg("tagged", host::exact(PyList_Type), "list")
        .arg("pair", host::exact(PyType_Type), "type")
        .returns("list");
    return host::add(module, pairs.name(), pairs.make(module));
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
    if (add_lower(module) < 0 || add_pairs(module) < 0) return -1;
    return host::add(module, "_default_segmenter", host::none());
}

}  // namespace segment
