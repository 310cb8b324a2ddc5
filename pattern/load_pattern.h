#pragma once
// Turning a pattern file into a picture, and the file-type tables that the
// design and template readers consult.
//
// Three routes, chosen by the file name:
//  - common image formats (jpg, png, bmp, gif, jpeg, pbm, pgm, ppm, tiff, xbm,
//    xpm) are read by Qt's own readers;
//  - the design formats (tex, tfc, wea, knt) by our design reader;
//  - anything else by the imaging toolkit, which recognises the file by its
//    content.
#include "core/limits.h"
#include "core/read_report.h"
#include "design/file_types.h"

#include <QImage>
#include <QString>

#include <optional>

namespace loom {

// designFileType, newestFileVersion and paletteLayoutThreshold live with the
// design reader, which needs them too.

// Which reader a name goes to.
enum class PatternRoute { Library, Design, Toolkit };

// Everything after the first dot of the file name (not of the folders): for
// "design.old.png" it is "old.png"; a name without a dot gives "".
QString completeSuffix(const QString& path);

PatternRoute patternRoute(const QString& path);

// Loads a pattern picture. std::nullopt means "no image" (design reader or
// toolkit failed, file missing); a library-route file that Qt cannot decode
// comes back as a null QImage, so callers must test for both. Design and
// toolkit pictures are 32-bit ARGB (opaque) or 1-bit Mono and carry Qt's
// default resolution for new images, never one from the file. Whenever the
// result is no image or a null one, `report` (when given) says why: the
// file's own problem ("No such file or directory", "not a regular file (a
// FIFO)") or the reader's ("truncated at byte 412 while reading row 3").
// `name`, when given, is the file name that picks the reader, for a `path`
// that is not the file's own name (a descriptor's /proc/self/fd entry).
std::optional<QImage> loadPattern(const QString& path, const Limits& limits, ReadReport* report = nullptr,
                                  const QString& name = QString());

}  // namespace loom
