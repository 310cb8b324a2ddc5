/*
 * Turns an HTTP request body into the word list and options of a render call, and decodes URL path
 * segments. The JSON path checks in order the syntax, the field names, the type of each field and
 * whether a text could break the word grammar, and stops at the first fault with a message in
 * `error`. Items go through itemWord(), which makes one word of each. The plain text path only
 * drops a line break and leaves the splitting to payloadWords(). No function here keeps state
 * between calls.
 */
#include "http/render_body.h"

#include "app/request_queue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextCodec>

#include <cmath>

namespace loom::http {

namespace {

// A JSON number that is a whole 32-bit integer (JSON has no integer type;
// 1.0 counts, 1.5 and 1e20 do not).
std::optional<int> wholeNumber(const QJsonValue& v) {
    // A missing field arrives as an undefined value and fails here too, so required numbers need
    // no separate check for presence.
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // The range is tested before the cast because converting a double outside the range of int is
    // undefined behaviour.
    if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return std::nullopt;
    return int(d);
}

// Why a text cannot travel as one word (or one item field), or empty.
QString wordFault(const QString& text, bool inItem) {
    for (const QChar c : text) {
        if (c.unicode() == 0) return QStringLiteral("holds a NUL character");
        if (c == QLatin1Char(' ')) return QStringLiteral("holds a space");
        if (inItem && c == QLatin1Char(';')) return QStringLiteral("holds a \";\"");
    }
    return {};
}

// Refusing unknown names turns a misspelt optional field, such as "qualty", into an error instead
// of a silent default. `where` is put in front of the message and is empty for the top-level
// object.
bool onlyKeys(const QJsonObject& o, std::initializer_list<const char*> keys, const QString& where, QString* error) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == QLatin1String(k);
        if (!known) {
            *error = QStringLiteral("%1unknown field \"%2\"").arg(where, it.key().left(100));
            return false;
        }
    }
    return true;
}

// Builds the word for one entry of "items"; `index` counts from 1 and serves only the messages.
// For example {"file": "a.jpg", "layer": 1, "records": [0, 2]} becomes "a.jpg;0;1;0,2", with the
// missing option written as 0.
std::optional<QString> itemWord(const QJsonValue& value, int index, QString* error) {
    const QString where = QStringLiteral("item %1: ").arg(index);
    if (!value.isObject()) {
        *error = where + QStringLiteral("must be an object");
        return std::nullopt;
    }
    const QJsonObject item = value.toObject();
    if (!onlyKeys(item, {"file", "option", "layer", "records"}, where, error)) return std::nullopt;

    const QJsonValue file = item.value(QLatin1String("file"));
    if (!file.isString()) {
        *error = where + QStringLiteral("\"file\" must be a string");
        return std::nullopt;
    }
    if (const QString fault = wordFault(file.toString(), true); !fault.isEmpty()) {
        *error = where + QStringLiteral("\"file\" ") + fault;
        return std::nullopt;
    }

    int option = 0;
    // Only an absent option falls back to 0. An explicit null is present, fails wholeNumber() and
    // is refused.
    if (item.contains(QLatin1String("option"))) {
        const std::optional<int> v = wholeNumber(item.value(QLatin1String("option")));
        if (!v) {
            *error = where + QStringLiteral("\"option\" must be an integer");
            return std::nullopt;
        }
        option = *v;
    }

    const std::optional<int> layer = wholeNumber(item.value(QLatin1String("layer")));
    if (!layer) {
        *error = where + QStringLiteral("\"layer\" must be an integer");
        return std::nullopt;
    }

    QString records;
    const QJsonValue r = item.value(QLatin1String("records"));
    // An array is checked number by number and joined with commas, so [0, 2] becomes "0,2" and an
    // empty array an empty field. A text is passed on as it stands once it is free of separators;
    // whether it names real records is not decided here.
    if (r.isArray()) {
        QStringList parts;
        for (const QJsonValue& e : r.toArray()) {
            const std::optional<int> n = wholeNumber(e);
            if (!n || *n < 0) {
                *error = where + QStringLiteral("\"records\" must hold record indexes (integers from 0)");
                return std::nullopt;
            }
            parts.append(QString::number(*n));
        }
        records = parts.join(QLatin1Char(','));
    } else if (r.isString()) {
        records = r.toString();
        if (const QString fault = wordFault(records, true); !fault.isEmpty()) {
            *error = where + QStringLiteral("\"records\" ") + fault;
            return std::nullopt;
        }
    } else {
        *error = where + QStringLiteral("\"records\" must be an array of record indexes or a text like \"0,2\"");
        return std::nullopt;
    }
    return QStringLiteral("%1;%2;%3;%4").arg(file.toString()).arg(option).arg(*layer).arg(records);
}

}  // namespace

// `error` must not be null, as it is written without a check. It is set on every path that returns
// nullopt and left alone on success.
std::optional<RenderCall> renderCallFromJson(const QByteArray& body, QString* error) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = QStringLiteral("body is not JSON: %1 at offset %2").arg(parse.errorString()).arg(parse.offset);
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("body must be a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    if (!onlyKeys(o, {"template", "mode", "output", "items", "format", "quality"}, QString(), error))
        return std::nullopt;

    RenderCall call;
    const QJsonValue tpl = o.value(QLatin1String("template"));
    if (!tpl.isString()) {
        *error = QStringLiteral("\"template\" must be a string");
        return std::nullopt;
    }
    if (const QString fault = wordFault(tpl.toString(), false); !fault.isEmpty()) {
        *error = QStringLiteral("\"template\" ") + fault;
        return std::nullopt;
    }
    // Any whole 32-bit number passes, so a mode of 7 is accepted here and left for request
    // processing to judge.
    const std::optional<int> mode = wholeNumber(o.value(QLatin1String("mode")));
    if (!mode) {
        *error = QStringLiteral("\"mode\" must be an integer (0 Sim, 1 Zoom)");
        return std::nullopt;
    }

    QString output;
    const QJsonValue out = o.value(QLatin1String("output"));
    // A missing output and an explicit null mean the same: return the picture. This must be
    // settled before "format" is checked, because that check depends on returnImage.
    if (out.isUndefined() || out.isNull()) {
        call.options.returnImage = true;
        // A name the words need; with the picture returned it names nothing.
        output = QStringLiteral("0");
    } else if (out.isString()) {
        output = out.toString();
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

    if (o.contains(QLatin1String("format"))) {
        // A value that is not a string reads as empty text and so ends in the error branch. Case
        // does not matter here, unlike for "quality" below.
        const QString format = o.value(QLatin1String("format")).toString().toLower();
        if (format == QLatin1String("png"))
            call.options.imageFormat = "PNG";
        else if (format == QLatin1String("jpeg") || format == QLatin1String("jpg"))
            call.options.imageFormat = "JPG";
        else {
            *error = QStringLiteral("\"format\" must be \"jpeg\" or \"png\"");
            return std::nullopt;
        }
        // A request with an output name may still say "jpeg", since that changes nothing; only
        // "png" conflicts with writing a file.
        if (!call.options.returnImage && call.options.imageFormat != "JPG") {
            *error = QStringLiteral("\"format\" \"png\" needs the picture returned (no \"output\"); files are JPEG");
            return std::nullopt;
        }
    }
    if (o.contains(QLatin1String("quality"))) {
        const QString quality = o.value(QLatin1String("quality")).toString();
        if (quality != QLatin1String("exact") && quality != QLatin1String("fine")) {
            *error = QStringLiteral("\"quality\" must be \"exact\" or \"fine\"");
            return std::nullopt;
        }
        call.options.quality = quality;
    }

    // The words follow the request grammar, not the order of the JSON fields: output, mode,
    // template, then one word per item. Output 7, mode 0 and "room.dzt" give "7", "0", "room.dzt".
    call.words = QStringList{output, QString::number(*mode), tpl.toString()};
    const QJsonValue items = o.value(QLatin1String("items"));
    // Leaving "items" out gives a call without item words, but a null is not undefined and is
    // refused as not being an array.
    if (!items.isUndefined()) {
        if (!items.isArray()) {
            *error = QStringLiteral("\"items\" must be an array");
            return std::nullopt;
        }
        int index = 0;
        for (const QJsonValue& item : items.toArray()) {
            // Counting up before the call makes the first item "item 1" in messages. One faulty
            // item drops the whole call.
            const std::optional<QString> word = itemWord(item, ++index, error);
            if (!word) return std::nullopt;
            call.words.append(*word);
        }
    }
    return call;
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
