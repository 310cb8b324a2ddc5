// The Qt application object for fuzz targets whose readers reach fonts and
// painting.
//
// libFuzzer ends a run with exit(), so the object is deleted by a handler
// registered at exit. That handler is registered after the sanitizer's own
// end-of-process leak check (installed at start-up), so it runs first and the
// caches the application owns are gone when the check looks. What stays
// behind belongs to fontconfig and the offscreen platform plugin for the
// life of the process (the same entries as scripts/lsan.supp); a clean run
// must end with status 0 and no crash file, not with these reported as a leak
// of the last (empty) input.
#pragma once

#include <QGuiApplication>

#include <cstdlib>

#ifndef LOOMSIM_REPLAY
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n";
}
#endif

namespace loom::fuzz {

inline void startGuiApplication(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt keeps references to the argument count and vector for the
    // application's life, which ends after libFuzzer's frame has gone.
    static int count = *argc;
    static char** args = *argv;
    static QGuiApplication* app = nullptr;
    if (app) return;
    app = new QGuiApplication(count, args);
    std::atexit([] {
        delete app;
        app = nullptr;
    });
}

}  // namespace loom::fuzz
