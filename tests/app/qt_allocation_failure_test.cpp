// Running out of memory inside Qt and the codecs, in the real program: a
// preloaded malloc (tests/support/failing_alloc.cpp) fails one allocation of
// 1 MiB or more, and loomsim-render is run once for each such allocation its
// request makes. Every run must end in a status line, never a crash: the
// very picture an unfailed run writes, or "REJECTED out of memory while
// <stage>" with nothing written.
#include "tests/app/server_fixture.h"

#include <QRegularExpression>

namespace {

using namespace loomtest;

class QtAllocationFailure : public ServerFixture {};

TEST_F(QtAllocationFailure, EveryLargeAllocationFailingInTurnGivesTheRightPictureOrARejection) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer replaces malloc itself, so a preloaded malloc cannot stand in for it";
    const QString library = binDir() + "/libloomsim_failing_alloc.so";
    ASSERT_TRUE(QFile::exists(library)) << library.toStdString();
    const double scale = 0.15;
    writeFile(path("tpl/reference.dzt"), loom::dzt::buildReferenceScene(scale));
    writeFile(path("tpl/shadow.dzt"), loom::dzt::buildShadowScene(scale));
    writeFile(path("tpl/vector.dzt"), loom::dzt::buildVectorScene(scale));
    QImage pattern(64, 64, QImage::Format_RGB32);
    pattern.fill(QColor(40, 90, 200));
    ASSERT_TRUE(pattern.save(path("pat/a.png"), "PNG"));
    // Scaled output, so that the save makes pictures of its own as well.
    writeSizedIni("sim.ini", "sim", 500, 400);
    // One thread: the allocations, and so which one the count names, are the
    // same in every run however busy the machine is (the threaded paths are
    // failed in process by AllocationFailure).
    env.insert("LOOMSIM_THREADS", "1");
    env.insert("LD_PRELOAD", library);
    env.insert("LOOMSIM_FAIL_ALLOC_COUNT", path("count"));
    // At this scale most of Qt's pictures are smaller than the default
    // 1 MiB. Below 64 KiB the failures reach Qt's own start-up and its font
    // tables (text shaping writes through a font table it could not get),
    // which no caller can guard.
    env.insert("LOOMSIM_FAIL_ALLOC_MIN", "65536");

    const QRegularExpression rejection(
        "^REJECTED out of memory while (loading the template|applying pattern item 1|rendering|saving the picture)$");
    const struct {
        const char* name;
        QStringList words;
    } scenes[] = {
        {"reference", {"reference.dzt", "a.png;0;1;0,1"}},
        {"shadow", {"shadow.dzt"}},
        {"vector", {"vector.dzt"}},
    };
    int output = 1;
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        auto render = [&](int n) {
            env.insert("LOOMSIM_FAIL_ALLOC_AT", QString::number(n));
            return renderChild(QStringList{"--ini", path("sim.ini"), QString::number(output), "0"} + scene.words);
        };
        const ChildRun clean = render(0);
        const QString cleanFile = path("sim/%1.jpg").arg(output++);
        ASSERT_EQ(clean.exitCode, 0) << clean.out.toStdString();
        ASSERT_EQ(clean.out.trimmed(), "OK " + cleanFile);
        const QByteArray expected = readAll(cleanFile);
        const int allocations = readAll(path("count")).trimmed().toInt();
        ASSERT_GT(allocations, 0);

        int rejected = 0;
        for (int n = 1; n <= allocations; ++n, ++output) {
            SCOPED_TRACE("large allocation " + std::to_string(n) + " of " + std::to_string(allocations));
            const QString file = path("sim/%1.jpg").arg(output);
            const ChildRun run = render(n);
            const QString line = run.out.trimmed();
            ASSERT_FALSE(run.timedOut);
            EXPECT_NE(run.exitCode, -1) << "the program died: " << line.toStdString();
            if (line.startsWith("OK")) {
                EXPECT_EQ(line, "OK " + file);
                EXPECT_TRUE(readAll(file) == expected) << "a different picture answered OK";
            } else {
                ++rejected;
                EXPECT_TRUE(rejection.match(line).hasMatch()) << line.toStdString();
                EXPECT_FALSE(QFile::exists(file)) << line.toStdString();
            }
        }
        EXPECT_GT(rejected, 0);
    }
}

}  // namespace
