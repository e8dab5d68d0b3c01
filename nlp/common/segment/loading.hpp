// Loading a segmenter: jieba's models, shared by the process and read when a
// call first needs them, and a dictionary's lexicon, mapped from its compiled
// form when there is one that checks out, else read from the file (and its
// compiled form written for the next process).
#pragma once
#include "segment/holder.hpp"

#include "host/ref.hpp"

#include <memory>
#include <string>

namespace segment {

// Where a segmenter keeps the compiled form of its dictionary.
struct CachePlace {
    enum Kind { default_place, file, none };
    Kind kind = default_place;
    std::string path;  // a file's, in the file system's encoding
};

// Segmenter's cache argument: None (or True) for the default place, False for
// none, a path for that file. -1 with TypeError for anything else.
int cache_place_argument(PyObject* cache, CachePlace& place);

// The character model and the tag names of the installed jieba, read once per
// process (from their compiled form where it is there), the compiled forms
// kept beside `place`'s; `jieba_directory` receives where jieba lies. nullptr
// with an exception set on failure.
std::shared_ptr<const Models> shared_models(PyObject* importlib_util, const CachePlace& place,
                                            host::Ref& jieba_directory);

// Makes the shared models' tagging model ready, read on the first call that
// needs it, once per process whatever the threads; -1 with an exception set.
int need_tag_model(PyObject* importlib_util);
// The same where the caller holds no importlib.util: imported only when the
// model is still to be read.
int need_tag_model();

// The holder of the dictionary at `path` (str, bytes or PathLike) over
// `models`; nullptr with an exception set (OSError, or ValueError naming the
// file and line of a bad entry).
std::unique_ptr<Holder> load_holder(PyObject* path, std::shared_ptr<const Models> models, const CachePlace& place);

// (folder, file name) of the default place of `dictionary`'s compiled form,
// the folder None where the default is to keep none; a new reference.
PyObject* default_cache(PyObject* importlib_util, PyObject* dictionary);

}  // namespace segment
