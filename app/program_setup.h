#pragma once
// What every program that processes requests sets up the same way, so that
// the server and loomsim-render write the same bytes for the same request.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QApplication;

namespace loom {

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

// LOOMSIM_LOG=1 turns on one line per request on standard error.
bool requestLogEnabled();
void logRequest(const QString& request, const QString& statusLine);

}  // namespace loom
