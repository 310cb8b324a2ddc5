// Record transfer and the compressed image block.
#include "document/stream.h"
#include "document/picture_util.h"

#include "core/checked.h"
#include "core/zbuffer.h"

#include <zlib.h>

#include <new>

namespace loom {

bool readRecord(ByteCursor& in, void* dst, std::size_t count, std::size_t* got) {
    // The cursor leaves dst untouched on a short read, so no scratch copy is
    // needed to keep the destination's previous value.
    bool ok = in.read(dst, count);
    if (got) *got = in.lastCount();
    return ok;
}

bool skipBytes(ByteCursor& in, std::size_t count) {
    if (in.failed()) return false;
    in.skip(count);
    return true;
}

bool writeRecord(ByteWriter& out, const void* src, std::size_t count, std::size_t* written) {
    out.append(src, count);
    if (written) *written = count;
    return true;
}

namespace {

// Expands compressed buffers whose first `expected` bytes go to dst. The
// size word in front is only a hint for the reader, so a stream that expands
// to more than `expected` is accepted (the rest is dropped) as long as it is
// complete; fewer bytes, damaged or truncated data fail. One inflater serves
// all rows of a picture, reset between them instead of set up anew.
class Inflater {
public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) inflateEnd(&zs_);
    }

    bool expand(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, std::size_t expected) {
        if (size <= 4) return false;  // no stream behind the size word
        if (ready_) {
            if (inflateReset(&zs_) != Z_OK) return false;
        } else {
            zs_ = z_stream{};
            if (inflateInit(&zs_) != Z_OK) return false;
            ready_ = true;
        }
        const std::uint8_t* src = data + 4;
        std::size_t srcLeft = size - 4;
        std::size_t produced = 0;
        zs_.avail_in = 0;
        for (;;) {
            if (zs_.avail_in == 0 && srcLeft > 0) {
                uInt chunk = srcLeft > (1u << 30) ? (1u << 30) : uInt(srcLeft);
                zs_.next_in = const_cast<Bytef*>(src);
                zs_.avail_in = chunk;
                src += chunk;
                srcLeft -= chunk;
            }
            const bool spilling = produced >= expected;
            if (!spilling) {
                std::size_t left = expected - produced;
                zs_.next_out = dst + produced;
                zs_.avail_out = left > (1u << 30) ? (1u << 30) : uInt(left);
            } else {
                zs_.next_out = spill_;
                zs_.avail_out = sizeof spill_;
            }
            uInt before = zs_.avail_out;
            int rc = ::inflate(&zs_, Z_NO_FLUSH);
            if (!spilling) produced += before - zs_.avail_out;
            if (rc == Z_STREAM_END) return produced >= expected;
            if (rc == Z_OK) continue;
            if (rc == Z_BUF_ERROR && (zs_.avail_in > 0 || srcLeft > 0)) continue;
            return false;  // damaged, truncated, or out of memory
        }
    }

private:
    z_stream zs_{};
    bool ready_ = false;
    std::uint8_t spill_[4096];
};

bool expandAtLeast(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, std::size_t expected,
                   Inflater& inflater) {
    if (size <= 4) return false;  // no stream behind the size word
    // The fast decoder settles every stream that expands to exactly the
    // bytes wanted; anything else (damaged, short, longer, truncated) is
    // decided by zlib, so the outcome for damaged data stays zlib's.
    if (expected > 0 && inflateExactFast(data + 4, size - 4, dst, expected)) return true;
    return inflater.expand(data, size, dst, expected);
}

constexpr std::uint64_t kMaxInflateRatio = 1032;

bool validFormat(std::int32_t format) { return format > 0 && format < QImage::NImageFormats; }

// Passes over the rest of a row-wise block, so that a picture that cannot be
// used does not leave the stream in the middle of its rows.
void skipRows(ByteCursor& in, std::int64_t rows) {
    for (std::int64_t y = 0; y < rows; ++y) {
        std::uint32_t n;
        if (!in.u32(n)) return;
        if (!in.take(n)) return;
    }
}

void scanArgbBlock(ByteCursor& in, ImageBlockPlan& plan, const Limits& limits) {
    std::uint32_t n;
    if (!in.u32(n)) return;
    const std::uint8_t* packed = in.take(n);
    if (!packed) return;
    const std::int32_t width = plan.width, height = plan.height;
    if (width <= 0 || height <= 0 || !pictureSizeAllowed(width, height, limits)) return;
    // Deflate cannot expand one byte into more than 1032; data too short to
    // fill the picture is refused before the picture is allocated.
    const std::uint64_t needed = std::uint64_t(width) * std::uint64_t(height) * 4;
    if (needed / kMaxInflateRatio > std::uint64_t(n)) return;
    plan.kind = ImageBlockPlan::Kind::Argb;
    plan.data = packed;
    plan.dataSize = n;
}

void scanRowBlock(ByteCursor& in, ImageBlockPlan& plan, const Limits& limits) {
    std::uint32_t rowLength;
    if (!in.u32(rowLength)) return;
    const std::int32_t width = plan.width, height = plan.height, format = plan.format;
    if (height <= 0) return;
    // Every row entry starts with its 4-byte length: a block taller than the
    // stream can hold is a short read, found before the picture is created.
    if (!in.canHold(std::uint64_t(height), 4)) {
        in.take(in.remaining() + 1);
        return;
    }
    const bool creatable = width > 0 && validFormat(format) && pictureSizeAllowed(width, height, limits);
    const std::uint64_t bytesPerLine =
        creatable
            ? ((std::uint64_t(width) * std::uint64_t(QImage::toPixelFormat(QImage::Format(format)).bitsPerPixel()) +
                31) >>
               5) << 2
            : 0;
    if (!creatable || bytesPerLine == 0 || rowLength > bytesPerLine) {
        skipRows(in, height);
        return;
    }
    // The rows are walked now, so that the stream ends up behind the block
    // whatever the rows hold; a short read makes the whole block null.
    const std::uint8_t* first = in.current();
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint32_t n;
        if (!in.u32(n)) return;
        if (!in.take(n)) return;
    }
    plan.kind = ImageBlockPlan::Kind::Rows;
    plan.rowLength = rowLength;
    plan.data = first;
    plan.dataSize = std::size_t(in.current() - first);
    plan.pictureBytes = bytesPerLine * std::uint64_t(height);
}

// A picture the block's size allows but memory cannot hold is not a damaged
// block: the shortage is thrown, so that the load fails as out of memory
// rather than going on without the picture.
QImage decodeArgb(const ImageBlockPlan& plan) {
    {
        QImage image = newPicture(plan.width, plan.height, QImage::Format_ARGB32);
        if (image.isNull()) throw std::bad_alloc();
        // ARGB32 rows are width * 4 bytes with no padding, so the stored
        // buffer maps onto the picture's memory as it stands.
        std::size_t bytes = std::size_t(plan.width) * std::size_t(plan.height) * 4;
        if (std::size_t(image.sizeInBytes()) != bytes) return QImage();
        Inflater inflater;
        if (!expandAtLeast(plan.data, plan.dataSize, image.bits(), bytes, inflater)) return QImage();
        return image;
    }
}

QImage decodeRows(const ImageBlockPlan& plan) {
    QImage image = newPicture(plan.width, plan.height, QImage::Format(plan.format));
    if (image.isNull()) throw std::bad_alloc();
    if (plan.rowLength > std::uint32_t(image.bytesPerLine())) return QImage();
    if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB)
        image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    // A block written with narrower rows than ours fills only the front of
    // each row; the rest is cleared so that the picture never carries
    // whatever the allocator left there.
    const std::size_t tail = std::size_t(image.bytesPerLine()) - plan.rowLength;
    ByteCursor rows(plan.data, plan.dataSize);
    Inflater inflater;
    for (std::int32_t y = 0; y < plan.height; ++y) {
        std::uint32_t n = 0;
        rows.u32(n);
        const std::uint8_t* packed = rows.take(n);
        if (!packed) return QImage();  // cannot happen: the scan walked these rows
        std::uint8_t* line = image.scanLine(y);
        if (!expandAtLeast(packed, n, line, plan.rowLength, inflater)) return QImage();
        if (tail) std::memset(line + plan.rowLength, 0, tail);
    }
    return image;
}

}  // namespace

std::uint64_t ImageBlockPlan::bytes() const {
    switch (kind) {
    case Kind::Argb: return std::uint64_t(width) * std::uint64_t(height) * 4;
    case Kind::Rows: return pictureBytes;
    case Kind::Null: break;
    }
    return 0;
}

ImageBlockPlan scanImageBlock(ByteCursor& in, const Limits& limits) {
    ImageBlockPlan plan;
    plan.offset = in.offset();
    std::uint8_t raw[8];
    if (in.read(raw, 8)) {
        ByteCursor sizes(raw, 8);
        sizes.i32(plan.width);
        sizes.i32(plan.height);
        if (in.i32(plan.format)) {
            if (plan.format == QImage::Format_ARGB32)
                scanArgbBlock(in, plan, limits);
            else
                scanRowBlock(in, plan, limits);
        }
    }
    plan.length = in.offset() - plan.offset;
    return plan;
}

QImage decodeImageBlock(const ImageBlockPlan& plan) {
    switch (plan.kind) {
    case ImageBlockPlan::Kind::Argb: return decodeArgb(plan);
    case ImageBlockPlan::Kind::Rows: return decodeRows(plan);
    case ImageBlockPlan::Kind::Null: break;
    }
    return QImage();
}

QImage readImageBlock(ByteCursor& in, const Limits& limits) { return decodeImageBlock(scanImageBlock(in, limits)); }

void writeImageBlock(ByteWriter& out, const QImage& image) {
    out.i32(image.width());
    out.i32(image.height());
    out.i32(std::int32_t(image.format()));
    if (image.format() == QImage::Format_ARGB32) {
        std::vector<std::uint8_t> rows;
        rows.reserve(std::size_t(image.width()) * std::size_t(image.height()) * 4);
        for (int y = 0; y < image.height(); ++y) {
            const uchar* line = image.constScanLine(y);
            rows.insert(rows.end(), line, line + std::size_t(image.width()) * 4);
        }
        std::vector<std::uint8_t> packed = deflateQt(rows.data(), rows.size());
        out.u32(std::uint32_t(packed.size()));
        out.append(packed.data(), packed.size());
        return;
    }
    std::uint32_t rowLength = image.isNull() ? 0 : std::uint32_t(image.bytesPerLine());
    out.u32(rowLength);
    for (int y = 0; y < image.height(); ++y) {
        std::vector<std::uint8_t> packed = deflateQt(image.constScanLine(y), rowLength);
        out.u32(std::uint32_t(packed.size()));
        out.append(packed.data(), packed.size());
    }
}

}  // namespace loom
