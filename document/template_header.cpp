/*
 * Reads a template's format version and picture size from its first 32 bytes, without loading the
 * rest. The path is opened, checked to be a regular file and read in full header length before any
 * field is decoded; otherwise the result is empty. The decoded values are passed on unchecked, so
 * callers must expect any number in them.
 */
#include "document/template_header.h"

#include "core/byte_cursor.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#endif

namespace loom {

namespace {

constexpr int kHeaderBytes = 32;

std::optional<TemplatePeek> fromHeader(const std::uint8_t* bytes, std::int64_t fileBytes) {
    TemplatePeek peek;
    peek.formatVersion = loadLE<std::uint16_t>(bytes + 2);
    peek.width = loadLE<std::int32_t>(bytes + 8);
    peek.height = loadLE<std::int32_t>(bytes + 12);
    peek.fileBytes = fileBytes;
    return peek;
}

}  // namespace

std::optional<TemplatePeek> peekTemplateHeader(const QString& path) {
    std::uint8_t bytes[kHeaderBytes] = {};
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the
    // regular-file check can reject it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<TemplatePeek> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kHeaderBytes) {
        int got = 0;
        while (got < kHeaderBytes) {
            // A read may deliver fewer bytes than asked, so the loop continues from `got` until
            // the header is full.
            const ssize_t n = ::read(fd, bytes + got, std::size_t(kHeaderBytes - got));
            if (n <= 0) break;
            got += int(n);
        }
        if (got == kHeaderBytes) out = fromHeader(bytes, std::int64_t(st.st_size));
    }
    ::close(fd);
    return out;
#else
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    if (file.read(reinterpret_cast<char*>(bytes), kHeaderBytes) != kHeaderBytes) return std::nullopt;
    return fromHeader(bytes, file.size());
#endif
}

}  // namespace loom
