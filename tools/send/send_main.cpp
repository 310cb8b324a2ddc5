// loomsim-send [--company NAME] WORD...
//
// Sends one request to the running server: the words joined by single
// spaces, with a terminating zero byte. Prints the server's status line.
// Exit status: 0 for OK, 3 for OK with the picture written unscaled
// ("OK <file> (unscaled: ...)"), 1 for REJECTED, 2 when no server answers.
#include "app/request_channel.h"
#include "app/sim_settings.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

int usage() {
    std::fprintf(stderr, "usage: loomsim-send [--company NAME] WORD...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    if (words.isEmpty()) return usage();

    const QString path = loom::channelSocketPath(loom::windowTitle(company));
    QLocalSocket socket;
    if (path.isEmpty()) {
        std::fprintf(stderr, "loomsim-send: no private runtime folder to find the server in\n");
        return 2;
    }
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "loomsim-send: no server answers on %s\n", path.toLocal8Bit().constData());
        return 2;
    }
    QByteArray payload = words.join(QLatin1Char(' ')).toUtf8();
    payload.append('\0');
    socket.write(payload);
    while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState) socket.waitForBytesWritten(1000);

    // Processing takes as long as the render does; wait for as long as the
    // server keeps the connection open.
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(1000)) {
            if (socket.state() != QLocalSocket::ConnectedState) break;
            continue;
        }
        answer += socket.read(4096);
        if (answer.size() > 64 * 1024) break;
    }
    answer += socket.readAll().left(64 * 1024);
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
