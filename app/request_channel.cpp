#include "app/request_channel.h"

#include "app/program_setup.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace loom {

namespace {

#ifdef Q_OS_UNIX
bool privateFolder(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
#endif

// One client connection while its payload is gathered. Deletes itself (and
// its socket) when the connection ends.
class Connection : public QObject {
public:
    Connection(QLocalSocket* socket, const RequestChannel::Handler& handler, int idleMs, QObject* owner)
        : QObject(owner), socket_(socket), handler_(handler) {
        socket_->setParent(this);
        // Bounds what Qt buffers for a client that sends faster than we read.
        socket_->setReadBufferSize(64 * 1024);
        idle_.setSingleShot(true);
        idle_.setInterval(idleMs);
        connect(&idle_, &QTimer::timeout, this, [this] { drop(); });
        connect(socket_, &QLocalSocket::readyRead, this, [this] { gather(); });
        connect(socket_, &QLocalSocket::disconnected, this, [this] { ended(); });
        idle_.start();
        if (socket_->bytesAvailable() > 0) gather();
    }

private:
    enum class State { Gathering, Handed, Closed };

    void gather() {
        if (state_ != State::Gathering) {
            socket_->readAll();  // bytes after the payload carry nothing
            return;
        }
        idle_.start();
        while (state_ == State::Gathering && socket_->bytesAvailable() > 0) {
            const qint64 room = kMaxPayloadBytes + 1 - buffer_.size();
            const QByteArray chunk = socket_->read(room);
            if (chunk.isEmpty()) break;
            const int zero = chunk.indexOf('\0');
            if (zero >= 0) {
                buffer_.append(chunk.constData(), zero);
                hand();
                return;
            }
            buffer_.append(chunk);
            if (buffer_.size() > kMaxPayloadBytes) {
                refuse();
                return;
            }
        }
    }

    void ended() {
        if (state_ == State::Gathering) {
            // The stream's end closes the payload. A client that sent nothing
            // at all made no request.
            const QByteArray rest = socket_->readAll();
            const qint64 take = qMin<qint64>(rest.size(), kMaxPayloadBytes + 1 - buffer_.size());
            buffer_.append(rest.constData(), int(take));
            const int zero = buffer_.indexOf('\0');
            if (zero >= 0) buffer_.truncate(zero);
            if (buffer_.size() > kMaxPayloadBytes)
                refuse();
            else if (!buffer_.isEmpty())
                hand();
        }
        finish();
    }

    void finish() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        idle_.stop();
        deleteLater();
    }

    void hand() {
        state_ = State::Handed;
        idle_.stop();
        const QByteArray payload = std::move(buffer_);
        buffer_ = QByteArray();
        QPointer<QLocalSocket> socket(socket_);
        handler_(payload, [socket](const QString& line) { answer(socket, line); });
    }

    void refuse() {
        state_ = State::Handed;
        idle_.stop();
        buffer_ = QByteArray();
        const QString line = QStringLiteral("REJECTED request larger than %1 bytes").arg(kMaxPayloadBytes);
        logRequest(QStringLiteral("(payload above %1 bytes)").arg(kMaxPayloadBytes), line);
        answer(socket_, line);
    }

    void drop() {
        if (state_ != State::Gathering) return;
        // The timer may have run out while a long request held the loop up;
        // bytes that came in meanwhile still count. Reading may end the
        // payload or the connection on the spot.
        socket_->waitForReadyRead(0);
        if (state_ != State::Gathering) return;
        if (socket_->bytesAvailable() > 0) {
            gather();
            return;
        }
        finish();
        socket_->abort();
    }

    static void answer(const QPointer<QLocalSocket>& socket, const QString& line) {
        if (!socket || socket->state() != QLocalSocket::ConnectedState) return;
        socket->write(line.toUtf8() + '\n');
        socket->disconnectFromServer();  // after the line has been written
    }

    QLocalSocket* socket_;
    const RequestChannel::Handler& handler_;
    QTimer idle_;
    QByteArray buffer_;
    State state_ = State::Gathering;
};

}  // namespace

QString channelDirectory() {
#ifdef Q_OS_UNIX
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && privateFolder(runtime)) return runtime;
    const QString own = QDir::tempPath() + QStringLiteral("/loomsim-%1").arg(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (privateFolder(own)) return own;
    return QString();
#else
    return QDir::tempPath();
#endif
}

QString channelSocketPath(const QString& title) {
    const QString dir = channelDirectory();
    if (dir.isEmpty()) return QString();
    return dir + QLatin1Char('/') + title;
}

RequestChannel::RequestChannel(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
    bool ok = false;
    const int idle = qEnvironmentVariableIntValue("LOOMSIM_IDLE_MS", &ok);
    if (ok && idle > 0) idleMs_ = idle;
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] { acceptPending(); });
}

RequestChannel::~RequestChannel() { server_.close(); }

bool RequestChannel::listen(const QString& title, QString* error) {
    const QString path = channelSocketPath(title);
    if (path.isEmpty()) {
        if (error) *error = QStringLiteral("no private runtime folder for the request socket");
        return false;
    }
    {
        // A socket file left by a server that died is removed; one that still
        // answers belongs to a running server and is left alone.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            probe.abort();
            if (error) *error = QStringLiteral("another server answers on ") + path;
            return false;
        }
    }
    QLocalServer::removeServer(path);
    if (!server_.listen(path)) {
        if (error) *error = QStringLiteral("cannot listen on %1: %2").arg(path, server_.errorString());
        return false;
    }
    return true;
}

void RequestChannel::acceptPending() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) new Connection(socket, handler_, idleMs_, this);
}

}  // namespace loom
