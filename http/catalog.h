#pragma once
// What the HTTP front shows about the configured folders: the templates with
// their contents and previews, the pattern pictures, and whether the output
// folders take files. Folders are the request folders of the settings, used
// by the same concatenation as requests; names are checked by the same
// folder rules. Thread-safe; results for unchanged files are cached. Files
// are read as requests read them: a regular file only (a link to one is
// fine), opened once without blocking, templates no larger than renders
// take them, and a file that changes while it is read is refused.
#include "app/sim_settings.h"
#include "core/file_io.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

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

    // What one open of a file shows: its identity by fstat of that
    // descriptor and, once read (capped, steady, from that descriptor), its
    // bytes. Every answer about a file is made from, and keyed by, one such
    // open, so that a name that turns into a FIFO or another file meanwhile
    // can neither block a thread nor have one file's answer kept for another.
    struct Source {
        int fd = -1;
        FileIdentity id;
        QByteArray bytes;
        bool read = false;
        std::string why;  // why the open or the read failed
        std::int64_t readStartNs = 0;
        Source() = default;
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        ~Source();
    };
    static bool openSource(const QString& path, Source* source);
    static bool readSource(Source& source, std::uint64_t cap);

    // Answers keyed by file like the template cache: the key's identity
    // (device, inode, size, nanosecond times) must match, and while the
    // entry is young (its file changed within kRacyWindow of when it was
    // last checked) the bytes must have the digest they had, which also
    // catches writes through a shared mapping that move no time stamp. An
    // entry checked that long after its file's last change is trusted by
    // its identity alone from then on.
    struct Cached {
        QString key;
        FileIdentity identity;
        std::uint64_t digest = 0;
        bool trusted = false;
        Answer answer;
    };
    // The cached answer for `key` when it is the answer for what `source`
    // is open on; may read the source (capped at `cap`) to compare digests.
    bool lookup(const QString& key, Source& source, std::uint64_t cap, Answer* answer);
    // Keeps `answer` for the bytes `source` read.
    void store(const QString& key, const Source& source, const Answer& answer);

    SimSettings settings_;
    Limits limits_;
    std::mutex mutex_;
    std::list<Cached> cache_;  // most recent first
    QHash<QString, std::list<Cached>::iterator> index_;
    std::size_t cacheBytes_ = 0;
    static constexpr std::size_t kCacheEntries = 10000;
    static constexpr std::size_t kCacheBytes = std::size_t(64) << 20;
    static constexpr std::int64_t kRacyWindowNs = 2'000'000'000;
};

}  // namespace loom::http
