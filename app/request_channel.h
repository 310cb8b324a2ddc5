#pragma once
// The request channel on Unix desktops: a local stream socket named after the
// window title ("Sim" or "Sim_<company>") in a folder only the user can enter.
// A connection's bytes up to its first zero byte (or the end of its stream,
// when the client shuts down its sending side) are one payload; the server
// answers with one status line and closes. A client that half-closed still
// gets its line.
//
// The channel runs on the GUI thread and never waits on a client: bytes are
// gathered as they come, renders run elsewhere, and the channel keeps
// accepting and reading while they do. Its bounds:
// - a connection silent for idleMs is dropped; one whose payload is not
//   complete within payloadTimeoutMs is refused with a status line;
// - a payload above kMaxPayloadBytes is refused and never processed;
// - the payload bytes held for all connections together stay within a
//   budget; data beyond it is refused ("busy: ...");
// - at most maxConnections are open at once; the next one is accepted,
//   told "REJECTED busy: too many connections" and closed, so that the
//   process never runs out of descriptors;
// - when the listening socket fails or its file is removed, the channel
//   listens again.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class QSocketNotifier;

namespace loom {

inline constexpr qint64 kMaxPayloadBytes = qint64(1) << 20;
inline constexpr int kDefaultIdleMs = 30000;

// The per-user folder that holds the channel's socket: $XDG_RUNTIME_DIR when
// it is a folder of ours closed to others, else <temp>/loomsim-<uid>, made on
// first use with owner-only access. Empty when no such folder can be had (a
// folder of that name that is not ours, or open to others, is never used).
QString channelDirectory();

// Where the server of this title listens; empty when channelDirectory() is.
QString channelSocketPath(const QString& title);

struct ChannelLimits {
    int idleMs = kDefaultIdleMs;
    int payloadTimeoutMs = 60000;
    qint64 heldBudgetBytes = qint64(64) << 20;
    // 0: derived from the process's descriptor limit (connectionCapFor).
    int maxConnections = 0;
};

// Live connections allowed under a descriptor limit: half of what is left
// after a reserve for the renders' own files, at least 8.
int connectionCapFor(std::uint64_t descriptorLimit);

class RequestChannel : public QObject {
    Q_OBJECT
public:
    // `reply` writes one status line back and closes the connection; it does
    // nothing once the client has gone. It may be kept and called later, on
    // the channel's thread only.
    using Reply = std::function<void(const QString& statusLine)>;
    using Handler = std::function<void(const QByteArray& payload, const Reply& reply)>;

    // Reads LOOMSIM_IDLE_MS (milliseconds) as the idle limit when set.
    explicit RequestChannel(Handler handler, QObject* parent = nullptr);
    ~RequestChannel() override;

    // Applied to connections accepted from now on (and the held budget at
    // once). The idle limit from LOOMSIM_IDLE_MS wins over limits.idleMs.
    void setLimits(const ChannelLimits& limits);

    // Starts listening for `title`. Fails when another server already answers
    // on that name or the socket cannot be made; `error` says why.
    bool listen(const QString& title, QString* error = nullptr);
    // Stops accepting; connections already open are still answered.
    void stopListening();

    int idleMs() const { return limits_.idleMs; }
    int maxConnections() const { return maxConnections_; }
    // True while some status line is still on its way out.
    bool answering() const;

private:
    struct Connection;

    bool openListener(QString* error);
    void closeListener();
    void acceptPending();
    void readFrom(std::uint64_t id);
    void writeTo(std::uint64_t id);
    void hand(Connection& c);
    void answer(std::uint64_t id, const QString& line);
    void refuse(Connection& c, const QString& line);
    void release(std::uint64_t id);
    void releaseBuffer(Connection& c);
    void sweep();

    Handler handler_;
    ChannelLimits limits_;
    bool idleFromEnv_ = false;
    int maxConnections_ = 64;
    QString path_;
    int listenFd_ = -1;
    std::uint64_t listenInode_ = 0;
    int reserveFd_ = -1;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    QTimer sweepTimer_;
    QTimer acceptRetry_;
    int sweepTicks_ = 0;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    qint64 heldBytes_ = 0;
    qint64 freedSinceTrim_ = 0;
};

}  // namespace loom
