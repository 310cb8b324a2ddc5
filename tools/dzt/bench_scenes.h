#pragma once
// Scenes built in memory for benchmarks, tests and seed files. Each returns
// the bytes of a complete template (writeTemplate), or the Scene itself for
// callers that want to change a field first.
//
// The three benchmark scenes are 4000 x 3000 by default; `scale` shrinks
// every picture and position (0.25 gives 1000 x 750) for quick runs. A
// full-size scene takes a few seconds to build, so the build* functions keep
// the bytes of each (scene, scale) for the life of the process.
#include "tools/dzt/scene.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace loom::dzt {

// Reference scene: photograph-like base and stored result (a room with two
// cushions, a hanging cloth and a throw), four layers, eight mapping regions
// with 40 x 30 node meshes that follow the drawn surfaces and together cover
// about half of the picture, each with a stored woven check and
// patternTarget 1.
Scene referenceScene(double scale = 1.0);
QByteArray buildReferenceScene(double scale = 1.0);

// Four layers with pictures of their own, two of them casting drop shadows
// (their casters are closed vector shapes), and no mapping regions.
Scene shadowScene(double scale = 1.0);
QByteArray buildShadowScene(double scale = 1.0);

// 200 paths (open and closed, dashed, gradient-filled, with line ends) and
// 20 texts over a plain photograph, spread over two layers.
Scene vectorScene(double scale = 1.0);
QByteArray buildVectorScene(double scale = 1.0);

// A 256 x 256 woven check, the stored pattern of the scenes above.
QImage benchPattern(int size = 256);

// Small templates across the record versions the readers distinguish (a few
// KB each), named for what they hold; used as fuzzing seeds.
std::vector<std::pair<QString, QByteArray>> seedTemplates();
// Vector sections on their own (no template around them).
std::vector<std::pair<QString, QByteArray>> seedVectorSections();

}  // namespace loom::dzt
