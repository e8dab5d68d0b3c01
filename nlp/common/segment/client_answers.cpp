// What the NLP service's client answers when it runs in process (zelk.sdk's
// JiebaBackend): the tagging walk's words as the service's word dicts, and
// the entities among them, made straight from the pieces.
#include "segment/client_answers.hpp"

#include "segment/holder.hpp"

#include "host/host.hpp"

#include <vector>

namespace segment {

using host::Ref;

namespace {

host::Name n_id{"id"};
host::Name n_text{"text"};
host::Name n_offset{"offset"};
host::Name n_length{"length"};
host::Name n_pos{"pos"};

// Every word dict copies one of these (its keys, each mapped to None) and has
// its values set in place: quicker than keys set one by one, and smaller.
host::Static word_dict_template;  // id, text, offset, length
host::Static pos_dict_template;   // and pos
constexpr int word_dict_keys = 4, pos_dict_keys = 5;

// A fresh word dict of `values` (the template's keys in order).
Ref word_dict(bool with_pos, PyObject* const* values) {
    PyObject* names[] = {n_id, n_text, n_offset, n_length, n_pos};
    const int n = with_pos ? pos_dict_keys : word_dict_keys;
    Ref dict = Ref::steal(PyDict_Copy(with_pos ? pos_dict_template : word_dict_template));
    if (!dict || host::fill_values(dict.get(), names, values, n)) return dict;
    for (int i = 0; i < n; ++i)
        if (PyDict_SetItem(dict.get(), names[i], values[i]) < 0) return {};
    return dict;
}

// The tagging walk's words as the service's word dicts: {"id", "text",
// "offset", "length"} and, with `with_pos`, "pos"; offsets in code points.
PyObject* service_words(PyObject* self, PyObject* text, bool with_pos) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    Segmented walked(*holder);
    if (walked.run(text, Walk::Accurate, Flavor::Tag, true) < 0) return nullptr;
    const std::vector<Piece>& pieces = walked.pieces();
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        Ref word = Ref::steal(word_object(*holder, text, walked, piece));
        Ref id = Ref::steal(PyLong_FromSize_t(i));
        Ref offset = Ref::steal(PyLong_FromLongLong(piece.start));
        Ref length = Ref::steal(PyLong_FromLongLong(piece.end - piece.start));
        if (!word || !id || !offset || !length) return nullptr;
        PyObject* values[] = {id.get(), word.get(), offset.get(), length.get(),
                              holder->tag_objects[static_cast<size_t>(piece.tag)]};
        Ref dict = word_dict(with_pos, values);
        if (!dict) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return result.release();
}

// The tagging walk's words whose tag `types` maps to an entity type, as
// (text, type, offset, length) tuples.
PyObject* service_entities(PyObject* self, PyObject* text, PyObject* types) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    Segmented walked(*holder);
    if (walked.run(text, Walk::Accurate, Flavor::Tag, true) < 0) return nullptr;
    const std::vector<Piece>& pieces = walked.pieces();
    // The entity type of each tag number, looked up once per tag.
    std::vector<Ref> type_of(holder->tag_objects.size());
    std::vector<bool> looked_up(holder->tag_objects.size(), false);
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    for (const Piece& piece : pieces) {
        const auto tag = static_cast<size_t>(piece.tag);
        if (!looked_up[tag]) {
            looked_up[tag] = true;
            type_of[tag] = Ref::steal(PyObject_GetItem(types, holder->tag_objects[tag]));
            if (!type_of[tag]) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
                PyErr_Clear();
            }
        }
        if (!type_of[tag]) continue;
        Ref word = Ref::steal(word_object(*holder, text, walked, piece));
        Ref offset = Ref::steal(PyLong_FromLongLong(piece.start));
        Ref length = Ref::steal(PyLong_FromLongLong(piece.end - piece.start));
        if (!word || !offset || !length) return nullptr;
        Ref entity = Ref::steal(PyTuple_Pack(4, word.get(), type_of[tag].get(), offset.get(), length.get()));
        if (!entity || PyList_Append(result.get(), entity.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* segmenter_service_words(host::Function&, PyObject* const* argv) {
    bool with_pos = false;
    if (truth(argv[2], with_pos) < 0) return nullptr;
    return service_words(argv[0], argv[1], with_pos);
}
PyObject* segmenter_service_entities(host::Function&, PyObject* const* argv) {
    return service_entities(argv[0], argv[1], argv[2]);
}

}  // namespace

int make_dict_templates() {
    PyObject* names[] = {n_id, n_text, n_offset, n_length, n_pos};
    if (word_dict_template.set(host::json_template(names, word_dict_keys)) < 0) return -1;
    return pos_dict_template.set(host::json_template(names, pos_dict_keys));
}

void add_client_answers(host::ClassBuilder& segmenter) {
    host::Def words("_service_words", segmenter_service_words);
    words.doc("The words of text as an NLP service answers: dicts of id, text, offset, length and, with pos, "
              "pos; the tagging walk's words.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .opt("pos", Ref::borrow(Py_False), host::any(), "bool")
        .returns("List[Dict[str, Any]]");
    host::Def entities("_service_entities", segmenter_service_entities);
    entities.doc("(text, type, offset, length) of the words whose tag types maps to an entity type.")
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .arg("types", host::any(), "Mapping[str, str]")
        .returns("List[Tuple[str, str, int, int]]");
    segmenter.method(words).method(entities);
}

}  // namespace segment
