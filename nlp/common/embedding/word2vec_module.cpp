// qanto.nlp.common.embedding._word2vec: the word2vec reader for a caller that
// follows a long load and wants to be told where a file goes wrong (the
// command line). read(path, binary=False, progress=None) gives the store
// Embedding(path, binary).wv_from_text holds: gensim's KeyedVectors, read as
// gensim reads it and normalised as Embedding normalises it.
#include "host/host.hpp"
#include "word2vec_store.hpp"

namespace {

using host::Ref;

host::Name n_filename{"filename"};
host::Name n_lineno{"lineno"};

// Set once by word2vec_body when the module is initialised. read passes it both to the native
// loader, which calls it to make the store, and to the gensim fallback.
host::Static keyed_vectors_class;
host::Static format_error;    // Word2VecFormatError

const char* const read_doc =
    "The vector store Embedding(path, binary).wv_from_text holds, read from a\n"
    "word2vec file. progress(done, total) is called now and then with the bytes\n"
    "read so far and the file's size; an exception it raises ends the reading.\n"
    "A file gensim would refuse raises Word2VecFormatError, naming the file and\n"
    "line (the header is line 1; in the binary form, the n-th entry), unless\n"
    "gensim itself is asked, which happens for files the native reader leaves to\n"
    "it and when gensim's reader has been replaced: its own errors then.\n"
    "threads: how many threads may parse a text file, 1 or 2; 0 (the default)\n"
    "lets the reader choose: two for a large file when the process may use two\n"
    "CPUs. The store is the same whatever the number.";

// Word2VecFormatError("<path>:<line>: <what>", or "<path>: entry <n>: <what>"
// in the binary form), with `filename` and `lineno`.
void raise_format_error(PyObject* path, bool binary, const word2vec::Outcome& outcome) {
    // The reader counts lines, the header's first; a binary file's entries follow its header.
    const unsigned long long place = binary ? outcome.line - 1 : outcome.line;
    Ref message = Ref::steal(
        PyUnicode_FromFormat(binary ? "%S: entry %llu: %s" : "%S:%llu: %s", path, place, outcome.what.c_str()));
    Ref error = message ? Ref::steal(PyObject_CallOneArg(format_error, message.get())) : Ref();
    Ref line = error ? Ref::steal(PyLong_FromUnsignedLongLong(place)) : Ref();
    // A failed step leaves its own Python exception set, and that one is raised instead. Either
    // way an exception is pending on return, which read relies on when it returns nullptr.
    if (!line || PyObject_SetAttr(error.get(), n_filename, path) < 0 ||
        PyObject_SetAttr(error.get(), n_lineno, line.get()) < 0)
        return;
    PyErr_SetObject(format_error, error.get());
}

PyObject* read(host::Function&, PyObject* const* argv) {
    PyObject* path = argv[0];
    PyObject* binary = argv[1];
    PyObject* progress = argv[2];
    const long threads = PyLong_AsLong(argv[3]);
    // -1 is also what PyLong_AsLong returns on failure, so only a pending error ends here; a real
    // -1 goes on to the range check.
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    if (threads < 0 || threads > 2) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (the reader chooses), 1 or 2");
        return nullptr;
    }
    word2vec::Progress report;
    if (progress != Py_None) {
        // The loader retakes the interpreter lock before calling this, so Python calls are allowed
        // here. Returning false means an exception is set and stops the load. What progress itself
        // returns is dropped: a False from it does not cancel.
        report = [progress](uint64_t done, uint64_t total) {
            Ref done_obj = Ref::steal(PyLong_FromUnsignedLongLong(done));
            Ref total_obj = done_obj ? Ref::steal(PyLong_FromUnsignedLongLong(total)) : Ref();
            if (!total_obj) return false;
            PyObject* args[] = {done_obj.get(), total_obj.get()};
            return static_cast<bool>(Ref::steal(PyObject_Vectorcall(progress, args, 2, nullptr)));
        };
    }
    word2vec::Outcome outcome;
    Ref store;
    // Below 0 a Python exception is set; 1 means store is filled; 0 means no native store, and
    // outcome tells a malformed file from one left to gensim.
    const int read = word2vec_store::load(keyed_vectors_class, path, binary, report, &outcome, store,
                                          static_cast<unsigned>(threads));
    if (read < 0) return nullptr;
    if (read == 0) {
        if (outcome.stop == word2vec::Stop::malformed) {
            // Comparing with Py_True is enough: load returns 0 before it reads anything unless
            // binary is a real bool.
            raise_format_error(path, binary == Py_True, outcome);
            return nullptr;
        }
        // gensim reads the file again from its start, and progress is not handed on, so no further
        // reports come.
        store = word2vec_store::gensim_load(keyed_vectors_class, path, binary);
        if (!store) return nullptr;
    }
    // Both routes meet here, since neither load nor gensim_load normalises the vectors. On failure
    // the Ref drops the store.
    if (word2vec_store::normalise(store.get()) < 0) return nullptr;
    return store.release();
}

int word2vec_body(PyObject* module) {
    Ref keyed_vectors = Ref::steal(PyImport_ImportModule("gensim.models"));
    if (!keyed_vectors) return -1;
    // remember_gensim records gensim's functions and methods as they stand at this import; later
    // loads compare against that record to decide whether the native reader may be used.
    if (keyed_vectors_class.set(Ref::steal(PyObject_GetAttrString(keyed_vectors.get(), "KeyedVectors"))) < 0 ||
        word2vec_store::remember_gensim(keyed_vectors_class) < 0)
        return -1;
    Ref error = Ref::steal(PyErr_NewExceptionWithDoc(
        "qanto.nlp.common.embedding._word2vec.Word2VecFormatError",
        "A word2vec file gensim would refuse; `filename` and `lineno` say where.", PyExc_ValueError, nullptr));
    // One reference stays in format_error for raise_format_error, the other goes to the module.
    // With ValueError as its base, callers catching ValueError also catch this.
    if (!error || format_error.set(error.copy()) < 0 || host::add(module, "Word2VecFormatError", std::move(error)) < 0)
        return -1;

    host::Def read_def("read", read);
    // The order declared here must match the argv positions that read uses, 0 to 3.
    read_def.doc(read_doc)
        .arg("path")
        .opt("binary", Ref::borrow(Py_False))
        .opt("progress", Ref::borrow(Py_None))
        .opt("threads", Ref::steal(PyLong_FromLong(0)), host::exact(PyLong_Type), "int");
    return host::add(module, "read", read_def.make(module));
}

}  // namespace

PyMODINIT_FUNC PyInit__word2vec() {
    return host::init_module("qanto.nlp.common.embedding._word2vec", word2vec_body);
}
