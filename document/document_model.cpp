// Construction, sizing and property readers of the document, its layers and
// its mapping regions.
#include "document/data3d3.h"
#include "document/picture_util.h"
#include "document/tlayer.h"
#include "document/tn3d.h"

#include "core/checked.h"
#include "core/file_io.h"
#include "core/page_memory.h"
#include "core/parallel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace loom {

// ---- pictures ---------------------------------------------------------------

namespace {

struct PictureBlock {
    void* block;
    std::size_t bytes;
};

void releasePictureBlock(void* info) {
    auto* owned = static_cast<PictureBlock*>(info);
    releasePages(owned->block, owned->bytes);
    delete owned;
}

}  // namespace

QImage newPicture(int width, int height, QImage::Format format) {
    if (width <= 0 || height <= 0 || format <= QImage::Format_Invalid || format >= QImage::NImageFormats)
        return QImage();
    const bool mono = format == QImage::Format_Mono || format == QImage::Format_MonoLSB;
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    // Rows padded to 32 bits, as Qt pads its own.
    const std::int64_t bytesPerLine = ((std::int64_t(width) * depth + 31) >> 5) << 2;
    const std::int64_t bytes = bytesPerLine * height;
    // Small pictures, pictures with a palette of their own and sizes near
    // Qt's own bound are made the plain way; Qt decides those.
    if (std::size_t(bytes) < kPageBlockMinimum || format == QImage::Format_Indexed8 || depth == 0 ||
        bytes > std::numeric_limits<int>::max() / 2) {
        if (AllocationFaults::refuse()) return QImage();
        QImage plain(width, height, format);
        if (!plain.isNull()) std::memset(plain.bits(), 0, std::size_t(plain.sizeInBytes()));
        return plain;
    }
    auto* owned = new (std::nothrow) PictureBlock{acquirePages(std::size_t(bytes)), std::size_t(bytes)};
    if (!owned) return QImage();
    if (!owned->block) {
        delete owned;
        return QImage();
    }
    QImage picture(static_cast<uchar*>(owned->block), width, height, qsizetype(bytesPerLine), format,
                   releasePictureBlock, owned);
    if (picture.isNull()) {
        releasePictureBlock(owned);
        return QImage();
    }
    if (mono) picture.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    return picture;
}

QImage copyPicture(const QImage& picture) {
    if (picture.isNull()) return QImage();
    QImage copy = newPicture(picture.width(), picture.height(), picture.format());
    if (copy.isNull() || copy.bytesPerLine() != picture.bytesPerLine()) return picture.copy();
    uchar* dst = copy.bits();
    const uchar* src = picture.constBits();
    const qsizetype bpl = picture.bytesPerLine();
    forRows(picture.height(), picture.width(),
            [&](std::int64_t y) { std::memcpy(dst + y * bpl, src + y * bpl, std::size_t(bpl)); });
    copy.setColorTable(picture.colorTable());
    copy.setDotsPerMeterX(picture.dotsPerMeterX());
    copy.setDotsPerMeterY(picture.dotsPerMeterY());
    copy.setOffset(picture.offset());
    copy.setDevicePixelRatio(picture.devicePixelRatio());
    for (const QString& key : picture.textKeys()) copy.setText(key, picture.text(key));
    return copy;
}

void fillPicture(QImage& picture, QRgb pixel) {
    if (picture.isNull()) return;
    // Qt's fill adjusts the value for other formats (RGB32 gets an opaque
    // alpha); ARGB32 takes it as it stands.
    if (picture.format() != QImage::Format_ARGB32) {
        picture.fill(pixel);
        return;
    }
    uchar* bits = picture.bits();
    if (!bits) throw std::bad_alloc();  // shared, and the private copy could not be had
    const qsizetype bpl = picture.bytesPerLine();
    const int width = picture.width();
    forRows(picture.height(), width, [&](std::int64_t y) {
        auto* row = reinterpret_cast<quint32*>(bits + y * bpl);
        std::fill(row, row + width, quint32(pixel));
    });
}

QImage makeMask(int width, int height, bool bit) {
    if (width <= 0 || height <= 0) return QImage();
    QImage mask = newPicture(width, height, QImage::Format_Mono);  // black 0 / white 1, as Qt's own
    if (mask.isNull()) return mask;
    fillMask(mask, bit);
    return mask;
}

void fillMask(QImage& m, bool bit) {
    // Other depths are left untouched, since the byte fill below relies on eight pixels per byte.
    if (m.isNull() || m.depth() != 1) return;
    uchar* bits = m.bits();
    if (!bits) throw std::bad_alloc();  // shared, and the private copy could not be had
    // The fill includes the padding at each row's end: a 10-pixel row takes 4 bytes, and all 32
    // bits are written.
    std::memset(bits, bit ? 0xFF : 0x00, std::size_t(m.sizeInBytes()));
}

QImage makeArgb(int width, int height, QRgb fill) {
    if (width <= 0 || height <= 0) return QImage();
    QImage image = newPicture(width, height, QImage::Format_ARGB32);
    if (image.isNull()) return image;
    fillPicture(image, fill);
    return image;
}

// ---- Data3D3 ----------------------------------------------------------------

Data3D3::Data3D3() = default;
Data3D3::~Data3D3() = default;

void Data3D3::setSize(int width, int height) { regionMask = makeMask(width, height, true); }

bool Data3D3::allocateMesh(int columns, int rows, const Limits& limits) {
    dirty = true;
    if (columns < 2 || rows < 2) return false;
    auto count = checkedMul(std::uint64_t(columns), std::uint64_t(rows));
    if (!count || *count > limits.maxPixels) return false;
    // A mesh that memory cannot hold is thrown, not left out: the region
    // would otherwise load as one without mesh and draw nothing.
    std::vector<MeshNode> nodes(static_cast<std::size_t>(*count));
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(*count), 0);
    meshPoints = std::move(nodes);
    nodeMarks = std::move(marks);
    xUnitCount = columns;
    yUnitCount = rows;
    return true;
}

MeshNode* Data3D3::node(int x, int y) {
    if (x < 0 || y < 0 || x >= xUnitCount || y >= yUnitCount) return nullptr;
    std::size_t index = std::size_t(y) * std::size_t(xUnitCount) + std::size_t(x);
    // The counts are public and can disagree with the vector, so the index is checked as well.
    // With 5 columns, node (2, 3) is index 17.
    if (index >= meshPoints.size()) return nullptr;
    return &meshPoints[index];
}

const MeshNode* Data3D3::node(int x, int y) const { return const_cast<Data3D3*>(this)->node(x, y); }

// ---- TLayer -----------------------------------------------------------------

TLayer::TLayer() = default;
TLayer::~TLayer() = default;

void TLayer::setSize(int w, int h) {
    width = w;
    height = h;
    centreX = w / 2;
    centreY = h / 2;
    shadowCasterMask = makeMask(w, h, true);
    shadowImage = makeArgb(w, h, qRgba(0, 0, 0, 255));
    // The stored value has to be read after sizing, because this resets it.
    layerValue = 0;
}

void TLayer::setSize(int w, int h, const QImage& allSetMask) {
    width = w;
    height = h;
    centreX = w / 2;
    centreY = h / 2;
    // QImage shares its pixels until one copy is written to, so taking the caller's mask costs no
    // pixel memory. A mask of another size is replaced by a fresh one.
    shadowCasterMask = allSetMask.size() == QSize(w, h) ? allSetMask : makeMask(w, h, true);
    shadowImage = QImage();
    layerValue = 0;
}

// Splits the vector into length and direction: (3, 4) gives scale 5, offsets 0.6 and 0.8, and
// about 53.13 degrees. The arguments are copies, so a caller may compute them from the fields
// overwritten here.
void TLayer::setShadowVector(double x, double y) {
    shadowScale = std::sqrt(x * x + y * y);
    shadowOffsetX = x / shadowScale;
    shadowOffsetY = y / shadowScale;
    if (x == 0) {
        shadowAngle = y > 0 ? 90.0 : -90.0;
    } else {
        shadowAngle = std::atan(y / x) * 180.0 / M_PI;
        // atan only covers -90 to 90 degrees, so vectors pointing left are turned by half a
        // circle: (-1, 1) gives -45 + 180 = 135, and (-1, -1) gives 225, not -135.
        if (x < 0) shadowAngle += 180.0;
    }
}

// ---- TN3D -------------------------------------------------------------------

namespace {
// The scratch file is created here, exclusively, in the user's private
// folder: whatever the destructor deletes is then always a file this
// document made. The name keeps its "dzt" + five hex digits + ".TMP" form; a
// name already taken (another document, another server) is a collision and
// another is drawn, a bounded number of times. The file stays open and
// locked while the document lives, so that the server's start-up clean-up,
// which removes scratch files nobody holds, never takes a living one.
QString makeScratchFile(int* held) {
    const std::string folder = privateRuntimeFolder();
    if (folder.empty()) return QString();
    static std::atomic<unsigned> sequence{0};
    std::random_device seed;
    std::mt19937 random(seed() ^ (sequence.fetch_add(1) * 0x9E3779B9u));
    for (int attempt = 0; attempt < 64; ++attempt) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "dzt%05X.TMP", unsigned(random()) & 0xFFFFFu);
        const std::string name = folder + "/" + leaf;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                *held = fd;
            else
                ::close(fd);
            return QFile::decodeName(name.c_str());
        }
        if (errno != EEXIST) break;
    }
    return QString();
}
}  // namespace

TN3D::TN3D(int context) : contextValue(context), scratchFileName(makeScratchFile(&scratchLock)) {}

TN3D::~TN3D() {
    if (!scratchFileName.isEmpty()) ::unlink(QFile::encodeName(scratchFileName).constData());
    if (scratchLock >= 0) ::close(scratchLock);
}

void TN3D::setSize(int w, int h) {
    width = w;
    height = h;
    baseImage = makeArgb(w, h, qRgba(255, 255, 255, 255));
    outputImage = makeArgb(w, h, qRgba(255, 255, 255, 255));
    layerMask = makeMask(w, h, true);
    workImage = makeArgb(w, h, qRgba(255, 255, 255, 255));
    for (auto& layer : layers) {
        layer->setSize(w, h);
        // This resets each region mask to all ones, discarding its previous shape; meshes and
        // patterns stay as they are.
        for (auto& region : layer->mappings) region->setSize(w, h);
    }
}

// The selected index is kept; the range check in selectedLayer() then yields null while the list
// is empty.
void TN3D::clearLayers() { layers.clear(); }

TLayer* TN3D::selectedLayer() const {
    if (selectedLayerIndex < 0 || std::size_t(selectedLayerIndex) >= layers.size()) return nullptr;
    return layers[std::size_t(selectedLayerIndex)].get();
}

Data3D3* TN3D::selected() const {
    TLayer* layer = selectedLayer();
    if (!layer) return nullptr;
    int index = layer->selectedRecordIndex;
    if (index < 0 || std::size_t(index) >= layer->mappings.size()) return nullptr;
    return layer->mappings[std::size_t(index)].get();
}

double rulerScale(std::int32_t length, QPoint start, QPoint end) {
    // Widening before subtracting keeps far-apart coordinates from overflowing int.
    const double dx = double(std::int64_t(start.x()) - end.x());
    const double dy = double(std::int64_t(start.y()) - end.y());
    const double dist = std::sqrt(dx * dx + dy * dy);
    // A length of 100 between (0, 0) and (30, 40) gives 100 / 50 = 2 per pixel.
    return double(length) / dist;
}

double TN3D::rulerScale() const { return loom::rulerScale(rulerLength, rulerStart, rulerEnd); }

}  // namespace loom
