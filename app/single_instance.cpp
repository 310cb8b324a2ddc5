#include "app/single_instance.h"

#include "core/file_io.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace loom {

namespace {

#ifdef Q_OS_UNIX
// In the per-user private folder, where no other user can create, hold or
// replace it; empty when there is no such folder.
QString lockFilePath(const QString& key) {
    const std::string folder = privateRuntimeFolder();
    if (folder.empty()) return QString();
    QString safe;
    for (const QChar c : key) safe += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return QFile::decodeName(folder.c_str()) + QStringLiteral("/loomsim_instance_") + safe + QStringLiteral(".lock");
}

// Opens the lock file without following a link and keeps it only when it is
// a regular file of ours.
int openLockFile(const QString& path) {
    if (path.isEmpty()) return -1;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}
#endif

}  // namespace

InstanceToken::InstanceToken(const QString& key) : memory_(key) {}

InstanceToken::~InstanceToken() {
    if (held_) memory_.detach();
#ifdef Q_OS_UNIX
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
#endif
}

bool InstanceToken::acquire() {
    if (held_) return true;
#ifdef Q_OS_UNIX
    lockPath_ = lockFilePath(memory_.key());
    lockFd_ = openLockFile(lockPath_);
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        refusal_ = QStringLiteral("another instance is running (it holds %1)").arg(lockPath_);
        return false;
    }
    // Without a lock file (no private folder) the plain token rule still
    // applies; only stale tokens are not recovered then.
#endif
    if (memory_.create(kInstanceTokenSize, QSharedMemory::ReadWrite)) {
        held_ = true;
        return true;
    }
#ifdef Q_OS_UNIX
    if (lockFd_ >= 0 && memory_.error() == QSharedMemory::AlreadyExists) {
        // We hold the lock, so the segment was left by an instance that died.
        // The lock goes with the dead process's descriptors, a moment before
        // its memory (and so its attachment) is torn down; a busy process of
        // many threads can take a while, so try again for a little.
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (memory_.attach(QSharedMemory::ReadOnly)) memory_.detach();
            if (memory_.create(kInstanceTokenSize, QSharedMemory::ReadWrite)) {
                held_ = true;
                return true;
            }
            if (memory_.error() != QSharedMemory::AlreadyExists) break;
            ::usleep(50 * 1000);
        }
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
#endif
    refusal_ = memory_.error() == QSharedMemory::AlreadyExists
                   ? QStringLiteral("another instance is running (the token \"%1\" exists)").arg(memory_.key())
                   : QStringLiteral("the single-instance token \"%1\" could not be created: %2")
                         .arg(memory_.key(), memory_.errorString());
    return false;
}

}  // namespace loom
