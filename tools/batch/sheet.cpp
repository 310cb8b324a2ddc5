/*
 * Turns the result records of a batch into two views of the same data, an HTML page and one
 * picture. Both draw the records in the order given, so sheetOrder has to run first when a sorted
 * sheet is wanted. Both take the pattern text from caption() and mark a failed record in red with
 * its reason. The page only links to the output files, while the picture decodes and scales them,
 * and so may find an output unreadable that its record calls OK.
 */
#include "tools/batch/sheet.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>
#include <QUrl>

#include <algorithm>

namespace loom::batch {

namespace {

constexpr int kMaxSheetHeight = 16384;
constexpr int kMinThumbWidth = 48;

QString caption(const ResultRecord& r) {
    QString p = r.patternName;
    // A colourway equal to the pattern name adds nothing and is left out: "Check" with "Check"
    // stays "Check", with "Blue" it becomes "Check / Blue".
    if (!r.colourwayName.isEmpty() && r.colourwayName != r.patternName) p += QStringLiteral(" / ") + r.colourwayName;
    if (p.isEmpty()) p = QStringLiteral("(template alone)");
    return p;
}

}  // namespace

QVector<ResultRecord> sheetOrder(QVector<ResultRecord> records) {
    // Names that parse as numbers come first in numeric order, so "9" precedes "10"; the others
    // follow, sorted by request. Equal numbers such as "7" and "07" also fall through to the
    // request text.
    std::stable_sort(records.begin(), records.end(), [](const ResultRecord& a, const ResultRecord& b) {
        bool okA = false, okB = false;
        const qlonglong na = a.name.toLongLong(&okA), nb = b.name.toLongLong(&okB);
        if (okA && okB && na != nb) return na < nb;
        if (okA != okB) return okA;
        return a.request < b.request;
    });
    return records;
}

QString htmlEscape(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString contactSheetHtml(const QVector<ResultRecord>& records, const QString& htmlDir, const QString& pngName) {
    int failed = 0;
    for (const ResultRecord& r : records) failed += r.ok ? 0 : 1;
    const QDir base(htmlDir);
    QString h;
    h += QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Contact sheet</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1em;background:#f4f4f4;color:#222}\n"
        ".grid{display:flex;flex-wrap:wrap;gap:12px}\n"
        ".card{background:#fff;border:1px solid #ccc;width:260px;padding:6px;font-size:12px}\n"
        ".card img{width:100%;height:auto;display:block;background:#ddd}\n"
        ".card.failed{border:2px solid #c00;background:#fff0f0}\n"
        ".reason{color:#c00;font-weight:bold;word-wrap:break-word}\n"
        ".name{font-weight:bold}\n"
        "</style>\n</head>\n<body>\n");
    h += QStringLiteral("<h1>Contact sheet</h1>\n<p>%1 outputs, %2 failed.").arg(records.size()).arg(failed);
    if (!pngName.isEmpty())
        h += QStringLiteral(" Thumbnails in one picture: <a href=\"%1\">%2</a>.")
                 .arg(htmlEscape(pngName), htmlEscape(pngName));
    h += QStringLiteral("</p>\n<div class=\"grid\">\n");
    for (const ResultRecord& r : records) {
        h += r.ok ? QStringLiteral("<div class=\"card\">") : QStringLiteral("<div class=\"card failed\">");
        if (r.ok && !r.output.isEmpty()) {
            // Links relative to the page, so the page and the outputs can move
            // together (a shared folder mounted elsewhere).
            QString rel = base.relativeFilePath(r.output);
            // A "#" or "?" in a file name would otherwise cut the link short. The path now holds
            // sequences such as "%20", so path and name must go into the template in one arg call:
            // a second call would take "%20" for a place marker.
            rel = QString::fromLatin1(QUrl::toPercentEncoding(rel, "/"));
            h += QStringLiteral("<a href=\"%1\"><img src=\"%1\" alt=\"%2\" loading=\"lazy\"></a>")
                     .arg(htmlEscape(rel), htmlEscape(r.name));
        }
        h += QStringLiteral("<div class=\"name\">%1 (%2)</div>").arg(htmlEscape(r.name), htmlEscape(r.kind));
        h += QStringLiteral("<div>template: %1</div>").arg(htmlEscape(r.templateFile));
        h += QStringLiteral("<div>pattern: %1</div>").arg(htmlEscape(caption(r)));
        if (r.ok)
            h += QStringLiteral("<div>OK, %1 s</div>").arg(r.seconds, 0, 'f', 2);
        else
            h += QStringLiteral("<div class=\"reason\">FAILED: %1</div>").arg(htmlEscape(r.reason()));
        h += QStringLiteral("</div>\n");
    }
    h += QStringLiteral("</div>\n</body>\n</html>\n");
    return h;
}

QImage contactSheetImage(const QVector<ResultRecord>& records, const SheetOptions& options) {
    const int columns = std::clamp(options.columns, 1, 64);
    int thumbW = std::clamp(options.thumbWidth, kMinThumbWidth, 1024);
    // Aspect ratio of the first readable output; 4:3 otherwise.
    double aspect = 0.75;
    // Only the size is asked for, so no picture is decoded here. The clamp keeps a very long or
    // very flat output from setting an extreme cell shape for the whole sheet.
    for (const ResultRecord& r : records) {
        if (!r.ok) continue;
        const QSize s = QImageReader(r.output).size();
        if (s.width() > 0 && s.height() > 0) {
            aspect = std::clamp(double(s.height()) / s.width(), 0.1, 10.0);
            break;
        }
    }
    // An empty list counts as one record and gives a blank sheet of one row. Rows round up: 13
    // records in 6 columns need (13 + 5) / 6 = 3.
    const int count = std::max(1, int(records.size()));
    const int rows = (count + columns - 1) / columns;
    const int textLines = 4;
    // A width of 240 at 4:3 gives 180 for the picture, 56 for four text lines and 12 for margins,
    // 248 in all.
    auto cellHeight = [&](int w) { return int(w * aspect) + textLines * 14 + 12; };
    // At 4:3, 100 rows of width 240 would be 24800 pixels high; widths 180 and 135 still need
    // 20300 and 16900, and 101 fits with 14300. The loop stops at width 48 even if the sheet is
    // still too high; the height is then clipped and the rows that do not fit whole are left out.
    while (thumbW > kMinThumbWidth && qint64(rows) * cellHeight(thumbW) > kMaxSheetHeight)
        thumbW = std::max(kMinThumbWidth, thumbW * 3 / 4);
    const int thumbH = std::max(1, int(thumbW * aspect));
    const int cellW = thumbW + 12;
    const int cellH = cellHeight(thumbW);
    const qint64 height = std::min<qint64>(qint64(rows) * cellH, kMaxSheetHeight);
    QImage sheet(columns * cellW, int(height), QImage::Format_RGB32);
    if (sheet.isNull()) return sheet;
    sheet.fill(QColor(244, 244, 244));

    QPainter p(&sheet);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    p.setFont(font);
    const QFontMetrics fm(font);
    for (int i = 0; i < records.size(); ++i) {
        const ResultRecord& r = records[i];
        const int x = (i % columns) * cellW + 6;
        const int y = (i / columns) * cellH + 6;
        if (y + cellH > sheet.height() + 6) break;  // only when the sheet was clipped to its height limit
        const QRect box(x, y, thumbW, thumbH);
        bool drawn = false;
        if (r.ok) {
            QImageReader reader(r.output);
            const QSize s = reader.size();
            // This has to come before read(), which then returns the picture at thumbnail size;
            // for JPEG that also saves decoding work.
            if (s.isValid()) reader.setScaledSize(s.scaled(box.size(), Qt::KeepAspectRatio));
            const QImage thumb = reader.read();
            if (!thumb.isNull()) {
                p.drawImage(QPoint(x + (thumbW - thumb.width()) / 2, y + (thumbH - thumb.height()) / 2), thumb);
                drawn = true;
            }
        }
        if (!drawn) {
            // Grey marks an output that should be there but did not decode; pale red with a cross
            // marks a failed request.
            p.fillRect(box, r.ok ? QColor(200, 200, 200) : QColor(255, 225, 225));
            p.setPen(QPen(QColor(200, 0, 0), 3));
            if (!r.ok) {
                p.drawRect(box.adjusted(1, 1, -2, -2));
                p.drawLine(box.topLeft(), box.bottomRight());
                p.drawLine(box.topRight(), box.bottomLeft());
            }
            p.setPen(QColor(150, 0, 0));
            const QString why = r.ok ? QStringLiteral("output unreadable") : r.reason();
            p.fillRect(box.adjusted(4, thumbH / 3, -4, -thumbH / 3), QColor(255, 255, 255, 230));
            p.drawText(box.adjusted(6, thumbH / 3, -6, -thumbH / 3), Qt::AlignCenter | Qt::TextWordWrap, why);
        }
        // drawText takes the baseline, hence the ascent. The 14 pixels between lines are the same
        // as in cellHeight, and the text is cut to the thumbnail width so that it does not run
        // into the next cell.
        auto line = [&](int n, const QString& text, const QColor& colour) {
            p.setPen(colour);
            p.drawText(x, y + thumbH + 4 + fm.ascent() + n * 14, fm.elidedText(text, Qt::ElideRight, thumbW));
        };
        line(0, QStringLiteral("%1 %2").arg(r.name, r.kind), QColor(20, 20, 20));
        line(1, r.templateFile, QColor(60, 60, 60));
        line(2, caption(r), QColor(60, 60, 60));
        line(3, r.ok ? QStringLiteral("OK") : QStringLiteral("FAILED: ") + r.reason(),
             r.ok ? QColor(0, 110, 0) : QColor(200, 0, 0));
    }
    p.end();
    return sheet;
}

}  // namespace loom::batch
