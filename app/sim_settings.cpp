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
    bool ok = false;
    const qulonglong maxPixels = ini.value("Limits/MaxPixels").toString().trimmed().toULongLong(&ok);
    if (ok && maxPixels > 0) out.maxPixels = maxPixels;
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

void applyLimits(const SettingsFile& file) {
    if (file.maxPixels > 0) defaultLimits().maxPixels = file.maxPixels;
}

}  // namespace loom
