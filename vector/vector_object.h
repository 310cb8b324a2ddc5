#pragma once
// In-memory form of a template's vector overlay: one record type for paths,
// texts and motive groups, the text structures, the line-end style of an open
// path, and the point lists that sample a path so that characters and motives
// can be placed along it.
//
// Coordinates are reals in pixels of the template's photograph, x to the right
// and y downwards; stored angles are in degrees.
#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace loom {

class VectorObject;
using VectorObjectList = std::vector<std::unique_ptr<VectorObject>>;

// Object types kept by the reader. Types 2, 3 and 4 are editor types that
// never survive reading; they draw nothing.
enum VectorObjectType : std::int32_t {
    kGroupPathType = 0,  // path form that occurs only inside groups
    kPathType = 1,
    kLabelType = 4,
    kTextType = 5,
};

// Arrowheads of an open path. Exists only while the path's line-end mode is 1.
struct LineEndStyle {
    std::uint8_t kind = 1;  // 0 open heads over the whole line; else filled heads, line cut back
    std::uint8_t bothEnds = 0;
    double size = 2.0;  // in multiples of the pen width
    double widthFactor = 1.0;
    double lengthFactor = 1.0;

    void reset() { *this = LineEndStyle{}; }
};

struct TextChar {
    std::uint8_t editorByte = 0;
    double width = 0;  // bounding rectangle of the one-character string, pixels
    double height = 0;
    QFont font;
    std::array<char16_t, 2> character{0, 0};  // code unit + terminating zero; 13 = line break
    std::uint32_t flagWord = 0;
    QColor colour;  // invalid until read
    std::int32_t advance = 0;
    float charSpacing = 0;
    float lineSpacing = 0;
    std::uint8_t editorFlag = 0;
    std::uint8_t placed = 0;  // set by layoutText: has a place on the followed path
    std::int32_t escapement = 0;
    // Position x, y on the path, unit tangent x, y, unit normal x, y.
    std::array<double, 6> placement{};

    char16_t code() const { return character[0]; }
    bool isLineBreak() const { return character[0] == 13; }
};

struct TextLine {
    std::int32_t height = 0;
    std::vector<std::unique_ptr<TextChar>> characters;
};

struct TextBody {
    std::vector<std::unique_ptr<TextLine>> lines;
    // The path the text runs along; not owned, except that a deep copy of a
    // text owns the copy of its path in ownedPath (followedPath then points
    // at it).
    VectorObject* followedPath = nullptr;
    std::unique_ptr<VectorObject> ownedPath;

    TextBody();
    ~TextBody();
    TextBody(const TextBody&) = delete;
    TextBody& operator=(const TextBody&) = delete;

    // Characters in reading order (lines in order, characters in order).
    template <typename F>
    void forEachChar(F&& f) const {
        for (const auto& line : lines)
            for (const auto& c : line->characters) f(*c);
    }
    std::size_t characterCount() const;
};

class VectorObject {
public:
    VectorObject(std::uint32_t ownerTag = 0, std::int32_t layerIndex = 0);
    ~VectorObject();
    VectorObject(const VectorObject&) = delete;
    VectorObject& operator=(const VectorObject&) = delete;

    // Deep copy of `other`: every field except the owner tag, the hidden mark
    // and the point selection (made afresh, cleared). The line-end style is
    // kept only while the source's mode is at least 1; the gradient table is
    // kept only while the source has gradientOn, each entry made opaque; a
    // followed path is duplicated and owned by the copy's text body.
    void copyFrom(const VectorObject& other);
    std::unique_ptr<VectorObject> clone(std::uint32_t ownerTag = 0) const;

    // which 0: line-end mode (0 drops the style, 1 creates one with defaults,
    // anything else only stores); which 1: the second setting.
    void setLineEnd(int which, std::int32_t value);
    std::int32_t lineEnd(int which) const { return which == 0 ? lineEndMode : lineEndMode2; }

    bool isPath() const { return type == kPathType || type == kGroupPathType; }
    bool isText() const { return type == kTextType; }
    // A path whose 3n+1 control points are all there. Paths read from very
    // old sections have a segment count but no points; they draw nothing.
    bool hasPathPoints() const { return isPath() && count >= 1 && points.size() == std::size_t(count) * 3 + 1; }
    bool hasChildren() const { return !children.empty(); }

    std::uint32_t ownerTag = 0;
    std::int32_t lineEndMode = 0;
    std::int32_t lineEndMode2 = 0;
    std::int32_t type = 0;
    std::int32_t penStyle = 21;  // anything outside 0..5 draws solid
    std::uint32_t reservedWord1 = 0;
    std::uint32_t reservedWord2 = 0;
    double dashCount = 0;  // whole part counts, 0..6
    std::array<double, 6> dashes{};
    double penWidth = 0;
    std::uint8_t editorFlag = 0;
    std::unique_ptr<LineEndStyle> lineEnds;
    std::int32_t opacity = 100;
    std::int32_t count = 0;  // path: segments; text: characters
    std::uint8_t roundEnds = 0;
    std::uint8_t editorByteA = 0;
    std::uint8_t editorByteB = 1;
    std::uint8_t closed = 0;
    std::uint8_t reservedByte = 0;
    std::int32_t styleCode = 0;
    QColor penColour = QColor(0, 0, 0);
    QColor areaColour;              // invalid
    std::array<double, 4> frame{};  // left, top, right, bottom
    std::vector<QPointF> points;    // path: 3n+1 control points; text: 5 outline points
    QString label;
    QFont labelFont = QFont(QStringLiteral("Arial"), 12);
    std::uint8_t imageFlag = 0;
    std::uint8_t hidden = 0;
    std::vector<std::uint8_t> pointSelection;  // one byte per point, all clear
    std::int32_t layerIndex = 0;
    std::array<std::int32_t, 8> cutLayers{-1, -1, -1, -1, -1, -1, -1, -1};
    std::int32_t cutLayerCount = 0;
    std::array<std::uint32_t, 2> reservedWords{};
    std::uint8_t gradientOn = 0;
    std::int32_t gradientKind = 0;
    std::int32_t gradientDirection = 0;
    std::int32_t gradientColourCount = 0;
    std::vector<std::uint32_t> gradientColours;  // 0xAARRGGBB
    std::unique_ptr<TextBody> textBody;
    VectorObject* attachedText = nullptr;  // on a path: the text running along it
    std::int32_t textSettingA = 0;
    std::int32_t textSettingB = 0;
    QPointF origin;
    double angle = 0;
    QPointF rotationCentre;
    std::uint8_t groupOn = 0;
    VectorObjectList children;  // a group's motives
    std::int32_t childCount = 0;
    std::int32_t repeatMode = 0;
    double spacing = 0;
    std::int32_t repeatCount = 0;
    double motiveScale = 1.0;
    double motiveLength = 0;
    double reservedReal = 0;
    QPointF motiveCentre;
    std::array<std::uint8_t, 3> reservedBytes{};

    // Makes room for the 3n+1 control points of the current count (zeros) and
    // a cleared point selection. Callers check the count first.
    void allocatePathPoints();
};

// One sample or placement on a path.
struct PathSample {
    std::int32_t segment = 0;
    double t = 0;
    double x = 0, y = 0;
    double tx = 0, ty = 0;  // unit tangent (zero for samples)
    double nx = 0, ny = 0;  // unit normal (-ty, tx)
};

// Samples or placements of one bezier segment with a cursor.
class PointList {
public:
    virtual ~PointList() = default;
    virtual void first() { cursor_ = 0; }
    virtual void next() { ++cursor_; }
    virtual bool atEnd() const { return cursor_ < 0 || std::size_t(cursor_) >= records.size(); }
    virtual double currentT() const;
    virtual const PathSample* current() const;
    virtual const PathSample* takeCurrent();

    std::vector<PathSample> records;

private:
    std::int64_t cursor_ = 0;
};

// Curve point and unit tangent of a cubic bezier.
QPointF bezierPoint(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t);
// Unit tangent at t; when the derivative vanishes the parameter is moved a
// little and tried again; (1, 0) if the segment has no direction at all.
QPointF bezierUnitTangent(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t);

// A sampled path: 121 samples per segment found by walking the control polygon
// evenly, and the placements computed along those samples.
class BezierPointList {
public:
    BezierPointList() = default;
    virtual ~BezierPointList() = default;
    BezierPointList(const BezierPointList&) = delete;
    BezierPointList& operator=(const BezierPointList&) = delete;

    // Cursor over the samples.
    virtual void first();
    virtual void next();
    virtual bool atEnd() const;
    virtual double currentT() const;
    virtual const PathSample* current() const;
    // Cursor over the placements.
    virtual void firstPlacement();
    virtual void nextPlacement();
    virtual bool atEndPlacement() const;
    virtual double currentTPlacement() const;
    virtual const PathSample* currentPlacement() const;

    // Samples `path` (earlier samples are dropped). A path without its control
    // points gives no samples. Segments without extent (all four control
    // points equal, or not finite) give 121 copies of their start point and so
    // add no length.
    void sample(const VectorObject& path);
    // Places a target at the running sum of `advances` (characters).
    const std::vector<std::unique_ptr<PointList>>& placeCharacters(const VectorObject& path,
                                                                   const std::vector<double>& advances);
    // Places `count` motives at k * L / count, k = 1..count. A path of no
    // length gives no placements.
    const std::vector<std::unique_ptr<PointList>>& placeMotives(const VectorObject& path, int count);
    // Sum of the straight distances between consecutive samples.
    double pathLength();

    const std::vector<std::unique_ptr<PointList>>& samples() const { return samples_; }
    const std::vector<std::unique_ptr<PointList>>& placements() const { return placements_; }
    const std::vector<QPointF>& controlPoints() const { return controlPoints_; }

private:
    void placeAlong(const VectorObject& path, const std::vector<double>& targets);
    void addPlacement(std::int32_t segment, double t);

    std::vector<std::unique_ptr<PointList>> samples_;
    std::vector<std::unique_ptr<PointList>> placements_;
    std::int64_t sampleCursor_ = 0;
    std::int64_t placementCursor_ = 0;
    const PathSample* previous_ = nullptr;
    const PathSample* currentSample_ = nullptr;
    const VectorObject* path_ = nullptr;
    std::vector<QPointF> controlPoints_;
    bool haveCopy_ = false;
};

// Recomputes a text's outline (no followed path) or its characters'
// placements along the followed path. Does nothing for a non-text.
void layoutText(VectorObject& text);

// Installs the font substitutions that stand in for the common Windows
// families (Arial, Times New Roman, Courier New -> Liberation). Idempotent and
// process-wide: the server and the command-line renderer call the same thing,
// so the same request gives the same glyphs.
void ensureFontSubstitutions();

}  // namespace loom
