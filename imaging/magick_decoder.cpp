// The GraphicsMagick half of the toolkit's picture files, built as a module
// of its own (libloomsim_magick.so beside the programs) and loaded on the
// first picture that needs it: the library and the many decoders behind it
// cost every program start about ten milliseconds otherwise, most programs
// never decode such a picture, and a request that does pays it once.
//
// Only the coder the loader chose from the file's first bytes may run
// (affirmed, so content sniffing inside the library cannot switch to another
// one), and coders that start interpreters or delegate programs are removed
// at start-up.
#include <Magick++.h>

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/magick_module.h"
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

}  // namespace

}  // namespace loom

extern "C" LOOMSIM_MAGICK_EXPORT void loomsim_magick_initialize() { loom::initMagick(); }

extern "C" LOOMSIM_MAGICK_EXPORT void loomsim_magick_decode(loom::ToolkitAdapter& toolkit, loom::BitmapDescriptor& d,
                                                            QByteArray& bytes, const std::string& format,
                                                            const loom::Limits& limits, loom::ReadReport* report) {
    using namespace loom;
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
