#pragma once
// The body of POST /render turned into the words a socket request would
// carry, plus the options that only HTTP can ask for. Two forms:
//  - application/json: {"template": "room.dzt", "mode": 0, "output": "7",
//    "items": [{"file": "a.jpg", "option": 0, "layer": 1, "records": [0, 2]}],
//    "format": "png", "quality": "fine"}; every field's type is checked and
//    unknown fields are refused;
//  - text/plain: the one-line request grammar exactly as over the socket
//    (a single line break at its end is dropped).
// Without "output" the picture comes back in the answer and no file is
// written; the text form always names its output.
#include "app/process_request.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace loom::http {

struct RenderCall {
    QStringList words;
    RequestOptions options;
};

// The words and options of a JSON body, or nullopt with `error` saying which
// field is wrong. Values are checked for type and for what would change the
// words' meaning (a space, a ";" inside an item field, a NUL); what the words
// then mean is left to request processing, so its reasons stay the ones the
// socket channel gives.
std::optional<RenderCall> renderCallFromJson(const QByteArray& body, QString* error);

// The words of a text body, as the socket channel splits them.
RenderCall renderCallFromText(const QByteArray& body);

// Percent-decodes one path segment of a URL. Nullopt for a malformed escape,
// a decoded NUL or a result that is not UTF-8.
std::optional<QString> decodeSegment(const QByteArray& segment);

}  // namespace loom::http
