// The reason the vector section reader gives for each way a section can be
// damaged, and the outcome of every crash fixture of its fuzz target.
// Sections come from the template writer; a damaged one is the writer's
// bytes cut short, or with one field patched at the offset where it lies
// (found by writing the section twice with that field changed).
#include "core/byte_cursor.h"
#include "support/raw_bytes.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

using namespace loom;
using dzt::CharSpec;
using dzt::LineSpec;
using dzt::VectorObjectSpec;
using test::firstDifference;
using test::putWord;
using test::wordAt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What one read gives, in a form that can be compared after the reader's own objects are gone. The
// object count counts on failure too, as objects read before the damage stay in the set.
struct Outcome {
    bool ok = false;
    std::size_t objects = 0;
    std::string message;
};

// Each call uses a fresh set and report, so no case can see objects or a message left by another.
Outcome readSection(const Bytes& bytes, const Limits& limits = Limits{}) {
    ByteCursor in(bytes.data(), bytes.size());
    VectorObjectSet set;
    ReadReport report;
    Outcome o;
    o.ok = readVectorSection(in, set, limits, report);
    o.objects = set.objects.size();
    o.message = report.message();
    return o;
}

// The version is the writer's default. The word at offset 0 is 300 then, which the case with a
// newer version relies on when it patches it to 301.
Bytes section(std::vector<VectorObjectSpec> objects) {
    dzt::VectorSectionSpec s;
    s.objects = std::move(objects);
    return test::toBytes(dzt::writeVectorSection(s));
}

// `size` must not exceed the present size: resize would then append zero bytes instead of cutting.
Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// `b` with the word at `at` replaced (after checking what was there).
Bytes patched(Bytes b, std::size_t at, std::uint32_t was, std::uint32_t value) {
    // EXPECT and not ASSERT, because ASSERT_EQ cannot be used in a function that returns a value.
    // A wrong offset is reported, but the patched bytes are still returned and the case runs on.
    EXPECT_EQ(wordAt(b, at), was) << "the field is not where it was looked for";
    putWord(b, at, value);
    return b;
}

// A fixed frame, so that a change of points changes no field before them.
VectorObjectSpec straightPath() {
    VectorObjectSpec p;
    p.frame = std::array<double, 4>{0, 0, 3, 0};
    p.points = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    return p;
}

// The repeat settings are fixed, so two groups that differ in their number of children first
// differ at the child count and not in a field before it.
VectorObjectSpec group(std::vector<VectorObjectSpec> children) {
    VectorObjectSpec p = straightPath();
    p.groupOn = true;
    p.repeatMode = 1;
    p.repeatCount = 1;
    p.children = std::move(children);
    return p;
}

// Just the width varies. Pictures 3 and 5 wide therefore first differ at the stored width, with
// the height in the next word; the pixel data follows later.
VectorObjectSpec childWithPicture(int width) {
    VectorObjectSpec c = straightPath();
    c.type = 0;
    c.childPicture = QImage(width, 2, QImage::Format_RGB32);
    c.childPicture.fill(Qt::black);
    return c;
}

CharSpec ch(char16_t code, const QString& family = QStringLiteral("DejaVu Sans")) {
    CharSpec c;
    c.code = code;
    c.family = family;
    c.width = 10;
    c.height = 12;
    c.advance = 10;
    c.pointSize = 12;
    return c;
}

// One inner vector makes one line. Frame, origin and rotation centre are given outright, so adding
// a line or a character changes nothing stored ahead of the counts being looked for.
VectorObjectSpec text(std::vector<std::vector<CharSpec>> lines) {
    VectorObjectSpec t;
    t.type = 5;
    t.frame = std::array<double, 4>{0, 0, 100, 20};
    t.origin = {0, 20};
    t.rotationCentre = {50, 10};
    for (auto& chars : lines) {
        LineSpec l;
        l.chars = std::move(chars);
        l.height = 20;
        t.lines.push_back(std::move(l));
    }
    return t;
}

}  // namespace

// Runs a table of damaged sections and compares the complete message for each. Offsets and
// remaining sizes in the expected text are worked out from the written bytes, so a longer record
// moves them along, while a change of wording in the reader has to be repeated here.
TEST(VectorReadReasons, EachDamageNamesWhereItHappened) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
        Limits limits = {};
    };
    const Bytes paths = section({straightPath(), straightPath()});
    // Eight header bytes, version and object count, come before two objects of equal size. The
    // second one therefore starts at 8 + pathSize, and a field at offset x in the first lies at x
    // + pathSize in the second.
    const std::size_t pathSize = (paths.size() - 8) / 2;
    const Bytes texts = section({text({{ch('A'), ch('B')}})});

    // Where each count lies: the first byte a second write with that count
    // changed differs in.
    VectorObjectSpec twoSegments = straightPath();
    // Seven points are two segments, 3 * 2 + 1. Counts are stored low byte first, so a change from
    // 1 to 2 shows in the first byte of the word, and the first difference is where the count
    // begins.
    twoSegments.points = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
    const std::size_t segmentsAt = firstDifference(paths, section({twoSegments, straightPath()}));
    VectorObjectSpec shaded = straightPath();
    shaded.gradientOn = true;
    shaded.gradientColours = {0xFF000000u};
    VectorObjectSpec shadedTwice = shaded;
    shadedTwice.gradientColours.push_back(0xFFFFFFFFu);
    const Bytes gradient = section({shaded});
    const std::size_t coloursAt = firstDifference(gradient, section({shadedTwice}));
    const Bytes grouped = section({group({straightPath()})});
    const std::size_t childrenAt = firstDifference(grouped, section({group({straightPath(), straightPath()})}));
    const Bytes pictured = section({group({childWithPicture(3)})});
    const std::size_t pictureAt = firstDifference(pictured, section({group({childWithPicture(5)})}));
    const Bytes oneLine = section({text({{ch('A')}})});
    const std::size_t linesAt = firstDifference(oneLine, section({text({{ch('A')}, {ch('B')}})}));
    // Both sections have one line, so the line count is equal and the first difference moves on to
    // the character count inside that line.
    const std::size_t charactersAt = firstDifference(oneLine, section({text({{ch('A'), ch('B')}})}));
    const Bytes shortName = section({text({{ch('A', "A")}})});
    // The names "A" and "AB" differ in length before they differ in content, which gives the
    // offset of the stored length.
    const std::size_t nameAt = firstDifference(shortName, section({text({{ch('A', "AB")}})}));

    // Four groups, each the only child of the one around it; the innermost
    // group's child count is where the fourth level is refused.
    auto nested = [](std::vector<VectorObjectSpec> innermost) {
        // The call to group makes the innermost level and the loop wraps three more around it.
        // Just the innermost child list varies, so comparing two such sections passes over the
        // three outer counts, which are 1 in both.
        VectorObjectSpec node = group(std::move(innermost));
        for (int i = 0; i < 3; ++i) node = group({node});
        return section({node});
    };
    const Bytes deep = nested({straightPath()});
    const std::size_t deepestChildrenAt = firstDifference(deep, nested({straightPath(), straightPath()}));
    Limits shallow;
    shallow.maxGroupDepth = 3;

    Bytes shortStream = patched(patched(pictured, pictureAt, 3, 4000), pictureAt + 4, 2, 4000);
    shortStream = cut(shortStream, shortStream.size() - 40);

    // A count that is too large is reported at the offset of the count itself, together with the
    // bytes left where its items would begin. For most counts that is directly behind the word,
    // hence size - offset - 4; the points of a path begin 44 bytes after their count. In the
    // second object the data ends at 8 + pathSize + 100 and its points begin at segmentsAt +
    // pathSize + 44, so pathSize cancels out of the remainder.
    const std::vector<Case> cases{
        {"nothing at all", {}, "truncated at byte 0 while reading vector section header"},
        {"header cut", cut(paths, 6), "truncated at byte 6 while reading vector section header"},
        {"first object's head cut", cut(paths, 20), "truncated at byte 20 while reading vector object 0"},
        {"second object cut in its points", cut(paths, 8 + pathSize + 100),
         // 44 bytes from the count to the points: the count, three bytes, two
         // colours, the closed flag and the style code.
         "segment count 1 is more than the " + std::to_string(8 + 100 - segmentsAt - 44) +
             " bytes left can hold at byte " + std::to_string(segmentsAt + pathSize) +
             " while reading vector object 1 points"},
        {"second object cut at its opacity", cut(paths, paths.size() - 2),
         "truncated at byte " + std::to_string(paths.size() - 2) + " while reading vector object 1"},
        {"text cut in its second character", cut(texts, texts.size() - 100),
         "truncated at byte " + std::to_string(texts.size() - 100) +
             " while reading vector object 0 line 0 character 1"},
        {"segment count out of range", patched(paths, segmentsAt, 1, 0x7FFFFFFF),
         "segment count 2147483647 is out of range at byte " + std::to_string(segmentsAt) +
             " while reading vector object 0"},
        {"points beyond the data", patched(paths, segmentsAt, 1, 1000),
         "segment count 1000 is more than the " + std::to_string(paths.size() - segmentsAt - 44) +
             " bytes left can hold at byte " + std::to_string(segmentsAt) + " while reading vector object 0 points"},
        {"gradient colours beyond the data", patched(gradient, coloursAt, 1, 0xFFFFFFF0u),
         "colour count 4294967280 is more than the " + std::to_string(gradient.size() - coloursAt - 4) +
             " bytes left can hold at byte " + std::to_string(coloursAt) + " while reading vector object 0 gradient"},
        {"children beyond the data", patched(grouped, childrenAt, 1, 0x7FFFFFFF),
         "child count 2147483647 is more than the " + std::to_string(grouped.size() - childrenAt - 4) +
             " bytes left can hold at byte " + std::to_string(childrenAt) + " while reading vector object 0 group"},
        {"children in a newer version", patched(grouped, 0, 300, 301),
         "group children in section version 301 (newest 300) at byte " + std::to_string(childrenAt) +
             " while reading vector object 0 group"},
        {"embedded picture beyond MaxPixels", patched(patched(pictured, pictureAt, 3, 60000), pictureAt + 4, 2, 60000),
         "vector object 0 group child 0 embedded picture 60000 \u00d7 60000 exceeds [Limits] MaxPixels 250000000"},
        {"embedded picture whose stream is too short", shortStream,
         "truncated at byte " + std::to_string(shortStream.size()) +
             " while reading vector object 0 group child 0 embedded picture"},
        {"embedded picture without pixels", patched(pictured, pictureAt, 3, 0),
         "picture size 0 \u00d7 2 has no pixels while reading vector object 0 group child 0 embedded picture"},
        {"lines beyond the data", patched(oneLine, linesAt, 1, 0xFFFFFFFFu),
         "line count 4294967295 is more than the " + std::to_string(oneLine.size() - linesAt - 4) +
             " bytes left can hold at byte " + std::to_string(linesAt) + " while reading vector object 0"},
        {"characters beyond the data", patched(oneLine, charactersAt, 1, 0x10000000u),
         "character count 268435456 is more than the " + std::to_string(oneLine.size() - charactersAt - 4) +
             " bytes left can hold at byte " + std::to_string(charactersAt) + " while reading vector object 0 line 0"},
        {"font name beyond the data", patched(shortName, nameAt, 1, 0xFFFFFFFFu),
         "name length 4294967295 is more than the " + std::to_string(shortName.size() - nameAt - 4) +
             " bytes left can hold at byte " + std::to_string(nameAt) +
             " while reading vector object 0 line 0 character 0 font"},
        {"groups nested too deep", deep,
         "vector object 0 group child 0 group child 0 group child 0 group nesting 4 exceeds the limit of 3 at byte " +
             std::to_string(deepestChildrenAt),
         shallow},
    };
    for (const Case& c : cases) {
        // The trace puts the case's name into a failure message. The checks are EXPECTs, so one
        // wrong message does not hide the cases after it.
        SCOPED_TRACE(c.name);
        const Outcome o = readSection(c.bytes, c.limits);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, c.message);
    }
    // The undamaged section is the control: were it refused as well, the failures above would
    // prove nothing about the damage.
    const Outcome whole = readSection(paths);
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
        // Sections under 2 KB that kept the drawing in Qt's flattening and
        // clipping for seconds: 100000 motive members, each a curve across
        // the whole coordinate range filled with a gradient.
        {"slow-gradient-motives-023f38e7", false, 2,
         "vector object 2 is too complex to draw: about 307600040 path segments after flattening, and a section may "
         "take 20000000 in all"},
        {"slow-gradient-motives-5e2ec4bc", false, 2,
         "vector object 4 is too complex to draw: about 307600040 path segments after flattening, and a section may "
         "take 20000000 in all"},
        {"slow-gradient-motives-f90d8fd5", false, 2,
         "vector object 2 is too complex to draw: about 307600040 path segments after flattening, and a section may "
         "take 20000000 in all"},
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
