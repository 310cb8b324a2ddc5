/*
 * Opens, reads and replaces files through POSIX descriptors. A reader gets a descriptor and a size
 * from openRegularFile and hands both to readFileBytes, which closes the descriptor whatever the
 * outcome. writeFileAtomically fills a temporary file beside the target, syncs it and renames it
 * over the target, so the name shows either the old contents or the complete new ones.
 * privateRuntimeFolder finds or makes a folder that belongs to the current user alone. Calls share
 * no state, and failures of the file functions come with a reason text if the caller passes a
 * string for it.
 */
#include "core/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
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

bool readFileBytes(int fd, std::uint64_t size, std::uint64_t cap, char* (*grow)(void*, std::size_t), void* buffer,
                   std::size_t* got, std::string* reason) {
    *got = 0;
    // A size equal to the cap is still accepted.
    if (size > cap) {
        ::close(fd);
        setReason(reason, "larger than " + std::to_string(cap) + " bytes");
        return false;
    }
    char* p = nullptr;
    try {
        // grow must return room for size bytes inside buffer. Whatever it throws is caught here,
        // so the descriptor is closed and the caller sees a plain failure.
        p = grow(buffer, std::size_t(size));
    } catch (...) {
        ::close(fd);
        setReason(reason, "out of memory");
        return false;
    }
    std::size_t done = 0;
    // Stops at the size given, so bytes appended to the file since it was opened are not read and
    // cannot overrun the buffer.
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, std::min<std::size_t>(std::size_t(size) - done, std::size_t(1) << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            setErrno(reason, error);
            return false;
        }
        if (n == 0) break;  // shrank while we read: taken as far as it goes
        done += std::size_t(n);
    }
    ::close(fd);
    *got = done;
    return true;
}

bool writeFileAtomically(const char* path, const void* data, std::size_t count, std::string* reason) {
    std::string folder, name;
    splitPath(path, &folder, &name);
    if (name.empty()) {
        setReason(reason, "the output name is a folder");
        return false;
    }

    // A fresh name each try; O_EXCL makes a name someone planted (a link, a
    // file) a collision to step over, never a file we write into.
    std::random_device seed;
    std::mt19937 random(seed());
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
        // The temporary file lies in the target's own folder because rename cannot cross file
        // systems. For "out/a.bin" it looks like "out/.a.bin.0012ab34.tmp".
        temp = folder + "/." + name + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name already in use is worth another try; any other error would come back with
        // the next name too.
        if (fd < 0 && errno != EEXIST) {
            setErrno(reason, errno);
            return false;
        }
    }
    if (fd < 0) {
        setReason(reason, "no temporary name was free beside the output");
        return false;
    }

    // A file replaced keeps its permission bits, as an editor's save would.
    struct stat earlier {};
    if (::lstat(path, &earlier) == 0 && S_ISREG(earlier.st_mode)) ::fchmod(fd, earlier.st_mode & 0777);

    const bool written = writeAll(fd, static_cast<const char*>(data), count, reason);
    bool synced = written;
    // The data must reach the disk before the rename, or a crash could leave the new name on a
    // file with missing contents.
    if (written && ::fsync(fd) != 0) {
        setErrno(reason, errno);
        synced = false;
    }
    // close can report a deferred write failure (network file systems), so
    // its result counts too.
    const bool closed = synced ? closeChecked(fd, reason) : (::close(fd), false);
    if (!closed || ::rename(temp.c_str(), path) != 0) {
        // If the file closed properly, the failure is the rename's and errno is still its own;
        // otherwise an earlier step has already set the reason.
        if (closed) setErrno(reason, errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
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
