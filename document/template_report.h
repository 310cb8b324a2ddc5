#pragma once
// What a template holds, as the readers see it, in JSON: header, versions,
// pictures, the document section with every layer and mapping record (with
// where its mesh lies and that box's real-world size by the ruler), grid
// records, the vector objects, and the read result with the place where
// reading stopped. Never fails: damaged files give a partial report.
#include "core/limits.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointF>

#include <vector>

namespace loom {

class Data3D3;

// The key points of a region's mesh (the rows flagged at column 0 crossed
// with the columns flagged at row 0), row by row: what the design program
// placed; the other mesh points are filled in by the render. Empty without
// at least 2 x 2 key points or with a point that is not finite.
struct KeyLattice {
    int columns = 0, rows = 0;
    std::vector<QPointF> points;  // rows x columns
    QPointF at(int column, int row) const {
        return points[std::size_t(row) * std::size_t(columns) + std::size_t(column)];
    }
};
KeyLattice keyLattice(const Data3D3& region);

// Reads within `limits`, as a load with them would.
QJsonObject inspectTemplate(const QByteArray& bytes, const Limits& limits);

}  // namespace loom
