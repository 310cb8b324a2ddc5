// Looking at a template's header without loading it: the server judges a
// request's memory from it before the request is queued, on the thread that
// serves the socket, so it must never block and never read beyond 32 bytes.
#include "document/template_header.h"

#include "core/byte_writer.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray header(std::uint16_t version, std::int32_t width, std::int32_t height) {
    QByteArray h(32, '\0');
    h[0] = 'P';
    h[1] = 'T';
    loom::storeLE(h.data() + 2, version);
    loom::storeLE(h.data() + 8, width);
    loom::storeLE(h.data() + 12, height);
    return h;
}

TEST(TemplateHeader, ReadsSizeAndVersionAndRefusesWhatIsNoTemplateFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name);
    };
    const QString whole = write("a.dzt", header(250, 4000, 3000) + QByteArray(1000, 'x'));
    const QString negative = write("n.dzt", header(7, -5, 70000));
    const QString shortFile = write("s.dzt", header(250, 10, 10).left(31));
    const QString fifo = dir.filePath("f.dzt");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const std::optional<loom::TemplatePeek> a = loom::peekTemplateHeader(whole);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->formatVersion, 250);
    EXPECT_EQ(a->width, 4000);
    EXPECT_EQ(a->height, 3000);
    EXPECT_EQ(a->fileBytes, 1032);

    const std::optional<loom::TemplatePeek> n = loom::peekTemplateHeader(negative);
    ASSERT_TRUE(n) << "the values are the caller's to judge";
    EXPECT_EQ(n->width, -5);
    EXPECT_EQ(n->height, 70000);

    EXPECT_FALSE(loom::peekTemplateHeader(shortFile));
    EXPECT_FALSE(loom::peekTemplateHeader(fifo)) << "a FIFO without a writer is refused at once";
    EXPECT_FALSE(loom::peekTemplateHeader(dir.path())) << "a folder";
    EXPECT_FALSE(loom::peekTemplateHeader(dir.filePath("missing.dzt")));
}

}  // namespace
