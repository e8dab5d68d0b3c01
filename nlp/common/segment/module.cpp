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
#include "segment/loading.hpp"
#include "segment/module_functions.hpp"
#include "segment/segmenter_class.hpp"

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

// jieba's models as the process shares them (loading.hpp), the first
// segmenter's place deciding where their compiled forms are kept;
// `jieba_directory` receives where the installed jieba package lies.
std::shared_ptr<const Models> shared_models(const CachePlace& place, Ref& jieba_directory) {
    return segment::shared_models(importlib_util, place, jieba_directory);
}

// ---- arguments ---------------------------------------------------------------------

// ---- the capsule -------------------------------------------------------------------

void free_holder(PyObject* capsule) {
    // Runs when the last reference to the capsule goes, with the interpreter lock held, which
    // ~Holder needs for its decrefs. A call in progress holds its own reference through
    // holder_of's `keep`, so the holder cannot vanish under a walk.
    delete static_cast<Holder*>(PyCapsule_GetPointer(capsule, lexicon_capsule_name));
}

Ref make_capsule(std::unique_ptr<Holder> holder) {
    if (holder->publish_tags() < 0) return {};
    Ref capsule = Ref::steal(PyCapsule_New(holder.get(), lexicon_capsule_name, free_holder));
    if (!capsule) return {};
    Holder* owned = holder.release();
    // The context holds the pointer too, for holder_in to read without comparing names.
    if (PyCapsule_SetContext(capsule.get(), owned) < 0) return {};
    return capsule;
}

// A capsule owning the lexicon of the dictionary file at `path`, its compiled form kept at `place`.
Ref load_lexicon(PyObject* path, std::shared_ptr<const Models> models, const CachePlace& place) {
    std::unique_ptr<Holder> holder = load_holder(path, std::move(models), place);
    return holder ? make_capsule(std::move(holder)) : Ref();
}

// ---- class Segmenter -------------------------------------------------------------------

// The class's __init__ loads its lexicon, as the module keeps the tables for it.
PyObject* segmenter_init(host::Function&, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* dictionary = argv[1];
    CachePlace place;
    if (cache_place_argument(argv[2], place) < 0) return nullptr;
    Ref jieba_directory;
    std::shared_ptr<const Models> models = shared_models(place, jieba_directory);
    if (!models) return nullptr;
    Ref path = dictionary == Py_None ? Ref::steal(PyUnicode_FromFormat("%U/dict.txt", jieba_directory.get()))
                                     : Ref::borrow(dictionary);
    if (!path) return nullptr;
    Ref lexicon = load_lexicon(path.get(), std::move(models), place);
    if (!lexicon) return nullptr;
    if (PyObject_SetAttr(self, n_dictionary, dictionary) < 0) return nullptr;
    if (PyObject_SetAttr(self, n_lexicon, lexicon.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* module_default_cache(host::Function&, PyObject* const* args) {
    return default_cache(importlib_util, args[0]);
}

int add_default_cache(PyObject* module) {
    host::Def where("_default_cache", module_default_cache);
    where.doc("(folder, file name) where Segmenter(dictionary) keeps its compiled form by default; the folder is "
              "None when the default is to keep none.")
        .arg("dictionary", host::any(), "Optional[str]")
        .returns("Tuple[Optional[str], str]");
    return host::add(module, where.name(), where.make(module));
}

int segment_body(PyObject* module) {
    if (importlib_util.set(Ref::steal(PyImport_ImportModule("importlib.util"))) < 0) return -1;
    if (make_dict_templates() < 0) return -1;
    if (host::add(module, "Segmenter", segmenter_class(module, segmenter_init)) < 0) return -1;
    if (add_keywords_class(module) < 0) return -1;
    if (add_default_cache(module) < 0) return -1;
    return add_module_functions(module);
}

}  // namespace

}  // namespace segment

PyMODINIT_FUNC PyInit__segment() {
    return host::init_module("qanto.nlp.common.segment._segment", segment::segment_body);
}
