#pragma once
// What the HTTP front shows about the configured folders: the templates with
// their contents and previews, the pattern pictures, and whether the output
// folders take files. Folders are the request folders of the settings, used
// by the same concatenation as requests; names are checked by the same
// folder rules. Thread-safe; results for unchanged files are cached.
#include "app/sim_settings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <list>
#include <mutex>

namespace loom::http {

// One answer: a status code, its body and the body's type.
struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
};

// {"error": reason} with the given status.
Answer errorAnswer(int status, const QString& reason);

class Catalog {
public:
    // `limits`: what the templates are read within, as for a request.
    Catalog(SimSettings settings, const Limits& limits);

    // The .dzt files of the template folder with size and modification time.
    Answer templates() const;
    // What `loomsim-dzt inspect` shows for one template, with a list of its
    // mapping regions ("layer.record" labels, mesh bounds, real-world size).
    Answer templateReport(const QString& name);
    // The template's photograph with every mapping region's mesh and outline
    // drawn and labelled "layer.record", as PNG (at most kPreviewSide pixels
    // on its longer side).
    Answer templatePreview(const QString& name);
    // The pattern folder's files with pixel size and resolution.
    Answer patterns();

    // Why an output folder cannot take files ("Sim output folder ... is not
    // writable"), or empty when both can.
    QString outputProblem() const;

    static constexpr int kPreviewSide = 1600;
    static constexpr int kMaxListed = 5000;

private:
    // The template's path when `name` may be served, else the error answer.
    bool templatePath(const QString& name, QString* path, Answer* failure) const;

    // Small cache of answers keyed by file, valid while the file's size and
    // modification time stay the same.
    struct Cached {
        QString key;
        qint64 size = -1;
        QDateTime modified;
        Answer answer;
    };
    bool lookup(const QString& key, qint64 size, const QDateTime& modified, Answer* answer);
    void store(const QString& key, qint64 size, const QDateTime& modified, const Answer& answer);

    SimSettings settings_;
    Limits limits_;
    std::mutex mutex_;
    std::list<Cached> cache_;  // most recent first
    std::size_t cacheBytes_ = 0;
    static constexpr std::size_t kCacheEntries = 10000;
    static constexpr std::size_t kCacheBytes = std::size_t(64) << 20;
};

}  // namespace loom::http
