// The real programs as an operator runs them: the server with its token and
// channel, loomsim-send from several processes at once, and loomsim-render.
// Each test gets its own temporary and runtime folders, so that its token
// and socket are its own.
#include "tools/dzt/bench_scenes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// The programs' folder; test programs are built into the same folder, which
// stands in when the variable is not passed on.
QString binDir() {
    const QString fromEnv = qEnvironmentVariable("LOOMSIM_BIN_DIR");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnv;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

struct Sent {
    int exitCode = -1;
    QString line;
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(binDir() + "/loomsim")) << "LOOMSIM_BIN_DIR names the programs' folder";
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        for (const char* sub : {"tmp", "run", "tpl", "pat", "sim", "zoom", "sim2", "zoom2"}) ASSERT_TRUE(root.mkdir(sub));
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("LOOMSIM_LOG");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", path("tmp"));
        env.insert("XDG_RUNTIME_DIR", path("run"));
        env.insert("LOOMSIM_INI", path("sim.ini"));
        env.insert("LOOMSIM_THREADS", "2");
        writeIni("sim.ini", "sim", "zoom", "");
    }

    void TearDown() override {
        for (auto& p : servers)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    QString path(const QString& rel) const { return dir.path() + "/" + rel; }

    void writeIni(const QString& name, const QString& sim, const QString& zoom, const QString& company) {
        QByteArray text;
        if (!company.isEmpty()) text += "[Company]\nName=" + company.toUtf8() + "\n";
        text += "[Directory]\nPattern=" + path("pat/").toUtf8() + "\nInPath=" + path("tpl/").toUtf8() +
                "\nOutPathForSim=" + path(sim + "/").toUtf8() + "\nOutPathForZoom=" + path(zoom + "/").toUtf8() +
                "\n[Size]\nSimWidth=80\nSimHeight=60\nZoomWidth=40\nZoomHeight=30\n";
        writeFile(path(name), text);
    }

    QProcess* startServer(const QProcessEnvironment& e) {
        servers.push_back(std::make_unique<QProcess>());
        QProcess* p = servers.back().get();
        p->setProcessEnvironment(e);
        p->start(binDir() + "/loomsim", QStringList{});
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    QProcess* startServer() { return startServer(env); }

    // True once the server of `title` accepts connections.
    bool answering(const QString& title, QProcess* server) {
        for (int i = 0; i < 200 && server->state() == QProcess::Running; ++i) {
            QLocalSocket probe;
            probe.connectToServer(path("run/") + title);
            if (probe.waitForConnected(100)) return true;
            QThread::msleep(50);
        }
        return false;
    }

    std::unique_ptr<QProcess> startSend(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(binDir() + "/loomsim-send", args);
        return p;
    }

    static Sent finish(QProcess& p) {
        Sent s;
        EXPECT_TRUE(p.waitForFinished(120000)) << "sender still waiting";
        s.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        s.line = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return s;
    }

    Sent send(const QStringList& args) { return finish(*startSend(args)); }

    Sent render(const QStringList& args, const QByteArray& input = {}, const QString& threads = {}) {
        QProcess p;
        QProcessEnvironment e = env;
        if (!threads.isEmpty()) e.insert("LOOMSIM_THREADS", threads);
        p.setProcessEnvironment(e);
        p.start(binDir() + "/loomsim-render", args);
        if (!input.isEmpty()) p.write(input);
        p.closeWriteChannel();
        return finish(p);
    }

    void stop(QProcess* server) {
        ::kill(pid_t(server->processId()), SIGTERM);
        ASSERT_TRUE(server->waitForFinished(20000));
        EXPECT_EQ(server->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server->exitCode(), 0) << server->readAllStandardError().toStdString();
    }

    void makeTemplates() {
        writeFile(path("tpl/room.dzt"), loom::dzt::buildReferenceScene(0.05));
        writeFile(path("tpl/broken.dzt"), "not a template");
        QImage pattern(16, 16, QImage::Format_RGB32);
        pattern.fill(QColor(40, 90, 200));
        ASSERT_TRUE(pattern.save(path("pat/a.png"), "PNG"));
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> servers;
};

TEST_F(ServerFixture, OneInstanceAtATimeAndAStaleTokenDoesNotBlockTheNext) {
    QProcess* first = startServer();
    ASSERT_TRUE(answering("Sim", first));

    QProcess* second = startServer();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAllStandardError().isEmpty());
    EXPECT_TRUE(answering("Sim", first)) << "the first keeps serving";

    // Killed without a chance to clean up: the segment stays behind.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(10000));
    EXPECT_FALSE(QDir(path("tmp")).entryList({"qipc_sharedmemory_*"}, QDir::Files).isEmpty())
        << "the dead server's token is still there";

    QProcess* third = startServer();
    ASSERT_TRUE(answering("Sim", third)) << "a stale token must not stop a new start";
    EXPECT_EQ(send({"1", "2", "room.dzt"}).line, "REJECTED mode 2 is neither 0 nor 1");

    QProcess* fourth = startServer();
    ASSERT_TRUE(fourth->waitForFinished(20000));
    EXPECT_EQ(fourth->exitCode(), 0);
    EXPECT_EQ(third->state(), QProcess::Running);

    stop(third);
    EXPECT_TRUE(QDir(path("tmp")).entryList({"qipc_sharedmemory_*"}, QDir::Files).isEmpty())
        << "a clean stop releases the token";
}

TEST_F(ServerFixture, ConcurrentSendersEachGetTheirStatusLine) {
    makeTemplates();
    writeIni("sim.ini", "sim", "zoom", "ACME");
    QProcessEnvironment serverEnv = env;
    serverEnv.insert("LOOMSIM_IDLE_MS", "4000");
    QProcess* server = startServer(serverEnv);
    ASSERT_TRUE(answering("Sim_ACME", server));

    // Clients that never finish their payload hold up nobody.
    QLocalSocket silent, partial;
    silent.connectToServer(path("run/Sim_ACME"));
    partial.connectToServer(path("run/Sim_ACME"));
    ASSERT_TRUE(silent.waitForConnected(5000) && partial.waitForConnected(5000));
    partial.write("21 0 room.dzt");
    partial.flush();

    struct Case {
        QStringList words;
        int exitCode;
        QString line;
    };
    const std::vector<Case> cases = {
        {{"11", "0", "room.dzt", "a.png;0;0;0"}, 0, "OK " + path("sim/11.jpg")},
        {{"012", "1", "room.dzt"}, 0, "OK " + path("zoom/012.jpg")},
        {{"x", "0", "room.dzt"}, 1, "REJECTED output name \"x\" is not a number"},
        {{"13", "2", "room.dzt"}, 1, "REJECTED mode 2 is neither 0 nor 1"},
        {{"14", "0", "room.txt"}, 1, "REJECTED template name \"room.txt\" does not end in .dzt"},
        {{"15", "0", "gone.dzt"}, 1, "REJECTED template not found: " + path("tpl/gone.dzt")},
        {{"16", "0", "broken.dzt"}, 1, "REJECTED template load failed: read error"},
        {{"17", "0", "room.dzt", "a.png;150;x;0"}, 1, "REJECTED pattern item 1: layer index \"x\" is not a number"},
        {{"18", "0", "room.dzt", "a.png;0;0;0", "b.png;0;0;0"}, 1,
         "REJECTED pattern item 2: pattern not found: " + path("pat/b.png")},
        {{"19", "0", "../tpl/room.dzt"}, 1, "REJECTED template name \"../tpl/room.dzt\" leads out of the template folder"},
    };
    std::vector<std::unique_ptr<QProcess>> senders;
    for (const Case& c : cases) senders.push_back(startSend(QStringList{"--company", "ACME"} + c.words));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Sent s = finish(*senders[i]);
        EXPECT_EQ(s.line, cases[i].line) << cases[i].words.join(' ').toStdString();
        EXPECT_EQ(s.exitCode, cases[i].exitCode) << cases[i].words.join(' ').toStdString();
    }
    EXPECT_EQ(QDir(path("sim")).entryList(QDir::Files), QStringList{"11.jpg"});
    EXPECT_EQ(QDir(path("zoom")).entryList(QDir::Files), QStringList{"012.jpg"});
    EXPECT_EQ(QImage(path("sim/11.jpg")).size(), QSize(80, 60));
    EXPECT_EQ(QImage(path("zoom/012.jpg")).size(), QSize(40, 30));

    // A payload above the bound is refused without being processed.
    QLocalSocket big;
    big.connectToServer(path("run/Sim_ACME"));
    ASSERT_TRUE(big.waitForConnected(5000));
    big.write(QByteArray((1 << 20) + 1, '7'));
    QByteArray answer;
    while (!answer.contains('\n') && big.waitForReadyRead(20000)) answer += big.readAll();
    EXPECT_EQ(answer, "REJECTED request larger than 1048576 bytes\n");

    // Without a zero byte the end of the stream ends the payload; the
    // request is processed although nobody is left to hear the answer.
    {
        QLocalSocket unterminated;
        unterminated.connectToServer(path("run/Sim_ACME"));
        ASSERT_TRUE(unterminated.waitForConnected(5000));
        unterminated.write("31 0 room.dzt");
        unterminated.flush();
        unterminated.disconnectFromServer();
    }
    for (int i = 0; i < 400 && !QFile::exists(path("sim/31.jpg")); ++i) QThread::msleep(50);
    EXPECT_TRUE(QFile::exists(path("sim/31.jpg")));

    // Nobody answers under the title without the company name.
    EXPECT_EQ(send({"1", "0", "room.dzt"}).exitCode, 2);

    // The silent clients are dropped once idle for too long; the payload
    // that never ended was not processed.
    EXPECT_TRUE(silent.state() == QLocalSocket::UnconnectedState || silent.waitForDisconnected(20000));
    EXPECT_TRUE(partial.state() == QLocalSocket::UnconnectedState || partial.waitForDisconnected(20000));
    EXPECT_FALSE(QFile::exists(path("sim/21.jpg")));

    // loomsim-render processes a request exactly as the server does.
    writeIni("render.ini", "sim2", "zoom2", "ACME");
    const Sent rendered = render({"--ini", path("render.ini"), "11", "0", "room.dzt", "a.png;0;0;0"});
    EXPECT_EQ(rendered.line, "OK " + path("sim2/11.jpg"));
    EXPECT_EQ(rendered.exitCode, 0);
    EXPECT_EQ(readAll(path("sim2/11.jpg")), readAll(path("sim/11.jpg")));

    stop(server);
}

TEST_F(ServerFixture, RenderToolBatchAndThreadCounts) {
    makeTemplates();
    const Sent batch = render({"--ini", path("sim.ini"), "--batch", "-"},
                              "1 0 room.dzt a.png;0;0;0\n2 9 room.dzt\r\n\n3 1 room.dzt");
    EXPECT_EQ(batch.line, "OK " + path("sim/1.jpg") + "\nREJECTED mode 9 is neither 0 nor 1\n" +
                              "REJECTED request has 1 word, needs at least 3 (output name, mode, template)\nOK " +
                              path("zoom/3.jpg"));
    EXPECT_EQ(batch.exitCode, 1);

    const QStringList request{"--ini", path("sim.ini"), "4", "0", "room.dzt", "a.png;0;0;0"};
    ASSERT_EQ(render(request, {}, "1").exitCode, 0);
    const QByteArray oneThread = readAll(path("sim/4.jpg"));
    ASSERT_EQ(render(request, {}, "7").exitCode, 0);
    EXPECT_EQ(readAll(path("sim/4.jpg")), oneThread);
    EXPECT_EQ(readAll(path("sim/1.jpg")), oneThread) << "batch and single request alike";

    EXPECT_EQ(render({"--ini", path("missing.ini"), "1", "0", "room.dzt"}).exitCode, 2);
    EXPECT_EQ(render({"1", "0", "room.dzt"}).exitCode, 2);
}

}  // namespace
