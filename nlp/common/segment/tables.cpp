// Reading jieba's model tables from the installed package: each table is a
// Python module binding P, run under its own file (with its cached bytecode)
// without importing jieba itself, whose tagger builds a whole dictionary on
// import.
#include "segment/tables.hpp"

#include "host/host.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace segment {
namespace {

using host::Ref;

host::Name n_P{"P"};
host::Name n_find_spec{"find_spec"};
host::Name n_spec_from_file_location{"spec_from_file_location"};
host::Name n_module_from_spec{"module_from_spec"};
host::Name n_exec_module{"exec_module"};
host::Name n_loader{"loader"};
host::Name n_submodule_search_locations{"submodule_search_locations"};

int raise_table(const char* what) {
    PyErr_Format(PyExc_ValueError, "unexpected content in jieba's table %s", what);
    return -1;
}

// Runs one of jieba's table modules under its file (using its cached
// bytecode) and returns the table it binds as P.
Ref load_table(PyObject* importlib_util, PyObject* directory, const char* module_name, const char* relative) {
    Ref path = Ref::steal(PyUnicode_FromFormat("%U/%s", directory, relative));
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!path || !name) return {};
    Ref module_spec = host::call_method(importlib_util, n_spec_from_file_location, name.get(), path.get());
    if (!module_spec) return {};
    Ref module = host::call_method(importlib_util, n_module_from_spec, module_spec.get());
    if (!module) return {};
    Ref loader = Ref::steal(PyObject_GetAttr(module_spec.get(), n_loader));
    if (!loader) return {};
    if (!host::call_method(loader.get(), n_exec_module, module.get())) return {};
    Ref table = Ref::steal(PyObject_GetAttr(module.get(), n_P));
    if (table && !PyDict_CheckExact(table.get())) {
        raise_table(relative);
        return {};
    }
    return table;
}

bool read_double(PyObject* value, double& out) {
    if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value)) return false;
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

// A one-character str as its code point, or -1.
long single_char(PyObject* obj) {
    if (!PyUnicode_CheckExact(obj) || PyUnicode_GET_LENGTH(obj) != 1) return -1;
    return static_cast<long>(PyUnicode_READ_CHAR(obj, 0));
}

int fill_char_model(CharModel& model, PyObject* start, PyObject* trans, PyObject* emit) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y < 0 || !read_double(value, model.start[y])) return raise_table("finalseg/prob_start");
    }
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y0 = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_trans");
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const long to_letter = single_char(to);
            const int y = to_letter < 0 ? -1 : position_of(static_cast<Char>(to_letter));
            if (y < 0 || !read_double(p, model.trans[y0][y])) return raise_table("finalseg/prob_trans");
        }
    }
    pos = 0;
    while (PyDict_Next(emit, &pos, &key, &value)) {
        const long letter = single_char(key);
        const int y = letter < 0 ? -1 : position_of(static_cast<Char>(letter));
        if (y < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_emit");
        Py_ssize_t inner = 0;
        PyObject *ch, *p;
        while (PyDict_Next(value, &inner, &ch, &p)) {
            const long c = single_char(ch);
            if (c < 0) continue;  // only single characters are ever looked up
            const uint32_t row = model.rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(model.emit.size()));
            if (row == model.emit.size()) model.emit.push_back({min_float, min_float, min_float, min_float});
            if (!read_double(p, model.emit[row][y])) return raise_table("finalseg/prob_emit");
        }
    }
    return 0;
}

struct StateName {
    Char position;
    std::string tag;
    bool operator<(const StateName& other) const {
        return position != other.position ? position < other.position : tag < other.tag;
    }
    bool operator==(const StateName& other) const { return position == other.position && tag == other.tag; }
};

bool read_state_name(PyObject* key, StateName& name) {
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
    const long letter = single_char(PyTuple_GET_ITEM(key, 0));
    PyObject* tag = PyTuple_GET_ITEM(key, 1);
    if (letter < 0 || position_of(static_cast<Char>(letter)) < 0 || !PyUnicode_CheckExact(tag)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(tag, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    name.position = static_cast<Char>(letter);
    name.tag.assign(utf8, static_cast<size_t>(size));
    return true;
}

// The states in the order jieba's tuples compare (code point order; UTF-8
// byte order is the same).
int fill_tag_model(Models& models, PyObject* start, PyObject* trans, PyObject* emit, PyObject* char_states) {
    TagModel& m = models.tags;
    std::vector<StateName> names;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        StateName name;
        if (!read_state_name(key, name)) return raise_table("posseg/prob_trans");
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.empty() || names.size() > 0xFFFF) return raise_table("posseg/prob_trans");
    m.count = static_cast<int>(names.size());
    const size_t count = names.size();
    const auto state_of = [&](PyObject* k) -> int {
        StateName name;
        if (!read_state_name(k, name)) return -1;
        const auto it = std::lower_bound(names.begin(), names.end(), name);
        return it != names.end() && *it == name ? static_cast<int>(it - names.begin()) : -1;
    };

    std::unordered_map<std::string, int32_t> tag_ids;
    for (size_t i = 0; i < models.tag_names.size(); ++i) tag_ids.emplace(models.tag_names[i], static_cast<int32_t>(i));
    for (const StateName& name : names) {
        const auto inserted = tag_ids.emplace(name.tag, static_cast<int32_t>(models.tag_names.size()));
        if (inserted.second) models.tag_names.push_back(name.tag);
        m.tag.push_back(inserted.first->second);
        m.position.push_back(static_cast<uint8_t>(position_of(name.position)));
    }

    m.start.assign(count, min_inf);
    pos = 0;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const int y = state_of(key);
        if (y < 0 || !read_double(value, m.start[static_cast<size_t>(y)])) return raise_table("posseg/prob_start");
    }

    m.words = static_cast<int>((count + 63) / 64);
    m.trans.assign(count * count, min_inf);
    m.leads_on.assign(count, 0);
    m.successors.assign(count * static_cast<size_t>(m.words), 0);
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const int y0 = state_of(key);
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("posseg/prob_trans");
        m.leads_on[static_cast<size_t>(y0)] = PyDict_GET_SIZE(value) > 0;
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const int y = state_of(to);
            if (y < 0 || !read_double(p, m.trans[static_cast<size_t>(y0) * count + static_cast<size_t>(y)]))
                return raise_table("posseg/prob_trans");
            m.successors[static_cast<size_t>(y0) * m.words + (y >> 6)] |= uint64_t{1} << (y & 63);
        }
    }
    m.predecessors.assign(count, {});
    for (size_t y0 = 0; y0 < count; ++y0) {
        for (size_t y = 0; y < count; ++y) {
            const double p = m.trans[y0 * count + y];
            if (p != min_inf) m.predecessors[y].emplace_back(static_cast<uint16_t>(y0), p);
        }
    }

    pos = 0;
    while (PyDict_Next(emit, &pos, &key, &value)) {
        const int y = state_of(key);
        if (y < 0 || !PyDict_CheckExact(value)) return raise_table("posseg/prob_emit");
        Py_ssize_t inner = 0;
        PyObject *ch, *p;
        while (PyDict_Next(value, &inner, &ch, &p)) {
            const long c = single_char(ch);
            if (c < 0) continue;
            const uint32_t row = m.emit_rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(m.emit.size()));
            if (row == m.emit.size()) m.emit.emplace_back();
            double prob = 0;
            if (!read_double(p, prob)) return raise_table("posseg/prob_emit");
            m.emit[row].emplace_back(static_cast<uint16_t>(y), prob);
        }
    }

    pos = 0;
    while (PyDict_Next(char_states, &pos, &key, &value)) {
        const long c = single_char(key);
        if (c < 0 || !PyTuple_CheckExact(value)) return raise_table("posseg/char_state_tab");
        const uint32_t row =
            m.state_rows.find_or_add(static_cast<Char>(c), static_cast<uint32_t>(m.char_states.size()));
        if (row == m.char_states.size()) m.char_states.emplace_back();
        std::vector<uint16_t>& allowed = m.char_states[row];
        allowed.clear();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            const int y = state_of(PyTuple_GET_ITEM(value, i));
            if (y < 0) return raise_table("posseg/char_state_tab");
            if (std::find(allowed.begin(), allowed.end(), y) == allowed.end())
                allowed.push_back(static_cast<uint16_t>(y));
        }
    }
    return 0;
}


}  // namespace

// The path finder alone: the name jieba may be this package's own alias (an
// entry of sys.modules or a finder ahead on sys.meta_path), and the tables are
// the installed jieba's.
Ref find_jieba_directory(PyObject*) {
    Ref name = Ref::steal(PyUnicode_FromString("jieba"));
    if (!name) return {};
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) return {};
    Ref path_finder = Ref::steal(PyObject_GetAttrString(machinery.get(), "PathFinder"));
    if (!path_finder) return {};
    Ref module_spec = host::call_method(path_finder.get(), n_find_spec, name.get());
    if (!module_spec) return {};
    if (module_spec.get() == Py_None) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'jieba'");
        return {};
    }
    Ref locations = Ref::steal(PyObject_GetAttr(module_spec.get(), n_submodule_search_locations));
    if (!locations) return {};
    Ref first = Ref::steal(PySequence_GetItem(locations.get(), 0));
    if (!first) return {};
    if (!PyUnicode_Check(first.get())) {
        PyErr_SetString(PyExc_TypeError, "jieba's package location is not a str");
        return {};
    }
    return first;
}

std::shared_ptr<const Models> load_models(PyObject* importlib_util, PyObject* directory) {
    struct Table {
        const char* module;
        const char* file;
    };
    static constexpr Table tables[] = {
        {"jieba.finalseg.prob_start", "finalseg/prob_start.py"},
        {"jieba.finalseg.prob_trans", "finalseg/prob_trans.py"},
        {"jieba.finalseg.prob_emit", "finalseg/prob_emit.py"},
        {"jieba.posseg.prob_start", "posseg/prob_start.py"},
        {"jieba.posseg.prob_trans", "posseg/prob_trans.py"},
        {"jieba.posseg.prob_emit", "posseg/prob_emit.py"},
        {"jieba.posseg.char_state_tab", "posseg/char_state_tab.py"},
    };
    Ref loaded[std::size(tables)];
    for (size_t i = 0; i < std::size(tables); ++i) {
        loaded[i] = load_table(importlib_util, directory, tables[i].module, tables[i].file);
        if (!loaded[i]) return nullptr;
    }
    auto models = std::make_shared<Models>();
    models->tag_names = {"x", "eng", "m"};
    if (fill_char_model(models->chars, loaded[0].get(), loaded[1].get(), loaded[2].get()) < 0) return nullptr;
    if (fill_tag_model(*models, loaded[3].get(), loaded[4].get(), loaded[5].get(), loaded[6].get()) < 0)
        return nullptr;
    return models;
}

}  // namespace segment
