/*
 * Turns JSON text into the Scene that the template writer takes, loading or drawing its pictures,
 * masks and meshes on the way. loadSceneFile reads the bytes and hands them to parseScene, which
 * runs a Parser over the root object; its methods descend record by record, wrapping each JSON
 * object in an Obj that ticks off the keys read and refuses leftovers. Problems at any depth are
 * thrown as a SceneError, which parseScene turns into a message and a false result. The document
 * size must be read first and the named surfaces next, because pictures, masks and meshes depend
 * on them. One byte budget is shared by the whole parse.
 */
#include "tools/dzt/scene_json.h"

#include "core/limits.h"
#include "tools/dzt/procedural.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPolygonF>

#include <cmath>
#include <map>
#include <set>

namespace loom::dzt {

namespace {

// Scene files are small; anything larger is not a scene description.
constexpr qint64 kMaxSceneFileBytes = 16 << 20;
// Upper bounds on what a scene may ask the writer to produce, so that a
// typing slip cannot make us allocate without end.
constexpr std::int64_t kMaxMeshNodes = 1 << 22;
// 1 << 22 is 4,194,304 entries, so a 2048 x 2048 mesh or grid just passes this test. It is
// compared with a product formed in 64 bits, because two 32-bit counts can overflow when
// multiplied.
constexpr std::int64_t kMaxGridPoints = 1 << 22;
// Bounds the recursion between vectorObject() and path(). Objects of the section itself have depth
// 0, so children down to depth 16 are accepted and depth 17 is refused.
constexpr int kMaxVectorDepth = 16;

// The one exception type for bad scene content. It does not derive from std::exception, so a
// handler for that would miss it; parseScene catches it by name.
struct SceneError {
    // Already holds the place in the scene, so nothing needs to be added on the way up.
    QString message;
};

// Being noreturn lets value-returning functions end in a call to it, as toColour does. An empty
// `where` stands for the root object, whose messages carry no path.
[[noreturn]] void fail(const QString& where, const QString& what) {
    throw SceneError{where.isEmpty() ? what : where + QStringLiteral(": ") + what};
}

// The phrases carry their article because they are put into sentences such as "must be an integer,
// not a string". An undefined value, which is what reading an absent key yields, comes out as
// "nothing".
QString typeName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

std::int64_t toInteger(const QJsonValue& v, const QString& where, std::int64_t lo, std::int64_t hi) {
    if (!v.isDouble()) fail(where, QStringLiteral("must be an integer, not %1").arg(typeName(v)));
    const double d = v.toDouble();
    // An infinity equals its own floor, so the test for finiteness cannot be left to the
    // comparison.
    if (!std::isfinite(d) || d != std::floor(d)) fail(where, QStringLiteral("must be an integer"));
    // The range has to be settled before the cast below, since converting a double that does not
    // fit the integer type is undefined behaviour.
    if (d < double(lo) || d > double(hi))
        fail(where, QStringLiteral("%1 is out of range %2..%3").arg(d).arg(lo).arg(hi));
    return std::int64_t(d);
}

// Whole numbers are accepted as well, JSON having one number type. Infinities and NaN are refused
// here so that later geometry can count on finite values.
double toReal(const QJsonValue& v, const QString& where) {
    if (!v.isDouble()) fail(where, QStringLiteral("must be a number, not %1").arg(typeName(v)));
    const double d = v.toDouble();
    if (!std::isfinite(d)) fail(where, QStringLiteral("must be a finite number"));
    return d;
}

// [x, y, depth, shade, ...]: the entries both node lists and key points share.
MeshNodeSpec meshNode(const QJsonArray& p, const QString& where) {
    // Callers must have checked that the array has at least two entries. Depth and shade stay 0
    // when left out, and `key` stays false: the callers set it, because node lists and key points
    // treat it differently.
    MeshNodeSpec n;
    n.x = toReal(p[0], where);
    n.y = toReal(p[1], where);
    if (p.size() > 2) n.depth = toReal(p[2], where);
    if (p.size() > 3) n.shadeOffset = toReal(p[3], where);
    return n;
}

// Accepts a string that QColor understands, names included, or an array of channels from 0 to 255.
// QColor makes an invalid colour from an unknown name without complaint, hence the explicit test
// first.
QColor toColour(const QJsonValue& v, const QString& where) {
    if (v.isString()) {
        const QString s = v.toString();
        if (!QColor::isValidColor(s)) fail(where, QStringLiteral("'%1' is not a colour").arg(s));
        return QColor(s);
    }
    if (v.isArray()) {
        const QJsonArray a = v.toArray();
        if (a.size() != 3 && a.size() != 4) fail(where, QStringLiteral("a colour array holds 3 or 4 channels"));
        // Alpha starts at 255, so [200, 10, 10] is opaque and [200, 10, 10, 128] about half
        // transparent.
        int c[4] = {0, 0, 0, 255};
        for (int i = 0; i < a.size(); ++i) c[i] = int(toInteger(a[i], where, 0, 255));
        return QColor(c[0], c[1], c[2], c[3]);
    }
    fail(where, QStringLiteral("must be a colour (\"#rrggbb\" or [r, g, b])"));
}

// A JSON object whose keys are checked off as they are read; finish()
// rejects whatever is left, so a misspelt key never passes silently.
class Obj {
public:
    // The message must use the member where_, because the parameter of the same purpose has been
    // moved from by the time the body runs.
    Obj(const QJsonValue& v, QString where) : where_(std::move(where)) {
        if (!v.isObject()) fail(where_, QStringLiteral("must be an object, not %1").arg(typeName(v)));
        o_ = v.toObject();
    }
    const QString& where() const { return where_; }
    // Builds the path shown in messages: "layers[2]" and "name" give "layers[2].name". For the
    // root, where the path is empty, the key stands alone without a dot.
    QString at(const QString& key) const { return where_.isEmpty() ? key : where_ + QLatin1Char('.') + key; }
    // Asking counts as reading: a key that is present is ticked off here. A branch that asks for a
    // key and then ignores its value therefore hides it from finish(), and has to report the
    // misuse itself.
    bool has(const QString& key) {
        if (!o_.contains(key)) return false;
        used_.insert(key);
        return true;
    }
    // Absent keys yield an undefined value, which the typed readers refuse as "nothing". Ticking
    // off an absent name does no harm, because finish() walks over the keys that are present.
    QJsonValue get(const QString& key) {
        used_.insert(key);
        return o_.value(key);
    }
    // The cast to T is unchecked, so lo and hi must lie within T. The default is returned without
    // a range test, which lets a marker such as -1 serve as default for a range of 0..99.
    template <typename T>
    T integer(const QString& key, T def, std::int64_t lo, std::int64_t hi) {
        return has(key) ? T(toInteger(get(key), at(key), lo, hi)) : def;
    }
    std::int32_t i32(const QString& key, std::int32_t def) {
        return integer<std::int32_t>(key, def, INT32_MIN, INT32_MAX);
    }
    std::uint32_t u32(const QString& key, std::uint32_t def) { return integer<std::uint32_t>(key, def, 0, UINT32_MAX); }
    std::uint8_t u8(const QString& key, std::uint8_t def) { return integer<std::uint8_t>(key, def, 0, 255); }
    double real(const QString& key, double def) { return has(key) ? toReal(get(key), at(key)) : def; }
    bool boolean(const QString& key, bool def) {
        if (!has(key)) return def;
        const QJsonValue v = get(key);
        if (!v.isBool()) fail(at(key), QStringLiteral("must be true or false, not %1").arg(typeName(v)));
        return v.toBool();
    }
    QString string(const QString& key, const QString& def) {
        if (!has(key)) return def;
        const QJsonValue v = get(key);
        if (!v.isString()) fail(at(key), QStringLiteral("must be a string, not %1").arg(typeName(v)));
        return v.toString();
    }
    QColor colour(const QString& key, const QColor& def) { return has(key) ? toColour(get(key), at(key)) : def; }
    // Unlike the readers with a default, this one fails when the key is absent. Callers ask has()
    // first for an optional array and call it directly for a required one.
    QJsonArray array(const QString& key) {
        const QJsonValue v = get(key);
        if (!v.isArray()) fail(at(key), QStringLiteral("must be an array, not %1").arg(typeName(v)));
        return v.toArray();
    }
    QPoint point(const QString& key, const QPoint& def) {
        if (!has(key)) return def;
        return toPoint(get(key), at(key));
    }
    QPointF pointF(const QString& key, const QPointF& def) {
        if (!has(key)) return def;
        return toPointF(get(key), at(key));
    }
    // Static, so that elements of an array can be read too, where there is no key to look up. Both
    // coordinates must be whole numbers; toPointF is the counterpart for fractions.
    static QPoint toPoint(const QJsonValue& v, const QString& where) {
        if (!v.isArray() || v.toArray().size() != 2) fail(where, QStringLiteral("must be a point [x, y]"));
        const QJsonArray a = v.toArray();
        return QPoint(int(toInteger(a[0], where, INT32_MIN, INT32_MAX)),
                      int(toInteger(a[1], where, INT32_MIN, INT32_MAX)));
    }
    static QPointF toPointF(const QJsonValue& v, const QString& where) {
        if (!v.isArray() || v.toArray().size() != 2) fail(where, QStringLiteral("must be a point [x, y]"));
        const QJsonArray a = v.toArray();
        return QPointF(toReal(a[0], where), toReal(a[1], where));
    }
    // Must come after the last read of the object, since a key not yet asked for counts as
    // unknown. Each nested object needs its own call; without it, misspelt keys in that object
    // would go unnoticed.
    void finish() const {
        for (auto it = o_.begin(); it != o_.end(); ++it)
            if (!used_.count(it.key())) fail(where_, QStringLiteral("unknown key '%1'").arg(it.key()));
    }

private:
    QJsonObject o_;
    QString where_;
    // Names asked for so far. After get() it can also hold names that the object does not have.
    std::set<QString> used_;
};

// Gives the path of an array element, so "layers" and 2 become "layers[2]".
QString indexed(const QString& where, int i) { return QStringLiteral("%1[%2]").arg(where).arg(i); }

// Reads one scene. Root values are written straight into the Scene it was given, so after a
// failure that Scene is half filled; parseScene hands in a local one for this reason. Nested
// records are built as values and added once complete.
class Parser {
public:
    // Each picture alone may be within the size limits, while a few hundred
    // document-size masks would not be; hence one budget for the scene.
    Parser(QString baseDir, Scene& scene, std::uint64_t budget)
        : baseDir_(std::move(baseDir)), s_(scene), budget_(budget), budgetLeft_(budget) {}

    // The order of the blocks carries meaning: size, then surfaces, then whatever uses them.
    // finish() comes last, when every known key has been asked for.
    void run(const QJsonValue& root) {
        Obj o(root, QString());
        // The default of 0 lies outside the allowed 1..INT32_MAX and merely stands in until the
        // presence test below.
        s_.width = o.integer<std::int32_t>(QStringLiteral("width"), 0, 1, INT32_MAX);
        s_.height = o.integer<std::int32_t>(QStringLiteral("height"), 0, 1, INT32_MAX);
        // Reports a missing dimension as such, before checkSize would refuse the 0 left in its
        // place with a message about the picture size.
        if (!o.has(QStringLiteral("width")) || !o.has(QStringLiteral("height")))
            fail(QString(), QStringLiteral("width and height are required"));
        // From here on docSize() is positive and within the limits, which the mask sizes, default
        // picture sizes and surface defaults below rely on.
        checkSize(s_.width, s_.height, QStringLiteral("width/height"));
        s_.formatVersion = o.integer<std::uint16_t>(QStringLiteral("formatVersion"), 250, 0, 65535);
        s_.resolution = o.integer<std::uint16_t>(QStringLiteral("resolution"), 160, 0, 65535);
        s_.packing = o.integer<std::uint8_t>(QStringLiteral("packing"), 2, 0, 255);
        s_.skipSelector = o.integer<std::uint16_t>(QStringLiteral("skipSelector"), 8, 0, 65535);
        if (o.has(QStringLiteral("palette"))) {
            const QJsonArray a = o.array(QStringLiteral("palette"));
            if (a.size() > 256) fail(o.at(QStringLiteral("palette")), QStringLiteral("at most 256 colours"));
            for (int i = 0; i < a.size(); ++i)
                s_.palette.push_back(toColour(a[i], indexed(o.at(QStringLiteral("palette")), i)));
        }
        s_.documentVersion = o.integer<std::int32_t>(QStringLiteral("documentVersion"), 300, INT32_MIN, INT32_MAX);
        // Surfaces are looked up by name from room pictures, masks and meshes, so they have to be
        // in place before the first picture is made.
        if (o.has(QStringLiteral("surfaces"))) {
            Obj surfaces(o.get(QStringLiteral("surfaces")), QStringLiteral("surfaces"));
            // The Obj built above has refused anything that is not an object, so toObject() cannot
            // quietly turn a wrong value into an empty list here.
            const QJsonObject raw = o.get(QStringLiteral("surfaces")).toObject();
            // The keys are names chosen by the scene, so there is no fixed set to check them
            // against. Each one becomes the handle by which namedSurface() finds the surface.
            for (auto it = raw.begin(); it != raw.end(); ++it) {
                surfaces.has(it.key());
                surfaces_[it.key()] = surface(it.value(), surfaces.at(it.key()));
            }
        }
        if (o.has(QStringLiteral("baseImage")))
            s_.baseImage = picture(o.get(QStringLiteral("baseImage")), o.at(QStringLiteral("baseImage")), docSize());
        if (o.has(QStringLiteral("outputImage")))
            s_.outputImage =
                picture(o.get(QStringLiteral("outputImage")), o.at(QStringLiteral("outputImage")), docSize());
        s_.sectionVersion = o.i32(QStringLiteral("sectionVersion"), 4);
        s_.documentFlag = o.u8(QStringLiteral("documentFlag"), 0);
        if (o.has(QStringLiteral("colours"))) {
            const QJsonArray a = o.array(QStringLiteral("colours"));
            // All three colours must be given together; a scene that wants to change one repeats
            // the other two.
            if (a.size() != 3) fail(o.at(QStringLiteral("colours")), QStringLiteral("must hold three colours"));
            for (int i = 0; i < 3; ++i)
                s_.colours[std::size_t(i)] = toColour(a[i], indexed(o.at(QStringLiteral("colours")), i));
        }
        s_.selectedLayer = o.i32(QStringLiteral("selectedLayer"), 0);
        if (o.has(QStringLiteral("ruler"))) {
            Obj r(o.get(QStringLiteral("ruler")), o.at(QStringLiteral("ruler")));
            s_.rulerLength = r.i32(QStringLiteral("length"), 0);
            // The current value is passed as default, so a ruler that gives only its length keeps
            // the start and end that Scene begins with.
            s_.rulerStart = r.point(QStringLiteral("start"), s_.rulerStart);
            s_.rulerEnd = r.point(QStringLiteral("end"), s_.rulerEnd);
            r.finish();
        }
        if (o.has(QStringLiteral("grids"))) {
            const QJsonArray a = o.array(QStringLiteral("grids"));
            for (int i = 0; i < a.size(); ++i)
                s_.grids.push_back(grid(a[i], indexed(o.at(QStringLiteral("grids")), i)));
        }
        if (o.has(QStringLiteral("layerMask"))) {
            // The word "empty" must be caught before mask() sees it, because mask() would take it
            // for a file name. It sets a flag and leaves layerMask null, while other values are
            // turned into a real mask.
            const QJsonValue v = o.get(QStringLiteral("layerMask"));
            if (v.isString() && v.toString() == QLatin1String("empty"))
                s_.emptyLayerMask = true;
            else
                s_.layerMask = mask(v, o.at(QStringLiteral("layerMask")));
        }
        if (o.has(QStringLiteral("layers"))) {
            const QJsonArray a = o.array(QStringLiteral("layers"));
            for (int i = 0; i < a.size(); ++i)
                s_.layers.push_back(layer(a[i], indexed(o.at(QStringLiteral("layers")), i)));
        }
        // Leaving the key out keeps the optional unset, which is not the same as a section without
        // objects: the first ends the template after the mask, the second still has a section.
        if (o.has(QStringLiteral("vector")))
            s_.vector = vectorSection(o.get(QStringLiteral("vector")), o.at(QStringLiteral("vector")));
        // Catches misspelt keys at the top level, after the nested objects have checked their own.
        o.finish();
    }

private:
    // Meaningful once run() has read and checked width and height, since Scene starts with both at
    // 0.
    QSize docSize() const { return QSize(s_.width, s_.height); }

    // Takes bytes off the budget for the whole scene; nothing is ever given back, even for a
    // picture used for a moment. Comparing with what is left before subtracting keeps the unsigned
    // counter from wrapping. With a budget of 100 MB and 60 MB used, a request for 50 MB fails
    // because 50 is above the remaining 40, and the message names the full 100.
    void charge(std::uint64_t bytes, const QString& where) {
        if (bytes > budgetLeft_)
            fail(where, QStringLiteral("the scene needs more than %1 MB of pictures and meshes").arg(budget_ >> 20));
        budgetLeft_ -= bytes;
    }
    // For pictures whose size is known only after loading. The charge follows the real size in
    // memory, row padding included.
    QImage charged(QImage img, const QString& where) {
        charge(std::uint64_t(img.sizeInBytes()), where);
        return img;
    }

    // Takes 64-bit values and refuses anything below 1 before the limits are consulted. It throws
    // on failure, so code after a call can treat both sides as positive.
    static void checkSize(std::int64_t w, std::int64_t h, const QString& where) {
        if (w < 1 || h < 1 || !pictureSizeAllowed(w, h, Limits{}))
            fail(where, QStringLiteral("picture size %1 x %2 is outside the allowed range").arg(w).arg(h));
    }

    // An explicit size is checked against the limits. The default is passed through as it is,
    // which is fine for the callers' defaults: the checked document, layer and picture sizes, and
    // small constants.
    QSize sizeOf(Obj& o, const QSize& def) {
        if (!o.has(QStringLiteral("size"))) return def;
        const QPoint p = Obj::toPoint(o.get(QStringLiteral("size")), o.at(QStringLiteral("size")));
        checkSize(p.x(), p.y(), o.at(QStringLiteral("size")));
        return QSize(p.x(), p.y());
    }

    // Relative names are taken from the directory given to parseScene, not from the process's
    // working directory. With a base of "scenes", "wood.png" becomes "scenes/wood.png"; absolute
    // paths stay unchanged.
    QString resolve(const QString& file) const {
        return QDir::isAbsolutePath(file) ? file : QDir(baseDir_).filePath(file);
    }

    QImage loadFile(const QString& file, const QString& where) {
        const QString path = resolve(file);
        QImageReader reader(path);
        // Asks for the dimensions before decoding, so that a picture beyond the limits is refused
        // before its pixels are allocated. A format that cannot tell its size in advance gives an
        // invalid one, and the check is passed over.
        const QSize sz = reader.size();
        if (sz.isValid()) checkSize(sz.width(), sz.height(), where);
        QImage img = reader.read();
        if (img.isNull()) fail(where, QStringLiteral("cannot read picture '%1': %2").arg(path, reader.errorString()));
        return img;
    }

    // The reference points into surfaces_. It stays valid for the rest of the parse, because the
    // map is complete before the first lookup and is not changed after that.
    const Surface& namedSurface(const QJsonValue& v, const QString& where) {
        if (!v.isString()) fail(where, QStringLiteral("must name a surface"));
        auto it = surfaces_.find(v.toString());
        if (it == surfaces_.end()) fail(where, QStringLiteral("no surface named '%1'").arg(v.toString()));
        return it->second;
    }

    // Reads one named surface; keys left out keep the defaults of Surface, apart from position and
    // size, which depend on the document.
    Surface surface(const QJsonValue& v, const QString& where) {
        Obj o(v, where);
        Surface s;
        const QString kind = o.string(QStringLiteral("kind"), QStringLiteral("cushion"));
        if (kind == QLatin1String("cushion"))
            s.kind = Surface::Kind::Cushion;
        else if (kind == QLatin1String("drape"))
            s.kind = Surface::Kind::Drape;
        else
            fail(o.at(QStringLiteral("kind")), QStringLiteral("'%1' is not a surface kind (cushion, drape)").arg(kind));
        // For a document of 800 x 600 the default is a surface of 400 x 300 centred on (400, 300),
        // so a surface with no keys at all still lands in the picture.
        s.centre = o.pointF(QStringLiteral("centre"), QPointF(s_.width / 2.0, s_.height / 2.0));
        // Read as a point because [width, height] has the same form; fractions are allowed.
        const QPointF size = o.pointF(QStringLiteral("size"), QPointF(s_.width / 2.0, s_.height / 2.0));
        s.size = QSizeF(size.x(), size.y());
        s.puff = o.real(QStringLiteral("puff"), s.puff);
        s.pinch = o.real(QStringLiteral("pinch"), s.pinch);
        s.tilt = o.real(QStringLiteral("tilt"), s.tilt);
        s.waves = o.integer<int>(QStringLiteral("waves"), s.waves, 0, 1000);
        s.sway = o.real(QStringLiteral("sway"), s.sway);
        s.colour = o.colour(QStringLiteral("colour"), s.colour);
        if (o.has(QStringLiteral("folds"))) {
            const QJsonArray a = o.array(QStringLiteral("folds"));
            for (int i = 0; i < a.size(); ++i) {
                Obj f(a[i], indexed(o.at(QStringLiteral("folds")), i));
                // Starts from the defaults of SurfaceFold, which are then passed back in as the
                // fallback of each key.
                SurfaceFold sf;
                sf.from = f.pointF(QStringLiteral("from"), sf.from);
                sf.to = f.pointF(QStringLiteral("to"), sf.to);
                sf.amplitude = f.real(QStringLiteral("amplitude"), sf.amplitude);
                sf.width = f.real(QStringLiteral("width"), sf.width);
                // Widths are in surface units, where 1 is the whole surface, so the default of
                // 0.06 covers six hundredths of it. Zero and negative widths are refused.
                if (sf.width <= 0) fail(f.at(QStringLiteral("width")), QStringLiteral("must be above 0"));
                f.finish();
                s.folds.push_back(sf);
            }
        }
        o.finish();
        return s;
    }

    // An absent key and an empty array give the same empty list, so callers cannot tell the two
    // apart.
    std::vector<QColor> colourList(Obj& o, const QString& key) {
        std::vector<QColor> out;
        if (!o.has(key)) return out;
        const QJsonArray a = o.array(key);
        for (int i = 0; i < a.size(); ++i) out.push_back(toColour(a[i], indexed(o.at(key), i)));
        return out;
    }

    // A picture: a file name, or an object naming a file or a procedural
    // drawing ("fill", "gradient", "room", "check").
    QImage picture(const QJsonValue& v, const QString& where, const QSize& defSize) {
        // The short form keeps the file's own size and ignores defSize. Conversion to ARGB32 comes
        // before the charge, so the charge matches what is kept: four bytes per pixel.
        if (v.isString()) return charged(loadFile(v.toString(), where).convertToFormat(QImage::Format_ARGB32), where);
        Obj o(v, where);
        // Read for every kind of source so that the key is ticked off. For a file it takes effect
        // only when the scene gives it, otherwise the file keeps its own dimensions.
        const QSize size = sizeOf(o, defSize);
        // Charged before anything is drawn; a file is charged once loaded.
        if (!o.has(QStringLiteral("file")))
            charge(std::uint64_t(size.width()) * std::uint64_t(size.height()) * 4, where);
        QImage img;
        // Counts the sources named in the object. The blocks below are deliberately not exclusive,
        // so that a second source is noticed rather than skipped.
        int kinds = 0;
        if (o.has(QStringLiteral("file"))) {
            ++kinds;
            img = charged(loadFile(o.string(QStringLiteral("file"), QString()), o.at(QStringLiteral("file")))
                              .convertToFormat(QImage::Format_ARGB32),
                          o.at(QStringLiteral("file")));
            // Scaling makes a second picture, and both are charged: a 1000 x 1000 file brought to
            // 500 x 500 costs 4,000,000 + 1,000,000 bytes. The proportions follow the requested
            // size, not the file.
            if (o.has(QStringLiteral("size"))) {
                charge(std::uint64_t(size.width()) * std::uint64_t(size.height()) * 4, where);
                img = img.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
        }
        if (o.has(QStringLiteral("fill"))) {
            ++kinds;
            img = QImage(size, QImage::Format_ARGB32);
            // A failed allocation leaves a null picture, which is passed along and reported in one
            // place at the end of the method.
            if (!img.isNull()) img.fill(o.colour(QStringLiteral("fill"), Qt::white));
        }
        if (o.has(QStringLiteral("gradient"))) {
            ++kinds;
            Obj g(o.get(QStringLiteral("gradient")), o.at(QStringLiteral("gradient")));
            img =
                gradientPicture(size.width(), size.height(), g.colour(QStringLiteral("from"), Qt::white),
                                g.colour(QStringLiteral("to"), Qt::black), g.boolean(QStringLiteral("vertical"), true));
            // Has to follow the drawing call, because the gradient's keys are read inside its
            // argument list.
            g.finish();
        }
        if (o.has(QStringLiteral("room"))) {
            ++kinds;
            Obj r(o.get(QStringLiteral("room")), o.at(QStringLiteral("room")));
            // The struct's own values serve as fallback for each key, so an empty "room" object
            // paints the standard room.
            RoomLook look;
            look.wallTop = r.colour(QStringLiteral("wallTop"), look.wallTop);
            look.wallBottom = r.colour(QStringLiteral("wallBottom"), look.wallBottom);
            look.floor = r.colour(QStringLiteral("floor"), look.floor);
            look.horizon = r.real(QStringLiteral("horizon"), look.horizon);
            look.noise = r.integer<int>(QStringLiteral("noise"), look.noise, 0, 64);
            look.seed = r.integer<unsigned>(QStringLiteral("seed"), look.seed, 0, UINT32_MAX);
            // Holds copies in the order the scene lists them, which is also the painting order. A
            // name may appear more than once and is then painted again.
            std::vector<Surface> list;
            if (r.has(QStringLiteral("surfaces"))) {
                const QJsonArray a = r.array(QStringLiteral("surfaces"));
                for (int i = 0; i < a.size(); ++i)
                    list.push_back(namedSurface(a[i], indexed(r.at(QStringLiteral("surfaces")), i)));
            }
            r.finish();
            img = paintRoom(size.width(), size.height(), look, list);
        }
        if (o.has(QStringLiteral("check"))) {
            ++kinds;
            Obj c(o.get(QStringLiteral("check")), o.at(QStringLiteral("check")));
            // At least one pixel, so that a band of the weave has some width.
            const int cell = c.integer<int>(QStringLiteral("cell"), 16, 1, 65536);
            const std::vector<QColor> cols = colourList(c, QStringLiteral("colours"));
            const bool grey = c.boolean(QStringLiteral("grey"), false);
            c.finish();
            img = wovenCheck(size.width(), size.height(), cell, cols, grey);
        }
        // Tested before the null check, so that an object without a source gets this message
        // rather than the one about memory.
        if (kinds != 1) fail(where, QStringLiteral("give exactly one of file, fill, gradient, room, check"));
        o.finish();
        // Catches a null picture from whichever source was used, so callers receive a real picture
        // or an exception.
        if (img.isNull()) fail(where, QStringLiteral("picture could not be made (out of memory?)"));
        return img;
    }

    // A 1-bit mask (0 marked/inside, 1 free): "free", "marked", a file name
    // (dark pixels are marked), or an object with a surface area or shapes.
    QImage mask(const QJsonValue& v, const QString& where) {
        // A mask keeps one bit per document pixel, in rows of whole words.
        charge(std::uint64_t((s_.width + 31) / 32 * 4) * std::uint64_t(s_.height), where);
        // As an example of the charge above, a width of 100 gives 131 / 32 = 4 words in
        // whole-number division, or 16 bytes a row, and 50 rows cost 800 bytes. It covers the mask
        // that is kept, not the canvas it is drawn on.
        return makeMask(v, where);
    }

    // The two keywords fill a mask directly. The other forms produce a colour picture first and
    // share maskFromCanvas(), so one rule decides which pixels count as dark.
    QImage makeMask(const QJsonValue& v, const QString& where) {
        const QSize size = docSize();
        if (v.isString()) {
            const QString s = v.toString();
            if (s == QLatin1String("free") || s == QLatin1String("marked")) {
                QImage m(size, QImage::Format_Mono);
                if (m.isNull()) fail(where, QStringLiteral("mask could not be made (out of memory?)"));
                // The colour table matches the mask convention, index 0 being black for marked and
                // 1 white for free, so the mask also reads correctly when treated as a picture.
                m.setColor(0, qRgb(0, 0, 0));
                m.setColor(1, qRgb(255, 255, 255));
                // For a 1-bit picture the argument is the pixel value itself, not a colour.
                m.fill(s == QLatin1String("free") ? 1 : 0);
                return m;
            }
            // Any other string is a file name. A file that is really called "free" or "marked" has
            // to be given in the object form, as {"file": "free"}.
            return maskFromCanvas(loadFile(s, where));
        }
        Obj o(v, where);
        // Made up front because shapes are painted onto it. A file or a surface replaces it below.
        QImage canvas = maskCanvas(size.width(), size.height());
        if (canvas.isNull()) fail(where, QStringLiteral("mask could not be made (out of memory?)"));
        int kinds = 0;
        if (o.has(QStringLiteral("file"))) {
            ++kinds;
            canvas = loadFile(o.string(QStringLiteral("file"), QString()), o.at(QStringLiteral("file")));
        }
        if (o.has(QStringLiteral("surface"))) {
            ++kinds;
            const Surface& sf = namedSurface(o.get(QStringLiteral("surface")), o.at(QStringLiteral("surface")));
            const QRectF area = areaOf(o);
            // Begins again with a blank canvas of document size, since a file named in the same
            // object would have replaced the first one.
            canvas = maskCanvas(size.width(), size.height());
            QImage m = surfaceMask(sf, area, size.width(), size.height());
            // The painter lives only inside this block. It must have finished before the canvas is
            // painted on again or converted further down.
            QPainter p(&canvas);
            // Going through the canvas gives the region the same final conversion and the same
            // optional inversion as files and shapes.
            p.drawImage(0, 0, m.convertToFormat(QImage::Format_ARGB32));
        } else if (o.has(QStringLiteral("area"))) {
            // The test for the key has ticked it off, so finish() would no longer object to it; an
            // area that nothing uses is therefore refused here.
            fail(o.at(QStringLiteral("area")), QStringLiteral("an area needs a surface"));
        }
        if (o.has(QStringLiteral("shapes"))) {
            ++kinds;
            const QJsonArray a = o.array(QStringLiteral("shapes"));
            QPainter p(&canvas);
            // Without smoothing, a pixel is either black or untouched, so no grey edge pixels are
            // left for the conversion to decide on.
            p.setRenderHint(QPainter::Antialiasing, false);
            // An outline would enlarge the shapes. With the brush alone, the rectangle [10, 10, 5,
            // 5] covers exactly the pixels 10 to 14 in each direction.
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            for (int i = 0; i < a.size(); ++i) {
                Obj sh(a[i], indexed(o.at(QStringLiteral("shapes")), i));
                // Counts the shapes in this one entry, which must be exactly one. Entries are all
                // painted in black, so overlapping shapes simply add up to their union.
                int n = 0;
                if (sh.has(QStringLiteral("rect"))) {
                    ++n;
                    p.drawRect(rectOf(sh.get(QStringLiteral("rect")), sh.at(QStringLiteral("rect"))));
                }
                if (sh.has(QStringLiteral("ellipse"))) {
                    ++n;
                    p.drawEllipse(rectOf(sh.get(QStringLiteral("ellipse")), sh.at(QStringLiteral("ellipse"))));
                }
                if (sh.has(QStringLiteral("polygon"))) {
                    ++n;
                    const QJsonArray pts = sh.array(QStringLiteral("polygon"));
                    QPolygonF poly;
                    for (int k = 0; k < pts.size(); ++k)
                        poly << Obj::toPointF(pts[k], indexed(sh.at(QStringLiteral("polygon")), k));
                    // The outline is closed automatically. Qt's default odd-even rule applies, so
                    // where a polygon crosses over itself, areas enclosed twice stay free.
                    p.drawPolygon(poly);
                }
                if (n != 1) fail(sh.where(), QStringLiteral("a shape is one of rect, ellipse, polygon"));
                sh.finish();
            }
        }
        // Read before finish() so that the key counts as known, but applied to the finished mask
        // below.
        const bool invert = o.boolean(QStringLiteral("invert"), false);
        if (kinds != 1) fail(where, QStringLiteral("give exactly one of file, surface, shapes"));
        o.finish();
        QImage m = maskFromCanvas(canvas);
        // Swaps marked and free on the final bits, so with shapes everything outside them becomes
        // marked.
        if (invert) m.invertPixels();
        return m;
    }

    static QRectF rectOf(const QJsonValue& v, const QString& where) {
        if (!v.isArray() || v.toArray().size() != 4) fail(where, QStringLiteral("must be [x, y, width, height]"));
        const QJsonArray a = v.toArray();
        return QRectF(toReal(a[0], where), toReal(a[1], where), toReal(a[2], where), toReal(a[3], where));
    }

    // Unlike rectOf, the last two numbers are a corner and not a size: [0.25, 0, 0.75, 1] is the
    // middle half, 0.5 wide. Without the key the whole surface is meant.
    static QRectF areaOf(Obj& o) {
        if (!o.has(QStringLiteral("area"))) return QRectF(0, 0, 1, 1);
        const QString where = o.at(QStringLiteral("area"));
        const QJsonValue v = o.get(QStringLiteral("area"));
        if (!v.isArray() || v.toArray().size() != 4) fail(where, QStringLiteral("must be [u0, v0, u1, v1]"));
        const QJsonArray a = v.toArray();
        const double u0 = toReal(a[0], where), v0 = toReal(a[1], where), u1 = toReal(a[2], where),
                     v1 = toReal(a[3], where);
        return QRectF(QPointF(u0, v0), QPointF(u1, v1));
    }

    // The counts may be zero or negative, so that a scene can describe such a grid too. The limit,
    // the charge and the comparison with the number of points apply when both are positive.
    GridSpec grid(const QJsonValue& v, const QString& where) {
        Obj o(v, where);
        GridSpec g;
        g.columns = o.i32(QStringLiteral("columns"), 0);
        g.rows = o.i32(QStringLiteral("rows"), 0);
        if (g.columns > 0 && g.rows > 0 && std::int64_t(g.columns) * g.rows > kMaxGridPoints)
            fail(where, QStringLiteral("too many grid points"));
        // Charged from the declared counts, before the points are read and even when none are
        // listed.
        if (g.columns > 0 && g.rows > 0)
            charge(std::uint64_t(g.columns) * std::uint64_t(g.rows) * sizeof(GridPoint), where);
        if (o.has(QStringLiteral("points"))) {
            const QJsonArray a = o.array(QStringLiteral("points"));
            for (int i = 0; i < a.size(); ++i) {
                const QString w = indexed(o.at(QStringLiteral("points")), i);
                if (!a[i].isArray() || a[i].toArray().size() < 2 || a[i].toArray().size() > 4)
                    fail(w, QStringLiteral("a grid point is [x, y, value, flag]"));
                const QJsonArray p = a[i].toArray();
                // Value and flag keep their defaults of 0 when the entry stops after x and y.
                GridPoint gp;
                gp.x = std::int32_t(toInteger(p[0], w, INT32_MIN, INT32_MAX));
                gp.y = std::int32_t(toInteger(p[1], w, INT32_MIN, INT32_MAX));
                if (p.size() > 2) gp.value = toReal(p[2], w);
                if (p.size() > 3) gp.flag = std::uint8_t(toInteger(p[3], w, 0, 255));
                g.points.push_back(gp);
            }
            // A 3 x 4 grid needs exactly 12 points. The widening to size_t happens before the
            // multiplication, so the product is not formed in 32 bits.
            if (g.columns > 0 && g.rows > 0 && g.points.size() != std::size_t(g.columns) * std::size_t(g.rows))
                fail(o.at(QStringLiteral("points")), QStringLiteral("must hold columns x rows points"));
        }
        o.finish();
        return g;
    }

    LayerSpec layer(const QJsonValue& v, const QString& where) {
        // Records are charged as well as pictures, since a scene may list a great many nearly
        // empty layers and each still takes the full struct.
        charge(sizeof(LayerSpec), where);
        Obj o(v, where);
        LayerSpec l;
        l.version = o.i32(QStringLiteral("version"), 10);
        if (o.has(QStringLiteral("size"))) {
            const QPoint p = Obj::toPoint(o.get(QStringLiteral("size")), o.at(QStringLiteral("size")));
            checkSize(p.x(), p.y(), o.at(QStringLiteral("size")));
            l.width = p.x();
            l.height = p.y();
        }
        l.name = o.string(QStringLiteral("name"), QString());
        l.visible = o.boolean(QStringLiteral("visible"), true);
        l.layerMaskOn = o.boolean(QStringLiteral("layerMaskOn"), true);
        l.layerValue = o.i32(QStringLiteral("layerValue"), 0);
        if (o.has(QStringLiteral("shadow"))) {
            Obj s(o.get(QStringLiteral("shadow")), o.at(QStringLiteral("shadow")));
            // Describing a shadow switches it on unless the object says otherwise, whereas a layer
            // without the object keeps its shadow off.
            l.shadowOn = s.boolean(QStringLiteral("on"), true);
            l.shadowStrength = s.real(QStringLiteral("strength"), l.shadowStrength);
            l.shadowBlur = s.i32(QStringLiteral("blur"), l.shadowBlur);
            l.shadowZoom = s.real(QStringLiteral("zoom"), l.shadowZoom);
            if (s.has(QStringLiteral("vector"))) {
                // Distance and direction in one, as the layer itself keeps them.
                if (s.has(QStringLiteral("angle")) || s.has(QStringLiteral("scale")) || s.has(QStringLiteral("offset")))
                    fail(s.where(), QStringLiteral("give either vector or angle/scale/offset"));
                const QPointF d = Obj::toPointF(s.get(QStringLiteral("vector")), s.at(QStringLiteral("vector")));
                // The vector is split into its length and a unit direction: [3, 4] gives a scale
                // of 5 and offsets of 0.6 and 0.8.
                const double len = std::hypot(d.x(), d.y());
                // A zero vector has no direction, and the two divisions below would be by zero.
                if (len <= 0) fail(s.at(QStringLiteral("vector")), QStringLiteral("must not be zero"));
                l.shadowScale = len;
                l.shadowOffsetX = d.x() / len;
                l.shadowOffsetY = d.y() / len;
                // The arc tangent covers half the circle, so a vertical vector is handled apart
                // and one pointing left is turned by 180 degrees. [3, 4] gives about 53.13, [-3,
                // 4] gives -53.13 + 180 = 126.87 and [-3, -4] gives 53.13 + 180 = 233.13. Results
                // run from -90 up to just below 270.
                double a = d.x() == 0 ? (d.y() > 0 ? 90.0 : -90.0) : std::atan(d.y() / d.x()) * 180.0 / M_PI;
                if (d.x() < 0) a += 180.0;
                l.shadowAngle = a;
            } else {
                l.shadowScale = s.real(QStringLiteral("scale"), l.shadowScale);
                if (s.has(QStringLiteral("angle"))) {
                    // The offsets are recomputed so that they agree with the angle, as the
                    // defaults do: 315 degrees goes with 0.7071 and -0.7071. Without the key,
                    // angle and offsets stay as they are.
                    l.shadowAngle = s.real(QStringLiteral("angle"), l.shadowAngle);
                    l.shadowOffsetX = std::cos(l.shadowAngle * M_PI / 180.0);
                    l.shadowOffsetY = std::sin(l.shadowAngle * M_PI / 180.0);
                }
                // Comes after the angle, so an explicit offset replaces the derived one while the
                // stored angle remains.
                if (s.has(QStringLiteral("offset"))) {
                    const QPointF d = s.pointF(QStringLiteral("offset"), QPointF());
                    l.shadowOffsetX = d.x();
                    l.shadowOffsetY = d.y();
                }
            }
            s.finish();
        }
        // Negative means that the layer takes the document's size. The result is the default size
        // for the layer's own picture.
        const QSize layerSize(l.width < 0 ? s_.width : l.width, l.height < 0 ? s_.height : l.height);
        if (o.has(QStringLiteral("image")))
            l.layerImage = picture(o.get(QStringLiteral("image")), o.at(QStringLiteral("image")), layerSize);
        if (o.has(QStringLiteral("secondImage"))) {
            // The order is fixed: the first picture must exist, because its size is the default
            // for the second.
            if (l.layerImage.isNull()) fail(o.at(QStringLiteral("secondImage")), QStringLiteral("needs an image"));
            l.secondImage =
                picture(o.get(QStringLiteral("secondImage")), o.at(QStringLiteral("secondImage")), l.layerImage.size());
            // The second picture may bring a size of its own, from a file or a "size" key, so
            // taking the first one's size as default is not enough.
            if (l.secondImage.size() != l.layerImage.size())
                fail(o.at(QStringLiteral("secondImage")), QStringLiteral("must have the size of image"));
        }
        l.extraCount = o.i32(QStringLiteral("extraCount"), 0);
        // The scene gives a length and not the content; the block itself is filled with zeros, up
        // to 1 MB of them.
        const int extra = o.integer<int>(QStringLiteral("extraBytes"), 0, 0, 1 << 20);
        // The block is written only when extraCount is at least 1, so bytes given without it would
        // be lost without notice.
        if (extra > 0 && l.extraCount < 1)
            fail(o.at(QStringLiteral("extraBytes")), QStringLiteral("needs extraCount of 1 or more"));
        l.extraBlock.assign(std::size_t(extra), 0);
        if (o.has(QStringLiteral("mappings"))) {
            const QJsonArray a = o.array(QStringLiteral("mappings"));
            for (int i = 0; i < a.size(); ++i)
                l.mappings.push_back(mapping(a[i], indexed(o.at(QStringLiteral("mappings")), i)));
        }
        o.finish();
        return l;
    }

    // Reads the indices of key columns or rows out of `count`. For a count of 9, [0, 4, 8] is
    // accepted, while [0, 4, 4, 8] fails for not rising and [0, 4] for not reaching 8. The caller
    // makes sure that count is at least 2.
    static std::vector<int> keyList(Obj& o, const QString& key, int count) {
        const QJsonArray a = o.array(key);
        std::vector<int> out;
        for (int i = 0; i < a.size(); ++i) {
            const int k = int(toInteger(a[i], indexed(o.at(key), i), 0, count - 1));
            if (!out.empty() && k <= out.back()) fail(o.at(key), QStringLiteral("must rise strictly"));
            out.push_back(k);
        }
        // The size is tested first, so front() and back() are not called on an empty list.
        if (out.size() < 2 || out.front() != 0 || out.back() != count - 1)
            fail(o.at(key), QStringLiteral("must start at 0, end at the last index and hold at least two entries"));
        return out;
    }

    // Fills the mesh part of a mapping from one of four sources: a surface to sample, a full node
    // list, points for a lattice of key nodes, or four corners. With none of them, the nodes are
    // left at their defaults.
    void mesh(const QJsonValue& v, const QString& where, MappingSpec& m) {
        Obj o(v, where);
        const int columns = o.integer<int>(QStringLiteral("columns"), 0, INT32_MIN, INT32_MAX);
        const int rows = o.integer<int>(QStringLiteral("rows"), 0, INT32_MIN, INT32_MAX);
        if (!o.has(QStringLiteral("columns")) || !o.has(QStringLiteral("rows")))
            fail(where, QStringLiteral("columns and rows are required"));
        m.xUnitCount = columns;
        m.yUnitCount = rows;
        // Zero and negative counts are stored as given, but no nodes are made for them. The tests
        // and allocations that need a real mesh depend on this flag.
        const bool positive = columns > 0 && rows > 0;
        if (positive && std::int64_t(columns) * rows > kMaxMeshNodes)
            fail(where, QStringLiteral("too many mesh nodes"));
        // Charged before any node is allocated, and once for the mesh whichever source fills it.
        if (positive) charge(std::uint64_t(columns) * std::uint64_t(rows) * sizeof(MeshNodeSpec), where);
        int kinds = 0;
        if (o.has(QStringLiteral("surface"))) {
            ++kinds;
            if (columns < 2 || rows < 2) fail(where, QStringLiteral("a surface mesh needs at least 2 x 2 nodes"));
            const Surface& sf = namedSurface(o.get(QStringLiteral("surface")), o.at(QStringLiteral("surface")));
            const QRectF area = areaOf(o);
            int kx = 0, ky = 0;
            if (o.has(QStringLiteral("keyStep"))) {
                const QJsonValue ks = o.get(QStringLiteral("keyStep"));
                if (ks.isArray()) {
                    // The pair form has no lower bound of its own, which is why both steps are
                    // tested again below. The single number is held to 1 or more as it is read.
                    const QPoint p = Obj::toPoint(ks, o.at(QStringLiteral("keyStep")));
                    kx = p.x();
                    ky = p.y();
                } else {
                    kx = ky = int(toInteger(ks, o.at(QStringLiteral("keyStep")), 1, INT32_MAX));
                }
                if (kx < 1 || ky < 1) fail(o.at(QStringLiteral("keyStep")), QStringLiteral("must be 1 or more"));
            } else {
                // Aims at four intervals: 33 columns give a step of 32 / 4 = 8. Rounding down can
                // give more, as 11 columns give 10 / 4 = 2 and so five intervals. With fewer than
                // five columns the division yields 0, and the maximum raises it to 1.
                kx = std::max(1, (columns - 1) / 4);
                ky = std::max(1, (rows - 1) / 4);
            }
            sampleMesh(sf, area, columns, rows, kx, ky, o.boolean(QStringLiteral("allNodes"), false), m);
        }
        if (o.has(QStringLiteral("nodes"))) {
            ++kinds;
            const QJsonArray a = o.array(QStringLiteral("nodes"));
            // A node list has to be complete; entries are neither repeated nor filled in.
            if (!positive || a.size() != std::int64_t(columns) * rows)
                fail(o.at(QStringLiteral("nodes")), QStringLiteral("must hold columns x rows nodes"));
            for (int i = 0; i < a.size(); ++i) {
                const QString w = indexed(o.at(QStringLiteral("nodes")), i);
                if (!a[i].isArray() || a[i].toArray().size() < 2 || a[i].toArray().size() > 5)
                    fail(w, QStringLiteral("a node is [x, y, depth, shade, key]"));
                const QJsonArray p = a[i].toArray();
                MeshNodeSpec n = meshNode(p, w);
                // A listed node is a key node unless its fifth entry says false. meshNode() leaves
                // the flag off, so it has to be set here.
                n.key = true;
                if (p.size() > 4) {
                    if (!p[4].isBool()) fail(w, QStringLiteral("the key entry must be true or false"));
                    n.key = p[4].toBool();
                }
                m.nodes.push_back(n);
            }
        }
        if (o.has(QStringLiteral("keyPoints")) || o.has(QStringLiteral("quad"))) {
            ++kinds;
            // The quad below divides by columns - 1 and rows - 1, and a key list needs two
            // different ends.
            if (columns < 2 || rows < 2) fail(where, QStringLiteral("key rows and columns need at least 2 x 2 nodes"));
            // Without lists, the first and last column and row are used, which makes the four
            // corners the key nodes: 5 x 3 nodes give columns 0 and 4, rows 0 and 2.
            std::vector<int> kc, kr;
            if (o.has(QStringLiteral("keyColumns")))
                kc = keyList(o, QStringLiteral("keyColumns"), columns);
            else
                kc = {0, columns - 1};
            if (o.has(QStringLiteral("keyRows")))
                kr = keyList(o, QStringLiteral("keyRows"), rows);
            else
                kr = {0, rows - 1};
            // Nodes start at zero and not marked as key. Those off the lattice stay that way, so
            // the flag tells filled nodes from unfilled ones.
            m.nodes.assign(std::size_t(columns) * std::size_t(rows), MeshNodeSpec{});
            // Collects the key nodes row by row, with the columns running fastest. Both sources
            // below must keep to this order, because the copy loop at the end counts on it.
            std::vector<MeshNodeSpec> lattice;
            if (o.has(QStringLiteral("keyPoints"))) {
                if (o.has(QStringLiteral("quad"))) fail(where, QStringLiteral("give either keyPoints or quad"));
                const QJsonArray a = o.array(QStringLiteral("keyPoints"));
                // Three key columns and two key rows call for six points.
                if (std::size_t(a.size()) != kc.size() * kr.size())
                    fail(o.at(QStringLiteral("keyPoints")),
                         QStringLiteral("must hold one point per key column and key row (%1)")
                             .arg(kc.size() * kr.size()));
                for (int i = 0; i < a.size(); ++i) {
                    const QString w = indexed(o.at(QStringLiteral("keyPoints")), i);
                    if (!a[i].isArray() || a[i].toArray().size() < 2 || a[i].toArray().size() > 4)
                        fail(w, QStringLiteral("a key point is [x, y, depth, shade]"));
                    lattice.push_back(meshNode(a[i].toArray(), w));
                }
            } else {
                const QJsonArray a = o.array(QStringLiteral("quad"));
                if (a.size() != 4)
                    fail(o.at(QStringLiteral("quad")),
                         QStringLiteral("must hold four corners (top left, top right, bottom right, bottom left)"));
                // Corners go round the quad: top left, top right, bottom right, bottom left.
                QPointF c[4];
                for (int i = 0; i < 4; ++i) c[i] = Obj::toPointF(a[i], indexed(o.at(QStringLiteral("quad")), i));
                const double depth = o.real(QStringLiteral("depth"), 0);
                for (int r : kr)
                    for (int k : kc) {
                        // The position within the mesh as fractions from 0 to 1. Converting to
                        // double first avoids a whole-number division.
                        const double u = double(k) / (columns - 1), t = double(r) / (rows - 1);
                        // Interpolates along the top and bottom edges, then between them. The
                        // bottom runs from c[3] to c[2], since the corners go round; the other way
                        // would twist the mesh. For corners (0,0), (100,0), (80,50), (20,50) and u
                        // = t = 0.5, top is (50,0), bottom (50,50) and the node (50,25).
                        const QPointF top = c[0] + (c[1] - c[0]) * u, bottom = c[3] + (c[2] - c[3]) * u;
                        const QPointF p = top + (bottom - top) * t;
                        MeshNodeSpec n;
                        n.x = p.x();
                        n.y = p.y();
                        // A dome that is full in the middle and falls to practically 0 along the
                        // edges. With the default key lists, which hold just the corners, the
                        // depth has no visible effect; it needs inner keys, such as column and row
                        // 4 of 9, where both sines are 1.
                        n.depth = depth * std::sin(M_PI * u) * std::sin(M_PI * t);
                        lattice.push_back(n);
                    }
            }
            // Walks the lattice in the order in which it was collected.
            std::size_t i = 0;
            for (int r : kr)
                for (int k : kc) {
                    MeshNodeSpec n = lattice[i++];
                    n.key = true;
                    // Nodes are stored row by row: with 5 columns, row 2 and column 4 go to index
                    // 2 * 5 + 4 = 14.
                    m.nodes[std::size_t(r) * std::size_t(columns) + std::size_t(k)] = n;
                }
        } else if (o.has(QStringLiteral("keyColumns")) || o.has(QStringLiteral("keyRows"))) {
            // These lists are read only together with a lattice, and asking for them has ticked
            // them off, so finish() would let them pass.
            fail(where, QStringLiteral("keyColumns and keyRows go with keyPoints or quad"));
        }
        if (kinds > 1) fail(where, QStringLiteral("give one of surface, nodes, keyPoints, quad"));
        // Counts alone still give a mesh of full size, with its nodes at 0, 0 and none of them a
        // key node.
        if (kinds == 0 && positive && std::int64_t(columns) * rows > 0)
            m.nodes.assign(std::size_t(columns) * std::size_t(rows), MeshNodeSpec{});
        // mapping() clears the flag beforehand. Giving a mesh sets it, unless the scene asks for
        // the nodes to be stored with the flag off.
        m.hasMesh = o.boolean(QStringLiteral("hasMesh"), true);
        m.meshVersion = o.i32(QStringLiteral("version"), 1);
        o.finish();
    }

    // The position in the list is the slot number. Slots beyond the list stay off, while a listed
    // colour is on unless it says otherwise.
    void keyColours(const QJsonArray& a, const QString& where, MappingSpec& m) {
        if (a.size() > 5) fail(where, QStringLiteral("at most five key colours"));
        for (int i = 0; i < a.size(); ++i) {
            Obj k(a[i], indexed(where, i));
            m.keyColour[std::size_t(i)] = k.colour(QStringLiteral("colour"), Qt::white);
            m.keyTolerance[std::size_t(i)] = k.i32(QStringLiteral("tolerance"), 0);
            m.keyColourOn[std::size_t(i)] = k.boolean(QStringLiteral("on"), true);
            k.finish();
        }
    }

    MappingSpec mapping(const QJsonValue& v, const QString& where) {
        // The same per-record charge as for layers; pictures, masks and meshes come on top of it.
        charge(sizeof(MappingSpec), where);
        Obj o(v, where);
        MappingSpec m;
        m.version = o.i32(QStringLiteral("version"), 10);
        // The struct starts with the flag on, so it must be cleared before mesh() runs, or a
        // mapping without a mesh would claim to have one.
        m.hasMesh = false;
        if (o.has(QStringLiteral("mesh"))) mesh(o.get(QStringLiteral("mesh")), o.at(QStringLiteral("mesh")), m);
        // The default depends on the mask: giving one puts it to use, and without one the region
        // is ignored. An explicit value wins in both cases.
        m.ignoreRegion = o.boolean(QStringLiteral("ignoreRegion"), !o.has(QStringLiteral("regionMask")));
        if (o.has(QStringLiteral("regionMask")))
            m.regionMask = mask(o.get(QStringLiteral("regionMask")), o.at(QStringLiteral("regionMask")));
        // 256 x 256 applies to drawn patterns without a size of their own; a file keeps its
        // dimensions. The relief follows the same rule.
        if (o.has(QStringLiteral("pattern")))
            m.pattern = picture(o.get(QStringLiteral("pattern")), o.at(QStringLiteral("pattern")), QSize(256, 256));
        if (o.has(QStringLiteral("relief")))
            m.relief = picture(o.get(QStringLiteral("relief")), o.at(QStringLiteral("relief")), QSize(256, 256));
        m.patternBits = bits(o, QStringLiteral("patternBits"));
        m.reliefBits = bits(o, QStringLiteral("reliefBits"));
        angle(o, QStringLiteral("pattern"), m.patternAngle, m.patternCos, m.patternSin);
        angle(o, QStringLiteral("relief"), m.reliefAngle, m.reliefCos, m.reliefSin);
        m.unitWidth = o.i32(QStringLiteral("unitWidth"), m.unitWidth);
        m.unitHeight = o.i32(QStringLiteral("unitHeight"), m.unitHeight);
        zoom(o, QStringLiteral("patternZoom"), m.patternZoomX, m.patternZoomY);
        zoom(o, QStringLiteral("reliefZoom"), m.reliefZoomX, m.reliefZoomY);
        m.patternOpacity = o.real(QStringLiteral("patternOpacity"), m.patternOpacity);
        m.reliefStrength = o.real(QStringLiteral("reliefStrength"), m.reliefStrength);
        m.patternBlur = o.i32(QStringLiteral("patternBlur"), m.patternBlur);
        m.fillColourMode = o.boolean(QStringLiteral("fillColourMode"), m.fillColourMode);
        m.patternClipX = o.boolean(QStringLiteral("patternClipX"), m.patternClipX);
        m.patternClipY = o.boolean(QStringLiteral("patternClipY"), m.patternClipY);
        m.reliefClipX = o.boolean(QStringLiteral("reliefClipX"), m.reliefClipX);
        m.reliefClipY = o.boolean(QStringLiteral("reliefClipY"), m.reliefClipY);
        m.shadowFromVisitMask = o.boolean(QStringLiteral("shadowFromVisitMask"), m.shadowFromVisitMask);
        m.reliefRefOn = o.boolean(QStringLiteral("reliefRefOn"), m.reliefRefOn);
        m.reliefRef = o.i32(QStringLiteral("reliefRef"), m.reliefRef);
        m.fillColour = o.colour(QStringLiteral("fillColour"), m.fillColour);
        m.reliefOn = o.boolean(QStringLiteral("reliefOn"), m.reliefOn);
        if (o.has(QStringLiteral("keyColours")))
            keyColours(o.array(QStringLiteral("keyColours")), o.at(QStringLiteral("keyColours")), m);
        m.patternOffset = o.point(QStringLiteral("patternOffset"), m.patternOffset);
        m.patternOrigin = o.point(QStringLiteral("patternOrigin"), m.patternOrigin);
        m.reliefOffset = o.point(QStringLiteral("reliefOffset"), m.reliefOffset);
        m.reliefOrigin = o.point(QStringLiteral("reliefOrigin"), m.reliefOrigin);
        m.patternMirrorX = o.boolean(QStringLiteral("patternMirrorX"), false);
        m.patternMirrorY = o.boolean(QStringLiteral("patternMirrorY"), false);
        m.reliefMirrorX = o.boolean(QStringLiteral("reliefMirrorX"), false);
        m.reliefMirrorY = o.boolean(QStringLiteral("reliefMirrorY"), false);
        m.patternOn = o.boolean(QStringLiteral("patternOn"), m.patternOn);
        m.regionOption = o.u8(QStringLiteral("regionOption"), 0);
        m.depthScale = o.real(QStringLiteral("depthScale"), m.depthScale);
        m.scaleMode = o.integer<int>(QStringLiteral("scaleMode"), 0, 0, 255);
        m.reliefScaleMode = o.integer<int>(QStringLiteral("reliefScaleMode"), 0, 0, 255);
        m.patternRepeat = o.i32(QStringLiteral("patternRepeat"), 0);
        m.reliefRepeat = o.i32(QStringLiteral("reliefRepeat"), 0);
        m.patternDpi = o.i32(QStringLiteral("patternDpi"), m.patternDpi);
        m.reliefDpi = o.i32(QStringLiteral("reliefDpi"), m.reliefDpi);
        m.toneMode = o.i32(QStringLiteral("toneMode"), m.toneMode);
        m.toneAmount = o.i32(QStringLiteral("toneAmount"), m.toneAmount);
        if (o.has(QStringLiteral("folds"))) {
            const QJsonArray a = o.array(QStringLiteral("folds"));
            for (int i = 0; i < a.size(); ++i) {
                Obj f(a[i], indexed(o.at(QStringLiteral("folds")), i));
                FoldSpec fs;
                // Read without asking has() first, because the points are required: a fold without
                // them fails as "must be an array, not nothing".
                const QJsonArray pts = f.array(QStringLiteral("points"));
                if (pts.size() != 3) fail(f.at(QStringLiteral("points")), QStringLiteral("a fold has three points"));
                for (int k = 0; k < 3; ++k)
                    fs.points[std::size_t(k)] = Obj::toPoint(pts[k], indexed(f.at(QStringLiteral("points")), k));
                fs.kind = f.i32(QStringLiteral("kind"), 1);
                f.finish();
                m.folds.push_back(fs);
            }
        }
        m.patternTarget = o.i32(QStringLiteral("patternTarget"), 0);
        o.finish();
        return m;
    }

    static int bits(Obj& o, const QString& key) {
        // The range test refuses numbers outside 8..24, and the comparison below then drops those
        // in between, such as 16.
        const int b = o.integer<int>(key, 24, 8, 24);
        if (b != 8 && b != 24) fail(o.at(key), QStringLiteral("must be 8 or 24"));
        return b;
    }

    // Serves pattern and relief alike by building the key names from the prefix, as in
    // "patternAngle", "patternCos" and "patternSin". Values that are not given keep what the
    // caller passed in.
    static void angle(Obj& o, const QString& prefix, double& a, double& c, double& s) {
        const QString key = prefix + QStringLiteral("Angle");
        if (o.has(key)) {
            a = o.real(key, 0);
            c = std::cos(a * M_PI / 180.0);
            s = std::sin(a * M_PI / 180.0);
        }
        // Comes after the derivation so that an explicit cosine or sine replaces the computed one,
        // which lets a scene store a pair that does not match its angle.
        c = o.real(prefix + QStringLiteral("Cos"), c);
        s = o.real(prefix + QStringLiteral("Sin"), s);
    }

    // A single number sets both axes, and a pair sets them apart: [50, 200] makes x 50 and y 200.
    // Without the key both stay as they were.
    static void zoom(Obj& o, const QString& key, double& x, double& y) {
        if (!o.has(key)) return;
        const QJsonValue v = o.get(key);
        if (v.isDouble()) {
            x = y = toReal(v, o.at(key));
        } else {
            const QPointF p = Obj::toPointF(v, o.at(key));
            x = p.x();
            y = p.y();
        }
    }

    // ---- vector section ----

    VectorSectionSpec vectorSection(const QJsonValue& v, const QString& where) {
        Obj o(v, where);
        VectorSectionSpec s;
        s.version = o.u32(QStringLiteral("version"), 300);
        // Left unset when the key is absent, so that the count is taken from the list. A given
        // count is stored without being compared with the list.
        if (o.has(QStringLiteral("objectCount"))) s.objectCount = o.i32(QStringLiteral("objectCount"), 0);
        if (o.has(QStringLiteral("objects"))) {
            // Objects listed here start at depth 0 and are not children, which decides the keys
            // they may have.
            const QJsonArray a = o.array(QStringLiteral("objects"));
            for (int i = 0; i < a.size(); ++i)
                s.objects.push_back(vectorObject(a[i], indexed(o.at(QStringLiteral("objects")), i), 0, false));
        }
        o.finish();
        return s;
    }

    // Translates the three names into their numbers; other types can be given as a number. An
    // absent key means a path.
    static std::uint32_t objectType(Obj& o) {
        if (!o.has(QStringLiteral("type"))) return 1;
        const QJsonValue t = o.get(QStringLiteral("type"));
        if (t.isString()) {
            const QString s = t.toString();
            if (s == QLatin1String("path")) return 1;
            if (s == QLatin1String("text")) return 5;
            if (s == QLatin1String("motive")) return 0;
            fail(o.at(QStringLiteral("type")),
                 QStringLiteral("'%1' is not an object type (path, text, motive or a number)").arg(s));
        }
        return std::uint32_t(toInteger(t, o.at(QStringLiteral("type")), 0, UINT32_MAX));
    }

    static std::uint32_t penStyle(Obj& o) {
        if (!o.has(QStringLiteral("penStyle"))) return 0;
        const QJsonValue v = o.get(QStringLiteral("penStyle"));
        if (v.isString()) {
            // The position in the list is the stored number, "dash" being 1 and "custom" 5, so the
            // order must not change.
            static const char* names[] = {"solid", "dash", "dot", "dashdot", "dashdotdot", "custom"};
            for (std::uint32_t i = 0; i < 6; ++i)
                if (v.toString() == QLatin1String(names[i])) return i;
            fail(o.at(QStringLiteral("penStyle")), QStringLiteral("'%1' is not a pen style").arg(v.toString()));
        }
        // Numbers are taken as they are, including ones that have no name in the list.
        return std::uint32_t(toInteger(v, o.at(QStringLiteral("penStyle")), 0, UINT32_MAX));
    }

    // Holds two corners rather than a position and a size. Without the key the optional stays
    // unset, which means the frame is to be worked out from the content.
    void frame(Obj& o, VectorObjectSpec& ob) {
        if (!o.has(QStringLiteral("frame"))) return;
        const QString w = o.at(QStringLiteral("frame"));
        const QJsonValue v = o.get(QStringLiteral("frame"));
        if (!v.isArray() || v.toArray().size() != 4) fail(w, QStringLiteral("must be [left, top, right, bottom]"));
        const QJsonArray a = v.toArray();
        ob.frame = std::array<double, 4>{toReal(a[0], w), toReal(a[1], w), toReal(a[2], w), toReal(a[3], w)};
    }

    // Reads one object and, through path(), the children of its group. Type 5 outside a group is
    // read as text and types 1 and 0 as paths. Other types get no body, so body keys given for
    // them are left over and refused by finish().
    VectorObjectSpec vectorObject(const QJsonValue& v, const QString& where, int depth, bool child) {
        if (depth > kMaxVectorDepth) fail(where, QStringLiteral("groups nest too deeply"));
        charge(sizeof(VectorObjectSpec), where);
        Obj o(v, where);
        VectorObjectSpec ob;
        ob.type = objectType(o);
        frame(o, ob);
        ob.editorFlag = o.u8(QStringLiteral("editorFlag"), 0);
        // Not read for children, so a child that gives an opacity is refused as having an unknown
        // key.
        if (!child) ob.opacity = o.integer<std::uint32_t>(QStringLiteral("opacity"), 100, 0, 100);
        if (ob.type == 5 && !child)
            text(o, ob);
        else if (ob.type == 1 || ob.type == 0)
            path(o, ob, depth, child);
        o.finish();
        return ob;
    }

    // Reads the body shared by paths on their own and paths inside groups. The `child` flag
    // selects the few keys that exist in one of the two forms.
    void path(Obj& o, VectorObjectSpec& ob, int depth, bool child) {
        ob.penStyle = penStyle(o);
        ob.penWidth = o.real(QStringLiteral("penWidth"), 1);
        ob.roundEnds = o.boolean(QStringLiteral("roundEnds"), false);
        ob.editorByteA = o.u8(QStringLiteral("editorByteA"), 0);
        ob.editorByteB = o.u8(QStringLiteral("editorByteB"), 1);
        ob.lineColour = o.colour(QStringLiteral("lineColour"), ob.lineColour);
        ob.fillColour = o.colour(QStringLiteral("fillColour"), ob.fillColour);
        ob.closed = o.boolean(QStringLiteral("closed"), false);
        ob.styleCode = o.u32(QStringLiteral("styleCode"), 0);
        if (o.has(QStringLiteral("points"))) {
            const QJsonArray a = o.array(QStringLiteral("points"));
            if (a.size() > 1 << 20) fail(o.at(QStringLiteral("points")), QStringLiteral("too many points"));
            charge(std::uint64_t(a.size()) * sizeof(QPointF), o.at(QStringLiteral("points")));
            for (int i = 0; i < a.size(); ++i)
                ob.points.push_back(Obj::toPointF(a[i], indexed(o.at(QStringLiteral("points")), i)));
            // One starting point and three more for each segment: 7 points make two segments. An
            // empty array fails as well, so a path without points leaves the key out.
            if (ob.points.size() % 3 != 1)
                fail(o.at(QStringLiteral("points")), QStringLiteral("a path holds 3n + 1 points"));
        }
        if (o.has(QStringLiteral("segmentCount")))
            ob.segmentCount = o.integer<std::uint32_t>(QStringLiteral("segmentCount"), 0, 0, 1 << 20);
        // Layer and cut-layer keys belong to objects outside groups, and the picture to children.
        // A key in the wrong place is not asked for and so ends up as unknown.
        if (!child) {
            ob.layerIndex = o.u32(QStringLiteral("layer"), 0);
            if (o.has(QStringLiteral("cutLayers"))) {
                const QJsonArray a = o.array(QStringLiteral("cutLayers"));
                if (a.size() > 8) fail(o.at(QStringLiteral("cutLayers")), QStringLiteral("at most eight entries"));
                for (int i = 0; i < a.size(); ++i)
                    ob.cutLayers[std::size_t(i)] = std::int32_t(
                        toInteger(a[i], indexed(o.at(QStringLiteral("cutLayers")), i), INT32_MIN, INT32_MAX));
                // Taken from the list at first; an explicit cutLayerCount read next replaces it.
                // Slots that are not listed keep -1.
                ob.cutLayerCount = std::uint32_t(a.size());
            }
            ob.cutLayerCount = o.u32(QStringLiteral("cutLayerCount"), ob.cutLayerCount);
        } else if (o.has(QStringLiteral("picture"))) {
            ob.childPicture = picture(o.get(QStringLiteral("picture")), o.at(QStringLiteral("picture")), QSize(8, 8));
        }
        if (o.has(QStringLiteral("dashes"))) {
            const QJsonArray a = o.array(QStringLiteral("dashes"));
            if (a.size() > 6) fail(o.at(QStringLiteral("dashes")), QStringLiteral("at most six entries"));
            for (int i = 0; i < a.size(); ++i)
                ob.dashes[std::size_t(i)] = toReal(a[i], indexed(o.at(QStringLiteral("dashes")), i));
            // Works like the cut layers: the length of the list is the default count, which
            // "dashCount" may replace, and the remaining dashes stay 0.
            ob.dashCount = a.size();
        }
        ob.dashCount = o.real(QStringLiteral("dashCount"), ob.dashCount);
        if (o.has(QStringLiteral("lineEnds"))) {
            // Two whole numbers, one for each mode, read as a point because the form is the same.
            const QPoint p = Obj::toPoint(o.get(QStringLiteral("lineEnds")), o.at(QStringLiteral("lineEnds")));
            ob.lineEndMode = std::uint32_t(p.x());
            ob.lineEndMode2 = std::uint32_t(p.y());
        }
        if (o.has(QStringLiteral("gradient"))) {
            Obj g(o.get(QStringLiteral("gradient")), o.at(QStringLiteral("gradient")));
            // The presence of the object switches the gradient on; there is no key to switch it
            // off again.
            ob.gradientOn = true;
            ob.gradientKind = g.u32(QStringLiteral("kind"), 0);
            ob.gradientDirection = g.u32(QStringLiteral("direction"), 0);
            // rgba() packs alpha into the top byte, so "#ff8000" is stored as 0xffff8000.
            for (const QColor& c : colourList(g, QStringLiteral("colours"))) ob.gradientColours.push_back(c.rgba());
            g.finish();
        }
        if (o.has(QStringLiteral("group"))) {
            Obj g(o.get(QStringLiteral("group")), o.at(QStringLiteral("group")));
            // As with the gradient, giving the object is what turns the group on, even when it has
            // no children.
            ob.groupOn = true;
            ob.repeatMode = g.u32(QStringLiteral("repeatMode"), 0);
            ob.spacing = g.real(QStringLiteral("spacing"), 0);
            ob.repeatCount = g.u32(QStringLiteral("repeatCount"), 0);
            ob.motiveScale = g.real(QStringLiteral("scale"), 1);
            ob.motiveLength = g.real(QStringLiteral("length"), 0);
            ob.reservedReal = g.real(QStringLiteral("reserved"), 0);
            const QPointF c = g.pointF(QStringLiteral("centre"), QPointF());
            ob.motiveCentreX = c.x();
            ob.motiveCentreY = c.y();
            if (g.has(QStringLiteral("children"))) {
                // Children are read completely, including groups of their own, before this group
                // is finished. Each level adds one to the depth, which vectorObject() tests first,
                // so the recursion comes to an end.
                const QJsonArray a = g.array(QStringLiteral("children"));
                for (int i = 0; i < a.size(); ++i)
                    ob.children.push_back(
                        vectorObject(a[i], indexed(g.at(QStringLiteral("children")), i), depth + 1, true));
            }
            g.finish();
        }
    }

    // The font settings on their way from JSON to the characters. Its defaults repeat those of
    // CharSpec, and a weight of -1 leaves the weight to follow from `bold`.
    struct FontSpec {
        QString family = QStringLiteral("DejaVu Sans");
        double size = 24;
        bool bold = false, italic = false, underline = false, strikeOut = false;
        int weight = -1;
    };

    // Takes the font to start from by value and changes only the keys given, so a run's font
    // inherits the rest from the font of its text.
    static FontSpec font(const QJsonValue& v, const QString& where, FontSpec f) {
        Obj o(v, where);
        f.family = o.string(QStringLiteral("family"), f.family);
        f.size = o.real(QStringLiteral("size"), f.size);
        f.bold = o.boolean(QStringLiteral("bold"), f.bold);
        f.italic = o.boolean(QStringLiteral("italic"), f.italic);
        f.underline = o.boolean(QStringLiteral("underline"), f.underline);
        f.strikeOut = o.boolean(QStringLiteral("strikeOut"), f.strikeOut);
        // The range holds for given values; the -1 passed as default is returned untested. A run
        // cannot write -1 to undo a weight set by the font it inherits.
        f.weight = o.integer<int>(QStringLiteral("weight"), f.weight, 0, 99);
        o.finish();
        return f;
    }

    void text(Obj& o, VectorObjectSpec& ob) {
        ob.textSettingA = o.u32(QStringLiteral("settingA"), 0);
        ob.textSettingB = o.u32(QStringLiteral("settingB"), 0);
        ob.angle = o.real(QStringLiteral("angle"), 0);
        ob.origin = o.pointF(QStringLiteral("origin"), QPointF());
        // Falls back to the origin, which therefore has to be read first.
        ob.rotationCentre = o.pointF(QStringLiteral("rotationCentre"), ob.origin);
        ob.pathIndex = o.i32(QStringLiteral("path"), -1);
        ob.layerIndex = o.u32(QStringLiteral("layer"), 0);
        // The font used for "text" and the starting point for the fonts of the runs.
        FontSpec base;
        if (o.has(QStringLiteral("font")))
            base = font(o.get(QStringLiteral("font")), o.at(QStringLiteral("font")), base);
        const QColor colour = o.colour(QStringLiteral("colour"), Qt::black);
        const double lineSpacing = o.real(QStringLiteral("lineSpacing"), 1);
        const double charSpacing = o.real(QStringLiteral("charSpacing"), 1);
        const std::int32_t escapement = o.i32(QStringLiteral("escapement"), 0);
        // A stretch of text with one font and one colour. Runs do not start new lines; line breaks
        // in the text do.
        struct Run {
            QString text;
            FontSpec font;
            QColor colour;
        };
        std::vector<Run> runs;
        // "text" and "runs" may be given together; the plain text then comes first.
        if (o.has(QStringLiteral("text"))) runs.push_back({o.string(QStringLiteral("text"), QString()), base, colour});
        if (o.has(QStringLiteral("runs"))) {
            const QJsonArray a = o.array(QStringLiteral("runs"));
            for (int i = 0; i < a.size(); ++i) {
                Obj r(a[i], indexed(o.at(QStringLiteral("runs")), i));
                Run run{r.string(QStringLiteral("text"), QString()), base, r.colour(QStringLiteral("colour"), colour)};
                if (r.has(QStringLiteral("font")))
                    run.font = font(r.get(QStringLiteral("font")), r.at(QStringLiteral("font")), base);
                r.finish();
                runs.push_back(run);
            }
        }
        // Concerns absent keys and an empty list of runs. An empty string still makes a run and
        // results in one empty line.
        if (runs.empty()) fail(o.where(), QStringLiteral("a text needs text or runs"));
        // Counts UTF-16 units, just as the loop below makes one CharSpec for each, so a character
        // outside the basic plane counts twice. The charge comes before the characters are built.
        std::uint64_t chars = 0;
        for (const Run& run : runs) chars += std::uint64_t(run.text.size());
        charge(chars * sizeof(CharSpec), o.where());
        // A line is open from the start, so lines.back() is valid for the first character, and a
        // text without characters still has one line.
        ob.lines.emplace_back();
        for (const Run& run : runs) {
            for (QChar ch : run.text) {
                CharSpec c;
                // The record ends its lines with code 13, while JSON text normally has a line
                // feed. A carriage return in the text passes through and breaks the line too, so
                // the pair of both gives two breaks.
                c.code = ch == QLatin1Char('\n') ? u'\r' : char16_t(ch.unicode());
                c.family = run.font.family;
                c.pointSize = run.font.size;
                c.bold = run.font.bold;
                c.italic = run.font.italic;
                c.underline = run.font.underline;
                c.strikeOut = run.font.strikeOut;
                c.weight = run.font.weight;
                c.colour = run.colour;
                // Spacing and escapement are set for the whole text and copied into each
                // character, since runs have no keys for them.
                c.lineSpacing = float(lineSpacing);
                c.charSpacing = float(charSpacing);
                c.escapement = escapement;
                ob.lines.back().chars.push_back(c);
                // "ab" and "cd" with a break between them become two lines, the first holding
                // three characters with the break. A break at the very end leaves an empty last
                // line, so the last line never holds one.
                if (c.code == u'\r') ob.lines.emplace_back();  // the break ends its line
            }
        }
    }

    QString baseDir_;
    // A reference to the caller's scene, which must outlive the parser.
    Scene& s_;
    // Kept unchanged for the error message; the counting is done on budgetLeft_.
    std::uint64_t budget_;
    std::uint64_t budgetLeft_;
    // Filled at the start of run() and only looked up afterwards. A surface itself is not stored
    // in the scene, it just shapes the pictures, masks and meshes made from it.
    std::map<QString, Surface> surfaces_;
};

}  // namespace

// Gives true and a complete scene, or false and a message. On failure `out` keeps its former
// content; on success `error` is left alone. The pointer may be null when the message is not
// wanted.
bool parseScene(const QByteArray& json, const QString& baseDir, Scene& out, QString* error, std::uint64_t budgetBytes) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        if (error) *error = QStringLiteral("not valid JSON at offset %1: %2").arg(pe.offset).arg(pe.errorString());
        return false;
    }
    if (!doc.isObject()) {
        if (error) *error = QStringLiteral("the scene must be a JSON object");
        return false;
    }
    // Built apart from `out`, because the parser fills it step by step and may throw halfway.
    Scene scene;
    try {
        Parser(baseDir, scene, budgetBytes).run(doc.object());
    } catch (const SceneError& e) {
        if (error) *error = e.message;
        return false;
    } catch (const std::bad_alloc&) {
        // Arises when a container such as a node list cannot grow. Pictures do not throw when
        // memory runs out; they come back null and are reported by picture() and makeMask().
        if (error) *error = QStringLiteral("out of memory");
        return false;
    }
    out = std::move(scene);
    return true;
}

// Reads a scene from disk. Picture names in it are taken relative to the scene file's own
// directory, so a scene can be moved together with its pictures.
bool loadSceneFile(const QString& path, Scene& out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, f.errorString());
        return false;
    }
    // Refuses a large file before any of it is read.
    if (f.size() > kMaxSceneFileBytes) {
        if (error) *error = QStringLiteral("%1 is too large for a scene description").arg(path);
        return false;
    }
    // The read is bounded too, so a source that reports too small a size cannot bring in more than
    // the limit plus one byte.
    const QByteArray bytes = f.read(kMaxSceneFileBytes + 1);
    QString err;
    // Leaves out the budget, so the default from parseScene's declaration applies.
    if (!parseScene(bytes, QFileInfo(path).absolutePath(), out, &err)) {
        // Puts the file name in front, since parseScene knows only the bytes and reports places
        // within the scene.
        if (error) *error = QStringLiteral("%1: %2").arg(path, err);
        return false;
    }
    return true;
}

}  // namespace loom::dzt
