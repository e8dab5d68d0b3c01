// User dictionaries, read as jieba reads them: a path, or a file object giving
// bytes or str lines; each line "word [frequency] [tag]". A whole file is
// applied as one change, so that a bad line or a total past 2**63-1 changes
// nothing.
#include "segment/userdict.hpp"

#include "segment/changes.hpp"
#include "segment/dictionary.hpp"

#include "host/gil.hpp"
#include "host/names.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace segment {

using host::Ref;

namespace {

host::Name n_name{"name"};

struct UserLine {
    UserEntry entry;
    size_t number;  // counted from 1
};

int raise_not_utf8(PyObject* name) {
    Ref text = Ref::steal(PyObject_Str(name));
    if (!text) return -1;
    PyErr_Format(PyExc_ValueError, "dictionary file %U must be utf-8", text.get());
    return -1;
}

int raise_too_large(PyObject* name, size_t number) {
    PyErr_Format(PyExc_OverflowError, "dictionary file %S, line %zu: a frequency beyond 2**63-1", name, number);
    return -1;
}

// One line as jieba reads it from a binary file: stripped of ASCII white
// space, decoded, stripped of leading byte-order marks.
int add_bytes_line(const unsigned char* bytes, size_t size, PyObject* name, size_t number, Text& scratch,
                   std::vector<UserLine>& out) {
    size_t first = 0, last = size;
    while (first < last && is_ascii_space(bytes[first])) ++first;
    while (last > first && is_ascii_space(bytes[last - 1])) --last;
    if (!decode_utf8(bytes + first, last - first, scratch)) return raise_not_utf8(name);
    size_t skip = 0;
    while (skip < scratch.size() && scratch[skip] == 0xFEFF) ++skip;
    if (skip == scratch.size()) return 0;
    UserLine line{{}, number};
    if (!parse_user_line(scratch.data() + skip, scratch.size() - skip, line.entry)) return raise_too_large(name, number);
    out.push_back(std::move(line));
    return 0;
}

// ... and from a text file: stripped of white space, nothing decoded.
int add_str_line(PyObject* text, PyObject* name, size_t number, std::vector<UserLine>& out) {
    const Text chars = code_points(text);
    size_t first = 0, last = chars.size();
    while (first < last && is_space(chars[first])) ++first;
    while (last > first && is_space(chars[last - 1])) --last;
    if (first == last) return 0;
    UserLine line{{}, number};
    if (!parse_user_line(chars.data() + first, last - first, line.entry)) return raise_too_large(name, number);
    out.push_back(std::move(line));
    return 0;
}

int read_user_file(PyObject* path, std::vector<UserLine>& lines) {
    PyObject* encoded_raw = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded_raw)) return -1;
    Ref encoded = Ref::steal(encoded_raw);
    std::string content;
    bool read_ok;
    {
        host::ReleasedGil released;
        read_ok = read_file(PyBytes_AS_STRING(encoded.get()), content);
    }
    if (!read_ok) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return -1;
    }
    Text scratch;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    size_t number = 0;
    for (size_t at = 0; at < content.size();) {
        size_t stop = content.find('\n', at);
        if (stop == std::string::npos) stop = content.size();
        if (add_bytes_line(bytes + at, stop - at + (stop < content.size() ? 1 : 0), path, ++number, scratch, lines) < 0)
            return -1;
        at = stop + 1;
    }
    return 0;
}

// jieba's name for a file object in its messages: its name, else its repr.
Ref file_name(PyObject* file) {
    Ref name = Ref::steal(PyObject_GetAttr(file, n_name));
    if (name || !PyErr_ExceptionMatches(PyExc_AttributeError)) return name;
    PyErr_Clear();
    return Ref::steal(PyObject_Repr(file));
}

int read_user_object(PyObject* file, PyObject* name, std::vector<UserLine>& lines) {
    Ref iterator = Ref::steal(PyObject_GetIter(file));
    if (!iterator) return -1;
    Text scratch;
    size_t number = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        ++number;
        if (PyBytes_Check(item.get())) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(item.get()));
            if (add_bytes_line(bytes, static_cast<size_t>(PyBytes_GET_SIZE(item.get())), name, number, scratch,
                               lines) < 0)
                return -1;
        } else if (PyUnicode_Check(item.get())) {
            if (add_str_line(item.get(), name, number, lines) < 0) return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "a dictionary line must be bytes or str, not %.200s", Py_TYPE(item.get())->tp_name);
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject* load_userdict(PyObject* self, PyObject* f) {
    Ref keep;
    Holder* holder = holder_of(self, keep);
    if (!holder) return nullptr;
    std::vector<UserLine> lines;
    Ref name;
    if (PyUnicode_Check(f) || PyObject_HasAttrString(f, "__fspath__")) {
        name = Ref::steal(PyOS_FSPath(f));
        if (!name) return nullptr;
        if (read_user_file(name.get(), lines) < 0) return nullptr;
    } else {
        name = file_name(f);
        if (!name || read_user_object(f, name.get(), lines) < 0) return nullptr;
    }
    // Everything Python first, so that nothing but the total can fail once the lexicon changes.
    std::vector<WordChange> changes(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        UserEntry& entry = lines[i].entry;
        WordChange& change = changes[i];
        change.word = std::move(entry.word);
        change.suggested = !entry.has_frequency;
        change.frequency = entry.frequency;
        if (!entry.tag.empty()) change.tag = holder->tags.intern(entry.tag);
    }
    if (holder->publish_tags() < 0) return nullptr;
    size_t done = 0;
    try {
        apply_changes(*holder, changes, 0, done);
    } catch (const std::overflow_error& error) {
        // The whole file is refused: say where it went past what the dictionary can hold.
        PyErr_Format(PyExc_OverflowError, "dictionary file %S, line %zu: %s", name.get(), lines[done].number,
                     error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace segment
