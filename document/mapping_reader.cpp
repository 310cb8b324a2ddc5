// The mapping region record of a layer.
#include "document/data3d3.h"
#include "document/picture_util.h"
#include "document/record_io.h"

#include "core/checked.h"

#include <cstring>
#include <new>

namespace loom {

namespace {

// Size of one node in memory, which also serves as its size in the record, because the mesh is
// read as one raw block.
constexpr std::uint64_t kMeshNodeBytes = sizeof(MeshNode);

// The mesh section. Any short read ends the section (the record goes on
// behind it); so does a negative count.
void readMeshSection(ByteCursor& in, Data3D3& region, ReadContext& ctx) {
    ReadingScope scope(ctx, in, "mesh");
    std::int32_t meshVersion;
    // A version below 1 ends the section right after its own four bytes, so the next field read is
    // the ignoreRegion flag.
    if (!in.i32(meshVersion) || meshVersion < 1) return;
    if (!in.flag(region.hasMesh)) return;
    if (!in.i32(region.xUnitCount)) return;
    if (!in.i32(region.yUnitCount)) return;
    if (region.xUnitCount < 0 || region.yUnitCount < 0) {
        // Both counts are four bytes and have just been read, so offset - 8 points the report at
        // xUnitCount.
        ctx.report.failAt(ReadFault::Damaged, in.offset() - 8,
                          "size " + std::to_string(region.xUnitCount) + " \u00d7 " + std::to_string(region.yUnitCount) +
                              " is negative");
        return;
    }
    // Two non-negative 32-bit counts multiply to less than 2^62, so this product cannot overflow;
    // the step to bytes can, hence checkedMul.
    std::uint64_t nodes = std::uint64_t(region.xUnitCount) * std::uint64_t(region.yUnitCount);
    // An empty grid still takes one node in the stream: 0 x 5 gives 0 nodes and is read as 1.
    auto bytes = checkedMul(nodes ? nodes : 1, kMeshNodeBytes);
    // A node block larger than the file behaves like the short read it is,
    // without allocating a mesh for it first.
    if (!bytes || !in.canHold(*bytes, 1)) {
        // Asking for one byte more than is left makes the cursor fail, so the scope reports a
        // truncated mesh.
        in.take(in.remaining() + 1);
        return;
    }
    if (region.allocateMesh(region.xUnitCount, region.yUnitCount, ctx.limits)) {
        // A successful allocateMesh must leave room for all of these bytes, including the single
        // node of an empty grid.
        in.read(region.meshPoints.data(), std::size_t(*bytes));
    } else {
        // A refused mesh is still stepped over, or the fields behind it would be read out of node
        // data.
        in.take(std::size_t(*bytes));
    }
}

// A pattern or relief as records before version 10 store it: size, depth,
// 256-entry palette, then a toolkit pixel block.
bool readOldPicture(ByteCursor& in, ReadContext& ctx, std::unique_ptr<QImage>& out) {
    std::int32_t width, height, bits;
    if (!in.i32(width) || !in.i32(height) || !in.i32(bits)) return false;
    std::uint8_t palette[1024];
    if (!in.read(palette, sizeof palette)) return false;
    QImage picture;
    if (!readToolkitPicture(in, ctx, width, height, bits, 2, palette, picture)) return false;
    // True does not promise pixels: a block that could not be converted leaves `picture` null, and
    // the owner then holds a null QImage.
    out = std::make_unique<QImage>(std::move(picture));
    return true;
}

bool readPicture(ByteCursor& in, ReadContext& ctx, int version, std::unique_ptr<QImage>& out, const char* what) {
    ReadingScope scope(ctx, in, what);
    if (version >= 10) {
        // Read into the picture's final place (a deferred block is expanded
        // there later); moving the owner keeps the picture where it is.
        auto picture = std::make_unique<QImage>();
        if (!readChargedImageBlock(in, ctx, *picture)) return false;
        out = std::move(picture);
        return true;
    }
    return readOldPicture(in, ctx, out);
}

bool readRegionMask(ByteCursor& in, Data3D3& d, ReadContext& ctx, int version) {
    ReadingScope scope(ctx, in, "region mask");
    // A deferring context may keep a pointer to d.regionMask, so `d` must stay where it is until
    // the queue has been expanded.
    if (version >= 10) return readChargedImageBlock(in, ctx, d.regionMask);
    std::int32_t width, height;
    if (!in.i32(width) || !in.i32(height)) return false;
    if (!ctx.allowSize(width, height)) return false;
    // The refund is worked out from the mask's present size, so it has to come before setSize
    // replaces the mask.
    ctx.refund(d.regionMask);
    d.setSize(width, height);
    if (!ctx.charge(d.regionMask)) return false;
    // The converted bitmap replaces the sized mask when there is one.
    return readToolkitPicture(in, ctx, width, height, 1, 2, nullptr, d.regionMask);
}

bool readRecordBody(ByteCursor& in, Data3D3& d, ReadContext& ctx) {
    std::int32_t r;
    if (!in.i32(r)) return false;
    // A version below 1 is a complete record with nothing behind it; it succeeds and leaves the
    // region as it was.
    if (r < 1) return true;
    const bool colourRecords = r >= 10;

    // The section returns no result, so a refused or negative mesh does not by itself fail the
    // record.
    readMeshSection(in, d, ctx);
    if (!in.flag(d.ignoreRegion)) return false;

    if (!readRegionMask(in, d, ctx, r)) return false;

    bool hasPicture;
    if (!in.flag(hasPicture)) return false;
    // When the flag is false nothing is read and d.pattern keeps its earlier value; the relief
    // below works the same way.
    if (hasPicture && !readPicture(in, ctx, r, d.pattern, "pattern")) return false;
    if (!in.flag(hasPicture)) return false;
    if (hasPicture && !readPicture(in, ctx, r, d.relief, "relief")) return false;

    for (double* v : {&d.patternAngle, &d.patternCos, &d.patternSin, &d.reliefAngle, &d.reliefCos, &d.reliefSin})
        if (!in.f64(*v)) return false;
    if (!in.i32(d.unitWidth) || !in.i32(d.unitHeight)) return false;
    for (double* v :
         {&d.patternZoomX, &d.patternZoomY, &d.reliefZoomX, &d.reliefZoomY, &d.patternOpacity, &d.reliefStrength})
        if (!in.f64(*v)) return false;
    if (!in.i32(d.patternBlur)) return false;
    // The list order is the stream order, with Y before X for the clip flags; swapping entries
    // would exchange their values without any read failing.
    for (bool* v : {&d.fillColourMode, &d.patternClipY, &d.patternClipX, &d.reliefClipY, &d.reliefClipX,
                    &d.shadowFromVisitMask, &d.reliefRefOn})
        if (!in.flag(*v)) return false;
    if (!in.i32(d.reliefRef)) return false;
    if (!readColour(in, d.fillColour, colourRecords)) return false;
    if (!in.flag(d.reliefOn)) return false;
    // The key colour settings are stored as three whole arrays, flags, colours, then tolerances,
    // not entry by entry.
    for (bool& v : d.keyColourOn)
        if (!in.flag(v)) return false;
    for (QColor& c : d.keyColour)
        if (!readColour(in, c, colourRecords)) return false;
    for (std::int32_t& t : d.keyTolerance)
        if (!in.i32(t)) return false;
    if (!readPoint(in, d.patternOffsetX, d.patternOffsetY)) return false;
    // Each origin sits directly behind its own offset, so the two version 4 checks cannot be
    // merged into one block.
    if (r >= 4 && !readPoint(in, d.patternOriginX, d.patternOriginY)) return false;
    if (!readPoint(in, d.reliefOffsetX, d.reliefOffsetY)) return false;
    if (r >= 4 && !readPoint(in, d.reliefOriginX, d.reliefOriginY)) return false;
    if (r >= 2) {
        for (bool* v : {&d.patternMirrorX, &d.patternMirrorY, &d.reliefMirrorX, &d.reliefMirrorY})
            if (!in.flag(*v)) return false;
    }
    if (r >= 3) {
        if (!in.flag(d.patternOn)) return false;
    } else if (r == 2) {
        // Version 2 has no such flag and counts as on; version 1 leaves patternOn as it was.
        d.patternOn = true;
    }
    if (r >= 5 && !in.u8(d.regionOption)) return false;
    if (r >= 6) {
        if (!in.f64(d.depthScale)) return false;
        std::uint8_t mode;
        if (!in.u8(mode)) return false;
        d.scaleMode = mode;
        if (!in.u8(mode)) return false;
        d.reliefScaleMode = mode;
        for (std::int32_t* v : {&d.patternRepeat, &d.reliefRepeat, &d.patternDpi, &d.reliefDpi})
            if (!in.i32(*v)) return false;
    } else {
        // Older records store no resolution and get 160 for both; depthScale, the scale modes and
        // the repeats keep their earlier values.
        d.patternDpi = 160;
        d.reliefDpi = 160;
    }
    if (r >= 7 && (!in.i32(d.toneMode) || !in.i32(d.toneAmount))) return false;
    if (r >= 8) {
        // Cleared first, so that reading into a used region does not append to its old folds.
        d.folds.clear();
        std::int32_t count;
        if (!in.i32(count)) return false;
        constexpr std::uint64_t kFoldBytes = 28;
        // The count is trusted for reserving only if the stream can hold it: 1000 folds need 28000
        // bytes. Otherwise the loop simply runs until a read falls short, and a count of zero or
        // less reads none.
        if (count > 0 && in.canHold(std::uint64_t(count), kFoldBytes)) d.folds.reserve(std::size_t(count));
        for (std::int32_t i = 0; i < count; ++i) {
            std::uint8_t raw[kFoldBytes];
            if (!in.read(raw, sizeof raw)) return false;
            ByteCursor c(raw, sizeof raw);
            Fold fold;
            for (QPoint& p : fold.points) readPoint(c, p);
            c.i32(fold.kind);
            d.folds.push_back(fold);
        }
    }
    if (r >= 9 && !in.i32(d.patternTarget)) return false;
    return true;
}

}  // namespace

bool Data3D3::readRecord(ByteCursor& in, ReadContext& ctx) {
    try {
        // Fields read before a failure or an exception stay in the object; nothing is rolled back.
        return readRecordBody(in, *this, ctx);
    } catch (const std::bad_alloc&) {
        return ctx.outOfMemory();
    }
}

bool Data3D3::readRecord(ByteCursor& in) {
    // This context has no deferred queue, so pictures are expanded at once, and its failure report
    // is dropped on return.
    ReadContext ctx{Limits{}};
    return readRecord(in, ctx);
}

}  // namespace loom
