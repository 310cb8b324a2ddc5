#pragma once
// Reading a scene description (JSON) into a Scene. The format is described
// in tools/dzt/README.md.
//
// The reader is strict: an unknown key, a value of the wrong kind or out of
// range, a picture that cannot be loaded or a size beyond the shared limits
// gives false and a message naming the place ("layers[1].mappings[0].mesh:
// unknown key 'colums'"). Picture files are relative to `baseDir`.
#include "tools/dzt/scene.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace loom::dzt {

// Everything a scene keeps (pictures, masks, mesh nodes, grid points) is
// charged against one budget, checked before each allocation.
inline constexpr std::uint64_t kDefaultSceneBudgetBytes = std::uint64_t(2) << 30;

bool parseScene(const QByteArray& json, const QString& baseDir, Scene& out, QString* error,
                std::uint64_t budgetBytes = kDefaultSceneBudgetBytes);

// Reads the file and parses it with the file's folder as base.
bool loadSceneFile(const QString& path, Scene& out, QString* error);

}  // namespace loom::dzt
