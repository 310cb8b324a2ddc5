// The server under load and under hostile clients: it keeps accepting while
// it renders, answers every sender, cuts off clients that hold it up, lives
// through running out of descriptors and memory, keeps deadlines, stops
// gracefully, and gives the same bytes at every worker and thread count.
#include "tests/app/server_fixture.h"

#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace loomtest;
using Clock = std::chrono::steady_clock;

// A client on a plain Unix socket, as any program may write one: it can stop
// halfway, shut down its sending side, or never read.
class RawClient {
public:
    explicit RawClient(const QString& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(socketPath);
        std::memcpy(addr.sun_path, name.constData(), std::size_t(std::min<int>(name.size(), sizeof addr.sun_path - 1)));
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const QByteArray& bytes) {
        qint64 done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += n;
        }
        return fd_ >= 0;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Everything the server sends until it closes, or what came within
    // `timeoutMs`.
    QByteArray answer(int timeoutMs = 120000) {
        QByteArray got;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, int(n));
        }
        return got;
    }
    // True when the server has said something (or closed) by now.
    bool hasSpoken() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

QByteArray request(const QString& text) { return text.toUtf8() + '\0'; }

class ServerLimits : public ServerFixture {
protected:
    // A template that takes a good second to render on one thread.
    void makeBigTemplate(double scale = 1.0) { writeFile(path("tpl/big.dzt"), loom::dzt::buildReferenceScene(scale)); }

    QString socket(const QString& title = "Sim") const { return path("run/") + title; }

    QProcess* serve(const QByteArray& extraIni, const QString& threads = "2", rlim_t descriptors = 0,
                    rlim_t addressSpace = 0) {
        writeIni("sim.ini", "sim", "zoom", "", extraIni);
        QProcessEnvironment e = env;
        e.insert("LOOMSIM_THREADS", threads);
        QProcess* server = startServer(e, descriptors, addressSpace);
        EXPECT_TRUE(answering("Sim", server)) << server->readAllStandardError().toStdString();
        return server;
    }
};

TEST_F(ServerLimits, AClientThatShutsDownItsSideStillGetsItsLine) {
    makeTemplates();
    QProcess* server = serve("");
    struct Case {
        QByteArray bytes;
        QString line;
    };
    const std::vector<Case> cases = {
        {"501 0 room.dzt", "OK " + path("sim/501.jpg")},
        {"502 2 room.dzt", "REJECTED mode 2 is neither 0 nor 1"},
        {QByteArray("503 0 room.dzt\0trailing", 23), "OK " + path("sim/503.jpg")},
    };
    for (const Case& c : cases) {
        RawClient client(socket());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        client.shutdownWrite();
        EXPECT_EQ(QString::fromUtf8(client.answer()), c.line + "\n") << c.bytes.constData();
    }
    EXPECT_EQ(QImage(path("sim/501.jpg")).size(), QSize(80, 60));
    stop(server);
}

TEST_F(ServerLimits, ABusyServerAcceptsEverySenderAndRefusesBeyondItsQueue) {
    makeTemplates();
    // Each render is held, so that the first still runs while the queue
    // fills, on any machine.
    env.insert("LOOMSIM_STAGE_PAUSE", "rendering:3000");
    QProcess* server = serve("[Server]\nWorkers=1\nMaxQueue=3\n", "1");

    // One render runs, three wait: the queue is full.
    std::vector<std::unique_ptr<RawClient>> renders;
    for (int i = 0; i < 4; ++i) {
        renders.push_back(std::make_unique<RawClient>(socket()));
        ASSERT_TRUE(renders.back()->connected());
        ASSERT_TRUE(renders.back()->send(request(QString("%1 0 room.dzt a.png;0;0;0").arg(600 + i))));
        QThread::msleep(30);
    }
    RawClient refused(socket());
    ASSERT_TRUE(refused.send(request("610 0 room.dzt")));
    EXPECT_EQ(refused.answer(), "REJECTED busy: 3 requests waiting\n");
    EXPECT_FALSE(renders.front()->hasSpoken()) << "the refusal came while the first render still ran";

    // Many senders at once while the renders run: each hears a line from
    // the live server, none is told that there is no server.
    std::vector<std::unique_ptr<QProcess>> senders;
    for (int i = 0; i < 60; ++i) senders.push_back(startSend({QString::number(700 + i), "2", "room.dzt"}));
    int busy = 0;
    for (auto& s : senders) {
        const Sent sent = finish(*s);
        EXPECT_EQ(sent.exitCode, 1) << sent.line.toStdString();
        if (sent.line.startsWith("REJECTED busy: "))
            ++busy;
        else
            EXPECT_EQ(sent.line, "REJECTED mode 2 is neither 0 nor 1");
    }
    EXPECT_GT(busy, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(QString::fromUtf8(renders[std::size_t(i)]->answer()),
                  QString("OK %1\n").arg(path(QString("sim/%1.jpg").arg(600 + i))));
    stop(server);
}

TEST_F(ServerLimits, TricklingAndHoardingClientsAreCutOff) {
    makeTemplates();
    env.insert("LOOMSIM_IDLE_MS", "500");
    QProcess* server = serve("[Server]\nPayloadTimeoutSeconds=2\nPayloadBudgetMB=2\n");

    // A byte well within the idle limit each time, but the payload never
    // ends: the whole-payload limit cuts it off.
    RawClient trickle(socket());
    ASSERT_TRUE(trickle.connected());
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::seconds(10) && !trickle.hasSpoken()) {
        trickle.send("1");
        QThread::msleep(100);
    }
    EXPECT_EQ(trickle.answer(5000), "REJECTED request not complete within 2 s\n");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

    // Two clients hold 1.8 MiB of unfinished payload between them; a third
    // one's data would pass the 2 MiB budget.
    const QByteArray part(900 * 1024, '7');
    RawClient first(socket()), second(socket()), third(socket());
    ASSERT_TRUE(first.send(part));
    QThread::msleep(100);
    ASSERT_TRUE(second.send(part));
    QThread::msleep(100);
    third.send(part);
    EXPECT_EQ(third.answer(10000), "REJECTED busy: unfinished requests hold 2 MiB, the most the server keeps\n");
    // The others are still served.
    ASSERT_TRUE(first.send(QByteArray(" 0 room.dzt", 11) + '\0'));
    EXPECT_TRUE(first.answer(20000).startsWith("REJECTED output name \"777"));
    stop(server);
}

TEST_F(ServerLimits, RunningOutOfDescriptorsNeverMakesTheServerDeaf) {
    makeTemplates();
    // 256 descriptors: the server keeps at most (256 - 128) / 2 = 64 clients.
    QProcess* server = serve("", "2", 256);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 150; ++i) {
        silent.push_back(std::make_unique<RawClient>(socket()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    QThread::msleep(1000);
    int refused = 0;
    for (auto& c : silent)
        if (c->answer(50) == "REJECTED busy: too many connections\n") ++refused;
    EXPECT_EQ(refused, 150 - 64);
    const Sent whileFull = send({"1", "0", "room.dzt"});
    EXPECT_EQ(whileFull.exitCode, 1);
    EXPECT_EQ(whileFull.line, "REJECTED busy: too many connections");

    silent.clear();
    QThread::msleep(200);
    EXPECT_EQ(send({"2", "0", "room.dzt"}).line, "OK " + path("sim/2.jpg"));

    // Someone removes the socket file: the server listens again.
    ASSERT_TRUE(QFile::remove(socket()));
    for (int i = 0; i < 100 && !QFile::exists(socket()); ++i) QThread::msleep(50);
    EXPECT_EQ(send({"3", "0", "room.dzt"}).line, "OK " + path("sim/3.jpg"));
    stop(server);
}

TEST_F(ServerLimits, ARequestPastItsDeadlineIsAbandonedAndWritesNothing) {
    makeTemplates();
    // Held on entering each stage in turn for twice the deadline: late
    // however fast the machine renders, and in the stage it was held in. The
    // deadline leaves the stages before it ample time on a slow (sanitizer)
    // build. The request that finds no template never reaches a held stage,
    // and stands for the server serving on.
    struct Case {
        const char* stage;
        QString line;
    };
    const std::vector<Case> cases = {
        {"loading the template", "REJECTED timed out after 3 s while loading the template"},
        {"applying pattern item 2", "REJECTED timed out after 3 s while applying pattern item 2"},
        {"rendering", "REJECTED timed out after 3 s while rendering"},
        {"saving the picture", "REJECTED timed out after 3 s while saving the picture"},
    };
    for (const Case& c : cases) {
        env.insert("LOOMSIM_STAGE_PAUSE", QString("%1:6000").arg(c.stage));
        QProcess* server = serve("[Server]\nRequestTimeoutSeconds=3\n", "1");
        const Sent late = send({"40", "0", "room.dzt", "a.png;0;0;0", "a.png;0;1;0"});
        EXPECT_EQ(late.line.toStdString(), c.line.toStdString());
        EXPECT_EQ(late.exitCode, 1);
        EXPECT_FALSE(QFile::exists(path("sim/40.jpg"))) << c.stage;
        EXPECT_EQ(send({"41", "0", "gone.dzt"}).line, "REJECTED template not found: " + path("tpl/gone.dzt"))
            << "the next request is served as usual";
        stop(server);
    }
    env.remove("LOOMSIM_STAGE_PAUSE");
    // Not held: the same request renders within the deadline.
    QProcess* server = serve("[Server]\nRequestTimeoutSeconds=60\n", "1");
    EXPECT_EQ(send({"42", "0", "room.dzt", "a.png;0;0;0", "a.png;0;1;0"}).line, "OK " + path("sim/42.jpg"));
    stop(server);
}

TEST_F(ServerLimits, TheServerRunsWithLargePagesWhenAskedAndTheKernelGivesThemOnRequest) {
    QFile thp("/sys/kernel/mm/transparent_hugepage/enabled");
    const QByteArray mode = thp.open(QIODevice::ReadOnly) ? thp.readAll() : QByteArray();
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator does not read the C library's tunables";
    if (!mode.contains("[madvise]"))
        GTEST_SKIP() << "this kernel's huge-page mode is not madvise: " << mode.trimmed().constData();
    makeTemplates();
    auto tunables = [&](QProcess* server) {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(server->processId()));
        if (!environ.open(QIODevice::ReadOnly)) return QByteArray("(unreadable)");
        for (const QByteArray& entry : environ.readAll().split('\0'))
            if (entry.startsWith("GLIBC_TUNABLES=")) return entry.mid(15);
        return QByteArray();
    };
    // Off by default.
    QProcess* server = serve("");
    EXPECT_EQ(tunables(server), "");
    stop(server);
    // Asked for: the same process started itself again with the tunable added.
    env.insert("LOOMSIM_HUGE_PAGES", "1");
    server = serve("");
    EXPECT_EQ(tunables(server), "glibc.malloc.hugetlb=1");
    EXPECT_EQ(send({"60", "0", "room.dzt"}).line, "OK " + path("sim/60.jpg"));
    stop(server);
    // Named by the operator: left alone.
    env.insert("GLIBC_TUNABLES", "glibc.malloc.hugetlb=0");
    server = serve("");
    EXPECT_EQ(tunables(server), "glibc.malloc.hugetlb=0");
    stop(server);
    env.remove("LOOMSIM_HUGE_PAGES");
}

TEST_F(ServerLimits, ARequestTooBigForTheMemoryLimitIsRefused) {
    makeTemplates();
    QProcess* server = serve("[Limits]\nMemoryMB=1\n");
    const Sent big = send({"50", "0", "room.dzt"});
    EXPECT_TRUE(
        QRegularExpression("^REJECTED request needs about \\d+ MB of working memory, more than the 1 MB allowed "
                           "\\(\\[Limits\\] MemoryMB\\)$")
            .match(big.line)
            .hasMatch())
        << big.line.toStdString();
    EXPECT_FALSE(QFile::exists(path("sim/50.jpg")));
    EXPECT_EQ(send({"51", "0", "gone.dzt"}).line, "REJECTED template not found: " + path("tpl/gone.dzt"));
    stop(server);
}

TEST_F(ServerLimits, SigtermFinishesTheRunningRequestAndRefusesTheWaiting) {
    makeTemplates();
    // The first request is held while rendering, so that it still runs, and
    // the others still wait, when the stop arrives, on any machine.
    env.insert("LOOMSIM_STAGE_PAUSE", "rendering:3000");
    QProcess* server = serve("[Server]\nWorkers=1\n", "1");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(socket()));
        ASSERT_TRUE(clients.back()->send(request(QString("%1 0 room.dzt a.png;0;0;0").arg(60 + i))));
        QThread::msleep(30);
    }
    QThread::msleep(200);
    ::kill(pid_t(server->processId()), SIGTERM);
    EXPECT_EQ(QString::fromUtf8(clients[0]->answer()), "OK " + path("sim/60.jpg") + "\n");
    EXPECT_EQ(clients[1]->answer(), "REJECTED busy: shutting down\n");
    EXPECT_EQ(clients[2]->answer(), "REJECTED busy: shutting down\n");
    ASSERT_TRUE(server->waitForFinished(30000));
    EXPECT_EQ(server->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server->exitCode(), 0);
    EXPECT_FALSE(QFile::exists(path("sim/61.jpg")));
    EXPECT_FALSE(QFile::exists(socket())) << "the socket file goes with the server";
}

TEST_F(ServerLimits, FilesAndLinesAreTheSameAtEveryWorkerAndThreadCount) {
    makeTemplates();
    QImage other(24, 24, QImage::Format_RGB32);
    other.fill(QColor(200, 60, 30));
    ASSERT_TRUE(other.save(path("pat/b.png"), "PNG"));
    // Drop shadows and vector drawing (paths, texts) run on workers too.
    writeFile(path("tpl/shadow.dzt"), loom::dzt::buildShadowScene(0.1));
    writeFile(path("tpl/vector.dzt"), loom::dzt::buildVectorScene(0.1));
    // Two requests for output 9 (the later one's file must remain), a
    // rejected one between, both modes.
    const QStringList requests = {
        "1 0 room.dzt a.png;0;0;0",
        "2 1 room.dzt b.png;0;1;0,1",
        "9 0 room.dzt a.png;0;0;0",
        "3 0 room.dzt a.png;0;2;0 b.png;0;3;1",
        "4 0 broken.dzt",
        "9 0 room.dzt b.png;0;0;0 b.png;0;1;0",
        "5 1 room.dzt",
        "6 0 room.dzt b.png;160;0;0,1",
        "9 1 room.dzt a.png;0;1;0",
        "7 0 room.dzt a.png;0;9;0",
        "11 0 shadow.dzt",
        "12 0 vector.dzt",
        "13 1 shadow.dzt",
        "14 1 vector.dzt",
    };
    struct Run {
        QStringList lines;
        std::map<QString, QByteArray> files;
    };
    const auto run = [&](const QByteArray& ini, const QString& threads) {
        QProcess* server = serve(ini, threads);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (const QString& r : requests) {
            clients.push_back(std::make_unique<RawClient>(socket()));
            EXPECT_TRUE(clients.back()->send(request(r)));
            QThread::msleep(20);  // arrival order is the order of sending
        }
        Run out;
        for (auto& c : clients) out.lines << QString::fromUtf8(c->answer()).trimmed();
        stop(server);
        for (const char* folder : {"sim", "zoom"}) {
            QDir d(path(folder));
            for (const QString& f : d.entryList(QDir::Files)) {
                out.files[QString(folder) + "/" + f] = readAll(d.filePath(f));
                QFile::remove(d.filePath(f));
            }
        }
        return out;
    };
    const Run serial = run("[Server]\nWorkers=1\n", "1");
    ASSERT_EQ(serial.lines.size(), requests.size());
    EXPECT_EQ(serial.lines[0], "OK " + path("sim/1.jpg"));
    EXPECT_EQ(serial.lines[4], "REJECTED template load failed: truncated at byte 14 while reading header");
    EXPECT_EQ(serial.files.size(), 11u);
    for (const auto& [workers, threads] : std::vector<std::pair<int, QString>>{{4, "3"}, {3, "1"}, {2, "8"}}) {
        const Run parallel = run(QString("[Server]\nWorkers=%1\n").arg(workers).toUtf8(), threads);
        EXPECT_EQ(parallel.lines, serial.lines) << workers << " workers, " << threads.toStdString() << " threads";
        QStringList differ;
        for (const auto& [name, bytes] : serial.files)
            if (!parallel.files.count(name) || parallel.files.at(name) != bytes) differ << name;
        EXPECT_TRUE(differ.isEmpty() && parallel.files.size() == serial.files.size())
            << workers << " workers, " << threads.toStdString() << " threads: " << differ.join(' ').toStdString();
    }
}

TEST_F(ServerLimits, RunningShortOfMemoryEndsInAStatusLineAndTheServerGoesOn) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer's shadow memory do not mix";
    makeTemplates();
    makeBigTemplate();
    env.insert("MALLOC_ARENA_MAX", "2");
    const QByteArray ini = "[Server]\nWorkers=1\n";

    // What the idle server takes after one small request: its threads (four
    // for the parallel loops) and libraries. Memory beyond that decides how
    // far the big request gets.
    rlim_t base = 0;
    {
        QProcess* server = serve(ini, "4");
        EXPECT_EQ(send({"1", "0", "room.dzt"}).exitCode, 0);
        QFile status(QString("/proc/%1/status").arg(server->processId()));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                base = rlim_t(line.mid(7).trimmed().split(' ').front().toULongLong()) * 1024;
        stop(server);
    }
    ASSERT_GT(base, rlim_t(0));

    // From too little memory to load the template up to enough for the
    // whole request. Allocations fail wherever they fail (in the reader, in
    // Qt's picture conversions, in threaded loops); the answer is always a
    // line and the server serves the next request. Both faults this once
    // found ended the process or hung it: the loop runtime creating threads
    // mid-request, and Qt waiting on a pool thread that never started.
    QStringList lines;
    for (int extraMB = 20; extraMB <= 900; extraMB += 20) {
        QProcess* server = serve(ini, "4", 0, base + rlim_t(extraMB) * 1024 * 1024);
        const Sent big =
            send({"70", "0", "big.dzt", "a.png;0;0;0,1", "a.png;0;1;0,1", "a.png;0;2;0,1", "a.png;0;3;0,1"});
        lines << QString("%1 MB: %2").arg(extraMB).arg(big.line);
        EXPECT_TRUE(big.line.startsWith("OK ") || big.line.startsWith("REJECTED "))
            << extraMB << " MB: " << big.line.toStdString();
        EXPECT_EQ(send({"71", "0", "room.dzt"}).line, "OK " + path("sim/71.jpg")) << extraMB << " MB";
        stop(server);
        if (big.line.startsWith("OK ")) break;
    }
    EXPECT_TRUE(lines.first().contains("REJECTED")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.join('\n').contains("out of memory")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.last().contains("OK ")) << lines.join('\n').toStdString();
}

TEST_F(ServerLimits, ConcurrentRequestsShortOfMemoryGetTheirPictureOrARejectionNeverAWrongOne) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer's shadow memory do not mix";
    makeTemplates();
    writeFile(path("tpl/room2.dzt"), loom::dzt::buildReferenceScene(0.5));
    writeFile(path("tpl/shadow.dzt"), loom::dzt::buildShadowScene(0.5));
    env.insert("MALLOC_ARENA_MAX", "2");
    // Three at once; the template cache is left out, so that every request
    // reads and pays for its own pictures.
    const QByteArray ini = "[Server]\nWorkers=3\n[Limits]\nTemplateCacheMB=0\n";
    const QStringList kinds = {"room2.dzt a.png;0;1;0,1", "shadow.dzt", "room2.dzt"};

    // The pictures an unhindered server writes, and what it takes idle.
    std::vector<QByteArray> expected;
    rlim_t base = 0;
    {
        QProcess* server = serve(ini, "2");
        for (int k = 0; k < kinds.size(); ++k) {
            const Sent clean = send((QString::number(900 + k) + " 0 " + kinds[k]).split(' '));
            ASSERT_EQ(clean.line, "OK " + path(QString("sim/%1.jpg").arg(900 + k)));
            expected.push_back(readAll(path(QString("sim/%1.jpg").arg(900 + k))));
        }
        QFile status(QString("/proc/%1/status").arg(server->processId()));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                base = rlim_t(line.mid(7).trimmed().split(' ').front().toULongLong()) * 1024;
        stop(server);
    }
    ASSERT_GT(base, rlim_t(0));

    // From too little memory for one request to about enough for all three:
    // allocations fail wherever they happen to, and each answer is the
    // picture of its request or the shortage, with nothing written.
    const QRegularExpression rejection(
        "^REJECTED out of memory while (loading the template|applying pattern item 1|rendering|saving the picture)$");
    int output = 1000, rejected = 0, ok = 0;
    for (int extraMB = 60; extraMB <= 540; extraMB += 60) {
        QProcess* server = serve(ini, "2", 0, base + rlim_t(extraMB) * 1024 * 1024);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int k = 0; k < kinds.size(); ++k) {
            clients.push_back(std::make_unique<RawClient>(socket()));
            ASSERT_TRUE(clients.back()->connected());
            ASSERT_TRUE(clients.back()->send(request(QString::number(output + k) + " 0 " + kinds[k])));
        }
        for (int k = 0; k < kinds.size(); ++k) {
            const QString file = path(QString("sim/%1.jpg").arg(output + k));
            const QString line = QString::fromUtf8(clients[std::size_t(k)]->answer()).trimmed();
            const std::string where =
                std::to_string(extraMB) + " MB, " + kinds[k].toStdString() + ": " + line.toStdString();
            if (line.startsWith("OK")) {
                ++ok;
                EXPECT_EQ(line, "OK " + file) << where;
                EXPECT_TRUE(readAll(file) == expected[std::size_t(k)])
                    << "a different picture answered OK at " << where;
            } else {
                ++rejected;
                EXPECT_TRUE(rejection.match(line).hasMatch()) << where;
                EXPECT_FALSE(QFile::exists(file)) << where;
            }
        }
        EXPECT_EQ(server->state(), QProcess::Running) << extraMB << " MB";
        stop(server);
        output += 10;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_GT(ok, 0);
}

}  // namespace
