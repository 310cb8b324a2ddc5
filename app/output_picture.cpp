#include "app/output_picture.h"

#include "app/jpeg_writer.h"
#include "core/parallel.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>

namespace loom {

namespace {

// Exact box weights of one axis. Output index o covers the source interval
// [o * from / to, (o + 1) * from / to); measured in units of 1 / to of a
// source pixel, output o spans [o * from, (o + 1) * from) and source pixel s
// spans [s * to, (s + 1) * to). Each output's weights are the overlaps and
// add up to `from`.
struct AxisWeights {
    std::vector<int> first;             // first source index per output
    std::vector<int> count;             // number of source pixels per output
    std::vector<std::uint32_t> offset;  // start of the output's weights in `weight`
    std::vector<std::uint32_t> weight;
};

AxisWeights axisWeights(int from, int to) {
    AxisWeights w;
    w.first.resize(std::size_t(to));
    w.count.resize(std::size_t(to));
    w.offset.resize(std::size_t(to));
    w.weight.reserve(std::size_t(from) + std::size_t(to));
    for (int o = 0; o < to; ++o) {
        const std::int64_t lo = std::int64_t(o) * from;
        const std::int64_t hi = lo + from;
        const int s0 = int(lo / to);
        const int s1 = int((hi - 1) / to);  // last source pixel touched
        w.first[std::size_t(o)] = s0;
        w.count[std::size_t(o)] = s1 - s0 + 1;
        w.offset[std::size_t(o)] = std::uint32_t(w.weight.size());
        for (int s = s0; s <= s1; ++s) {
            const std::int64_t a = std::max<std::int64_t>(lo, std::int64_t(s) * to);
            const std::int64_t b = std::min<std::int64_t>(hi, std::int64_t(s + 1) * to);
            w.weight.push_back(std::uint32_t(b - a));
        }
    }
    return w;
}

struct JpegState {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char* memory = nullptr;
    unsigned long size = 0;
};

[[noreturn]] void jpegFailed(j_common_ptr cinfo) {
    JpegState* state = reinterpret_cast<JpegState*>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// JPEG with every component at full resolution. The state lives on the heap
// so that nothing libjpeg changes sits in a register across the long jump.
bool encodeJpeg444(const QImage& image, int quality, QByteArray& out, QString* reason) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull()) {
        if (reason) *reason = QStringLiteral("out of memory");
        return false;
    }
    auto state = std::make_unique<JpegState>();
    jpeg_compress_struct* cinfo = &state->cinfo;
    cinfo->err = jpeg_std_error(&state->errors);
    state->errors.error_exit = jpegFailed;
    state->errors.emit_message = jpegQuiet;
    cinfo->client_data = state.get();
    if (setjmp(state->jump)) {
        jpeg_destroy_compress(cinfo);
        std::free(state->memory);
        if (reason) *reason = QString::fromLocal8Bit(state->message);
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &state->memory, &state->size);
    cinfo->image_width = JDIMENSION(rgb.width());
    cinfo->image_height = JDIMENSION(rgb.height());
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    // The resolution as Qt's writer records it.
    cinfo->density_unit = 1;
    cinfo->X_density = UINT16(std::lround(rgb.dotsPerMeterX() * 0.0254));
    cinfo->Y_density = UINT16(std::lround(rgb.dotsPerMeterY() * 0.0254));
    jpeg_set_quality(cinfo, quality < 0 ? 75 : std::min(quality, 100), TRUE);
    for (int c = 0; c < cinfo->num_components; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(int(cinfo->next_scanline)));
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    bool ok = true;
    try {
        out = QByteArray(reinterpret_cast<const char*>(state->memory), int(state->size));
    } catch (const std::bad_alloc&) {
        ok = false;
        if (reason) *reason = QStringLiteral("out of memory");
    }
    std::free(state->memory);
    return ok;
}

// The resolution fields of Qt's JFIF header. Qt chooses between dots per
// inch and dots per centimetre by a rule of its own, so they are read from
// what its writer makes of a one-pixel picture of the same resolution; false
// when that is not a plain SOI + JFIF APP0 + DQT start.
bool qtDensity(const QImage& image, JpegLayout& layout) {
    QImage probe(1, 1, QImage::Format_RGB32);
    if (probe.isNull()) return false;
    probe.fill(0);
    probe.setDotsPerMeterX(image.dotsPerMeterX());
    probe.setDotsPerMeterY(image.dotsPerMeterY());
    if (probe.dotsPerMeterX() != image.dotsPerMeterX() || probe.dotsPerMeterY() != image.dotsPerMeterY()) return false;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!probe.save(&buffer, "JPG", 75)) return false;
    static const unsigned char start[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    if (bytes.size() < 22 || std::memcmp(b, start, sizeof start) != 0) return false;
    if (b[18] != 0 || b[19] != 0 || b[20] != 0xFF || b[21] != 0xDB) return false;
    layout.densityUnit = b[13];
    layout.densityX = std::uint16_t(b[14] << 8 | b[15]);
    layout.densityY = std::uint16_t(b[16] << 8 | b[17]);
    return true;
}

}  // namespace

// Our writer is used for a format whose colour bytes reach libjpeg as they
// are stored, and on Qt's path for pictures without text or colour space
// (Qt writes those as extra segments) at a quality Qt hands on unchanged.
bool ownJpegLayout(const QImage& image, const EncodeSettings& settings, JpegLayout& layout) {
    if (image.isNull()) return false;
    layout.chroma444 = settings.chroma444;
    if (settings.chroma444) {
        // encodeJpeg444 converts to RGB888, which unpremultiplies.
        if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32) return false;
        layout.quality = settings.quality < 0 ? 75 : std::min(settings.quality, 100);
        layout.densityUnit = 1;
        layout.densityX = std::uint16_t(std::lround(image.dotsPerMeterX() * 0.0254));
        layout.densityY = std::uint16_t(std::lround(image.dotsPerMeterY() * 0.0254));
        return true;
    }
    // Qt's writer hands RGB32, ARGB32 and ARGB32_Premultiplied pixels on as
    // stored, alpha dropped.
    if (!jpegWriterTakes(image.format())) return false;
    if (!image.textKeys().isEmpty() || image.colorSpace().isValid()) return false;
    if (settings.quality < -1 || settings.quality > 100) return false;
    layout.quality = settings.quality < 0 ? 75 : settings.quality;
    return qtDensity(image, layout);
}

QImage areaAveraged(const QImage& source, int width, int height) {
    if (width < 1 || height < 1 || source.isNull()) return QImage();
    const QImage src = source.format() == QImage::Format_ARGB32 || source.format() == QImage::Format_RGB32
                           ? source
                           : source.convertToFormat(QImage::Format_ARGB32);
    QImage dst(width, height, src.format() == QImage::Format_RGB32 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    if (src.isNull() || dst.isNull()) return QImage();
    dst.setDotsPerMeterX(source.dotsPerMeterX());
    dst.setDotsPerMeterY(source.dotsPerMeterY());

    const int sw = src.width();
    const int sh = src.height();
    const AxisWeights wx = axisWeights(sw, width);
    const AxisWeights wy = axisWeights(sh, height);
    // Per output pixel the weights add up to sw * sh; the largest sum,
    // 255 * sw * sh, stays far inside 64 bits for any allowed picture.
    const std::uint64_t total = std::uint64_t(sw) * std::uint64_t(sh);

    parallelFor(0, height, [&](std::int64_t y) {
        std::vector<std::uint64_t> sum(std::size_t(width) * 4, 0);
        const std::size_t oy = std::size_t(y);
        for (int k = 0; k < wy.count[oy]; ++k) {
            const std::uint64_t rowWeight = wy.weight[wy.offset[oy] + std::size_t(k)];
            const uchar* row = src.constScanLine(wy.first[oy] + k);
            for (int x = 0; x < width; ++x) {
                const std::size_t ox = std::size_t(x);
                const uchar* p = row + std::size_t(wx.first[ox]) * 4;
                const std::uint32_t* w = &wx.weight[wx.offset[ox]];
                std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
                for (int i = 0; i < wx.count[ox]; ++i, p += 4) {
                    c0 += std::uint64_t(w[i]) * p[0];
                    c1 += std::uint64_t(w[i]) * p[1];
                    c2 += std::uint64_t(w[i]) * p[2];
                    c3 += std::uint64_t(w[i]) * p[3];
                }
                std::uint64_t* s = &sum[ox * 4];
                s[0] += c0 * rowWeight;
                s[1] += c1 * rowWeight;
                s[2] += c2 * rowWeight;
                s[3] += c3 * rowWeight;
            }
        }
        uchar* out = dst.scanLine(int(y));
        for (std::size_t i = 0; i < sum.size(); ++i) out[i] = uchar((sum[i] + total / 2) / total);
    });
    return dst;
}

QImage scaledPicture(const QImage& source, int width, int height, bool smooth) {
    if (width < 1 || height < 1) return QImage();
    if (smooth) return areaAveraged(source, width, height);
    return source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

bool encodePicture(const QImage& image, const EncodeSettings& settings, QByteArray& out, QString* reason) {
    out.clear();
    const QByteArray format = settings.format.toUpper();
    JpegLayout layout;
    if (!image.isNull() && (format == "JPG" || format == "JPEG") && ownJpegLayout(image, settings, layout)) {
        try {
            // The save was never cut short by a deadline; it still is not.
            ScopedCancelToken uncancelled(nullptr);
            if (encodeBaselineJpeg(image, layout, out)) return true;
        } catch (const std::bad_alloc&) {}
        out.clear();  // libjpeg may still manage, or says why not
    }
    return encodePictureWithLibraries(image, settings, out, reason);
}

bool encodePictureWithLibraries(const QImage& image, const EncodeSettings& settings, QByteArray& out, QString* reason) {
    out.clear();
    if (image.isNull()) {
        if (reason) *reason = QStringLiteral("no picture to encode");
        return false;
    }
    const QByteArray format = settings.format.toUpper();
    const bool jpeg = format == "JPG" || format == "JPEG";
    if (!jpeg && format != "PNG") {
        if (reason) *reason = QStringLiteral("unknown picture format %1").arg(QString::fromLatin1(settings.format));
        return false;
    }
    if (jpeg && settings.chroma444) return encodeJpeg444(image, settings.quality, out, reason);

    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // Quality -1 is Qt's own default: the bytes the server has always written.
    const bool ok = image.save(&buffer, jpeg ? "JPG" : "PNG", jpeg ? settings.quality : -1);
    if (!ok || out.isEmpty()) {
        out.clear();
        if (reason) *reason = QStringLiteral("the %1 encoder failed").arg(jpeg ? "JPEG" : "PNG");
        return false;
    }
    return true;
}

}  // namespace loom
