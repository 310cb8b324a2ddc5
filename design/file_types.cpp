/*
 * Turns a path's ending into a numeric type code, and that code into the version limits that
 * decide what is accepted and how palettes are laid out.
 */
#include "design/file_types.h"

#include <array>

namespace loom {

namespace {

struct TypeEnding {
    const char* ending;
    int code;
};

// The first match wins; endings are compared exactly.
constexpr std::array<TypeEnding, 23> kTypeTable{{
    {".tex", 1},  {".tfc", 2},  {".dzm", 3},  {".n3d", 4},  {".wea", 5},  {".wav", 6},  {".knt", 7},  {".bmp", 8},
    {".jpg", 9},  {".pct", 10}, {".pcx", 11}, {".png", 12}, {".psd", 13}, {".ras", 14}, {".tga", 15}, {".tif", 16},
    {".eps", 17}, {".dzt", 18}, {".vst", 19}, {".dxf", 20}, {".lay", 21}, {".grd", 22}, {".*", 99},
}};

}  // namespace

int designFileType(const QString& path) {
    // A longer ending never matches: "a.jpeg" leaves "jpeg" and gives 0. The two-character ".*"
    // matches only a path that is exactly that.
    const QString tail = path.toLower().right(4);
    for (const TypeEnding& t : kTypeTable)
        if (tail == QLatin1String(t.ending)) return t.code;
    return 0;
}

int newestFileVersion(int typeCode) {
    switch (typeCode) {
    case 18:
    case 21:
    case 22:
    case 23:
    case 24: return 250;
    case 5:
    case 6: return 270;
    case 7: return 280;
    default: return 303;  // 1, 2, 3, 19 and every code without a row of its own
    }
}

// For types 5, 6 and 7 this equals the newest version, so only that version uses layout 2.
int paletteLayoutThreshold(int typeCode) {
    switch (typeCode) {
    case 18:
    case 21:
    case 22:
    case 23:
    case 24: return 243;
    case 5:
    case 6: return 270;
    case 7: return 280;
    default: return 302;
    }
}

}  // namespace loom
