#include "app/program_setup.h"

#include "core/parallel.h"

#include <QApplication>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#include <cstdlib>

namespace loom {

namespace {

// Qt's own warnings (font fallbacks, runtime folder notes) go where request
// lines go: nowhere unless the operator asked for a log.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (!requestLogEnabled() && type != QtFatalMsg) return;
    std::fprintf(stderr, "loomsim: qt: %s\n", text.toUtf8().constData());
}

}  // namespace

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, bool headless) {
    qInstallMessageHandler(qtMessage);
    const bool noDisplay = !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
    if (headless || noDisplay) setenv("QT_QPA_PLATFORM", "offscreen", headless ? 1 : 0);
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    auto app = std::make_unique<QApplication>(argc, argv);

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
    return std::uint64_t(1) << 20;
}

std::uint64_t raiseDescriptorLimit() {
#ifdef Q_OS_UNIX
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
    return descriptorLimit();
}

bool requestLogEnabled() {
    static const bool enabled = qEnvironmentVariable("LOOMSIM_LOG") == QLatin1String("1");
    return enabled;
}

void logRequest(const QString& request, const QString& statusLine) {
    if (!requestLogEnabled()) return;
    // One line per request, whatever the request holds.
    QString shown = request.left(300);
    if (request.size() > shown.size()) shown += QStringLiteral("...");
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    std::fprintf(stderr, "loomsim: [%s] -> %s\n", shown.toUtf8().constData(), statusLine.toUtf8().constData());
    std::fflush(stderr);
}

}  // namespace loom
