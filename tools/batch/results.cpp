/*
 * Stores the outcome of each batch request as a line of JSON and decides from content hashes
 * whether a request can be skipped on a rerun. Records read back from a results file are keyed by
 * request line, and a later line replaces an earlier one. InputHasher digests the settings once
 * per mode, then combines that digest with the request line and the hashes of the template and
 * pattern files. The resulting key is compared with the one stored in the earlier record, and the
 * output file is hashed again before the record counts as done.
 */
#include "tools/batch/results.h"

#include "app/sim_settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace loom::batch {

// Splits at the first space only: "REJECTED file not found" gives "file not found", and a status
// of one word gives an empty string.
QString ResultRecord::reason() const {
    const int space = status.indexOf(QLatin1Char(' '));
    return space < 0 ? QString() : status.mid(space + 1);
}

QByteArray recordToJsonLine(const ResultRecord& r) {
    QJsonObject o;
    o.insert(QStringLiteral("name"), r.name);
    o.insert(QStringLiteral("request"), r.request);
    o.insert(QStringLiteral("template"), r.templateFile);
    o.insert(QStringLiteral("pattern"), r.patternName);
    o.insert(QStringLiteral("colourway"), r.colourwayName);
    o.insert(QStringLiteral("kind"), r.kind);
    o.insert(QStringLiteral("status"), r.status);
    o.insert(QStringLiteral("ok"), r.ok);
    // Rounded to milliseconds: 1.23456 becomes 1235 after scaling and is stored as 1.235.
    o.insert(QStringLiteral("seconds"), std::round(r.seconds * 1000.0) / 1000.0);
    o.insert(QStringLiteral("output"), r.output);
    o.insert(QStringLiteral("sha256"), r.sha256);
    o.insert(QStringLiteral("inputs"), r.inputs);
    o.insert(QStringLiteral("finished"), r.finished);
    // Compact JSON escapes line feeds inside strings, so the one added here is the only one and a
    // record stays on one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool recordFromJson(const QByteArray& line, ResultRecord* out) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonObject o = doc.object();
    // Only these two fields are required, since records are keyed by request and judged by status.
    // Others that are absent read as empty, zero or false.
    if (!o.value(QLatin1String("request")).isString() || !o.value(QLatin1String("status")).isString()) return false;
    ResultRecord r;
    r.name = o.value(QLatin1String("name")).toString();
    r.request = o.value(QLatin1String("request")).toString();
    r.templateFile = o.value(QLatin1String("template")).toString();
    r.patternName = o.value(QLatin1String("pattern")).toString();
    r.colourwayName = o.value(QLatin1String("colourway")).toString();
    r.kind = o.value(QLatin1String("kind")).toString();
    r.status = o.value(QLatin1String("status")).toString();
    // The flag alone is not enough: a line with ok true but status "REJECTED x" reads as not ok,
    // so it can't cause a skip.
    r.ok = o.value(QLatin1String("ok")).toBool() && r.status.startsWith(QLatin1String("OK "));
    r.seconds = o.value(QLatin1String("seconds")).toDouble();
    r.output = o.value(QLatin1String("output")).toString();
    r.sha256 = o.value(QLatin1String("sha256")).toString();
    r.inputs = o.value(QLatin1String("inputs")).toString();
    r.finished = o.value(QLatin1String("finished")).toString();
    *out = r;
    return true;
}

ResultsFile readResults(const QString& path, bool* opened) {
    ResultsFile out;
    QFile f(path);
    const bool ok = f.open(QIODevice::ReadOnly);
    if (opened) *opened = ok;
    if (!ok) return out;
    QHash<QString, int> at;
    while (!f.atEnd()) {
        QByteArray line = f.readLine(kMaxResultLineBytes);
        // An empty read before the end means the device failed; stopping here avoids looping
        // forever.
        if (line.isEmpty()) break;
        // A missing line feed before the end of the file means the read stopped at the size limit.
        // A last line without one is still tried as a record.
        if (!line.endsWith('\n') && !f.atEnd()) {
            // Longer than any record of ours: skip to the end of the line.
            while (!f.atEnd() && !f.readLine(64 * 1024).endsWith('\n')) {}
            ++out.unreadableLines;
            continue;
        }
        if (line.trimmed().isEmpty()) continue;
        ResultRecord r;
        if (!recordFromJson(line, &r)) {
            ++out.unreadableLines;
            continue;
        }
        const auto it = at.constFind(r.request);
        if (it == at.constEnd()) {
            at.insert(r.request, out.records.size());
            out.records.append(r);
        } else {
            // The newer record takes the older one's slot, so lines for requests A, B, A give two
            // records, with the last A first.
            out.records[*it] = r;
        }
    }
    return out;
}

bool writeResults(const QString& path, const QVector<ResultRecord>& records, QString* error) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    // Write results are not checked one by one because QSaveFile remembers a failed write and
    // commit then returns false, leaving an existing file at the path as it was.
    for (const ResultRecord& r : records) f.write(recordToJsonLine(r));
    if (!f.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

// The suffix is matched in any case, so "x.JSON" gives "x.results.jsonl"; a name without it keeps
// its ending, as "x.txt.results.jsonl".
QString defaultResultsPath(const QString& manifestPath) {
    QString base = manifestPath;
    if (base.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) base.chop(5);
    return base + QStringLiteral(".results.jsonl");
}

QString fileSha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash h(QCryptographicHash::Sha256);
    // An empty file still has a digest, so an empty result can only mean that opening or reading
    // failed.
    if (!h.addData(&f)) return QString();
    return QString::fromLatin1(h.result().toHex());
}

QByteArray settingsFingerprintText(const QString& iniPath, int mode) {
    // The eight entries as the server reads them, so that a change the server
    // would not see (a comment, a key order) does not count.
    const SettingsFile file = readSettingsFile(iniPath);
    QByteArray text;
    auto add = [&](const QString& key, const QString& value) { text += key.toUtf8() + '=' + value.toUtf8() + '\n'; };
    if (!file.readable || file.settings.size() != kSimSettingsCount) {
        add(QStringLiteral("unreadable"), iniPath);
        return text;
    }
    const bool sim = mode == 0;
    // Only the chosen mode's output folder and size go in, so a new zoom width leaves the sim
    // digest, and the skipping of sim requests, unchanged.
    for (const int i : {int(kPatternFolder), int(kTemplateFolder), sim ? int(kSimOutputFolder) : int(kZoomOutputFolder),
                        sim ? int(kSimWidth) : int(kZoomWidth), sim ? int(kSimHeight) : int(kZoomHeight)})
        add(QString::fromLatin1(simSettingKey(i)), file.settings[i]);
    // Keys that change the bytes of an output: the encoding, the render
    // quality and the picture-size limit. Company, server and HTTP keys
    // change how requests arrive, not what they produce.
    QSettings ini(iniPath, QSettings::IniFormat);
    QStringList keys;
    for (const QString& k : ini.allKeys())
        if (k.startsWith(QLatin1String("Output/"), Qt::CaseInsensitive) ||
            k.startsWith(QLatin1String("Render/"), Qt::CaseInsensitive) ||
            k.compare(QLatin1String("Limits/MaxPixels"), Qt::CaseInsensitive) == 0)
            keys << k;
    // Sorted so that the digest does not depend on the order in which the keys are listed.
    std::sort(keys.begin(), keys.end());
    for (const QString& k : keys) add(k, ini.value(k).toString());
    return text;
}

// Settings and both digests are fixed here and not changed later, so they are read without the
// mutex. An edit to the ini file is seen only by a new InputHasher.
InputHasher::InputHasher(const QString& iniPath) {
    settings_ = readSettingsFile(iniPath).settings;
    for (int mode = 0; mode < 2; ++mode)
        settingsDigest_[mode] = QString::fromLatin1(
            QCryptographicHash::hash(settingsFingerprintText(iniPath, mode), QCryptographicHash::Sha256).toHex());
}

QString InputHasher::hashOf(const QString& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = fileHashes_.constFind(path);
        if (it != fileHashes_.constEnd()) return *it;
    }
    // Hashing runs outside the lock so that a large file does not hold up other threads. Two
    // threads that miss on the same path both hash it, and the later insert replaces the earlier.
    // Failures are cached too, as an empty string.
    const QString h = QFileInfo(path).isFile() ? fileSha256(path) : QString();
    std::lock_guard<std::mutex> lock(mutex_);
    fileHashes_.insert(path, h);
    return h;
}

QString InputHasher::inputsKey(const BatchRequest& r) {
    // Guards the indexing below, which needs the full list of settings.
    if (settings_.size() != kSimSettingsCount) return QString();
    QByteArray text = "request=" + r.line().toUtf8() + '\n';
    text += "settings=" + settingsDigest(r.mode).toLatin1() + '\n';
    // Folder and name are joined with no separator, so the folder entry has to end in one.
    const QString t = hashOf(settings_[kTemplateFolder] + r.templateFile);
    if (t.isEmpty()) return QString();
    text += "template=" + t.toLatin1() + '\n';
    if (!r.patternFile.isEmpty()) {
        const QString p = hashOf(settings_[kPatternFolder] + r.patternFile);
        if (p.isEmpty()) return QString();
        text += "pattern=" + p.toLatin1() + '\n';
    }
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

bool alreadyDone(const ResultRecord* previous, const QString& inputsKey) {
    // The test for an empty key matters because a record stored with empty inputs would otherwise
    // match a request whose files can't be read.
    if (!previous || !previous->ok || inputsKey.isEmpty() || previous->inputs != inputsKey) return false;
    if (previous->output.isEmpty() || previous->sha256.isEmpty()) return false;
    // Read from disk on each call, after the cheaper tests. A deleted output hashes to an empty
    // string, which can't equal the stored hash because that was just checked to be non-empty.
    return fileSha256(previous->output) == previous->sha256;
}

QHash<QString, int> indexByRequest(const QVector<ResultRecord>& records) {
    QHash<QString, int> out;
    // With duplicate request lines the last index wins. The indexes hold only while the vector
    // keeps its order.
    for (int i = 0; i < records.size(); ++i) out.insert(records[i].request, i);
    return out;
}

}  // namespace loom::batch
