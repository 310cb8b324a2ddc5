/*
 * Lays a batch out as a job folder for a Slurm array and later gathers what the tasks left there.
 * writeSlurmJob fills the folder, readSlurmJob loads it back, taskRequests picks the share of one
 * task, and collectSlurmJob merges the result files of the tasks. The steps share their state
 * through the folder's files, so the pending order, the chunk size and the task index must mean
 * the same in each of them.
 */
#include "tools/batch/slurm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace loom::batch {

namespace {

// QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
// earlier file of that name as it was.
bool saveFile(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

}  // namespace

// The folder name goes unquoted into the #SBATCH --output line, which sbatch reads itself, so
// shellQuote is no help there. The first refused character decides; `why` may be null.
bool isSafeJobDir(const QString& dir, QString* why) {
    for (const QChar c : dir) {
        if (c.unicode() < 0x20 || c.isSpace() || c == QLatin1Char('\'') || c == QLatin1Char('"') ||
            c == QLatin1Char('%') || c == QLatin1Char('\\')) {
            if (why)
                *why = QStringLiteral("job folder \"%1\" holds a space, quote, backslash, %% or control character")
                           .arg(dir);
            return false;
        }
    }
    return true;
}

// A single quote cannot be written inside single quotes, so each one closes the word, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
QString shellQuote(const QString& word) {
    QString out = word;
    out.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString slurmScript(const SlurmJob& job, const QStringList& extraDirectives) {
    QString s;
    s += QStringLiteral("#!/bin/sh\n");
    s += QStringLiteral("# Renders one chunk of %1 requests per array task (%2 requests in %3 tasks).\n")
             .arg(job.chunk)
             .arg(job.pending.size())
             .arg(job.taskCount());
    s += QStringLiteral("#SBATCH --job-name=loomsim-batch\n");
    // Indexes start at 0, as taskRequests expects: 10 pending requests in chunks of 4 make 3 tasks
    // and the range 0-2. With nothing pending the range is 0-0, and that one task gets no
    // requests.
    s += QStringLiteral("#SBATCH --array=0-%1\n").arg(std::max(0, job.taskCount() - 1));
    s += QStringLiteral("#SBATCH --cpus-per-task=%1\n").arg(job.cpusPerTask);
    // QString::arg replaces numbered markers only, so %a reaches Slurm, which puts the array index
    // there.
    s += QStringLiteral("#SBATCH --output=%1/logs/task-%a.out\n").arg(job.dir);
    // sbatch stops looking for directives at the first command, so the extra ones have to stand
    // before the exec line.
    for (const QString& d : extraDirectives) s += QStringLiteral("#SBATCH ") + d + QLatin1Char('\n');
    s += QStringLiteral("exec %1 task %2 --index \"$SLURM_ARRAY_TASK_ID\"\n")
             .arg(shellQuote(job.program), shellQuote(job.dir));
    return s;
}

QString taskResultsPath(const SlurmJob& job, int index) {
    return QStringLiteral("%1/results/task-%2.jsonl").arg(job.dir).arg(index);
}

bool writeSlurmJob(const SlurmJob& job, const QByteArray& manifestBytes, const QStringList& extraDirectives,
                   QString* error) {
    QDir d(job.dir);
    if (!d.mkpath(QStringLiteral("results")) || !d.mkpath(QStringLiteral("logs"))) {
        if (error) *error = QStringLiteral("cannot create %1").arg(job.dir);
        return false;
    }
    // Results and logs of an earlier submission would be collected with
    // this one's; only our own file names are removed.
    for (const char* sub : {"results", "logs"}) {
        QDir s(d.filePath(QLatin1String(sub)));
        for (const QString& f : s.entryList(
                 {QStringLiteral("task-*.jsonl"), QStringLiteral("task-*.jsonl.part"), QStringLiteral("task-*.out")},
                 QDir::Files))
            s.remove(f);
    }
    QJsonObject o;
    o.insert(QStringLiteral("manifest"), job.manifest);
    o.insert(QStringLiteral("ini"), job.ini);
    o.insert(QStringLiteral("results"), job.results);
    o.insert(QStringLiteral("program"), job.program);
    o.insert(QStringLiteral("chunk"), job.chunk);
    o.insert(QStringLiteral("cpusPerTask"), job.cpusPerTask);
    // readSlurmJob does not read this count back; taskCount() works it out again from pending and
    // chunk.
    o.insert(QStringLiteral("tasks"), job.taskCount());
    QByteArray pending;
    for (int i : job.pending) pending += QByteArray::number(i) + '\n';
    // The script is written last, so a failure in one of the files it depends on returns before a
    // new script is there to submit.
    if (!saveFile(d.filePath(QStringLiteral("manifest.json")), manifestBytes, error)) return false;
    if (!saveFile(d.filePath(QStringLiteral("pending.txt")), pending, error)) return false;
    if (!saveFile(d.filePath(QStringLiteral("job.json")), QJsonDocument(o).toJson(), error)) return false;
    const QString script = d.filePath(QStringLiteral("job.sh"));
    if (!saveFile(script, slurmScript(job, extraDirectives).toUtf8(), error)) return false;
    QFile::setPermissions(script,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return true;
}

bool readSlurmJob(const QString& dir, SlurmJob* job, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QFile f(QDir(dir).filePath(QStringLiteral("job.json")));
    if (!f.open(QIODevice::ReadOnly) || f.size() > 1024 * 1024)
        return fail(QStringLiteral("%1 is not a job folder (no readable job.json)").arg(dir));
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) return fail(QStringLiteral("%1: job.json is not a JSON object").arg(dir));
    const QJsonObject o = doc.object();
    // Filled on the side and copied out at the end, so a failure leaves the caller's job
    // untouched.
    SlurmJob j;
    // The folder is not stored in job.json but taken from where it was found, so a moved folder
    // still leads to its own results.
    j.dir = QFileInfo(dir).absoluteFilePath();
    j.manifest = o.value(QLatin1String("manifest")).toString();
    j.ini = o.value(QLatin1String("ini")).toString();
    j.results = o.value(QLatin1String("results")).toString();
    j.program = o.value(QLatin1String("program")).toString();
    j.chunk = o.value(QLatin1String("chunk")).toInt();
    j.cpusPerTask = o.value(QLatin1String("cpusPerTask")).toInt(1);
    if (j.chunk < 1 || j.ini.isEmpty() || j.results.isEmpty())
        return fail(QStringLiteral("%1: job.json lacks chunk, ini or results").arg(dir));
    QFile p(QDir(dir).filePath(QStringLiteral("pending.txt")));
    if (!p.open(QIODevice::ReadOnly)) return fail(QStringLiteral("%1: no pending.txt").arg(dir));
    while (!p.atEnd()) {
        const QByteArray line = p.readLine(64).trimmed();
        if (line.isEmpty()) continue;
        bool ok = false;
        const int i = line.toInt(&ok);
        // The expansion is not at hand here, so the index is held only against the general limit;
        // taskRequests and collectSlurmJob compare it with the real number of requests.
        if (!ok || i < 0 || i >= kMaxRequests)
            return fail(QStringLiteral("%1: pending.txt holds \"%2\"").arg(dir, QString::fromLatin1(line)));
        j.pending.append(i);
        if (j.pending.size() > kMaxRequests) return fail(QStringLiteral("%1: pending.txt is too long").arg(dir));
    }
    *job = j;
    return true;
}

QVector<BatchRequest> taskRequests(const SlurmJob& job, const QVector<BatchRequest>& all, int index) {
    QVector<BatchRequest> out;
    if (index < 0 || job.chunk < 1) return out;
    // With 10 pending, chunk 4 and index 2 this starts at 8 and the loop takes positions 8 and 9.
    // The product is 64 bits wide because a large index times the chunk could overflow an int.
    const qint64 first = qint64(index) * job.chunk;
    for (qint64 k = first; k < first + job.chunk && k < job.pending.size(); ++k) {
        const int i = job.pending[int(k)];
        if (i < all.size()) out.append(all[i]);
    }
    return out;
}

CollectReport collectSlurmJob(const SlurmJob& job, const QVector<BatchRequest>& all) {
    CollectReport rep;
    QHash<QString, QString> byName;  // output name -> task file that reported it
    QHash<QString, ResultRecord> records;
    for (int t = 0; t < job.taskCount(); ++t) {
        QString path = taskResultsPath(job, t);
        // The .part file is read only when the task's finished file is absent, so the results an
        // incomplete task did write still count.
        if (!QFileInfo::exists(path) && QFileInfo::exists(path + QStringLiteral(".part")))
            path += QStringLiteral(".part");
        const ResultsFile file = readResults(path);
        rep.unreadableLines += file.unreadableLines;
        const QString label = QFileInfo(path).fileName();
        for (const ResultRecord& r : file.records) {
            const auto seen = byName.constFind(r.name);
            // When one task reports a name twice, its later line replaces the earlier. When a
            // second task reports it, the record of the lower task index stands and the clash is
            // listed.
            if (seen != byName.constEnd() && *seen != label) {
                rep.duplicates << QStringLiteral("output %1 reported by %2 and %3").arg(r.name, *seen, label);
                continue;
            }
            byName.insert(r.name, label);
            records.insert(r.name, r);
        }
    }
    // Two names resolving to one file would mean two tasks wrote one file.
    QHash<QString, QString> byOutput;
    for (const ResultRecord& r : std::as_const(records)) {
        if (r.output.isEmpty()) continue;
        const auto seen = byOutput.constFind(r.output);
        if (seen != byOutput.constEnd() && *seen != r.name)
            rep.duplicates << QStringLiteral("outputs %1 and %2 both wrote %3").arg(*seen, r.name, r.output);
        byOutput.insert(r.output, r.name);
    }
    for (const int i : job.pending) {
        if (i >= all.size()) continue;
        const auto it = records.constFind(all[i].name);
        // A record whose request line differs from the present one belongs to another request
        // under the same name, so it counts as missing rather than as a result.
        if (it == records.constEnd() || it->request != all[i].line()) {
            rep.missing << all[i].name;
            continue;
        }
        rep.records.append(*it);
        if (!it->ok) ++rep.failed;
    }
    return rep;
}

}  // namespace loom::batch
