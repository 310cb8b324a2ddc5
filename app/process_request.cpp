#include "app/process_request.h"

#include "app/sim_job.h"
#include "core/file_io.h"
#include "core/parallel.h"
#include "render/render.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <new>
#include <thread>

namespace loom {

namespace {

// `ok` keeps its default of false. The default kind suits the checks made before any file is
// looked up; later failures pass their own.
RequestOutcome reject(const QString& reason, OutcomeKind kind = OutcomeKind::BadRequest) {
    RequestOutcome out;
    out.kind = kind;
    out.reason = reason;
    return out;
}

// A word as it appears in a message: quoted, with control characters shown as
// escapes so that a status line always stays one line.
QString quoted(const QString& word) {
    QString out = QStringLiteral("\"");
    for (const QChar c : word) {
        // The backslash is escaped as well, so a literal \x09 in a word cannot be mistaken for an
        // escaped tab.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

// Paths go into messages as they are, but never with a line break.
QString oneLine(QString text) {
    // Works on its own copy and swaps characters one for one, so the length stays and a second
    // pass over the same text changes nothing.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return text;
}

// Seconds since the last lap.
class Stopwatch {
public:
    // Each call also starts the next interval, so successive laps share out the elapsed time
    // without gaps or overlaps. Calling it and dropping the result leaves that interval out of the
    // times.
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

QString folderNotSet(int index, const char* what) {
    // Names the sim.ini key beside the plain description, so the message tells the operator which
    // entry to fill in.
    return QStringLiteral("%1 is not set (%2 in sim.ini)")
        .arg(QLatin1String(what), QLatin1String(simSettingKey(index)));
}

// The regions that drew nothing because of a damaged or hostile mesh, for
// the log line; the first few by name, the rest counted.
QString vanishedNote(const RenderReport& report) {
    // With five vanished regions the text lists three, joined by "; ", and ends in "; and 2 more".
    if (report.vanished.isEmpty()) return QString();
    constexpr int kNamed = 3;
    QStringList named = report.vanished.mid(0, kNamed);
    QString text = QStringLiteral("nothing drawn for ") + named.join(QStringLiteral("; "));
    if (report.vanished.size() > kNamed) text += QStringLiteral("; and %1 more").arg(report.vanished.size() - kNamed);
    return oneLine(text);
}

// What a request is doing, for the message of a request abandoned at its
// deadline. Checks between stages make a late request stop before the next
// one begins; the loops inside a stage check between their items.
struct Progress {
    QString stage = QStringLiteral("checking the request");
    StageTimes times;
    QString pauseStage;
    int pauseMs = 0;

    void enter(const QString& what) {
        stage = what;
        throwIfCancelled();
        if (pauseMs > 0 && what.startsWith(pauseStage)) pause();
    }

    void pause() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throwIfCancelled();
        }
    }
};

RequestOutcome process(const QStringList& words, const SimSettings& settings, const RequestOptions& options,
                       Progress& progress) {
    if (settings.size() != kSimSettingsCount)
        return reject(QStringLiteral("settings unavailable: sim.ini could not be read"));
    if (words.size() < 3)
        return reject(QStringLiteral("request has %1 word%2, needs at least 3 (output name, mode, template)")
                          .arg(words.size())
                          .arg(words.size() == 1 ? "" : "s"));

    const QString& outputName = words[0];
    if (!parseDecimal(outputName))
        return reject(QStringLiteral("output name %1 is not a number").arg(quoted(outputName)));

    const std::optional<int> mode = parseDecimal(words[1]);
    if (!mode) return reject(QStringLiteral("mode %1 is not a number").arg(quoted(words[1])));
    if (*mode != 0 && *mode != 1) return reject(QStringLiteral("mode %1 is neither 0 nor 1").arg(*mode));
    const bool zoom = *mode == 1;
    const int folderIndex = zoom ? kZoomOutputFolder : kSimOutputFolder;
    const QString& outputFolder = settings[folderIndex];
    const int width = parseDecimal(settings[zoom ? kZoomWidth : kSimWidth]).value_or(0);
    const int height = parseDecimal(settings[zoom ? kZoomHeight : kSimHeight]).value_or(0);

    // The render quality: the request's own choice, else the configured one.
    RenderOptions renderOptions;
    {
        const QString configured = options.config ? options.config->render.quality : RenderConfig{}.quality;
        const bool fromRequest = !options.quality.isEmpty();
        const QString word = fromRequest ? options.quality.trimmed().toLower() : configured;
        const std::optional<RenderQuality> quality = parseRenderQuality(word);
        if (!quality)
            return reject(QStringLiteral("render quality %1 is neither exact nor fine%2")
                              .arg(quoted(fromRequest ? options.quality : configured),
                                   fromRequest ? QString() : QStringLiteral(" (Render/Quality in sim.ini)")));
        renderOptions.quality = *quality;
    }

    const QString& templateFolder = settings[kTemplateFolder];
    const QString& patternFolder = settings[kPatternFolder];
    if (templateFolder.isEmpty()) return reject(folderNotSet(kTemplateFolder, "template folder"));
    if (outputFolder.isEmpty())
        return reject(folderNotSet(folderIndex, zoom ? "Zoom output folder" : "Sim output folder"));
    if (patternFolder.isEmpty()) return reject(folderNotSet(kPatternFolder, "pattern folder"));

    const QString& templateName = words[2];
    if (templateName.size() < 4 || templateName.right(4).toLower() != QLatin1String(".dzt"))
        return reject(QStringLiteral("template name %1 does not end in .dzt").arg(quoted(templateName)));
    if (!isPlainName(templateName))
        return reject(QStringLiteral("template name %1 leads out of the template folder").arg(quoted(templateName)));

    // Plain concatenation: a folder without a final separator glues the name
    // to its last component, which is how the settings have always worked.
    const QString templatePath = templateFolder + templateName;
    if (!QFileInfo::exists(templatePath))
        return reject(QStringLiteral("template not found: ") + oneLine(templatePath), OutcomeKind::NotFound);
    if (!isRegularFile(QFile::encodeName(templatePath).constData()))
        return reject(QStringLiteral("template is not a regular file: ") + oneLine(templatePath),
                      OutcomeKind::LoadFailed);

    const QByteArray imageFormat = options.imageFormat.toUpper();
    if (options.returnImage && imageFormat != "JPG" && imageFormat != "PNG")
        return reject(QStringLiteral("picture format %1 is neither JPG nor PNG")
                          .arg(quoted(QString::fromLatin1(options.imageFormat))));

    StageTimes& times = progress.times;
    Stopwatch clock;
    auto fail = [&times](const QString& reason, OutcomeKind kind) {
        RequestOutcome out = reject(reason, kind);
        out.times = times;
        return out;
    };

    SimJob job(templatePath, options.returnImage ? QString() : outputFolder + outputName + QStringLiteral(".jpg"),
               requestLimits(options));
    QString why;
    progress.enter(QStringLiteral("loading the template"));
    const bool loaded = job.loadTemplate(&why, options.templateCache);
    times.load = clock.lap();
    if (!loaded) return fail(QStringLiteral("template load failed: ") + why, OutcomeKind::LoadFailed);

    for (int i = 3; i < words.size(); ++i) {
        const QString item = QStringLiteral("pattern item %1: ").arg(i - 2);
        progress.enter(QStringLiteral("applying pattern item %1").arg(i - 2));
        const QStringList fields = words[i].split(QLatin1Char(';'), Qt::KeepEmptyParts);
        if (fields.size() < 4)
            return fail(item + QStringLiteral("%1 has %2 field%3, needs 4 (file;option;layer;records)")
                                   .arg(quoted(words[i]))
                                   .arg(fields.size())
                                   .arg(fields.size() == 1 ? "" : "s"),
                        OutcomeKind::BadRequest);
        const int option = parseDecimal(fields[1]).value_or(0);
        const std::optional<int> layer = parseDecimal(fields[2]);
        if (!layer)
            return fail(item + QStringLiteral("layer index %1 is not a number").arg(quoted(fields[2])),
                        OutcomeKind::BadRequest);
        if (!isPlainName(fields[0]))
            return fail(item + QStringLiteral("pattern name %1 leads out of the pattern folder").arg(quoted(fields[0])),
                        OutcomeKind::BadRequest);
        const QString patternPath = patternFolder + fields[0];
        if (!QFileInfo::exists(patternPath))
            return fail(item + QStringLiteral("pattern not found: ") + oneLine(patternPath), OutcomeKind::NotFound);
        if (!isRegularFile(QFile::encodeName(patternPath).constData()))
            return fail(item + QStringLiteral("pattern is not a regular file: ") + oneLine(patternPath),
                        OutcomeKind::LoadFailed);
        why.clear();
        const bool applied = job.applyPattern(*layer, fields[3], patternPath, option, &why);
        times.patterns += clock.lap();
        if (!applied)
            return fail(item + (why.isEmpty() ? QStringLiteral("pattern could not be applied") : oneLine(why)),
                        OutcomeKind::LoadFailed);
    }
    clock.lap();

    why.clear();
    progress.enter(QStringLiteral("rendering"));
    job.setRenderOptions(renderOptions);
    const bool rendered = job.render(&why);
    times.render = clock.lap();
    if (!rendered) return fail(oneLine(why), OutcomeKind::RenderFailed);

    const OutputConfig defaults;
    const OutputConfig& config = options.config ? options.config->output : defaults;
    SimJob::Output output;
    output.width = width;
    output.height = height;
    output.smoothScaling = config.smoothScaling;
    output.encoding.quality = zoom ? config.zoomQuality : config.simQuality;
    output.encoding.chroma444 = config.chroma444;
    output.returnImage = options.returnImage;
    if (options.returnImage) output.encoding.format = imageFormat;

    progress.enter(QStringLiteral("saving the picture"));
    RequestOutcome out;
    why.clear();
    const bool saved = job.save(output, &out.note, &out.image, &why);
    times.save = clock.lap();
    if (!saved) return fail(oneLine(why), OutcomeKind::WriteFailed);
    out.ok = true;
    out.kind = OutcomeKind::Ok;
    out.outputPath = job.outputPath();
    out.note = oneLine(out.note);
    out.logNote = vanishedNote(job.renderReport());
    if (!job.vectorNote().isEmpty())
        out.logNote =
            oneLine(out.logNote.isEmpty() ? job.vectorNote() : out.logNote + QStringLiteral("; ") + job.vectorNote());
    out.times = times;
    return out;
}

}  // namespace

Limits requestLimits(const RequestOptions& options) { return options.config ? options.config->limits() : Limits{}; }

QString statusLine(const RequestOutcome& outcome) {
    if (outcome.ok) {
        // An empty path, as for a returned picture, gives a bare "OK"; otherwise the line reads
        // like "OK /out/12.jpg (note)".
        QString line =
            outcome.outputPath.isEmpty() ? QStringLiteral("OK") : QStringLiteral("OK ") + oneLine(outcome.outputPath);
        if (!outcome.note.isEmpty()) line += QStringLiteral(" (") + oneLine(outcome.note) + QLatin1Char(')');
        return line;
    }
    return QStringLiteral("REJECTED ") + oneLine(outcome.reason);
}

QString logLine(const RequestOutcome& outcome) {
    const QString line = statusLine(outcome);
    // The log note is added whether the request succeeded or not; without one the line equals the
    // status line.
    if (outcome.logNote.isEmpty()) return line;
    return line + QStringLiteral(" (") + oneLine(outcome.logNote) + QLatin1Char(')');
}

// Collects the magnitude in 64 bits and applies the sign last. "-2147483648" passes both range
// checks, while "2147483648" passes the one in the loop and fails the one after the sign.
std::optional<int> parseDecimal(const QString& word) {
    int i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == QLatin1Char('+') || word[i] == QLatin1Char('-'))) {
        negative = word[i] == QLatin1Char('-');
        ++i;
    }
    // Catches the empty word and a lone sign.
    if (i == word.size()) return std::nullopt;
    long long value = 0;
    for (; i < word.size(); ++i) {
        const ushort c = word[i].unicode();
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after every digit, so `value` cannot overflow however long the word is. The
        // bound is one above the largest int to let the smallest one through.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return int(value);
}

bool isPlainName(const QString& name) {
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) return false;
    if (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter()) return false;
    // Both separators are folded into one on a copy, so "a\..\b" is caught. Only a whole ".."
    // component counts: "a..b" and the subfolder path "a/b" pass, and so does an empty name.
    const QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    for (const QString& part : parts)
        if (part == QLatin1String("..")) return false;
    return true;
}

RequestOutcome processRequest(const QStringList& words, SimSettings settings, const RequestOptions& options) {
    Progress progress;
    progress.pauseStage = options.pauseStage;
    progress.pauseMs = options.pauseMs;
    RequestOutcome out;
    try {
        out = process(words, settings, options, progress);
    } catch (const std::bad_alloc&) {
        out = reject(QStringLiteral("out of memory while ") + progress.stage, OutcomeKind::RenderFailed);
    } catch (const Cancelled&) {
        const CancelToken* token = currentCancelToken();
        if (token && token->pastDeadline())
            out =
                reject(QStringLiteral("timed out after %1 s while %2").arg(options.timeoutSeconds).arg(progress.stage),
                       OutcomeKind::TimedOut);
        else
            out = reject(QStringLiteral("cancelled: the requester went away"), OutcomeKind::Cancelled);
    }
    if (!out.ok) out.times = progress.times;
    return out;
}

}  // namespace loom
