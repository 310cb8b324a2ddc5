#include "app/program_setup.h"

#include "app/process_request.h"
#include "core/file_io.h"
#include "core/parallel.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <atomic>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace loom {

namespace {

// Qt's own warnings (font fallbacks, runtime folder notes) go where request
// lines go: nowhere unless the operator asked for a log.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // A fatal message is printed even with the log off, because Qt ends the process after it.
    if (!requestLogEnabled() && type != QtFatalMsg) return;
    if (requestLogMode() == RequestLogMode::Json) {
        // Keeps the stream one JSON object per line.
        const QByteArray line = QJsonDocument(QJsonObject{{"qt", text}}).toJson(QJsonDocument::Compact);
        std::fprintf(stderr, "%s\n", line.constData());
        return;
    }
    std::fprintf(stderr, "loomsim: qt: %s\n", text.toUtf8().constData());
}

// A word as far as a log line shows it: long words (a client may send up to
// the request cap) are cut.
QString logWord(const QString& word) {
    // The cut keeps 300 characters and adds three dots, so a word of 500 is shown as 303.
    if (word.size() <= 300) return word;
    return word.left(300) + QStringLiteral("...");
}

}  // namespace

std::optional<std::string> largePageTunables(const char* tunables, const char* setting) {
    if (!setting || std::strcmp(setting, "1") != 0) return std::nullopt;
    const std::string now = tunables ? tunables : "";
    if (now.find("glibc.malloc.hugetlb") != std::string::npos) return std::nullopt;
    return now.empty() ? std::string("glibc.malloc.hugetlb=1") : now + ":glibc.malloc.hugetlb=1";
}

// glibc reads its tunables at program start, so setting the variable is not enough and the program
// has to be executed again. On success execv does not return.
void restartWithLargePages(char** argv) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    const std::optional<std::string> value =
        largePageTunables(std::getenv("GLIBC_TUNABLES"), std::getenv("LOOMSIM_HUGE_PAGES"));
    if (!value) return;
    // "always" gives them without asking and "never" not at all: only
    // "madvise" needs the tunable.
    char mode[128] = {};
    // If the file cannot be opened, `mode` stays empty, the search below finds nothing and no
    // restart happens.
    if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        const std::size_t n = std::fread(mode, 1, sizeof mode - 1, f);
        mode[n] = 0;
        std::fclose(f);
    }
    // The kernel puts the active choice in brackets, as in "always [madvise] never", so the
    // brackets must be part of the search.
    if (!std::strstr(mode, "[madvise]")) return;
    if (::setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Could not start again: go on as we are.
#else
    (void)argv;
#endif
}

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, bool headless) {
    qInstallMessageHandler(qtMessage);
#ifdef Q_OS_UNIX
    // Past a file-size limit a write must fail with EFBIG, which the output
    // writer reports, instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    const bool noDisplay = !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
    if (headless || noDisplay) setenv("QT_QPA_PLATFORM", "offscreen", headless ? 1 : 0);
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    auto app = std::make_unique<QApplication>(argc, argv);
    // Idle pool threads stay parked instead of ending on their own: a thread
    // that ends while the leak check stops the process can crash the check
    // (see core/leak_check.h), and our workers live as long as the program.
    QThreadPool::globalInstance()->setExpiryTimeout(-1);

    bool ok = false;
    const int threads = qEnvironmentVariableIntValue("LOOMSIM_THREADS", &ok);
    setThreadCount(ok && threads > 0 ? threads : 0);
    return app;
}

std::uint64_t descriptorLimit() {
#ifdef Q_OS_UNIX
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return std::uint64_t(rl.rlim_cur);
#endif
    // Used when the limit is unlimited or cannot be read: 1048576, a finite number callers can
    // calculate with.
    return std::uint64_t(1) << 20;
}

std::uint64_t raiseDescriptorLimit() {
#ifdef Q_OS_UNIX
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // A process may raise its soft limit up to the hard one without special rights.
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
    // Reads the limit again instead of assuming success, so a refused change reports the value
    // still in force.
    return descriptorLimit();
}

RequestLogMode requestLogMode() {
    // Initialised once, on first use, even with several threads calling; later changes to the
    // variable have no effect. Values other than "1" and "json" mean off.
    static const RequestLogMode mode = [] {
        const QString value = qEnvironmentVariable("LOOMSIM_LOG");
        if (value == QLatin1String("1")) return RequestLogMode::Text;
        if (value == QLatin1String("json")) return RequestLogMode::Json;
        return RequestLogMode::Off;
    }();
    return mode;
}

bool requestLogEnabled() { return requestLogMode() != RequestLogMode::Off; }

std::uint64_t nextRequestId() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough, since the ids need only be distinct and guard no other data.
    return next.fetch_add(1, std::memory_order_relaxed);
}

const char* outcomeKindName(OutcomeKind kind) {
    switch (kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::BadRequest: return "bad_request";
    case OutcomeKind::NotFound: return "not_found";
    case OutcomeKind::LoadFailed: return "load_failed";
    case OutcomeKind::RenderFailed: return "render_failed";
    case OutcomeKind::WriteFailed: return "write_failed";
    case OutcomeKind::Busy: return "busy";
    case OutcomeKind::TimedOut: return "timed_out";
    case OutcomeKind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumeration. With no default label above, the compiler
    // can warn when a new kind lacks a name.
    return "unknown";
}

void logRequest(const RequestLogEntry& entry) {
    const RequestLogMode mode = requestLogMode();
    if (mode == RequestLogMode::Off || !entry.outcome) return;
    if (mode == RequestLogMode::Text) {
        logRequest(entry.words.join(QLatin1Char(' ')), logLine(*entry.outcome));
        return;
    }
    const QString status = statusLine(*entry.outcome);
    const QStringList& w = entry.words;
    QJsonObject line;
    line["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    line["id"] = qint64(entry.id);
    line["channel"] = entry.channel;
    if (w.size() > 0) line["output"] = logWord(w[0]);
    if (w.size() > 1) line["mode"] = logWord(w[1]);
    if (w.size() > 2) line["template"] = logWord(w[2]);
    QJsonArray items;
    for (int i = 3; i < w.size() && i < 3 + 100; ++i) items.append(logWord(w[i]));
    line["items"] = items;
    line["itemCount"] = std::max(0, int(w.size()) - 3);
    line["duration"] = entry.seconds;
    // Where the time went, for an operator tracing a slow request.
    const StageTimes& t = entry.outcome->times;
    line["stages"] = QJsonObject{{"load", t.load}, {"patterns", t.patterns}, {"render", t.render}, {"save", t.save}};
    line["outcome"] = QLatin1String(outcomeKindName(entry.outcome->kind));
    line["status"] = status;
    if (!entry.outcome->logNote.isEmpty()) line["note"] = entry.outcome->logNote;
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

// Takes the request as a single text, so its JSON line has no separate fields for output, mode or
// items.
void logRequest(const QString& request, const QString& statusLine) {
    if (requestLogMode() == RequestLogMode::Off) return;
    if (requestLogMode() == RequestLogMode::Json) {
        const QJsonObject line{{"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                               {"request", logWord(request)},
                               {"status", statusLine}};
        std::fprintf(stderr, "%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        std::fflush(stderr);
        return;
    }
    // One line per request, whatever the request holds.
    QString shown = request.left(300);
    if (request.size() > shown.size()) shown += QStringLiteral("...");
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    // The status text is printed as passed, so the caller must hand over a single line.
    std::fprintf(stderr, "loomsim: [%s] -> %s\n", shown.toUtf8().constData(), statusLine.toUtf8().constData());
    std::fflush(stderr);
}

int removeLeftovers(const SimSettings& settings) {
    int removed = 0;
    if (settings.size() == kSimSettingsCount) {
        for (const int index : {kSimOutputFolder, kZoomOutputFolder}) {
            if (settings[index].isEmpty()) continue;
            // Outputs are folder + name + ".jpg": a folder without a final
            // separator names the files of its parent that start with its
            // last component.
            const QFileInfo probe(settings[index] + QStringLiteral("x"));
            const std::string prefix = QFile::encodeName(probe.fileName().chopped(1)).toStdString();
            const std::string folder = QFile::encodeName(probe.path()).toStdString();
            removed += removeStaleFiles(
                folder, [&prefix](const std::string& name) { return isOutputTemporaryName(name, prefix, ".jpg"); });
        }
    }
    if (const std::string runtime = privateRuntimeFolder(); !runtime.empty())
        removed += removeStaleFiles(runtime, isScratchFileName);
    return removed;
}

}  // namespace loom
