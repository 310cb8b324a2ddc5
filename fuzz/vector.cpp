// Fuzz target for the vector section of a template: reading, then drawing
// what was read onto a small canvas (paths, dashes, line ends, motives, texts,
// gradients), so that hostile geometry reaches the drawing code too.
#include "core/byte_cursor.h"
#include "core/parallel.h"
#include "document/picture_util.h"
#include "fuzz/gui_application.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"
#include "render/overlay/vector_render.h"

#include <QImage>

#include <cstdint>
#include <cstdlib>

#ifndef LOOMSIM_REPLAY
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    loom::fuzz::startGuiApplication(argc, argv);
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One thread: the canvas is tiny, and idle workers would only spin.
    static const bool once = (loom::setThreadCount(1), true);
    (void)once;
    loom::ByteCursor in(data, size);
    loom::VectorObjectSet set;
    loom::ReadReport report;
    loom::readVectorSection(in, set, loom::Limits{}, report);
    set.reset();
    if (set.objects.size() > 16) return 0;

    constexpr int kSize = 64;
    QImage output(kSize, kSize, QImage::Format_ARGB32);
    output.fill(0xFF808080u);
    QImage layerMask = loom::makeMask(kSize, kSize, true);
    loom::VectorCanvas canvas;
    canvas.outputImage = &output;
    canvas.layerMask = &layerMask;
    canvas.layerMaskLimitsCover = true;
    canvas.width = kSize;
    canvas.height = kSize;
    QImage mask = loom::makeMask(kSize, kSize, true);
    for (auto& o : set.objects) {
        loom::fillMask(mask, true);
        const auto pts = loom::buildPointArray(*o);
        loom::drawObjectMask(canvas, *o, mask, 0, pts, true);
        if (o->hasChildren()) {
            loom::VectorObjectList members = loom::expandMotives(*o);
            for (std::size_t i = 0; i < members.size() && i < 64; ++i) {
                const auto mp = loom::buildPointArray(*members[i], true);
                loom::drawObjectMask(canvas, *members[i], mask, 0, mp, true);
            }
        }
        if (!o->isText()) {
            auto gp = loom::buildPointArray(*o);
            loom::compositeThroughMask(canvas, mask, o->areaColour, o->opacity, nullptr, o.get(), &gp);
        }
    }
    return 0;
}
