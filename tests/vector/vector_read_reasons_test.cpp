// The reason the vector section reader gives for each way a section can be
// damaged, and the outcome of every crash fixture of its fuzz target.
#include "section_builder.h"

#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

using namespace loom;
using namespace loom::test;

namespace {

struct Outcome {
    bool ok = false;
    std::size_t objects = 0;
    std::string message;
};

Outcome readSection(const std::vector<std::uint8_t>& bytes, const Limits& limits = Limits{}) {
    ByteCursor in(bytes.data(), bytes.size());
    VectorObjectSet set;
    ReadReport report;
    Outcome o;
    o.ok = readVectorSection(in, set, limits, report);
    o.objects = set.objects.size();
    o.message = report.message();
    return o;
}

std::vector<std::uint8_t> cut(const Bytes& b, std::size_t size) {
    return std::vector<std::uint8_t>(b.data.begin(), b.data.begin() + std::ptrdiff_t(size));
}

// One version 300 path up to its gradient flag: fields 1 to 11, no picture,
// layer, cuts, then dashes and line ends.
Bytes pathUpToGradient(const PathSpec& p) {
    Bytes b = section(300, 1);
    head(b, 300, 1, p.frame);
    pathFields1to11(b, 300, p);
    b.u8(0);
    b.u32(0);
    for (int i = 0; i < 8; ++i) b.i32(-1);
    b.u32(0);
    b.zeros(7 * 8);
    b.u32(0);
    b.u32(0);
    return b;
}

// The fields of a group up to its child count.
void groupHead(Bytes& b) {
    b.u32(1);  // group flag
    b.u32(1);
    b.f64(0);
    b.u32(1);
    b.f64(1);
    b.f64(0);
    b.f64(0);
    b.f64(0);
    b.f64(0);
}

// One version 300 text up to its line count.
Bytes textUpToLines() {
    Bytes b = section(300, 1);
    head(b, 300, 5, PathSpec{}.frame);
    b.u32(0);
    b.u32(0);
    b.f64(0);
    b.point(0, 0, true);
    b.point(0, 0, true);
    b.i32(-1);
    return b;
}

PathSpec onePath() {
    PathSpec p;
    p.frame[2] = 3;
    return p;
}

}  // namespace

TEST(VectorReadReasons, EachDamageNamesWhereItHappened) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string message;
        Limits limits = {};
    };
    Bytes paths = section(300, 2);
    path(paths, 300, onePath());
    path(paths, 300, onePath());
    const std::size_t firstPathEnd = 8 + (paths.data.size() - 8) / 2;

    TextSpec t;
    t.lines = {{CharSpec{}, CharSpec{}}};
    Bytes texts = section(300, 1);
    text(texts, 300, t);

    Bytes hugeSegments = section(300, 1);
    PathSpec many = onePath();
    many.segments = 0x7FFFFFFF;
    many.points.clear();
    head(hugeSegments, 300, 1, many.frame);
    pathFields1to11(hugeSegments, 300, many);
    hugeSegments.zeros(64);
    PathSpec few = onePath();
    few.segments = 1000;
    few.points.clear();
    Bytes missingPoints = section(300, 1);
    head(missingPoints, 300, 1, few.frame);
    pathFields1to11(missingPoints, 300, few);
    missingPoints.zeros(64);

    Bytes gradient = pathUpToGradient(onePath());
    gradient.u32(1);
    gradient.u32(0);
    gradient.u32(0);
    gradient.u32(0xFFFFFFF0u);
    gradient.zeros(64);

    Bytes children = pathUpToGradient(onePath());
    children.u32(0);
    groupHead(children);
    children.u32(0x7FFFFFFF);
    children.zeros(64);
    Bytes newerChildren = children;
    newerChildren.data[0] = 45;  // version 301
    newerChildren.data[1] = 1;

    GroupSpec big;
    PathSpec bigPicture = onePath();
    bigPicture.pictureWidth = 60000;
    bigPicture.pictureHeight = 60000;
    big.children = {bigPicture};
    Bytes pictureHead = pathUpToGradient(onePath());
    pictureHead.u32(0);
    groupHead(pictureHead);
    pictureHead.u32(1);
    head(pictureHead, 300, 1, bigPicture.frame);
    pathFields1to11(pictureHead, 300, bigPicture);
    pictureHead.u8(1);
    pictureHead.zeros(8);
    Bytes hugePicture = pictureHead;
    hugePicture.u32(60000);
    hugePicture.u32(60000);
    Bytes shortStream = pictureHead;
    shortStream.u32(4000);
    shortStream.u32(4000);
    shortStream.u32(1000);  // 1000 bytes of deflate cannot make 48 MB
    shortStream.zeros(1000);
    Bytes noPixels = pictureHead;
    noPixels.u32(0);
    noPixels.u32(2);
    noPixels.u32(0);

    Bytes lines = textUpToLines();
    lines.u32(0xFFFFFFFFu);
    lines.zeros(64);
    Bytes characters = textUpToLines();
    characters.u32(1);
    characters.u32(0x10000000u);
    characters.zeros(64);
    Bytes fontName = textUpToLines();
    fontName.u32(1);
    fontName.u32(1);
    fontName.u8(0);
    fontName.point(1, 1, true);
    fontName.u32(0xFFFFFFFFu);
    fontName.zeros(128);

    // Groups nested four deep against a limit of three.
    std::vector<GroupSpec> groups(4);
    std::vector<PathSpec> nest(5, onePath());
    for (int i = 3; i >= 0; --i) {
        groups[std::size_t(i)].children = {nest[std::size_t(i) + 1]};
        nest[std::size_t(i)].group = &groups[std::size_t(i)];
    }
    Bytes nested = section(300, 1);
    path(nested, 300, nest[0]);
    Limits shallow;
    shallow.maxGroupDepth = 3;

    const std::vector<Case> cases{
        {"nothing at all", {}, "truncated at byte 0 while reading vector section header"},
        {"header cut", cut(paths, 6), "truncated at byte 6 while reading vector section header"},
        {"first object's head cut", cut(paths, 20), "truncated at byte 20 while reading vector object 0"},
        {"second object cut in its points", cut(paths, firstPathEnd + 100),
         "segment count 1 is more than the 7 bytes left can hold at byte " + std::to_string(firstPathEnd + 49) +
             " while reading vector object 1 points"},
        {"second object cut at its opacity", cut(paths, paths.data.size() - 2),
         "truncated at byte " + std::to_string(paths.data.size() - 2) + " while reading vector object 1"},
        // Line height, outline, counts and opacity, 96 bytes, follow the characters.
        {"text cut in its second character", cut(texts, texts.data.size() - 100),
         "truncated at byte " + std::to_string(texts.data.size() - 100) +
             " while reading vector object 0 line 0 character 1"},
        {"segment count out of range", hugeSegments.data,
         "segment count 2147483647 is out of range at byte 57 while reading vector object 0"},
        {"points missing", missingPoints.data,
         "segment count 1000 is more than the 64 bytes left can hold at byte 57 while reading vector object 0 points"},
        {"gradient colours beyond the data", gradient.data,
         "colour count 4294967280 is more than the 64 bytes left can hold at byte 282 while reading vector object 0 gradient"},
        {"children beyond the data", children.data,
         "child count 2147483647 is more than the 64 bytes left can hold at byte 334 while reading vector object 0 group"},
        {"children in a newer version", newerChildren.data,
         "group children in section version 301 (newest 300) at byte 334 while reading vector object 0 group"},
        {"embedded picture beyond MaxPixels", hugePicture.data,
         "vector object 0 group child 0 embedded picture 60000 \u00d7 60000 exceeds [Limits] MaxPixels 250000000"},
        {"embedded picture whose stream is too short", shortStream.data,
         "truncated at byte " + std::to_string(shortStream.data.size()) +
             " while reading vector object 0 group child 0 embedded picture"},
        {"embedded picture without pixels", noPixels.data,
         "picture size 0 \u00d7 2 has no pixels while reading vector object 0 group child 0 embedded picture"},
        {"lines beyond the data", lines.data, "line count 4294967295 is more than the 64 bytes left can hold at byte 97 while reading vector object 0"},
        {"characters beyond the data", characters.data,
         "character count 268435456 is more than the 64 bytes left can hold at byte 101 while reading vector object 0 line 0"},
        {"font name beyond the data", fontName.data,
         "name length 4294967295 is more than the 128 bytes left can hold at byte 122 while reading vector object 0 line 0 "
         "character 0 font"},
        {"groups nested too deep", nested.data,
         "vector object 0 group child 0 group child 0 group child 0 group nesting 4 exceeds the limit of 3 at byte 1204",
         shallow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = readSection(c.bytes, c.limits);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, c.message);
    }
    const Outcome whole = readSection(paths.data);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.message, "");
}

// Every crash fixture of the vector fuzz target, with what reading it must
// give: whether it reads, how many objects stay, and the reason when not.
TEST(VectorReadReasons, CrashFixtures) {
    const struct {
        const char* file;
        bool ok;
        std::size_t objects;
        const char* message;
    } fixtures[] = {
        {"timeout-subnormal-points-line-end-stroke", false, 2,
         "vector object 2 group child 0 embedded picture 4294967295 \u00d7 4294967295 exceeds the largest side 131072"},
        {"ub-gradient-opacity-out-of-range", true, 1, ""},
        {"ub-motive-count-negative", true, 1, ""},
    };
    const QDir folder(qEnvironmentVariable("LOOMSIM_SOURCE_DIR") + "/fuzz/crashes/vector");
    EXPECT_EQ(folder.entryList(QDir::Files).size(), int(std::size(fixtures))) << "a fixture without its expectation";
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        QFile file(folder.filePath(f.file));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const Outcome o = readSection(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        EXPECT_EQ(o.ok, f.ok);
        EXPECT_EQ(o.objects, f.objects);
        EXPECT_EQ(o.message, f.message);
    }
}
