// A template whose photograph is stored as a stream zlib refuses but a
// lenient decoder takes loads as zlib alone would load it: the picture is
// refused, for the same reason and with the same outcome as a stream every
// decoder refuses.
#include "core/read_report.h"
#include "core/result_codes.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tests/core/deflate_writer.h"
#include "tools/dzt/scene.h"
#include "tools/dzt/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace loom {
namespace {

using test::BitWriter;
using test::Bytes;
using test::PrefixCode;

constexpr int kWidth = 24, kHeight = 16;

QImage noise(int seed) {
    QImage image(kWidth, kHeight, QImage::Format_ARGB32);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image.setPixel(x, y,
                           qRgba((x * 37 + y * 11 + seed) & 255, (x * y + seed * 3) & 255, (x ^ y) * 5 & 255, 255));
    return image;
}

Bytes pixels(const QImage& image) {
    const auto* p = image.constBits();
    return Bytes(p, p + image.sizeInBytes());
}

// The picture's bytes as literals of one dynamic block that declares 287
// literal/length codes, one more than the format has: zlib refuses the
// header ("too many length or distance symbols"), libdeflate takes it.
// `checksumRight` false spoils the checksum, which every decoder refuses.
Bytes tooManyCodes(const Bytes& raw, bool checksumRight) {
    BitWriter w;
    const PrefixCode lit(test::completeLengths(287)), dist(test::completeLengths(30));
    test::dynamicHeader(w, true, lit.lengths, dist.lengths);
    for (std::uint8_t b : raw) lit.put(w, b);
    lit.put(w, 256);
    Bytes stream = test::zlibWrap(w.finish(), raw);
    if (!checksumRight) stream.back() ^= 1;
    return stream;
}

// The template with the photograph's compressed buffer replaced by `stream`.
QByteArray withPhotographStream(const dzt::Scene& s, const Bytes& stream) {
    const QByteArray whole = dzt::writeTemplate(s);
    const QByteArray block = dzt::writeImageBlockBytes(s.baseImage);
    const int at = whole.indexOf(block);
    EXPECT_GE(at, 0);
    EXPECT_EQ(whole.indexOf(block, at + 1), -1);
    // Width, height, format, the buffer's length (little-endian), then the
    // buffer: the picture's size (big-endian) and the zlib stream.
    QByteArray replaced = block.left(12);
    const std::uint32_t n = std::uint32_t(stream.size() + 4);
    for (int i = 0; i < 4; ++i) replaced.append(char(n >> (8 * i)));
    const std::uint32_t bytes = std::uint32_t(s.baseImage.sizeInBytes());
    for (int shift = 24; shift >= 0; shift -= 8) replaced.append(char(bytes >> shift));
    replaced.append(reinterpret_cast<const char*>(stream.data()), int(stream.size()));
    return whole.left(at) + replaced + whole.mid(at + block.size());
}

struct Outcome {
    ResultCode code = kOk;
    std::string reason;
    bool photograph = false;
    bool result = false;
};

Outcome load(const QByteArray& bytes, bool forRender) {
    ReadReport report;
    TemplateLoadOptions options;
    options.report = &report;
    options.forRender = forRender;
    TN3D doc;
    const ResultCode code = loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              std::size_t(bytes.size()), doc, options);
    return {code, report.failed() ? report.message() : std::string(), !doc.baseImage.isNull(),
            !doc.outputImage.isNull()};
}

TEST(DamagedStreams, APhotographZlibRefusesIsRefusedAsZlibRefusesIt) {
    dzt::Scene s;
    s.width = kWidth;
    s.height = kHeight;
    s.outputImage = noise(1);
    s.baseImage = noise(2);
    const Bytes raw = pixels(s.baseImage);

    // The stream is whole and right but for its header: without the code
    // count it is the picture.
    const QByteArray lenient = withPhotographStream(s, tooManyCodes(raw, true));
    const QByteArray broken = withPhotographStream(s, tooManyCodes(raw, false));
    for (bool forRender : {false, true}) {
        const std::string what = forRender ? "read for a render" : "read whole";
        const Outcome zlibAlone = load(broken, forRender);
        const Outcome got = load(lenient, forRender);
        EXPECT_FALSE(zlibAlone.photograph) << what;
        EXPECT_FALSE(got.photograph) << what << ": the photograph zlib refuses was taken";
        EXPECT_EQ(got.code, zlibAlone.code) << what;
        EXPECT_EQ(got.reason, zlibAlone.reason) << what;
        EXPECT_EQ(got.result, zlibAlone.result) << what;
    }
    // The same template with the photograph as the writer stores it loads it.
    const QByteArray good = dzt::writeTemplate(s);
    TN3D doc;
    ASSERT_EQ(loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(good.constData()), std::size_t(good.size()), doc),
              kOk);
    EXPECT_TRUE(pixels(doc.baseImage) == raw);
}

}  // namespace
}  // namespace loom
