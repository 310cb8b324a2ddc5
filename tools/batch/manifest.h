#pragma once
// A batch manifest: templates, patterns (each with one or more colourways),
// placements and output kinds, expanded into request lines of the ordinary
// request grammar in a fixed order with stable output names.
//
// Expansion order: templates (outer), then patterns, then each pattern's
// colourways, then output kinds (inner). The request at index i (0-based, in
// that order) is named base + i, written with at least `pad` digits. A rerun
// of the same manifest therefore writes the same names, and no two requests
// of one manifest share a name.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

namespace loom::batch {

// A manifest can ask for at most this many requests; a bigger product of
// templates, colourways and kinds is refused before anything is expanded.
inline constexpr std::int64_t kMaxRequests = 1000000;
// The manifest file itself is read only up to this size.
inline constexpr std::int64_t kMaxManifestBytes = 16 * 1024 * 1024;

struct Placement {
    int layer = 0;
    QString records;  // "0" or "0,2"
    int option = 0;
};

struct TemplateEntry {
    QString file;  // name within the template folder, ends in .dzt
    QVector<Placement> placements;
};

struct Colourway {
    QString name;  // label for the contact sheet; may be empty
    QString file;  // name within the pattern folder
};

struct PatternEntry {
    QString name;
    QVector<Colourway> colourways;
};

struct Manifest {
    qint64 base = 1;
    int pad = 0;
    QVector<int> modes;  // 0 sim, 1 zoom, in manifest order
    QVector<TemplateEntry> templates;
    QVector<PatternEntry> patterns;  // empty: each template is rendered as it is
};

// One expanded request.
struct BatchRequest {
    int index = 0;
    QString name;  // the output word, a decimal integer
    int mode = 0;
    QString templateFile;
    QString patternName;  // empty when the template is rendered alone
    QString colourwayName;
    QString patternFile;
    QStringList words;

    QString line() const { return words.join(QLatin1Char(' ')); }
    QString kindName() const { return mode == 0 ? QStringLiteral("sim") : QStringLiteral("zoom"); }
};

// Parses manifest JSON. On failure returns false and names the first fault
// with its place ("templates[2].placements[0].layer: not a whole number").
bool parseManifest(const QByteArray& json, Manifest* out, QString* error);
bool loadManifest(const QString& path, Manifest* out, QString* error);

// Number of requests the manifest expands to (checked by parseManifest to be
// at most kMaxRequests and to keep every name within 32 bits).
std::int64_t requestCount(const Manifest& m);

QVector<BatchRequest> expandManifest(const Manifest& m);

// The output word for expansion index i.
QString outputName(const Manifest& m, std::int64_t index);

}  // namespace loom::batch
