// The server window without its channel: construction from the settings
// file, and payloads delivered straight to it. Needs a widget application,
// so this program brings its own main.
#include "app/process_request.h"
#include "app/simdialog.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class SimdialogTest : public ::testing::Test {
protected:
    // A new file each time: Qt caches a settings file by name and keeps a
    // stale copy when it is rewritten within a second at the same size.
    void useIni(const QByteArray& text) {
        const QString path = dir.filePath(QStringLiteral("sim%1.ini").arg(++files));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        qputenv("LOOMSIM_INI", QFile::encodeName(path));
    }
    void TearDown() override { qunsetenv("LOOMSIM_INI"); }
    QTemporaryDir dir;
    int files = 0;
};

TEST_F(SimdialogTest, TitleAndSettingsComeFromTheSettingsFile) {
    EXPECT_STREQ(Simdialog::staticMetaObject.className(), "Simdialog");
    const struct {
        const char* ini;
        const char* title;
        int entries;
    } cases[] = {
        {"[Company]\nName=ACME\n[Size]\nSimWidth=12\n", "Sim_ACME", 8},
        {"[Size]\nSimWidth=12\n", "Sim", 8},
        {"[Company\nName=ACME\n", "Sim", 0},
    };
    for (const auto& c : cases) {
        useIni(c.ini);
        Simdialog window;
        EXPECT_EQ(window.windowTitle(), c.title) << c.ini;
        EXPECT_EQ(window.objectName(), "Simdialog");
        EXPECT_EQ(window.size(), QSize(400, 300)) << "the set-up size; the server resizes before showing";
        EXPECT_EQ(window.settings().size(), c.entries) << c.ini;
        if (c.entries == 8) {
            EXPECT_EQ(window.settings().at(3), "12");
        }
    }
}

TEST_F(SimdialogTest, AnswersComeBackOnTheWindowThreadInArrivalOrder) {
    // One worker: strictly serial, so the answers come in arrival order; one
    // submitted while an answer is delivered queues behind the others.
    useIni(
        "[Directory]\nInPath=/nonexistent/\nPattern=/p/\nOutPathForSim=/o/\nOutPathForZoom=/z/\n"
        "[Server]\nWorkers=1\n");
    Simdialog window;
    std::vector<std::string> lines;
    const std::string second = "2 9 a.dzt";
    const auto keep = [&](const loom::RequestOutcome& o) {
        EXPECT_EQ(QThread::currentThread(), window.thread());
        lines.push_back(loom::statusLine(o).toStdString());
    };
    window.submit("1 0 a.dzt", 9, [&](const loom::RequestOutcome& out) {
        keep(out);
        window.submit(second.data(), second.size() + 1, keep);
    });
    window.submit(nullptr, 0, keep);
    for (int i = 0; i < 500 && lines.size() < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "REJECTED template not found: /nonexistent/a.dzt",
                         "REJECTED request has 1 word, needs at least 3 (output name, mode, template)",
                         "REJECTED mode 9 is neither 0 nor 1",
                     }));
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
