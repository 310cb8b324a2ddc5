#pragma once
// File-type codes of names and the per-type version tables that the design
// and template readers consult.
#include <QString>

namespace loom {

// File-type code of a path: its last four characters, lower-cased, compared
// exactly with the type table (".tex" 1, ".tfc" 2, ".wea" 5, ".knt" 7,
// ".dzt" 18, ...); 0 when none matches.
int designFileType(const QString& path);

// Highest version a reader of that type accepts.
int newestFileVersion(int typeCode);

// Files of that type whose version is below this store their palette entries
// in layout 1, the others in layout 2.
int paletteLayoutThreshold(int typeCode);

}  // namespace loom
