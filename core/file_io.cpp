#include "core/file_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <time.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loom {

namespace {

void setReason(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
}

// The error number is passed by value because a later call, such as close, may change errno.
void setErrno(std::string* reason, int error) { setReason(reason, std::strerror(error)); }

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

std::string notRegular(mode_t mode) {
    const std::string kind = kindOf(mode);
    // This text must match the last return of kindOf, or the message would name the same thing
    // twice. A FIFO gives "not a regular file (a FIFO)".
    if (kind == "not a regular file") return kind;
    return "not a regular file (" + kind + ")";
}

bool closeChecked(int fd, std::string* reason) {
    // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
    // hit a number already reused by another thread.
    if (::close(fd) != 0 && errno != EINTR) {
        setErrno(reason, errno);
        return false;
    }
    return true;
}

bool writeAll(int fd, const char* p, std::size_t count, std::string* reason) {
    while (count > 0) {
        // write may take fewer bytes than offered, so the loop moves on by what was accepted, at
        // most 1 GiB a call.
        const ssize_t n = ::write(fd, p, std::min<std::size_t>(count, std::size_t(1) << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            setErrno(reason, errno);
            return false;
        }
        // No progress and no error would repeat forever, so it is reported as an I/O error.
        if (n == 0) {
            setErrno(reason, EIO);
            return false;
        }
        p += n;
        count -= std::size_t(n);
    }
    return true;
}

// Folder part of a path ("." for a bare name) and the name itself.
void splitPath(const std::string& path, std::string* folder, std::string* name) {
    // "out/a.bin" gives "out" and "a.bin", "/a.bin" gives "/" and "a.bin", and "out/" leaves an
    // empty name, which writeFileAtomically refuses.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
    } else {
        *folder = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

bool ownPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, so a link to a private folder fails the folder test.
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Any permission bit for group or others fails the test: mode 0700 passes, 0750 does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

int openRegularFile(const char* path, std::uint64_t* size, std::string* reason) {
    // Non-blocking so that a FIFO without a writer cannot hold the open; the
    // type is then checked on what was actually opened, not on the name.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        setErrno(reason, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setErrno(reason, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        setReason(reason, notRegular(st.st_mode));
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was needed only for the open; it is cleared so that the caller gets an
    // ordinary blocking descriptor, which it then owns.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        setErrno(reason, errno);
        ::close(fd);
        return -1;
    }
    if (size) *size = std::uint64_t(st.st_size);
    return fd;
}

bool isRegularFile(const char* path, std::string* reason) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        setErrno(reason, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setReason(reason, notRegular(st.st_mode));
        return false;
    }
    return true;
}

bool identityOfDescriptor(int fd, FileIdentity* id, std::string* reason) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setErrno(reason, errno);
        return false;
    }
    id->device = std::uint64_t(st.st_dev);
    id->inode = std::uint64_t(st.st_ino);
    id->size = std::int64_t(st.st_size);
    id->modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id->changedNs = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return true;
}

std::int64_t wallClockNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool youngAt(const FileIdentity& id, std::int64_t readStartNs) {
    return id.lastChangeNs() > readStartNs - kYoungFileNs;
}

bool readsTheSameAgain(int fd, const void* bytes, std::size_t size) {
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    std::vector<char> piece;
    try {
        piece.resize(std::min(size, kPiece));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const char* first = static_cast<const char*>(bytes);
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::pread(fd, piece.data(), std::min(size - at, kPiece), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::memcmp(piece.data(), first + at, std::size_t(n)) != 0) return false;
        at += std::size_t(n);
    }
    // Nothing more than there was.
    char extra = 0;
    return ::pread(fd, &extra, 1, off_t(size)) == 0;
}

WritersNow writersNow(int fd) {
#if defined(F_SETLEASE) && defined(F_SETSIG)
    // A read lease is granted only while nobody has the file open for
    // writing (a writable shared mapping counts). It is given back at once;
    // should a writer open the file in between, the kernel's notice comes as
    // SIGURG, which is ignored unless a program asks for it, not as the
    // default SIGIO that would end the process.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return WritersNow::Unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return WritersNow::None;
    }
    return errno == EAGAIN ? WritersNow::Some : WritersNow::Unknown;
#else
    (void)fd;
    return WritersNow::Unknown;
#endif
}

bool youngReadHolds(int fd, const void* bytes, std::size_t size, const FileIdentity& after) {
    if (writersNow(fd) == WritersNow::Some) return false;
    FileIdentity again;
    return readsTheSameAgain(fd, bytes, size) && identityOfDescriptor(fd, &again) && again == after;
}

void pauseBeforeRereading(int attempt) {
    const long ms = 10L << std::min(attempt, 4);
    const timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    ::nanosleep(&ts, nullptr);
}

// A 64-bit digest of the file's bytes, to tell a recently changed file from
// the one the entry was made of without keeping the bytes themselves. Not a
// defence against someone crafting a collision: whoever can write templates
// can write any template they like.
std::uint64_t contentDigest(const void* data, std::size_t n) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t lanes[4] = {1, 2, 3, 4};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            lanes[k] = (lanes[k] ^ w) * kMul;
            lanes[k] ^= lanes[k] >> 29;
        }
    }
    std::uint64_t h = std::uint64_t(n) * kMul;
    for (; i < n; ++i) h = (h ^ p[i]) * kMul;
    for (std::uint64_t lane : lanes) {
        h = (h ^ lane) * kMul;
        h ^= h >> 31;
    }
    return h;
}

bool readWholeDescriptor(int fd, std::uint64_t cap, char* (*grow)(void*, std::size_t), void* buffer, std::size_t* got,
                         FileIdentity* id, std::string* reason) {
    *got = 0;
    for (int attempt = 0; attempt < kSteadyReadAttempts; ++attempt) {
        const std::int64_t start = wallClockNs();
        FileIdentity before, after;
        if (!identityOfDescriptor(fd, &before, reason)) return false;
        const std::uint64_t size = std::uint64_t(std::max<std::int64_t>(before.size, 0));
        if (size > cap) {
            setReason(reason, "larger than " + std::to_string(cap) + " bytes");
            return false;
        }
        char* p = nullptr;
        try {
            p = grow(buffer, std::size_t(size));
        } catch (...) {
            setReason(reason, kReadBufferShortage);
            return false;
        }
        // From the start by offset, so that a second try reads the same
        // descriptor from the beginning again.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(
                fd, p + done, std::min<std::size_t>(std::size_t(size) - done, std::size_t(1) << 30), off_t(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                setErrno(reason, errno);
                return false;
            }
            if (n == 0) break;  // shrank while we read: the identity tells
            done += std::size_t(n);
        }
        if (!identityOfDescriptor(fd, &after, reason)) return false;
        const bool steady =
            done == size && before == after && (!youngAt(after, start) || youngReadHolds(fd, p, done, after));
        if (steady) {
            *got = done;
            if (id) *id = after;
            return true;
        }
        if (attempt + 1 < kSteadyReadAttempts) pauseBeforeRereading(attempt);
    }
    setReason(reason, kChangedWhileRead);
    return false;
}

namespace {

// The temporary name beside `name`: "." + name + "." + eight hex digits +
// ".tmp", which removeStaleTemporaries knows again.
std::string temporaryName(const std::string& folder, const std::string& name, std::mt19937& random) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
    return folder + "/." + name + suffix;
}

// Writes, syncs and gives the file its permission bits; false with the reason.
bool fillFile(int fd, const char* path, const void* data, std::size_t count, std::string* reason) {
    // A file replaced keeps its permission bits, as an editor's save would.
    struct stat earlier {};
    if (::lstat(path, &earlier) == 0 && S_ISREG(earlier.st_mode)) ::fchmod(fd, earlier.st_mode & 0777);
    if (!writeAll(fd, static_cast<const char*>(data), count, reason)) return false;
    if (::fsync(fd) != 0) {
        setErrno(reason, errno);
        return false;
    }
    return true;
}

// close, then rename over `path`; the temporary name is gone on failure.
// close can report a deferred write failure (network file systems), so its
// result counts too.
bool closeAndRename(int fd, const std::string& temp, const char* path, std::string* reason) {
    const bool closed = closeChecked(fd, reason);
    if (!closed || ::rename(temp.c_str(), path) != 0) {
        if (closed) setErrno(reason, errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

enum class Unnamed { Written, Failed, Unsupported };

// The file is made without a name (O_TMPFILE) and given one only once it is
// whole and synced, so that a kill at any point before leaves nothing behind;
// from the link to the rename the name is a complete file. Unsupported when
// the file system (or the kernel) cannot make or link such a file.
Unnamed writeUnnamed(const std::string& folder, const std::string& name, const char* path, const void* data,
                     std::size_t count, std::mt19937& random, std::string* reason) {
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return Unnamed::Unsupported;
    // Held until the process ends: start-up clean-up leaves a locked file be.
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (!fillFile(fd, path, data, count, reason)) {
        ::close(fd);
        return Unnamed::Failed;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temporaryName(folder, name, random);
        // AT_EMPTY_PATH needs a privilege; /proc's link to the descriptor
        // does not.
        if (::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0 ||
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return closeAndRename(fd, temp, path, reason) ? Unnamed::Written : Unnamed::Failed;
        if (errno != EEXIST) break;
    }
    ::close(fd);
    return Unnamed::Unsupported;
#else
    (void)folder, (void)name, (void)path, (void)data, (void)count, (void)random, (void)reason;
    return Unnamed::Unsupported;
#endif
}

}  // namespace

bool writeFileAtomically(const char* path, const void* data, std::size_t count, std::string* reason) {
    std::string folder, name;
    splitPath(path, &folder, &name);
    if (name.empty()) {
        setReason(reason, "the output name is a folder");
        return false;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    switch (writeUnnamed(folder, name, path, data, count, random, reason)) {
    case Unnamed::Written: return true;
    case Unnamed::Failed: return false;
    case Unnamed::Unsupported: break;
    }

    // A named temporary file. A fresh name each try; O_EXCL makes a name
    // someone planted (a link, a file) a collision to step over, never a
    // file we write into.
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporaryName(folder, name, random);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            setErrno(reason, errno);
            return false;
        }
    }
    if (fd < 0) {
        setReason(reason, "no temporary name was free beside the output");
        return false;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (!fillFile(fd, path, data, count, reason)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    return closeAndRename(fd, temp, path, reason);
}

namespace {

bool hexDigits(const char* p, std::size_t n, bool upper) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
        if (!digit && !letter) return false;
    }
    return true;
}

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

bool isOutputTemporaryName(const std::string& name, const std::string& prefix, const char* extension) {
    // "." + prefix + anything + extension + "." + 8 hex + ".tmp"
    const std::string ext = extension;
    const std::size_t fixed = 1 + prefix.size() + ext.size() + 1 + 8 + 4;
    if (name.size() <= fixed || name[0] != '.' || name.compare(1, prefix.size(), prefix) != 0) return false;
    if (!endsWith(name, ".tmp")) return false;
    const std::size_t hex = name.size() - 4 - 8;
    if (name[hex - 1] != '.' || !hexDigits(name.data() + hex, 8, false)) return false;
    return name.compare(hex - 1 - ext.size(), ext.size(), ext) == 0;
}

bool isScratchFileName(const std::string& name) {
    return name.size() == 12 && name.compare(0, 3, "dzt") == 0 && hexDigits(name.data() + 3, 5, true) &&
           name.compare(8, 4, ".TMP") == 0;
}

int removeStaleFiles(const std::string& folder, const std::function<bool(const std::string&)>& ours) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd < 0) return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (ours(e->d_name)) names.push_back(e->d_name);
    int removed = 0;
    for (const std::string& name : names) {
        // Only a regular file of ours that no living writer holds locked
        // goes; it is looked at before it is opened (no device is ever
        // opened), then opened without following a link and without
        // blocking, and checked again on the descriptor.
        struct stat seen {};
        if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
            seen.st_uid != ::geteuid())
            continue;
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {
        }, again{};
        const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::fstatat(dirFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                           again.st_dev == st.st_dev && again.st_ino == st.st_ino;
        if (stale && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

std::string privateRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The variable alone is not enough: the folder has to pass the ownership and mode test, or the
    // temporary folder is used instead.
    if (runtime && *runtime && ownPrivateFolder(runtime)) return runtime;
    std::string temp;
    if (const char* t = std::getenv("TMPDIR"); t && *t) temp = t;
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    if (temp.empty()) temp = "/tmp";
    // The user id keeps users apart in a shared folder: user 1000 gets "/tmp/loomsim-1000" when
    // TMPDIR is unset.
    const std::string own = temp + "/loomsim-" + std::to_string(::geteuid());
    ::mkdir(own.c_str(), 0700);
    // The result of mkdir is not needed, since the folder often exists already; this test decides
    // for a new and an old folder alike. An empty string tells the caller that there is no private
    // folder.
    if (ownPrivateFolder(own)) return own;
    return std::string();
}

}  // namespace loom
