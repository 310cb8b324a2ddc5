#pragma once
// The request channel on Unix desktops: a local socket named after the window
// title ("Sim" or "Sim_<company>") in a folder only the user can enter. A
// connection's bytes up to its first zero byte (or the end of its stream) are
// one payload; the server answers with one status line and closes.
//
// Bytes are gathered as they come, never by waiting on one client: a client
// that connects and sends nothing, or sends without end, holds up nobody. A
// connection idle for too long is dropped, and a payload above
// kMaxPayloadBytes is refused with a status line and never processed.
#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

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

class RequestChannel : public QObject {
    Q_OBJECT
public:
    // `reply` writes one status line back and closes the connection; it does
    // nothing once the client has gone. It may be kept and called later.
    using Reply = std::function<void(const QString& statusLine)>;
    using Handler = std::function<void(const QByteArray& payload, const Reply& reply)>;

    explicit RequestChannel(Handler handler, QObject* parent = nullptr);
    ~RequestChannel() override;

    // Starts listening for `title`. Fails when another server already answers
    // on that name or the socket cannot be made; `error` says why.
    bool listen(const QString& title, QString* error = nullptr);
    QString socketPath() const { return server_.fullServerName(); }

    // Milliseconds a connection may stay silent before it is dropped
    // (LOOMSIM_IDLE_MS overrides the default).
    int idleMs() const { return idleMs_; }

private:
    void acceptPending();

    QLocalServer server_;
    Handler handler_;
    int idleMs_ = kDefaultIdleMs;
};

}  // namespace loom
