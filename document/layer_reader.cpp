// The layer record of a document section.
#include "document/record_io.h"
#include "document/tlayer.h"

#include <QByteArray>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace loom {

namespace {

// Each region record starts with its 4-byte version.
constexpr std::uint64_t kMinRegionBytes = 4;

bool readLayerPictures(ByteCursor& in, TLayer& layer, ReadContext& ctx, int version) {
    std::int32_t width, height;
    if (!readPoint(in, width, height)) return false;
    QImage first, second;
    if (version >= 10) {
        // Read into the picture's final place (a deferred block is expanded
        // there later); moving the owner keeps the picture where it is.
        auto picture = std::make_unique<QImage>();
        {
            ReadingScope scope(ctx, in, "picture");
            if (!readChargedImageBlock(in, ctx, *picture)) return false;
        }
        layer.layerImage = std::move(picture);
        // Nothing draws the second picture, so a document read for a render
        // leaves it unexpanded.
        picture = std::make_unique<QImage>();
        {
            ReadingScope scope(ctx, in, "second picture");
            if (!readChargedImageBlock(in, ctx, *picture, !ctx.forRender)) return false;
        }
        layer.secondLayerImage = std::move(picture);
        return true;
    }
    {
        ReadingScope scope(ctx, in, "picture");
        if (!readToolkitPicture(in, ctx, width, height, 24, 2, nullptr, first)) return false;
    }
    layer.layerImage = std::make_unique<QImage>(std::move(first));
    {
        ReadingScope scope(ctx, in, "second picture");
        if (!readToolkitPicture(in, ctx, width, height, 8, 2, nullptr, second)) return false;
    }
    layer.secondLayerImage = std::make_unique<QImage>(std::move(second));
    return true;
}

bool readLayerBody(ByteCursor& in, TLayer& layer, ReadContext& ctx) {
    std::int32_t v;
    if (!in.i32(v)) return false;
    if (v < 1) return true;

    if (!in.i32(layer.width) || !in.i32(layer.height)) return false;
    if (!in.f64(layer.shadowAngle) || !in.f64(layer.shadowOffsetX) || !in.f64(layer.shadowOffsetY)) return false;
    if (!ctx.allowSize(layer.width, layer.height)) return false;
    // The layers of a document share one all-1 caster mask until a render
    // writes into theirs, and the shadow picture is made by the render of a
    // layer that casts; both are charged as if every layer had its own.
    layer.setSize(layer.width, layer.height, ctx.sharedAllSetMask(layer.width, layer.height));
    const bool sized = layer.width > 0 && layer.height > 0;
    if (sized && layer.shadowCasterMask.isNull()) return ctx.outOfMemory();
    const std::uint64_t shadowBytes = sized ? std::uint64_t(layer.width) * std::uint64_t(layer.height) * 4 : 0;
    if (!ctx.charge(layer.shadowCasterMask) || !ctx.charge(shadowBytes)) return false;

    if (!in.flag(layer.shadowOn) || !in.f64(layer.shadowStrength) || !in.f64(layer.shadowScale)) return false;
    if (!in.i32(layer.shadowBlur) || !in.f64(layer.shadowZoom)) return false;

    std::int32_t nameLength;
    if (!in.i32(nameLength)) return false;
    if (nameLength < 0)
        return ctx.report.failAt(ReadFault::Damaged, in.offset() - 4,
                                 "name length " + std::to_string(nameLength) + " is negative");
    const std::uint8_t* name = in.take(nameLength ? std::size_t(nameLength) : 1);
    if (!name) return false;
    if (nameLength == 0) {
        layer.name.clear();
    } else {
        const void* zero = std::memchr(name, 0, std::size_t(nameLength));
        std::size_t length =
            zero ? std::size_t(static_cast<const std::uint8_t*>(zero) - name) : std::size_t(nameLength);
        layer.name = QString::fromLocal8Bit(reinterpret_cast<const char*>(name), int(length));
    }
    if (!in.flag(layer.visible)) return false;

    if (v == 1) {
        // Version 1 stored the shadow as an offset scaled about the layer
        // centre by the zoom; later versions store the plain vector.
        double f = 100.0 / layer.shadowZoom - 1.0;
        layer.setShadowVector(f * layer.centreX + layer.shadowOffsetX * layer.shadowScale,
                              layer.shadowOffsetY * layer.shadowScale - f * layer.centreY);
    }

    std::int32_t regions;
    if (!in.i32(regions)) return false;
    if (regions > 0)
        layer.mappings.reserve(
            std::size_t(std::min<std::uint64_t>(std::uint64_t(regions), in.remaining() / kMinRegionBytes)));
    for (std::int32_t i = 0; i < regions; ++i) {
        auto region = std::make_unique<Data3D3>();
        {
            ReadingScope scope(ctx, in, "mapping " + std::to_string(i));
            region->readRecord(in, ctx);
        }
        layer.mappings.push_back(std::move(region));
        if (ctx.refused) return false;
        // Once the stream has run dry every further region would be an
        // empty record; stop rather than create them by the count.
        if (in.failed()) break;
    }

    if (v >= 3 && !in.flag(layer.layerMaskOn)) return false;
    if (v >= 4 && !in.i32(layer.layerValue)) return false;
    if (v >= 5) {
        bool hasPictures;
        if (!in.flag(hasPictures)) return false;
        layer.layerImage.reset();
        layer.secondLayerImage.reset();
        if (hasPictures && !readLayerPictures(in, layer, ctx, v)) return false;
    }
    if (v >= 6) {
        std::int32_t extraCount;
        if (!in.i32(extraCount)) return false;
        if (extraCount >= 1) {
            double length;
            if (!in.f64(length)) return false;
            // The length is a double truncated toward zero to a byte count
            // (so -0.5 is 0); one that is no count at all is a failed skip.
            const double bytes = std::trunc(length);
            if (!(bytes >= 0) || bytes >= double(std::numeric_limits<std::int32_t>::max()) + 1.0)
                return ctx.report.failAt(
                    ReadFault::Damaged, in.offset() - 8,
                    "extra block length " + QByteArray::number(length, 'g', 17).toStdString() + " is not a byte count");
            return skipBytes(in, std::size_t(std::int64_t(bytes)));
        }
    }
    return true;
}

}  // namespace

bool TLayer::readRecord(ByteCursor& in, ReadContext& ctx) {
    mappings.clear();
    try {
        return readLayerBody(in, *this, ctx);
    } catch (const std::bad_alloc&) {
        return ctx.outOfMemory();
    }
}

bool TLayer::readRecord(ByteCursor& in) {
    ReadContext ctx{Limits{}};
    return readRecord(in, ctx);
}

}  // namespace loom
