#include "pattern/load_pattern.h"

#include "core/byte_cursor.h"
#include "core/file_io.h"
#include "design/read_design.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>

namespace loom {

namespace {

constexpr std::array<const char*, 11> kLibrarySuffixes{"jpg", "png", "bmp",  "gif", "jpeg", "pbm",
                                                       "pgm", "ppm", "tiff", "xbm", "xpm"};
constexpr std::array<const char*, 4> kDesignSuffixes{"tex", "tfc", "wea", "knt"};

template <std::size_t N>
bool suffixIn(const QString& suffix, const std::array<const char*, N>& list) {
    for (const char* s : list)
        if (suffix.compare(QLatin1String(s), Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace

QString completeSuffix(const QString& path) {
    // Only the file name counts: a dot in a folder name must not make a
    // suffix. Requests may come with either separator.
    const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(slash + 1);
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

PatternRoute patternRoute(const QString& path) {
    const QString suffix = completeSuffix(path.toLower());
    if (suffixIn(suffix, kLibrarySuffixes)) return PatternRoute::Library;
    if (suffixIn(suffix, kDesignSuffixes)) return PatternRoute::Design;
    return PatternRoute::Toolkit;
}

namespace {

std::optional<QImage> fromBitmap(LtBitmap& bitmap, ReadReport* report) {
    QImage image = bitmap.toQImage();
    bitmap.release();
    if (image.isNull()) {
        // The bitmap was read, so a conversion that fails means memory ran out.
        if (report) {
            ReadScope scope(report, "the converted picture");
            report->outOfMemory();
        }
        return std::nullopt;
    }
    return image;
}

// The cap of a pattern file read whole: a file too large for any picture we
// accept is refused before anything is read.
std::uint64_t patternFileCap(const Limits& limits, std::uint64_t headroom) {
    return std::min<std::uint64_t>(limits.maxPixels * 4 + headroom, std::uint64_t(INT32_MAX));
}

bool readPatternFile(const QString& path, std::uint64_t cap, QByteArray& bytes, ReadReport* report) {
    std::string why;
    if (readRegularFile(QFile::encodeName(path).constData(), cap, bytes, &why)) return true;
    if (report) report->fail(ReadFault::Unreadable, why);
    return false;
}

std::optional<QImage> loadDesign(const QString& path, const QString& name, const Limits& limits, ReadReport* report) {
    // The reader checks every count against the bytes that are there, so the
    // file is read whole.
    QByteArray bytes;
    if (!readPatternFile(path, patternFileCap(limits, 1u << 20), bytes, report)) return std::nullopt;

    LtBitmap bitmap(defaultToolkit(), limits);
    Palette palette;
    DesignHeader header;
    ByteCursor cursor(bytes.constData(), std::size_t(bytes.size()));
    ReadReport designReport;
    const ResultCode rc = readDesign(cursor, palette, header, bitmap, designFileType(name), true, limits,
                                     report ? *report : designReport);
    if (rc != kOk) {
        bitmap.release();
        return std::nullopt;
    }
    // The header's resolution stays behind: the picture gets Qt's default.
    return fromBitmap(bitmap, report);
}

std::optional<QImage> loadWithToolkit(const QString& path, const Limits& limits, ReadReport* report) {
    LtBitmap bitmap(defaultToolkit(), limits);
    bitmap.loadFromFile(path, report);
    if (!bitmap.isAllocated()) {
        if (report && !report->failed()) report->fail(ReadFault::Damaged, "the toolkit loaded nothing");
        return std::nullopt;
    }
    return fromBitmap(bitmap, report);
}

// Qt's own readers: a null picture, never no picture, when they cannot.
QImage loadWithLibrary(const QString& path, const Limits& limits, ReadReport* report) {
    // No format hint: Qt picks its reader from the content. A header
    // claiming a picture beyond the limits is refused before Qt allocates
    // it, with the same null picture as an undecodable file. The file is
    // read by us (a regular file only, at most the cap) and decoded from
    // memory, so that no reader opens a FIFO or a device by itself.
    QByteArray bytes;
    if (!readPatternFile(path, patternFileCap(limits, 64u << 20), bytes, report)) return QImage();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // What a refused picture is called ("PNG picture"), asked of a reader
    // of its own so that the one that decodes is not disturbed.
    auto pictureName = [&bytes] {
        QBuffer probe(&bytes);
        probe.open(QIODevice::ReadOnly);
        const QByteArray format = QImageReader::imageFormat(&probe);
        return format.isEmpty() ? std::string("picture") : format.toUpper().toStdString() + " picture";
    };
    const QSize size = reader.size();
    if (size.isValid() && !pictureSizeAllowed(size.width(), size.height(), limits)) {
        if (report) {
            ReadScope scope(report, pictureName());
            report->checkPictureSize(size.width(), size.height(), limits);
        }
        return QImage();
    }
    QImage image = reader.read();
    if (image.isNull() && report) {
        if (reader.error() == QImageReader::UnsupportedFormatError) {
            report->fail(ReadFault::Unsupported, "not a picture format Qt reads");
        } else {
            ReadScope scope(report, pictureName());
            report->fail(ReadFault::Damaged, "Qt could not decode it: " + reader.errorString().toStdString());
        }
    }
    return image;
}

}  // namespace

std::optional<QImage> loadPattern(const QString& path, const Limits& limits, ReadReport* report, const QString& name) {
    const QString& routeName = name.isEmpty() ? path : name;
    try {
        switch (patternRoute(routeName)) {
        case PatternRoute::Library: return loadWithLibrary(path, limits, report);
        case PatternRoute::Design: return loadDesign(path, routeName, limits, report);
        case PatternRoute::Toolkit: return loadWithToolkit(path, limits, report);
        }
    } catch (const std::bad_alloc&) {
        if (report) report->outOfMemory();
    }
    return std::nullopt;
}

}  // namespace loom
