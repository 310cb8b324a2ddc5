#pragma once
#include "app/sim_settings.h"
// What every program that processes requests sets up the same way, so that
// the server and loomsim-render write the same bytes for the same request.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QApplication;

namespace loom {

struct RequestOutcome;
enum class OutcomeKind;

// With LOOMSIM_HUGE_PAGES=1 the C library asks for transparent huge pages
// for its large blocks: the kernel then zeroes and maps them 2 MiB at a time
// instead of 4 KiB. That only pays where fresh huge pages are cheap: on a
// virtual machine that hands freed memory back to its host, a huge page that
// must be fetched back costs several times the small pages it replaces, and
// the restart itself costs a second start-up; large pictures are faulted in
// on all threads instead (core/page_memory.h). So it is off by default. The
// tunable is read only at start-up, so a program not yet started with it
// starts itself again with it set, before it has done anything else (same
// process, same arguments). Only where the kernel hands out huge pages on
// request ("madvise"); a GLIBC_TUNABLES that already names the tunable is
// left as it is. Returns when no restart took place.
void restartWithLargePages(char** argv);
// The GLIBC_TUNABLES value to restart with, given the current value and
// LOOMSIM_HUGE_PAGES (either may be null); nothing when no restart is wanted.
std::optional<std::string> largePageTunables(const char* tunables, const char* setting);

// Creates the application object: on the offscreen platform when `headless`
// is set or no display is available (DISPLAY and WAYLAND_DISPLAY unset), and
// with a fixed 96 dots per inch for new pictures whatever the screen says.
// Then applies LOOMSIM_THREADS (a count of threads for parallel loops; 0 or
// unset: all hardware threads).
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, bool headless);

// Raises the soft limit of open descriptors to the hard limit and returns
// the limit now in force (a large number when the system sets none).
std::uint64_t raiseDescriptorLimit();
// The soft limit of open descriptors in force.
std::uint64_t descriptorLimit();

// What a server killed outright leaves: temporary outputs beside the names
// of both output folders (names glued as requests glue them) and document
// scratch files in the private runtime folder. Removes those of ours only
// (see removeStaleFiles) and returns how many went. Run at start, once the
// instance token is held.
int removeLeftovers(const SimSettings& settings);

// LOOMSIM_LOG=1 turns on one text line per request on standard error,
// LOOMSIM_LOG=json one JSON object per line (for log collectors).
enum class RequestLogMode { Off, Text, Json };
RequestLogMode requestLogMode();
bool requestLogEnabled();

// One finished request as the log shows it. Channels number their requests
// with nextRequestId(), so that ids are unique across channels.
struct RequestLogEntry {
    std::uint64_t id = 0;
    QString channel;  // "socket" or "http"
    QStringList words;
    double seconds = 0;
    const RequestOutcome* outcome = nullptr;
};
std::uint64_t nextRequestId();
void logRequest(const RequestLogEntry& entry);
// The text form alone, for callers that have no outcome at hand.
void logRequest(const QString& request, const QString& statusLine);

// "ok", "bad_request", "not_found", ...: the kind as logs and metrics name it.
const char* outcomeKindName(OutcomeKind kind);

}  // namespace loom
