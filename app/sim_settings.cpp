#include "app/sim_settings.h"

#include "core/limits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace loom {

namespace {

struct Entry {
    const char* key;
    bool isSize;
};

constexpr Entry kEntries[kSimSettingsCount] = {
    {"Directory/Pattern", false},
    {"Directory/InPath", false},
    {"Directory/OutPathForSim", false},
    {"Size/SimWidth", true},
    {"Size/SimHeight", true},
    {"Directory/OutPathForZoom", false},
    {"Size/ZoomWidth", true},
    {"Size/ZoomHeight", true},
};

// A whole number within [low, high]; anything else keeps the default.
int boundedInt(const QSettings& ini, const char* key, int fallback, int low, int high) {
    bool ok = false;
    const qlonglong v = ini.value(key).toString().trimmed().toLongLong(&ok);
    if (!ok || v < low || v > high) return fallback;
    return int(v);
}

void readServerConfig(const QSettings& ini, ServerConfig& server) {
    server.workers = boundedInt(ini, "Server/Workers", server.workers, 0, 1024);
    server.maxQueue = boundedInt(ini, "Server/MaxQueue", server.maxQueue, 0, 1000000);
    server.requestTimeoutSeconds =
        boundedInt(ini, "Server/RequestTimeoutSeconds", server.requestTimeoutSeconds, 0, 7 * 24 * 3600);
    server.payloadTimeoutSeconds =
        boundedInt(ini, "Server/PayloadTimeoutSeconds", server.payloadTimeoutSeconds, 1, 24 * 3600);
    server.payloadBudgetMB = boundedInt(ini, "Server/PayloadBudgetMB", server.payloadBudgetMB, 1, 1 << 20);
    server.maxConnections = boundedInt(ini, "Server/MaxConnections", server.maxConnections, 0, 1 << 20);
    server.memoryMB = std::uint64_t(boundedInt(ini, "Limits/MemoryMB", int(server.memoryMB), 0, 1 << 30));
}

}  // namespace

const char* simSettingKey(int index) {
    if (index < 0 || index >= kSimSettingsCount) return "";
    return kEntries[index].key;
}

SettingsFile readSettingsFile(const QString& path) {
    SettingsFile out;
    QSettings ini(path, QSettings::IniFormat);
    // Qt parses the lines of a group only when a key is first asked for, and
    // only then reports a malformed line; asking for every key first makes a
    // malformed line anywhere in the file count.
    (void)ini.allKeys();
    if (ini.status() != QSettings::NoError) return out;
    out.readable = true;
    out.companyName = ini.value("Company/Name", QString()).toString();
    for (const Entry& e : kEntries) {
        if (e.isSize)
            out.settings.append(QString::number(ini.value(e.key, 0).toInt()));
        else
            out.settings.append(ini.value(e.key, QString()).toString());
    }
    readServerConfig(ini, out.server);
    bool ok = false;
    const qulonglong maxPixels = ini.value("Limits/MaxPixels").toString().trimmed().toULongLong(&ok);
    if (ok && maxPixels > 0) out.maxPixels = maxPixels;
    return out;
}

QString settingsFilePath() {
    const QString fromEnv = qEnvironmentVariable("LOOMSIM_INI");
    if (!fromEnv.isEmpty()) return fromEnv;
    return QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/sim.ini";
}

QString windowTitle(const QString& companyName) {
    if (companyName.isEmpty()) return QStringLiteral("Sim");
    return QStringLiteral("Sim_") + companyName;
}

const QString& userDataDir() {
    static const QString dir = [] {
        const QSettings probe(QSettings::IniFormat, QSettings::UserScope, "Harlowen", "application");
        return QFileInfo(probe.fileName()).absolutePath() + "/Looma3.5/";
    }();
    return dir;
}

void applyLimits(const SettingsFile& file) {
    if (file.maxPixels > 0) defaultLimits().maxPixels = file.maxPixels;
}

}  // namespace loom
