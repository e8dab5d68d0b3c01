// Reading jieba's model tables from the installed package: each table is a
// Python module binding P, run under its own file (with its cached bytecode)
// without importing jieba itself, whose tagger builds a whole dictionary on
// import.
#include "segment/tables.hpp"

#include "host/host.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace segment {
namespace {

using host::Ref;

// Finds the installed jieba package on disk, runs its probability table modules one by one and
// copies their dicts into C++ tables of numbers. find_jieba_directory gives the directory that
// read_char_tables and read_tag_tables pass on to load_table; both load the dicts they need before
// they convert any. A posseg state is stored as its index among the sorted keys of posseg's
// prob_trans, so read_states has to run before the other posseg tables can be converted. The entry
// points report failure through a Python exception, with -1 or an empty Ref.
host::Name n_P{"P"};
host::Name n_find_spec{"find_spec"};
host::Name n_spec_from_file_location{"spec_from_file_location"};
host::Name n_module_from_spec{"module_from_spec"};
host::Name n_exec_module{"exec_module"};
host::Name n_loader{"loader"};
host::Name n_submodule_search_locations{"submodule_search_locations"};

// Replaces an exception already pending, such as an overflow met by read_double, with one that
// names the table. It returns -1 so that callers can return its result directly.
int raise_table(const char* what) {
    PyErr_Format(PyExc_ValueError, "unexpected content in jieba's table %s", what);
    return -1;
}

// Runs one of jieba's table modules under its file (using its cached
// bytecode) and returns the table it binds as P.
Ref load_table(PyObject* importlib_util, PyObject* directory, const char* module_name, const char* relative) {
    // %U needs a str object, which find_jieba_directory has checked. A directory /x/jieba with
    // finalseg/prob_emit.py gives /x/jieba/finalseg/prob_emit.py.
    Ref path = Ref::steal(PyUnicode_FromFormat("%U/%s", directory, relative));
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!path || !name) return {};
    Ref module_spec = host::call_method(importlib_util, n_spec_from_file_location, name.get(), path.get());
    if (!module_spec) return {};
    // module_from_spec does not enter the module in sys.modules, so once the Refs here are gone
    // only the returned dict is held.
    Ref module = host::call_method(importlib_util, n_module_from_spec, module_spec.get());
    if (!module) return {};
    Ref loader = Ref::steal(PyObject_GetAttr(module_spec.get(), n_loader));
    if (!loader) return {};
    if (!host::call_method(loader.get(), n_exec_module, module.get())) return {};
    Ref table = Ref::steal(PyObject_GetAttr(module.get(), n_P));
    // The readers walk the table with PyDict_Next, which needs a real dict.
    if (table && !PyDict_CheckExact(table.get())) {
        raise_table(relative);
        return {};
    }
    return table;
}

// Takes exact floats and ints only, so a bool is refused. May return false with an exception
// pending or with none; callers turn either into raise_table's error.
bool read_double(PyObject* value, double& out) {
    if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value)) return false;
    out = PyFloat_AsDouble(value);
    // -1.0 is a legal value as well as PyFloat_AsDouble's error mark, so only a pending exception
    // tells the two apart.
    return !(out == -1.0 && PyErr_Occurred());
}

// A one-character str as its code point, or -1.
long single_char(PyObject* obj) {
    if (!PyUnicode_CheckExact(obj) || PyUnicode_GET_LENGTH(obj) != 1) return -1;
    return static_cast<long>(PyUnicode_READ_CHAR(obj, 0));
}

// -1 stands both for a key that is not a single character and for a letter that position_of does
// not know.
int position_key(PyObject* key) {
    const long letter = single_char(key);
    return letter < 0 ? -1 : position_of(static_cast<Char>(letter));
}

// Fills the start and transition arrays by position and appends one emission per position and
// character, in the dicts' own order. A -1 can leave the tables partly filled. The dicts are
// walked through borrowed references, which is sound as long as the loop bodies never change them.
int char_tables_of(CharTables& tables, PyObject* start, PyObject* trans, PyObject* emit) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const int y = position_key(key);
        if (y < 0 || !read_double(value, tables.start[y])) return raise_table("finalseg/prob_start");
    }
    // PyDict_Next keeps its place in pos, so each new walk has to begin from 0 again.
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const int y0 = position_key(key);
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_trans");
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const int y = position_key(to);
            if (y < 0 || !read_double(p, tables.trans[y0][y])) return raise_table("finalseg/prob_trans");
        }
    }
    pos = 0;
    while (PyDict_Next(emit, &pos, &key, &value)) {
        const int y = position_key(key);
        if (y < 0 || !PyDict_CheckExact(value)) return raise_table("finalseg/prob_emit");
        Py_ssize_t inner = 0;
        PyObject *ch, *p;
        while (PyDict_Next(value, &inner, &ch, &p)) {
            const long c = single_char(ch);
            if (c < 0) continue;  // only single characters are ever looked up
            CharTables::Emission entry{static_cast<Char>(c), static_cast<uint32_t>(y), 0.0};
            if (!read_double(p, entry.log_probability)) return raise_table("finalseg/prob_emit");
            tables.emit.push_back(entry);
        }
    }
    return 0;
}

// Accepts only a (position letter, tag) tuple, as ('B', 'n'), and leaves no exception set when it
// refuses one, since the caller raises the error that names the table.
bool read_state_name(PyObject* key, StateName& name) {
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
    const long letter = single_char(PyTuple_GET_ITEM(key, 0));
    PyObject* tag = PyTuple_GET_ITEM(key, 1);
    if (letter < 0 || position_of(static_cast<Char>(letter)) < 0 || !PyUnicode_CheckExact(tag)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(tag, &size);
    // A str with a lone surrogate has no UTF-8 form. The conversion's own exception is dropped and
    // the key is refused like any other malformed one.
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    name.position = static_cast<Char>(letter);
    // The UTF-8 buffer belongs to the tag object, so its bytes are copied; names outlives this
    // borrowed look at the key.
    name.tag.assign(utf8, static_cast<size_t>(size));
    return true;
}

// The states are prob_trans's keys, in the order jieba's tuples compare (code
// point order; UTF-8 byte order is the same).
int read_states(PyObject* trans, std::vector<StateName>& names, std::vector<std::string>& tag_names,
                std::vector<TagTables::State>& states) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        StateName name;
        if (!read_state_name(key, name)) return raise_table("posseg/prob_trans");
        names.push_back(std::move(name));
    }
    if (!order_states(names, tag_names, states)) return raise_table("posseg/prob_trans");
    return 0;
}

int tag_tables_of(TagTables& t, PyObject* start, PyObject* trans, PyObject* emit, PyObject* char_states) {
    std::vector<StateName> names;
    // Comes first because state_of searches names, and the index it finds there is the state
    // number stored in all the tables below.
    if (read_states(trans, names, t.tag_names, t.states) < 0) return -1;
    const size_t count = names.size();
    // The binary search relies on names being sorted. With names holding just (B, n) and (E, n),
    // the key (E, n) gives 1, while (M, n) runs off the end and gives -1, which every caller
    // treats as bad content.
    const auto state_of = [&](PyObject* k) -> int {
        StateName name;
        if (!read_state_name(k, name)) return -1;
        const auto it = std::lower_bound(names.begin(), names.end(), name);
        return it != names.end() && *it == name ? static_cast<int>(it - names.begin()) : -1;
    };

    // A state that prob_start does not list keeps min_inf as its start value.
    t.start.assign(count, min_inf);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(start, &pos, &key, &value)) {
        const int y = state_of(key);
        if (y < 0 || !read_double(value, t.start[static_cast<size_t>(y)])) return raise_table("posseg/prob_start");
    }

    t.leads_on.assign(count, 0);
    pos = 0;
    while (PyDict_Next(trans, &pos, &key, &value)) {
        const int y0 = state_of(key);
        if (y0 < 0 || !PyDict_CheckExact(value)) return raise_table("posseg/prob_trans");
        // Records whether any transition leaves the state: a key whose dict is empty gives 0, one
        // with a single target gives 1.
        t.leads_on[static_cast<size_t>(y0)] = PyDict_GET_SIZE(value) > 0;
        Py_ssize_t inner = 0;
        PyObject *to, *p;
        while (PyDict_Next(value, &inner, &to, &p)) {
            const int y = state_of(to);
            // An unknown target makes y -1 and its cast meaningless, but the check that follows
            // returns before the entry is stored.
            TagTables::Transition transition{static_cast<uint32_t>(y0), static_cast<uint32_t>(y), 0.0};
            if (y < 0 || !read_double(p, transition.log_probability)) return raise_table("posseg/prob_trans");
            t.trans.push_back(transition);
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
            // Longer emission keys are passed over, whereas a char_state_tab key that is not one
            // character fails the whole load.
            if (c < 0) continue;
            TagTables::Emission entry{static_cast<Char>(c), static_cast<uint32_t>(y), 0.0};
            if (!read_double(p, entry.log_probability)) return raise_table("posseg/prob_emit");
            t.emit.push_back(entry);
        }
    }

    pos = 0;
    while (PyDict_Next(char_states, &pos, &key, &value)) {
        const long c = single_char(key);
        if (c < 0 || !PyTuple_CheckExact(value)) return raise_table("posseg/char_state_tab");
        const auto size = static_cast<uint32_t>(PyTuple_GET_SIZE(value));
        // Each character owns a run of allowed_states, given by offset and length. The offset is
        // the vector's size before the run is appended, so this must precede the loop: a first
        // character with 3 states gets offset 0, length 3, and a second with 2 gets offset 3,
        // length 2.
        t.allowed.push_back({static_cast<Char>(c), static_cast<uint32_t>(t.allowed_states.size()), size});
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            const int y = state_of(PyTuple_GET_ITEM(value, i));
            if (y < 0) return raise_table("posseg/char_state_tab");
            t.allowed_states.push_back(static_cast<uint16_t>(y));
        }
    }
    return 0;
}

// A module's dotted name and its file relative to jieba's directory; the file also names the table
// in load_table's error.
struct Table {
    const char* module;
    const char* file;
};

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
    // With no path argument PathFinder searches sys.path, and it answers None, not an exception,
    // when nothing is found.
    Ref module_spec = host::call_method(path_finder.get(), n_find_spec, name.get());
    if (!module_spec) return {};
    if (module_spec.get() == Py_None) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'jieba'");
        return {};
    }
    Ref locations = Ref::steal(PyObject_GetAttr(module_spec.get(), n_submodule_search_locations));
    if (!locations) return {};
    // A jieba that is a plain module and not a package has None for its locations, so this fails
    // with a TypeError.
    Ref first = Ref::steal(PySequence_GetItem(locations.get(), 0));
    if (!first) return {};
    if (!PyUnicode_Check(first.get())) {
        PyErr_SetString(PyExc_TypeError, "jieba's package location is not a str");
        return {};
    }
    return first;
}

int read_char_tables(PyObject* importlib_util, PyObject* directory, CharTables& tables,
                     std::vector<std::string>& tag_names) {
    static constexpr Table tables_read[] = {
        {"jieba.finalseg.prob_start", "finalseg/prob_start.py"},
        {"jieba.finalseg.prob_trans", "finalseg/prob_trans.py"},
        {"jieba.finalseg.prob_emit", "finalseg/prob_emit.py"},
        {"jieba.posseg.prob_trans", "posseg/prob_trans.py"},
    };
    // Holds the dicts alive while they are converted. The indexes used below follow the order of
    // tables_read, so the two must change together.
    Ref loaded[std::size(tables_read)];
    for (size_t i = 0; i < std::size(tables_read); ++i) {
        loaded[i] = load_table(importlib_util, directory, tables_read[i].module, tables_read[i].file);
        if (!loaded[i]) return -1;
    }
    if (char_tables_of(tables, loaded[0].get(), loaded[1].get(), loaded[2].get()) < 0) return -1;
    std::vector<StateName> names;
    std::vector<TagTables::State> states;
    // posseg's transitions are read here only for tag_names; the state names and states are local
    // and dropped on return.
    return read_states(loaded[3].get(), names, tag_names, states);
}

int read_tag_tables(PyObject* importlib_util, PyObject* directory, TagTables& tables) {
    static constexpr Table tables_read[] = {
        {"jieba.posseg.prob_start", "posseg/prob_start.py"},
        {"jieba.posseg.prob_trans", "posseg/prob_trans.py"},
        {"jieba.posseg.prob_emit", "posseg/prob_emit.py"},
        {"jieba.posseg.char_state_tab", "posseg/char_state_tab.py"},
    };
    Ref loaded[std::size(tables_read)];
    for (size_t i = 0; i < std::size(tables_read); ++i) {
        loaded[i] = load_table(importlib_util, directory, tables_read[i].module, tables_read[i].file);
        if (!loaded[i]) return -1;
    }
    // Arguments follow the order of tables_read: start, transitions, emissions, then the states
    // allowed for each character.
    return tag_tables_of(tables, loaded[0].get(), loaded[1].get(), loaded[2].get(), loaded[3].get());
}

}  // namespace segment
