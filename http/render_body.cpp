#include "http/render_body.h"

#include "app/request_queue.h"

#include <QTextCodec>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace loom::http {

namespace {

using Json = nlohmann::json;

// No request nests deeper than three levels (body, items, an item's records);
// the cap keeps a hostile body from building a deep tree at all.
constexpr std::size_t kMaxJsonDepth = 32;

// Builds the document of a body and refuses what JSON allows but a request
// must not carry: a field given twice in one object (JSON leaves the meaning
// open; "last one wins" would let a proxy and this server read different
// requests) and nesting past kMaxJsonDepth. Numbers keep the form they were
// written in, so 1.0 and 1e0 stay fractions and are never taken for integers.
//
// Reading stops at the first fault; whatever was built is then released with
// the document.
class StrictDocument {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail(QStringLiteral("body holds binary data")); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        Json& object = *open_.back();
        if (object.contains(k))
            return fail(QStringLiteral("body holds the field \"%1\" twice").arg(QString::fromStdString(k).left(100)));
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // what() is "[json.exception.parse_error.101] parse error at line 1,
        // column 5: syntax error ..."; the bracketed tag means nothing to a
        // client. The text quotes the token read last, which can be as long
        // as the body: cut.
        std::string what = e.what();
        if (const auto tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
            what.erase(0, tag + 2);
        return fail(QStringLiteral("body is not JSON: %1").arg(QString::fromStdString(what).left(300)));
    }

    Json& root() { return root_; }
    const QString& error() const { return error_; }

private:
    bool fail(const QString& why) {
        if (error_.isEmpty()) error_ = why;
        return false;
    }

    // Places a value where the document is: the root, the next array entry
    // or under the key just read. Returns where it went.
    Json* place(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    // An open container stays where place() put it: its parent takes no other
    // value until it is closed, so the pointers on the stack stay valid.
    bool open(Json&& container) {
        if (open_.size() >= kMaxJsonDepth)
            return fail(QStringLiteral("body nests deeper than %1 levels").arg(kMaxJsonDepth));
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    string_t key_;
    QString error_;
};

// A number written as an integer that fits 32 bits; 1.0, 1e0 and 1e20 are
// not integers here.
std::optional<int> wholeNumber(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
        return int(n);
    }
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
        return int(n);
    }
    return std::nullopt;
}

// The member `name` of an object, or null when it has none.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

QString text(const Json& v) { return QString::fromStdString(v.get_ref<const std::string&>()); }

// The text of a member that is a string; empty for any other value.
QString textOrEmpty(const Json* v) { return v && v->is_string() ? text(*v) : QString(); }

// Why a text cannot travel as one word (or one item field), or empty.
QString wordFault(const QString& text, bool inItem) {
    for (const QChar c : text) {
        if (c.unicode() == 0) return QStringLiteral("holds a NUL character");
        if (c == QLatin1Char(' ')) return QStringLiteral("holds a space");
        if (inItem && c == QLatin1Char(';')) return QStringLiteral("holds a \";\"");
    }
    return {};
}

// Members are visited in key order (the document keeps objects sorted), so
// the field named is the same whatever order the client wrote them in.
bool onlyKeys(const Json& o, std::initializer_list<const char*> keys, const QString& where, QString* error) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) {
            *error = QStringLiteral("%1unknown field \"%2\"").arg(where, QString::fromStdString(it.key()).left(100));
            return false;
        }
    }
    return true;
}

std::optional<QString> itemWord(const Json& item, int index, QString* error) {
    const QString where = QStringLiteral("item %1: ").arg(index);
    if (!item.is_object()) {
        *error = where + QStringLiteral("must be an object");
        return std::nullopt;
    }
    if (!onlyKeys(item, {"file", "option", "layer", "records"}, where, error)) return std::nullopt;

    const Json* file = member(item, "file");
    if (!file || !file->is_string()) {
        *error = where + QStringLiteral("\"file\" must be a string");
        return std::nullopt;
    }
    const QString fileName = text(*file);
    if (const QString fault = wordFault(fileName, true); !fault.isEmpty()) {
        *error = where + QStringLiteral("\"file\" ") + fault;
        return std::nullopt;
    }

    int option = 0;
    if (const Json* o = member(item, "option")) {
        const std::optional<int> v = wholeNumber(o);
        if (!v) {
            *error = where + QStringLiteral("\"option\" must be an integer");
            return std::nullopt;
        }
        option = *v;
    }

    const std::optional<int> layer = wholeNumber(member(item, "layer"));
    if (!layer) {
        *error = where + QStringLiteral("\"layer\" must be an integer");
        return std::nullopt;
    }

    QString records;
    const Json* r = member(item, "records");
    if (r && r->is_array()) {
        QStringList parts;
        for (const Json& e : *r) {
            const std::optional<int> n = wholeNumber(&e);
            if (!n || *n < 0) {
                *error = where + QStringLiteral("\"records\" must hold record indexes (integers from 0)");
                return std::nullopt;
            }
            parts.append(QString::number(*n));
        }
        records = parts.join(QLatin1Char(','));
    } else if (r && r->is_string()) {
        records = text(*r);
        if (const QString fault = wordFault(records, true); !fault.isEmpty()) {
            *error = where + QStringLiteral("\"records\" ") + fault;
            return std::nullopt;
        }
    } else {
        *error = where + QStringLiteral("\"records\" must be an array of record indexes or a text like \"0,2\"");
        return std::nullopt;
    }
    return QStringLiteral("%1;%2;%3;%4").arg(fileName).arg(option).arg(*layer).arg(records);
}

std::optional<RenderCall> callFromDocument(const Json& o, QString* error) {
    if (!o.is_object()) {
        *error = QStringLiteral("body must be a JSON object");
        return std::nullopt;
    }
    if (!onlyKeys(o, {"template", "mode", "output", "items", "format", "quality"}, QString(), error))
        return std::nullopt;

    RenderCall call;
    const Json* tpl = member(o, "template");
    if (!tpl || !tpl->is_string()) {
        *error = QStringLiteral("\"template\" must be a string");
        return std::nullopt;
    }
    const QString templateName = text(*tpl);
    if (const QString fault = wordFault(templateName, false); !fault.isEmpty()) {
        *error = QStringLiteral("\"template\" ") + fault;
        return std::nullopt;
    }
    const std::optional<int> mode = wholeNumber(member(o, "mode"));
    if (!mode) {
        *error = QStringLiteral("\"mode\" must be an integer (0 Sim, 1 Zoom)");
        return std::nullopt;
    }

    QString output;
    const Json* out = member(o, "output");
    if (!out || out->is_null()) {
        call.options.returnImage = true;
        // A name the words need; with the picture returned it names nothing.
        output = QStringLiteral("0");
    } else if (out->is_string()) {
        output = text(*out);
        if (const QString fault = wordFault(output, false); !fault.isEmpty()) {
            *error = QStringLiteral("\"output\" ") + fault;
            return std::nullopt;
        }
    } else if (const std::optional<int> n = wholeNumber(out)) {
        output = QString::number(*n);
    } else {
        *error = QStringLiteral("\"output\" must be a string or an integer");
        return std::nullopt;
    }

    if (const Json* f = member(o, "format")) {
        const QString format = textOrEmpty(f).toLower();
        if (format == QLatin1String("png"))
            call.options.imageFormat = "PNG";
        else if (format == QLatin1String("jpeg") || format == QLatin1String("jpg"))
            call.options.imageFormat = "JPG";
        else {
            *error = QStringLiteral("\"format\" must be \"jpeg\" or \"png\"");
            return std::nullopt;
        }
        if (!call.options.returnImage && call.options.imageFormat != "JPG") {
            *error = QStringLiteral("\"format\" \"png\" needs the picture returned (no \"output\"); files are JPEG");
            return std::nullopt;
        }
    }
    if (const Json* q = member(o, "quality")) {
        const QString quality = textOrEmpty(q);
        if (quality != QLatin1String("exact") && quality != QLatin1String("fine")) {
            *error = QStringLiteral("\"quality\" must be \"exact\" or \"fine\"");
            return std::nullopt;
        }
        call.options.quality = quality;
    }

    call.words = QStringList{output, QString::number(*mode), templateName};
    if (const Json* items = member(o, "items")) {
        if (!items->is_array()) {
            *error = QStringLiteral("\"items\" must be an array");
            return std::nullopt;
        }
        int index = 0;
        for (const Json& item : *items) {
            const std::optional<QString> word = itemWord(item, ++index, error);
            if (!word) return std::nullopt;
            call.words.append(*word);
        }
    }
    return call;
}

}  // namespace

std::optional<RenderCall> renderCallFromJson(const QByteArray& body, QString* error) {
    // The parser reports faults through the document, never by throwing; only
    // running out of memory can throw, and that must not leave the request.
    try {
        StrictDocument doc;
        const bool read = Json::sax_parse(body.constBegin(), body.constEnd(), &doc);
        if (!read || !doc.error().isEmpty()) {
            *error = doc.error().isEmpty() ? QStringLiteral("body is not JSON") : doc.error();
            return std::nullopt;
        }
        return callFromDocument(doc.root(), error);
    } catch (const std::exception& e) {
        *error = QStringLiteral("body could not be read: %1").arg(QString::fromUtf8(e.what()).left(200));
        return std::nullopt;
    }
}

RenderCall renderCallFromText(const QByteArray& body) {
    QByteArray line = body;
    // "\r\n" is tested first; otherwise the "\n" branch would leave a "\r" on the last word. Only
    // one break goes, so a body ending in two keeps the first.
    if (line.endsWith("\r\n"))
        line.chop(2);
    else if (line.endsWith('\n'))
        line.chop(1);
    return RenderCall{payloadWords(line), {}};
}

// Expects a segment already cut out of the path: "%2F" decodes to a slash inside the result and no
// longer separates anything. A "+" stays a plus sign.
std::optional<QString> decodeSegment(const QByteArray& segment) {
    QByteArray out;
    out.reserve(segment.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Both hex digits must lie inside the segment. In "ab%4" the sign is at index 2 of 4
        // bytes, and 2 + 2 >= 4 refuses it; "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    // Tested on the decoded bytes, so it catches "%00" as well as a raw NUL.
    if (out.contains('\0')) return std::nullopt;
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(out.constData(), out.size(), &state);
    // Without the state, bad bytes would quietly turn into replacement characters. remainingChars
    // catches a sequence cut off at the end, such as a lone "%C3".
    if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
    return text;
}

}  // namespace loom::http
