/*
 * Copies vector objects deeply, samples cubic bezier paths and places characters or motives at
 * distances along them. layoutText turns character widths into advances, hands them to
 * placeCharacters and writes the resulting positions back into the characters in reading order.
 * Both placing methods go through placeAlong, which resamples the path, walks the samples and lets
 * addPlacement file each hit under its segment. The lists and cursors belong to one
 * BezierPointList, so a new sampling or placing call replaces the earlier results.
 */
#include "vector/vector_object.h"

#include <QFont>

#include <cmath>
#include <mutex>

namespace loom {

TextBody::TextBody() = default;
TextBody::~TextBody() = default;

std::size_t TextBody::characterCount() const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line->characters.size();
    return n;
}

VectorObject::VectorObject(std::uint32_t tag, std::int32_t layer) : ownerTag(tag), layerIndex(layer) {}

VectorObject::~VectorObject() = default;

// Neighbouring segments share an end point, so 2 segments need 2 * 3 + 1 = 7 points. A count of 0
// still gives one point, and a negative count gives none.
void VectorObject::allocatePathPoints() {
    const std::size_t n = count >= 0 ? std::size_t(count) * 3 + 1 : 0;
    points.assign(n, QPointF());
    pointSelection.assign(n, 0);
}

// Mode 1 keeps a style that already exists, so setting it twice does not lose changed sizes.
// Values other than 0 and 1 leave lineEnds as it was.
void VectorObject::setLineEnd(int which, std::int32_t value) {
    if (which != 0) {
        lineEndMode2 = value;
        return;
    }
    lineEndMode = value;
    if (value == 0)
        lineEnds.reset();
    else if (value == 1 && !lineEnds)
        lineEnds = std::make_unique<LineEndStyle>();
}

namespace {

// Each character is copied whole, placement included, so the copy needs no new layout. `owner` is
// the text that will hold the returned body; it must keep its address, because the copied path
// stores a plain pointer to it.
std::unique_ptr<TextBody> copyTextBody(const TextBody& src, VectorObject* owner) {
    auto body = std::make_unique<TextBody>();
    body->lines.reserve(src.lines.size());
    for (const auto& line : src.lines) {
        auto l = std::make_unique<TextLine>();
        l->height = line->height;
        l->characters.reserve(line->characters.size());
        for (const auto& c : line->characters) l->characters.push_back(std::make_unique<TextChar>(*c));
        body->lines.push_back(std::move(l));
    }
    if (src.followedPath) {
        // The copy runs along its own copy of the path, which points back at it.
        body->ownedPath = src.followedPath->clone(src.followedPath->ownerTag);
        // clone() has just copied the source path's attachedText, which names the source's text;
        // without this line the duplicate path would keep pointing there.
        body->ownedPath->attachedText = owner;
        body->followedPath = body->ownedPath.get();
    }
    return body;
}

}  // namespace

void VectorObject::copyFrom(const VectorObject& o) {
    // Copying an object onto itself would clear `children` before they are read.
    if (&o == this) return;
    lineEndMode = o.lineEndMode;
    lineEndMode2 = o.lineEndMode2;
    type = o.type;
    penStyle = o.penStyle;
    reservedWord1 = o.reservedWord1;
    reservedWord2 = o.reservedWord2;
    dashCount = o.dashCount;
    dashes = o.dashes;
    penWidth = o.penWidth;
    editorFlag = o.editorFlag;
    if (o.lineEnds && o.lineEndMode >= 1)
        lineEnds = std::make_unique<LineEndStyle>(*o.lineEnds);
    else
        lineEnds.reset();
    opacity = o.opacity;
    count = o.count;
    roundEnds = o.roundEnds;
    editorByteA = o.editorByteA;
    editorByteB = o.editorByteB;
    closed = o.closed;
    reservedByte = o.reservedByte;
    styleCode = o.styleCode;
    penColour = o.penColour;
    areaColour = o.areaColour;
    frame = o.frame;
    points = o.points;
    pointSelection.assign(points.size(), 0);
    label = o.label;
    labelFont = o.labelFont;
    imageFlag = o.imageFlag;
    layerIndex = o.layerIndex;
    cutLayers = o.cutLayers;
    cutLayerCount = o.cutLayerCount;
    reservedWords = o.reservedWords;
    gradientOn = o.gradientOn;
    gradientKind = o.gradientKind;
    gradientDirection = o.gradientDirection;
    gradientColourCount = o.gradientColourCount;
    gradientColours.clear();
    if (o.gradientOn && !o.gradientColours.empty()) {
        gradientColours = o.gradientColours;
        for (auto& c : gradientColours) c |= 0xFF000000u;
    }
    textBody = o.textBody ? copyTextBody(*o.textBody, this) : nullptr;
    // A plain pointer, not a copy: a cloned path names the same text as its source until
    // copyTextBody redirects it.
    attachedText = o.attachedText;
    textSettingA = o.textSettingA;
    textSettingB = o.textSettingB;
    origin = o.origin;
    angle = o.angle;
    rotationCentre = o.rotationCentre;
    groupOn = o.groupOn;
    children.clear();
    children.reserve(o.children.size());
    for (const auto& c : o.children) children.push_back(c->clone(c->ownerTag));
    childCount = o.childCount;
    repeatMode = o.repeatMode;
    spacing = o.spacing;
    repeatCount = o.repeatCount;
    motiveScale = o.motiveScale;
    motiveLength = o.motiveLength;
    reservedReal = o.reservedReal;
    motiveCentre = o.motiveCentre;
    reservedBytes = {o.reservedBytes[0], o.reservedBytes[1], 0};
}

std::unique_ptr<VectorObject> VectorObject::clone(std::uint32_t tag) const {
    auto c = std::make_unique<VectorObject>(tag, layerIndex);
    c->copyFrom(*this);
    return c;
}

// ---------------------------------------------------------------------------

double PointList::currentT() const {
    const PathSample* s = current();
    return s ? s->t : 1.0;
}

const PathSample* PointList::current() const {
    if (cursor_ < 0 || std::size_t(cursor_) >= records.size()) return nullptr;
    return &records[std::size_t(cursor_)];
}

const PathSample* PointList::takeCurrent() {
    const PathSample* s = current();
    ++cursor_;
    return s;
}

QPointF bezierPoint(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t) {
    const double u = 1.0 - t;
    // The weights add up to 1; at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8. At t = 0 and t = 1
    // finite points give exactly p0 and p3.
    const double a = u * u * u, b = 3.0 * u * u * t, c = 3.0 * u * t * t, d = t * t * t;
    return QPointF(a * p0.x() + b * p1.x() + c * p2.x() + d * p3.x(),
                   a * p0.y() + b * p1.y() + c * p2.y() + d * p3.y());
}

namespace {

QPointF bezierDerivative(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t) {
    const double u = 1.0 - t;
    // These are the derivatives of the four curve weights. At t = 0 they are -3, 3, 0 and 0, so
    // the derivative vanishes there when p1 equals p0.
    const double a = -3.0 * u * u, b = 3.0 * u * (1.0 - 3.0 * t), c = 3.0 * t * (2.0 - 3.0 * t), d = 3.0 * t * t;
    return QPointF(a * p0.x() + b * p1.x() + c * p2.x() + d * p3.x(),
                   a * p0.y() + b * p1.y() + c * p2.y() + d * p3.y());
}

double distance(double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); }

}  // namespace

QPointF bezierUnitTangent(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t) {
    QPointF d = bezierDerivative(p0, p1, p2, p3, t);
    double len = std::hypot(d.x(), d.y());
    // Written as a negation so that NaN takes this branch too. With p1 equal to p0 and t = 0, the
    // second try at 0.0001 lets p2 and p3 supply a direction.
    if (!(len > 0)) {
        // A cusp or a control point on the end point: look just beside it.
        if (t <= 0.0001)
            t = 0.0001;
        else if (t < 0.9999)
            t -= 0.00001;
        else
            t = 0.9999;
        d = bezierDerivative(p0, p1, p2, p3, t);
        len = std::hypot(d.x(), d.y());
    }
    if (!(len > 0) || !std::isfinite(len)) return QPointF(1.0, 0.0);
    return QPointF(d.x() / len, d.y() / len);
}

// --- BezierPointList cursors ------------------------------------------------

namespace {

using Lists = std::vector<std::unique_ptr<PointList>>;

void listsFirst(Lists& lists, std::int64_t& cursor) {
    for (auto& l : lists) l->first();
    cursor = 0;
}

void listsNext(Lists& lists, std::int64_t& cursor) {
    if (cursor < 0 || std::size_t(cursor) >= lists.size()) return;
    PointList& cur = *lists[std::size_t(cursor)];
    cur.next();
    // With two lists of 121 records, the 121st call moves on to record 0 of the second list. The
    // last list is never left, which lets listsAtEnd ask it whether the walk is over. An empty
    // list is not skipped: the current record is null there until the next call.
    if (cur.atEnd() && std::size_t(cursor) + 1 < lists.size()) {
        ++cursor;
        lists[std::size_t(cursor)]->first();
    }
}

bool listsAtEnd(const Lists& lists, std::int64_t cursor) {
    if (lists.empty()) return true;
    if (cursor < 0) return false;
    if (std::size_t(cursor) >= lists.size()) return true;
    return std::size_t(cursor) + 1 == lists.size() && lists[std::size_t(cursor)]->atEnd();
}

const PathSample* listsCurrent(const Lists& lists, std::int64_t cursor) {
    if (cursor < 0 || std::size_t(cursor) >= lists.size()) return nullptr;
    return lists[std::size_t(cursor)]->current();
}

double listsCurrentT(const Lists& lists, std::int64_t cursor) {
    if (cursor < 0 || std::size_t(cursor) >= lists.size()) return 1.0;
    return lists[std::size_t(cursor)]->currentT();
}

}  // namespace

void BezierPointList::first() { listsFirst(samples_, sampleCursor_); }
void BezierPointList::next() { listsNext(samples_, sampleCursor_); }
bool BezierPointList::atEnd() const { return listsAtEnd(samples_, sampleCursor_); }
double BezierPointList::currentT() const { return listsCurrentT(samples_, sampleCursor_); }
const PathSample* BezierPointList::current() const { return listsCurrent(samples_, sampleCursor_); }
void BezierPointList::firstPlacement() { listsFirst(placements_, placementCursor_); }
void BezierPointList::nextPlacement() { listsNext(placements_, placementCursor_); }
bool BezierPointList::atEndPlacement() const { return listsAtEnd(placements_, placementCursor_); }
double BezierPointList::currentTPlacement() const { return listsCurrentT(placements_, placementCursor_); }
const PathSample* BezierPointList::currentPlacement() const { return listsCurrent(placements_, placementCursor_); }

// --- sampling and placement -------------------------------------------------

void BezierPointList::sample(const VectorObject& path) {
    samples_.clear();
    placements_.clear();
    // Both pointers refer to records in the lists just cleared.
    previous_ = currentSample_ = nullptr;
    if (path_ != &path || !haveCopy_) {
        controlPoints_ = path.points;
        haveCopy_ = true;
    }
    path_ = &path;
    // The size match keeps the index 3 * k + 3 below within range: for the last segment it is 3 *
    // n, the last of the 3 * n + 1 points.
    if (!path.hasPathPoints() || controlPoints_.size() != path.points.size()) return;

    const std::size_t n = std::size_t(path.count);
    samples_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const QPointF& p0 = controlPoints_[3 * k];
        const QPointF& p1 = controlPoints_[3 * k + 1];
        const QPointF& p2 = controlPoints_[3 * k + 2];
        const QPointF& p3 = controlPoints_[3 * k + 3];
        const double l1 = distance(p0.x(), p0.y(), p1.x(), p1.y());
        const double l2 = distance(p1.x(), p1.y(), p2.x(), p2.y());
        const double l3 = distance(p2.x(), p2.y(), p3.x(), p3.y());
        const double s = l1 + l2 + l3;
        auto list = std::make_unique<PointList>();
        // 40 steps for each of the three legs of the control polygon, plus the end sample.
        list->records.resize(121);
        const bool degenerate = !(s > 0) || !std::isfinite(s);
        for (int i = 0; i <= 120; ++i) {
            PathSample& r = list->records[std::size_t(i)];
            r.segment = std::int32_t(k);
            if (degenerate) {
                // No extent: every sample sits on the start point, adding no length.
                r.t = i / 120.0;
                r.x = p0.x();
                r.y = p0.y();
                continue;
            }
            // t is the share of the control polygon covered so far. With legs of 10, 20 and 10, i
            // = 20 gives 5 / 40 = 0.125 and i = 60 gives (10 + 10) / 40 = 0.5. The last sample
            // gets exactly 1, free of rounding, so the segment ends on p3.
            double t;
            if (i < 40)
                t = (l1 * i / 40) / s;
            else if (i < 80)
                t = (l1 + l2 * (i - 40) / 40) / s;
            else if (i < 120)
                t = (l1 + l2 + l3 * (i - 80) / 40) / s;
            else
                t = 1.0;
            const QPointF b = bezierPoint(p0, p1, p2, p3, t);
            r.t = t;
            r.x = b.x();
            r.y = b.y();
        }
        samples_.push_back(std::move(list));
    }
}

double BezierPointList::pathLength() {
    // Uses the shared sample cursor and leaves it at the end, so it must not be called in the
    // middle of another walk. At a segment border both samples lie on the shared control point and
    // add 0.
    double length = 0;
    first();
    const PathSample* p = current();
    if (!p) return 0;
    next();
    while (!atEnd()) {
        const PathSample* q = current();
        if (!q) break;
        const double s = distance(p->x, p->y, q->x, q->y);
        if (std::isfinite(s)) length += s;
        p = q;
        next();
    }
    return length;
}

void BezierPointList::addPlacement(std::int32_t segment, double t) {
    // Segment 1 needs points 3 to 6, so at least 7 must be there. The loop below then adds empty
    // lists up to the segment's index, so that a list's index is its segment.
    if (segment < 0 || std::size_t(segment) * 3 + 3 >= controlPoints_.size()) return;
    while (placements_.size() <= std::size_t(segment)) placements_.push_back(std::make_unique<PointList>());
    const std::size_t k = std::size_t(segment);
    const QPointF& p0 = controlPoints_[3 * k];
    const QPointF& p1 = controlPoints_[3 * k + 1];
    const QPointF& p2 = controlPoints_[3 * k + 2];
    const QPointF& p3 = controlPoints_[3 * k + 3];
    const QPointF b = bezierPoint(p0, p1, p2, p3, t);
    const QPointF u = bezierUnitTangent(p0, p1, p2, p3, t);
    PathSample r;
    r.segment = segment;
    r.t = t;
    r.x = b.x();
    r.y = b.y();
    r.tx = u.x();
    r.ty = u.y();
    // The tangent turned by a quarter: (1, 0) gives (0, 1), which points down the picture because
    // y grows downwards.
    r.nx = -u.y();
    r.ny = u.x();
    placements_[k]->records.push_back(r);
}

// Walks the samples once, adding up the distance d, and places each target in the step where d
// first reaches it. `targets` must be in ascending order, since neither the walk nor ti goes back.
// Targets beyond the path's length get no placement.
void BezierPointList::placeAlong(const VectorObject& path, const std::vector<double>& targets) {
    sample(path);
    if (targets.empty()) return;
    std::size_t ti = 0;
    double d = 0;
    first();
    const PathSample* p = current();
    if (!p) return;
    next();
    while (ti < targets.size() && !atEnd()) {
        const PathSample* q = current();
        if (!q) break;
        previous_ = p;
        currentSample_ = q;
        const double s = distance(p->x, p->y, q->x, q->y);
        // Steps without length are passed over, which also keeps a / s defined. A target of 0
        // lands on the start of the first step that has length.
        if (s > 0 && std::isfinite(s)) {
            d += s;
            while (ti < targets.size() && targets[ti] <= d) {
                // The distance from p to the target. If a step of s = 5 has brought d to 12,
                // target 10 gives a = 5 - 2 = 3, so t is taken three fifths of the way from p to
                // q.
                const double a = s - (d - targets[ti]);
                if (p->segment == q->segment) {
                    addPlacement(q->segment, p->t + (q->t - p->t) * a / s);
                } else {
                    // Across a border, q's parameter counts on from p's as t + 1. A u below 1 is
                    // still in p's segment; otherwise u - 1 is the parameter in q's.
                    const double u = p->t + (q->t + 1.0 - p->t) * a / s;
                    if (u < 1.0)
                        addPlacement(p->segment, u);
                    else
                        addPlacement(q->segment, u - 1.0);
                }
                ++ti;
            }
        }
        p = q;
        next();
    }
}

const std::vector<std::unique_ptr<PointList>>& BezierPointList::placeCharacters(const VectorObject& path,
                                                                                const std::vector<double>& advances) {
    // Advances of 5, 12 and 9 become targets 5, 17 and 26.
    std::vector<double> targets;
    targets.reserve(advances.size());
    double sum = 0;
    for (double a : advances) {
        sum += a;
        targets.push_back(sum);
    }
    placeAlong(path, targets);
    return placements_;
}

const std::vector<std::unique_ptr<PointList>>& BezierPointList::placeMotives(const VectorObject& path, int c) {
    sample(path);
    const double length = pathLength();
    if (!(length > 0) || c < 1) {
        placements_.clear();
        return placements_;
    }
    std::vector<double> targets;
    targets.reserve(std::size_t(c));
    // A length of 100 and c = 4 give 25, 50, 75 and 100: the start of the path gets no motive, its
    // end does.
    for (int k = 1; k <= c; ++k) targets.push_back(k * length / c);
    targets.back() = length;  // the last target is the whole length, free of rounding
    placeAlong(path, targets);
    return placements_;
}

// --- text layout -------------------------------------------------------------

void layoutText(VectorObject& text) {
    if (!text.isText() || !text.textBody) return;
    TextBody& body = *text.textBody;
    if (!body.followedPath) {
        const double l = text.frame[0], t = text.frame[1], r = text.frame[2], b = text.frame[3];
        text.points = {QPointF(l, t), QPointF(l, b), QPointF(r, b), QPointF(r, t), QPointF(l, t)};
        if (text.angle != 0) {
            const double cx = std::trunc(text.rotationCentre.x());
            const double cy = std::trunc(text.rotationCentre.y());
            const double a = text.angle * M_PI / 180.0;
            const double ca = std::cos(a), sa = std::sin(a);
            for (QPointF& p : text.points) {
                // dy is taken upwards, so a positive angle turns counter-clockwise on the picture.
                // With centre (10, 10) and 90 degrees, (20, 10) has dx = 10 and dy = 0 and moves
                // to (10, 0).
                const double dx = p.x() - cx, dy = cy - p.y();
                p = QPointF(cx + dx * ca - dy * sa, cy - (dy * ca + dx * sa));
            }
        }
        return;
    }

    std::vector<double> advances;
    advances.reserve(body.characterCount());
    // Targets are character centres: half the previous width plus half the own one. Widths 10 and
    // 6 give advances 5 and 8, so the centres lie at 5 and 13. A line break adds 0 but still takes
    // an entry, which keeps advances and characters in step.
    double previousWidth = 0;
    body.forEachChar([&](const TextChar& c) {
        if (c.isLineBreak()) {
            advances.push_back(0);
            return;
        }
        const double w = c.advance * double(c.charSpacing);
        advances.push_back(0.5 * previousWidth + 0.5 * w);
        previousWidth = w;
    });

    BezierPointList list;
    const auto& placements = list.placeCharacters(*body.followedPath, advances);
    std::vector<TextChar*> chars;
    chars.reserve(advances.size());
    for (auto& line : body.lines)
        for (auto& c : line->characters) chars.push_back(c.get());
    std::size_t next = 0;
    // Placements come out in the order of the targets, so the n-th one belongs to the n-th
    // character. A line break uses up its placement but is marked as not placed.
    for (const auto& seg : placements) {
        for (const PathSample& p : seg->records) {
            if (next >= chars.size()) break;
            TextChar& c = *chars[next++];
            c.placed = c.isLineBreak() ? 0 : 1;
            c.placement = {p.x, p.y, p.tx, p.ty, p.nx, p.ny};
        }
    }
    // Characters past the end of the path lose the mark from an earlier layout; their old
    // placement values stay.
    for (; next < chars.size(); ++next) chars[next]->placed = 0;
}

void ensureFontSubstitutions() {
    static std::once_flag once;
    // Threads that arrive together wait until the first has finished, so none goes on without the
    // substitutions.
    std::call_once(once, [] {
        QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
        QFont::insertSubstitution(QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"));
        QFont::insertSubstitution(QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"));
    });
}

}  // namespace loom
