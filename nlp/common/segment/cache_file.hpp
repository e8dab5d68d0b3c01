// The files the segmenter keeps its compiled forms in (a dictionary's trie,
// jieba's models): a header naming what the form was made from, by which
// layout, and a checksum of everything, then the payload's sections, each
// aligned as the arrays in it need. A form is used only when all of it checks
// out, so that it can never give another result than the source it was made
// from: anything else (no file, a stranger's, another layout, a changed
// source, a damaged or cut-off file) is answered with why not, and the
// caller builds from the source again.
//
// Nothing here touches the interpreter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace segment::cache {

// A file descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    // Closes it now, reporting what close() says (a write's last error can show only there).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A fast 64-bit hash of a byte stream fed in pieces of any size: the same
// bytes give the same hash however they were cut.
class Hasher {
public:
    explicit Hasher(uint64_t seed = 0) noexcept;
    void update(const void* data, size_t size) noexcept;
    uint64_t digest() const noexcept;

private:
    void stripe(const unsigned char* p) noexcept;

    uint64_t lanes_[4];
    unsigned char pending_[32];
    size_t pending_size_ = 0;
    uint64_t total_ = 0;
    uint64_t seed_;
};

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed = 0) noexcept;

// What a form was made from: a file's size and the hash of its whole content.
struct Source {
    uint64_t size = 0;
    uint64_t hash = 0;
    bool operator==(const Source& other) const noexcept { return size == other.size && hash == other.hash; }
};
// The identity of the file at `path`, read through a small buffer (a large
// source never lands in the process's memory whole); false with errno set.
bool identify(const std::string& path, Source& source);
bool identify(int fd, Source& source);

constexpr size_t most_sources = 8;
constexpr size_t most_sections = 8;
constexpr size_t most_values = 8;
// The payload starts a page in, so that arrays mapped from it are aligned for anything.
constexpr size_t header_room = 4096;

struct Header {
    char magic[8];
    uint32_t byte_order;  // 0x01020304 as the writer stored it
    uint32_t format;      // the layout's version
    uint32_t kind;        // which compiled form
    uint32_t source_count;
    uint64_t build;       // the writer's sizes and character tables, hashed
    uint64_t key;         // what else the content depends on, as the kind defines it
    Source sources[most_sources];
    uint64_t values[most_values];  // the kind's own numbers
    struct Section {
        uint64_t offset;  // from the file's start
        uint64_t length;
    } sections[most_sections];
    uint64_t section_count;
    uint64_t payload_size;  // every byte after header_room
    uint64_t payload_hash;
    uint64_t header_hash;  // of the whole first page, this field taken as zero
};
static_assert(sizeof(Header) <= header_room);

// What a reader expects of a form before it looks at its payload.
struct Expected {
    uint32_t format = 0;
    uint32_t kind = 0;
    uint64_t key = 0;
    std::vector<Source> sources;
    size_t section_count = 0;
};

// The answer of a reader: the form, or why there is none to use.
enum class Verdict {
    used,
    absent,    // no such file (or no place for one)
    unsafe,    // not a regular file of this user's that only this user can write
    foreign,   // another layout, kind, build or key: made by something else
    stale,     // made from another source than the one there now
    damaged,   // cut off, or its checksum fails
    unreadable,
};
const char* describe(Verdict verdict) noexcept;

// A file mapped read-only, unmapped when its last holder lets go.
class Mapping {
public:
    Mapping(const unsigned char* data, size_t size) noexcept : data_(data), size_(size) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const unsigned char* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    const unsigned char* data_;
    size_t size_;
};

struct Opened {
    Verdict verdict = Verdict::absent;
    Header header{};
    // One of them holds the whole file, header included, when verdict is used:
    std::shared_ptr<const Mapping> mapping;  // map_checked
    std::vector<unsigned char> bytes;        // read_checked

    const unsigned char* data() const noexcept { return mapping ? mapping->data() : bytes.data(); }
    const unsigned char* section(size_t i) const noexcept { return data() + header.sections[i].offset; }
    uint64_t length(size_t i) const noexcept { return header.sections[i].length; }
};

// The form at `path` when it is safe and all of it checks out, mapped (the
// payload's checksum is read through a small buffer, not the mapping, so that
// only the pages a caller then touches become the process's), or read whole.
Opened map_checked(const std::string& path, const Expected& expected, uint64_t build);
Opened read_checked(const std::string& path, const Expected& expected, uint64_t build);

// A section to write: its bytes, placed at the next multiple of 64 bytes.
struct Piece {
    const void* data;
    size_t size;
};

// Writes a form atomically: to a new file beside `path`, renamed over it when
// complete, so that a reader finds the old form, the new one or none, never a
// torn one, however many writers race. `header` holds the kind, key, sources
// and values; the rest is filled in. False with `why` on failure, the
// temporary file removed.
bool write_atomically(const std::string& path, Header header, uint64_t build, const std::vector<Piece>& sections,
                      std::string& why);

// `folder` and the folders above it made when missing, new ones with mode
// 0700; false with `why` when it is not there and cannot be made.
bool make_folder(const std::string& folder, std::string& why);

// The identity of the writer's layout: the sizes it stores and what else
// its forms' content depends on (the Unicode tables its reader used).
uint64_t build_key(uint32_t format, const std::string& depends_on);

}  // namespace segment::cache
