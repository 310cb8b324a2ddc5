// Test entry point: a headless widgets application (fonts, painters and the
// graphics-scene blur need one) around GoogleTest. Fills in the folders the
// process tests look for when CTest did not pass them on.
#include "core/leak_check.h"

#include <QApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef LOOMSIM_DEFAULT_BIN_DIR
    setenv("LOOMSIM_BIN_DIR", LOOMSIM_DEFAULT_BIN_DIR, 0);
#endif
#ifdef LOOMSIM_DEFAULT_SOURCE_DIR
    setenv("LOOMSIM_SOURCE_DIR", LOOMSIM_DEFAULT_SOURCE_DIR, 0);
#endif
    QApplication app(argc, argv);
    // Like the programs: pool threads parked for the leak check, which runs
    // at the end of main rather than at exit (see core/leak_check.h).
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    loom::checkLeaksNow();
    return result;
}
