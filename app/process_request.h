#pragma once
// Turning one request's words into one output picture, and the checks that
// come before: the words, the configured folders and the file names.
#include "app/sim_settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace loom {

// How one request ended. `outputPath` is set when a picture was written;
// `reason` says in words which check failed first otherwise.
struct RequestOutcome {
    bool ok = false;
    QString outputPath;
    QString reason;
};

// "OK <output file>" or "REJECTED <reason>", one line without line break.
QString statusLine(const RequestOutcome& outcome);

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
RequestOutcome processRequest(const QStringList& words, SimSettings settings);

}  // namespace loom
