// Picture files for the toolkit route, decoded through GraphicsMagick (in a
// module of its own, loaded on first use: see magick_module.h).
//
// The format is decided here from the file's first bytes, never by
// GraphicsMagick, and only a fixed set of self-contained raster coders may
// run: formats such as PostScript, PDF or SVG would start an interpreter or a
// delegate program on request input, so they are refused before any decoder
// sees the bytes. The chosen coder is then forced, so content sniffing inside
// the library cannot switch to another one.
#include <QFile>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/file_io.h"
#include "imaging/magick_module.h"
#include "imaging/psd_reader.h"
#include "imaging/toolkit_adapter.h"

#include <dlfcn.h>
#include <unistd.h>

namespace loom {

const MagickModule* magickModule() {
    static const MagickModule module = [] {
        MagickModule m;
        // Beside the running program, wherever it was started from.
        std::string folder;
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            folder.assign(self, std::size_t(n));
            folder.erase(folder.find_last_of('/') + 1);
        }
        const std::string path = folder + "libloomsim_magick.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            m.failure = "the picture decoder module could not be loaded (" + std::string(why ? why : path) + ")";
            return m;
        }
        auto initialize = reinterpret_cast<MagickInitialize>(::dlsym(handle, "loomsim_magick_initialize"));
        auto decode = reinterpret_cast<MagickDecode>(::dlsym(handle, "loomsim_magick_decode"));
        if (!initialize || !decode) {
            m.failure = "the picture decoder module " + path + " lacks its entry points";
            return m;  // the handle stays open: nothing of it is used
        }
        m.initialize = initialize;
        m.decode = decode;
        return m;
    }();
    return &module;
}

namespace {

bool looksLikeTga(const std::uint8_t* p, std::size_t n) {
    if (n < 18) return false;
    const int mapType = p[1], type = p[2], mapEntryBits = p[7], depth = p[16];
    const int width = loadLE<std::uint16_t>(p + 12), height = loadLE<std::uint16_t>(p + 14);
    if (mapType > 1 || width == 0 || height == 0) return false;
    if ((p[17] & 0xC0) != 0) return false;  // interleaved storage is obsolete
    switch (type) {
    case 1:
    case 9:
        if (mapType != 1 || (depth != 8 && depth != 16)) return false;
        break;
    case 2:
    case 10:
        if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
        break;
    case 3:
    case 11:
        if (depth != 8 && depth != 16) return false;
        break;
    default: return false;
    }
    if (mapType == 1) {
        if (loadLE<std::uint16_t>(p + 5) == 0) return false;
        if (mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32) return false;
    }
    return true;
}

}  // namespace

void ensureMagickInitialized() {
    if (const MagickModule* magick = magickModule(); magick->initialize) magick->initialize();
}

// The coder for a file's content, or an empty string when the content is not
// one of the raster formats we decode.
std::string detectPictureFormat(const std::uint8_t* p, std::size_t n) {
    auto starts = [&](const char* magic, std::size_t len) { return n >= len && std::memcmp(p, magic, len) == 0; };
    if (starts("BM", 2) && n >= 26) return "BMP";
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "PNG";
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "GIF";
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return "TIFF";
    if (starts("8BPS", 4)) return "PSD";
    if (starts("\x59\xA6\x6A\x95", 4)) return "SUN";
    if (n >= 128 && p[0] == 0x0A && p[1] <= 5 && p[1] != 1 && p[2] <= 1 &&
        (p[3] == 1 || p[3] == 2 || p[3] == 4 || p[3] == 8))
        return "PCX";
    if (n >= 3 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6' &&
        (p[2] == ' ' || p[2] == '\n' || p[2] == '\r' || p[2] == '\t'))
        return "PNM";
    // PICT: 512-byte application header, picture size, frame, then the
    // version opcode of a version 1 or version 2 picture.
    if (n >= 528 &&
        ((p[522] == 0x11 && p[523] == 0x01) || (p[522] == 0x00 && p[523] == 0x11 && p[524] == 0x02 && p[525] == 0xFF)))
        return "PICT";
    // TGA has no signature; its header is checked field by field, last.
    if (looksLikeTga(p, n)) return "TGA";
    return {};
}

namespace {

bool readPictureFile(const QString& path, const Limits& limits, QByteArray& bytes, ReadReport* report) {
    // A raster file is never much larger than its pixels at 32 bits. Only a
    // regular file is read, never further than that.
    const std::uint64_t cap = std::min<std::uint64_t>(limits.maxPixels * 4 + (64u << 20), 0x7FFF0000u);
    std::string why;
    try {
        if (!readRegularFile(QFile::encodeName(path).constData(), cap, bytes, &why)) {
            if (report) report->fail(ReadFault::Unreadable, why);
            return false;
        }
    } catch (const std::bad_alloc&) {
        if (report) report->outOfMemory();
        return false;
    }
    if (bytes.isEmpty()) {
        if (report) report->fail(ReadFault::Damaged, "empty file");
        return false;
    }
    return true;
}

void decodeInto(ToolkitAdapter& toolkit, BitmapDescriptor& d, const QString& path, const Limits& limits,
                ReadReport* report) {
    QByteArray bytes;
    if (!readPictureFile(path, limits, bytes, report)) return;
    const std::string format =
        detectPictureFormat(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    if (format.empty()) {
        if (report) report->fail(ReadFault::Unsupported, "not a picture format the toolkit reads");
        return;
    }
    if (format == "PSD") {
        decodePsd(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), toolkit, d,
                  limits, report);
        return;
    }
    const MagickModule* magick = magickModule();
    if (!magick->decode) {
        if (report) report->fail(ReadFault::Unsupported, format + " picture: " + magick->failure);
        return;
    }
    magick->decode(toolkit, d, bytes, format, limits, report);
}

}  // namespace

void MemoryToolkit::loadFile(BitmapDescriptor& d, const QString& path, const Limits& limits, ReadReport* report) {
    free(d);
    decodeInto(*this, d, path, limits, report);
}

}  // namespace loom
