// loomsim: the render server. One instance per machine (per temporary folder
// on Unix); it reads its settings once, opens its request channel and serves
// until its window is closed or it is asked to stop (SIGTERM, SIGINT, SIGHUP).
#include "app/program_setup.h"
#include "app/simdialog.h"
#include "app/single_instance.h"
#include "app/render_service.h"
#include "core/leak_check.h"
#include "core/program_info.h"
#include "http/http_front.h"

#include <QApplication>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <unistd.h>
#endif

#include <cstdio>

namespace {

constexpr const char* kUsage =
    "usage: loomsim [--help] [--version]\n"
    "The render server. It reads sim.ini beside the program (or the file named by\n"
    "LOOMSIM_INI), serves requests on its local socket and, with [Http] Listen set,\n"
    "over HTTP, until SIGTERM, SIGINT or SIGHUP (a graceful stop) or its window closes.\n";

#ifdef Q_OS_UNIX
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = loom::answerInfoRequest(argc, argv, "loomsim", kUsage, false)) return *code;
    loom::restartWithLargePages(argv);
    std::unique_ptr<QApplication> app = loom::makeApplication(argc, argv, false);

    // Every connection is a descriptor; the channel caps them well below
    // what the process may hold.
    loom::raiseDescriptorLimit();

    auto token = std::make_unique<loom::InstanceToken>();
    if (!token->acquire()) {
        // Not an error: another instance serves. Said once so that an
        // operator who expected a start knows why nothing happened.
        std::fprintf(stderr, "loomsim: not starting: %s\n", token->refusal().toUtf8().constData());
        return 0;
    }
    // Only now that no other instance runs: what a killed one left goes.
    loom::removeLeftovers(loom::readSettingsFile(loom::settingsFilePath()).settings);

    int code = 0;
    {
        Simdialog window;
        window.resize(400, 200);
        window.show();

#ifdef Q_OS_UNIX
        // Set up before the channel opens, so that a stop sent as soon as
        // the server answers is never the default, abrupt one. A client that
        // hangs up before its status line must not end us. A
        // stop request lets the running requests finish, refuses the waiting
        // ones and then ends the loop as closing the window does; a second
        // one ends it at once.
        std::signal(SIGPIPE, SIG_IGN);
        std::unique_ptr<QSocketNotifier> stopNotifier;
        if (::pipe(g_stopPipe) == 0) {
            stopNotifier = std::make_unique<QSocketNotifier>(g_stopPipe[0], QSocketNotifier::Read);
            QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
                char byte = 0;
                [[maybe_unused]] const ssize_t n = ::read(g_stopPipe[0], &byte, 1);
                static bool stopping = false;
                if (stopping) {
                    window.close();
                    return;
                }
                stopping = true;
                window.stop([&window] { window.close(); });
            });
            struct sigaction sa {};
            sa.sa_handler = onStopSignal;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGTERM, &sa, nullptr);
            sigaction(SIGINT, &sa, nullptr);
            sigaction(SIGHUP, &sa, nullptr);
        }
#endif

        QString error;
        if (!window.openChannel(&error)) {
            std::fprintf(stderr, "loomsim: %s\n", error.toUtf8().constData());
            return 1;
        }

        // [Http] Listen set: the HTTP front. Its renders share the queue,
        // the workers and the deadlines with the socket channel; it stops
        // (answering what runs) before the window goes.
        const loom::SettingsFile httpFile = loom::readSettingsFile(loom::settingsFilePath());
        std::unique_ptr<loom::http::HttpFront> httpFront;
        if (!httpFile.http.listen.isEmpty()) {
            loom::RenderService& service = window.service();
            httpFront = std::make_unique<loom::http::HttpFront>(loom::http::frontOptions(httpFile), service.submitter(),
                                                                [&service] {
                                                                    const loom::RenderStats s = service.stats();
                                                                    loom::http::ServiceGauges g;
                                                                    g.queueDepth = int(s.queued);
                                                                    g.inProgress = int(s.inProgress);
                                                                    g.queueFull = s.full;
                                                                    g.stopping = s.shuttingDown;
                                                                    return g;
                                                                });
            // The socket channel's requests count in the same metrics.
            service.setFinishedHook([front = httpFront.get()](const loom::RenderTask& task,
                                                              const loom::RequestOutcome& outcome, double seconds) {
                std::uint64_t fileBytes = 0;
                if (outcome.ok && !outcome.outputPath.isEmpty())
                    fileBytes = std::uint64_t(QFileInfo(outcome.outputPath).size());
                front->metrics().recordRequest(task.channel, outcome, seconds, fileBytes,
                                               std::uint64_t(outcome.image.size()));
            });
            if (!httpFront->start(&error)) {
                std::fprintf(stderr, "loomsim: %s\n", error.toUtf8().constData());
                return 1;
            }
        }

        code = app->exec();
        // The front goes before the window: its hook leaves the service first.
        if (httpFront) {
            window.service().setFinishedHook({});
            httpFront.reset();
        }
    }
    token.reset();
    app.reset();
    loom::checkLeaksNow();
    return code;
}
