// Reading only regular files with a cap, and writing outputs that are whole
// or absent, never through a link.
#include "core/file_io.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace loom {
namespace {

std::string local(const QString& path) { return QFile::encodeName(path).toStdString(); }

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Everything that is not a regular file is refused at once, without a
// blocking open (a FIFO without a writer) and without reading (a device).
TEST(RegularFiles, OtherKindsAreRefusedPromptly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("fifo.dzt");
    ASSERT_EQ(::mkfifo(local(fifo).c_str(), 0600), 0);
    const QString link = dir.filePath("zero.tex");
    ASSERT_TRUE(QFile::link("/dev/zero", link));
    const QString sock = dir.filePath("s");
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", local(sock).c_str());
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const struct {
        QString path;
        const char* reason;
    } cases[] = {
        {fifo, "not a regular file (a FIFO)"},
        {link, "not a regular file (a device)"},
        {"/dev/null", "not a regular file (a device)"},
        {dir.path(), "not a regular file (a folder)"},
        {sock, "No such device or address"},  // a socket cannot be opened at all
        {dir.filePath("missing"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto start = std::chrono::steady_clock::now();
        QByteArray bytes;
        std::string reason;
        EXPECT_FALSE(readRegularFile(local(c.path).c_str(), 1 << 20, bytes, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(bytes.isEmpty());
        std::string why;
        EXPECT_FALSE(isRegularFile(local(c.path).c_str(), &why));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "an open blocked";
    }
    ::close(sfd);
}

TEST(RegularFiles, ReadsAtMostTheCap) {
    QTemporaryDir dir;
    const QString file = dir.filePath("a.bin");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();
    QByteArray bytes;
    std::string reason;
    EXPECT_FALSE(readRegularFile(local(file).c_str(), 999, bytes, &reason));
    EXPECT_EQ(reason, "larger than 999 bytes");
    ASSERT_TRUE(readRegularFile(local(file).c_str(), 1000, bytes, &reason));
    EXPECT_EQ(bytes, QByteArray(1000, 'x'));
    // Through a link to a regular file is fine.
    ASSERT_TRUE(QFile::link(file, dir.filePath("link.bin")));
    std::string text;
    ASSERT_TRUE(readRegularFile(local(dir.filePath("link.bin")).c_str(), 1000, text, &reason));
    EXPECT_EQ(text.size(), 1000u);
}

// A file changed in the last moments is taken only when a second read gives
// the same bytes with nobody holding it open for writing between the reads:
// while a writer holds it, it is refused as changed while it was read; once
// the writer is gone, it reads again.
TEST(RegularFiles, AYoungFileIsTakenOnlyWithoutAWriter) {
    QTemporaryDir dir;
    const QString file = dir.filePath("young.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100000, 'y'));
    }
    QByteArray bytes;
    std::string reason;
    ASSERT_TRUE(readRegularFile(local(file).c_str(), 1 << 20, bytes, &reason)) << reason;
    EXPECT_EQ(bytes, QByteArray(100000, 'y'));

    const int writer = ::open(local(file).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const int reader = openRegularFile(local(file).c_str(), nullptr, &reason);
    ASSERT_GE(reader, 0);
    const WritersNow now = writersNow(reader);
    if (now == WritersNow::Unknown) {
        ::close(reader);
        ::close(writer);
        GTEST_SKIP() << "no read leases on this file system";
    }
    EXPECT_EQ(now, WritersNow::Some);
    EXPECT_FALSE(readOpenFile(reader, 1 << 20, bytes, nullptr, &reason));
    EXPECT_EQ(reason, kChangedWhileRead);
    ::close(writer);
    EXPECT_EQ(writersNow(reader), WritersNow::None);
    FileIdentity id;
    ASSERT_TRUE(readOpenFile(reader, 1 << 20, bytes, &id, &reason)) << reason;
    EXPECT_EQ(bytes, QByteArray(100000, 'y'));
    EXPECT_EQ(id.size, 100000);
    ::close(reader);
}

// A link at the output name is replaced by the new file; what it pointed at
// is neither changed nor created.
TEST(AtomicWrite, ReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
    QTemporaryDir out, outside;
    const QString victim = outside.filePath("victim.txt");
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("theirs");
    v.close();
    const QString missing = outside.filePath("created.txt");
    ASSERT_TRUE(QFile::link(victim, out.filePath("7.jpg")));
    ASSERT_TRUE(QFile::link(missing, out.filePath("8.jpg")));

    for (const char* name : {"7.jpg", "8.jpg"}) {
        std::string reason;
        ASSERT_TRUE(writeFileAtomically(local(out.filePath(name)).c_str(), "ours", 4, &reason)) << reason;
        struct stat st {};
        ASSERT_EQ(::lstat(local(out.filePath(name)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(readAll(out.filePath(name)), "ours");
    }
    EXPECT_EQ(readAll(victim), "theirs");
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), (QStringList{"7.jpg", "8.jpg"}));
}

TEST(AtomicWrite, AFailureLeavesTheEarlierFileAndNoTemporary) {
    QTemporaryDir out;
    const QString target = out.filePath("5.jpg");
    std::string reason;
    ASSERT_TRUE(writeFileAtomically(local(target).c_str(), "earlier", 7, &reason));
    // A folder at the final name: the rename fails after a complete write.
    ASSERT_TRUE(QDir(out.path()).mkdir("6.jpg"));
    EXPECT_FALSE(writeFileAtomically(local(out.filePath("6.jpg")).c_str(), "x", 1, &reason));
    EXPECT_EQ(reason, "Is a directory");
    EXPECT_FALSE(writeFileAtomically(local(out.filePath("nowhere/5.jpg")).c_str(), "x", 1, &reason));
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_EQ(readAll(target), "earlier");
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"5.jpg"});
}

void restoreEnv(const char* name, const QByteArray& value) {
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

// The private folder is never a link or someone else's folder, and is made
// closed to others.
TEST(PrivateFolder, OnlyAFolderOfOursClosedToOthers) {
    QTemporaryDir dir;
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));

    ASSERT_TRUE(QDir(dir.path()).mkdir("open"));
    ::chmod(local(dir.filePath("open")).c_str(), 0755);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("open")));
    const std::string own = local(dir.path()) + "/loomsim-" + std::to_string(::geteuid());
    EXPECT_EQ(privateRuntimeFolder(), own) << "an open runtime folder is passed over";
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(local(dir.filePath("open")).c_str(), 0700);
    EXPECT_EQ(privateRuntimeFolder(), local(dir.filePath("open")));
    ASSERT_TRUE(QFile::link(dir.filePath("open"), dir.filePath("linked")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("linked")));
    EXPECT_EQ(privateRuntimeFolder(), own) << "a link is never taken for the folder";

    // A planted link where our own folder would be: refused, not followed.
    QTemporaryDir other;
    qputenv("TMPDIR", QFile::encodeName(other.path()));
    const std::string planted = local(other.path()) + "/loomsim-" + std::to_string(::geteuid());
    ASSERT_EQ(::symlink(local(dir.filePath("open")).c_str(), planted.c_str()), 0);
    EXPECT_EQ(privateRuntimeFolder(), "");

    restoreEnv("XDG_RUNTIME_DIR", oldRuntime);
    restoreEnv("TMPDIR", oldTmp);
}

}  // namespace
}  // namespace loom
