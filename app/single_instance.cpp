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
// A file in the per-user private folder, where no other user can create,
// hold or replace it; empty when there is no such folder.
QString privateFilePath(const QString& prefix, const QString& key, const QString& suffix) {
    const std::string folder = privateRuntimeFolder();
    if (folder.empty()) return QString();
    QString safe;
    for (const QChar c : key) safe += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return QFile::decodeName(folder.c_str()) + QLatin1Char('/') + prefix + safe + suffix;
}

QString lockFilePath(const QString& key) {
    return privateFilePath(QStringLiteral("loomsim_instance_"), key, QStringLiteral(".lock"));
}

// Qt's System V backend takes a native key as the path of the file it makes
// and hands to ftok; the segment is named by that file's inode.
QString tokenKeyFilePath(const QString& key) {
    return privateFilePath(QStringLiteral("qipc_sharedmemory_"), key, QString());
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

InstanceToken::InstanceToken(const QString& key) : key_(key) {
#ifdef Q_OS_UNIX
    // Left empty when there is no private folder: acquire() then refuses.
    nativeKey_ = tokenKeyFilePath(key);
#endif
}

InstanceToken::~InstanceToken() {
    if (held_) memory_->detach();
#ifdef Q_OS_UNIX
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
#endif
}

std::unique_ptr<QSharedMemory> InstanceToken::segment() const {
    auto memory = std::make_unique<QSharedMemory>();
#ifdef Q_OS_UNIX
    memory->setNativeKey(nativeKey_);
#else
    memory->setKey(key_);
#endif
    return memory;
}

bool InstanceToken::createSegment() {
    // A fresh object each time: with a native key Qt keeps the error of a
    // failed create() and refuses every later call on the same object.
    memory_ = segment();
    held_ = memory_->create(kInstanceTokenSize, QSharedMemory::ReadWrite);
    return held_;
}

bool InstanceToken::acquire() {
    if (held_) return true;
#ifdef Q_OS_UNIX
    if (nativeKey_.isEmpty()) {
        refusal_ = QStringLiteral("the single-instance token \"%1\" could not be created: no private runtime folder")
                       .arg(key_);
        return false;
    }
    lockPath_ = lockFilePath(key_);
    lockFd_ = openLockFile(lockPath_);
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        refusal_ = QStringLiteral("another instance is running (it holds %1)").arg(lockPath_);
        return false;
    }
    // Without a lock file the plain token rule still applies; only stale
    // tokens are not recovered then.
#endif
    if (createSegment()) return true;
#ifdef Q_OS_UNIX
    if (lockFd_ >= 0 && memory_->error() == QSharedMemory::AlreadyExists) {
        // We hold the lock, so the segment was left by an instance that died.
        // The lock goes with the dead process's descriptors, a moment before
        // its memory (and so its attachment) is torn down; a busy process of
        // many threads can take a while, so try again for a little.
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (const auto stale = segment(); stale->attach(QSharedMemory::ReadOnly)) stale->detach();
            if (createSegment()) return true;
            if (memory_->error() != QSharedMemory::AlreadyExists) break;
            ::usleep(50 * 1000);
        }
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
#endif
    refusal_ = memory_->error() == QSharedMemory::AlreadyExists
                   ? QStringLiteral("another instance is running (the token \"%1\" exists)").arg(key_)
                   : QStringLiteral("the single-instance token \"%1\" could not be created: %2")
                         .arg(key_, memory_->errorString());
    memory_.reset();
    return false;
}

}  // namespace loom
