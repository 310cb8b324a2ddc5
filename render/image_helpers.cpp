#include "render/image_helpers.h"

#include <QApplication>
#include <QGraphicsEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <cstdlib>

namespace loom {

QImage applyGraphicsEffect(const QImage& img, QGraphicsEffect* effect) {
    if (img.isNull()) {
        delete effect;
        return QImage();
    }
    // The scene registers itself with the widgets application object; with a
    // bare QGuiApplication (or none) it must not be created at all.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        delete effect;
        return img.convertToFormat(QImage::Format_ARGB32);
    }
    QImage out(img.size(), QImage::Format_ARGB32);
    if (out.isNull()) {
        delete effect;
        return QImage();
    }
    out.fill(Qt::transparent);

    const QPixmap pixmap = QPixmap::fromImage(img);
    if (pixmap.isNull()) {
        delete effect;
        return QImage();
    }
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(pixmap);
    if (effect) item->setGraphicsEffect(effect);  // the item owns it from here
    scene.addItem(item);                          // and the scene owns the item
    {
        QPainter p(&out);
        if (!p.isActive()) return QImage();
        scene.render(&p, QRectF(), QRectF(0, 0, img.width(), img.height()), Qt::KeepAspectRatio);
    }
    return out;
}

bool keyColourMatch(const bool keyOn[5], const QColor keys[5], const int tolerance[5], int r, int g, int b) {
    for (int k = 0; k < 5; ++k) {
        if (!keyOn[k]) continue;
        const int diff = std::abs(r - keys[k].red()) + std::abs(g - keys[k].green()) + std::abs(b - keys[k].blue());
        if (diff <= tolerance[k]) return true;
    }
    return false;
}

}  // namespace loom
