// loomsim-render --ini FILE WORD...
// loomsim-render --ini FILE --batch FILE|-
//
// Processes requests in this process exactly as the server's drain does
// (same settings reader, same processing, same picture set-up), without a
// window, a channel or the single-instance token. Prints one status line per
// request. Exit status: 0 when every request was OK, 1 when one was
// REJECTED, 2 for a usage error or a settings file that does not exist.
#include "app/process_request.h"
#include "app/program_setup.h"
#include "app/request_channel.h"
#include "app/request_queue.h"
#include "app/sim_settings.h"
#include "app/template_cache.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: loomsim-render --ini FILE WORD...\n"
                 "       loomsim-render --ini FILE --batch FILE|-\n");
    return 2;
}

bool runOne(const QStringList& words, const loom::SimSettings& settings, loom::TemplateCache& cache) {
    loom::RequestOptions options;
    options.templateCache = &cache;
    const loom::RequestOutcome outcome = loom::processRequest(words, settings, options);
    const QString line = loom::statusLine(outcome);
    loom::logRequest(words.join(QLatin1Char(' ')), line);
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    return outcome.ok;
}

// One request per line, split like a channel payload. A line longer than a
// payload may be is refused like the server refuses it.
bool runBatch(QIODevice& in, const loom::SimSettings& settings, loom::TemplateCache& cache) {
    bool allOk = true;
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
            allOk = false;
            continue;
        }
        allOk = runOne(loom::payloadWords(line), settings, cache) && allOk;
    }
    return allOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<QApplication> app = loom::makeApplication(argc, argv, true);

    QString ini;
    QString batch;
    bool haveBatch = false;
    QStringList words;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ini") == 0 && i + 1 < argc) {
            ini = QString::fromLocal8Bit(argv[++i]);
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
    loom::applyLimits(file);

    // One cache for all requests of this process, as the server keeps one.
    loom::TemplateCache cache(loom::TemplateCache::capacityForSetting(file.templateCacheMB));
    if (!haveBatch) return runOne(words, file.settings, cache) ? 0 : 1;

    QFile in;
    const bool opened = batch == QLatin1String("-") ? in.open(stdin, QIODevice::ReadOnly)
                                                    : (in.setFileName(batch), in.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "loomsim-render: cannot read %s\n", batch.toLocal8Bit().constData());
        return 2;
    }
    return runBatch(in, file.settings, cache) ? 0 : 1;
}
