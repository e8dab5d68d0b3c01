#include "segment/loading.hpp"

#include "segment/cache_file.hpp"
#include "segment/compiled.hpp"
#include "segment/dictionary.hpp"
#include "segment/tables.hpp"

#include "host/gil.hpp"
#include "host/host.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace segment {

namespace {

using host::Ref;

host::Name n_getLogger{"getLogger"};
host::Name n_debug{"debug"};

// ---- where the compiled forms are kept ---------------------------------------------------

// The package's per-user cache folder, as the Cantonese module's jieba cache uses it.
constexpr const char* folder_name = "qanto-nlp-common";
constexpr const char* folder_setting = "QANTO_NLP_CACHE_DIR";
// A dictionary this small is read sooner than a compiled form is checked.
constexpr off_t smallest_cached = 64 * 1024;

std::string home_folder() {
    if (const char* home = std::getenv("HOME")) return home;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

// QANTO_NLP_CACHE_DIR when it is set (empty: no compiled forms at all), else
// $XDG_CACHE_HOME/qanto-nlp-common, else ~/.cache/qanto-nlp-common; empty
// when no absolute per-user folder can be named.
std::string default_folder() {
    if (const char* set = std::getenv(folder_setting)) return set;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + folder_name;
    const std::string home = home_folder();
    if (home.empty() || home[0] != '/') return {};
    return home + (home.back() == '/' ? "" : "/") + ".cache/" + folder_name;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> cwd(4096);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) return path;
        cwd.resize(cwd.size() * 2);
    }
    return std::string(cwd.data()) + "/" + path;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// One file per source and reader: the name hashes the source's path and the
// Unicode tables its content is read with, so that builds for several
// interpreters keep their own forms side by side.
std::string form_name(const char* kind, const std::string& source_path, const char* extension) {
    const std::string identity = source_path + '\0' + unicode_version();
    return std::string("segment-") + kind + "-" + hex(cache::hash_bytes(identity.data(), identity.size())) + extension;
}

std::string dictionary_form(const CachePlace& place, const std::string& dictionary) {
    switch (place.kind) {
        case CachePlace::file: return place.path;
        case CachePlace::none: return {};
        case CachePlace::default_place: break;
    }
    const std::string folder = default_folder();
    return folder.empty() ? std::string() : folder + "/" + form_name("dictionary", absolute(dictionary), ".dict");
}

std::string models_folder(const CachePlace& place) {
    switch (place.kind) {
        case CachePlace::file: return folder_of(place.path);
        case CachePlace::none: return {};
        case CachePlace::default_place: break;
    }
    return default_folder();
}

// ---- what the log is told ------------------------------------------------------------------

Ref text_of_path(const std::string& path) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// One debug line on the package's logger: "<what> <path>[: <why>]".
int debug(const char* what, const std::string& path, const std::string& why = {}) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    Ref name = Ref::steal(PyUnicode_FromString("qanto.nlp.common.segment"));
    if (!name) return -1;
    Ref logger = host::call_method(logging.get(), n_getLogger, name.get());
    Ref place = text_of_path(path);
    if (!logger || !place) return -1;
    Ref message = why.empty() ? Ref::steal(PyUnicode_FromFormat("%s %U", what, place.get()))
                              : Ref::steal(PyUnicode_FromFormat("%s %U: %s", what, place.get(), why.c_str()));
    if (!message) return -1;
    return host::call_method(logger.get(), n_debug, message.get()) ? 0 : -1;
}

// What happened to a compiled form, told to the log.
int report_form(const std::string& form, cache::Verdict verdict, bool rebuilt, bool written, const std::string& why) {
    if (verdict == cache::Verdict::used) return debug("read the compiled form", form);
    if (verdict != cache::Verdict::absent && debug("did not use the compiled form", form, describe(verdict)) < 0)
        return -1;
    if (!rebuilt) return 0;
    return written ? debug("wrote the compiled form", form) : debug("kept no compiled form", form, why);
}

// ---- the models ------------------------------------------------------------------------------

// The models the process shares. Their tagging model is filled in once, in
// place, and published by `tags_ready`: a walk that tags reads it only after
// seeing that, while every other walk reads only what was there from the start.
struct Store {
    std::mutex mutex;  // waited for with the interpreter lock released
    std::atomic<bool> chars_ready{false};
    std::atomic<bool> tags_ready{false};
    std::shared_ptr<Models> models;
    std::string directory;  // jieba's, in the file system's encoding
    std::string folder;     // where the models' compiled forms are kept, or empty
};

// Never destroyed: a thread may still cut while the process exits.
Store& store() {
    static Store* const shared = new Store;
    return *shared;
}

// The store's mutex, waited for without the interpreter lock: the thread that
// has it may need the interpreter lock (to read jieba's tables) before it
// lets go.
class StoreLock {
public:
    explicit StoreLock(Store& s) : lock_(s.mutex, std::defer_lock) {
        if (lock_.try_lock()) return;
        host::ReleasedGil released;
        lock_.lock();
    }

private:
    std::unique_lock<std::mutex> lock_;
};

template <size_t N>
bool identify_all(const std::string& directory, const char* const (&files)[N], std::vector<cache::Source>& sources) {
    sources.assign(N, {});
    for (size_t i = 0; i < N; ++i)
        if (!cache::identify(directory + "/" + files[i], sources[i])) return false;
    return true;
}

// A reading of jieba's tables: from their compiled form when it checks out,
// else by running the table modules, whose compiled form is then written.
// The sources are identified again after the modules ran: a form is written
// only for what was read.
template <typename Tables, size_t N, typename FromForm, typename FromModules, typename Write>
int read_tables(const std::string& directory, const char* const (&files)[N], const std::string& form, Tables& tables,
                FromForm from_form, FromModules from_modules, Write write) {
    std::vector<cache::Source> sources;
    bool identified = false;
    cache::Verdict verdict = cache::Verdict::absent;
    {
        host::ReleasedGil released;
        identified = identify_all(directory, files, sources);
        if (identified && !form.empty()) verdict = from_form(sources);
    }
    if (verdict == cache::Verdict::used) return form.empty() ? 0 : report_form(form, verdict, false, false, {});
    tables = Tables();
    if (from_modules() < 0) return -1;
    if (!identified || form.empty()) return 0;
    bool written = false;
    std::string why;
    {
        host::ReleasedGil released;
        std::vector<cache::Source> after;
        if (!identify_all(directory, files, after) || after != sources)
            why = "jieba's tables changed while they were read";
        else
            written = cache::make_folder(folder_of(form), why) && write(sources, why);
    }
    return report_form(form, verdict, true, written, why);
}

std::string models_form(const Store& s, const char* kind) {
    return s.folder.empty() ? std::string() : s.folder + "/" + form_name(kind, s.directory, ".tables");
}

// The character model and the tag names, into the store; called with its mutex held.
int load_char_models(Store& s, PyObject* importlib_util, PyObject* directory) {
    CharTables tables;
    std::vector<std::string> names;
    const std::string form = models_form(s, "chars");
    if (read_tables(
            s.directory, compiled::char_sources, form, tables,
            [&](const std::vector<cache::Source>& sources) {
                return compiled::read_char_tables(form, sources, tables, names);
            },
            [&] {
                names.clear();
                return read_char_tables(importlib_util, directory, tables, names);
            },
            [&](const std::vector<cache::Source>& sources, std::string& why) {
                return compiled::write_char_tables(form, sources, tables, names, why);
            }) < 0)
        return -1;
    auto models = std::make_shared<Models>();
    build_char_model(tables, models->chars);
    models->tag_names = std::move(names);
    s.models = std::move(models);
    return 0;
}

Ref fs_encoded(PyObject* path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) return {};
    return Ref::steal(encoded);
}

std::string bytes_of(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// ---- the dictionary ----------------------------------------------------------------------------

// int()'s rules as this interpreter has them set now.
int int_rules(NumberRules& rules) {
    PyObject* limit_of = PySys_GetObject("get_int_max_str_digits");  // borrowed; absent before 3.11
    if (!limit_of) return 0;
    Ref limit = host::call(limit_of);
    if (!limit) return -1;
    const Py_ssize_t digits = PyLong_AsSsize_t(limit.get());
    if (digits == -1 && PyErr_Occurred()) return -1;
    rules.max_digits = digits > 0 ? static_cast<size_t>(digits) : 0;
    return 0;
}

void raise_dictionary_problem(PyObject* path, const DictionaryProblem& problem) {
    if (problem.kind == DictionaryProblem::no_positive_total) {
        PyErr_Format(PyExc_ValueError, "no word in dictionary %S has a positive frequency", path);
        return;
    }
    PyErr_Format(PyExc_ValueError, "invalid dictionary entry in %S at line %zu: %s", path, problem.line,
                 describe(problem.kind));
}

struct LoadReport {
    int error = 0;  // errno of a failed read
    DictionaryProblem problem;
    cache::Verdict verdict = cache::Verdict::absent;
    bool rebuilt = false;  // read from the file with a compiled form wanted
    bool written = false;
    std::string why;
};

// The lexicon of the dictionary file at `file`, into a fresh holder: its
// compiled form at `form` (empty: none) when it checks out, else parsed.
// Touches nothing of the interpreter's.
void load_dictionary(const std::string& file, const std::string& form, const NumberRules& rules, Holder& holder,
                     LoadReport& report) {
    cache::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        report.error = errno;
        return;
    }
    const bool cached = !form.empty() && S_ISREG(status.st_mode) && status.st_size >= smallest_cached;
    if (cached) {
        cache::Source source;
        if (!cache::identify(fd.get(), source)) {
            report.error = errno;
            return;
        }
        report.verdict =
            compiled::map_lexicon(form, source, holder.models->tag_names, holder.lexicon, holder.tags);
        if (report.verdict == cache::Verdict::used) return;
    }
    std::string content;
    if (!read_descriptor(fd.get(), content)) {
        report.error = errno;
        return;
    }
    ParseNotes notes;
    if (!parse_dictionary(holder.lexicon, holder.tags, content, rules, report.problem, notes)) return;
    // A number whose reading depends on int()'s digit limit keeps the file out of the cache.
    if (!cached || notes.long_number) return;
    report.rebuilt = true;
    const cache::Source source{content.size(), cache::hash_bytes(content.data(), content.size())};
    report.written = cache::make_folder(folder_of(form), report.why) &&
                     compiled::write_lexicon(form, source, holder.lexicon, holder.tags, holder.models->tag_names,
                                             report.why);
}

}  // namespace

int cache_place_argument(PyObject* cache, CachePlace& place) {
    if (cache == Py_None || cache == Py_True) {
        place.kind = CachePlace::default_place;
        return 0;
    }
    if (cache == Py_False) {
        place.kind = CachePlace::none;
        return 0;
    }
    if (!PyUnicode_Check(cache) && !PyBytes_Check(cache) && !PyObject_HasAttrString(cache, "__fspath__")) {
        PyErr_Format(PyExc_TypeError, "cache must be None, a bool or a path, not %.200s", Py_TYPE(cache)->tp_name);
        return -1;
    }
    Ref path = Ref::steal(PyOS_FSPath(cache));
    if (!path) return -1;
    Ref encoded = fs_encoded(path.get());
    if (!encoded) return -1;
    place.kind = CachePlace::file;
    place.path = bytes_of(encoded.get());
    return 0;
}

std::shared_ptr<const Models> shared_models(PyObject* importlib_util, const CachePlace& place, Ref& jieba_directory) {
    Store& s = store();
    if (!s.chars_ready.load(std::memory_order_acquire)) {
        StoreLock lock(s);
        if (!s.chars_ready.load(std::memory_order_relaxed)) {
            Ref directory = find_jieba_directory(importlib_util);
            if (!directory) return nullptr;
            Ref encoded = fs_encoded(directory.get());
            if (!encoded) return nullptr;
            s.directory = bytes_of(encoded.get());
            s.folder = models_folder(place);
            if (load_char_models(s, importlib_util, directory.get()) < 0) return nullptr;
            s.chars_ready.store(true, std::memory_order_release);
        }
    }
    jieba_directory = text_of_path(s.directory);
    if (!jieba_directory) return nullptr;
    return s.models;
}

int need_tag_model(PyObject* importlib_util) {
    Store& s = store();
    if (s.tags_ready.load(std::memory_order_acquire)) return 0;
    StoreLock lock(s);
    if (s.tags_ready.load(std::memory_order_relaxed)) return 0;
    Ref directory = text_of_path(s.directory);
    if (!directory) return -1;
    TagTables tables;
    const std::string form = models_form(s, "tagger");
    if (read_tables(
            s.directory, compiled::tag_sources, form, tables,
            [&](const std::vector<cache::Source>& sources) {
                return compiled::read_tag_tables(form, sources, tables);
            },
            [&] { return read_tag_tables(importlib_util, directory.get(), tables); },
            [&](const std::vector<cache::Source>& sources, std::string& why) {
                return compiled::write_tag_tables(form, sources, tables, why);
            }) < 0)
        return -1;
    // Every lexicon numbered its tags by the names read with the character
    // model: a tagging model with other states cannot be used with them.
    if (tables.tag_names != s.models->tag_names) {
        PyErr_SetString(PyExc_RuntimeError,
                        "jieba's posseg/prob_trans.py changed after this process read it: the tagging model's "
                        "states are no longer those the loaded dictionaries' tags are numbered by");
        return -1;
    }
    TagModel model;
    build_tag_model(tables, model);
    s.models->tags = std::move(model);
    s.tags_ready.store(true, std::memory_order_release);
    return 0;
}

int need_tag_model() {
    if (store().tags_ready.load(std::memory_order_acquire)) return 0;
    Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
    if (!util) return -1;
    return need_tag_model(util.get());
}

std::unique_ptr<Holder> load_holder(PyObject* path, std::shared_ptr<const Models> models, const CachePlace& place) {
    Ref fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path) return nullptr;
    Ref encoded = fs_encoded(fs_path.get());
    if (!encoded) return nullptr;
    NumberRules rules;
    if (int_rules(rules) < 0) return nullptr;
    const std::string file = bytes_of(encoded.get());
    const std::string form = dictionary_form(place, file);
    auto holder = std::make_unique<Holder>(std::move(models));
    LoadReport report;
    {
        host::ReleasedGil released;
        load_dictionary(file, form, rules, *holder, report);
    }
    if (report.error != 0) {
        errno = report.error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path.get());
        return nullptr;
    }
    if (report.problem.kind != DictionaryProblem::none) {
        raise_dictionary_problem(fs_path.get(), report.problem);
        return nullptr;
    }
    if (!form.empty() && report_form(form, report.verdict, report.rebuilt, report.written, report.why) < 0)
        return nullptr;
    return holder;
}

PyObject* default_cache(PyObject* importlib_util, PyObject* dictionary) {
    Ref path;
    if (dictionary == Py_None) {
        Ref directory = find_jieba_directory(importlib_util);
        if (!directory) return nullptr;
        path = Ref::steal(PyUnicode_FromFormat("%U/dict.txt", directory.get()));
    } else {
        path = Ref::steal(PyOS_FSPath(dictionary));
    }
    if (!path) return nullptr;
    Ref encoded = fs_encoded(path.get());
    if (!encoded) return nullptr;
    const std::string folder = default_folder();
    Ref name = text_of_path(form_name("dictionary", absolute(bytes_of(encoded.get())), ".dict"));
    if (!name) return nullptr;
    if (folder.empty()) return PyTuple_Pack(2, Py_None, name.get());
    Ref folder_text = text_of_path(folder);
    if (!folder_text) return nullptr;
    return PyTuple_Pack(2, folder_text.get(), name.get());
}

}  // namespace segment
