#include "app/single_instance.h"

#include <QDir>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace loom {

namespace {

#ifdef Q_OS_UNIX
// Beside the key file Qt makes for the segment (both follow TMPDIR), so that
// the lock and the token always describe the same instance.
QString lockFilePath(const QString& key) {
    QString safe;
    for (const QChar c : key) safe += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return QDir::tempPath() + QStringLiteral("/loomsim_instance_") + safe + QStringLiteral(".lock");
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
    const QByteArray lockPath = QFile::encodeName(lockFilePath(memory_.key()));
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // A live instance holds the lock.
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // Without a lock file (unwritable temporary folder) the plain token rule
    // still applies; only stale tokens are not recovered then.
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
    return false;
}

}  // namespace loom
