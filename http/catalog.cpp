#include "http/catalog.h"

#include "app/process_request.h"
#include "app/sim_job.h"
#include "core/limits.h"
#include "core/mask_bits.h"
#include "document/template_reader.h"
#include "document/template_report.h"
#include "document/tn3d.h"
#include "pattern/load_pattern.h"
#include "render/render.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace loom::http {

namespace {

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Converting to UTC first makes the text independent of the server's time zone.
QString isoTime(const QDateTime& t) { return t.toUTC().toString(Qt::ISODate); }

// A name as messages show it: quoted, control characters escaped.
QString quoted(const QString& word) {
    // The cut to 200 characters comes before escaping, so the result can be longer: a line feed
    // becomes the four characters \x0a. Backslashes are escaped too, which keeps an escape
    // distinguishable from the same characters typed in a name.
    QString out = QStringLiteral("\"");
    for (const QChar c : word.left(200)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

// The files a request can name in `folder`: names are glued to the folder
// as written, so a folder without a final separator names the files of its
// parent that start with its last component, and the names are what follows.
struct FolderFile {
    // The part a request sends, with the folder's prefix already removed; `info` still describes
    // the real file on disk.
    QString name;
    QFileInfo info;
};

// The added "x" lets QFileInfo split the folder the way a glued name would be split. "/data/tpl/"
// gives directory "/data/tpl" and an empty prefix; "/data/tpl" gives directory "/data" and prefix
// "tpl", so the file "tplA.dzt" is listed as "A.dzt". At most `cap` entries come back, in name
// order.
std::vector<FolderFile> folderFiles(const QString& folder, int cap) {
    std::vector<FolderFile> out;
    const QFileInfo probe(folder + QStringLiteral("x"));
    const QString prefix = probe.fileName().chopped(1);
    const QDir dir = probe.dir();
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries) {
        if (!e.fileName().startsWith(prefix)) continue;
        const QString name = e.fileName().mid(prefix.size());
        // A file whose whole name equals the prefix would need an empty request name, so it is
        // left out.
        if (name.isEmpty()) continue;
        out.push_back({name, e});
        if (int(out.size()) >= cap) break;
    }
    return out;
}

// Why a folder setting cannot serve a listing, or empty.
QString folderProblem(const SimSettings& settings, int index, const char* what) {
    // The size test must come before any indexing, since settings that could not be read do not
    // have the expected number of entries.
    if (settings.size() != kSimSettingsCount) return QStringLiteral("settings unavailable: sim.ini could not be read");
    if (settings[index].isEmpty())
        return QStringLiteral("%1 is not set (%2 in sim.ini)")
            .arg(QLatin1String(what), QLatin1String(simSettingKey(index)));
    return {};
}

// One colour per layer, bright enough to read on photographs.
QColor layerColour(int layer) {
    static const QColor colours[] = {QColor(255, 64, 64),  QColor(64, 200, 255), QColor(255, 200, 0),
                                     QColor(80, 255, 120), QColor(255, 96, 255), QColor(255, 140, 40),
                                     QColor(160, 120, 255)};
    // Colours repeat after seven layers: layer 7 gets the same red as layer 0.
    return colours[std::size_t(layer) % (sizeof(colours) / sizeof(colours[0]))];
}

// Marks in `overlay` (preview size) the preview pixels on the edge of the
// region mask's marked part (mask bit 0 = inside the region); the mask is in
// document pixels and sampled at the preview's scale, one scan line at a time.
bool drawMaskOutline(QImage& overlay, const QImage& mask, double scale, QRgb colour, QRect* bounds) {
    // The rows are read one bit per pixel below, so any other image format is refused. `bounds` is
    // written only when the function returns true.
    if (mask.isNull() || mask.format() != QImage::Format_Mono) return false;
    const int w = overlay.width(), h = overlay.height();
    // Three sampled rows slide down the preview, so a pixel can be compared with its neighbours
    // above and below without sampling the whole mask into memory.
    std::vector<std::uint8_t> prev(std::size_t(w), 0), cur(std::size_t(w), 0), next(std::size_t(w), 0);
    auto sampleRow = [&](int y, std::vector<std::uint8_t>& row) {
        // Clearing first matters because the buffers are reused: rows outside the preview and
        // columns beyond the mask's width then count as outside the region.
        std::fill(row.begin(), row.end(), 0);
        if (y < 0 || y >= h) return;
        // Preview coordinates are divided by the scale to reach document pixels: at scale 0.4,
        // preview row 100 reads mask row 250. The minimum keeps the row inside the mask.
        const int sy = std::min(mask.height() - 1, int(y / scale));
        const uchar* bits = mask.constScanLine(sy);
        for (int x = 0; x < w; ++x) {
            const int sx = int(x / scale);
            if (sx >= mask.width()) break;
            const bool free = maskBit(bits, sx);
            row[std::size_t(x)] = free ? 0 : 1;
        }
    };
    sampleRow(0, cur);
    sampleRow(1, next);
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        QRgb* out = reinterpret_cast<QRgb*>(overlay.scanLine(y));
        for (int x = 0; x < w; ++x) {
            if (!cur[std::size_t(x)]) continue;
            // Bounds grow with each inside pixel, not just the edge ones, and stay in preview
            // coordinates.
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            // An inside pixel is an edge when one of its four direct neighbours is outside. The
            // preview's own border counts as outside, so a region that runs off the picture still
            // gets a closed outline.
            const bool edge = x == 0 || x == w - 1 || !cur[std::size_t(x - 1)] || !cur[std::size_t(x + 1)] ||
                              !prev[std::size_t(x)] || !next[std::size_t(x)];
            if (edge) out[x] = colour;
        }
        // The two swaps move the rows up by one without copying: the old current row becomes
        // `prev`, `next` becomes current, and the spare buffer is refilled with row y + 2.
        std::swap(prev, cur);
        std::swap(cur, next);
        sampleRow(y + 2, next);
    }
    // x1 keeps its starting value of -1 when no inside pixel was seen, which means there is no
    // outline to label.
    if (x1 < 0) return false;
    *bounds = QRect(QPoint(x0, y0), QPoint(x1, y1));
    return true;
}

// Big-endian fields of a header held in memory; every read is checked
// against the bytes there are.
struct HeaderBytes {
    // A reference, not a copy, so the byte array must outlive this view.
    const QByteArray& b;
    // Callers must test a range here before using the readers below, which do no checking
    // themselves. Comparing `n` with the bytes left, instead of adding it to `at`, leaves no sum
    // to overflow.
    bool has(qint64 at, qint64 n) const { return at >= 0 && n >= 0 && at <= b.size() && n <= b.size() - at; }
    // The cast to an unsigned byte stops values from 0x80 up from being sign-extended, which would
    // spoil the shifts in u16 and u32.
    std::uint32_t u8(qint64 at) const { return std::uint8_t(b[int(at)]); }
    std::uint32_t u16(qint64 at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t u32(qint64 at) const { return u16(at) << 16 | u16(at + 2); }
};

// Dots per inch as Qt's PNG and JPEG readers take them from the file (the
// pHYs chunk in dots per metre, the JFIF density in dots per inch or per
// centimetre), read from the header alone; nullopt when the file gives none
// or is not such a file.
std::optional<std::pair<double, double>> headerResolution(const QByteArray& file) {
    const QByteArray bytes = file.left(256 * 1024);
    const HeaderBytes h{bytes};
    constexpr double kInchesPerMetre = 0.0254;
    if (bytes.startsWith("\x89PNG\r\n\x1a\n")) {
        for (qint64 at = 8; h.has(at, 8);) {
            const qint64 length = h.u32(at);
            const QByteArray type = bytes.mid(int(at + 4), 4);
            if (type == "IDAT" || type == "IEND") break;
            if (type == "pHYs" && length == 9 && h.has(at + 8, 9)) {
                if (h.u8(at + 16) != 1) return std::nullopt;  // no unit: an aspect ratio only
                return std::make_pair(h.u32(at + 8) * kInchesPerMetre, h.u32(at + 12) * kInchesPerMetre);
            }
            at += 12 + length;
        }
        return std::nullopt;
    }
    if (h.has(0, 2) && h.u16(0) == 0xFFD8) {
        for (qint64 at = 2; h.has(at, 4);) {
            if (h.u8(at) != 0xFF) return std::nullopt;
            const std::uint32_t marker = h.u8(at + 1);
            if (marker == 0xFF) {  // fill byte
                ++at;
                continue;
            }
            if (marker == 0xDA || marker == 0xD9) break;  // image data or end: no JFIF header came
            const qint64 length = h.u16(at + 2);
            if (marker == 0xE0 && length >= 16 && h.has(at + 4, 12) &&
                bytes.mid(int(at + 4), 5) == QByteArray("JFIF\0", 5)) {
                const std::uint32_t unit = h.u8(at + 11);
                const double x = h.u16(at + 12), y = h.u16(at + 14);
                if (unit == 1) return std::make_pair(x, y);
                if (unit == 2) return std::make_pair(x * 2.54, y * 2.54);
                return std::nullopt;
            }
            at += 2 + length;
        }
    }
    return std::nullopt;
}

// Paints in layers: the paled photograph, the meshes, the mask outlines, then the labels, so that
// later ones stay visible over earlier ones. Throws std::bad_alloc when an image cannot be made
// and returns an empty array when PNG encoding fails; templatePreview turns each into an error
// answer.
QByteArray renderPreview(TN3D& doc) {
    QImage photo = doc.baseImage;
    // Without a base image the layer composite stands in; with neither, the drawing goes on plain
    // white.
    if (photo.isNull() && doc.layerComposite) photo = *doc.layerComposite;
    const int docW = std::max(1, doc.width > 0 ? doc.width : photo.width());
    const int docH = std::max(1, doc.height > 0 ? doc.height : photo.height());
    // The scale never exceeds 1, so small documents are not enlarged. A 4000 x 3000 document gets
    // 0.4 and a 1600 x 1200 preview; a very thin one keeps at least one pixel on its short side.
    const double scale = std::min(1.0, double(Catalog::kPreviewSide) / double(std::max(docW, docH)));
    const int w = std::max(1, int(docW * scale)), h = std::max(1, int(docH * scale));

    QImage canvas(w, h, QImage::Format_ARGB32);
    if (canvas.isNull()) throw std::bad_alloc();
    canvas.fill(Qt::white);
    // Outlines are written straight into this image's 32-bit scan lines while the painter is busy
    // on the canvas, then laid over all meshes in one step.
    QImage overlay(w, h, QImage::Format_ARGB32);
    if (overlay.isNull()) throw std::bad_alloc();
    overlay.fill(Qt::transparent);

    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!photo.isNull()) p.drawImage(QRectF(0, 0, w, h), photo);
    // Pale the photograph a little so the drawing stands out on any picture.
    p.fillRect(QRect(0, 0, w, h), QColor(255, 255, 255, 60));
    p.setRenderHint(QPainter::Antialiasing);

    struct Label {
        QString text;
        QPointF at;
        QColor colour;
    };
    // Labels are collected and drawn last, so a later region's mesh or outline cannot cover an
    // earlier label.
    std::vector<Label> labels;
    for (std::size_t li = 0; li < doc.layers.size(); ++li) {
        const TLayer& layer = *doc.layers[li];
        const QColor colour = layerColour(int(li));
        for (std::size_t mi = 0; mi < layer.mappings.size(); ++mi) {
            const Data3D3& m = *layer.mappings[mi];
            QRect maskBounds;
            const bool outlined = drawMaskOutline(overlay, m.regionMask, scale, colour.rgba(), &maskBounds);
            QRectF meshBounds;
            const KeyLattice lattice = keyLattice(m);
            if (!lattice.points.empty()) {
                // Lattice points are in document pixels; every use goes through this helper so
                // that the mesh lines up with the scaled photograph.
                auto at = [&](int x, int y) { return lattice.at(x, y) * scale; };
                QColor line = colour;
                line.setAlpha(150);
                p.setPen(QPen(line, 1));
                QPainterPath grid;
                for (int y = 0; y < lattice.rows; ++y) {
                    grid.moveTo(at(0, y));
                    for (int x = 1; x < lattice.columns; ++x) grid.lineTo(at(x, y));
                }
                for (int x = 0; x < lattice.columns; ++x) {
                    grid.moveTo(at(x, 0));
                    for (int y = 1; y < lattice.rows; ++y) grid.lineTo(at(x, y));
                }
                p.drawPath(grid);
                const int cols = lattice.columns, rows = lattice.rows;
                // Walks the lattice's rim once around, taking each corner a single time: a 3 x 3
                // lattice gives 3 + 2 + 2 + 1 = 8 points. The last loop stops before row 0 because
                // drawPolygon closes the shape itself.
                QPolygonF border;
                for (int x = 0; x < cols; ++x) border << at(x, 0);
                for (int y = 1; y < rows; ++y) border << at(cols - 1, y);
                for (int x = cols - 2; x >= 0; --x) border << at(x, rows - 1);
                for (int y = rows - 2; y > 0; --y) border << at(0, y);
                p.setPen(QPen(colour, 2));
                p.drawPolygon(border);
                meshBounds = border.boundingRect();
            }
            // A region with neither an outline nor a mesh of any extent has no place for a label.
            // Otherwise the mesh centre is preferred over the mask centre.
            if (!outlined && meshBounds.isNull()) continue;
            const QPointF centre = !meshBounds.isNull() ? meshBounds.center() : QRectF(maskBounds).center();
            labels.push_back({QStringLiteral("%1.%2").arg(li).arg(mi), centre, colour});
        }
    }
    p.drawImage(0, 0, overlay);

    QFont font(QStringLiteral("DejaVu Sans"));
    // Text grows with the shorter side but stays readable on small previews: 1200 / 30 gives 40
    // pixels, while 300 / 30 is raised to 12.
    font.setPixelSize(std::max(12, std::min(w, h) / 30));
    font.setBold(true);
    p.setFont(font);
    const QFontMetrics metrics(font);
    for (const Label& l : labels) {
        QRectF box = metrics.boundingRect(l.text).adjusted(-4, -2, 4, 2);
        box.moveCenter(l.at);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 190));
        p.drawRoundedRect(box, 3, 3);
        p.setPen(l.colour);
        p.drawText(box, Qt::AlignCenter, l.text);
    }
    // The painter must let go of the canvas before the image is saved.
    p.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!canvas.save(&buffer, "PNG")) return {};
    return png;
}

}  // namespace

Answer errorAnswer(int status, const QString& reason) {
    return Answer{status, json(QJsonObject{{"error", reason}}), "application/json"};
}

// Nothing here changes the settings or limits afterwards, so methods read them without the mutex,
// which guards only the cache and its byte count.
Catalog::Catalog(SimSettings settings, const Limits& limits) : settings_(std::move(settings)), limits_(limits) {}

Catalog::Source::~Source() {
    if (fd >= 0) ::close(fd);
}

bool Catalog::openSource(const QString& path, Source* source) {
    source->fd = openRegularFile(QFile::encodeName(path).constData(), nullptr, &source->why);
    return source->fd >= 0 && identityOfDescriptor(source->fd, &source->id, &source->why);
}

bool Catalog::readSource(Source& source, std::uint64_t cap) {
    if (source.read) return true;
    source.readStartNs = wallClockNs();
    try {
        source.read = readOpenFile(source.fd, cap, source.bytes, &source.id, &source.why);
    } catch (const std::bad_alloc&) {
        source.why = "out of memory";
    }
    return source.read;
}

bool Catalog::lookup(const QString& key, Source& source, std::uint64_t cap, Answer* answer) {
    std::uint64_t digest = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = index_.find(key);
        if (found == index_.end()) return false;
        const auto it = found.value();
        if (!(it->identity == source.id)) {
            cacheBytes_ -= std::size_t(it->answer.body.size());
            cache_.erase(it);
            index_.erase(found);
            return false;
        }
        cache_.splice(cache_.begin(), cache_, it);
        if (it->trusted) {
            *answer = it->answer;
            return true;
        }
        digest = it->digest;
    }
    // Young: the bytes decide, read outside the lock.
    const FileIdentity keyed = source.id;
    if (!readSource(source, cap) || !(source.id == keyed) ||
        contentDigest(source.bytes.constData(), std::size_t(source.bytes.size())) != digest)
        return false;
    const bool settled = source.id.lastChangeNs() < source.readStartNs - kRacyWindowNs;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end() || !(found.value()->identity == keyed) || found.value()->digest != digest) return false;
    if (settled) found.value()->trusted = true;
    *answer = found.value()->answer;
    return true;
}

void Catalog::store(const QString& key, const Source& source, const Answer& answer) {
    if (!source.read || std::size_t(answer.body.size()) > kCacheBytes / 4) return;
    const bool settled = source.id.lastChangeNs() < source.readStartNs - kRacyWindowNs;
    Cached entry{key, source.id, 0, settled, answer};
    if (!settled) entry.digest = contentDigest(source.bytes.constData(), std::size_t(source.bytes.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = index_.find(key); found != index_.end()) {
        cacheBytes_ -= std::size_t(found.value()->answer.body.size());
        cache_.erase(found.value());
        index_.erase(found);
    }
    cache_.push_front(std::move(entry));
    index_.insert(key, cache_.begin());
    cacheBytes_ += std::size_t(answer.body.size());
    while (!cache_.empty() && (cache_.size() > kCacheEntries || cacheBytes_ > kCacheBytes)) {
        cacheBytes_ -= std::size_t(cache_.back().answer.body.size());
        index_.remove(cache_.back().key);
        cache_.pop_back();
    }
}

Answer Catalog::templates() const {
    if (const QString why = folderProblem(settings_, kTemplateFolder, "template folder"); !why.isEmpty())
        return errorAnswer(500, why);
    QJsonArray list;
    for (const FolderFile& f : folderFiles(settings_[kTemplateFolder], kMaxListed)) {
        if (!f.name.endsWith(QLatin1String(".dzt"), Qt::CaseInsensitive)) continue;
        list.append(
            QJsonObject{{"name", f.name}, {"size", f.info.size()}, {"modified", isoTime(f.info.lastModified())}});
    }
    return Answer{200, json(QJsonObject{{"templates", list}}), "application/json"};
}

bool Catalog::templatePath(const QString& name, QString* path, Answer* failure) const {
    if (const QString why = folderProblem(settings_, kTemplateFolder, "template folder"); !why.isEmpty()) {
        *failure = errorAnswer(500, why);
        return false;
    }
    if (name.size() < 4 || !name.endsWith(QLatin1String(".dzt"), Qt::CaseInsensitive)) {
        *failure = errorAnswer(400, QStringLiteral("template name %1 does not end in .dzt").arg(quoted(name)));
        return false;
    }
    if (!isPlainName(name)) {
        *failure =
            errorAnswer(400, QStringLiteral("template name %1 leads out of the template folder").arg(quoted(name)));
        return false;
    }
    *path = settings_[kTemplateFolder] + name;
    return true;
}

namespace {

// The answer for a template that could not be opened or read.
Answer unreadableTemplate(const QString& name, const std::string& why, bool opened) {
    if (!opened && (why == std::strerror(ENOENT) || why == std::strerror(ENOTDIR)))
        return errorAnswer(404, QStringLiteral("template not found: %1").arg(name));
    if (why == "out of memory") return errorAnswer(500, QStringLiteral("out of memory"));
    const std::string text =
        why == kChangedWhileRead ? "template changed while it was read" : "template could not be read: " + why;
    return errorAnswer(422, QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(text.c_str()), name));
}

constexpr std::uint64_t kTemplateCap = std::uint64_t(kMaxTemplateFileBytes);

}  // namespace

Answer Catalog::templateReport(const QString& name) {
    QString path;
    Answer answer;
    if (!templatePath(name, &path, &answer)) return answer;
    const QString key = QStringLiteral("report:") + path;
    Source source;
    if (!openSource(path, &source)) return unreadableTemplate(name, source.why, false);
    if (lookup(key, source, kTemplateCap, &answer)) return answer;
    if (!readSource(source, kTemplateCap)) return unreadableTemplate(name, source.why, true);
    const QByteArray& bytes = source.bytes;
    QJsonObject report = inspectTemplate(bytes, limits_);
    report.insert(QStringLiteral("name"), name);
    // The numbers a requester sends: one entry per mapping region.
    QJsonArray regions;
    const QJsonArray layers = report.value("document").toObject().value("layers").toArray();
    for (int li = 0; li < layers.size(); ++li) {
        const QJsonObject layer = layers[li].toObject();
        const QJsonArray maps = layer.value("mappings").toArray();
        for (int mi = 0; mi < maps.size(); ++mi) {
            const QJsonObject m = maps[mi].toObject();
            QJsonObject r{{"label", QStringLiteral("%1.%2").arg(li).arg(mi)},
                          {"layer", li},
                          {"record", mi},
                          {"layerName", layer.value("name")},
                          {"hasMesh", m.value("hasMesh")}};
            if (m.contains("bounds")) r["bounds"] = m.value("bounds");
            if (m.contains("realSize")) r["realSize"] = m.value("realSize");
            regions.append(r);
        }
    }
    report.insert(QStringLiteral("regions"), regions);
    answer = Answer{200, json(report), "application/json"};
    store(key, source, answer);
    return answer;
}

Answer Catalog::templatePreview(const QString& name) {
    QString path;
    Answer answer;
    if (!templatePath(name, &path, &answer)) return answer;
    const QString key = QStringLiteral("preview:") + path;
    Source source;
    if (!openSource(path, &source)) return unreadableTemplate(name, source.why, false);
    if (lookup(key, source, kTemplateCap, &answer)) return answer;
    if (!readSource(source, kTemplateCap)) return unreadableTemplate(name, source.why, true);
    try {
        // Loaded from the bytes read, as a job loads them.
        TN3D doc;
        ReadReport report;
        TemplateLoadOptions options;
        options.limits = limits_;
        options.report = &report;
        options.forRender = true;  // the stored result is not shown
        const ResultCode code = loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(source.bytes.constData()),
                                                  std::size_t(source.bytes.size()), doc, options);
        if (code != kOk)
            return errorAnswer(422, QStringLiteral("template load failed: ") +
                                        (report.failed() ? QString::fromStdString(report.message())
                                                         : QString::fromLatin1(resultCodeText(code))));
        composeLayerImages(doc, false);
        const QByteArray png = renderPreview(doc);
        if (png.isEmpty()) return errorAnswer(500, QStringLiteral("the preview could not be encoded"));
        answer = Answer{200, png, "image/png"};
    } catch (const std::bad_alloc&) {
        return errorAnswer(500, QStringLiteral("out of memory"));
    }
    store(key, source, answer);
    return answer;
}

Answer Catalog::patterns() {
    if (const QString why = folderProblem(settings_, kPatternFolder, "pattern folder"); !why.isEmpty())
        return errorAnswer(500, why);
    // A pattern file is read no further than a pattern load reads it.
    const std::uint64_t cap = std::min<std::uint64_t>(limits_.maxPixels * 4 + (64u << 20), 0x7FFF0000u);
    QJsonArray list;
    for (const FolderFile& f : folderFiles(settings_[kPatternFolder], kMaxListed)) {
        const QString path = f.info.absoluteFilePath();
        const QString key = QStringLiteral("pattern:") + path;
        Source source;
        if (!openSource(path, &source)) {
            list.append(QJsonObject{{"name", f.name}, {"error", QString::fromLocal8Bit(source.why.c_str())}});
            continue;
        }
        Answer entry;
        if (!lookup(key, source, cap, &entry)) {
            if (!readSource(source, cap)) {
                const std::string why =
                    source.why == kChangedWhileRead ? "changed while it was read" : "could not be read: " + source.why;
                list.append(QJsonObject{{"name", f.name}, {"error", QString::fromLocal8Bit(why.c_str())}});
                continue;
            }
            const QDateTime modified = QDateTime::fromMSecsSinceEpoch(source.id.modifiedNs / 1'000'000, Qt::UTC);
            QJsonObject o{{"name", f.name}, {"size", qint64(source.id.size)}, {"modified", isoTime(modified)}};
            QBuffer device(&source.bytes);
            device.open(QIODevice::ReadOnly);
            // The suffix is the first guess, as when Qt reads by file name.
            QImageReader reader(&device, f.info.suffix().toLower().toLatin1());
            const QSize size = reader.size();
            if (reader.canRead() && size.isValid()) {
                o["format"] = QString::fromLatin1(reader.format());
                o["width"] = size.width();
                o["height"] = size.height();
                // Qt reports a resolution only with the pixels, so PNG and
                // JPEG headers are read here; other formats are read (once:
                // the answer is cached) through a 1 x 1 clip.
                std::optional<std::pair<double, double>> dpi;
                const QByteArray format = reader.format();
                if (format == "png" || format == "jpeg" || format == "jpg") {
                    dpi = headerResolution(source.bytes);
                } else {
                    reader.setClipRect(QRect(0, 0, 1, 1));
                    const QImage probe = reader.read();
                    if (!probe.isNull() && probe.dotsPerMeterX() > 0 && probe.dotsPerMeterY() > 0)
                        dpi = std::make_pair(probe.dotsPerMeterX() * 0.0254, probe.dotsPerMeterY() * 0.0254);
                }
                if (dpi) {
                    o["dpiX"] = std::round(dpi->first * 100) / 100;
                    o["dpiY"] = std::round(dpi->second * 100) / 100;
                }
            } else {
                const QString suffix = f.info.suffix().toLower();
                const PatternRoute route = patternRoute(f.info.fileName());
                o["format"] = route == PatternRoute::Design ? suffix : QStringLiteral("other");
                // Design files and toolkit pictures have no header reader of
                // their own: they are read once, and the answer is cached.
                // The readers take a name; this descriptor's own name in
                // /proc reaches the very file opened here, whatever the
                // folder's name points at by now.
                if (route != PatternRoute::Library) {
                    const QString opened = QStringLiteral("/proc/self/fd/%1").arg(source.fd);
                    const std::optional<QImage> picture = loadPattern(opened, limits_, nullptr, f.info.fileName());
                    FileIdentity now;
                    if (!identityOfDescriptor(source.fd, &now) || !(now == source.id)) source.read = false;
                    if (picture && !picture->isNull()) {
                        o["width"] = picture->width();
                        o["height"] = picture->height();
                    }
                }
                if (!o.contains("width")) o["error"] = QStringLiteral("not a picture the pattern readers take");
            }
            entry.body = json(o);
            store(key, source, entry);  // not when the file moved under the reader
        }
        list.append(QJsonDocument::fromJson(entry.body).object());
    }
    return Answer{200, json(QJsonObject{{"patterns", list}}), "application/json"};
}

// Checks the Sim folder before the Zoom folder and reports the first problem only.
QString Catalog::outputProblem() const {
    if (settings_.size() != kSimSettingsCount) return QStringLiteral("settings unavailable: sim.ini could not be read");
    const struct {
        int index;
        const char* what;
    } outputs[] = {{kSimOutputFolder, "Sim output folder"}, {kZoomOutputFolder, "Zoom output folder"}};
    for (const auto& o : outputs) {
        const QString& folder = settings_[o.index];
        if (folder.isEmpty())
            return QStringLiteral("%1 is not set (%2 in sim.ini)")
                .arg(QLatin1String(o.what), QLatin1String(simSettingKey(o.index)));
        // Output files are written beside their final name and renamed, so
        // the test is whether a file can be made there.
        const QFileInfo probe(folder + QStringLiteral("x"));
        // Opening creates a file with a unique name in the directory where glued output names
        // would land. QTemporaryFile deletes it when it goes out of scope, so a successful test
        // leaves nothing behind.
        QTemporaryFile file(probe.dir().filePath(QStringLiteral(".loomsim-ready-XXXXXX")));
        if (!file.open())
            return QStringLiteral("%1 is not writable: %2").arg(QLatin1String(o.what), probe.dir().path());
    }
    return {};
}

}  // namespace loom::http
