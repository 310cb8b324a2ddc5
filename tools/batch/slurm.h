#pragma once
// Spreading a batch over a Slurm cluster as one job array: a job folder
// holds a copy of the manifest, the expansion indexes still to render, and
// the array script; every array task renders one chunk of those indexes and
// writes its own results file; collecting merges them into the batch's
// results file.
#include "tools/batch/manifest.h"
#include "tools/batch/results.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace loom::batch {

struct SlurmJob {
    QString dir;       // the job folder, absolute
    QString manifest;  // the manifest as given (the job folder holds a copy)
    QString ini;       // absolute
    QString results;   // the batch's results file, absolute
    QString program;   // loomsim-batch, absolute
    int chunk = 1;
    int cpusPerTask = 1;
    QVector<int> pending;  // expansion indexes, in order
    int taskCount() const { return chunk <= 0 ? 0 : int((pending.size() + chunk - 1) / chunk); }
};

// Slurm's default limit on array indexes (MaxArraySize 1001).
inline constexpr int kDefaultMaxArrayTasks = 1000;

// False for a folder that cannot be named in #SBATCH lines (white space,
// quotes, control characters, or "%", which Slurm expands in log names).
bool isSafeJobDir(const QString& dir, QString* why);

// Text for one shell word, single-quoted.
QString shellQuote(const QString& word);

// The job array script.
QString slurmScript(const SlurmJob& job, const QStringList& extraDirectives);

// Writes job.json, manifest.json, pending.txt, job.sh; clears earlier task
// results and logs of the folder.
bool writeSlurmJob(const SlurmJob& job, const QByteArray& manifestBytes, const QStringList& extraDirectives,
                   QString* error);
bool readSlurmJob(const QString& dir, SlurmJob* job, QString* error);

// The requests of array task `index`: its chunk of the pending indexes.
QVector<BatchRequest> taskRequests(const SlurmJob& job, const QVector<BatchRequest>& all, int index);

QString taskResultsPath(const SlurmJob& job, int index);

struct CollectReport {
    QVector<ResultRecord> records;  // one per pending request that reported, in pending order
    QStringList duplicates;         // "output 1003 reported by task-0.jsonl and task-2.jsonl"
    QStringList missing;            // names without any result
    int failed = 0;
    int unreadableLines = 0;
};

// Reads every task's results file of the job folder.
CollectReport collectSlurmJob(const SlurmJob& job, const QVector<BatchRequest>& all);

}  // namespace loom::batch
