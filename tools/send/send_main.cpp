// loomsim-send [--company NAME] WORD...
//
// Sends one request to the running server: the words joined by single
// spaces, with a terminating zero byte. Prints the server's status line.
// Exit status: 0 for OK, 3 for OK with the picture written unscaled
// ("OK <file> (unscaled: ...)"), 1 for REJECTED, 2 when no server answers.
//
// "No server" means only that nothing listens on the socket. A server that
// is busy still accepts at once and answers when the request is done (or at
// once with "REJECTED busy: ..."), so once connected the sender waits for
// the line for as long as the server keeps the connection open. Should the
// server's accept queue be full, connecting is retried for a minute.
#include "app/request_channel.h"
#include "app/sim_settings.h"
#include "core/program_info.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: loomsim-send [--company NAME] [--] WORD...\n"
    "Sends one request (the words joined by spaces) to the running server and prints\n"
    "its status line. Exit status: 0 OK, 3 OK but unscaled, 1 REJECTED, 2 no server.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

constexpr auto kBusyConnectLimit = std::chrono::seconds(60);

// A connected socket, or -1 with `noServer` telling whether nothing listens.
int connectTo(const QString& path, bool& noServer) {
    noServer = false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (name.size() >= int(sizeof addr.sun_path)) {
        noServer = true;
        return -1;
    }
    std::memcpy(addr.sun_path, name.constData(), std::size_t(name.size()));
    const auto giveUp = std::chrono::steady_clock::now() + kBusyConnectLimit;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // Blocking from here on: the answer takes as long as the render.
            ::fcntl(fd, F_SETFL, 0);
            return fd;
        }
        const int e = errno;
        ::close(fd);
        if (e != EAGAIN && e != EINTR) {
            noServer = e == ENOENT || e == ECONNREFUSED || e == ENOTDIR;
            return -1;
        }
        // A live server whose accept queue is full right now.
        if (std::chrono::steady_clock::now() >= giveUp) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Only before the request's words: those may be anything.
    if (const auto code = loom::answerInfoRequest(argc, argv, "loomsim-send", kUsage, true)) return *code;
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    QString company;
    QStringList words;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--company") == 0) {
            if (i + 1 >= argc) return usage();
            company = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    if (words.isEmpty()) return usage();

    const QString path = loom::channelSocketPath(loom::windowTitle(company));
    if (path.isEmpty()) {
        std::fprintf(stderr, "loomsim-send: no private runtime folder to find the server in\n");
        return 2;
    }
    bool noServer = false;
    const int fd = connectTo(path, noServer);
    if (fd < 0) {
        if (noServer)
            std::fprintf(stderr, "loomsim-send: no server answers on %s\n", path.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "loomsim-send: cannot connect to the server on %s: %s\n",
                         path.toLocal8Bit().constData(), std::strerror(errno));
        return 2;
    }
    QByteArray payload = words.join(QLatin1Char(' ')).toUtf8();
    payload.append('\0');
    qint64 sent = 0;
    while (sent < payload.size()) {
        const ssize_t n = ::send(fd, payload.constData() + sent, std::size_t(payload.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A server that refused the request early may have stopped reading;
        // its answer is still there to read.
        if (n <= 0) break;
        sent += n;
    }

    QByteArray answer;
    char buffer[4096];
    while (!answer.contains('\n') && answer.size() <= 64 * 1024) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, int(n));
    }
    ::close(fd);
    const int end = answer.indexOf('\n');
    const QByteArray line = end >= 0 ? answer.left(end) : QByteArray();
    if (line.isEmpty()) {
        std::fprintf(stderr, "loomsim-send: the server closed the connection without an answer\n");
        return 2;
    }
    std::printf("%s\n", line.constData());
    if (line.startsWith("OK")) return line.contains(" (unscaled: ") && line.endsWith(')') ? 3 : 0;
    if (line.startsWith("REJECTED")) return 1;
    return 2;
}
