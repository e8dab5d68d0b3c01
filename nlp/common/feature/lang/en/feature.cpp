// qanto.nlp.common.feature.lang.en.feature: the English Word and FeatureSet,
// subclasses of the base records that add a word's mask flag and lemma and a
// feature set's sentences and text, with their JSON forms.
//
// Whole feature sets go through to_json and from_json word by word, so the
// constructors' checks, the JSON dicts and the per-element conversions run
// here without Python-level work. Everything a Python class would look up at
// call time (the base initialisers, `Word.to_json`, `Entity.from_json`, ...)
// is still looked up at call time: replacing one of them behaves as it would
// for Python classes.
#include "host/host.hpp"
#include "shared/names.hpp"

namespace {

using host::Ref;
using namespace package::names;

host::Name n_dict{"__dict__"};
host::Name n_to_json{"to_json"};
host::Name n_from_json{"from_json"};
host::Name n_Entity{"Entity"};
host::Name n_Sentence{"Sentence"};
host::Name n_FeatureSet{"FeatureSet"};

host::Name n_mask{"mask"};
host::Name n_lemma{"lemma"};

// ---- imports -------------------------------------------------------------------

// The base classes as this module's class statements saw them; their
// initialisers are looked up on them at every construction.
host::Static base_word;
host::Static base_feature_set;

// ---- constants -----------------------------------------------------------------

host::Static empty_text;  // the default of pos, in the constructor and in from_json

// ---- records --------------------------------------------------------------------

using host::Fallback;

// The eleven attributes of an English word, in the order of its JSON form and
// of the constructor's parameters; the base Word's __init__ stores the first nine.
constexpr host::Field word_fields[] = {
    {&n_id, &n_id_, Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
    {&n_text, &n_text, Fallback::Required, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_offset, &n_offset, Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
    {&n_length, &n_length, Fallback::Required, host::Nested::No, &PyLong_Type, "int"},
    {&n_pos, &n_pos, Fallback::EmptyText, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_sentence_id, &n_sentence_id, Fallback::None, host::Nested::No, &PyLong_Type, "int"},
    {&n_clause_id, &n_clause_id, Fallback::None, host::Nested::No, &PyLong_Type, "int"},
    {&n_parent, &n_parent, Fallback::None, host::Nested::No, &PyLong_Type, "int"},
    {&n_relation, &n_relation, Fallback::None, host::Nested::No, &PyUnicode_Type, "str"},
    {&n_mask, &n_mask, Fallback::None, host::Nested::No, nullptr, "bool"},
    {&n_lemma, &n_lemma, Fallback::None, host::Nested::No, &PyUnicode_Type, "str"},
};
constexpr int word_key_count = sizeof word_fields / sizeof word_fields[0];
constexpr int base_word_params = 9;
host::Record word_record{"Word", nullptr, word_fields};

// The constructor's parameters; the base FeatureSet's __init__ stores the first two.
constexpr host::Field feature_set_fields[] = {
    {&n_words, &n_words, Fallback::None, host::Nested::No, &PyList_Type, "List[Word]"},
    {&n_nes, &n_nes, Fallback::None, host::Nested::No, &PyList_Type, "List[Entity]"},
    {&n_sentences, &n_sentences, Fallback::None, host::Nested::No, &PyList_Type, "List[Sentence]"},
    {&n_text, &n_text, Fallback::None, host::Nested::No, &PyUnicode_Type, "str"},
};
constexpr int base_feature_set_params = 2;
host::Record feature_set_record{"FeatureSet", nullptr, feature_set_fields};

host::Static feature_set_json_template;  // "nes", "words", "sentences", "text"

// The conversions as this module defines them, to tell them from a replacement.
host::Static word_to_json_function;
host::Static word_from_json_function;
host::Static word_cls;  // the English Word as defined here

// ---- shared steps --------------------------------------------------------------

// `cls.__init__` for one of the module's classes. While the class is still
// the one defined (or imported) with its initialiser, that one is known
// without a lookup.
class KnownInit {
public:
    explicit KnownInit(host::Static& cls) noexcept : cls_(cls) {}

    // Set while the module initialises.
    int expect(Ref init) {
        if (expected_.set(std::move(init)) < 0) return -1;
        defined_.expect(cls_, expected_);
        return 0;
    }

    // A new reference, or empty with an exception set.
    Ref get() {
        Ref cls = Ref::borrow(cls_.get());
        const int defined = defined_.check(cls.get());
        if (defined < 0) return {};
        if (defined) return Ref::borrow(expected_.get());
        return Ref::steal(PyObject_GetAttr(cls.get(), n_init));
    }

    // Whether cls.__init__ is still the expected one; -1 with an exception set.
    int unchanged() {
        Ref init = get();
        if (!init) return -1;
        return init.get() == expected_.get();
    }

private:
    host::Static& cls_;
    host::Static expected_;
    host::Defined defined_;
};

KnownInit base_word_init{base_word};
KnownInit base_feature_set_init{base_feature_set};
KnownInit own_word_init{word_cls};

// base.__init__(*args), args[0] being the instance.
int run_base_init(KnownInit& base_init, PyObject* const* args, size_t nargs) {
    Ref init = base_init.get();
    if (!init) return -1;
    Ref result = Ref::steal(PyObject_Vectorcall(init.get(), args, nargs, nullptr));
    return result ? 0 : -1;
}

// A new list of convert(item) for every item of `items`, in the order
// iteration gives them. Iterating (rather than indexing) keeps this right when
// a conversion changes the list it walks.
template <typename Convert>
Ref convert_each(PyObject* items, Convert&& convert) {
    Ref iterator = Ref::steal(PyObject_GetIter(items));
    if (!iterator) return {};
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return {};
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref converted = convert(item.get());
        if (!converted || PyList_Append(result.get(), converted.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return result;
}

// None stays None; anything else is converted element by element.
template <typename Convert>
Ref convert_unless_none(PyObject* items, Convert&& convert) {
    if (items == Py_None) return host::none();
    return convert_each(items, convert);
}

// json[key] if the key is there, else `fallback`; empty with an exception set
// when the lookup fails.
Ref lookup_or(PyObject* json, PyObject* key, PyObject* fallback) {
    PyObject* found = PyDict_GetItemWithError(json, key);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    return Ref::borrow(fallback);
}

// json[key]; KeyError naming the key when it is missing.
Ref lookup_required(PyObject* json, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(json, key);
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return {};
}

// `<global name>.<attr>`, looked up when first needed, as a comprehension that
// names it looks it up only once it has an element (never for an empty list).
class GlobalAttribute {
public:
    GlobalAttribute(host::Function& fn, PyObject* name, PyObject* attr) noexcept
        : fn_(fn), name_(name), attr_(attr) {}

    // Borrowed from this holder; nullptr with an exception set.
    PyObject* get() {
        if (!value_) {
            owner_ = host::global(fn_.globals, name_);
            if (!owner_) return nullptr;
            value_ = Ref::steal(PyObject_GetAttr(owner_.get(), attr_));
        }
        return value_.get();
    }
    // The object the attribute was read from, once get() has succeeded.
    PyObject* owner() const noexcept { return owner_.get(); }

private:
    host::Function& fn_;
    PyObject* name_;
    PyObject* attr_;
    Ref owner_;
    Ref value_;
};

Ref call_one(PyObject* callable, PyObject* arg) {
    PyObject* args[] = {arg};
    return Ref::steal(PyObject_Vectorcall(callable, args, 1, nullptr));
}

// ---- class Word ------------------------------------------------------------------

// Word(id_, text, offset, length, pos, sentence_id, clause_id, parent,
// relation, mask, lemma); the argument types are checked before this runs.
PyObject* word_init(host::Function&, PyObject* const* argv) {
    if (run_base_init(base_word_init, argv, 1 + base_word_params) < 0) return nullptr;
    if (host::store_fields(word_record, argv[0], argv + 1 + base_word_params, base_word_params,
                           word_key_count - base_word_params) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// A call of the English Word that reaches its __init__ directly: while the
// base Word's __init__ is still the one that stores its nine fields, running
// it and then storing the last two stores the eleven in order, which the
// record makes at once.
int make_word(host::Function& init, PyTypeObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
              Ref& made) noexcept {
    const int base_stands = base_word_init.unchanged();
    if (base_stands <= 0) return base_stands;
    return host::make_record(word_record, init, type, args, nargsf, kwnames, made);
}

// Equal when the attribute dicts are equal, whatever the classes. An object
// without an attribute dict is not an error but simply not this kind of
// record: the comparison is left to the other side, so `word == None` is
// False and `word in [0, None]` works.
PyObject* word_eq(host::Function&, PyObject* const* argv) { return host::compare_attribute_dicts(argv[0], argv[1]); }

PyObject* word_str(host::Function&, PyObject* const* argv) {
    Ref attrs = Ref::steal(PyObject_GetAttr(argv[0], n_dict));
    if (!attrs) return nullptr;
    return PyObject_Str(attrs.get());
}

// Whether reading the word keys from instances of a class reads their
// attribute dict and nothing else: any class with the standard attribute
// lookup and no data descriptor of those names anywhere along its MRO.
host::Defined plain_word_reads{host::Defined::generic_getattr | host::Defined::instance_dict};

// Whether `attrs` holds the word keys and nothing else, in their JSON order.
bool holds_word_keys_in_order(PyObject* attrs) noexcept {
    if (!PyDict_CheckExact(attrs) || PyDict_GET_SIZE(attrs) != word_key_count) return false;
    PyObject* keys[word_key_count];
    PyObject* values[word_key_count];
    Py_ssize_t count = 0;
    if (!host::dict_items(attrs, keys, values, word_key_count, count) || count != word_key_count) return false;
    for (int i = 0; i < word_key_count; ++i)
        if (keys[i] != word_record.attr(i)) return false;
    return true;
}

// The JSON form of any object carrying the eleven attributes. A word whose
// attribute dict is exactly those attributes in that order (every word this
// module builds, until one is deleted) is its JSON form already, so the dict
// is copied whole.
Ref word_json(PyObject* word) {
    const int plain = plain_word_reads.check(Py_TYPE(word));
    if (plain < 0) return {};
    if (plain) {
        // Read from the instance's own storage where it has one: reading
        // __dict__ would give every converted word a dict for good.
        PyObject* names[word_key_count];
        for (int i = 0; i < word_key_count; ++i) names[i] = word_record.attr(i);
        Ref json;
        const int read = host::json_from_own_attributes(word, word_record.json_template, names, word_key_count, json);
        if (read < 0 || json) return json;
        if (!read) {
            Ref attrs = Ref::steal(PyObject_GenericGetDict(word, nullptr));
            if (!attrs) return {};
            if (holds_word_keys_in_order(attrs.get())) return Ref::steal(PyDict_Copy(attrs.get()));
        }
    }
    Ref json = Ref::steal(PyDict_Copy(word_record.json_template));
    if (!json) return {};
    for (int i = 0; i < word_key_count; ++i) {
        Ref value = Ref::steal(PyObject_GetAttr(word, word_record.attr(i)));
        if (!value || PyDict_SetItem(json.get(), word_record.attr(i), value.get()) < 0) return {};
    }
    return json;
}

PyObject* word_to_json(host::Function&, PyObject* const* argv) { return word_json(argv[0]).release(); }

// The values of the word keys when `json` holds exactly those keys in their
// JSON order, as every dict to_json makes does: one walk over the dict
// instead of a lookup per key. False when the dict is laid out otherwise.
bool read_in_json_order(PyObject* json, Ref (&values)[word_key_count]) {
    if (PyDict_GET_SIZE(json) != word_key_count) return false;
    PyObject* keys[word_key_count];
    PyObject* found[word_key_count];
    Py_ssize_t count = 0;
    if (!host::dict_items(json, keys, found, word_key_count, count) || count != word_key_count) return false;
    for (int i = 0; i < word_key_count; ++i)
        if (keys[i] != word_record.attr(i)) return false;
    for (int i = 0; i < word_key_count; ++i) values[i] = Ref::borrow(found[i]);
    return true;
}

// cls(id_=json["id"], text=..., ...): the optional keys are read first, then
// the required ones, so a missing required key is reported whatever else the
// dict holds.
Ref word_from_dict(PyObject* cls, PyObject* json) {
    // Slots in the order of word_fields (and of the constructor keywords).
    enum Slot { Id, Text, Offset, Length, Pos, SentenceId, ClauseId, Parent, Relation, Mask, Lemma };
    Ref values[word_key_count];
    if (!read_in_json_order(json, values)) {
        struct Optional {
            Slot slot;
            PyObject* fallback;
        };
        const Optional optional[] = {
            {Pos, empty_text},   {Parent, Py_None}, {Relation, Py_None}, {SentenceId, Py_None},
            {ClauseId, Py_None}, {Mask, Py_None},   {Lemma, Py_None},
        };
        for (const Optional& key : optional) {
            values[key.slot] = lookup_or(json, word_record.attr(key.slot), key.fallback);
            if (!values[key.slot]) return {};
        }
        for (Slot slot : {Id, Text, Offset, Length}) {
            values[slot] = lookup_required(json, word_record.attr(slot));
            if (!values[slot]) return {};
        }
    }
    PyObject* args[word_key_count];
    for (int i = 0; i < word_key_count; ++i) args[i] = values[i].get();
    // This module's own Word.__init__ binds the values to the same parameters
    // by position as by keyword, and positions are matched faster.
    if (cls == word_cls.get()) {
        const int own = own_word_init.unchanged();
        if (own < 0) return {};
        if (own) return host::construct(cls, args, word_key_count, nullptr);
    }
    return host::construct(cls, args, 0, word_record.kwnames);
}

PyObject* word_from_json(host::Function&, PyObject* const* argv) { return word_from_dict(argv[0], argv[1]).release(); }

Ref word_class(PyObject* module) {
    host::Def init = host::init_def(word_record, word_init);
    init.makes(make_word);

    host::Def eq("__eq__", word_eq);
    eq.arg("self").arg("other");
    host::Def str("__str__", word_str);
    str.arg("self");

    host::Def to_json("to_json", word_to_json);
    to_json.arg("self");
    Ref to_json_function = to_json.make(module, "Word");
    if (!to_json_function) return {};
    if (word_to_json_function.set(to_json_function.copy()) < 0) return {};

    host::Def from_json("from_json", word_from_json);
    from_json.arg("cls").arg("json", host::exact(PyDict_Type), "Dict");
    Ref from_json_function = from_json.make(module, "Word");
    if (!from_json_function) return {};
    if (word_from_json_function.set(from_json_function.copy()) < 0) return {};
    Ref from_json_method = Ref::steal(PyClassMethod_New(from_json_function.get()));

    host::ClassBuilder word(module, "Word");
    word.base(base_word)
        .method(init)
        .method(eq)
        .method(str)
        .attr("to_json", std::move(to_json_function))
        .attr("from_json", std::move(from_json_method));
    return word.build();
}

// ---- class FeatureSet ------------------------------------------------------------

PyObject* feature_set_init(host::Function&, PyObject* const* argv) {
    if (run_base_init(base_feature_set_init, argv, 1 + base_feature_set_params) < 0) return nullptr;
    if (host::store_fields(feature_set_record, argv[0], argv + 1 + base_feature_set_params, base_feature_set_params,
                           feature_set_record.nfields - base_feature_set_params) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// {"nes": ..., "words": ..., "sentences": ..., "text": ...} from the attributes
// as they are now; words by Word.to_json whatever their class, entities by
// Entity.to_json, sentences by their own to_json.
Ref feature_set_mapping(host::Function& fn, PyObject* self) {
    Ref words = Ref::steal(PyObject_GetAttr(self, n_words));
    if (!words) return {};
    Ref words_json;
    if (words.get() == Py_None) {
        words_json = host::none();
    } else {
        GlobalAttribute word_to_json(fn, n_Word, n_to_json);
        words_json = convert_each(words.get(), [&](PyObject* word) {
            PyObject* convert = word_to_json.get();
            if (!convert) return Ref();
            return convert == word_to_json_function.get() ? word_json(word) : call_one(convert, word);
        });
    }
    if (!words_json) return {};

    Ref nes = Ref::steal(PyObject_GetAttr(self, n_nes));
    if (!nes) return {};
    Ref nes_json;
    if (nes.get() == Py_None) {
        nes_json = host::none();
    } else {
        GlobalAttribute entity_to_json(fn, n_Entity, n_to_json);
        nes_json = convert_each(nes.get(), [&](PyObject* entity) {
            PyObject* convert = entity_to_json.get();
            return convert ? call_one(convert, entity) : Ref();
        });
    }
    if (!nes_json) return {};

    Ref sentences = Ref::steal(PyObject_GetAttr(self, n_sentences));
    if (!sentences) return {};
    Ref sentences_json = convert_unless_none(
        sentences.get(), [](PyObject* sentence) { return host::call_method(sentence, n_to_json); });
    if (!sentences_json) return {};

    Ref text = Ref::steal(PyObject_GetAttr(self, n_text));
    if (!text) return {};

    Ref json = Ref::steal(PyDict_Copy(feature_set_json_template));
    if (!json || PyDict_SetItem(json.get(), n_nes, nes_json.get()) < 0 ||
        PyDict_SetItem(json.get(), n_words, words_json.get()) < 0 ||
        PyDict_SetItem(json.get(), n_sentences, sentences_json.get()) < 0 ||
        PyDict_SetItem(json.get(), n_text, text.get()) < 0)
        return {};
    return json;
}

PyObject* feature_set_to_json(host::Function& fn, PyObject* const* argv) {
    return feature_set_mapping(fn, argv[0]).release();
}

PyObject* feature_set_str(host::Function& fn, PyObject* const* argv) {
    Ref json = feature_set_mapping(fn, argv[0]);
    if (!json) return nullptr;
    return PyObject_Str(json.get());
}

// Whether `method` is this module's Word.from_json bound to the English Word
// itself, so that elements can be built without the call machinery.
bool is_own_word_from_json(PyObject* method, PyObject* word) noexcept {
    return PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == word_from_json_function.get() &&
           PyMethod_GET_SELF(method) == word;
}

// json[key] converted by `convert`, or None when the key is absent or None
// (and the conversion is then not looked up at all).
template <typename Convert>
Ref convert_key(PyObject* json, PyObject* key, Convert&& convert) {
    Ref value = lookup_or(json, key, Py_None);
    if (!value || value.get() == Py_None) return value;
    return convert(value.get());
}

// [Word.from_json(item) for item in items], with Word as the module binds it now.
Ref words_from_json(host::Function& fn, PyObject* items) {
    GlobalAttribute from_json(fn, n_Word, n_from_json);
    return convert_each(items, [&](PyObject* item) {
        PyObject* convert = from_json.get();
        if (!convert) return Ref();
        if (!is_own_word_from_json(convert, from_json.owner())) return call_one(convert, item);
        if (host::check_exact(item, PyDict_Type, "json") < 0) return Ref();
        return word_from_dict(from_json.owner(), item);
    });
}

// [<global class>.from_json(item) for item in items], for Entity and Sentence.
Ref records_from_json(host::Function& fn, PyObject* class_name, PyObject* items) {
    GlobalAttribute from_json(fn, class_name, n_from_json);
    return convert_each(items, [&](PyObject* item) {
        PyObject* convert = from_json.get();
        return convert ? call_one(convert, item) : Ref();
    });
}

// cls(words=..., nes=..., sentences=..., text=...) from the JSON form.
PyObject* feature_set_from_json(host::Function& fn, PyObject* const* argv) {
    PyObject* cls = argv[0];
    PyObject* json = argv[1];
    Ref words = convert_key(json, n_words, [&](PyObject* items) { return words_from_json(fn, items); });
    if (!words) return nullptr;
    Ref nes = convert_key(json, n_nes, [&](PyObject* items) { return records_from_json(fn, n_Entity, items); });
    if (!nes) return nullptr;
    Ref sentences =
        convert_key(json, n_sentences, [&](PyObject* items) { return records_from_json(fn, n_Sentence, items); });
    if (!sentences) return nullptr;
    Ref text = lookup_or(json, n_text, Py_None);
    if (!text) return nullptr;

    PyObject* args[] = {words.get(), nes.get(), sentences.get(), text.get()};
    return host::construct(cls, args, 0, feature_set_record.kwnames).release();
}

Ref feature_set_class(PyObject* module) {
    host::Def init = host::init_def(feature_set_record, feature_set_init);

    host::Def str("__str__", feature_set_str);
    str.arg("self");

    host::Def to_json("to_json", feature_set_to_json);
    to_json.arg("self").returns("Dict").doc(" 转为json dict返回\n"
                                            "\n"
                                            "        :returns: json数据\n"
                                            "        :rtype: dict\n"
                                            "        ");

    host::Def from_json("from_json", feature_set_from_json);
    from_json.arg("cls")
        .arg("feature_set_json", host::exact(PyDict_Type), "Dict")
        .doc(" 从json结果实例化\n"
             "\n"
             "        :param json: json对象\n"
             "        :returns: FeatureSet实例\n"
             "        :rtype: FeatureSet\n"
             "        ");

    host::ClassBuilder feature_set(module, "FeatureSet");
    feature_set.base(base_feature_set).method(init).method(str).method(to_json).classmethod(from_json);
    return feature_set.build();
}

// ---- module ----------------------------------------------------------------------

// Binds the global `name` as `alias` instead: `from ... import name as alias`.
int rebind(PyObject* module, PyObject* name, const char* alias, host::Static& keep) {
    PyObject* globals = PyModule_GetDict(module);
    Ref value = host::global(globals, name);
    if (!value) return -1;
    if (PyDict_DelItem(globals, name) < 0) return -1;
    if (keep.set(value.copy()) < 0) return -1;
    return host::add(module, alias, std::move(value));
}

int expect_init(KnownInit& init, PyObject* cls) {
    return init.expect(Ref::steal(PyObject_GetAttr(cls, n_init)));
}


int feature_body(PyObject* module) {
    if (host::import_from(module, "typing", {"List", "Dict"}) < 0) return -1;
    if (host::import_from(module, "qanto.nlp.common.feature.feature", {"Entity", "Sentence", "Word", "FeatureSet"}) < 0)
        return -1;
    if (rebind(module, n_Word, "CN_WORD", base_word) < 0 ||
        rebind(module, n_FeatureSet, "CN_FeatureSet", base_feature_set) < 0)
        return -1;
    if (expect_init(base_word_init, base_word) < 0 || expect_init(base_feature_set_init, base_feature_set) < 0)
        return -1;
    {
        PyObject* names[word_key_count];
        for (int i = 0; i < word_key_count; ++i) names[i] = word_record.attr(i);
        plain_word_reads.expect(nullptr);
        plain_word_reads.names(names, word_key_count, host::Defined::Names::no_data_descriptor);
    }

    // A feature set's JSON form has its keys in an order of its own.
    PyObject* const feature_set_keys[] = {n_nes, n_words, n_sentences, n_text};
    if (empty_text.set(Ref::steal(PyUnicode_FromStringAndSize("", 0))) < 0 ||
        feature_set_json_template.set(host::json_template(feature_set_keys, 4)) < 0)
        return -1;

    Ref word = word_class(module);
    if (!word) return -1;
    // Words are made by the thousand: calls of the class reach __init__ directly.
    host::use_direct_construction(word.get());
    if (word_cls.set(word.copy()) < 0 || expect_init(own_word_init, word.get()) < 0 ||
        host::finish_record(word_record, word.get()) < 0)
        return -1;
    if (host::add(module, "Word", std::move(word)) < 0) return -1;

    Ref feature_set = feature_set_class(module);
    if (!feature_set) return -1;
    host::use_direct_construction(feature_set.get());
    if (host::finish_record(feature_set_record, feature_set.get()) < 0) return -1;
    return host::add(module, "FeatureSet", std::move(feature_set));
}

}  // namespace

PyMODINIT_FUNC PyInit_feature() {
    return host::init_module("qanto.nlp.common.feature.lang.en.feature", feature_body);
}
