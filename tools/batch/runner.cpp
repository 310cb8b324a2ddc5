/*
 * Runs a list of batch requests on parallel workers and hands back one finished record for each.
 * The workers draw request indexes from one shared counter, so a slow request delays only the
 * worker that holds it. A worker either talks to a child process of its own over two pipes or
 * calls processRequest in this process; both ways end in a status line, which complete() turns
 * into a result with a hash of the output. Records reach the caller's callback through one mutex,
 * in the order they finish rather than the order of the list.
 */
#include "tools/batch/runner.h"

#include "app/process_request.h"
#include "app/sim_settings.h"
#include "core/parallel.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loom::batch {

namespace {

// One loomsim-render --batch - child, with a pipe each way. Requests go in
// one line at a time and the next is sent only when the status line of the
// previous one came back, so slow requests never hold up a queue behind them.
class RenderProcess {
public:
    // Nothing is started here; the first request does that. The strings stay members because a
    // restart builds argv and envp from them again.
    RenderProcess(const QString& program, const QString& ini, int threads) {
        program_ = program.toLocal8Bit().toStdString();
        ini_ = ini.toLocal8Bit().toStdString();
        // The environment is built before fork: the child only calls exec.
        const std::string threadsVar = "LOOMSIM_THREADS=" + std::to_string(threads);
        // An inherited LOOMSIM_THREADS is dropped, as two entries of one name would leave it open
        // which the child sees. The 16 is the length of the name with its equals sign.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LOOMSIM_THREADS=", 16) != 0) env_.emplace_back(*e);
        env_.push_back(threadsVar);
    }
    ~RenderProcess() { stop(); }

    // Sends one line and waits for its status line. False when the child
    // could not be started or ended before answering; `status` then says why.
    bool request(const QByteArray& line, QString* status) {
        // pid_ is -1 before the first request and after ended(), so the request that follows a
        // death starts a new child here.
        if (pid_ <= 0 && !start(status)) return false;
        QByteArray out = line;
        out += '\n';
        if (!writeAll(out)) return ended(status);
        QByteArray answer;
        if (!readLine(&answer)) return ended(status);
        *status = QString::fromUtf8(answer);
        return true;
    }

    // The write end is closed before the wait: a child still reading its standard input gets end
    // of file from that, while waiting first would leave both sides waiting for each other.
    void stop() {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        if (fromChild_ >= 0) ::close(fromChild_);
        fromChild_ = -1;
        buffer_.clear();
    }

private:
    bool start(QString* status) {
        int in[2], out[2];
        // Close-on-exec matters because other workers fork at the same time. A sibling's child
        // that inherited these ends would hold them open, and this worker would not see end of
        // file when its own child dies. The copies dup2 makes lose the flag, so the child keeps
        // its standard input and output.
        if (::pipe2(in, O_CLOEXEC) != 0) return fail(status, "cannot make a pipe");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return fail(status, "cannot make a pipe");
        }
        std::vector<char*> argv;
        std::string a0 = program_, a1 = "--ini", a3 = "--batch", a4 = "-";
        std::string a2 = ini_;
        argv = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        std::vector<char*> envp;
        for (std::string& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            return fail(status, "cannot start a render process");
        }
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        pid_ = pid;
        toChild_ = in[1];
        fromChild_ = out[0];
        return true;
    }

    bool fail(QString* status, const char* what) {
        *status = QStringLiteral("REJECTED %1: %2")
                      .arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    // The child went away mid-request: report how, and start afresh next time.
    bool ended(QString* status) {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        int st = 0;
        const pid_t p = pid_;
        pid_ = -1;
        QString how = QStringLiteral("ended");
        // Collects the dead child, which would otherwise stay a zombie, and learns how it ended. A
        // failed exec shows up here as exit status 127.
        if (p > 0 && ::waitpid(p, &st, 0) == p) {
            if (WIFSIGNALED(st))
                how = QStringLiteral("was killed by signal %1").arg(WTERMSIG(st));
            else if (WIFEXITED(st))
                how = QStringLiteral("exited with status %1").arg(WEXITSTATUS(st));
        }
        if (fromChild_ >= 0) ::close(fromChild_);
        fromChild_ = -1;
        buffer_.clear();
        *status = QStringLiteral("REJECTED render process %1 before answering").arg(how);
        return false;
    }

    bool writeAll(const QByteArray& bytes) {
        const char* p = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            // A pipe may take only part of the bytes, so the loop goes on from where the last
            // write stopped.
            const ssize_t n = ::write(toChild_, p, size_t(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= n;
        }
        return true;
    }

    // A line may arrive in several reads, and bytes after its newline stay in buffer_ for the next
    // call. End of file before a newline counts as failure.
    bool readLine(QByteArray* line) {
        for (;;) {
            const int nl = buffer_.indexOf('\n');
            if (nl >= 0) {
                *line = buffer_.left(nl);
                buffer_.remove(0, nl + 1);
                return true;
            }
            // A status line is short; a child that talks without end is broken.
            if (buffer_.size() > (1 << 22)) return false;
            char chunk[4096];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, int(n));
        }
    }

    std::string program_, ini_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    QByteArray buffer_;
};

QString utcNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

// The caller reads the clock before this body runs, so hashing is not part of the seconds. A
// status such as "OK /out/7.png" makes a success; anything else is kept as the failure text, with
// no output or hash.
void complete(ResultRecord& rec, const QString& status, const QString& outputPath, double seconds) {
    rec.status = status;
    rec.ok = status.startsWith(QLatin1String("OK "));
    rec.seconds = seconds;
    if (rec.ok) {
        rec.output = outputPath;
        rec.sha256 = fileSha256(outputPath);
        if (rec.sha256.isEmpty()) {
            // Reported written but not readable now (a shared folder that
            // lost it, a concurrent delete): not a success worth keeping.
            rec.ok = false;
            rec.status = QStringLiteral("REJECTED output reported written but cannot be read: ") + outputPath;
            rec.output.clear();
        }
    }
    rec.finished = utcNow();
}

}  // namespace

int defaultJobs() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

// With 16 hardware threads, 4 jobs get 4 threads each; with 32 jobs the division gives 0 and is
// raised to 1. The inner max keeps a job count of 0 from dividing by zero.
int defaultThreadsPerJob(int jobs) {
    const int n = defaultJobs();
    return std::max(1, n / std::max(1, jobs));
}

ResultRecord recordFor(const BatchRequest& r) {
    ResultRecord rec;
    rec.name = r.name;
    rec.request = r.line();
    rec.templateFile = r.templateFile;
    rec.patternName = r.patternName;
    rec.colourwayName = r.colourwayName;
    rec.kind = r.kindName();
    return rec;
}

void renderAll(const QVector<BatchRequest>& requests, const RunOptions& options,
               const std::function<void(const BatchRequest&, ResultRecord&&)>& finished) {
    std::atomic<int> next{0};
    std::mutex report;
    auto deliver = [&](const BatchRequest& r, ResultRecord&& rec) {
        std::lock_guard<std::mutex> lock(report);
        finished(r, std::move(rec));
    };
    // At least one worker runs even for an empty list; it finds no index to take and ends at once.
    const int jobs = std::max(1, std::min(options.jobs, int(requests.size())));
    std::vector<std::thread> workers;
    // Outlives the workers: they read it until they are joined below.
    SettingsFile file;

    if (options.kind == WorkerKind::Threads) {
        file = readSettingsFile(options.iniPath);
        for (int w = 0; w < jobs; ++w) {
            workers.emplace_back([&] {
                ScopedThreadCount threads(options.threadsPerJob);
                RequestOptions opts;
                opts.config = &file;
                for (int i = next++; i < requests.size(); i = next++) {
                    const BatchRequest& r = requests[i];
                    QElapsedTimer t;
                    t.start();
                    const RequestOutcome outcome = processRequest(r.words, file.settings, opts);
                    ResultRecord rec = recordFor(r);
                    complete(rec, statusLine(outcome), outcome.outputPath, t.nsecsElapsed() / 1e9);
                    deliver(r, std::move(rec));
                }
            });
        }
    } else {
        // A child that died leaves a broken pipe; the write must fail, not
        // kill this process.
        std::signal(SIGPIPE, SIG_IGN);
        for (int w = 0; w < jobs; ++w) {
            workers.emplace_back([&] {
                RenderProcess child(options.renderProgram, options.iniPath, options.threadsPerJob);
                for (int i = next++; i < requests.size(); i = next++) {
                    const BatchRequest& r = requests[i];
                    QElapsedTimer t;
                    t.start();
                    QString status;
                    child.request(r.line().toUtf8(), &status);
                    // "OK /out/7.png" yields the path from position 3. The return value of
                    // request() is not needed, since a failure has put its reason into status.
                    const QString path = status.startsWith(QLatin1String("OK ")) ? status.mid(3) : QString();
                    ResultRecord rec = recordFor(r);
                    complete(rec, status, path, t.nsecsElapsed() / 1e9);
                    deliver(r, std::move(rec));
                }
            });
        }
    }
    // The workers hold references to the locals above and to the arguments, so none may outlive
    // this call.
    for (std::thread& t : workers) t.join();
}

}  // namespace loom::batch
