#include "app/request_channel.h"

#include "app/program_setup.h"
#include "core/file_io.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace loom {

namespace {

#ifdef Q_OS_UNIX
bool socketAddress(const QString& path, sockaddr_un& addr) {
    const QByteArray name = QFile::encodeName(path);
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (name.size() >= int(sizeof addr.sun_path)) return false;
    std::memcpy(addr.sun_path, name.constData(), std::size_t(name.size()));
    return true;
}

// True when some process accepts connections on `path` right now.
bool someoneListens(const QString& path) {
    sockaddr_un addr;
    if (!socketAddress(path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // A full backlog (EAGAIN) still means a live listener.
    const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return live;
}

// Best effort, never blocking: a line for a connection we are about to drop.
void sendNow(int fd, const QByteArray& bytes) {
    [[maybe_unused]] const ssize_t n =
        ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
}
#endif

constexpr int kReadChunk = 64 * 1024;
// Reads per wake-up of one connection, so that one fast sender cannot keep
// the loop from the others.
constexpr int kReadsPerWake = 4;
// Connections taken per wake-up of the listener.
constexpr int kAcceptsPerWake = 64;
// Freed payload bytes after which the allocator is asked to give memory back.
constexpr qint64 kTrimAfterBytes = qint64(8) << 20;

}  // namespace

int connectionCapFor(std::uint64_t descriptorLimit) {
    // Renders open templates, patterns, output files and fonts; the process
    // keeps its own descriptors (Qt, the token, the listener).
    constexpr std::uint64_t reserve = 128;
    const std::uint64_t left = descriptorLimit > reserve ? descriptorLimit - reserve : 0;
    return int(std::clamp<std::uint64_t>(left / 2, 8, 100000));
}

struct RequestChannel::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    enum class State { Gathering, Handed, Writing } state = State::Gathering;
    QByteArray buffer;
    QByteArray out;
    qint64 written = 0;
    bool readEnded = false;
    QElapsedTimer since;      // connection start
    QElapsedTimer lastHeard;  // last byte received (or the start)
    int idleMs = kDefaultIdleMs;
    int payloadMs = 60000;
};

QString channelDirectory() {
#ifdef Q_OS_UNIX
    // The same private folder as the instance lock and the scratch files.
    return QFile::decodeName(QByteArray::fromStdString(privateRuntimeFolder()));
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
    if (ok && idle > 0) {
        limits_.idleMs = idle;
        idleFromEnv_ = true;
    }
    setLimits(limits_);
    connect(&sweepTimer_, &QTimer::timeout, this, [this] { sweep(); });
    acceptRetry_.setSingleShot(true);
    connect(&acceptRetry_, &QTimer::timeout, this, [this] {
        if (listenNotifier_) listenNotifier_->setEnabled(true);
    });
}

RequestChannel::~RequestChannel() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : connections_) ids.push_back(id);
    for (const std::uint64_t id : ids) release(id);
    closeListener();
#ifdef Q_OS_UNIX
    if (reserveFd_ >= 0) ::close(reserveFd_);
#endif
}

void RequestChannel::setLimits(const ChannelLimits& limits) {
    const int idle = limits_.idleMs;
    limits_ = limits;
    if (idleFromEnv_) limits_.idleMs = idle;
    limits_.idleMs = std::max(1, limits_.idleMs);
    limits_.payloadTimeoutMs = std::max(1, limits_.payloadTimeoutMs);
    limits_.heldBudgetBytes = std::max<qint64>(kMaxPayloadBytes + 1, limits_.heldBudgetBytes);
    maxConnections_ = limits_.maxConnections > 0 ? limits_.maxConnections : connectionCapFor(descriptorLimit());
    const int tick = std::clamp(std::min(limits_.idleMs, limits_.payloadTimeoutMs) / 8, 20, 250);
    sweepTimer_.setInterval(tick);
}

bool RequestChannel::listen(const QString& title, QString* error) {
    path_ = channelSocketPath(title);
    if (path_.isEmpty()) {
        if (error) *error = QStringLiteral("no private runtime folder for the request socket");
        return false;
    }
#ifdef Q_OS_UNIX
    if (someoneListens(path_)) {
        if (error) *error = QStringLiteral("another server answers on ") + path_;
        return false;
    }
    // Kept for the moment the descriptors run out: closing it makes room to
    // accept one connection and tell it that we are busy.
    if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!openListener(error)) return false;
    sweepTimer_.start();
    return true;
#else
    if (error) *error = QStringLiteral("the socket channel needs a Unix system");
    return false;
#endif
}

bool RequestChannel::openListener(QString* error) {
#ifdef Q_OS_UNIX
    closeListener();
    sockaddr_un addr;
    if (!socketAddress(path_, addr)) {
        if (error) *error = QStringLiteral("socket name too long: ") + path_;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot make a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A socket file left by a server that died is replaced; the caller has
    // made sure that no live server owns it.
    ::unlink(addr.sun_path);
    // Only the user may connect: the folder is closed to others already, and
    // the socket file itself is made owner-only before anyone can reach it.
    const mode_t previous = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int e = bound != 0 ? bindErrno : errno;
        ::close(fd);
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(e)));
        return false;
    }
    struct stat st {};
    listenInode_ = ::stat(addr.sun_path, &st) == 0 ? std::uint64_t(st.st_ino) : 0;
    listenFd_ = fd;
    listenNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listenNotifier_.get(), &QSocketNotifier::activated, this, [this] { acceptPending(); });
    return true;
#else
    (void)error;
    return false;
#endif
}

void RequestChannel::closeListener() {
#ifdef Q_OS_UNIX
    if (listenNotifier_) {
        listenNotifier_->setEnabled(false);
        listenNotifier_.release()->deleteLater();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        // Remove our socket file, never one that a later server made.
        struct stat st {};
        const QByteArray name = QFile::encodeName(path_);
        if (::stat(name.constData(), &st) == 0 && std::uint64_t(st.st_ino) == listenInode_) ::unlink(name.constData());
    }
#endif
}

void RequestChannel::stopListening() {
    closeListener();
    path_.clear();
}

bool RequestChannel::answering() const {
    for (const auto& [id, c] : connections_)
        if (c->state == Connection::State::Writing) return true;
    return false;
}

void RequestChannel::acceptPending() {
#ifdef Q_OS_UNIX
    for (int i = 0; i < kAcceptsPerWake && listenFd_ >= 0; ++i) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for the moment: take the waiting client
                // with the reserve, tell it, and let the listener rest a
                // little instead of waking us for the same client again.
                if (reserveFd_ >= 0) {
                    ::close(reserveFd_);
                    reserveFd_ = -1;
                    const int spare = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (spare >= 0) {
                        sendNow(spare, "REJECTED busy: too many connections\n");
                        ::close(spare);
                    }
                    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
                listenNotifier_->setEnabled(false);
                acceptRetry_.start(100);
                return;
            }
            // Anything else means the listening socket itself is broken.
            QString why;
            if (!openListener(&why)) logRequest(QStringLiteral("(listener)"), why);
            return;
        }
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0)) {
            // The folder keeps others out; a peer of another user got in
            // through a link or a mode change and is not served.
            ::close(fd);
            continue;
        }
        if (int(connections_.size()) >= maxConnections_) {
            sendNow(fd, "REJECTED busy: too many connections\n");
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->fd = fd;
        c->since.start();
        c->lastHeard.start();
        c->idleMs = limits_.idleMs;
        c->payloadMs = limits_.payloadTimeoutMs;
        c->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        const std::uint64_t id = c->id;
        connect(c->readNotifier, &QSocketNotifier::activated, this, [this, id] { readFrom(id); });
        connections_.emplace(id, std::move(c));
    }
#endif
}

void RequestChannel::readFrom(std::uint64_t id) {
#ifdef Q_OS_UNIX
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    char chunk[kReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // The client is gone. A handed request still runs; its answer
            // will find nobody.
            if (c.state == Connection::State::Handed) {
                c.readEnded = true;
                c.readNotifier->setEnabled(false);
                return;
            }
            release(id);
            return;
        }
        if (n == 0) {
            c.readEnded = true;
            c.readNotifier->setEnabled(false);
            if (c.state != Connection::State::Gathering) return;
            // The end of the stream ends the payload; the answer goes back on
            // the half-closed connection. A client that sent nothing at all
            // made no request.
            if (c.buffer.isEmpty())
                release(id);
            else
                hand(c);
            return;
        }
        if (c.state != Connection::State::Gathering) continue;  // bytes after the payload carry nothing
        c.lastHeard.restart();
        const char* zero = static_cast<const char*>(std::memchr(chunk, 0, std::size_t(n)));
        const qint64 take = zero ? qint64(zero - chunk) : qint64(n);
        if (c.buffer.size() + take > kMaxPayloadBytes) {
            refuse(c, QStringLiteral("REJECTED request larger than %1 bytes").arg(kMaxPayloadBytes));
            return;
        }
        if (heldBytes_ + take > limits_.heldBudgetBytes) {
            refuse(c, QStringLiteral("REJECTED busy: unfinished requests hold %1 MiB, the most the server keeps")
                          .arg(limits_.heldBudgetBytes >> 20));
            return;
        }
        c.buffer.append(chunk, int(take));
        heldBytes_ += take;
        if (zero) {
            hand(c);
            return;
        }
    }
#else
    (void)id;
#endif
}

void RequestChannel::releaseBuffer(Connection& c) {
    const qint64 size = c.buffer.size();
    heldBytes_ -= size;
    freedSinceTrim_ += c.buffer.capacity();
    c.buffer = QByteArray();
#ifdef __GLIBC__
    // Many half-sent payloads leave the heap grown; give it back once they go.
    if (freedSinceTrim_ >= kTrimAfterBytes) {
        freedSinceTrim_ = 0;
        malloc_trim(0);
    }
#endif
}

void RequestChannel::hand(Connection& c) {
    c.state = Connection::State::Handed;
    const QByteArray payload = c.buffer;
    releaseBuffer(c);
    const std::uint64_t id = c.id;
    QPointer<RequestChannel> self(this);
    handler_(payload, [self, id](const QString& line) {
        if (self) self->answer(id, line);
    });
}

void RequestChannel::refuse(Connection& c, const QString& line) {
    releaseBuffer(c);
    logRequest(QStringLiteral("(unfinished payload)"), line);
    answer(c.id, line);
}

void RequestChannel::answer(std::uint64_t id, const QString& line) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if (c.state == Connection::State::Writing) return;  // one line per connection
    c.state = Connection::State::Writing;
    c.out = line.toUtf8() + '\n';
    c.written = 0;
    // The answer may wait on a client that reads slowly, but not forever.
    c.lastHeard.restart();
    writeTo(id);
}

void RequestChannel::writeTo(std::uint64_t id) {
#ifdef Q_OS_UNIX
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    while (c.written < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.constData() + c.written, std::size_t(c.out.size() - c.written),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!c.writeNotifier) {
                    c.writeNotifier = new QSocketNotifier(c.fd, QSocketNotifier::Write, this);
                    connect(c.writeNotifier, &QSocketNotifier::activated, this, [this, id] { writeTo(id); });
                }
                c.writeNotifier->setEnabled(true);
                return;
            }
            break;  // the client is gone
        }
        c.written += n;
    }
    release(id);
#else
    (void)id;
#endif
}

void RequestChannel::release(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    if (c->state == Connection::State::Gathering) releaseBuffer(*c);
    // Notifiers may be the very senders of the signal being handled.
    for (QSocketNotifier* n : {c->readNotifier, c->writeNotifier}) {
        if (!n) continue;
        n->setEnabled(false);
        n->deleteLater();
    }
#ifdef Q_OS_UNIX
    if (c->fd >= 0) ::close(c->fd);
#endif
}

void RequestChannel::sweep() {
    std::vector<std::uint64_t> idle;
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : connections_) {
        if (c->state == Connection::State::Handed) continue;  // waiting for its render: no limit here
        if (c->state == Connection::State::Gathering && c->since.elapsed() >= c->payloadMs)
            late.push_back(id);
        else if (c->lastHeard.elapsed() >= c->idleMs)
            idle.push_back(id);
    }
    // Bytes that came in while the loop was busy elsewhere still count: read
    // them before judging a connection silent.
    for (const std::uint64_t id : idle) {
        readFrom(id);
        auto it = connections_.find(id);
        if (it != connections_.end() && it->second->state != Connection::State::Handed &&
            it->second->lastHeard.elapsed() >= it->second->idleMs)
            release(id);
    }
    for (const std::uint64_t id : late) {
        auto it = connections_.find(id);
        if (it == connections_.end() || it->second->state != Connection::State::Gathering) continue;
        refuse(*it->second,
               QStringLiteral("REJECTED request not complete within %1 s").arg((it->second->payloadMs + 999) / 1000));
    }

#ifdef Q_OS_UNIX
    // Once a second: is our socket file still there? Someone may have
    // removed it, or the listener may have failed; listen again then.
    if (++sweepTicks_ * sweepTimer_.interval() >= 1000) {
        sweepTicks_ = 0;
        if (path_.isEmpty()) return;
        struct stat st {};
        const bool ours = listenFd_ >= 0 && ::stat(QFile::encodeName(path_).constData(), &st) == 0 &&
                          S_ISSOCK(st.st_mode) && std::uint64_t(st.st_ino) == listenInode_;
        if (!ours && !someoneListens(path_)) {
            QString why;
            if (!openListener(&why)) logRequest(QStringLiteral("(listener)"), why);
        }
    }
#endif
}

}  // namespace loom
