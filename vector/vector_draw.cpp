#include "vector/vector_draw.h"

#include "vector/vector_object.h"

#include <QFile>

namespace loom {

VectorDraw::VectorDraw(const QString& userDataDir) : userDataDir_(userDataDir) {
    ensureFontSubstitutions();
    removeScratchFile();
}

VectorDraw::~VectorDraw() { removeScratchFile(); }

QString VectorDraw::scratchFilePath() const {
    if (userDataDir_.isEmpty()) return QString();
    return userDataDir_ + QStringLiteral("/vector.dat");
}

void VectorDraw::removeScratchFile() const {
    const QString path = scratchFilePath();
    // A failure to delete is of no consequence: nothing reads the file.
    if (!path.isEmpty() && QFile::exists(path)) QFile::remove(path);
}

}  // namespace loom
