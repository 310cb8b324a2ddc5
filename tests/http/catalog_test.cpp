// The folder catalog without a server: pattern resolutions read from file
// headers agree with what Qt's readers (and so pattern application) take
// from the same files, and damaged or foreign files are listed without one.
#include "http/catalog.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

QJsonObject patternsByName(loom::http::Catalog& catalog) {
    const loom::http::Answer answer = catalog.patterns();
    EXPECT_EQ(answer.status, 200);
    QJsonObject out;
    for (const QJsonValue& v : QJsonDocument::fromJson(answer.body).object().value("patterns").toArray())
        out[v.toObject().value("name").toString()] = v;
    return out;
}

TEST(Catalog, PatternResolutionsAgreeWithTheImageReaders) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/";
    const struct {
        const char* name;
        const char* format;
        int dotsPerMetre;
    } pictures[] = {
        {"a.png", "PNG", 11811},  // 300 dpi
        {"b.jpg", "JPG", 5906},   // 150 dpi: JFIF stores whole dots per inch
        {"c.jpeg", "JPEG", 3780},
        {"d.bmp", "BMP", 7874},
    };
    for (const auto& p : pictures) {
        QImage img(23, 17, QImage::Format_RGB32);
        img.fill(Qt::darkCyan);
        img.setDotsPerMeterX(p.dotsPerMetre);
        img.setDotsPerMeterY(p.dotsPerMetre);
        ASSERT_TRUE(img.save(folder + p.name, p.format)) << p.name;
    }
    // A PNG cut off after its header, and text under a picture's name.
    QFile png(folder + "a.png");
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    const QByteArray whole = png.readAll();
    QFile cut(folder + "cut.png");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(whole.left(40));
    cut.close();
    QFile text(folder + "fake.jpg");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();

    loom::SimSettings settings{folder, folder, folder, "0", "0", folder, "0", "0"};
    loom::http::Catalog catalog(settings, loom::Limits{});
    const QJsonObject listed = patternsByName(catalog);
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.name);
        const QJsonObject o = listed.value(p.name).toObject();
        const QImage read(folder + p.name);
        ASSERT_FALSE(read.isNull());
        EXPECT_EQ(o.value("width").toInt(), 23);
        EXPECT_EQ(o.value("height").toInt(), 17);
        EXPECT_NEAR(o.value("dpiX").toDouble(), read.dotsPerMeterX() * 0.0254, 0.02);
        EXPECT_NEAR(o.value("dpiY").toDouble(), read.dotsPerMeterY() * 0.0254, 0.02);
    }
    EXPECT_FALSE(listed.value("fake.jpg").toObject().contains("width"));
    EXPECT_TRUE(listed.value("fake.jpg").toObject().contains("error"));
    EXPECT_EQ(listed.value("cut.png").toObject().value("size").toInt(), 40);
    EXPECT_FALSE(listed.value("cut.png").toObject().contains("dpiX"));
    // A second listing comes from the cache and says the same.
    EXPECT_EQ(patternsByName(catalog), listed);
}

TEST(Catalog, FoldersAreGluedToNamesAsWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"tpl_room.dzt", "tpl_hall.DZT", "other.dzt", "tpl_notes.txt"}) {
        QFile f(dir.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // No final separator: the folder's last component is a name prefix.
    const QString glued = dir.path() + "/tpl_";
    loom::http::Catalog catalog({glued, glued, glued, "0", "0", glued, "0", "0"}, loom::Limits{});
    const QJsonArray list = QJsonDocument::fromJson(catalog.templates().body).object().value("templates").toArray();
    QStringList names;
    for (const QJsonValue& v : list) names << v.toObject().value("name").toString();
    EXPECT_EQ(names, (QStringList{"hall.DZT", "room.dzt"}));
    EXPECT_EQ(catalog.templateReport("room.dzt").status, 200);
    EXPECT_EQ(catalog.templateReport("other.dzt").status, 404);

    loom::http::Catalog unset(loom::SimSettings{}, loom::Limits{});
    const loom::http::Answer a = unset.templates();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(QJsonDocument::fromJson(a.body).object().value("error").toString(),
              "settings unavailable: sim.ini could not be read");
}

}  // namespace
