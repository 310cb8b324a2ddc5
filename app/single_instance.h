#pragma once
// The single-instance token: a named shared memory segment "Loomcast Sim" of
// 512 bytes whose existence says that a server runs. Nothing is stored in it.
//
// On Unix Qt names a segment by a key file (ftok of its path), by default in
// the shared temporary folder, where another user could create that file
// first and so keep every server of ours from starting. The key file is
// therefore placed in the user's private runtime folder (as
// qipc_sharedmemory_<key>); without such a folder no token is taken.
//
// On Unix a segment outlives a process that dies without cleaning up, so the
// token is paired with a liveness check: every holder keeps an exclusive
// advisory lock (flock) on a file in the user's private runtime folder (the
// folder of the request socket; never a shared temporary folder, where
// another user could hold the lock or plant a link) for as long as it runs; the kernel drops that lock when the holder dies, however it dies.
// Whoever gets the lock knows that a segment still present is stale; it is
// attached and detached once, which removes it when nobody is attached, and
// the token is created again. A segment some live process is still attached
// to survives that and keeps the new start out.
#include <QSharedMemory>
#include <QString>

#include <memory>

namespace loom {

inline constexpr const char* kInstanceTokenKey = "Loomcast Sim";
inline constexpr int kInstanceTokenSize = 512;

class InstanceToken {
public:
    explicit InstanceToken(const QString& key = QString::fromLatin1(kInstanceTokenKey));
    ~InstanceToken();
    InstanceToken(const InstanceToken&) = delete;
    InstanceToken& operator=(const InstanceToken&) = delete;

    // Creates the token. False when another live instance holds it or it
    // cannot be created for any other reason; the caller then ends quietly.
    bool acquire();
    bool held() const { return held_; }
    // Why acquire() refused, in one line for the operator.
    const QString& refusal() const { return refusal_; }

private:
    std::unique_ptr<QSharedMemory> segment() const;
    bool createSegment();

    QString key_;
    QString nativeKey_;  // Unix: the key file's path
    std::unique_ptr<QSharedMemory> memory_;
    int lockFd_ = -1;
    QString lockPath_;
    QString refusal_;
    bool held_ = false;
};

}  // namespace loom
