#include "app/sim_settings.h"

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
    {"Directory/Pattern", false}, {"Directory/InPath", false}, {"Directory/OutPathForSim", false},
    {"Size/SimWidth", true},      {"Size/SimHeight", true},    {"Directory/OutPathForZoom", false},
    {"Size/ZoomWidth", true},     {"Size/ZoomHeight", true},
};

// JPEG quality 0..100; anything else keeps the library's default.
int jpegQuality(const QSettings& ini, const char* key) {
    bool ok = false;
    const int q = ini.value(key).toString().trimmed().toInt(&ok);
    return ok && q >= 0 && q <= 100 ? q : -1;
}

void readOutputConfig(const QSettings& ini, OutputConfig& out) {
    out.simQuality = jpegQuality(ini, "Output/SimQuality");
    out.zoomQuality = jpegQuality(ini, "Output/ZoomQuality");
    out.chroma444 = ini.value("Output/Chroma").toString().trimmed() == QLatin1String("444");
    out.smoothScaling =
        ini.value("Output/Scaling").toString().trimmed().compare(QLatin1String("smooth"), Qt::CaseInsensitive) == 0;
}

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
    readOutputConfig(ini, out.output);
    // Kept as written (trimmed, lower case): a value that names no quality is
    // refused with every request, which names the key to fix.
    const QString quality = ini.value("Render/Quality").toString().trimmed().toLower();
    if (!quality.isEmpty()) out.render.quality = quality;
    out.http.listen = ini.value("Http/Listen", QString()).toString().trimmed();
    // An unquoted comma makes the INI reader return a list; the key is the
    // text as written either way.
    const QVariant key = ini.value("Http/ApiKey", QString());
    out.http.apiKey = key.type() == QVariant::StringList ? key.toStringList().join(QLatin1Char(',')) : key.toString();
    const int connections = ini.value("Http/MaxConnections").toString().trimmed().toInt(&ok);
    if (ok && connections > 0) out.http.maxConnections = connections;
    out.http.maxConnectionsPerAddress =
        boundedInt(ini, "Http/MaxConnectionsPerAddress", out.http.maxConnectionsPerAddress, 1, 1 << 20);
    out.http.allowLocalUsers =
        ini.value("Http/AllowLocalUsers").toString().trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    out.http.readyMinFreeMB = boundedInt(ini, "Http/ReadyMinFreeMB", out.http.readyMinFreeMB, 0, 1 << 30);
    out.http.headerTimeoutSeconds =
        boundedInt(ini, "Http/HeaderTimeoutSeconds", out.http.headerTimeoutSeconds, 1, 24 * 3600);
    // Anything but a whole number keeps the default share.
    const qlonglong cacheMB = ini.value("Limits/TemplateCacheMB").toString().trimmed().toLongLong(&ok);
    if (ok) out.templateCacheMB = cacheMB < 0 ? -1 : cacheMB;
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

Limits SettingsFile::limits() const {
    Limits out;
    if (maxPixels > 0) out.maxPixels = maxPixels;
    return out;
}

}  // namespace loom
