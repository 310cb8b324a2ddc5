// Running out of memory at every point of a request. The allocation seam of
// core/page_memory.h fails one chosen picture or page allocation; the request
// is made once per allocation it makes, failing each in turn. Every answer
// must be either the very picture an unfailed request writes or
// "REJECTED out of memory while <stage>" with nothing written: never a
// picture with a layer, region, shadow or object left out.
#include "app/process_request.h"
#include "core/page_memory.h"
#include "core/parallel.h"

#include "tools/dzt/bench_scenes.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace loom {
namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Disarms the seam however the test body ends.
struct ArmedFaults {
    explicit ArmedFaults(std::int64_t n) { AllocationFaults::arm(n); }
    ~ArmedFaults() { AllocationFaults::disarm(); }
};

class AllocationFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setThreadCount(2); }
    static void TearDownTestSuite() { setThreadCount(0); }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));
        // Large enough that the scenes' pictures take the page path
        // (1 MiB and more) as well as the plain one.
        const double scale = 0.15;
        write("tpl/reference.dzt", dzt::buildReferenceScene(scale));
        write("tpl/shadow.dzt", dzt::buildShadowScene(scale));
        write("tpl/vector.dzt", dzt::buildVectorScene(scale));
        QImage pattern(64, 64, QImage::Format_RGB32);
        pattern.fill(QColor(200, 40, 40));
        ASSERT_TRUE(pattern.save(path("pat/a.png"), "PNG"));
        // The output is scaled, so the save makes a picture of its own too.
        settings = QStringList{path("pat/"), path("tpl/"), path("sim/"), "500", "400", path("zoom/"), "32", "24"};
    }

    void write(const QString& rel, const QByteArray& bytes) {
        QFile f(path(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QString path(const QString& rel) const { return dir.path() + "/" + rel; }
    RequestOutcome run(int output, const QString& words) const {
        return processRequest((QString::number(output) + " 0 " + words).split(' '), settings);
    }

    QTemporaryDir dir;
    QStringList settings;
};

TEST_F(AllocationFailure, EveryAnswerIsTheRightPictureOrAnOutOfMemoryRejection) {
    const QRegularExpression rejection(
        "^REJECTED out of memory while (loading the template|applying pattern item 1|rendering|saving the picture)$");
    const struct {
        const char* name;
        QString words;
    } scenes[] = {
        {"reference", "reference.dzt a.png;0;1;0,1"},
        {"shadow", "shadow.dzt"},
        {"vector", "vector.dzt"},
    };
    int output = 1;
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        std::int64_t allocations = 0;
        QByteArray expected;
        {
            const ArmedFaults counting(0);
            const RequestOutcome clean = run(output, scene.words);
            allocations = AllocationFaults::counted();
            ASSERT_TRUE(clean.ok) << statusLine(clean).toStdString();
            expected = readAll(clean.outputPath);
        }
        ASSERT_FALSE(expected.isEmpty());
        ASSERT_GT(allocations, 10);
        ++output;

        int rejected = 0;
        QStringList stages;
        for (std::int64_t n = 1; n <= allocations; ++n, ++output) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
            const QString file = path("sim/%1.jpg").arg(output);
            RequestOutcome out;
            {
                const ArmedFaults failing(n);
                out = run(output, scene.words);
            }
            const QString line = statusLine(out);
            if (out.ok) {
                EXPECT_EQ(line, "OK " + file);
                EXPECT_TRUE(readAll(file) == expected) << "a different picture answered OK";
            } else {
                ++rejected;
                EXPECT_TRUE(rejection.match(line).hasMatch()) << line.toStdString();
                EXPECT_FALSE(QFile::exists(file)) << line.toStdString();
                if (!stages.contains(out.reason)) stages << out.reason;
            }
        }
        // The failures were felt: most allocations are of pictures the
        // request cannot do without.
        EXPECT_GT(rejected, allocations / 2) << stages.join("; ").toStdString();
        EXPECT_TRUE(stages.contains("out of memory while loading the template")) << stages.join("; ").toStdString();
        EXPECT_TRUE(stages.contains("out of memory while rendering")) << stages.join("; ").toStdString();
    }
}

}  // namespace
}  // namespace loom
