#pragma once
// Turning one request's words into one output picture, and the checks that
// come before: the words, the configured folders and the file names.
#include "app/sim_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace loom {

class TemplateCache;

// What kind of failure ended a request, for channels that answer with a
// code of their own (HTTP statuses, metrics). The reason text stays the one
// answer every channel gives; the kind only sorts it.
enum class OutcomeKind {
    Ok,
    BadRequest,    // the words or settings: nothing was looked up yet
    NotFound,      // template or pattern file missing
    LoadFailed,    // template or pattern could not be read or applied
    RenderFailed,  // the render itself failed (memory)
    WriteFailed,   // the output could not be written
    Busy,          // refused at once: queue full or shutting down
    TimedOut,      // abandoned at its deadline
    Cancelled,     // abandoned because the requester went away
};

// Seconds spent in each stage of one request (0 for stages not reached).
struct StageTimes {
    double load = 0;
    double patterns = 0;
    double render = 0;
    double save = 0;
};

// How one request ended. `outputPath` is set when a picture was written;
// `reason` says in words which check failed first otherwise. `note` qualifies
// a success ("unscaled: ..."), and the status line shows it; `logNote` is
// what only the request log adds (regions that drew nothing, and why);
// `image` holds the encoded picture when the request asked for it back
// instead of a file.
struct RequestOutcome {
    bool ok = false;
    OutcomeKind kind = OutcomeKind::BadRequest;
    QString outputPath;
    QString reason;
    QString note;
    QString logNote;
    QByteArray image;
    StageTimes times;
};

// Channel-side choices that travel with one request beside its words.
// Defaults give exactly the plain request.
struct RequestOptions {
    // Encode the picture into RequestOutcome::image instead of writing the
    // output file; `imageFormat` is "JPG" or "PNG".
    bool returnImage = false;
    QByteArray imageFormat = "JPG";
    // Per-request render quality override ("exact" or "fine"); empty: the
    // configured one.
    QString quality;
    // The server's configuration beyond the eight entries (output encoding,
    // render quality, the [Limits] the readers check sizes against, ...);
    // null: every such key at its default.
    const SettingsFile* config = nullptr;
    // Parsed templates shared by the requests of this process (loomsim's
    // drain, loomsim-render --batch); null: every request reads its file.
    TemplateCache* templateCache = nullptr;
    // The deadline the caller set on this thread's cancel token, in seconds,
    // for the rejection's wording ("timed out after <n> s while <stage>").
    int timeoutSeconds = 0;
    // For tests of deadlines and stops: the request waits this long when it
    // enters the stage whose name starts with `pauseStage` (the cancel token
    // still obeyed while it waits), so that "a request still running" never
    // depends on how fast the machine renders. Off when `pauseMs` is 0.
    QString pauseStage;
    int pauseMs = 0;
};

// The limits the request's readers and its output are held to: the
// configuration's, the built-in ones without a configuration.
Limits requestLimits(const RequestOptions& options);

// "OK <output file>" or "REJECTED <reason>", one line without line break.
QString statusLine(const RequestOutcome& outcome);

// The status line with the outcome's log note, if any, in brackets: what
// the request log shows.
QString logLine(const RequestOutcome& outcome);

// A decimal integer: optional sign and at least one digit, nothing else (no
// white space), within the 32-bit range.
std::optional<int> parseDecimal(const QString& word);

// False for a name that could lead out of the folder it is glued to: an
// absolute path (leading "/" or "\", or a drive letter) or a ".." component,
// with both "/" and "\" taken as separators.
bool isPlainName(const QString& name);

// Processes one request: checks the words against the settings, loads the
// template, applies each pattern item, renders, and saves the JPEG at the
// mode's size. On any rejection no output file is written (an earlier file
// of the same name stays as it was). Never throws.
//
// Words: output name (decimal integer, used as written), mode (0 Sim, 1
// Zoom), template name ending ".dzt" in any case, then pattern items
// "file;option;layer;records" (a fifth field and later are ignored).
RequestOutcome processRequest(const QStringList& words, SimSettings settings, const RequestOptions& options = {});

}  // namespace loom
