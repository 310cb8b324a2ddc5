#pragma once
// The contact sheet of a batch: an HTML page with every output, its
// template, pattern and status (failures with their reason), and a PNG of
// thumbnails for a look at a glance.
#include "tools/batch/results.h"

#include <QImage>
#include <QString>
#include <QVector>

namespace loom::batch {

struct SheetOptions {
    int columns = 6;
    int thumbWidth = 240;  // pixels; the height follows the first output's aspect ratio
};

// Records sorted for the sheet: by output name as a number, then by request.
QVector<ResultRecord> sheetOrder(QVector<ResultRecord> records);

QString htmlEscape(const QString& text);

// The page, with links to the outputs relative to `htmlDir`. Self-contained:
// styles inline, no scripts, nothing fetched from elsewhere.
QString contactSheetHtml(const QVector<ResultRecord>& records, const QString& htmlDir, const QString& pngName);

// The thumbnails drawn onto one picture. The thumbnail size shrinks when the
// sheet would otherwise exceed 16384 pixels in height.
QImage contactSheetImage(const QVector<ResultRecord>& records, const SheetOptions& options);

}  // namespace loom::batch
