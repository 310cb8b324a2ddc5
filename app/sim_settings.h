#pragma once
// The server's configuration: the eight values of sim.ini that requests are
// checked against, the company name that forms the window title, and the
// extra picture-size limit. Read once at start; never written.
#include "core/limits.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace loom {

// Either empty (the settings file could not be read) or exactly eight
// entries, in this order: 0 pattern folder, 1 template folder, 2 Sim output
// folder, 3 Sim width, 4 Sim height, 5 Zoom output folder, 6 Zoom width,
// 7 Zoom height. Sizes are decimal texts. Folders are used exactly as written.
using SimSettings = QStringList;

inline constexpr int kSimSettingsCount = 8;

enum SimSettingIndex {
    kPatternFolder = 0,
    kTemplateFolder = 1,
    kSimOutputFolder = 2,
    kSimWidth = 3,
    kSimHeight = 4,
    kZoomOutputFolder = 5,
    kZoomWidth = 6,
    kZoomHeight = 7,
};

// The sim.ini key each entry comes from ("Directory/Pattern", ...), for
// messages that tell an operator which key to fix.
const char* simSettingKey(int index);

// How output files are encoded, per output kind ([Output] keys). The
// defaults give the library's JPEG at its default quality, nearest-pixel
// scaling: today's bytes.
struct OutputConfig {
    int simQuality = -1;         // [Output] SimQuality, 0..100; -1: the library's default
    int zoomQuality = -1;        // [Output] ZoomQuality
    bool chroma444 = false;      // [Output] Chroma=444 (default 420)
    bool smoothScaling = false;  // [Output] Scaling=smooth (default fast)
};

// How patterns are sampled ([Render] Quality): "exact" reproduces the design
// program's rules (the default), "fine" samples properly.
struct RenderConfig {
    QString quality = QStringLiteral("exact");
};

// The server's concurrency, queue and time limits ([Server] keys).
struct ServerConfig {
    int workers = 0;                  // [Server] Workers; 0: chosen from the core count
    int maxQueue = 1000;              // [Server] MaxQueue: waiting requests before "busy"
    int requestTimeoutSeconds = 120;  // [Server] RequestTimeoutSeconds; 0: no deadline
    std::uint64_t memoryMB = 0;       // [Limits] MemoryMB; 0: a share of physical memory
    // The socket channel's bounds on clients that are still sending.
    int payloadTimeoutSeconds = 60;  // [Server] PayloadTimeoutSeconds: whole payload
    int payloadBudgetMB = 64;        // [Server] PayloadBudgetMB: bytes held for all clients
    int maxConnections = 0;          // [Server] MaxConnections; 0: from the descriptor limit
};

// The HTTP front ([Http] keys); empty Listen: off.
struct HttpConfig {
    QString listen;
    QString apiKey;
    int maxConnections = 256;           // [Http] MaxConnections: open connections before new ones are refused
    int maxConnectionsPerAddress = 64;  // [Http] MaxConnectionsPerAddress: of those, from one client address
    // [Http] AllowLocalUsers=true: serve loopback without an ApiKey, so any
    // local user may render (the socket channel serves its own user only).
    bool allowLocalUsers = false;
    int readyMinFreeMB = 64;        // [Http] ReadyMinFreeMB: free space an output folder needs for /ready
    int headerTimeoutSeconds = 10;  // [Http] HeaderTimeoutSeconds: a request's header must come within this
};

struct SettingsFile {
    SimSettings settings;  // empty or eight entries
    QString companyName;   // "Company/Name"; empty when absent or unreadable
    // [Limits] MaxPixels: the largest picture a reader may create. Absent, not
    // a positive number, or unreadable file: the built-in default.
    std::uint64_t maxPixels = 0;
    // [Limits] TemplateCacheMB: parsed templates kept in memory; -1: the
    // built-in share of memory, 0: off.
    std::int64_t templateCacheMB = -1;
    OutputConfig output;
    RenderConfig render;
    ServerConfig server;
    HttpConfig http;
    bool readable = false;  // false: access or format error, nothing was read

    // The limits the readers of every request check sizes against: the
    // built-in ones with [Limits] MaxPixels in place when the file sets it.
    Limits limits() const;
};

// Reads an INI settings file. A missing file is not an error: every key takes
// its default (three empty folders, sizes "0"). A file the settings reader
// cannot open or parse yields an empty list and no company name. A size key
// that is not a decimal integer counts as 0.
SettingsFile readSettingsFile(const QString& path);

// Where the server reads its settings: the file named by LOOMSIM_INI when set
// and not empty, else sim.ini in the running executable's folder.
QString settingsFilePath();

// "Sim", or "Sim_" and the company name when that is not empty. Requesters
// find the server by this name.
QString windowTitle(const QString& companyName);

// The per-user data folder with a final separator (…/Harlowen/Looma3.5/);
// computed once, never created here.
const QString& userDataDir();

}  // namespace loom
