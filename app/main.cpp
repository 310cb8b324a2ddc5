// loomsim: the render server. One instance per machine (per temporary folder
// on Unix); it reads its settings once, opens its request channel and serves
// until its window is closed or it is asked to stop (SIGTERM, SIGINT, SIGHUP).
#include "app/program_setup.h"
#include "app/simdialog.h"
#include "app/single_instance.h"

#include <QApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <unistd.h>
#endif

#include <cstdio>

namespace {

#ifdef Q_OS_UNIX
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<QApplication> app = loom::makeApplication(argc, argv, false);

    // Every connection is a descriptor; the channel caps them well below
    // what the process may hold.
    loom::raiseDescriptorLimit();

    auto token = std::make_unique<loom::InstanceToken>();
    if (!token->acquire()) return 0;  // another instance serves

    int code = 0;
    {
        Simdialog window;
        window.resize(400, 200);
        window.show();

        QString error;
        if (!window.openChannel(&error)) {
            std::fprintf(stderr, "loomsim: %s\n", error.toUtf8().constData());
            return 1;
        }

#ifdef Q_OS_UNIX
        // A client that hangs up before its status line must not end us. A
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
        code = app->exec();
    }
    token.reset();
    app.reset();
    return code;
}
