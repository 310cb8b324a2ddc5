#pragma once
// The real programs as an operator runs them. Each test gets its own
// temporary and runtime folders, so that its token and socket are its own.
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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loomtest {

// Built with AddressSanitizer: its allocator and shadow memory rule out
// address-space caps, preloaded allocators and the C library's tunables.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The programs' folder; test programs are built into the same folder, which
// stands in when the variable is not passed on.
inline QString binDir() {
    // A variable set to an empty string counts as unset. The fallback needs a QCoreApplication to
    // exist.
    const QString fromEnv = qEnvironmentVariable("LOOMSIM_BIN_DIR");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnv;
}

// A file that cannot be opened gives the same empty array as an empty file; check that it exists
// where the difference matters.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed ASSERT_TRUE returns from this function alone: the test is marked failed, but the caller
// runs on.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Resource limits set in the child between fork and exec, so that a test can
// run a server as a machine with few descriptors or little memory would.
class LimitedProcess : public QProcess {
public:
    // Zero leaves the inherited limit in place. Set both fields before start(), since the child
    // works on its copy from the fork.
    rlim_t descriptors = 0;
    rlim_t addressSpace = 0;

protected:
    void setupChildProcess() override {
        if (descriptors > 0) {
            // Soft and hard limit get the same value, so an unprivileged program cannot raise its
            // soft limit again.
            const rlimit r{descriptors, descriptors};
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        if (addressSpace > 0) {
            const rlimit r{addressSpace, addressSpace};
            ::setrlimit(RLIMIT_AS, &r);
        }
    }
};

struct Sent {
    int exitCode = -1;
    QString line;
};

// A program run by fork and exec, so that the test can give it limits of its
// own (a file-size limit) and read its own peak memory, and never waits on
// it for longer than `timeoutMs`.
struct ChildRun {
    int exitCode = -1;  // -1: killed by a signal or by the timeout
    bool timedOut = false;
    QString out;
    long maxRssKb = 0;
    double seconds = 0;
};

inline ChildRun runChild(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                         rlim_t fileSizeLimit = RLIM_INFINITY, int timeoutMs = 60000) {
    ChildRun run;
    // All strings are built before the fork, so the child need not allocate, which can deadlock
    // when another thread held the heap lock. The pointers are taken only once the stores are
    // full, because a growing vector may move its strings.
    std::vector<std::string> argStore{program.toStdString()};
    for (const QString& a : args) argStore.push_back(a.toStdString());
    std::vector<std::string> envStore;
    for (const QString& e : env.toStringList()) envStore.push_back(e.toStdString());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // The flag closes both pipe ends at exec, while the copy that dup2 puts on descriptor 1 does
    // not inherit it and stays open as standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // If execve fails, the child leaves with 127 through _exit, which skips the exit handlers and
    // buffered output copied from the test program.
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        if (fileSizeLimit != RLIM_INFINITY) {
            const rlimit lim{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    // The parent has closed its write end by now; while that was open, read() would never report
    // the end of the output. Reading before reaping keeps a program that fills the pipe from
    // blocking forever.
    QByteArray bytes;
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // Waits at most a second at a time, then checks the deadline again: with 2500 ms left and
        // no output, the waits are 1000, 1000 and about 500 ms.
        if (::poll(&p, 1, int(std::min<long long>(left.count(), 1000))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, int(n));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    // The output pipe closes when the program ends; a program that keeps
    // running is killed at the deadline.
    for (;;) {
        // A program may close its output and run on, so this polls every 10 ms; once SIGKILL is
        // sent, the wait can block. wait4 gives the usage of this one child, where getrusage would
        // mix in earlier children.
        const pid_t got = ::wait4(pid, &status, run.timedOut ? 0 : WNOHANG, &usage);
        if (got == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
        } else {
            QThread::msleep(10);
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKb = usage.ru_maxrss;
    run.out = QString::fromUtf8(bytes).trimmed();
    return run;
}

// True for a whole JPEG: start and end markers, and a decoder that reads it.
inline bool wholeJpeg(const QByteArray& bytes) {
    // The end marker is checked separately because a JPEG decoder may still return a picture for a
    // file that was cut short.
    return bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9") && !QImage::fromData(bytes, "JPG").isNull();
}

// Names in a folder, dot files included: a temporary left behind shows up.
inline QStringList allEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class ServerFixture : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running; TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(binDir() + "/loomsim")) << "LOOMSIM_BIN_DIR names the programs' folder";
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        for (const char* sub : {"tmp", "run", "tpl", "pat", "sim", "zoom", "sim2", "zoom2"})
            ASSERT_TRUE(root.mkdir(sub));
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        env = QProcessEnvironment::systemEnvironment();
        // With no display variables and the offscreen platform, the programs need no screen, and a
        // log setting in the caller's shell does not reach them.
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
        // Catches servers left running when a test ends early at a failed ASSERT; stop() is the
        // graceful way.
        for (auto& p : servers)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    QString path(const QString& rel) const { return dir.path() + "/" + rel; }

    // `extra` lands after the Size section, so lines that belong elsewhere must bring their own
    // header, as in "[Server]\nWorkers=1\n". An empty `company` leaves that section out.
    void writeIni(const QString& name, const QString& sim, const QString& zoom, const QString& company,
                  const QByteArray& extra = {}) {
        QByteArray text;
        if (!company.isEmpty()) text += "[Company]\nName=" + company.toUtf8() + "\n";
        text += "[Directory]\nPattern=" + path("pat/").toUtf8() + "\nInPath=" + path("tpl/").toUtf8() +
                "\nOutPathForSim=" + path(sim + "/").toUtf8() + "\nOutPathForZoom=" + path(zoom + "/").toUtf8() +
                "\n[Size]\nSimWidth=80\nSimHeight=60\nZoomWidth=40\nZoomHeight=30\n" + extra;
        writeFile(path(name), text);
    }

    // A settings file with the given Sim size and extra lines.
    void writeSizedIni(const QString& name, const QString& sim, int simWidth, int simHeight,
                       const QByteArray& extra = {}) {
        QByteArray text = "[Directory]\nPattern=" + path("pat/").toUtf8() + "\nInPath=" + path("tpl/").toUtf8() +
                          "\nOutPathForSim=" + path(sim + "/").toUtf8() + "\nOutPathForZoom=" + path("zoom/").toUtf8() +
                          "\n[Size]\nSimWidth=" + QByteArray::number(simWidth) +
                          "\nSimHeight=" + QByteArray::number(simHeight) + "\nZoomWidth=40\nZoomHeight=30\n" + extra;
        writeFile(path(name), text);
    }

    ChildRun renderChild(const QStringList& args, rlim_t fileSizeLimit = RLIM_INFINITY, int timeoutMs = 60000) {
        return runChild(binDir() + "/loomsim-render", args, env, fileSizeLimit, timeoutMs);
    }

    // Returns once the process has started, which is before it need be listening; wait with
    // answering() before sending.
    QProcess* startServer(const QProcessEnvironment& e, rlim_t descriptors = 0, rlim_t addressSpace = 0) {
        servers.push_back(std::make_unique<LimitedProcess>());
        LimitedProcess* p = servers.back().get();
        p->descriptors = descriptors;
        p->addressSpace = addressSpace;
        p->setProcessEnvironment(e);
        p->start(binDir() + "/loomsim", QStringList{});
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    QProcess* startServer() { return startServer(env); }

    // True once the server of `title` accepts connections.
    bool answering(const QString& title, QProcess* server) {
        // Each try takes 50 ms when refused at once and up to 150 ms otherwise, so 200 tries last
        // roughly 10 to 30 s.
        for (int i = 0; i < 200 && server->state() == QProcess::Running; ++i) {
            QLocalSocket probe;
            probe.connectToServer(path("run/") + title);
            if (probe.waitForConnected(100)) return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Does not wait, so that many senders can run at once; pass each to finish() for its result.
    std::unique_ptr<QProcess> startSend(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(binDir() + "/loomsim-send", args);
        return p;
    }

    static Sent finish(QProcess& p) {
        Sent s;
        EXPECT_TRUE(p.waitForFinished(120000)) << "sender still waiting";
        // A crash becomes -1, which keeps it apart from the program's own exit codes.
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
        // Ends standard input after any pending bytes are written, so a program reading it sees
        // the end even when `input` is empty.
        p.closeWriteChannel();
        return finish(p);
    }

    // Call this only on a running server: processId() is 0 afterwards, and kill() on 0 signals the
    // test's own process group.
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

    // Declared before `servers` and so destroyed after it: the process objects are gone before the
    // folder is removed.
    QTemporaryDir dir;
    QProcessEnvironment env;
    // Held by pointer because a QProcess cannot be moved and startServer's results must survive
    // the vector growing.
    std::vector<std::unique_ptr<LimitedProcess>> servers;
};

}  // namespace loomtest
