// Vector overlay over a 4000 x 3000 picture: 200 paths (strokes, dashes,
// arrowheads, fills, gradients, a motive group) and 20 texts in one layer,
// rendered through the document pipeline and through the object step alone.
#include "core/parallel.h"
#include "document/tlayer.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/object_step.h"
#include "render/render.h"
#include "vector/vector_object.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

using namespace loom;

constexpr int kWidth = 4000, kHeight = 3000;

// Places 3 * segments + 1 points around a centre derived from i, so the scene is the same in each
// run. Every third point lies at radius r and the two between at 1.3 r. For i = 0 with two
// segments, the centre is 200, 200 and r is 40; seven points follow at 60 degree steps, from 240,
// 200 to about 226, 245 and onwards.
std::unique_ptr<VectorObject> curvePath(int i, int segments, bool closed) {
    auto o = std::make_unique<VectorObject>(0, 0);
    o->type = kPathType;
    o->count = segments;
    o->closed = closed;
    o->penStyle = 0;
    const double cx = 200 + (i * 397) % 3600, cy = 200 + (i * 613) % 2600, r = 40 + (i * 37) % 160;
    for (int k = 0; k <= 3 * segments; ++k) {
        const double a = 2 * M_PI * k / (3.0 * segments);
        const double rr = r * (1 + 0.3 * ((k % 3) ? 1 : 0));
        o->points.emplace_back(cx + rr * std::cos(a), cy + rr * std::sin(a));
    }
    // The last point falls back onto the first after a full turn. An open path moves it right by
    // r, for i = 0 from 240 to 280, so that its ends lie apart.
    if (!closed) o->points.back() += QPointF(r, 0);
    o->penWidth = 1 + i % 9;
    o->penColour = QColor((i * 50) % 256, (i * 90) % 256, (i * 130) % 256);
    o->areaColour = QColor((i * 70) % 256, (i * 30) % 256, (i * 110) % 256);
    o->opacity = 40 + i % 61;
    return o;
}

// doc keeps only the address of objects, so the caller must keep the list alive for as long as doc
// is rendered.
void buildScene(TN3D& doc, VectorObjectList& objects) {
    doc.setSize(kWidth, kHeight);
    doc.baseImage.fill(0xFF7F8F9Fu);
    auto layer = std::make_unique<TLayer>();
    layer->setSize(kWidth, kHeight);
    layer->visible = true;
    doc.layers.push_back(std::move(layer));
    for (int i = 0; i < 200; ++i) {
        // The last digit of i picks the variant: 1 and 2 dashes, 3 and 4 line ends, 8 a gradient,
        // and 6 to 9 are closed. Path 18, for example, is closed with five segments, gradient kind
        // 2 and direction 1.
        const int kind = i % 10;
        auto o = curvePath(i, 2 + i % 5, kind >= 6);
        if (kind == 1 || kind == 2) {
            o->penStyle = kind == 1 ? 1 : 5;
            o->dashCount = 2;
            o->dashes = {4, 2, 0, 0, 0, 0};
            o->roundEnds = kind == 2;
        } else if (kind == 3 || kind == 4) {
            o->setLineEnd(0, 1);
            o->lineEnds->kind = kind == 3 ? 0 : 1;
            o->lineEnds->bothEnds = 1;
        } else if (kind == 8) {
            o->gradientOn = 1;
            o->gradientKind = i % 4;
            o->gradientDirection = (i / 10) % 4;
            o->gradientColours = {0xFFFF2000u, 0xFF0020FFu};
        } else if (kind == 5 && i == 5) {
            o->groupOn = 1;
            o->repeatMode = 1;
            o->repeatCount = 12;
            o->motiveCentre = {0, 0};
            auto child = std::make_unique<VectorObject>(0, 0);
            child->type = kPathType;
            child->count = 1;
            child->closed = 1;
            // The fourth point repeats the first to close the triangle, which lies around the
            // motive centre 0, 0.
            child->points = {{-6, -6}, {6, -6}, {6, 6}, {-6, -6}};
            o->children.push_back(std::move(child));
        }
        objects.push_back(std::move(o));
    }
    for (int i = 0; i < 20; ++i) {
        auto t = std::make_unique<VectorObject>(0, 0);
        t->type = kTextType;
        // Four columns 950 apart and five rows 560 apart. The last text, i = 19, starts at 2950,
        // 2390 and its frame ends at 3850, 2450, inside the picture.
        t->origin = {100.0 + (i % 4) * 950, 150.0 + (i / 4) * 560};
        t->frame = {t->origin.x(), t->origin.y() - 60, t->origin.x() + 900, t->origin.y() + 60};
        t->textBody = std::make_unique<TextBody>();
        auto line = std::make_unique<TextLine>();
        line->height = 60;
        const QString words = QStringLiteral("Loomcast woven label %1").arg(i);
        for (int k = 0; k < words.size(); ++k) {
            auto c = std::make_unique<TextChar>();
            c->character = {char16_t(words.at(k).unicode()), 0};
            // The font changes at each character, so no two neighbours share one; the colour
            // changes once, after the eight letters of the first word.
            c->font = QFont(k % 2 ? QStringLiteral("Arial") : QStringLiteral("Times New Roman"), 28);
            c->colour = k < 8 ? QColor(20, 20, 20) : QColor(160, 20, 20);
            c->charSpacing = 1;
            c->lineSpacing = 1;
            c->advance = 30;
            line->characters.push_back(std::move(c));
        }
        // The count must be taken before the line is moved into the body, because line is null
        // afterwards.
        t->count = int(line->characters.size());
        t->textBody->lines.push_back(std::move(line));
        layoutText(*t);
        objects.push_back(std::move(t));
    }
    doc.vectorObjects = &objects;
}

void BM_VectorOverlayRender(benchmark::State& state) {
    TN3D doc;
    VectorObjectList objects;
    buildScene(doc, objects);
    setThreadCount(int(state.range(0)));
    for (auto _ : state) {
        render(doc, true);
        benchmark::DoNotOptimize(doc.outputImage.constBits());
    }
    // The thread count outlives this function, so it is put back for whichever benchmark runs
    // next.
    setThreadCount(0);
}
// Wall time is reported because the default CPU time covers the main thread only and would miss
// work done on other threads.
BENCHMARK(BM_VectorOverlayRender)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VectorObjectSteps(benchmark::State& state) {
    TN3D doc;
    VectorObjectList objects;
    buildScene(doc, objects);
    QImage cover = makeMask(kWidth, kHeight, true);
    TLayer& layer = *doc.layers[0];
    setThreadCount(int(state.range(0)));
    for (auto _ : state) {
        // The loop does not reset the scene, so each pass starts from whatever the previous one
        // left in doc and layer.
        ObjectStepContext ctx{doc, layer, 0, kWidth, kHeight, cover, layer.shadowCasterMask, 0, [](int) {}};
        runLayerObjectSteps(ctx);
        benchmark::DoNotOptimize(doc.outputImage.constBits());
    }
    setThreadCount(0);
}
BENCHMARK(BM_VectorObjectSteps)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
