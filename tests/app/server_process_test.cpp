// The real programs as an operator runs them: the server with its token and
// channel, loomsim-send from several processes at once, and loomsim-render.
#include "tests/app/server_fixture.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace loomtest;

TEST_F(ServerFixture, OneInstanceAtATimeAndAStaleTokenDoesNotBlockTheNext) {
    QProcess* first = startServer();
    ASSERT_TRUE(answering("Sim", first));

    QProcess* second = startServer();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    const QString refusal = QString::fromUtf8(second->readAllStandardError());
    EXPECT_TRUE(refusal.startsWith("loomsim: not starting: another instance is running")) << refusal.toStdString();
    EXPECT_EQ(refusal.count('\n'), 1) << "one line";
    EXPECT_TRUE(answering("Sim", first)) << "the first keeps serving";

    // Killed without a chance to clean up: the segment stays behind.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(10000));
    EXPECT_FALSE(QDir(path("run")).entryList({"qipc_sharedmemory_*"}, QDir::Files).isEmpty())
        << "the dead server's token is still there";

    QProcess* third = startServer();
    ASSERT_TRUE(answering("Sim", third)) << "a stale token must not stop a new start";
    EXPECT_EQ(send({"1", "2", "room.dzt"}).line, "REJECTED mode 2 is neither 0 nor 1");

    QProcess* fourth = startServer();
    ASSERT_TRUE(fourth->waitForFinished(20000));
    EXPECT_EQ(fourth->exitCode(), 0);
    EXPECT_EQ(third->state(), QProcess::Running);

    stop(third);
    EXPECT_TRUE(QDir(path("run")).entryList({"qipc_sharedmemory_*"}, QDir::Files).isEmpty())
        << "a clean stop releases the token";
}

// The shared temporary folder is anyone's: a file of ours there could be
// planted or held by another user ahead of us (a token key file made by
// someone else keeps every server of ours from starting). A server with the
// socket and HTTP channels, its token, lock and scratch files, a render and a
// stop leave nothing there; all of it lives in the private runtime folder.
TEST_F(ServerFixture, NothingOfOursGoesIntoTheSharedTemporaryFolder) {
    makeTemplates();
    writeIni("sim.ini", "sim", "zoom", "", "[Http]\nListen=127.0.0.1:0\nAllowLocalUsers=true\n");
    QProcess* server = startServer();
    ASSERT_TRUE(answering("Sim", server));
    EXPECT_EQ(send({"1", "0", "room.dzt", "a.png;0;0;0"}).line, "OK " + path("sim/1.jpg"));
    EXPECT_EQ(allEntries(path("tmp")), QStringList()) << "while it runs";
    EXPECT_FALSE(QDir(path("run")).entryList({"qipc_sharedmemory_*"}, QDir::Files).isEmpty())
        << "the token's key file is in the private folder";

    QProcess* second = startServer();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(allEntries(path("tmp")), QStringList()) << "after a refused second start";

    stop(server);
    EXPECT_EQ(allEntries(path("tmp")), QStringList()) << "after the stop";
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
        {{"16", "0", "broken.dzt"}, 1, "REJECTED template load failed: truncated at byte 14 while reading header"},
        {{"17", "0", "room.dzt", "a.png;150;x;0"}, 1, "REJECTED pattern item 1: layer index \"x\" is not a number"},
        {{"18", "0", "room.dzt", "a.png;0;0;0", "b.png;0;0;0"},
         1,
         "REJECTED pattern item 2: pattern not found: " + path("pat/b.png")},
        {{"19", "0", "../tpl/room.dzt"},
         1,
         "REJECTED template name \"../tpl/room.dzt\" leads out of the template folder"},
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
    // Its sim.ini's picture limit reaches the template reader, which says so.
    writeIni("tight.ini", "sim2", "zoom2", "ACME", "[Limits]\nMaxPixels=1000\n");
    const Sent refused = render({"--ini", path("tight.ini"), "12", "0", "room.dzt"});
    EXPECT_TRUE(refused.line.startsWith("REJECTED template load failed: document ")) << refused.line.toStdString();
    EXPECT_TRUE(refused.line.endsWith(" exceeds [Limits] MaxPixels 1000")) << refused.line.toStdString();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(QFile::exists(path("sim2/12.jpg")));

    stop(server);
}

TEST_F(ServerFixture, RenderToolBatchAndThreadCounts) {
    makeTemplates();
    const Sent batch =
        render({"--ini", path("sim.ini"), "--batch", "-"}, "1 0 room.dzt a.png;0;0;0\n2 9 room.dzt\r\n\n3 1 room.dzt");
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

// A write that fails (here: past the file-size limit, as a full disk would)
// is a rejection with the system's reason; the earlier file stays as it was
// and no temporary file is left. When only the scaled picture fails, the
// unscaled one is written and the status line and exit status say so.
TEST_F(ServerFixture, AFailedWriteIsNeverReportedAsSuccess) {
    makeTemplates();
    const QStringList ini{"--ini", path("sim.ini")};
    ASSERT_EQ(renderChild(ini + QStringList{"5", "0", "room.dzt", "a.png;0;0;0"}).exitCode, 0);
    const QByteArray earlier = readAll(path("sim/5.jpg"));
    ASSERT_TRUE(wholeJpeg(earlier));

    const ChildRun limited = renderChild(ini + QStringList{"5", "0", "room.dzt"}, 512);
    EXPECT_FALSE(limited.timedOut);
    EXPECT_EQ(limited.out, "REJECTED output could not be written: File too large (" + path("sim/5.jpg") + ")");
    EXPECT_EQ(limited.exitCode, 1);
    EXPECT_EQ(readAll(path("sim/5.jpg")), earlier);
    EXPECT_EQ(allEntries(path("sim")), QStringList{"5.jpg"}) << "no temporary file left";

    // An output size far above the rendered one: a limit between the two
    // sizes lets only the unscaled picture through.
    writeSizedIni("unscaled.ini", "sim2", 0, 0);
    ASSERT_EQ(renderChild({"--ini", path("unscaled.ini"), "6", "0", "room.dzt"}).exitCode, 0);
    const QByteArray unscaled = readAll(path("sim2/6.jpg"));
    writeSizedIni("big.ini", "sim2", 1600, 1200);
    ASSERT_EQ(renderChild({"--ini", path("big.ini"), "7", "0", "room.dzt"}).exitCode, 0);
    const qint64 scaledSize = QFileInfo(path("sim2/7.jpg")).size();
    ASSERT_GT(scaledSize, 2 * unscaled.size());
    const rlim_t between = rlim_t(unscaled.size() + scaledSize) / 2;

    const ChildRun fallback = renderChild({"--ini", path("big.ini"), "8", "0", "room.dzt"}, between);
    EXPECT_EQ(fallback.out, "OK " + path("sim2/8.jpg") + " (unscaled: File too large)");
    EXPECT_EQ(fallback.exitCode, 3);
    EXPECT_EQ(readAll(path("sim2/8.jpg")), unscaled);

    // Batch: unscaled outweighs OK, a rejection outweighs both.
    const QString batch = path("batch.txt");
    writeFile(batch, "9 0 room.dzt\n");
    EXPECT_EQ(renderChild({"--ini", path("big.ini"), "--batch", batch}).exitCode, 0);
    EXPECT_EQ(renderChild({"--ini", path("big.ini"), "--batch", batch}, between).exitCode, 3);
    writeFile(batch, "9 0 room.dzt\n10 2 room.dzt\n");
    EXPECT_EQ(renderChild({"--ini", path("big.ini"), "--batch", batch}, between).exitCode, 1);
    const QStringList left = allEntries(path("sim2"));
    EXPECT_EQ(left, (QStringList{"6.jpg", "7.jpg", "8.jpg", "9.jpg"}));
}

// A tiny real filesystem, filled to each of many free-space levels: every
// answer is either a whole picture under the name (OK, perhaps unscaled) or
// a rejection with the earlier file untouched, and no temporary file stays.
TEST_F(ServerFixture, AFullFilesystemGivesRejectionsOrWholePictures) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(QDir(dir.path()).mkdir("full"));
    const QByteArray mountPoint = QFile::encodeName(path("full"));
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "mount not permitted here: " << std::strerror(errno);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    makeTemplates();
    writeSizedIni("full.ini", "full", 320, 240);
    const QStringList ini{"--ini", path("full.ini")};
    ASSERT_EQ(renderChild(ini + QStringList{"5", "0", "room.dzt", "a.png;0;0;0"}).exitCode, 0);
    QByteArray previous = readAll(path("full/5.jpg"));
    ASSERT_TRUE(wholeJpeg(previous));

    const QString fillerPath = path("full/filler");
    int rejected = 0, written = 0;
    for (int freeKiB = 0; freeKiB <= 60; freeKiB += 3) {
        SCOPED_TRACE(freeKiB);
        QFile::remove(fillerPath);
        {
            // Fill to the brim, then give back the level's free space.
            const int fd = ::open(QFile::encodeName(fillerPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const QByteArray chunk(1024, 'f');
            off_t size = 0;
            for (ssize_t n; (n = ::write(fd, chunk.constData(), std::size_t(chunk.size()))) > 0;) size += n;
            ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, size - off_t(freeKiB) * 1024)), 0);
            ::close(fd);
        }
        // Alternate between two pictures so that every write changes bytes.
        const QStringList words =
            freeKiB % 2 ? QStringList{"5", "0", "room.dzt", "a.png;0;0;0"} : QStringList{"5", "0", "room.dzt"};
        const ChildRun r = renderChild(ini + words);
        ASSERT_FALSE(r.timedOut);
        const QByteArray now = readAll(path("full/5.jpg"));
        if (r.out.startsWith("REJECTED")) {
            ++rejected;
            EXPECT_TRUE(r.out.startsWith("REJECTED output could not be written: No space left on device"))
                << r.out.toStdString();
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(now, previous) << "the earlier file is untouched";
        } else {
            ++written;
            EXPECT_TRUE(r.out == "OK " + path("full/5.jpg") ||
                        r.out.startsWith("OK " + path("full/5.jpg") + " (unscaled: No space left on device)"))
                << r.out.toStdString();
            EXPECT_EQ(r.exitCode, r.out.contains("unscaled") ? 3 : 0);
            EXPECT_TRUE(wholeJpeg(now)) << "an OK picture is whole";
            previous = now;
        }
        EXPECT_EQ(allEntries(path("full")), (QStringList{"5.jpg", "filler"})) << "no temporary file left";
    }
    EXPECT_GT(rejected, 0);
    EXPECT_GT(written, 0);
}

// A link at the output name is replaced by the picture; the file it pointed
// to, outside the folder, is neither changed nor created.
TEST_F(ServerFixture, ALinkAtTheOutputNameIsReplacedNotWrittenThrough) {
    makeTemplates();
    ASSERT_TRUE(QDir(dir.path()).mkdir("outside"));
    writeFile(path("outside/victim.txt"), "not yours");
    ASSERT_TRUE(QFile::link(path("outside/victim.txt"), path("sim/7.jpg")));
    ASSERT_TRUE(QFile::link(path("outside/created.jpg"), path("sim/8.jpg")));
    for (const char* name : {"7", "8"}) {
        const ChildRun r = renderChild({"--ini", path("sim.ini"), name, "0", "room.dzt"});
        EXPECT_EQ(r.out, "OK " + path("sim/") + name + ".jpg");
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path("sim/") + name + ".jpg").constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_TRUE(wholeJpeg(readAll(path("sim/") + name + ".jpg")));
    }
    EXPECT_EQ(readAll(path("outside/victim.txt")), "not yours");
    EXPECT_FALSE(QFileInfo::exists(path("outside/created.jpg")));
    EXPECT_EQ(allEntries(path("outside")), QStringList{"victim.txt"});
}

// A FIFO, a device, a folder behind a template or pattern name: refused at
// once with a reason, without blocking and without reading the device, and
// the server keeps serving.
TEST_F(ServerFixture, OnlyRegularFilesAreReadAndNoOpenBlocks) {
    makeTemplates();
    for (const char* fifo : {"tpl/fifo.dzt", "pat/fifo.png", "pat/fifo.tex", "pat/fifo.tga"})
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(fifo)).constData(), 0600), 0) << fifo;
    for (const char* zero : {"tpl/zero.dzt", "pat/zero.tex", "pat/zero.png", "pat/zero.tga"})
        ASSERT_TRUE(QFile::link("/dev/zero", path(zero))) << zero;
    ASSERT_TRUE(QDir(path("pat")).mkdir("folder.png"));

    const ChildRun baseline = renderChild({"--ini", path("sim.ini"), "1", "0", "broken.dzt"});
    ASSERT_EQ(baseline.exitCode, 1);
    const QString notRegular = "REJECTED pattern item 1: pattern is not a regular file: ";
    const struct {
        QStringList words;
        QString line;
    } cases[] = {
        {{"1", "0", "fifo.dzt"}, "REJECTED template is not a regular file: " + path("tpl/fifo.dzt")},
        {{"1", "0", "zero.dzt"}, "REJECTED template is not a regular file: " + path("tpl/zero.dzt")},
        {{"1", "0", "room.dzt", "fifo.png;0;0;0"}, notRegular + path("pat/fifo.png")},
        {{"1", "0", "room.dzt", "fifo.tex;0;0;0"}, notRegular + path("pat/fifo.tex")},
        {{"1", "0", "room.dzt", "fifo.tga;0;0;0"}, notRegular + path("pat/fifo.tga")},
        {{"1", "0", "room.dzt", "zero.tex;0;0;0"}, notRegular + path("pat/zero.tex")},
        {{"1", "0", "room.dzt", "zero.png;0;0;0"}, notRegular + path("pat/zero.png")},
        {{"1", "0", "room.dzt", "zero.tga;0;0;0"}, notRegular + path("pat/zero.tga")},
        {{"1", "0", "room.dzt", "folder.png;0;0;0"}, notRegular + path("pat/folder.png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        const ChildRun r = renderChild(QStringList{"--ini", path("sim.ini")} + c.words, RLIM_INFINITY, 30000);
        EXPECT_FALSE(r.timedOut) << "an open blocked";
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.exitCode, 1);
        // The device is never read: no more memory than a plain rejection.
        EXPECT_LT(r.maxRssKb, baseline.maxRssKb + 64 * 1024) << "peak memory " << r.maxRssKb << " kB";
    }
    EXPECT_TRUE(QDir(path("sim")).entryList(QDir::Files).isEmpty());

    QProcess* server = startServer();
    ASSERT_TRUE(answering("Sim", server));
    const QString send = binDir() + "/loomsim-send";
    const ChildRun fifo = runChild(send, {"2", "0", "room.dzt", "fifo.png;0;0;0"}, env, RLIM_INFINITY, 30000);
    EXPECT_FALSE(fifo.timedOut);
    EXPECT_EQ(fifo.out, notRegular + path("pat/fifo.png"));
    const ChildRun next = runChild(send, {"3", "0", "room.dzt"}, env, RLIM_INFINITY, 30000);
    EXPECT_EQ(next.out, "OK " + path("sim/3.jpg")) << "the server keeps serving";
    stop(server);
}

// The liveness lock lives in the private runtime folder: a link planted at
// its old place in the shared temporary folder, or at its own place, is
// never followed; the document scratch files of a request are gone after it.
TEST_F(ServerFixture, TheLockFileCannotBeHijacked) {
    makeTemplates();
    const QString lockName = "loomsim_instance_Loomcast_Sim.lock";
    ASSERT_TRUE(QFile::link(path("victim-old"), path("tmp/") + lockName));

    QProcess* first = startServer();
    ASSERT_TRUE(answering("Sim", first));
    EXPECT_FALSE(QFileInfo::exists(path("victim-old")));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path("run/") + lockName).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(send({"4", "0", "room.dzt", "a.png;0;0;0"}).line, "OK " + path("sim/4.jpg"));
    EXPECT_TRUE(QDir(path("run")).entryList({"dzt*.TMP"}, QDir::Files).isEmpty()) << "scratch files released";
    EXPECT_TRUE(QDir(path("tmp")).entryList({"dzt*.TMP"}, QDir::Files).isEmpty());

    QProcess* second = startServer();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second->readAllStandardError()),
              "loomsim: not starting: another instance is running (it holds " + path("run/") + lockName + ")\n");
    stop(first);

    // A link at the lock's own place is not followed either; the start then
    // rests on the token alone.
    ASSERT_TRUE(QFile::remove(path("run/") + lockName));
    ASSERT_TRUE(QFile::link(path("victim-new"), path("run/") + lockName));
    QProcess* third = startServer();
    ASSERT_TRUE(answering("Sim", third));
    EXPECT_FALSE(QFileInfo::exists(path("victim-new")));
    stop(third);
}

// The sender's exit status tells a picture written unscaled from a plain OK.
TEST_F(ServerFixture, SenderExitStatusTellsAnUnscaledPictureApart) {
    makeTemplates();
    writeSizedIni("sim.ini", "sim", 200000, 60);
    QProcess* server = startServer();
    ASSERT_TRUE(answering("Sim", server));
    const Sent unscaled = send({"1", "0", "room.dzt"});
    EXPECT_EQ(unscaled.line, "OK " + path("sim/1.jpg") + " (unscaled: 200000x60 is beyond the picture limit)");
    EXPECT_EQ(unscaled.exitCode, 3);
    const Sent zoom = send({"2", "1", "room.dzt"});
    EXPECT_EQ(zoom.line, "OK " + path("zoom/2.jpg"));
    EXPECT_EQ(zoom.exitCode, 0);
    stop(server);
}

}  // namespace

namespace {

using namespace loomtest;

// --help and --version answer on standard output with status 0 before a
// program does anything: the server starts nothing (no socket, no token),
// the sender contacts nobody (a server runs and would otherwise answer).
TEST_F(ServerFixture, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
    makeTemplates();
    QProcess* server = startServer();
    ASSERT_TRUE(answering("Sim", server));
    const QStringList programs = {"loomsim", "loomsim-send", "loomsim-render", "loomsim-dzt", "loomsim-batch"};
    struct Case {
        QStringList args;
        QString starts;  // what standard output begins with; %1 the program
    };
    const std::vector<Case> cases = {
        {{"--help"}, "usage:"},
        {{"-h"}, "usage:"},
        {{"--version"}, "%1 0."},
        {{"-V"}, "%1 0."},
    };
    for (const QString& program : programs) {
        for (const Case& c : cases) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(binDir() + "/" + program, c.args);
            ASSERT_TRUE(p.waitForFinished(20000)) << program.toStdString();
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const std::string what = (program + " " + c.args.join(' ')).toStdString();
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << what;
            EXPECT_EQ(p.exitCode(), 0) << what;
            EXPECT_TRUE(out.startsWith(c.starts.arg(program))) << what << ": " << out.toStdString();
            EXPECT_TRUE(out.endsWith('\n')) << what;
            if (c.starts.startsWith("%1"))
                EXPECT_TRUE(QRegularExpression("^\\S+ \\S+ \\(\\w+\\)\n$").match(out).hasMatch()) << out.toStdString();
            EXPECT_EQ(p.readAllStandardError(), QByteArray()) << what;
        }
    }
    // A second server that had started would have said "not starting" on
    // standard error; a sender that had sent would have printed a line.
    EXPECT_EQ(server->state(), QProcess::Running);
    EXPECT_EQ(send({"--", "--version", "0", "room.dzt"}).line, "REJECTED output name \"--version\" is not a number")
        << "after -- the words are the request's";
    stop(server);
}

}  // namespace
