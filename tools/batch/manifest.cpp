/*
 * Turns a JSON manifest into a flat, numbered list of render requests. loadManifest reads the file
 * within a size limit and hands the bytes to parseManifest, which checks each value through a
 * Reader and fills a Manifest. expandManifest then crosses templates, pattern colourways and
 * output modes. It relies on the limits that parsing has enforced, so a Manifest should pass
 * through parseManifest first. The position of a request in that list gives its output name, so a
 * change in the order of expansion changes which name belongs to which picture.
 */
#include "tools/batch/manifest.h"

#include "app/process_request.h"
#include "app/request_channel.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <limits>

namespace loom::batch {

namespace {

// Parsing state: the path of the value being read, for messages.
class Reader {
public:
    QString error;

    // Returns false every time, so a check can report and leave in one statement. The first
    // message is kept, since it was made closest to the fault and names the most exact path.
    bool fail(const QString& where, const QString& what) {
        if (error.isEmpty()) error = where + QStringLiteral(": ") + what;
        return false;
    }

    // Refuses keys the reader does not know, so that a misspelt key is a
    // fault instead of a silently missing setting.
    bool onlyKeys(const QJsonObject& o, const QString& where, std::initializer_list<const char*> known) {
        for (auto it = o.begin(); it != o.end(); ++it) {
            bool found = false;
            for (const char* k : known) found = found || it.key() == QLatin1String(k);
            if (!found) return fail(where, QStringLiteral("unknown key \"%1\"").arg(it.key()));
        }
        return true;
    }

    bool integer(const QJsonValue& v, const QString& where, qint64 lo, qint64 hi, qint64* out) {
        // A key that is absent arrives as an undefined value and fails here too, so callers test
        // for optional keys before they call.
        if (!v.isDouble()) return fail(where, QStringLiteral("not a number"));
        const double d = v.toDouble();
        // JSON has a single number type, read as a double: 3.0 passes as 3, while 2.5 is refused.
        if (!std::isfinite(d) || d != std::floor(d)) return fail(where, QStringLiteral("not a whole number"));
        // The range is checked before the conversion, because converting a double that does not
        // fit in the integer type is undefined.
        if (d < double(lo) || d > double(hi))
            return fail(where, QStringLiteral("%1 is outside %2..%3").arg(d, 0, 'f', 0).arg(lo).arg(hi));
        *out = qint64(d);
        return true;
    }

    // A file name that stays one word of one request line inside its folder.
    bool fileName(const QJsonValue& v, const QString& where, bool isPattern, QString* out) {
        if (!v.isString()) return fail(where, QStringLiteral("not a text"));
        const QString s = v.toString();
        if (s.isEmpty()) return fail(where, QStringLiteral("empty file name"));
        // Spaces separate the words of a request line, so a name that holds one would be read as
        // two words.
        for (const QChar c : s)
            if (c.unicode() < 0x20 || c == QChar(0x7f) || c == QLatin1Char(' '))
                return fail(where, QStringLiteral("file name \"%1\" holds a space or control character").arg(s));
        // Semicolons separate the fields of a pattern word, as in file;option;layer;records, so a
        // pattern name must not hold one. A template name is a word by itself and may.
        if (isPattern && s.contains(QLatin1Char(';')))
            return fail(where, QStringLiteral("pattern file name \"%1\" holds \";\"").arg(s));
        if (!isPlainName(s)) return fail(where, QStringLiteral("file name \"%1\" leads out of its folder").arg(s));
        if (!isPattern && !s.endsWith(QLatin1String(".dzt"), Qt::CaseInsensitive))
            return fail(where, QStringLiteral("template name \"%1\" does not end in .dzt").arg(s));
        *out = s;
        return true;
    }

    // Labels may hold spaces, unlike file names, because expandManifest keeps them beside the
    // request and does not put them in its words.
    bool label(const QJsonValue& v, const QString& where, QString* out) {
        if (!v.isString()) return fail(where, QStringLiteral("not a text"));
        const QString s = v.toString();
        if (s.size() > 200) return fail(where, QStringLiteral("longer than 200 characters"));
        for (const QChar c : s)
            if (c.unicode() < 0x20) return fail(where, QStringLiteral("holds a control character"));
        *out = s;
        return true;
    }

    // Reads one placement and brings "records" into a single form, a text of indexes with commas.
    // The index 2, the text "2" and the list [2] all give "2", and [0, 2] gives "0,2".
    bool placement(const QJsonValue& v, const QString& where, Placement* out) {
        if (!v.isObject()) return fail(where, QStringLiteral("not an object"));
        const QJsonObject o = v.toObject();
        if (!onlyKeys(o, where, {"layer", "records", "option"})) return false;
        qint64 n = 0;
        if (!o.contains(QLatin1String("layer"))) return fail(where, QStringLiteral("no \"layer\""));
        if (!integer(o.value(QLatin1String("layer")), where + QStringLiteral(".layer"), 0, 1000000, &n)) return false;
        out->layer = int(n);
        const QJsonValue rec = o.value(QLatin1String("records"));
        const QString rwhere = where + QStringLiteral(".records");
        // An absent "records" means the first record, index 0.
        if (rec.isUndefined()) {
            out->records = QStringLiteral("0");
        } else if (rec.isDouble()) {
            if (!integer(rec, rwhere, 0, 1000000, &n)) return false;
            out->records = QString::number(n);
        } else if (rec.isString()) {
            static const QRegularExpression list(QStringLiteral("^[0-9]{1,7}(,[0-9]{1,7})*$"));
            if (!list.match(rec.toString()).hasMatch())
                return fail(rwhere, QStringLiteral("\"%1\" is not a list of indexes like \"0,2\"").arg(rec.toString()));
            out->records = rec.toString();
        } else if (rec.isArray()) {
            QStringList parts;
            const QJsonArray a = rec.toArray();
            // An empty list is refused because it would leave the last field of the pattern word
            // empty.
            if (a.isEmpty() || a.size() > 10000) return fail(rwhere, QStringLiteral("needs 1 to 10000 indexes"));
            for (int i = 0; i < a.size(); ++i) {
                if (!integer(a[i], rwhere + QStringLiteral("[%1]").arg(i), 0, 1000000, &n)) return false;
                parts << QString::number(n);
            }
            out->records = parts.join(QLatin1Char(','));
        } else {
            return fail(rwhere, QStringLiteral("neither an index, a list of indexes nor a text"));
        }
        out->option = 0;
        if (o.contains(QLatin1String("option"))) {
            if (!integer(o.value(QLatin1String("option")), where + QStringLiteral(".option"),
                         std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &n))
                return false;
            out->option = int(n);
        }
        return true;
    }

    // An empty list is accepted here. parseManifest refuses it later if there are patterns to
    // place, which is not known yet at this point.
    bool placements(const QJsonValue& v, const QString& where, QVector<Placement>* out) {
        if (!v.isArray()) return fail(where, QStringLiteral("not a list"));
        const QJsonArray a = v.toArray();
        if (a.size() > 1000) return fail(where, QStringLiteral("more than 1000 placements"));
        out->clear();
        for (int i = 0; i < a.size(); ++i) {
            Placement p;
            if (!placement(a[i], where + QStringLiteral("[%1]").arg(i), &p)) return false;
            out->append(p);
        }
        return true;
    }
};

// Drops the folder and the last extension: "florals/rose.v2.tif" gives "rose.v2". A dot at the
// very start does not count, so ".tif" stays whole instead of becoming empty.
QString baseName(const QString& file) {
    const QString name = QFileInfo(file).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

}  // namespace

// Must agree with the loops in expandManifest. Two templates, patterns with 3 and 1 colourways and
// two modes give 2 * 4 * 2 = 16. Without patterns each template counts once per mode.
std::int64_t requestCount(const Manifest& m) {
    std::int64_t perTemplate = 0;
    if (m.patterns.isEmpty()) {
        perTemplate = 1;
    } else {
        for (const PatternEntry& p : m.patterns) perTemplate += p.colourways.size();
    }
    return std::int64_t(m.templates.size()) * perTemplate * m.modes.size();
}

// The pad is a least width, not a limit: base 100, index 5 and pad 6 give "000105", while pad 2
// gives "105".
QString outputName(const Manifest& m, std::int64_t index) {
    return QStringLiteral("%1").arg(m.base + index, m.pad, 10, QLatin1Char('0'));
}

// Builds the result in a local Manifest and copies it to *out at the very end, so a refused
// manifest leaves the caller's object as it was.
bool parseManifest(const QByteArray& json, Manifest* out, QString* error) {
    Reader r;
    // All returns after this go through done, which hands the reader's message to the caller when
    // there is a fault and somewhere to put it.
    auto done = [&](bool ok) {
        if (!ok && error) *error = r.error;
        return ok;
    };
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError)
        return done(r.fail(QStringLiteral("manifest"),
                           QStringLiteral("not JSON (%1 at byte %2)").arg(pe.errorString()).arg(pe.offset)));
    if (!doc.isObject()) return done(r.fail(QStringLiteral("manifest"), QStringLiteral("not a JSON object")));
    const QJsonObject o = doc.object();
    if (!r.onlyKeys(o, QStringLiteral("manifest"), {"base", "pad", "outputs", "placements", "templates", "patterns"}))
        return done(false);

    Manifest m;
    qint64 n = 0;
    if (o.contains(QLatin1String("base"))) {
        if (!r.integer(o.value(QLatin1String("base")), QStringLiteral("base"), 0, std::numeric_limits<int>::max(), &n))
            return done(false);
        m.base = n;
    }
    if (o.contains(QLatin1String("pad"))) {
        if (!r.integer(o.value(QLatin1String("pad")), QStringLiteral("pad"), 0, 10, &n)) return done(false);
        m.pad = int(n);
    }

    const QJsonValue outputs = o.value(QLatin1String("outputs"));
    if (outputs.isUndefined()) {
        m.modes = {0};
    } else {
        // A single text is treated as a list with one entry, so "sim" means the same as ["sim"].
        // Other types turn into an empty array and are refused by the type check just below,
        // before the check for emptiness.
        const QJsonArray a = outputs.isString() ? QJsonArray{outputs} : outputs.toArray();
        if (!outputs.isString() && !outputs.isArray())
            return done(r.fail(QStringLiteral("outputs"), QStringLiteral("not a list")));
        if (a.isEmpty()) return done(r.fail(QStringLiteral("outputs"), QStringLiteral("empty")));
        for (int i = 0; i < a.size(); ++i) {
            // An entry that is not a text gives an empty string here and so fails as neither name.
            const QString k = a[i].toString();
            const int mode = k == QLatin1String("sim") ? 0 : k == QLatin1String("zoom") ? 1 : -1;
            if (mode < 0)
                return done(
                    r.fail(QStringLiteral("outputs[%1]").arg(i), QStringLiteral("neither \"sim\" nor \"zoom\"")));
            // A repeated mode would render the same picture again under another output name.
            if (m.modes.contains(mode))
                return done(r.fail(QStringLiteral("outputs[%1]").arg(i), QStringLiteral("\"%1\" twice").arg(k)));
            m.modes.append(mode);
        }
    }

    // Placements for templates that bring none of their own. They are read before the templates,
    // which copy them.
    QVector<Placement> shared;
    if (o.contains(QLatin1String("placements"))) {
        if (!r.placements(o.value(QLatin1String("placements")), QStringLiteral("placements"), &shared))
            return done(false);
    }

    const QJsonValue templates = o.value(QLatin1String("templates"));
    if (!templates.isArray() || templates.toArray().isEmpty())
        return done(r.fail(QStringLiteral("templates"), QStringLiteral("needs a list of at least one template")));
    const QJsonArray ta = templates.toArray();
    if (ta.size() > kMaxRequests) return done(r.fail(QStringLiteral("templates"), QStringLiteral("too many")));
    for (int i = 0; i < ta.size(); ++i) {
        const QString where = QStringLiteral("templates[%1]").arg(i);
        TemplateEntry t;
        bool own = false;
        if (ta[i].isObject()) {
            const QJsonObject to = ta[i].toObject();
            if (!r.onlyKeys(to, where, {"file", "placements"})) return done(false);
            if (!r.fileName(to.value(QLatin1String("file")), where + QStringLiteral(".file"), false, &t.file))
                return done(false);
            if (to.contains(QLatin1String("placements"))) {
                if (!r.placements(to.value(QLatin1String("placements")), where + QStringLiteral(".placements"),
                                  &t.placements))
                    return done(false);
                // A template's own list replaces the shared one completely, even when it is empty;
                // the two are not joined.
                own = true;
            }
        } else if (!r.fileName(ta[i], where, false, &t.file)) {
            return done(false);
        }
        if (!own) t.placements = shared;
        m.templates.append(t);
    }

    const QJsonValue patterns = o.value(QLatin1String("patterns"));
    // Patterns may be absent or an empty list. In both cases the templates are rendered without
    // any pattern.
    if (!patterns.isUndefined()) {
        if (!patterns.isArray()) return done(r.fail(QStringLiteral("patterns"), QStringLiteral("not a list")));
        const QJsonArray pa = patterns.toArray();
        if (pa.size() > kMaxRequests) return done(r.fail(QStringLiteral("patterns"), QStringLiteral("too many")));
        for (int i = 0; i < pa.size(); ++i) {
            const QString where = QStringLiteral("patterns[%1]").arg(i);
            PatternEntry p;
            // A plain text is short for an object with just "file". The single colourway keeps its
            // name empty, and the pattern is named after the file.
            if (pa[i].isString()) {
                Colourway c;
                if (!r.fileName(pa[i], where, true, &c.file)) return done(false);
                p.name = baseName(c.file);
                p.colourways.append(c);
            } else if (pa[i].isObject()) {
                const QJsonObject po = pa[i].toObject();
                if (!r.onlyKeys(po, where, {"name", "file", "colourways"})) return done(false);
                const bool hasFile = po.contains(QLatin1String("file"));
                const bool hasSet = po.contains(QLatin1String("colourways"));
                // The two are equal when both keys are there or neither is, so one test refuses
                // both cases.
                if (hasFile == hasSet)
                    return done(r.fail(where, QStringLiteral("needs either \"file\" or \"colourways\"")));
                if (hasFile) {
                    Colourway c;
                    if (!r.fileName(po.value(QLatin1String("file")), where + QStringLiteral(".file"), true, &c.file))
                        return done(false);
                    p.colourways.append(c);
                } else {
                    const QJsonValue cv = po.value(QLatin1String("colourways"));
                    if (!cv.isArray() || cv.toArray().isEmpty())
                        return done(r.fail(where + QStringLiteral(".colourways"),
                                           QStringLiteral("needs a list of at least one")));
                    const QJsonArray ca = cv.toArray();
                    if (ca.size() > kMaxRequests)
                        return done(r.fail(where + QStringLiteral(".colourways"), QStringLiteral("too many")));
                    for (int j = 0; j < ca.size(); ++j) {
                        const QString cw = where + QStringLiteral(".colourways[%1]").arg(j);
                        Colourway c;
                        if (ca[j].isObject()) {
                            const QJsonObject co = ca[j].toObject();
                            if (!r.onlyKeys(co, cw, {"name", "file"})) return done(false);
                            if (!r.fileName(co.value(QLatin1String("file")), cw + QStringLiteral(".file"), true,
                                            &c.file))
                                return done(false);
                            if (co.contains(QLatin1String("name"))) {
                                if (!r.label(co.value(QLatin1String("name")), cw + QStringLiteral(".name"), &c.name))
                                    return done(false);
                            } else {
                                c.name = baseName(c.file);
                            }
                        } else {
                            if (!r.fileName(ca[j], cw, true, &c.file)) return done(false);
                            c.name = baseName(c.file);
                        }
                        p.colourways.append(c);
                    }
                }
                if (po.contains(QLatin1String("name"))) {
                    if (!r.label(po.value(QLatin1String("name")), where + QStringLiteral(".name"), &p.name))
                        return done(false);
                } else {
                    // There is a first colourway on each path to this line: the file form appends
                    // one and an empty "colourways" list was refused.
                    p.name = baseName(p.colourways.first().file);
                }
            } else {
                return done(r.fail(where, QStringLiteral("neither a file name nor an object")));
            }
            m.patterns.append(p);
        }
        if (!m.patterns.isEmpty()) {
            // Checked after all templates have received the shared placements, so an empty list
            // here means there were none from either source.
            for (int i = 0; i < m.templates.size(); ++i)
                if (m.templates[i].placements.isEmpty())
                    return done(r.fail(QStringLiteral("templates[%1]").arg(i),
                                       QStringLiteral("no placements: the patterns have nowhere to go")));
        }
    }

    // Every count above is at most kMaxRequests, so these products fit.
    const std::int64_t count = requestCount(m);
    // Limits the product, since lists that are each within bounds can still multiply to far too
    // many requests. It also keeps the count within the int that expandManifest reserves.
    if (count > kMaxRequests)
        return done(r.fail(QStringLiteral("manifest"),
                           QStringLiteral("expands to %1 requests, more than %2").arg(count).arg(kMaxRequests)));
    // The last request has index count - 1. With base 2147483640 and 10 requests its name would be
    // 2147483649, above the largest int, so the manifest is refused.
    if (m.base + count - 1 > std::numeric_limits<int>::max())
        return done(r.fail(QStringLiteral("base"),
                           QStringLiteral("the last output name %1 does not fit in 32 bits").arg(m.base + count - 1)));

    // A request line must fit in one request; the longest is the template
    // with the most placements and the longest pattern name.
    int longestPattern = 0;
    // Measured in UTF-8 bytes, not characters, as the limit is in bytes: an accented letter can
    // take two.
    for (const PatternEntry& p : m.patterns)
        for (const Colourway& c : p.colourways) longestPattern = std::max(longestPattern, int(c.file.toUtf8().size()));
    for (int i = 0; i < m.templates.size(); ++i) {
        // An estimate from above. Name, mode and two spaces need at most 13 of the 32 bytes. In a
        // pattern word, the space, three semicolons, an option of up to 11 characters and a layer
        // of up to 7 make 22 of the 26 added per placement.
        std::int64_t bytes = 32 + m.templates[i].file.toUtf8().size();
        if (!m.patterns.isEmpty())
            for (const Placement& p : m.templates[i].placements) bytes += longestPattern + p.records.size() + 26;
        if (bytes > kMaxPayloadBytes)
            return done(r.fail(QStringLiteral("templates[%1]").arg(i),
                               QStringLiteral("its requests would exceed %1 bytes").arg(kMaxPayloadBytes)));
    }

    *out = m;
    return done(true);
}

bool loadManifest(const QString& path, Manifest* out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    if (f.size() > kMaxManifestBytes) {
        if (error) *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxManifestBytes);
        return false;
    }
    // Asks for one byte more than allowed. The size checked above can be 0 for a pipe, or out of
    // date if the file is growing, and the extra byte shows that the limit was passed.
    const QByteArray bytes = f.read(kMaxManifestBytes + 1);
    if (bytes.size() > kMaxManifestBytes) {
        if (error) *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxManifestBytes);
        return false;
    }
    QString why;
    if (!parseManifest(bytes, out, &why)) {
        // Puts the path in front, so a message reads as file, place in the manifest, then fault.
        if (error) *error = path + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}

// Templates change slowest, then patterns, then colourways, and modes fastest. A Slurm job stores
// indexes into this list, so the same manifest must expand in the same order each time.
QVector<BatchRequest> expandManifest(const Manifest& m) {
    QVector<BatchRequest> out;
    out.reserve(int(requestCount(m)));
    // p and c are either both set or both null; null stands for a template without patterns, whose
    // labels and pattern file stay empty.
    auto add = [&](const TemplateEntry& t, const PatternEntry* p, const Colourway* c) {
        for (const int mode : m.modes) {
            BatchRequest r;
            // Taken before the append, so the index equals the position the request will have in
            // the list.
            r.index = out.size();
            r.name = outputName(m, r.index);
            r.mode = mode;
            r.templateFile = t.file;
            // With base 1 and pad 4, the first words are "0001", "0" and "shirt.dzt". A pattern
            // rose.tif placed on layer 2 with records "0,1" then adds "rose.tif;0;2;0,1".
            r.words << r.name << QString::number(mode) << t.file;
            if (p) {
                r.patternName = p->name;
                r.colourwayName = c->name;
                r.patternFile = c->file;
                // The same colourway file goes to each placement of the template, one word per
                // placement, in the order of the manifest.
                for (const Placement& pl : t.placements)
                    r.words << QStringLiteral("%1;%2;%3;%4").arg(c->file).arg(pl.option).arg(pl.layer).arg(pl.records);
            }
            out.append(r);
        }
    };
    for (const TemplateEntry& t : m.templates) {
        if (m.patterns.isEmpty()) {
            add(t, nullptr, nullptr);
            continue;
        }
        for (const PatternEntry& p : m.patterns)
            for (const Colourway& c : p.colourways) add(t, &p, &c);
    }
    return out;
}

}  // namespace loom::batch
