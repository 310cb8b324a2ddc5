// loomsim-batch: renders collections described by a manifest.
//
//   loomsim-batch expand MANIFEST [--ini FILE [--pending] [--results FILE]]
//   loomsim-batch run MANIFEST --ini FILE [--jobs N] [--threads T]
//                 [--workers processes|threads] [--results FILE] [--render PROGRAM]
//   loomsim-batch slurm MANIFEST --ini FILE --chunk K [--dir JOBDIR] [--cpus-per-task C]
//                 [--sbatch DIRECTIVE]... [--results FILE] [--no-submit] [--wait]
//   loomsim-batch task JOBDIR --index I
//   loomsim-batch collect JOBDIR
//   loomsim-batch sheet RESULTS OUT.html [--png OUT.png] [--columns N] [--thumb W]
//
// Exit status: 0 when everything asked for succeeded, 1 when a request
// failed (or, for collect, a result is missing or doubled), 2 for a usage
// error, an unreadable manifest or a settings file that does not exist.
#include "app/program_setup.h"
#include "core/leak_check.h"
#include "core/program_info.h"
#include "tools/batch/manifest.h"
#include "tools/batch/results.h"
#include "tools/batch/runner.h"
#include "tools/batch/sheet.h"
#include "tools/batch/slurm.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace loom::batch;

namespace {

// Messages go to stderr, so that the stdout of expand holds request lines alone and can be piped
// on.
void err(const QString& s) { std::fprintf(stderr, "loomsim-batch: %s\n", s.toLocal8Bit().constData()); }

constexpr const char* kUsage =
    "usage: loomsim-batch expand MANIFEST [--ini FILE [--pending] [--results FILE]]\n"
    "       loomsim-batch run MANIFEST --ini FILE [--jobs N] [--threads T] [--workers processes|threads]\n"
    "                     [--results FILE] [--render PROGRAM]\n"
    "       loomsim-batch slurm MANIFEST --ini FILE --chunk K [--dir JOBDIR] [--cpus-per-task C]\n"
    "                     [--sbatch DIRECTIVE]... [--results FILE] [--no-submit] [--wait]\n"
    "       loomsim-batch task JOBDIR --index I\n"
    "       loomsim-batch collect JOBDIR\n"
    "       loomsim-batch sheet RESULTS OUT.html [--png OUT.png] [--columns N] [--thumb W]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Options of the form --name VALUE or --flag; positional words in order.
struct Args {
    QStringList positional;
    // Each option keeps all its values in the order given. value() takes the last of them, while
    // cmdSlurm reads the whole list for the repeatable --sbatch.
    QHash<QString, QStringList> values;
    QSet<QString> flags;
    QString error;

    // The last occurrence wins: "--jobs 2 --jobs 4" gives "4". The fallback applies when the
    // option was not given; an empty text given on the command line comes back empty.
    QString value(const char* name, const QString& fallback = QString()) const {
        const auto it = values.constFind(QLatin1String(name));
        return it == values.constEnd() || it->isEmpty() ? fallback : it->last();
    }
    bool has(const char* name) const {
        return flags.contains(QLatin1String(name)) || values.contains(QLatin1String(name));
    }
    // A positive whole number option; `fallback` when absent.
    bool number(const char* name, int fallback, int lo, int hi, int* out) {
        // An empty value counts as absent. The fallback is not checked against lo and hi, which
        // lets callers pass one outside the range as a mark for "not given": 0 for --chunk, -1 for
        // --index.
        const QString v = value(name);
        if (v.isEmpty()) {
            *out = fallback;
            return true;
        }
        bool ok = false;
        const int n = v.toInt(&ok);
        // On failure the reason goes to error and *out is left alone, so callers must test the
        // result before they use the number.
        if (!ok || n < lo || n > hi) {
            error = QStringLiteral("--%1 needs a whole number from %2 to %3, not \"%4\"")
                        .arg(QLatin1String(name))
                        .arg(lo)
                        .arg(hi)
                        .arg(v);
            return false;
        }
        *out = n;
        return true;
    }
};

// Sorts the words after the command into positional words, valued options and flags. It stops at
// the first fault with error set, and main checks that before it runs any command.
Args parseArgs(const QStringList& words, std::initializer_list<const char*> withValue,
               std::initializer_list<const char*> flags) {
    Args a;
    for (int i = 0; i < words.size(); ++i) {
        const QString& w = words[i];
        // A bare "--" is kept as a positional word; it does not end the options.
        if (!w.startsWith(QLatin1String("--")) || w == QLatin1String("--")) {
            a.positional << w;
            continue;
        }
        const QString name = w.mid(2);
        bool known = false;
        for (const char* v : withValue) {
            if (name == QLatin1String(v)) {
                known = true;
                if (i + 1 >= words.size()) {
                    a.error = QStringLiteral("%1 needs a value").arg(w);
                    return a;
                }
                // The next word is taken as the value whatever it looks like, even if it starts
                // with "--". Advancing i here keeps the outer loop from reading it again as a word
                // of its own.
                a.values[name] << words[++i];
            }
        }
        for (const char* f : flags) {
            if (name == QLatin1String(f)) {
                known = true;
                a.flags.insert(name);
            }
        }
        if (!known) {
            a.error = QStringLiteral("unknown option %1").arg(w);
            return a;
        }
    }
    return a;
}

// An empty path stays empty, so that checkIni can still tell a missing --ini from a file that does
// not exist.
QString absolute(const QString& p) { return p.isEmpty() ? p : QFileInfo(p).absoluteFilePath(); }

// Reports the fault itself, so callers just return 2. A folder of that name is refused as well,
// since isFile is false for it.
bool checkIni(const QString& ini) {
    if (ini.isEmpty()) {
        err(QStringLiteral("--ini FILE is required"));
        return false;
    }
    if (!QFileInfo(ini).isFile()) {
        err(QStringLiteral("settings file not found: %1").arg(ini));
        return false;
    }
    return true;
}

// What a run found to do: every request, the ones still to render, the
// previous records and the inputs key of each request.
struct Plan {
    Manifest manifest;
    QVector<BatchRequest> all;
    QVector<BatchRequest> todo;
    QVector<ResultRecord> previous;
    QHash<QString, QString> keys;  // request line -> inputs key
    int skipped = 0;
};

// Loads and expands the manifest, then compares each request with the record of its earlier result
// to decide whether it must be rendered. Faults in the manifest end the plan; unreadable lines in
// the results file are only reported.
bool makePlan(const QString& manifestPath, const QString& ini, const QString& resultsPath, Plan* plan) {
    QString why;
    if (!loadManifest(manifestPath, &plan->manifest, &why)) {
        err(why);
        return false;
    }
    plan->all = expandManifest(plan->manifest);
    bool opened = false;
    // Whether the file could be opened is not looked at, because on a first run there is no
    // results file yet.
    const ResultsFile results = readResults(resultsPath, &opened);
    if (results.unreadableLines > 0)
        err(QStringLiteral("%1: passed over %2 lines that are not results")
                .arg(resultsPath)
                .arg(results.unreadableLines));
    plan->previous = results.records;
    // Maps a request line to a position in plan->previous, so that vector must not change while
    // the map is in use.
    const QHash<QString, int> at = indexByRequest(plan->previous);
    InputHasher hasher(ini);
    for (const BatchRequest& r : plan->all) {
        const QString key = hasher.inputsKey(r);
        // The key is stored for skipped requests too; renderAndRecord looks it up by request line
        // to stamp each new record.
        plan->keys.insert(r.line(), key);
        const auto it = at.constFind(r.line());
        // Null when the request line has no earlier record. A changed name, template or placement
        // makes a different line, so such a request has no record to match.
        const ResultRecord* prev = it == at.constEnd() ? nullptr : &plan->previous[*it];
        if (alreadyDone(prev, key))
            ++plan->skipped;
        else
            plan->todo.append(r);
    }
    return true;
}

// The records of the manifest's requests, newest first found: the run's
// own, then the earlier ones; requests no longer in the manifest drop out.
QVector<ResultRecord> mergedRecords(const QVector<BatchRequest>& all, const QVector<ResultRecord>& previous,
                                    const QHash<QString, ResultRecord>& fresh) {
    // The output follows the order of the manifest, not the order in which results came in, and a
    // request with neither a fresh nor an earlier record is left out.
    const QHash<QString, int> at = indexByRequest(previous);
    QVector<ResultRecord> out;
    for (const BatchRequest& r : all) {
        const QString line = r.line();
        const auto f = fresh.constFind(line);
        // A fresh record replaces the earlier one even when it reports a failure, so the file
        // shows the latest outcome.
        if (f != fresh.constEnd()) {
            out.append(*f);
            continue;
        }
        const auto p = at.constFind(line);
        if (p != at.constEnd()) out.append(previous[*p]);
    }
    return out;
}

// Rounds to the nearest second and shows hours only when there are some: 59.6 becomes 1:00, 65
// becomes 1:05 and 3725 becomes 1:02:05.
QString clock(double seconds) {
    const qint64 s = qint64(seconds + 0.5);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Progress of a run: on a terminal one line redrawn in place (failures get a
// line of their own above it), otherwise one plain line per request.
class Progress {
public:
    // Skipped requests count as done from the start, so the display begins at "40/100" when 40 of
    // 100 are unchanged.
    Progress(int total, int skipped) : total_(total), done_(skipped), tty_(::isatty(STDOUT_FILENO) == 1) {
        timer_.start();
    }

    // Updates the counters without a lock, so calls must come one at a time.
    void finished(const ResultRecord& r) {
        ++done_;
        ++rendered_;
        if (!r.ok) ++failed_;
        // The overload that takes all texts at once fills the places in a single pass, so a
        // percent sign in a file name is not taken for another place.
        const QString what =
            QStringLiteral("%1 %2 %3 %4 %5").arg(r.name, r.kind, r.templateFile, r.patternName, r.colourwayName);
        if (tty_) {
            // The carriage return and escape sequence go back to the start of the line and clear
            // it. The failure then overwrites the progress line, and draw() puts that back on the
            // next line.
            if (!r.ok) std::printf("\r\033[K%s: %s\n", what.toUtf8().constData(), r.status.toUtf8().constData());
            draw();
        } else {
            std::printf("[%d/%d] %s (%s, %.2f s)\n", done_, total_, r.status.toUtf8().constData(),
                        what.trimmed().toUtf8().constData(), r.seconds);
        }
        // Output to a file or pipe is buffered in blocks; flushing lets a log show each request as
        // it finishes.
        std::fflush(stdout);
    }

    void draw() {
        if (!tty_) return;
        const double elapsed = timer_.nsecsElapsed() / 1e9;
        // The speed counts rendered requests alone, since skipped ones took no time. With 100 in
        // total, 40 skipped and 10 rendered in 5 seconds, it is 2 per second, and the 50 left give
        // 0:25.
        const double rate = elapsed > 0 ? rendered_ / elapsed : 0;
        const QString left = rate > 0 ? clock((total_ - done_) / rate) : QStringLiteral("?");
        std::printf("\r\033[K%d/%d done, %d failed, %.2f/s, %s left", done_, total_, failed_, rate,
                    left.toUtf8().constData());
        std::fflush(stdout);
    }

    void end() {
        // Ends the line that was being redrawn, so that the summary does not land on top of it.
        if (tty_) std::printf("\n");
    }

    int failed() const { return failed_; }
    int rendered() const { return rendered_; }
    double seconds() const { return timer_.nsecsElapsed() / 1e9; }

private:
    int total_;
    int done_;
    int rendered_ = 0;
    int failed_ = 0;
    bool tty_;
    QElapsedTimer timer_;
};

// Renders `todo`, appending each record to `resultsPath` as it comes (so a
// killed run keeps what it finished), then rewrites the file compacted.
int renderAndRecord(Plan& plan, const RunOptions& options, const QString& resultsPath, bool quietSummary = false) {
    // Opening in append mode keeps the earlier records in place until the final rewrite. It is
    // done before any rendering, so a path that cannot be written fails at once with status 2.
    QFile append(resultsPath);
    if (!append.open(QIODevice::WriteOnly | QIODevice::Append)) {
        err(QStringLiteral("cannot write %1: %2").arg(resultsPath, append.errorString()));
        return 2;
    }
    Progress progress(plan.all.size(), plan.skipped);
    progress.draw();
    QHash<QString, ResultRecord> fresh;
    // The callback uses the file, the progress display and the map without a lock, and so relies
    // on renderAll to call it for one record at a time.
    renderAll(plan.todo, options, [&](const BatchRequest& r, ResultRecord&& rec) {
        // The inputs key lets a later makePlan see whether the settings or files behind this
        // result have changed.
        rec.inputs = plan.keys.value(r.line());
        append.write(recordToJsonLine(rec));
        // Hands the line to the system at once; a line still in the buffer would be lost if the
        // process were killed.
        append.flush();
        progress.finished(rec);
        // Keyed by rec.request, which must equal the request's line() because mergedRecords
        // searches by that.
        fresh.insert(rec.request, rec);
    });
    progress.end();
    // The file must be closed before writeResults puts the compacted records in its place.
    append.close();
    QString why;
    // The rewrite leaves one record per request: a request that failed before and succeeded now
    // has two lines up to this point and one afterwards.
    if (!writeResults(resultsPath, mergedRecords(plan.all, plan.previous, fresh), &why)) err(why);
    if (!quietSummary) {
        const double s = progress.seconds();
        std::printf(
            "%d requests: %d rendered, %d skipped (unchanged), %d failed; %.1f s, %.2f requests/s; results in %s\n",
            int(plan.all.size()), progress.rendered(), plan.skipped, progress.failed(), s,
            s > 0 ? progress.rendered() / s : 0.0, resultsPath.toLocal8Bit().constData());
    }
    return progress.failed() > 0 ? 1 : 0;
}

// Turns the options of run into RunOptions. On a fault it leaves the reason in a.error for the
// caller to print; iniPath is set by the caller.
bool runOptions(Args& a, RunOptions* o) {
    int jobs = 0;
    if (!a.number("jobs", defaultJobs(), 1, 1024, &jobs)) return false;
    int threads = 0;
    // Must come after jobs, because the default number of threads depends on how many jobs share
    // the machine.
    if (!a.number("threads", defaultThreadsPerJob(jobs), 1, 1024, &threads)) return false;
    o->jobs = jobs;
    o->threadsPerJob = threads;
    const QString kind = a.value("workers", QStringLiteral("processes"));
    if (kind == QLatin1String("processes"))
        o->kind = WorkerKind::Processes;
    else if (kind == QLatin1String("threads"))
        o->kind = WorkerKind::Threads;
    else {
        a.error = QStringLiteral("--workers is processes or threads, not \"%1\"").arg(kind);
        return false;
    }
    // Without --render the program is looked for beside this one, not on PATH.
    o->renderProgram =
        absolute(a.value("render", QCoreApplication::applicationDirPath() + QStringLiteral("/loomsim-render")));
    // Checked for worker processes alone, since worker threads do not start the program. Finding
    // it missing here gives one message in place of a failure for each request.
    if (o->kind == WorkerKind::Processes && !QFileInfo(o->renderProgram).isExecutable()) {
        a.error = QStringLiteral("render program not found: %1 (give --render PROGRAM)").arg(o->renderProgram);
        return false;
    }
    return true;
}

// Prints request lines and renders nothing. With --pending it goes through makePlan and so needs
// the settings file, because the inputs key depends on it; without it the manifest is enough.
int cmdExpand(Args& a) {
    if (a.positional.size() != 1) return usage();
    const QString manifestPath = a.positional[0];
    if (a.has("pending")) {
        const QString ini = a.value("ini");
        if (!checkIni(ini)) return 2;
        Plan plan;
        if (!makePlan(manifestPath, ini, a.value("results", defaultResultsPath(manifestPath)), &plan)) return 2;
        for (const BatchRequest& r : plan.todo) std::printf("%s\n", r.line().toUtf8().constData());
        return 0;
    }
    Manifest m;
    QString why;
    if (!loadManifest(manifestPath, &m, &why)) {
        err(why);
        return 2;
    }
    for (const BatchRequest& r : expandManifest(m)) std::printf("%s\n", r.line().toUtf8().constData());
    return 0;
}

int cmdRun(Args& a) {
    if (a.positional.size() != 1) return usage();
    const QString manifestPath = a.positional[0];
    // Made absolute so that the path also holds for a worker with another current folder.
    const QString ini = absolute(a.value("ini"));
    if (!checkIni(ini)) return 2;
    RunOptions options;
    options.iniPath = ini;
    if (!runOptions(a, &options)) {
        err(a.error);
        return 2;
    }
    // The default is derived from the manifest's path, so repeated runs of one manifest find their
    // earlier results without --results.
    const QString resultsPath = a.value("results", defaultResultsPath(manifestPath));
    Plan plan;
    if (!makePlan(manifestPath, ini, resultsPath, &plan)) return 2;
    return renderAndRecord(plan, options, resultsPath);
}

// Prepares a job folder with the pending requests and a script, then submits it unless told not
// to. With --wait it stays until the job ends and runs collect.
int cmdSlurm(Args& a) {
    if (a.positional.size() != 1) return usage();
    const QString manifestPath = a.positional[0];
    const QString ini = absolute(a.value("ini"));
    if (!checkIni(ini)) return 2;
    SlurmJob job;
    // The fallback 0 lies outside the allowed range from 1 up, so a chunk of 0 after this call can
    // only mean that --chunk was not given.
    if (!a.number("chunk", 0, 1, int(kMaxRequests), &job.chunk) ||
        !a.number("cpus-per-task", 1, 1, 1024, &job.cpusPerTask)) {
        err(a.error);
        return 2;
    }
    if (job.chunk == 0) {
        err(QStringLiteral("--chunk K is required"));
        return 2;
    }
    job.ini = ini;
    // Paths stored in the job are absolute, because its tasks may start on other machines and in
    // other folders.
    job.manifest = absolute(manifestPath);
    job.results = absolute(a.value("results", defaultResultsPath(manifestPath)));
    QString dir = job.results;
    // The suffix is 14 characters long: /data/spring.results.jsonl becomes /data/spring, which
    // gives the job folder /data/spring.slurm.
    if (dir.endsWith(QLatin1String(".results.jsonl"))) dir.chop(14);
    job.dir = absolute(a.value("dir", dir + QStringLiteral(".slurm")));
    job.program = QCoreApplication::applicationFilePath();
    QString why;
    if (!isSafeJobDir(job.dir, &why)) {
        err(why + QStringLiteral(" (give --dir)"));
        return 2;
    }
    QStringList directives = a.values.value(QStringLiteral("sbatch"));
    // Slurm reads a directive as one line of the script, so a line break within one would start a
    // new script line. The test covers it, as line breaks are below 0x20.
    for (const QString& d : directives)
        for (const QChar c : d)
            if (c.unicode() < 0x20) {
                err(QStringLiteral("--sbatch directive holds a control character"));
                return 2;
            }

    Plan plan;
    if (!makePlan(manifestPath, ini, job.results, &plan)) return 2;
    // Tasks find their requests by index in the expanded manifest, not by line, so the manifest
    // that goes with the job must expand in the same order.
    for (const BatchRequest& r : plan.todo) job.pending.append(r.index);
    // An empty array job would have no tasks to run, so this ends successfully without writing or
    // submitting anything.
    if (job.pending.isEmpty()) {
        std::printf("nothing to render: all %d requests succeeded before with unchanged inputs\n",
                    int(plan.all.size()));
        return 0;
    }
    // Only a warning, because a cluster may be set up with a higher limit.
    if (job.taskCount() > kDefaultMaxArrayTasks)
        err(QStringLiteral("warning: %1 array tasks; Slurm's default MaxArraySize allows %2 (use a larger --chunk)")
                .arg(job.taskCount())
                .arg(kDefaultMaxArrayTasks));
    QFile mf(manifestPath);
    if (!mf.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("cannot read %1").arg(manifestPath));
        return 2;
    }
    // Passes on the manifest's own bytes, so the job can expand them later. A manifest above the
    // size limit has already been refused by makePlan.
    if (!writeSlurmJob(job, mf.read(kMaxManifestBytes), directives, &why)) {
        err(why);
        return 2;
    }
    const QString script = job.dir + QStringLiteral("/job.sh");
    std::printf("%d requests to render (%d skipped) in %d array tasks of up to %d; script %s\n",
                int(job.pending.size()), plan.skipped, job.taskCount(), job.chunk, script.toLocal8Bit().constData());
    if (a.has("no-submit")) return 0;

    const QString sbatch = QStandardPaths::findExecutable(QStringLiteral("sbatch"));
    if (sbatch.isEmpty()) {
        err(QStringLiteral("sbatch not found on PATH; submit %1 by hand").arg(script));
        return 2;
    }
    // Makes sbatch print the job id without the sentence around it, so the output can be used as
    // it is.
    QStringList args{QStringLiteral("--parsable")};
    if (a.has("wait")) args << QStringLiteral("--wait");
    args << script;
    QProcess p;
    // The errors of sbatch go straight to the user's terminal, while its stdout is kept for the
    // id.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(sbatch, args);
    if (!p.waitForStarted(30000)) {
        err(QStringLiteral("cannot start sbatch"));
        return 2;
    }
    // No time limit: with --wait sbatch returns only after the job has ended, which may take
    // hours.
    p.waitForFinished(-1);
    const QString id = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    // With --wait sbatch exits with the status of the job, so a nonzero code may come from a
    // failed task. In that case the printed id is what shows that the job was accepted.
    if (p.exitStatus() != QProcess::NormalExit || (p.exitCode() != 0 && !a.has("wait")) || id.isEmpty()) {
        err(QStringLiteral("sbatch failed (exit status %1)").arg(p.exitCode()));
        return 2;
    }
    std::printf("submitted job %s; collect with: %s collect %s\n", id.toLocal8Bit().constData(),
                job.program.toLocal8Bit().constData(), job.dir.toLocal8Bit().constData());
    // The collect process writes to the same stdout; without the flush, lines buffered here could
    // appear after its report.
    std::fflush(stdout);
    if (!a.has("wait")) return 0;
    QStringList again{QStringLiteral("collect"), job.dir};
    // Any failure of collect, whether its status is 1 or 2, becomes 1 here.
    return QProcess::execute(job.program, again) == 0 ? 0 : 1;
}

// Shared by task and collect. Both expand the manifest kept in the job folder, so editing the
// user's manifest after submission does not shift the indexes.
bool loadJob(const QString& dir, SlurmJob* job, QVector<BatchRequest>* all) {
    QString why;
    if (!readSlurmJob(dir, job, &why)) {
        err(why);
        return false;
    }
    Manifest m;
    if (!loadManifest(job->dir + QStringLiteral("/manifest.json"), &m, &why)) {
        err(why);
        return false;
    }
    *all = expandManifest(m);
    // Pending indexes are positions in *all. With 10 requests the highest valid one is 9, so 10 is
    // refused.
    for (const int i : job->pending)
        if (i >= all->size()) {
            err(QStringLiteral("%1: pending index %2 is beyond the manifest's %3 requests")
                    .arg(dir)
                    .arg(i)
                    .arg(all->size()));
            return false;
        }
    return true;
}

int cmdTask(Args& a) {
    if (a.positional.size() != 1) return usage();
    SlurmJob job;
    QVector<BatchRequest> all;
    if (!loadJob(a.positional[0], &job, &all)) return 2;
    int index = -1;
    // -1 stands for an absent --index, since 0 is a valid task. An empty a.error tells that case
    // from a bad number.
    if (!a.number("index", -1, 0, kMaxRequests, &index) || index < 0) {
        err(a.error.isEmpty() ? QStringLiteral("--index I is required") : a.error);
        return 2;
    }
    if (!checkIni(job.ini)) return 2;
    Plan plan;
    plan.all = taskRequests(job, all, index);
    // Every request of the chunk is rendered without looking at earlier results; cmdSlurm had
    // already left out the unchanged ones.
    plan.todo = plan.all;
    InputHasher hasher(job.ini);
    // Keys are computed on the node from the inputs as they are now, not as they were at
    // submission.
    for (const BatchRequest& r : plan.all) plan.keys.insert(r.line(), hasher.inputsKey(r));
    RunOptions options;
    options.iniPath = job.ini;
    options.kind = WorkerKind::Threads;
    options.jobs = 1;
    bool ok = false;
    // Uses the processor count Slurm reports for the task, and falls back to the job's own value
    // when the variable is missing or not a positive number.
    const int cpus = qEnvironmentVariableIntValue("SLURM_CPUS_PER_TASK", &ok);
    options.threadsPerJob = ok && cpus > 0 ? cpus : job.cpusPerTask;
    // Written under a temporary name, renamed when the chunk is done, so that
    // collect tells a finished task from one that stopped half-way.
    const QString final = taskResultsPath(job, index);
    const QString part = final + QStringLiteral(".part");
    // renderAndRecord appends, so records left by an attempt that was stopped must not be in the
    // file when this one begins.
    QFile::remove(part);
    const int rc = renderAndRecord(plan, options, part, false);
    // QFile::rename does not replace an existing file, so the result of an earlier attempt has to
    // go first.
    QFile::remove(final);
    if (!QFile::rename(part, final)) {
        err(QStringLiteral("cannot rename %1 to %2").arg(part, final));
        return 2;
    }
    // A chunk with failed requests is still renamed, as its task did finish; the status 1 tells
    // Slurm about the failures.
    return rc;
}

// Gathers the records of all tasks, reports gaps and doubles, and merges what it found into the
// batch's results file. It can be run while tasks are still going; their requests then count as
// missing.
int cmdCollect(Args& a) {
    if (a.positional.size() != 1) return usage();
    SlurmJob job;
    QVector<BatchRequest> all;
    if (!loadJob(a.positional[0], &job, &all)) return 2;
    const CollectReport rep = collectSlurmJob(job, all);
    for (const QString& d : rep.duplicates) err(QStringLiteral("duplicate: ") + d);
    if (rep.unreadableLines > 0)
        err(QStringLiteral("passed over %1 lines that are not results").arg(rep.unreadableLines));
    if (!rep.missing.isEmpty())
        err(QStringLiteral("%1 requests have no result (their task did not finish; see %2/logs): %3%4")
                .arg(rep.missing.size())
                .arg(job.dir)
                .arg(QStringList(rep.missing.mid(0, 10)).join(QLatin1Char(' ')))
                .arg(rep.missing.size() > 10 ? QStringLiteral(" ...") : QString()));
    // Merge into the batch's results file so that a later run, slurm or
    // sheet sees these results.
    const ResultsFile before = readResults(job.results);
    // Merging over all requests, not just the pending ones, keeps the earlier records of those
    // that were skipped at submission. A missing request also keeps its earlier record, if it has
    // one.
    QHash<QString, ResultRecord> fresh;
    for (const ResultRecord& r : rep.records) fresh.insert(r.request, r);
    QString why;
    if (!writeResults(job.results, mergedRecords(all, before.records, fresh), &why)) {
        err(why);
        return 2;
    }
    std::printf("%d of %d requests reported, %d failed, %d missing, %d duplicates; results in %s\n",
                int(rep.records.size()), int(job.pending.size()), rep.failed, int(rep.missing.size()),
                int(rep.duplicates.size()), job.results.toLocal8Bit().constData());
    // Results are written even when this returns 1, so a later slurm command can submit just what
    // is still open.
    return rep.failed == 0 && rep.missing.isEmpty() && rep.duplicates.isEmpty() ? 0 : 1;
}

// Writes an HTML page and a PNG contact sheet from a results file. Failed records are counted and
// shown, but do not change the exit status.
int cmdSheet(Args& a) {
    if (a.positional.size() != 2) return usage();
    const QString resultsPath = a.positional[0];
    const QString html = absolute(a.positional[1]);
    QString png = a.value("png");
    if (png.isEmpty()) {
        png = html;
        // Without --png the picture sits beside the page: out/spring.html gives out/spring.png. A
        // name with another ending simply gets .png added.
        if (png.endsWith(QLatin1String(".html"), Qt::CaseInsensitive)) png.chop(5);
        png += QStringLiteral(".png");
    }
    png = absolute(png);
    SheetOptions options;
    // The defaults of SheetOptions serve as fallbacks, so an option that was not given leaves its
    // field as it was.
    if (!a.number("columns", options.columns, 1, 64, &options.columns) ||
        !a.number("thumb", options.thumbWidth, 48, 1024, &options.thumbWidth)) {
        err(a.error);
        return 2;
    }
    bool opened = false;
    const ResultsFile results = readResults(resultsPath, &opened);
    // Unlike planning a run, a sheet has no use for a missing results file, so this is an error.
    if (!opened) {
        err(QStringLiteral("cannot read %1").arg(resultsPath));
        return 2;
    }
    const QVector<ResultRecord> records = sheetOrder(results.records);
    const QString htmlDir = QFileInfo(html).absolutePath();
    QDir().mkpath(htmlDir);
    QDir().mkpath(QFileInfo(png).absolutePath());
    // A relative link keeps working when the page and the picture are moved together.
    const QString pngRel = QDir(htmlDir).relativeFilePath(png);
    QSaveFile out(html);
    const QByteArray page = contactSheetHtml(records, htmlDir, pngRel).toUtf8();
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves an older page untouched.
    if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size() || !out.commit()) {
        err(QStringLiteral("cannot write %1").arg(html));
        return 2;
    }
    const QImage image = contactSheetImage(records, options);
    QSaveFile pout(png);
    // The page is already in place by now; a failure here returns 2 and leaves an older picture as
    // it was.
    if (image.isNull() || !pout.open(QIODevice::WriteOnly) || !image.save(&pout, "PNG") || !pout.commit()) {
        err(QStringLiteral("cannot write %1").arg(png));
        return 2;
    }
    int failed = 0;
    for (const ResultRecord& r : records) failed += r.ok ? 0 : 1;
    std::printf("%d outputs (%d failed): %s, %s\n", int(records.size()), failed, html.toLocal8Bit().constData(),
                png.toLocal8Bit().constData());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = loom::answerInfoRequest(argc, argv, "loomsim-batch", kUsage, false)) return *code;
    loom::restartWithLargePages(argv);
    std::unique_ptr<QApplication> app = loom::makeApplication(argc, argv, true);
    QStringList words;
    for (int i = 2; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    if (argc < 2) return usage();
    const QString cmd = QString::fromLocal8Bit(argv[1]);
    Args a;
    if (cmd == QLatin1String("expand"))
        a = parseArgs(words, {"ini", "results"}, {"pending"});
    else if (cmd == QLatin1String("run"))
        a = parseArgs(words, {"ini", "jobs", "threads", "workers", "results", "render"}, {});
    else if (cmd == QLatin1String("slurm"))
        a = parseArgs(words, {"ini", "chunk", "dir", "cpus-per-task", "sbatch", "results"}, {"no-submit", "wait"});
    else if (cmd == QLatin1String("task"))
        a = parseArgs(words, {"index"}, {});
    else if (cmd == QLatin1String("collect"))
        a = parseArgs(words, {}, {});
    else if (cmd == QLatin1String("sheet"))
        a = parseArgs(words, {"png", "columns", "thumb"}, {});
    else
        return usage();
    if (!a.error.isEmpty()) {
        err(a.error);
        return usage();
    }
    int code = 0;
    if (cmd == QLatin1String("expand"))
        code = cmdExpand(a);
    else if (cmd == QLatin1String("run"))
        code = cmdRun(a);
    else if (cmd == QLatin1String("slurm"))
        code = cmdSlurm(a);
    else if (cmd == QLatin1String("task"))
        code = cmdTask(a);
    else if (cmd == QLatin1String("collect"))
        code = cmdCollect(a);
    else
        code = cmdSheet(a);
    loom::checkLeaksNow();
    return code;
}
