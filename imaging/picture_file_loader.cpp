// Picture files for the toolkit route, decoded through GraphicsMagick.
//
// The format is decided here from the file's first bytes, never by
// GraphicsMagick, and only a fixed set of self-contained raster coders may
// run: formats such as PostScript, PDF or SVG would start an interpreter or a
// delegate program on request input, so they are refused before any decoder
// sees the bytes. The chosen coder is then forced, so content sniffing inside
// the library cannot switch to another one.
#include <Magick++.h>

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
#include "imaging/psd_reader.h"
#include "imaging/toolkit_adapter.h"

namespace loom {

namespace {

void quietHandler(const MagickLib::ExceptionType, const char*, const char*) {}

std::once_flag magickOnce;

void initMagick() {
    std::call_once(magickOnce, [] {
        Magick::InitializeMagick(nullptr);
        // Nothing is ever shown or logged; failures come back as exceptions.
        MagickLib::SetErrorHandler(quietHandler);
        MagickLib::SetWarningHandler(quietHandler);
        // A second wall behind the allow-list: coders that run interpreters
        // or delegate programs, or that open other files or URLs, are removed,
        // so not even a coder decoding an embedded picture can reach them.
        static const char* const blocked[] = {
            "PS",   "PS2",  "PS3",  "EPS",  "EPS2", "EPS3",  "EPSF",  "EPSI",    "EPI",     "EPT", "EPT2",
            "EPT3", "PDF",  "EPDF", "PCL",  "XPS",  "AI",    "WMF",   "SVG",     "SVGZ",    "MVG", "MSL",
            "TEXT", "TXT",  "URL",  "HTTP", "FTP",  "FILE",  "TILE",  "IMAGE",   "STEGANO", "MPC", "CACHE",
            "INFO", "MPEG", "M2V",  "MPG",  "HTML", "SHTML", "LABEL", "CAPTION", "TTF",     "PFA", "PFB"};
        // Coders register lazily; "*" makes them all register first so that
        // the removal sticks.
        MagickLib::ExceptionInfo exception;
        MagickLib::GetExceptionInfo(&exception);
        (void)MagickLib::GetMagickInfo("*", &exception);
        MagickLib::DestroyExceptionInfo(&exception);
        for (const char* name : blocked) MagickLib::UnregisterMagickInfo(name);
    });
}

// One decode at a time: the resource limits are process-wide in the library.
std::mutex& decodeMutex() {
    static std::mutex m;
    return m;
}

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

void ensureMagickInitialized() { initMagick(); }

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

// GraphicsMagick names some coders by a family name after decoding.
bool sameCoder(const std::string& wanted, const std::string& got) {
    if (wanted == got) return true;
    if (wanted == "PNM") return got == "PBM" || got == "PGM" || got == "PPM" || got == "PNM";
    if (wanted == "JPEG") return got == "JPG";
    if (wanted == "TIFF") return got == "TIF";
    return false;
}

void setResourceLimits(const Limits& limits) {
    const std::uint64_t pixels = limits.maxPixels;
    // Pixel cache of the widest quantum (8 bytes a pixel) plus headroom for
    // the coders' own buffers; nothing spills to disk.
    const std::uint64_t memory = std::min<std::uint64_t>(pixels * 8 + (64u << 20), std::uint64_t(1) << 40);
    MagickLib::SetMagickResourceLimit(MagickLib::PixelsResource, MagickLib::magick_int64_t(pixels));
    MagickLib::SetMagickResourceLimit(MagickLib::WidthResource, limits.maxDimension);
    MagickLib::SetMagickResourceLimit(MagickLib::HeightResource, limits.maxDimension);
    MagickLib::SetMagickResourceLimit(MagickLib::MemoryResource, MagickLib::magick_int64_t(memory));
    MagickLib::SetMagickResourceLimit(MagickLib::MapResource, MagickLib::magick_int64_t(memory));
    MagickLib::SetMagickResourceLimit(MagickLib::DiskResource, 0);
    // Our own threads come from one place; the decoder stays on the caller's.
    MagickLib::SetMagickResourceLimit(MagickLib::ThreadsResource, 1);
}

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

std::uint8_t channel(MagickLib::Quantum q) { return ScaleQuantumToChar(q); }

// The size a picture the decoder refused under the resource limits claims,
// from its header alone; nullopt when not even that can be had.
std::optional<std::pair<unsigned long, unsigned long>> claimedSize(MagickLib::ImageInfo* info,
                                                                   const QByteArray& bytes) {
    using namespace MagickLib;
    ExceptionInfo exception;
    GetExceptionInfo(&exception);
    Image* image = PingBlob(info, bytes.constData(), std::size_t(bytes.size()), &exception);
    std::optional<std::pair<unsigned long, unsigned long>> size;
    if (image && image->columns > 0 && image->rows > 0) size = std::make_pair(image->columns, image->rows);
    if (image) DestroyImageList(image);
    DestroyExceptionInfo(&exception);
    return size;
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
    ReadScope scope(report, format + " picture");
    auto refuse = [&](ReadFault fault, const std::string& why) {
        if (report) report->fail(fault, why);
    };

    initMagick();
    std::lock_guard<std::mutex> lock(decodeMutex());
    setResourceLimits(limits);

    // The C interface, because only there can the coder be affirmed: given a
    // format name alone the library still guesses from the content.
    using namespace MagickLib;
    ExceptionInfo exception;
    GetExceptionInfo(&exception);
    ImageInfo* info = CloneImageInfo(nullptr);
    Image* image = nullptr;
    auto cleanUp = [&] {
        if (image) DestroyImageList(image);
        DestroyImageInfo(info);
        DestroyExceptionInfo(&exception);
    };
    if (!info) {
        DestroyExceptionInfo(&exception);
        refuse(ReadFault::OutOfMemory, {});
        return;
    }
    std::snprintf(info->filename, sizeof info->filename, "%s:", format.c_str());
    std::snprintf(info->magick, sizeof info->magick, "%s", format.c_str());
    info->affirm = MagickTrue;
    info->subimage = 0;  // the first picture of a multi-page file only
    info->subrange = 1;
    image = BlobToImage(info, bytes.constData(), std::size_t(bytes.size()), &exception);
    // Warnings about unknown tags and the like keep the picture; damaged or
    // truncated data (a corrupt-image warning or any error) delivers nothing.
    if (!image || exception.severity == CorruptImageWarning || exception.severity >= ErrorException ||
        !sameCoder(format, image->magick) || image->columns == 0 || image->rows == 0 ||
        image->columns > unsigned(std::numeric_limits<int>::max()) ||
        image->rows > unsigned(std::numeric_limits<int>::max())) {
        if (report) {
            const bool decoded =
                image && exception.severity != CorruptImageWarning && exception.severity < ErrorException;
            if (exception.severity == ResourceLimitError) {
                // Refused under the limits: name the size its header claims.
                const auto size = claimedSize(info, bytes);
                if (!size || report->checkPictureSize(std::int64_t(size->first), std::int64_t(size->second), limits))
                    refuse(ReadFault::TooLarge, "exceeds the decoder's memory limits");
            } else if (!decoded) {
                refuse(ReadFault::Damaged, "damaged or truncated picture data");
            } else if (!sameCoder(format, image->magick)) {
                refuse(ReadFault::Damaged, "decoded as " + std::string(image->magick) + ", not as " + format);
            } else if (image->columns == 0 || image->rows == 0) {
                refuse(ReadFault::Damaged,
                       "picture size " + pictureSizeText(std::int64_t(image->columns), std::int64_t(image->rows)) +
                           " has no pixels");
            } else {
                refuse(ReadFault::TooLarge, pictureSizeText(std::int64_t(image->columns), std::int64_t(image->rows)) +
                                                " is too large to address");
            }
        }
        cleanUp();
        return;
    }
    bytes = QByteArray();
    const int w = int(image->columns), h = int(image->rows);
    const bool indexed =
        image->storage_class == PseudoClass && image->colormap && image->colors > 0 && image->colors <= 256;
    const bool grey = !indexed && image->is_grayscale && image->depth <= 8;
    const int bits = indexed || grey ? 8 : 24;
    const bool allowed = report ? report->checkPictureSize(w, h, limits) : pictureSizeAllowed(w, h, limits);
    if (!allowed || !toolkit.allocate(d, w, h, bits, limits, report)) {
        cleanUp();
        return;
    }
    bool complete = false;
    try {
        std::array<tagRGBQUAD, 256> palette{};
        for (int i = 0; i < 256; ++i) {
            if (!indexed) {
                palette[std::size_t(i)] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
            } else if (unsigned(i) < image->colors) {
                const PixelPacket& c = image->colormap[i];
                palette[std::size_t(i)] = {channel(c.blue), channel(c.green), channel(c.red), 0};
            }
        }
        if (bits == 8) toolkit.setPalette(d, 0, 256, palette.data());

        std::vector<std::uint8_t> row(std::size_t(d.rowSize), 0);
        toolkit.beginAccess(d);
        complete = true;
        for (int y = 0; y < h; ++y) {
            const PixelPacket* px = AcquireImagePixels(image, 0, y, unsigned(w), 1, &exception);
            if (!px) {
                // Pixels the cache cannot deliver mean the file cannot be read.
                if (report) {
                    ReadScope rowScope(report, "row " + std::to_string(y));
                    report->fail(ReadFault::Damaged, "the decoder delivered no pixels");
                }
                complete = false;
                break;
            }
            if (indexed) {
                const IndexPacket* idx = AccessImmutableIndexes(image);
                for (int x = 0; x < w; ++x) {
                    const unsigned v = idx ? unsigned(idx[x]) : 0u;
                    row[std::size_t(x)] = std::uint8_t(v < image->colors ? v : 0);
                }
            } else if (grey) {
                for (int x = 0; x < w; ++x) row[std::size_t(x)] = channel(px[x].red);
            } else {
                for (int x = 0; x < w; ++x) {
                    row[std::size_t(3 * x)] = channel(px[x].blue);
                    row[std::size_t(3 * x + 1)] = channel(px[x].green);
                    row[std::size_t(3 * x + 2)] = channel(px[x].red);
                }
            }
            toolkit.putRow(d, row.data(), y, row.size());
        }
        toolkit.endAccess(d);
    } catch (const std::bad_alloc&) {
        toolkit.endAccess(d);
        complete = false;
        if (report) report->outOfMemory();
    }
    if (!complete) toolkit.free(d);
    cleanUp();
}

}  // namespace

void MemoryToolkit::loadFile(BitmapDescriptor& d, const QString& path, const Limits& limits, ReadReport* report) {
    free(d);
    decodeInto(*this, d, path, limits, report);
}

}  // namespace loom
