#pragma once
// Files we read and write on a request's behalf. Inputs (templates,
// patterns) must be regular files: a FIFO would block an open until some
// writer appears, and a device reports size 0 and then never ends. Outputs
// are written beside their final name and renamed over it, with every write
// checked, so that a full disk or a file-size limit is a reported failure and
// never a cut-off file under the final name.
#include <cstdint>
#include <functional>
#include <string>

#include <unistd.h>

namespace loom {

// Opens `path` for reading, following links, without ever blocking (the open
// is non-blocking, which is then cleared), and keeps it only when it is a
// regular file. Returns the descriptor, or -1 with `reason` ("not a regular
// file", or the system's text for the open failure) and `size` untouched.
int openRegularFile(const char* path, std::uint64_t* size, std::string* reason);

// False, with the reason, unless `path` names a regular file (after links).
// Never opens anything.
bool isRegularFile(const char* path, std::string* reason = nullptr);

// What tells one version of a file from another without reading it: the
// file (device, inode), its size and both time stamps to the nanosecond, as
// fstat gives them for an open descriptor.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
    // The later of the two time stamps.
    std::int64_t lastChangeNs() const { return modifiedNs > changedNs ? modifiedNs : changedNs; }
};

// The identity of what `fd` is open on; false (with the system's reason)
// when fstat fails.
bool identityOfDescriptor(int fd, FileIdentity* id, std::string* reason = nullptr);

// Nanoseconds of the wall clock, the clock file time stamps are taken from.
std::int64_t wallClockNs();

// Whether a read of a file that began at `readStartNs` can be taken on its
// identity alone (the same before and after the read, by fstat of the
// descriptor read). Not while the file is young: a write stamps the file
// when it begins, not when its bytes have landed, and stamps are only as
// fine as the kernel's coarse clock (whole seconds on some file systems), so
// a read of a file changed this recently may overlap a write that moves no
// stamp; it is taken only when a second read gives the same bytes. Writes
// through a shared mapping that never fault a clean page move no stamp at
// all; to a file changed longer ago than this they are invisible, as is a
// single write that takes longer than this to land.
constexpr std::int64_t kYoungFileNs = 2'000'000'000;
bool youngAt(const FileIdentity& id, std::int64_t readStartNs);

// Reads the first `size` bytes of `fd` again, in pieces, and tells whether
// they are `bytes` and the file ends there.
bool readsTheSameAgain(int fd, const void* bytes, std::size_t size);

// Whether anyone has the file open on `fd` (read-only) for writing, as the
// kernel's read lease tells it: Unknown where leases are not to be had (a
// file of another user's, some network file systems).
enum class WritersNow { None, Some, Unknown };
WritersNow writersNow(int fd);

// For a young file just read into `bytes` with identity `after`: true when
// nobody has it open for writing now (or that cannot be known), a second read
// gives the same bytes and the identity still holds. A write that overlapped
// the first read has then ended, and the bytes are what it left, or a writer
// opened since has not touched them.
bool youngReadHolds(int fd, const void* bytes, std::size_t size, const FileIdentity& after);

// The pause before read attempt `attempt` + 1, growing with each attempt.
void pauseBeforeRereading(int attempt);

// A 64-bit digest of a file's bytes, to tell a recently changed file from an
// earlier version without keeping the bytes.
std::uint64_t contentDigest(const void* data, std::size_t size);

// How often a read that was not steady is tried again before it is refused
// with kChangedWhileRead.
constexpr int kSteadyReadAttempts = 3;
inline constexpr const char* kChangedWhileRead = "changed while it was read";
// The reason of a read whose buffer for the bytes could not be had.
inline constexpr const char* kReadBufferShortage = "out of memory";

// Reads the regular file open on `fd` whole from its start into `out`
// (anything with resize(int)/data(), such as QByteArray or std::string),
// refusing it when it is larger than `cap` bytes. The read is taken only
// when the file's identity was the same before and after it and, for a young
// file (youngAt), a second read gave the same bytes; otherwise it is
// read again, kSteadyReadAttempts times in all, and then refused with the
// reason kChangedWhileRead. Never reads more than `cap` bytes, whatever the
// file does meanwhile. `id` (when given) receives the identity of the bytes
// read. The descriptor stays open.
bool readWholeDescriptor(int fd, std::uint64_t cap, char* (*grow)(void*, std::size_t), void* buffer, std::size_t* got,
                         FileIdentity* id, std::string* reason);

template <class Buffer>
bool readOpenFile(int fd, std::uint64_t cap, Buffer& out, FileIdentity* id = nullptr, std::string* reason = nullptr) {
    std::size_t got = 0;
    auto grow = [](void* b, std::size_t n) -> char* {
        Buffer& buf = *static_cast<Buffer*>(b);
        buf.resize(decltype(buf.size())(n));
        return reinterpret_cast<char*>(buf.data());
    };
    const bool ok = readWholeDescriptor(fd, cap, grow, &out, &got, id, reason);
    if (ok) out.resize(decltype(out.size())(got));
    return ok;
}

// openRegularFile then readOpenFile: one open, never blocking, a regular
// file only.
template <class Buffer>
bool readRegularFile(const char* path, std::uint64_t cap, Buffer& out, std::string* reason = nullptr,
                     FileIdentity* id = nullptr) {
    const int fd = openRegularFile(path, nullptr, reason);
    if (fd < 0) return false;
    const bool ok = readOpenFile(fd, cap, out, id, reason);
    ::close(fd);
    return ok;
}

// Writes `count` bytes as the file `path`: into a file without a name made
// in the same folder (O_TMPFILE), written, synced, then linked in under a
// temporary name and renamed over `path`; where the file system cannot make
// such files, into a temporary file created exclusively under its name
// (never through a link). Every result is checked; the temporary file is
// locked while it is written, so start-up clean-up (removeStaleFiles) leaves
// it be. A link at `path` is
// replaced by the new file, never written through. On failure the temporary
// file is gone, an earlier file at `path` is untouched, and `reason` holds
// the system's text ("No space left on device", "File too large").
bool writeFileAtomically(const char* path, const void* data, std::size_t count, std::string* reason = nullptr);

// The names of our own leftovers: a temporary output beside `prefix`...
// `extension` ("." + prefix + any + extension + "." + eight lowercase hex
// digits + ".tmp", as writeFileAtomically names them), and a document's
// scratch file ("dzt" + five upper-case hex digits + ".TMP").
bool isOutputTemporaryName(const std::string& name, const std::string& prefix, const char* extension);
bool isScratchFileName(const std::string& name);

// Removes from `folder` the files whose names `ours` accepts and that are
// left over from a program that ended without cleaning up: only regular
// files owned by this user, never through a link (neither the folder nor the
// file), and never one a living writer holds locked (writeFileAtomically and
// documents lock theirs). Returns how many went.
int removeStaleFiles(const std::string& folder, const std::function<bool(const std::string&)>& ours);

// A folder only this user can enter, for lock and scratch files:
// $XDG_RUNTIME_DIR when it is a folder (not a link) of ours closed to others,
// else <temp>/loomsim-<uid> ($TMPDIR, or /tmp), made with owner-only access
// on first use. Empty when no such folder can be had: a folder of that name
// that is a link, not ours, or open to others is never used.
std::string privateRuntimeFolder();

}  // namespace loom
