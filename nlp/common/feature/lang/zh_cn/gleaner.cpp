// qanto.nlp.common.feature.lang.zh_cn.gleaner: Chinese feature extraction.
//
// Gleaner drives an NLP service client: words (with or without tags), named
// entities merged into single words, sentences and clauses, dependency heads.
// Every step is a method reached through the instance, so a subclass can
// replace any of them; the steps that reconcile words with entities are
// indexed sweeps rather than words-times-entities scans. The sweeps are the
// engine's (gleaner_engine.hpp); this file reads the records' positions into
// it once, and answers positions that are no small integers itself.
#include "gleaner_engine.hpp"
#include "host/host.hpp"
#include "shared/logger.hpp"
#include "shared/names.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using namespace package::names;

using host::Ref;

// ---- names -----------------------------------------------------------------------

host::Name n_Types{"Types"};
host::Name n_Entity{"Entity"};
host::Name n_FeatureSet{"FeatureSet"};
host::Name n_Divider{"Divider"};
host::Name n_copy{"copy"};
host::Name n_deepcopy{"deepcopy"};
host::Name n_deepcopy_method{"__deepcopy__"};

host::Name n_CWS{"CWS"};
host::Name n_ENTITY{"ENTITY"};
host::Name n_SENTENCE{"SENTENCE"};
host::Name n_PARSE{"PARSE"};

host::Name n_nlp_client{"nlp_client"};
host::Name n_divider{"divider"};
host::Name n_cws{"cws"};
host::Name n_ner{"ner"};
host::Name n_dp{"dp"};
host::Name n_dp_feature_batch{"dp_feature_batch"};
host::Name n_json{"json"};
host::Name n_entities{"entities"};
host::Name n_to_json{"to_json"};

host::Name n_extract_feature{"_extract_feature"};
host::Name n_update_nes_id{"_update_nes_id"};
host::Name n_extract_sentence_feature{"_extract_sentence_feature"};
host::Name n_extract_parse_feature{"_extract_parse_feature"};
host::Name n_extract_id2type_feature{"_extract_id2type_feature"};
host::Name n_extract_spans{"_extract_spans"};
host::Name n_extract_merge_word_pos{"_extract_merge_word_pos"};

host::Name n_id2type{"id2type"};
host::Name n_data{"data"};
host::Name n_type{"type"};

host::Name n_std{"std"};
host::Name n_tag_n{"n"};
host::Name n_tag_nt{"nt"};
host::Name n_tag_ns{"ns"};
host::Name n_tag_nl{"nl"};

// ---- module state, set once at initialisation ---------------------------------------

host::Static word_keywords;       // ("id_", "text", "offset", "length", "pos")
host::Static empty_text;          // pos of a service word that carries none
host::Static original_deepcopy;   // copy.deepcopy as imported, to recognise it later
host::Static base_word_class;     // the base Word record, whose copy is native
host::Static base_word_init;      // its __init__ and __deepcopy__ as imported
host::Static base_word_deepcopy;
host::Static base_feature_set_class;
host::Static native_extract_spans;  // Gleaner._extract_spans as defined here
// self._extract_spans, while it is the one defined here.
host::OwnMethod own_extract_spans{n_extract_spans};

// The base Word as imported, made by object.__new__ and its own __init__.
host::Defined base_words{host::Defined::plain_new | host::Defined::generic_setattr};
// The base Word as imported, copied by its own native __deepcopy__.
host::Defined base_word_copies{host::Defined::generic_getattr};
// The base FeatureSet as imported, with no class attribute between an
// instance and its word list.
host::Defined base_feature_sets{host::Defined::generic_getattr | host::Defined::generic_setattr};

// The attributes read and set on every word of an extraction, one load or store each.
host::AttrLoad text_load;
host::AttrLoad offset_load;
host::AttrLoad length_load;
host::AttrStore span_id_store;
host::AttrStore sentence_id_store;
host::AttrStore clause_id_store;
host::AttrStore parent_store;
host::AttrStore relation_store;

// ---- small helpers ------------------------------------------------------------------

Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

Ref new_int(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }

// obj[key], answered directly for a plain dict.
Ref item(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        PyObject* found = PyDict_GetItemWithError(obj, key);
        if (found) return Ref::borrow(found);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return {};
    }
    return Ref::steal(PyObject_GetItem(obj, key));
}

// obj.get(key, fallback), answered directly for a plain dict.
Ref get_or(PyObject* obj, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(obj)) {
        PyObject* found = PyDict_GetItemWithError(obj, key);
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
        return Ref::borrow(fallback);
    }
    return host::call_method(obj, n_get, key, fallback);
}

// Types.<member> in types, Types read as the module global at call time.
int requested(host::Function& fn, PyObject* types, PyObject* member_name) {
    Ref types_enum = host::global(fn.globals, n_Types);
    if (!types_enum) return -1;
    Ref member = attr(types_enum.get(), member_name);
    if (!member) return -1;
    return PySequence_Contains(types, member.get());
}

// self.tag.get(key, "std")
Ref tag_for(PyObject* self, PyObject* key) {
    Ref tag = attr(self, n_tag);
    if (!tag) return {};
    return get_or(tag.get(), key, n_std);
}

// self.nlp_client.<operation>(data, self.tag.get(key, "std"))
Ref call_service(PyObject* self, PyObject* operation, PyObject* data, PyObject* tag_key) {
    Ref client = attr(self, n_nlp_client);
    if (!client) return {};
    Ref method = attr(client.get(), operation);
    if (!method) return {};
    Ref tag = tag_for(self, tag_key);
    if (!tag) return {};
    return host::call(method.get(), data, tag.get());
}

// "".join(r.text for r in records)
Ref joined_texts(const std::vector<Ref>& records) {
    std::vector<Ref> texts;
    std::vector<PyObject*> raw;
    texts.reserve(records.size());
    raw.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        Ref text = Ref::steal(text_load(records[i].get(), n_text));
        if (!text) return {};
        if (!PyUnicode_Check(text.get())) {
            host::raise_join_item(static_cast<Py_ssize_t>(i), text.get());
            return {};
        }
        raw.push_back(text.get());
        texts.push_back(std::move(text));
    }
    return host::concat(raw.data(), static_cast<Py_ssize_t>(raw.size()));
}

// A list item by position as `words[index]` reads it, the index a C integer.
Ref list_item(PyObject* list, Py_ssize_t index) {
    if (PyList_CheckExact(list) && index >= 0 && index < PyList_GET_SIZE(list))
        return Ref::borrow(PyList_GET_ITEM(list, index));
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return {};
    return Ref::steal(PyObject_GetItem(list, key.get()));
}

// Offsets and lengths that fit this bound are compared and added as C integers.
bool as_small_int(PyObject* value, long long& out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v > gleaner::int_bound || v < -gleaner::int_bound) return false;
    out = v;
    return true;
}

// ---- positioned records --------------------------------------------------------------

// A word or entity with its offset and length as read from it. Lengths are read
// only where an answer depends on them, as a scan would read them.
struct Placed {
    Ref record;
    Ref offset;
    Ref length;
    long long start = 0;
    long long size = 0;
    bool small = false;  // offset (and length, once read) are small ints
};

int read_offset(Placed& p) {
    p.offset = Ref::steal(offset_load(p.record.get(), n_offset));
    if (!p.offset) return -1;
    p.small = as_small_int(p.offset.get(), p.start);
    return 0;
}

int read_length(Placed& p) {
    if (p.length) return 0;
    p.length = Ref::steal(length_load(p.record.get(), n_length));
    if (!p.length) return -1;
    long long size = 0;
    if (as_small_int(p.length.get(), size))
        p.size = size;
    else
        p.small = false;
    return 0;
}

int place(const std::vector<Ref>& records, std::vector<Placed>& placed, bool with_length) {
    placed.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        placed[i].record = records[i].copy();
        if (read_offset(placed[i]) < 0) return -1;
        if (with_length && read_length(placed[i]) < 0) return -1;
    }
    return 0;
}

bool all_small(const std::vector<Placed>& placed) {
    for (const Placed& p : placed)
        if (!p.small) return false;
    return true;
}

// Python comparison `a op b` as a truth value; -1 with an exception.
int compare(PyObject* a, PyObject* b, int op) {
    Ref verdict = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!verdict) return -1;
    return PyObject_IsTrue(verdict.get());
}

// ---- which entity claims each word -------------------------------------------------

// The offsets and lengths as read, for the engine.
std::vector<gleaner::Place> places(const std::vector<Placed>& placed) {
    std::vector<gleaner::Place> out(placed.size());
    for (size_t i = 0; i < placed.size(); ++i) out[i] = {placed[i].start, placed[i].size};
    return out;
}

// The engine's sweep, for small offsets; 1 when a word length it needs is no
// small int: the scan decides.
int claims_indexed(std::vector<Placed>& words, const std::vector<Placed>& nes, gleaner::Claims& claims) {
    std::vector<gleaner::Place> word_places = places(words);
    const std::vector<gleaner::Place> entity_places = places(nes);
    const gleaner::ClaimSweep sweep(word_places, entity_places);
    for (size_t j = 0; j < words.size(); ++j) {
        if (!sweep.needs_length(j)) continue;
        if (read_length(words[j]) < 0) return -1;
        if (!words[j].small) return 1;
        word_places[j].size = words[j].size;
    }
    sweep.resolve(word_places, claims);
    return 0;
}

// The same answers by testing every entity against every word with the host's
// comparisons, for offsets and lengths of any type.
int claims_scanned(std::vector<Placed>& words, std::vector<Placed>& nes, gleaner::Claims& claims) {
    std::vector<Ref> ends(nes.size());  // e.offset + e.length, computed when first needed
    for (size_t j = 0; j < words.size(); ++j) {
        Placed& w = words[j];
        Ref word_end;
        for (size_t k = 0; k < nes.size(); ++k) {
            Placed& e = nes[k];
            int before = compare(w.offset.get(), e.offset.get(), Py_LT);
            if (before < 0) return -1;
            if (before) continue;
            if (!ends[k]) {
                if (read_length(e) < 0) return -1;
                ends[k] = Ref::steal(PyNumber_Add(e.offset.get(), e.length.get()));
                if (!ends[k]) return -1;
            }
            const int past = compare(w.offset.get(), ends[k].get(), Py_GE);
            if (past < 0) return -1;
            if (past) continue;
            const int at_start = compare(w.offset.get(), e.offset.get(), Py_EQ);
            if (at_start < 0) return -1;
            if (read_length(w) < 0) return -1;
            if (at_start) {
                const int covers = compare(w.length.get(), e.length.get(), Py_GE);
                if (covers < 0) return -1;
                if (covers) continue;
            }
            claims.owner[j] = static_cast<int64_t>(k);
            const int after_start = compare(w.offset.get(), e.offset.get(), Py_GT);
            if (after_start < 0) return -1;
            if (after_start) {
                if (!word_end) {
                    word_end = Ref::steal(PyNumber_Add(w.offset.get(), w.length.get()));
                    if (!word_end) return -1;
                }
                const int reaches = compare(word_end.get(), ends[k].get(), Py_GE);
                if (reaches < 0) return -1;
                claims.last[j] = static_cast<char>(reaches);
            }
            break;  // the first entity that collects a word claims it
        }
    }
    return 0;
}

int find_claims(std::vector<Placed>& words, std::vector<Placed>& nes, gleaner::Claims& claims) {
    claims.clear(words.size());
    if (nes.empty()) return 0;
    if (all_small(words) && all_small(nes)) {
        const int outcome = claims_indexed(words, nes, claims);
        if (outcome <= 0) return outcome;
        claims.clear(words.size());
    }
    return claims_scanned(words, nes, claims);
}

// ---- which word each entity names ----------------------------------------------------

// The engine's answer, for small offsets; 1 when a word length it needs is no
// small int.
int locate_indexed(std::vector<Placed>& words, const std::vector<Placed>& nes, std::vector<int64_t>& ids) {
    std::vector<gleaner::Place> word_places = places(words);
    const std::vector<gleaner::Place> entity_places = places(nes);
    const gleaner::WordLocator locator(word_places);
    std::vector<size_t> rest = locator.locate_at_starts(entity_places, ids);
    if (rest.empty()) return 0;
    for (size_t j = 0; j < words.size(); ++j) {
        if (read_length(words[j]) < 0) return -1;
        if (!words[j].small) return 1;
        word_places[j].size = words[j].size;
    }
    locator.locate_rest(entity_places, std::move(rest), ids);
    return 0;
}

// The same answers with the host's comparisons, for offsets of any type.
int locate_scanned(std::vector<Placed>& words, const std::vector<Placed>& nes, std::vector<int64_t>& ids) {
    for (size_t i = 0; i < nes.size(); ++i) {
        PyObject* x = nes[i].offset.get();
        bool found = false;
        for (size_t j = 0; j < words.size() && !found; ++j) {
            const int same = compare(words[j].offset.get(), x, Py_EQ);
            if (same < 0) return -1;
            if (same) {
                ids[i] = static_cast<int64_t>(j);
                found = true;
            }
        }
        for (size_t j = 0; j < words.size() && !found; ++j) {
            Placed& w = words[j];
            const int starts = compare(w.offset.get(), x, Py_LE);
            if (starts < 0) return -1;
            if (!starts) continue;
            if (read_length(w) < 0) return -1;
            Ref end = Ref::steal(PyNumber_Add(w.offset.get(), w.length.get()));
            if (!end) return -1;
            const int holds = compare(x, end.get(), Py_LT);
            if (holds < 0) return -1;
            if (holds) {
                ids[i] = static_cast<int64_t>(j);
                found = true;
            }
        }
        for (size_t j = words.size(); j-- > 0 && !found;) {
            const int before = compare(words[j].offset.get(), x, Py_LT);
            if (before < 0) return -1;
            if (before) {
                ids[i] = static_cast<int64_t>(j);
                found = true;
            }
        }
    }
    return 0;
}

// ---- span building ---------------------------------------------------------------------

// Builds the span list: copies of the words no entity claims, and one merged
// word per run of words an entity claims. Parts are emitted as soon as a word
// of another entity, an unclaimed word or the end of the list follows them.
class SpanBuilder {
public:
    SpanBuilder(host::Function& fn, PyObject* self) : fn_(fn), self_(self) {}

    int start() {
        spans_ = Ref::steal(PyList_New(0));
        return spans_ ? 0 : -1;
    }

    // `unseen`: nothing but the word list and this step holds the word, and
    // it was made here from immutable values. Its deep copy would then be an
    // equal record that no one could tell from it, so the word itself becomes
    // the span.
    int copy_word(PyObject* word, bool unseen) {
        Ref copy = unseen && copies_natively(word) ? Ref::borrow(word) : deep_copy(word);
        if (!copy) return -1;
        Ref id = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(spans_.get())));
        if (!id || span_id_store(copy.get(), n_id, id.get()) < 0) return -1;
        return PyList_Append(spans_.get(), copy.get());
    }

    // The pending parts as one word: joined text, first offset, tag from the tag step.
    int merge(const std::vector<const Placed*>& parts) {
        std::vector<Ref> records;
        records.reserve(parts.size());
        Ref merge_words = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
        if (!merge_words) return -1;
        for (size_t i = 0; i < parts.size(); ++i) {
            records.push_back(parts[i]->record.copy());
            PyList_SET_ITEM(merge_words.get(), static_cast<Py_ssize_t>(i), host::incref(parts[i]->record.get()));
        }
        Ref text = joined_texts(records);
        if (!text) return -1;
        deepcopy_.reset();  // the tag step may run any Python code
        Ref pos = host::call_method(self_, n_extract_merge_word_pos, merge_words.get());
        if (!pos) return -1;
        Ref id = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(spans_.get())));
        Ref length = Ref::steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text.get())));
        if (!id || !length) return -1;
        Ref word_class = host::global(fn_.globals, n_Word);
        if (!word_class) return -1;
        PyObject* values[] = {id.get(), text.get(), parts.front()->offset.get(), length.get(), pos.get()};
        Ref word = host::construct(word_class.get(), values, 0, word_keywords);
        if (!word) return -1;
        return PyList_Append(spans_.get(), word.get());
    }

    Ref finish() { return std::move(spans_); }

private:
    int look_up_deepcopy() {
        if (deepcopy_) return 0;
        Ref copy_module = host::global(fn_.globals, n_copy);
        if (!copy_module) return -1;
        deepcopy_ = attr(copy_module.get(), n_deepcopy);
        return deepcopy_ ? 0 : -1;
    }

    // Whether copy.deepcopy(word) would come down to the base record's own
    // native copy: copy.deepcopy and the class's __deepcopy__ as imported.
    bool copies_natively(PyObject* word) {
        if (look_up_deepcopy() < 0) {
            PyErr_Clear();  // deep_copy() looks it up again and reports the error
            return false;
        }
        if (deepcopy_.get() != original_deepcopy.get()) return false;
        const int native = base_word_copies.check(Py_TYPE(word));
        if (native < 0) PyErr_Clear();  // deep_copy() goes the general way and meets it again
        return native > 0;
    }

    // copy.deepcopy(word). For the base record, deepcopy would only hand a new
    // memo to the record's own native __deepcopy__: that call is made directly.
    // copy.deepcopy is looked up again whenever Python code may have run since.
    Ref deep_copy(PyObject* word) {
        if (look_up_deepcopy() < 0) return {};
        if (deepcopy_.get() == original_deepcopy.get() &&
            Py_TYPE(word) == reinterpret_cast<PyTypeObject*>(base_word_class.get())) {
            Ref memo = Ref::steal(PyDict_New());
            if (!memo) return {};
            return host::call_method(word, n_deepcopy_method, memo.get());
        }
        Ref deepcopy = std::move(deepcopy_);
        return host::call(deepcopy.get(), word);
    }

    host::Function& fn_;
    PyObject* self_;
    Ref spans_;
    Ref deepcopy_;
};

// The service words that _extract_feature made itself and hands to its own
// _extract_spans: `list` is the word list it built and still holds, `made`
// the words at their places in it (nullptr where a word was not made here
// from immutable values by the base record).
struct OwnWords {
    PyObject* list;
    const std::vector<PyObject*>* made;
};

int build_spans(SpanBuilder& builder, const std::vector<Ref>& words, const std::vector<Placed>& placed,
                const gleaner::Claims& claims, const OwnWords* own) {
    // References the step holds itself: the snapshot, and the placed copy when there are entities.
    const Py_ssize_t held = 1 + (placed.empty() ? 0 : 1);
    std::vector<const Placed*> parts;
    for (const gleaner::Run& run : gleaner::span_runs(claims)) {
        if (run.merged) {
            parts.clear();
            for (size_t j = run.begin; j < run.end; ++j) parts.push_back(&placed[j]);
            if (builder.merge(parts) < 0) return -1;
            continue;
        }
        // Checked at the last moment: the tag step of a merge may have run any code.
        const size_t j = run.begin;
        PyObject* word = words[j].get();
        const bool unseen = own && j < own->made->size() && (*own->made)[j] == word &&
                            Py_REFCNT(word) == 1 + held;  // the list's reference and ours
        if (builder.copy_word(word, unseen) < 0) return -1;
    }
    return 0;
}

// ---- class Gleaner ---------------------------------------------------------------------

PyObject* gleaner_init(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    if (PyObject_SetAttr(self, n_nlp_client, argv[1]) < 0 || PyObject_SetAttr(self, n_tag, argv[2]) < 0)
        return nullptr;
    Ref divider_class = host::global(fn.globals, n_Divider);
    if (!divider_class) return nullptr;
    Ref divider = Ref::steal(PyObject_CallNoArgs(divider_class.get()));
    if (!divider || PyObject_SetAttr(self, n_divider, divider.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* gleaner_extract(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* text = argv[1];
    PyObject* types = argv[2];
    Ref feature_set = host::call_method(self, n_extract_feature, text, types);
    if (!feature_set) return nullptr;
    int wanted = requested(fn, types, n_SENTENCE);
    if (wanted < 0) return nullptr;
    if (wanted) {
        feature_set = host::call_method(self, n_extract_sentence_feature, feature_set.get(), types);
        if (!feature_set) return nullptr;
    }
    wanted = requested(fn, types, n_PARSE);
    if (wanted < 0) return nullptr;
    if (wanted) {
        feature_set = host::call_method(self, n_extract_parse_feature, feature_set.get(), types);
        if (!feature_set) return nullptr;
    }
    return feature_set.release();
}

// Word(id_=d["id"], text=d["text"], offset=d["offset"], length=d["length"], pos=d.get("pos", ""));
// `plain` tells whether every value is immutable.
Ref word_from_service(PyObject* word_class, PyObject* word_dict, bool own_class, bool& plain) {
    enum { Id, Text, Offset, Length, Pos, count };
    PyObject* const names[count] = {n_id, n_text, n_offset, n_length, n_pos};
    Ref values[count];
    PyObject* found[count];
    if (host::find_str_keys(word_dict, names, count, found)) {
        for (int i = Id; i <= Length; ++i) {
            if (!found[i]) {
                PyErr_SetObject(PyExc_KeyError, names[i]);
                return {};
            }
            values[i] = Ref::borrow(found[i]);
        }
        values[Pos] = Ref::borrow(found[Pos] ? found[Pos] : empty_text.get());
    } else {
        for (int i = Id; i <= Length; ++i)
            if (!(values[i] = item(word_dict, names[i]))) return {};
        if (!(values[Pos] = get_or(word_dict, n_pos, empty_text))) return {};
    }
    PyObject* args[count];
    plain = true;
    for (int i = 0; i < count; ++i) {
        args[i] = values[i].get();
        plain = plain && host::immutable(args[i]);
    }
    // The base Word's own __init__ takes these five first, in this order.
    if (own_class) return host::construct(word_class, args, count, nullptr);
    return host::construct(word_class, args, 0, word_keywords);
}


// `made` receives each word at its place in `words`, or nullptr for one that
// is not a base record of immutable values.
int add_service_words(host::Function& fn, PyObject* self, PyObject* sentence, PyObject* types, PyObject* words,
                      std::vector<PyObject*>& made) {
    const int cws = requested(fn, types, n_CWS);
    if (cws < 0) return -1;
    Ref result = cws ? call_service(self, n_cws, sentence, n_cws) : call_service(self, n_pos, sentence, n_pos);
    if (!result) return -1;
    Ref json = attr(result.get(), n_json);
    if (!json) return -1;
    Ref service_words = item(json.get(), n_words);
    if (!service_words) return -1;
    const Py_ssize_t count = PyObject_Size(service_words.get());
    if (count < 0) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref word_dict = list_item(service_words.get(), i);
        if (!word_dict) return -1;
        static host::GlobalCache word_class_global;
        Ref word_class = word_class_global(fn.globals, n_Word);
        if (!word_class) return -1;
        // Instances of the base Word as imported are made by its own __init__,
        // which stores the arguments and nothing else.
        const int own_class = base_words.check(word_class.get());
        if (own_class < 0) return -1;
        bool plain = false;
        Ref word = word_from_service(word_class.get(), word_dict.get(), own_class, plain);
        if (!word || PyList_Append(words, word.get()) < 0) return -1;
        made.push_back(plain && own_class > 0 ? word.get() : nullptr);
    }
    return 0;
}

int add_service_entities(host::Function& fn, PyObject* self, PyObject* sentence, PyObject* nes) {
    Ref result = call_service(self, n_ner, sentence, n_ner);
    if (!result) return -1;
    Ref entities = attr(result.get(), n_entities);
    if (!entities) return -1;
    Ref iterator = Ref::steal(PyObject_GetIter(entities.get()));
    if (!iterator) return -1;
    Ref zero = new_int(0);
    if (!zero) return -1;
    while (Ref found = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref text = attr(found.get(), n_text);
        if (!text) return -1;
        Ref type = attr(found.get(), n_type);
        if (!type) return -1;
        Ref offset = attr(found.get(), n_offset);
        if (!offset) return -1;
        Ref length = attr(found.get(), n_length);
        if (!length) return -1;
        static host::GlobalCache entity_class_global;
        Ref entity_class = entity_class_global(fn.globals, n_Entity);
        if (!entity_class) return -1;
        PyObject* values[] = {zero.get(), text.get(), type.get(), offset.get(), length.get()};
        Ref entity = host::construct(entity_class.get(), values, 5, nullptr);
        if (!entity || PyList_Append(nes, entity.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

Ref extract_spans(host::Function& fn, PyObject* self, PyObject* feature_set, const OwnWords* own);

// self._extract_spans(feature_set). While that is the method defined here and
// the feature set a plain base record whose words only it holds, the call is
// made directly and tells which words were made here (OwnWords).
Ref call_extract_spans(PyObject* self, PyObject* feature_set, const OwnWords& own) {
    Ref method;
    int direct = own_extract_spans.read(self, method);
    if (direct < 0) return {};
    if (direct) {
        direct = base_feature_sets.check(Py_TYPE(feature_set));
        if (direct < 0) return {};
    }
    if (!direct) return host::call(method.get(), feature_set);
    auto& function = *reinterpret_cast<host::Function*>(native_extract_spans.get());
    return extract_spans(function, self, feature_set, &own);
}

// feature_set.text = "".join(w.text for w in feature_set.words)
int store_joined_text(PyObject* feature_set) {
    Ref words = attr(feature_set, n_words);
    if (!words) return -1;
    std::vector<Ref> records;
    if (host::hold_items(words.get(), records) < 0) return -1;
    Ref text = joined_texts(records);
    if (!text) return -1;
    return PyObject_SetAttr(feature_set, n_text, text.get());
}

PyObject* gleaner_extract_feature(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* sentence = argv[1];
    PyObject* types = argv[2];

    Ref feature_set_class = host::global(fn.globals, n_FeatureSet);
    if (!feature_set_class) return nullptr;
    Ref feature_set = Ref::steal(PyObject_CallNoArgs(feature_set_class.get()));
    if (!feature_set) return nullptr;
    Ref words = Ref::steal(PyList_New(0));
    Ref nes = Ref::steal(PyList_New(0));
    Ref sentences = Ref::steal(PyList_New(0));
    if (!words || !nes || !sentences) return nullptr;
    if (PyObject_SetAttr(feature_set.get(), n_words, words.get()) < 0 ||
        PyObject_SetAttr(feature_set.get(), n_nes, nes.get()) < 0 ||
        PyObject_SetAttr(feature_set.get(), n_sentences, sentences.get()) < 0)
        return nullptr;

    std::vector<PyObject*> made;  // borrowed: the list holds them
    if (add_service_words(fn, self, sentence, types, words.get(), made) < 0) return nullptr;
    const int with_entities = requested(fn, types, n_ENTITY);
    if (with_entities < 0) return nullptr;
    if (with_entities && add_service_entities(fn, self, sentence, nes.get()) < 0) return nullptr;

    Ref spans = call_extract_spans(self, feature_set.get(), OwnWords{words.get(), &made});
    words.reset();
    if (!spans || PyObject_SetAttr(feature_set.get(), n_words, spans.get()) < 0) return nullptr;
    feature_set = host::call_method(self, n_update_nes_id, feature_set.get());
    if (!feature_set || store_joined_text(feature_set.get()) < 0) return nullptr;
    return host::call_method(self, n_extract_id2type_feature, feature_set.get()).release();
}

PyObject* gleaner_update_nes_id(host::Function&, PyObject* const* argv) {
    PyObject* feature_set = argv[1];
    Ref nes_list = attr(feature_set, n_nes);
    if (!nes_list) return nullptr;
    std::vector<Ref> nes;
    if (host::hold_items(nes_list.get(), nes) < 0) return nullptr;
    if (nes.empty()) return host::incref(feature_set);
    Ref words_list = attr(feature_set, n_words);
    if (!words_list) return nullptr;
    std::vector<Ref> words;
    if (host::hold_items(words_list.get(), words) < 0) return nullptr;

    std::vector<int64_t> ids(nes.size(), 0);
    if (!words.empty()) {
        std::vector<Placed> placed_nes;
        std::vector<Placed> placed_words;
        if (place(nes, placed_nes, false) < 0 || place(words, placed_words, false) < 0) return nullptr;
        int outcome = 1;
        if (all_small(placed_words) && all_small(placed_nes)) {
            outcome = locate_indexed(placed_words, placed_nes, ids);
            if (outcome < 0) return nullptr;
        }
        if (outcome > 0 && locate_scanned(placed_words, placed_nes, ids) < 0) return nullptr;
    }
    for (size_t i = 0; i < nes.size(); ++i) {
        Ref id = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(ids[i])));
        if (!id || PyObject_SetAttr(nes[i].get(), n_id, id.get()) < 0) return nullptr;
    }
    return host::incref(feature_set);
}

// ---- sentence step ------------------------------------------------------------------------

// words[i].sentence_id, words[i].clause_id = sentence_id, clause_id for i in range(start, stop)
int label_range(PyObject* words, PyObject* start, PyObject* stop, PyObject* sentence_id, PyObject* clause_id) {
    long long first = 0;
    long long end = 0;
    if (as_small_int(start, first) && as_small_int(stop, end)) {
        for (long long i = first; i < end; ++i) {
            Ref word = list_item(words, static_cast<Py_ssize_t>(i));
            if (!word || sentence_id_store(word.get(), n_sentence_id, sentence_id) < 0 ||
                clause_id_store(word.get(), n_clause_id, clause_id) < 0)
                return -1;
        }
        return 0;
    }
    Ref positions = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), start,
                                                            stop, nullptr));
    if (!positions) return -1;
    Ref iterator = Ref::steal(PyObject_GetIter(positions.get()));
    if (!iterator) return -1;
    while (Ref i = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref word = Ref::steal(PyObject_GetItem(words, i.get()));
        if (!word || PyObject_SetAttr(word.get(), n_sentence_id, sentence_id) < 0 ||
            PyObject_SetAttr(word.get(), n_clause_id, clause_id) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

int label_clauses(PyObject* words, PyObject* sentence) {
    Ref sentence_id = attr(sentence, n_id);
    if (!sentence_id) return -1;
    Ref clauses = attr(sentence, n_clauses);
    if (!clauses) return -1;
    return host::for_each(clauses.get(), [&](PyObject* clause) {
        Ref offset = attr(clause, n_offset);
        if (!offset) return -1;
        Ref length = attr(clause, n_length);
        if (!length) return -1;
        Ref stop = Ref::steal(PyNumber_Add(offset.get(), length.get()));
        if (!stop) return -1;
        Ref clause_id = attr(clause, n_id);
        if (!clause_id) return -1;
        return label_range(words, offset.get(), stop.get(), sentence_id.get(), clause_id.get());
    });
}

// The word an entity's id names, into `word`: 1, 0 when the id is an integer
// that names no word (no word list to point into), -1 with an exception set.
int word_of_entity(PyObject* words, Py_ssize_t count, PyObject* entity, Ref& word) {
    Ref id = attr(entity, n_id);
    if (!id) return -1;
    if (PyIndex_Check(id.get())) {
        const Py_ssize_t index = PyNumber_AsSsize_t(id.get(), nullptr);
        if (index == -1 && PyErr_Occurred()) return -1;
        if (index < 0 || index >= count) return 0;
        word = list_item(words, index);
    } else {
        word = Ref::steal(PyObject_GetItem(words, id.get()));
    }
    return word ? 1 : -1;
}

int label_entities(PyObject* feature_set) {
    Ref words = attr(feature_set, n_words);
    if (!words) return -1;
    Ref nes = attr(feature_set, n_nes);
    if (!nes) return -1;
    return host::for_each(nes.get(), [&](PyObject* entity) {
        const Py_ssize_t count = PyObject_Size(words.get());
        if (count < 0) return -1;
        Ref word;
        const int found = word_of_entity(words.get(), count, entity, word);
        if (found <= 0) return found;
        Ref sentence_id = attr(word.get(), n_sentence_id);
        if (!sentence_id || PyObject_SetAttr(entity, n_sentence_id, sentence_id.get()) < 0) return -1;
        Ref clause_id = attr(word.get(), n_clause_id);
        if (!clause_id) return -1;
        return PyObject_SetAttr(entity, n_clause_id, clause_id.get());
    });
}

PyObject* gleaner_extract_sentence_feature(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* feature_set = argv[1];
    PyObject* types = argv[2];

    Ref words = attr(feature_set, n_words);
    if (!words) return nullptr;
    Ref text;
    if (words.get() == Py_None) {
        text = Ref::borrow(empty_text);
    } else {
        std::vector<Ref> records;
        if (host::hold_items(words.get(), records) < 0) return nullptr;
        text = joined_texts(records);
        if (!text) return nullptr;
    }
    if (PyObject_SetAttr(feature_set, n_text, text.get()) < 0) return nullptr;

    Ref divider = attr(self, n_divider);
    if (!divider) return nullptr;
    words = attr(feature_set, n_words);
    if (!words) return nullptr;
    Ref split = host::call_method(divider.get(), n_split, words.get());
    if (!split || PyObject_SetAttr(feature_set, n_sentences, split.get()) < 0) return nullptr;

    Ref sentences = attr(feature_set, n_sentences);
    if (!sentences) return nullptr;
    if (sentences.get() == Py_None) return host::incref(feature_set);
    words = attr(feature_set, n_words);
    if (!words) return nullptr;
    if (host::for_each(sentences.get(), [&](PyObject* sentence) { return label_clauses(words.get(), sentence); }) < 0)
        return nullptr;

    const int with_entities = requested(fn, types, n_ENTITY);
    if (with_entities < 0) return nullptr;
    if (with_entities && label_entities(feature_set) < 0) return nullptr;
    return host::incref(feature_set);
}

// ---- parse step ---------------------------------------------------------------------------

// [{"words": [w.to_json() for w in words[s.offset : s.offset + s.length]]} for s in sentences]
Ref parse_request(PyObject* words, PyObject* sentences) {
    Ref request = Ref::steal(PyList_New(0));
    if (!request) return {};
    Ref iterator = Ref::steal(PyObject_GetIter(sentences));
    if (!iterator) return {};
    while (Ref sentence = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref offset = attr(sentence.get(), n_offset);
        if (!offset) return {};
        Ref length = attr(sentence.get(), n_length);
        if (!length) return {};
        Ref stop = Ref::steal(PyNumber_Add(offset.get(), length.get()));
        if (!stop) return {};
        Ref bounds = Ref::steal(PySlice_New(offset.get(), stop.get(), nullptr));
        if (!bounds) return {};
        Ref chosen = Ref::steal(PyObject_GetItem(words, bounds.get()));
        if (!chosen) return {};
        std::vector<Ref> records;
        if (host::hold_items(chosen.get(), records) < 0) return {};
        Ref sent = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
        if (!sent) return {};
        for (size_t k = 0; k < records.size(); ++k) {
            Ref json = host::call_method(records[k].get(), n_to_json);
            if (!json) return {};
            PyList_SET_ITEM(sent.get(), static_cast<Py_ssize_t>(k), json.release());
        }
        Ref entry = Ref::steal(PyDict_New());
        if (!entry || PyDict_SetItem(entry.get(), n_words, sent.get()) < 0 ||
            PyList_Append(request.get(), entry.get()) < 0)
            return {};
    }
    if (PyErr_Occurred()) return {};
    return request;
}

struct Head {
    Ref parent;
    Ref relation;
};

// One head per word the service returned, its index moved from the sentence
// into the whole word list; the root stays -1.
int flatten_heads(PyObject* json, std::vector<Head>& heads) {
    Ref data = item(json, n_data);
    if (!data) return -1;
    Ref root = new_int(-1);
    if (!root) return -1;
    Ref iterator = Ref::steal(PyObject_GetIter(data.get()));
    if (!iterator) return -1;
    long long sentence_index = 0;
    while (Ref parsed = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref words = item(parsed.get(), n_words);
        if (!words) return -1;
        Ref word_iterator = Ref::steal(PyObject_GetIter(words.get()));
        if (!word_iterator) return -1;
        Ref shift = new_int(sentence_index);
        if (!shift) return -1;
        while (Ref word = Ref::steal(PyIter_Next(word_iterator.get()))) {
            Ref local = item(word.get(), n_parent);
            if (!local) return -1;
            Ref parent;
            long long head = 0;
            if (as_small_int(local.get(), head)) {
                parent = head == -1 ? root.copy() : new_int(head + sentence_index);
            } else {
                // the sum comes first: a head that cannot be added fails even as a root
                parent = Ref::steal(PyNumber_Add(local.get(), shift.get()));
                if (!parent) return -1;
                const int is_root = compare(local.get(), root.get(), Py_EQ);
                if (is_root < 0) return -1;
                if (is_root) parent = root.copy();
            }
            if (!parent) return -1;
            Ref relation = item(word.get(), n_relation);
            if (!relation) return -1;
            heads.push_back({std::move(parent), std::move(relation)});
        }
        if (PyErr_Occurred()) return -1;
        words = item(parsed.get(), n_words);
        if (!words) return -1;
        const Py_ssize_t count = PyObject_Size(words.get());
        if (count < 0) return -1;
        sentence_index += count;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* gleaner_extract_parse_feature(host::Function& fn, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* feature_set = argv[1];
    PyObject* types = argv[2];

    const int with_sentences = requested(fn, types, n_SENTENCE);
    if (with_sentences < 0) return nullptr;
    if (!with_sentences) return host::incref(feature_set);
    Ref sentences = attr(feature_set, n_sentences);
    if (!sentences) return nullptr;
    if (sentences.get() == Py_None) return host::incref(feature_set);

    Ref words = attr(feature_set, n_words);
    if (!words) return nullptr;
    Ref request = parse_request(words.get(), sentences.get());
    if (!request) return nullptr;
    Ref result = call_service(self, n_dp_feature_batch, request.get(), n_dp);
    if (!result) return nullptr;
    Ref json = attr(result.get(), n_json);
    if (!json) return nullptr;
    std::vector<Head> heads;
    if (flatten_heads(json.get(), heads) < 0) return nullptr;

    words = attr(feature_set, n_words);
    if (!words) return nullptr;
    const Py_ssize_t count = PyObject_Size(words.get());
    if (count < 0) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (static_cast<size_t>(i) >= heads.size()) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return nullptr;
        }
        const Head& head = heads[static_cast<size_t>(i)];
        Ref word = list_item(words.get(), i);
        if (!word || parent_store(word.get(), n_parent, head.parent.get()) < 0) return nullptr;
        word = list_item(words.get(), i);
        if (!word || relation_store(word.get(), n_relation, head.relation.get()) < 0) return nullptr;
    }
    return host::incref(feature_set);
}

// ---- id2type, spans, merged tags --------------------------------------------------------------

PyObject* gleaner_extract_id2type_feature(host::Function&, PyObject* const* argv) {
    PyObject* feature_set = argv[1];
    Ref id2type = Ref::steal(PyDict_New());
    if (!id2type || PyObject_SetAttr(feature_set, n_id2type, id2type.get()) < 0) return nullptr;
    Ref nes = attr(feature_set, n_nes);
    if (!nes) return nullptr;
    if (nes.get() == Py_None) return host::incref(feature_set);
    const int done = host::for_each(nes.get(), [&](PyObject* entity) {
        Ref type = attr(entity, n_type);
        if (!type) return -1;
        Ref id = attr(entity, n_id);
        return id ? PyObject_SetItem(id2type.get(), id.get(), type.get()) : -1;
    });
    return done < 0 ? nullptr : host::incref(feature_set);
}

// `own` is set only by _extract_feature's direct call (see call_extract_spans).
Ref extract_spans(host::Function& fn, PyObject* self, PyObject* feature_set, const OwnWords* own) {
    Ref words_list = attr(feature_set, n_words);
    if (!words_list) return {};
    // The list must be the one handed over, held only by its maker, the
    // feature set and this step: no one else can reach its words.
    if (own && (words_list.get() != own->list || Py_REFCNT(own->list) != 3)) own = nullptr;
    std::vector<Ref> words;
    if (host::hold_items(words_list.get(), words) < 0) return {};

    std::vector<Placed> placed;
    gleaner::Claims claims;
    claims.clear(words.size());
    if (!words.empty()) {
        Ref nes_list = attr(feature_set, n_nes);
        if (!nes_list) return {};
        std::vector<Ref> nes;
        if (host::hold_items(nes_list.get(), nes) < 0) return {};
        if (!nes.empty()) {
            std::vector<Placed> placed_nes;
            if (place(words, placed, false) < 0 || place(nes, placed_nes, true) < 0) return {};
            if (find_claims(placed, placed_nes, claims) < 0) return {};
        }
    }
    SpanBuilder builder(fn, self);
    if (builder.start() < 0 || build_spans(builder, words, placed, claims, own) < 0) return {};
    return builder.finish();
}

PyObject* gleaner_extract_spans(host::Function& fn, PyObject* const* argv) {
    return extract_spans(fn, argv[0], argv[1], nullptr).release();
}

PyObject* gleaner_extract_merge_word_pos(host::Function&, PyObject* const* argv) {
    PyObject* merge_words = argv[1];
    std::vector<Ref> tags;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(merge_words); ++i) {
        Ref word = Ref::borrow(PyList_GET_ITEM(merge_words, i));
        Ref pos = attr(word.get(), n_pos);
        if (!pos) return nullptr;
        tags.push_back(std::move(pos));
    }
    if (tags.empty()) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    PyObject* last = tags.back().get();
    if (PyUnicode_CheckExact(last) && host::ready(last) < 0) return nullptr;
    Ref chosen = Ref::borrow(n_tag_n);
    for (PyObject* kept : {n_tag_nt.get(), n_tag_ns.get(), n_tag_nl.get()}) {
        const int same = PyUnicode_CheckExact(last) ? host::str_equal(last, kept) : compare(last, kept, Py_EQ);
        if (same < 0) return nullptr;
        if (same) {
            chosen = Ref::borrow(last);
            break;
        }
    }
    if (!PyUnicode_CheckExact(chosen.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode", Py_TYPE(chosen.get())->tp_name);
        return nullptr;
    }
    return chosen.release();
}

constexpr const char* extract_doc =
    "extract features such as cws, pos, entity from text given a list of feature types\n"
    "\n"
    "Args:\n"
    "    text (str): text to extract features from\n"
    "    types (List[Types]): enumeration of feature types\n"
    "\n"
    "Returns:\n"
    "    FeatureSet\n";

host::Ref gleaner_class(PyObject* module) {
    // One empty dict, made with the class and shared by every instance built
    // without a tag map; the extractor only reads it.
    host::Def init("__init__", gleaner_init);
    init.arg("self")
        .arg("nlp_client", host::any(), "NlpClient")
        .opt("tag", Ref::steal(PyDict_New()), host::exact(PyDict_Type), "dict");

    host::Def extract("extract", gleaner_extract);
    extract.doc(extract_doc)
        .arg("self")
        .arg("text", host::exact(PyUnicode_Type), "str")
        .arg("types", host::exact(PyList_Type), "List[Types]")
        .returns("Union[FeatureSet, List[FeatureSet]]");

    host::Def extract_feature("_extract_feature", gleaner_extract_feature);
    extract_feature.arg("self")
        .arg("sentence", host::exact(PyUnicode_Type), "str")
        .arg("types", host::exact(PyList_Type), "list")
        .returns("FeatureSet");

    host::Def update_nes_id("_update_nes_id", gleaner_update_nes_id);
    update_nes_id.arg("self").arg("feature_set", host::any(), "FeatureSet").returns("FeatureSet");

    host::Def sentence_feature("_extract_sentence_feature", gleaner_extract_sentence_feature);
    sentence_feature.arg("self")
        .arg("feature_set", host::any(), "FeatureSet")
        .arg("types", host::exact(PyList_Type), "list")
        .returns("FeatureSet");

    host::Def parse_feature("_extract_parse_feature", gleaner_extract_parse_feature);
    parse_feature.arg("self")
        .arg("feature_set", host::any(), "FeatureSet")
        .arg("types", host::exact(PyList_Type), "list")
        .returns("FeatureSet");

    host::Def id2type_feature("_extract_id2type_feature", gleaner_extract_id2type_feature);
    id2type_feature.arg("self").arg("feature_set", host::any(), "FeatureSet").returns("FeatureSet");

    host::Def spans("_extract_spans", gleaner_extract_spans);
    spans.arg("self").arg("feature_set", host::any(), "FeatureSet").returns("List[Word]");

    host::Def merge_word_pos("_extract_merge_word_pos", gleaner_extract_merge_word_pos);
    merge_word_pos.arg("self").arg("merge_words", host::exact(PyList_Type), "List[Word]").returns("str");

    host::ClassBuilder gleaner(module, "Gleaner");
    gleaner.method(init)
        .method(extract)
        .method(extract_feature)
        .method(update_nes_id)
        .method(sentence_feature)
        .method(parse_feature)
        .method(id2type_feature)
        .method(spans)
        .method(merge_word_pos);
    return gleaner.build();
}

int remember_imports(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref copy_module = host::global(globals, n_copy);
    if (!copy_module) return -1;
    if (original_deepcopy.set(attr(copy_module.get(), n_deepcopy)) < 0) return -1;
    if (base_feature_set_class.set(host::global(globals, n_FeatureSet)) < 0) return -1;
    Ref word_class = host::global(globals, n_Word);
    if (!word_class) return -1;
    PyObject* word_dict = reinterpret_cast<PyTypeObject*>(word_class.get())->tp_dict;
    if (base_word_init.set(Ref::borrow(PyDict_GetItemWithError(word_dict, n_init))) < 0 ||
        base_word_deepcopy.set(Ref::borrow(PyDict_GetItemWithError(word_dict, n_deepcopy_method))) < 0)
        return -1;
    if (base_word_class.set(std::move(word_class)) < 0) return -1;
    base_words.expect(base_word_class, base_word_init);
    base_word_copies.expect(base_word_class, n_deepcopy_method, base_word_deepcopy);
    base_feature_sets.expect(base_feature_set_class);
    PyObject* const words_name[] = {n_words};
    return base_feature_sets.names(words_name, 1, host::Defined::Names::absent);
}

int gleaner_body(PyObject* module) {
    if (host::import_from(module, "typing", {"List", "Union"}) < 0) return -1;
    if (host::import_module(module, "copy") < 0) return -1;
    if (host::import_from(module, "qanto.common.utils", {"LogUtil"}) < 0) return -1;
    if (host::import_from(module, "zelk.sdk", {"NlpClient"}) < 0) return -1;
    if (host::import_from(module, "qanto.nlp.common.feature.types", {"Types"}) < 0) return -1;
    if (host::import_from(module, "qanto.nlp.common.feature.feature", {"Word", "Entity", "FeatureSet"}) < 0)
        return -1;
    if (host::import_from(module, "qanto.nlp.common.divider", {"Divider"}) < 0) return -1;
    if (package::bind_logger(module) < 0) return -1;
    if (remember_imports(module) < 0) return -1;

    if (word_keywords.set(host::name_tuple({&n_id_, &n_text, &n_offset, &n_length, &n_pos})) < 0 ||
        empty_text.set(Ref::steal(PyUnicode_FromStringAndSize("", 0))) < 0)
        return -1;

    Ref gleaner = gleaner_class(module);
    if (!gleaner) return -1;
    PyObject* spans = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(gleaner.get())->tp_dict, n_extract_spans);
    if (native_extract_spans.set(Ref::borrow(spans)) < 0) return -1;
    own_extract_spans.expect(native_extract_spans);
    return host::add(module, "Gleaner", std::move(gleaner));
}

}  // namespace

PyMODINIT_FUNC PyInit_gleaner() {
    return host::init_module("qanto.nlp.common.feature.lang.zh_cn.gleaner", gleaner_body);
}
