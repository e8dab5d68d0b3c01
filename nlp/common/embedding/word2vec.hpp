// Reading a word2vec file, text or binary form, into a float32 matrix and a
// list of words, exactly as gensim's KeyedVectors.load_word2vec_format reads
// it with its default options. Plain C++: no Python object is touched here,
// so the binding may let other threads run meanwhile.
//
// The reader is deliberately narrow. Whatever it does not interpret itself
// (a number written in a form it does not parse, a header it is not sure
// of) ends the reading as `unsupported`; the binding then leaves the whole
// file to gensim, whose answer is the reference either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace word2vec {

struct Header {
    int64_t words = 0;  // the count the file declares: rows of the matrix
    int64_t dim = 0;    // the dimension it declares: columns of the matrix
};

enum class Stop : uint8_t {
    none,         // read to the end of what the header declares
    unsupported,  // content this reader leaves to gensim
    malformed,    // content gensim refuses too
    cancelled,    // the progress callback asked to stop
    io_error,     // the file could not be read (errno in `error_number`)
};

// How a reading ended, and where: the file's line (1 is the header) for the
// text form, the entry (1 is the header, 2 the first word) for the binary form.
struct Outcome {
    Stop stop = Stop::none;
    uint64_t line = 0;
    int error_number = 0;
    std::string what;  // for a person: what was wrong
};

// The distinct words in the order first met, as UTF-8 bytes end to end; word
// i is row i of the matrix. `repeats` lists, in file order, every later
// occurrence of a word already met (by the index of its first occurrence):
// gensim keeps the first and warns about each of the others.
struct Words {
    std::vector<char> bytes;
    std::vector<size_t> ends;  // word i spans [ends[i - 1], ends[i]) (ends[-1] = 0)
    std::vector<size_t> repeats;

    size_t size() const noexcept { return ends.size(); }
    size_t begin_of(size_t i) const noexcept { return i == 0 ? 0 : ends[i - 1]; }
};

// Called now and then with the bytes read so far and the file's size; false
// stops the reading (Stop::cancelled).
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// An open regular file, read in large pieces.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // False when `path` is not a regular file this process can open and
    // read; nothing is reported then (gensim reports it in its own words).
    bool open(const char* path);
    uint64_t size() const noexcept { return size_; }
    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

class Reader {
public:
    // `threads`: how many may parse a text body; 0 lets the reader choose (a
    // second one for a large body when the process may use two CPUs). The
    // result is the same whatever the number.
    explicit Reader(File& file, Progress progress = {}, unsigned threads = 0)
        : file_(file), progress_(std::move(progress)), threads_(threads) {}

    // The first line: "<words> <dim>".
    Outcome read_header(Header& header);

    // The body, after read_header, into `matrix` (header.words rows of
    // header.dim floats, zero-filled by the caller: rows gensim leaves
    // unwritten stay zero).
    Outcome read_text(const Header& header, float* matrix, Words& words);
    Outcome read_binary(const Header& header, float* matrix, Words& words);

private:
    class Buffer;
    class Helper;
    File& file_;
    Progress progress_;
    unsigned threads_;
    uint64_t body_offset_ = 0;  // where the header line ends
};

}  // namespace word2vec
