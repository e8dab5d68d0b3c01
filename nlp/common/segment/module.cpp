// qanto.nlp.common.segment._segment: Chinese word segmentation and
// part-of-speech tagging whose words and tags are exactly jieba's, over
// jieba's own dictionary or any dictionary file in its format; its user
// dictionaries, search mode, offsets and keywords. The package around it lays
// jieba's module tree over these classes, so that it can stand in for jieba.
//
// The binding is laid out by role: this file holds what the module keeps (the
// tables it reads once), the load of a dictionary into a lexicon and the
// module's initialisation; segmenter_class.cpp the class; changes.cpp and
// userdict.cpp its dictionary changes; client_answers.cpp what the NLP client
// answers in process; module_functions.cpp the module's functions; holder.cpp
// what they all share (the walk over a str, its results' objects); and
// keywords_class.cpp the Keywords class. The walk itself (engine.cpp) has no
// Python object in it.
#include "segment/client_answers.hpp"
#include "segment/dictionary.hpp"
#include "segment/holder.hpp"
#include "segment/keywords_class.hpp"
#include "segment/module_functions.hpp"
#include "segment/segmenter_class.hpp"
#include "segment/tables.hpp"

#include "host/gil.hpp"
#include "host/host.hpp"

#include <memory>
#include <string>

namespace segment {

using host::Ref;

namespace {

host::Name n_lexicon{"_lexicon"};
host::Name n_dictionary{"dictionary"};

host::Static importlib_util;

// What the module keeps: jieba's tables, read by the first Segmenter and
// shared by every lexicon made from them (each lexicon holds them too, so a
// lexicon outlives a module that is freed before it).
struct ModuleData {
    std::shared_ptr<const Models> models;
    Ref jieba_directory;  // str: where the installed jieba package lies
};

const std::shared_ptr<const Models>* shared_models(ModuleData& data) {
    if (data.models) return &data.models;
    Ref directory = find_jieba_directory(importlib_util);
    if (!directory) return nullptr;
    std::shared_ptr<const Models> models = load_models(importlib_util, directory.get());
    if (!models) return nullptr;
    // Python code ran while the tables loaded: another thread may have finished first.
    if (!data.models) {
        data.models = std::move(models);
        data.jieba_directory = std::move(directory);
    }
    return &data.models;
}

// ---- arguments ---------------------------------------------------------------------

// ---- the capsule -------------------------------------------------------------------

void free_holder(PyObject* capsule) {
    delete static_cast<Holder*>(PyCapsule_GetPointer(capsule, lexicon_capsule_name));
}

Ref make_capsule(std::unique_ptr<Holder> holder) {
    if (holder->publish_tags() < 0) return {};
    Ref capsule = Ref::steal(PyCapsule_New(holder.get(), lexicon_capsule_name, free_holder));
    if (capsule) holder.release();
    return capsule;
}

// A capsule owning the lexicon of the dictionary file at `path`.
Ref load_lexicon(PyObject* path, std::shared_ptr<const Models> models) {
    Ref fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path) return {};
    PyObject* encoded_raw = nullptr;
    if (!PyUnicode_FSConverter(fs_path.get(), &encoded_raw)) return {};
    Ref encoded = Ref::steal(encoded_raw);
    std::string content;
    bool read_ok;
    {
        host::ReleasedGil released;
        read_ok = read_file(PyBytes_AS_STRING(encoded.get()), content);
    }
    if (!read_ok) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path.get());
        return {};
    }
    auto holder = std::make_unique<Holder>(std::move(models));
    if (parse_dictionary(holder->lexicon, holder->tags, content, fs_path.get()) < 0) return {};
    return make_capsule(std::move(holder));
}

// ---- class Segmenter -------------------------------------------------------------------

// The class's __init__ loads its lexicon, as the module keeps the tables for it.
PyObject* segmenter_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* dictionary = argv[1];
    ModuleData* data = host::module_data<ModuleData>(fn.module_object);
    if (!data) return nullptr;
    const std::shared_ptr<const Models>* models = shared_models(*data);
    if (!models) return nullptr;
    Ref path = dictionary == Py_None ? Ref::steal(PyUnicode_FromFormat("%U/dict.txt", data->jieba_directory.get()))
                                     : Ref::borrow(dictionary);
    if (!path) return nullptr;
    Ref lexicon = load_lexicon(path.get(), *models);
    if (!lexicon) return nullptr;
    if (PyObject_SetAttr(self, n_dictionary, dictionary) < 0) return nullptr;
    if (PyObject_SetAttr(self, n_lexicon, lexicon.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

int segment_body(PyObject* module) {
    if (importlib_util.set(Ref::steal(PyImport_ImportModule("importlib.util"))) < 0) return -1;
    if (make_dict_templates() < 0) return -1;
    if (host::add(module, "Segmenter", segmenter_class(module, segmenter_init)) < 0) return -1;
    if (add_keywords_class(module) < 0) return -1;
    return add_module_functions(module);
}

}  // namespace

}  // namespace segment

PyMODINIT_FUNC PyInit__segment() {
    return host::init_module("qanto.nlp.common.segment._segment", segment::segment_body);
}
