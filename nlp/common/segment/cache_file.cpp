/*
 * Writes cache files and opens them again, mapped or copied into memory, after checking them. A
 * file is a first page of header_room bytes holding the header, then sections at aligned offsets;
 * one hash covers that page and another all that follows. write_atomically builds a temporary
 * file, writes its header last and renames it into place. map_checked and read_checked share
 * open_checked, which tests owner and mode, then the header against what is expected, then the
 * payload's hash, and returns the verdict of the first test that fails. identify and build_key
 * compute values such a header is compared with.
 */
#include "segment/cache_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace segment::cache {

namespace {

// The constants and steps of XXH64. Its arithmetic relies on unsigned 64-bit values wrapping
// around, so the types must stay uint64_t.
constexpr uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t prime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t prime5 = 0x27D4EB2F165667C5ULL;

// r must be from 1 to 63: with 0, the right shift would be by 64, which is undefined.
constexpr uint64_t rotl(uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

// memcpy because p may have any alignment. The value is in the machine's own byte order, so hashes
// differ between machines of different order.
uint64_t read64(const unsigned char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t read32(const unsigned char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t mix(uint64_t lane, uint64_t input) noexcept { return rotl(lane + input * prime2, 31) * prime1; }

uint64_t merge(uint64_t h, uint64_t lane) noexcept { return (h ^ mix(0, lane)) * prime1 + prime4; }

constexpr char magic_bytes[8] = {'Q', 'N', 'L', 'P', 'S', 'E', 'G', '\0'};
// Stored as a native integer, so a machine of the other byte order reads 0x04030201 and
// check_header calls the file foreign before comparing any other number or hash.
constexpr uint32_t byte_order_mark = 0x01020304;
// Reads through a buffer this small keep large files out of the process's memory.
constexpr size_t buffer_size = 64 * 1024;
constexpr size_t section_alignment = 64;

// Rounds up to a multiple of 64 and leaves exact multiples alone: 100 gives 163 / 64 * 64 = 128,
// and 128 gives 191 / 64 * 64 = 128.
constexpr size_t aligned(size_t offset) noexcept {
    return (offset + section_alignment - 1) / section_alignment * section_alignment;
}

// Exactly `size` bytes at `offset`, or false (errno 0 at the end of the file).
bool read_at(int fd, void* data, size_t size, off_t offset) noexcept {
    auto* out = static_cast<unsigned char*>(data);
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It takes
    // its own offset and leaves the descriptor's file position unmoved.
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            errno = 0;
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// Written in runs no longer than what a page fault maps around itself (the
// kernel's fault-around, 64 KiB): a kernel that keeps a file's cache in runs
// of pages as large as the writes that made them, and maps a run whole at
// the first touch of any of its pages, then maps no more for a cut's few
// reads than it would anyway, where one large write would make megabytes of
// one run.
constexpr size_t write_run = 64 * 1024;

bool write_at(int fd, const void* data, size_t size, off_t offset) noexcept {
    const auto* in = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // The first write stops at the next multiple of write_run and later ones start on it. At
        // offset 70000, 70000 % 65536 is 4464, so at most 61072 bytes go out and the next write
        // starts at 131072.
        const size_t to_run_end = write_run - static_cast<size_t>(offset) % write_run;
        const ssize_t put = ::pwrite(fd, in, std::min(size, to_run_end), offset);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        in += put;
        size -= static_cast<size_t>(put);
        offset += put;
    }
    return true;
}

// The hash of `size` bytes of the file from `offset`, read through a small buffer.
bool hash_range(int fd, off_t offset, uint64_t size, uint64_t& hash) {
    std::vector<unsigned char> buffer(buffer_size);
    Hasher hasher;
    while (size > 0) {
        const size_t step = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
        if (!read_at(fd, buffer.data(), step, offset)) return false;
        hasher.update(buffer.data(), step);
        offset += static_cast<off_t>(step);
        size -= step;
    }
    hash = hasher.digest();
    return true;
}

// The hash of the whole first page, its own field read as zero: a changed
// byte anywhere before the payload shows, padding included.
uint64_t header_hash_of(const unsigned char (&page)[header_room]) noexcept {
    unsigned char copy[header_room];
    std::memcpy(copy, page, header_room);
    // The hash cannot cover its own value, so writer and reader both hash the page with this field
    // zeroed.
    std::memset(copy + offsetof(Header, header_hash), 0, sizeof(uint64_t));
    return hash_bytes(copy, header_room);
}

// Starts from a fresh Opened, so a refusal carries the verdict alone and none of the header or
// bytes already read.
Opened refused(Verdict verdict) {
    Opened opened;
    opened.verdict = verdict;
    return opened;
}

// Everything that can be checked without reading the payload.
Verdict check_header(const unsigned char (&page)[header_room], const Header& header, uint64_t file_size,
                     const Expected& expected, uint64_t build) {
    // Tested before the hash, so that a file of some other kind is called foreign rather than
    // damaged.
    if (std::memcmp(header.magic, magic_bytes, sizeof magic_bytes) != 0 || header.byte_order != byte_order_mark)
        return Verdict::foreign;
    // From here on the header's fields are as they were written, so a mismatch below means another
    // layout or input, not a flipped byte.
    if (header_hash_of(page) != header.header_hash) return Verdict::damaged;
    if (header.format != expected.format || header.build != build || header.kind != expected.kind ||
        header.key != expected.key || header.section_count != expected.section_count)
        return Verdict::foreign;
    // The subtraction cannot wrap, because open_checked has already refused files shorter than
    // header_room. A file cut short or added to fails here without its payload being read.
    if (header.payload_size != file_size - header_room) return Verdict::damaged;
    for (size_t i = 0; i < header.section_count; ++i) {
        const Header::Section& section = header.sections[i];
        // The offset is compared with file_size before the subtraction, which would otherwise wrap
        // and let a huge length pass. Comparing the length with the room left also avoids an
        // overflow in offset + length.
        if (section.offset < header_room || section.offset % section_alignment != 0 || section.offset > file_size ||
            section.length > file_size - section.offset)
            return Verdict::damaged;
    }
    if (header.source_count != expected.sources.size()) return Verdict::foreign;
    // Sources are compared by position, so the caller must list them in the order in which they
    // were written.
    for (size_t i = 0; i < expected.sources.size(); ++i)
        if (!(header.sources[i] == expected.sources[i])) return Verdict::stale;
    return Verdict::used;
}

Opened open_checked(const std::string& path, const Expected& expected, uint64_t build, bool map) {
    // No symbolic link is followed: the form must be this user's own file.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return refused(Verdict::absent);
        return refused(errno == ELOOP ? Verdict::unsafe : Verdict::unreadable);
    }
    struct stat status;
    // Asked of the descriptor, not the path, so the answer concerns the very file that is read
    // below even if another is renamed over it meanwhile.
    if (::fstat(fd.get(), &status) != 0) return refused(Verdict::unreadable);
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refused(Verdict::unsafe);
    const auto file_size = static_cast<uint64_t>(status.st_size);
    if (file_size < header_room) return refused(Verdict::damaged);
    Opened opened;
    unsigned char page[header_room];
    // An errno of 0 from read_at means the file ended early, which counts as damage; anything else
    // is a failure to read.
    if (!read_at(fd.get(), page, sizeof page, 0)) return refused(errno == 0 ? Verdict::damaged : Verdict::unreadable);
    std::memcpy(&opened.header, page, sizeof opened.header);
    opened.verdict = check_header(page, opened.header, file_size, expected, build);
    if (opened.verdict != Verdict::used) return refused(opened.verdict);
    if (map) {
        // Read as it will be used, a page here and there: a file read back
        // from the disk is then cached in single pages, of which a cut maps
        // only those near what it reads, rather than in large runs mapped
        // whole (see write_at).
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
        uint64_t payload_hash = 0;
        if (!hash_range(fd.get(), header_room, opened.header.payload_size, payload_hash))
            return refused(errno == 0 ? Verdict::damaged : Verdict::unreadable);
        if (payload_hash != opened.header.payload_hash) return refused(Verdict::damaged);
        // Maps the file from its start, header page included, so section offsets apply to the
        // mapping directly. The mapping stays valid after the descriptor is closed.
        void* data = ::mmap(nullptr, static_cast<size_t>(file_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED) return refused(Verdict::unreadable);
        // A page read back from the disk comes alone, not with its neighbours.
        ::madvise(data, static_cast<size_t>(file_size), MADV_RANDOM);
        opened.mapping = std::make_shared<const Mapping>(static_cast<const unsigned char*>(data),
                                                         static_cast<size_t>(file_size));
    } else {
        // Holds the whole file too, so section offsets mean the same as in a mapping. The hash is
        // then taken over this copy, the same bytes the caller receives.
        opened.bytes.resize(static_cast<size_t>(file_size));
        if (!read_at(fd.get(), opened.bytes.data(), opened.bytes.size(), 0))
            return refused(errno == 0 ? Verdict::damaged : Verdict::unreadable);
        if (hash_bytes(opened.bytes.data() + header_room, opened.header.payload_size) != opened.header.payload_hash)
            return refused(Verdict::damaged);
    }
    return opened;
}

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const noexcept { return path_; }
    // Stops the destructor from unlinking the path, for when the name no longer belongs to this
    // object or never did.
    void keep() noexcept { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Reads errno, so it must be called right after the call that failed, before anything else can
// change it.
std::string failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Hasher::Hasher(uint64_t seed) noexcept
    : lanes_{seed + prime1 + prime2, seed + prime2, seed, seed - prime1}, pending_{}, seed_(seed) {}

// Takes 32 bytes at p, eight for each of the four lanes.
void Hasher::stripe(const unsigned char* p) noexcept {
    for (int i = 0; i < 4; ++i) lanes_[i] = mix(lanes_[i], read64(p + 8 * i));
}

// Splitting the input differently gives the same hash, because bytes short of a full stripe wait
// in pending_. After 10 bytes, an update of 60 uses 22 to fill the stripe, runs one more stripe of
// 32 and leaves 6 pending.
void Hasher::update(const void* data, size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    if (pending_size_ > 0) {
        const size_t take = std::min(size, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, p, take);
        pending_size_ += take;
        p += take;
        size -= take;
        if (pending_size_ < sizeof pending_) return;
        stripe(pending_);
        pending_size_ = 0;
    }
    for (; size >= 32; p += 32, size -= 32) stripe(p);
    std::memcpy(pending_, p, size);
    pending_size_ = size;
}

uint64_t Hasher::digest() const noexcept {
    uint64_t h;
    // The lanes have taken in data only once 32 bytes have come; shorter input starts from the
    // seed instead, and its bytes are all still in pending_.
    if (total_ >= 32) {
        h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
        for (uint64_t lane : lanes_) h = merge(h, lane);
    } else {
        h = seed_ + prime5;
    }
    h += total_;
    const unsigned char* p = pending_;
    size_t left = pending_size_;
    // The tail goes in by eights, then one four, then single bytes: 15 left over are taken as 8,
    // 4, 1, 1 and 1. Nothing in the hasher changes, so update may go on after a digest.
    for (; left >= 8; p += 8, left -= 8) h = rotl(h ^ mix(0, read64(p)), 27) * prime1 + prime4;
    if (left >= 4) {
        h = rotl(h ^ (uint64_t{read32(p)} * prime1), 23) * prime2 + prime3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; ++p, --left) h = rotl(h ^ (uint64_t{*p} * prime5), 11) * prime1;
    // Spreads the high bits into the low ones, so that every input bit can affect the whole
    // result.
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    return h ^ (h >> 32);
}

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) noexcept {
    Hasher hasher(seed);
    hasher.update(data, size);
    return hasher.digest();
}

// The size is taken first and exactly that many bytes are hashed, from the file's start whatever
// the descriptor's position. When it returns false, source may be partly filled and must not be
// used.
bool identify(int fd, Source& source) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    source.size = static_cast<uint64_t>(status.st_size);
    if (!hash_range(fd, 0, source.size, source.hash)) {
        // Shorter than it said: changed while read; never the identity of what is there.
        if (errno == 0) errno = EAGAIN;
        return false;
    }
    return true;
}

// Unlike open_checked, this follows symbolic links and does not ask who owns the file.
bool identify(const std::string& path, Source& source) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && identify(fd.get(), source);
}

const char* describe(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::used: return "used";
        case Verdict::absent: return "there is none";
        case Verdict::unsafe: return "it is not a file of this user's that only this user can write";
        case Verdict::foreign: return "it was made by another layout or for another input";
        case Verdict::stale: return "its source has changed since";
        case Verdict::damaged: return "it is damaged";
        case Verdict::unreadable: return "it cannot be read";
    }
    // Reached only by a value outside the cases above.
    return "";
}

// Runs when the last shared_ptr to the mapping goes; pointers into the data are invalid from then
// on. The cast is only there because munmap takes a non-const pointer.
Mapping::~Mapping() { ::munmap(const_cast<unsigned char*>(data_), size_); }

Opened map_checked(const std::string& path, const Expected& expected, uint64_t build) {
    return open_checked(path, expected, build, true);
}

Opened read_checked(const std::string& path, const Expected& expected, uint64_t build) {
    return open_checked(path, expected, build, false);
}

// The caller fills in format, kind, key and the sources; the other header fields used by the
// checks are set here, on a copy. On failure `why` is set and whatever was at `path` stays as it
// was.
bool write_atomically(const std::string& path, Header header, uint64_t build, const std::vector<Piece>& sections,
                      std::string& why) {
    if (sections.size() > most_sections) {
        why = "too many sections";
        return false;
    }
    // The process id keeps names apart between processes and the counter between threads and
    // calls. The name extends `path`, so the file lies in the same folder and rename need not
    // cross file systems.
    static std::atomic<unsigned long> written{0};
    TemporaryFile temporary(path + "." + std::to_string(::getpid()) + "." + std::to_string(written++) + ".tmp");
    // Mode 0600 and a new file of this user's are what open_checked later demands. O_EXCL makes an
    // existing file of that name an error instead of overwriting it.
    Descriptor fd(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        why = failure("cannot create", temporary.path());
        temporary.keep();  // never made: nothing to remove, and a same-named stranger's stays
        return false;
    }
    std::memcpy(header.magic, magic_bytes, sizeof magic_bytes);
    header.byte_order = byte_order_mark;
    header.build = build;
    header.section_count = sections.size();
    static const unsigned char zeros[section_alignment] = {};
    Hasher hasher;
    size_t at = header_room;
    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t start = aligned(at);
        // Padding is shorter than section_alignment, so `zeros` is long enough. It has to be
        // hashed as well, since readers hash each byte after the first page.
        if (start > at) {
            if (!write_at(fd.get(), zeros, start - at, static_cast<off_t>(at))) {
                why = failure("cannot write", temporary.path());
                return false;
            }
            hasher.update(zeros, start - at);
        }
        header.sections[i] = {start, sections[i].size};
        if (!write_at(fd.get(), sections[i].data, sections[i].size, static_cast<off_t>(start))) {
            why = failure("cannot write", temporary.path());
            return false;
        }
        hasher.update(sections[i].data, sections[i].size);
        at = start + sections[i].size;
    }
    // No padding follows the last section, so this equals the file's size less header_room, as
    // check_header requires. With no sections it is 0.
    header.payload_size = at - header_room;
    header.payload_hash = hasher.digest();
    header.header_hash = 0;
    // Zeroed in full, so the bytes past the header are fixed and can be hashed. The page is
    // written last because its offsets, size and hashes are known only now.
    unsigned char first_page[header_room] = {};
    std::memcpy(first_page, &header, sizeof header);
    header.header_hash = header_hash_of(first_page);
    std::memcpy(first_page + offsetof(Header, header_hash), &header.header_hash, sizeof header.header_hash);
    // The close is checked too, as some file systems report a failed write only then.
    if (!write_at(fd.get(), first_page, sizeof first_page, 0) || !fd.close()) {
        why = failure("cannot write", temporary.path());
        return false;
    }
    // Replaces an existing file in one step: a reader opens either the old one or the complete new
    // one, and mappings of the old one stay valid.
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        why = failure("cannot rename into", path);
        return false;
    }
    temporary.keep();
    return true;
}

bool make_folder(const std::string& folder, std::string& why) {
    struct stat status;
    if (::stat(folder.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        errno = ENOTDIR;
        why = failure("cannot use the folder", folder);
        return false;
    }
    // Each missing folder from the top down, as os.makedirs(folder, 0o700) makes them.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        // For "/a/b/c" the parts are "/a", "/a/b" and, once no slash is found, the whole path. The
        // search starts at 1 to skip a leading slash. EEXIST is accepted, since upper folders may
        // exist or another process may have just made one.
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = failure("cannot make the folder", part);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    // mkdir also gives EEXIST for a plain file of that name, so only this second look shows that a
    // folder is there. An empty name fails here as well.
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        why = failure("cannot make the folder", folder);
        return false;
    }
    return true;
}

// Type sizes and the header's size go in, so a build that lays data out differently gets another
// key and check_header calls its files foreign. Each number is widened to uint64_t, which leaves
// no padding bytes in what is hashed.
uint64_t build_key(uint32_t format, const std::string& depends_on) {
    const uint64_t sizes[] = {format, sizeof(void*), sizeof(size_t), sizeof(double), alignof(double), sizeof(Header)};
    Hasher hasher;
    hasher.update(sizes, sizeof sizes);
    hasher.update(depends_on.data(), depends_on.size());
    return hasher.digest();
}

}  // namespace segment::cache
