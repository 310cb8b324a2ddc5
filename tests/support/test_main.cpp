// Test entry point: a headless widgets application (fonts, painters and the
// graphics-scene blur need one) around GoogleTest. Fills in the folders the
// process tests look for when CTest did not pass them on.
#include <QApplication>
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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
