#pragma once
// What a template holds, as the readers see it, in JSON: header, versions,
// pictures, the document section with every layer and mapping record, grid
// records, the vector objects, and the read result with the place where
// reading stopped. Never fails: damaged files give a partial report.
#include <QByteArray>
#include <QJsonObject>

namespace loom::dzt {

QJsonObject inspectTemplate(const QByteArray& bytes);

}  // namespace loom::dzt
