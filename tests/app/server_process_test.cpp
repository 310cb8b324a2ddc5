// The real programs as an operator runs them: the server with its token and
// channel, loomsim-send from several processes at once, and loomsim-render.
#include "tests/app/server_fixture.h"

namespace {

using namespace loomtest;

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
