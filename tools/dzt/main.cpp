// loomsim-dzt: builds simulation templates from scene descriptions and
// reports what a template holds.
//
//   loomsim-dzt build SCENE.json OUT.dzt
//   loomsim-dzt inspect FILE.dzt [--compact]
//   loomsim-dzt bench-scene reference|shadow|vector OUT.dzt [SCALE]
//   loomsim-dzt seeds TEMPLATE_DIR [VECTOR_DIR]
//   loomsim-dzt preview SCENE.json OUT.png
//   loomsim-dzt pattern OUT.png [SIZE]
//
// Exit status: 0 success; 1 the template could not be read in full or a file
// could not be written; 2 bad command line or scene description.
#include "core/program_info.h"
#include "tools/dzt/bench_scenes.h"
#include "document/template_report.h"
#include "tools/dzt/scene_json.h"
#include "tools/dzt/writer.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>

namespace {

// Two GiB, exactly 2147483648 bytes. inspect() compares the file's size with this before
// readAll(), because the whole file is then held in memory. A file of exactly this size still
// passes.
constexpr qint64 kMaxInspectBytes = qint64(2) << 30;

void printErr(const QString& s) { std::fprintf(stderr, "loomsim-dzt: %s\n", qPrintable(s)); }

constexpr const char* kUsage =
    "usage:\n"
    "  loomsim-dzt build SCENE.json OUT.dzt\n"
    "  loomsim-dzt inspect FILE.dzt [--compact]\n"
    "  loomsim-dzt bench-scene reference|shadow|vector OUT.dzt [SCALE]\n"
    "  loomsim-dzt seeds TEMPLATE_DIR [VECTOR_DIR]\n"
    "  loomsim-dzt preview SCENE.json OUT.png\n"
    "  loomsim-dzt pattern OUT.png [SIZE]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// WriteOnly empties an existing file on opening, and a write that takes fewer bytes than it was
// given counts as a failure. The message is printed here, so callers only have to turn false into
// status 1.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        printErr(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
        return false;
    }
    return true;
}

int build(const QStringList& args) {
    if (args.size() != 2) return usage();
    loom::dzt::Scene scene;
    QString error;
    // A scene that fails to load is an input error and gives 2, while a failed write further down
    // gives 1. The output path is not touched until the scene has loaded.
    if (!loom::dzt::loadSceneFile(args[0], scene, &error)) {
        printErr(error);
        return 2;
    }
    if (!loom::dzt::writeTemplateFile(scene, args[1], &error)) {
        printErr(error);
        return 1;
    }
    return 0;
}

int inspect(const QStringList& args) {
    if (args.isEmpty() || args.size() > 2) return usage();
    const bool compact = args.size() == 2 && args[1] == QLatin1String("--compact");
    // The flag counts only in second place. Any other second word ends in the usage text instead
    // of being ignored, so "inspect --compact FILE" is refused.
    if (args.size() == 2 && !compact) return usage();
    QFile f(args[0]);
    if (!f.open(QIODevice::ReadOnly)) {
        printErr(QStringLiteral("cannot open %1: %2").arg(args[0], f.errorString()));
        return 1;
    }
    if (f.size() > kMaxInspectBytes) {
        printErr(QStringLiteral("%1 is larger than any template we read").arg(args[0]));
        return 1;
    }
    const QByteArray bytes = f.readAll();
    // The report is printed whether or not the template could be read in full, so a script gets
    // the JSON even when the exit status is 1.
    QJsonObject report = loom::inspectTemplate(bytes, loom::Limits{});
    report.insert(QStringLiteral("file"), args[0]);
    const QByteArray text = QJsonDocument(report).toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    // Qt ends indented JSON with a newline but compact JSON without one, so it is added here to
    // keep each report on a line of its own.
    if (compact) std::fputc('\n', stdout);
    const QJsonObject result = report.value(QStringLiteral("result")).toObject();
    // The default of -1 makes a missing or non-numeric code count as a failure. Status 0 needs an
    // explicit code of 0.
    return result.value(QStringLiteral("code")).toInt(-1) == 0 ? 0 : 1;
}

int benchScene(const QStringList& args) {
    if (args.size() != 2 && args.size() != 3) return usage();
    double scale = 1.0;
    if (args.size() == 3) {
        bool ok = false;
        scale = args[2].toDouble(&ok);
        // The limits apply to the factor, not to pixels: 4 turns the default 4000 x 3000 into
        // 16000 x 12000, which is sixteen times the pixels.
        if (!ok || scale <= 0 || scale > 4) {
            printErr(QStringLiteral("scale must be a number above 0 and at most 4"));
            return 2;
        }
    }
    QByteArray bytes;
    // The name is matched before anything is built, so an unknown one costs no building time and
    // leaves no output file.
    if (args[0] == QLatin1String("reference"))
        bytes = loom::dzt::buildReferenceScene(scale);
    else if (args[0] == QLatin1String("shadow"))
        bytes = loom::dzt::buildShadowScene(scale);
    else if (args[0] == QLatin1String("vector"))
        bytes = loom::dzt::buildVectorScene(scale);
    else
        return usage();
    return writeFile(args[1], bytes) ? 0 : 1;
}

int seeds(const QStringList& args) {
    if (args.isEmpty() || args.size() > 2) return usage();
    int rc = 0;
    // Failures set rc through the reference capture and nothing resets it. One bad file therefore
    // makes the status 1 while the remaining files and the second directory are still attempted.
    auto writeAll = [&](const QString& dir, const std::vector<std::pair<QString, QByteArray>>& files) {
        // mkpath() also creates missing parents and succeeds when the directory already exists, so
        // the command can be repeated on the same directory.
        if (!QDir().mkpath(dir)) {
            printErr(QStringLiteral("cannot create %1").arg(dir));
            rc = 1;
            return;
        }
        for (const auto& [name, bytes] : files)
            if (!writeFile(QDir(dir).filePath(name), bytes)) rc = 1;
    };
    writeAll(args[0], loom::dzt::seedTemplates());
    if (args.size() == 2) writeAll(args[1], loom::dzt::seedVectorSections());
    return rc;
}

// The scene's base picture as it will be stored, for checking a scene by eye.
int preview(const QStringList& args) {
    if (args.size() != 2) return usage();
    loom::dzt::Scene scene;
    QString error;
    if (!loom::dzt::loadSceneFile(args[0], scene, &error)) {
        printErr(error);
        return 2;
    }
    QImage img = scene.baseImage;
    // A scene need not have a base picture. It is then shown as plain white at the scene's own
    // width and height.
    if (img.isNull()) {
        img = QImage(scene.width, scene.height, QImage::Format_ARGB32);
        img.fill(Qt::white);
    }
    // QImage chooses the file format from the suffix of the path, so a name without a known image
    // suffix fails here.
    if (!img.save(args[1])) {
        printErr(QStringLiteral("cannot write %1").arg(args[1]));
        return 1;
    }
    return 0;
}

// The woven check the benchmark scenes store, as a pattern file for requests.
int pattern(const QStringList& args) {
    if (args.isEmpty() || args.size() > 2) return usage();
    int size = 256;
    if (args.size() == 2) {
        bool ok = false;
        size = args[1].toInt(&ok);
        if (!ok || size < 16 || size > 4096) {
            printErr(QStringLiteral("size must be 16 to 4096"));
            return 2;
        }
    }
    // RGB32 has no alpha channel, so the saved pattern is opaque.
    QImage img = loom::dzt::benchPattern(size).convertToFormat(QImage::Format_RGB32);
    // 300 dots per inch, so requests with option 0 take a real resolution.
    img.setDotsPerMeterX(11811);
    // An inch is 0.0254 m and 300 / 0.0254 = 11811.02, rounded to whole dots per metre. The
    // default 256 pixels then measure about 0.85 inch.
    img.setDotsPerMeterY(11811);
    if (!img.save(args[0])) {
        printErr(QStringLiteral("cannot write %1").arg(args[0]));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = loom::answerInfoRequest(argc, argv, "loomsim-dzt", kUsage, false)) return *code;
    // Fonts (text measurement) need a GUI application; there is no screen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args.isEmpty()) return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("build")) return build(args);
    if (command == QLatin1String("inspect")) return inspect(args);
    if (command == QLatin1String("bench-scene")) return benchScene(args);
    if (command == QLatin1String("seeds")) return seeds(args);
    if (command == QLatin1String("preview")) return preview(args);
    if (command == QLatin1String("pattern")) return pattern(args);
    return usage();
}
