#pragma once
// The results file of a batch (one JSON object per line, one line per
// finished request) and the content hashes that decide whether a request
// that succeeded before may be skipped.
#include "tools/batch/manifest.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <mutex>

namespace loom::batch {

struct ResultRecord {
    QString name;
    QString request;  // the request line
    QString templateFile;
    QString patternName;
    QString colourwayName;
    QString kind;    // "sim" or "zoom"
    QString status;  // the status line, "OK <file>" or "REJECTED <reason>"
    bool ok = false;
    double seconds = 0;
    QString output;    // the file written, when ok
    QString sha256;    // of the output file, when ok
    QString inputs;    // hash over template, patterns, settings and the request line
    QString finished;  // UTC time, ISO 8601

    QString reason() const;  // the status line without its first word
};

QByteArray recordToJsonLine(const ResultRecord& r);  // ends in a line feed
bool recordFromJson(const QByteArray& line, ResultRecord* out);

// Lines longer than this are not results of ours and are passed over.
inline constexpr qint64 kMaxResultLineBytes = 4 * 1024 * 1024;

struct ResultsFile {
    QVector<ResultRecord> records;  // the latest record per request line, in first-seen order
    int unreadableLines = 0;
};

// Reads a results file; a missing file reads as empty. Lines that are not
// records (a run killed mid-line, foreign text) are counted and skipped.
ResultsFile readResults(const QString& path, bool* opened = nullptr);

// Writes the records to `path` through a temporary file and a rename.
bool writeResults(const QString& path, const QVector<ResultRecord>& records, QString* error);

// Default results file of a manifest: "x.json" gives "x.results.jsonl".
QString defaultResultsPath(const QString& manifestPath);

// SHA-256 of a file's bytes as lower-case hex; empty when it cannot be read.
QString fileSha256(const QString& path);

// Content hashes of the inputs of requests, with each file hashed once.
class InputHasher {
public:
    explicit InputHasher(const QString& iniPath);

    // The hash over the request line, the template's and every pattern's
    // bytes, and the settings that shape this request's output (folders, the
    // mode's size, the encoding and render keys, the picture limit). Empty
    // when the template or a pattern cannot be read: such a request is never
    // skipped.
    QString inputsKey(const BatchRequest& r);

    // The settings part alone, per mode (0 sim, 1 zoom).
    QString settingsDigest(int mode) const { return settingsDigest_[mode == 0 ? 0 : 1]; }
    const QStringList& settings() const { return settings_; }

private:
    QString hashOf(const QString& path);

    QStringList settings_;
    QString settingsDigest_[2];
    std::mutex mutex_;
    QHash<QString, QString> fileHashes_;
};

// The canonical settings text that the digest of `mode` is taken over.
QByteArray settingsFingerprintText(const QString& iniPath, int mode);

// True when `previous` shows that `r` already succeeded with the same
// inputs and its output is still there with the same bytes.
bool alreadyDone(const ResultRecord* previous, const QString& inputsKey);

// Index of records by request line.
QHash<QString, int> indexByRequest(const QVector<ResultRecord>& records);

}  // namespace loom::batch
