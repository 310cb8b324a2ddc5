// loomsim-render --ini FILE [--quality exact|fine] WORD...
// loomsim-render --ini FILE [--quality exact|fine] --batch FILE|-
//
// Processes requests in this process exactly as the server's drain does
// (same settings reader, same processing, same picture set-up), without a
// window, a channel or the single-instance token. Prints one status line per
// request. Exit status: 0 when every request was OK, 3 when every request
// was OK but one or more were written unscaled ("OK <file> (unscaled: ...)",
// the scaled picture was beyond the picture limit or could not be written), 1 when one was REJECTED
// (whatever the others did), 2 for a usage error or a settings file that
// does not exist.
// --quality overrides the settings file's [Render] Quality for every request
// (a word that names no quality makes each request REJECTED with the reason).
#include "app/process_request.h"
#include "app/program_setup.h"
#include "app/request_channel.h"
#include "app/request_queue.h"
#include "app/sim_settings.h"
#include "app/template_cache.h"
#include "core/leak_check.h"
#include "core/program_info.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsageText =
    "usage: loomsim-render --ini FILE [--quality exact|fine] WORD...\n"
    "       loomsim-render --ini FILE [--quality exact|fine] --batch FILE|-\n";

int usage() {
    std::fputs(kUsageText, stderr);
    return 2;
}

enum Result { kOk = 0, kRejected = 1, kUsage = 2, kUnscaled = 3 };

// The batch's status: a rejection outweighs an unscaled picture, which
// outweighs a plain success.
Result worse(Result a, Result b) {
    auto rank = [](Result r) { return r == kRejected ? 2 : r == kUnscaled ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

Result runOne(const QStringList& words, const loom::SettingsFile& config, const loom::RequestOptions& options) {
    QElapsedTimer clock;
    clock.start();
    const loom::RequestOutcome outcome = loom::processRequest(words, config.settings, options);
    const QString line = loom::statusLine(outcome);
    loom::logRequest({loom::nextRequestId(), QStringLiteral("render"), words, clock.nsecsElapsed() / 1e9, &outcome});
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    if (!outcome.ok) return kRejected;
    return outcome.note.isEmpty() ? kOk : kUnscaled;
}

// One request per line, split like a channel payload. A line longer than a
// payload may be is refused like the server refuses it.
Result runBatch(QIODevice& in, const loom::SettingsFile& config, const loom::RequestOptions& options) {
    Result result = kOk;
    while (!in.atEnd()) {
        QByteArray line = in.readLine(loom::kMaxPayloadBytes + 3);
        if (line.isEmpty()) break;  // end of input (an empty line still holds its line feed)
        const bool complete = line.endsWith('\n') || in.atEnd();
        if (line.endsWith('\n')) line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        if (!complete || line.size() > loom::kMaxPayloadBytes) {
            // Pass over the rest of the overlong line.
            bool ended = complete;
            while (!ended && !in.atEnd()) ended = in.readLine(64 * 1024).endsWith('\n');
            const QString status = QStringLiteral("REJECTED request larger than %1 bytes").arg(loom::kMaxPayloadBytes);
            std::printf("%s\n", status.toUtf8().constData());
            std::fflush(stdout);
            result = kRejected;
            continue;
        }
        result = worse(result, runOne(loom::payloadWords(line), config, options));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = loom::answerInfoRequest(argc, argv, "loomsim-render", kUsageText, false)) return *code;
    loom::restartWithLargePages(argv);
    std::unique_ptr<QApplication> app = loom::makeApplication(argc, argv, true);

    QString ini;
    QString batch;
    QString quality;
    bool haveBatch = false;
    QStringList words;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ini") == 0 && i + 1 < argc) {
            ini = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--quality") == 0 && i + 1 < argc) {
            quality = QString::fromLocal8Bit(argv[++i]);
            if (quality.isEmpty()) return usage();
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
            batch = QString::fromLocal8Bit(argv[++i]);
            haveBatch = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    if (ini.isEmpty() || (haveBatch == !words.isEmpty())) return usage();
    if (!QFileInfo::exists(ini)) {
        std::fprintf(stderr, "loomsim-render: settings file not found: %s\n", ini.toLocal8Bit().constData());
        return 2;
    }

    const loom::SettingsFile file = loom::readSettingsFile(ini);
    loom::RequestOptions options;
    options.config = &file;
    options.quality = quality;

    // One cache for all requests of this process, as the server keeps one.
    loom::TemplateCache cache(loom::TemplateCache::capacityForSetting(file.templateCacheMB));
    options.templateCache = &cache;
    if (!haveBatch) {
        const int code = runOne(words, file, options);
        loom::checkLeaksNow();
        return code;
    }

    QFile in;
    const bool opened = batch == QLatin1String("-") ? in.open(stdin, QIODevice::ReadOnly)
                                                    : (in.setFileName(batch), in.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "loomsim-render: cannot read %s\n", batch.toLocal8Bit().constData());
        return 2;
    }
    const int code = runBatch(in, file, options);
    loom::checkLeaksNow();
    return code;
}
