#pragma once
// Files we read and write on a request's behalf. Inputs (templates,
// patterns) must be regular files: a FIFO would block an open until some
// writer appears, and a device reports size 0 and then never ends. Outputs
// are written beside their final name and renamed over it, with every write
// checked, so that a full disk or a file-size limit is a reported failure and
// never a cut-off file under the final name.
#include <cstdint>
#include <string>

namespace loom {

// Opens `path` for reading, following links, without ever blocking (the open
// is non-blocking, which is then cleared), and keeps it only when it is a
// regular file. Returns the descriptor, or -1 with `reason` ("not a regular
// file", or the system's text for the open failure) and `size` untouched.
int openRegularFile(const char* path, std::uint64_t* size, std::string* reason);

// False, with the reason, unless `path` names a regular file (after links).
// Never opens anything.
bool isRegularFile(const char* path, std::string* reason = nullptr);

// Reads a regular file whole into `out` (anything with resize(int)/data(),
// such as QByteArray or std::string), refusing it when it is larger than
// `cap` bytes. Never reads more than `cap` bytes, whatever the file does
// while it is read: a file that grows is taken as far as its size said, one
// that shrinks as far as it goes.
bool readFileBytes(int fd, std::uint64_t size, std::uint64_t cap, char* (*grow)(void*, std::size_t), void* buffer,
                   std::size_t* got, std::string* reason);

template <class Buffer>
bool readRegularFile(const char* path, std::uint64_t cap, Buffer& out, std::string* reason = nullptr) {
    std::uint64_t size = 0;
    const int fd = openRegularFile(path, &size, reason);
    if (fd < 0) return false;
    std::size_t got = 0;
    auto grow = [](void* b, std::size_t n) -> char* {
        Buffer& buf = *static_cast<Buffer*>(b);
        buf.resize(decltype(buf.size())(n));
        return reinterpret_cast<char*>(buf.data());
    };
    const bool ok = readFileBytes(fd, size, cap, grow, &out, &got, reason);
    if (ok) out.resize(decltype(out.size())(got));
    return ok;
}

// Writes `count` bytes as the file `path`: into a temporary file created
// exclusively in the same folder (never through a link), synced and closed
// with every result checked, then renamed over `path`. A link at `path` is
// replaced by the new file, never written through. On failure the temporary
// file is gone, an earlier file at `path` is untouched, and `reason` holds
// the system's text ("No space left on device", "File too large").
bool writeFileAtomically(const char* path, const void* data, std::size_t count, std::string* reason = nullptr);

// A folder only this user can enter, for lock and scratch files:
// $XDG_RUNTIME_DIR when it is a folder (not a link) of ours closed to others,
// else <temp>/loomsim-<uid> ($TMPDIR, or /tmp), made with owner-only access
// on first use. Empty when no such folder can be had: a folder of that name
// that is a link, not ours, or open to others is never used.
std::string privateRuntimeFolder();

}  // namespace loom
