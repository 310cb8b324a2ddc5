#pragma once
// Reading a simulation template (.dzt) into a TN3D document: header, palette
// section, stored pictures, document section with layers and mapping
// regions, grid records, document mask, then the vector section.
//
// Result codes (core/result_codes.h): kOk, kReadError (short read, unreadable
// file, a count or size the file cannot hold, a document beyond the pixel
// limit, out of memory), kVersionTooOld (document version below 100),
// kVersionTooNew (format version above 250 or document version above 300).
// The code says what kind of failure; TemplateLoadOptions::report says which
// part of the file, where, and against which limit.
#include "core/byte_cursor.h"
#include "core/limits.h"
#include "core/read_report.h"
#include "core/result_codes.h"
#include "document/read_context.h"

#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace loom {

class TN3D;
class Palette;
class VectorObjectSet;

inline constexpr int kNewestTemplateFormatVersion = 250;
inline constexpr int kTemplatePaletteLayoutThreshold = 243;
inline constexpr int kOldestDocumentVersion = 100;
inline constexpr int kNewestDocumentVersion = 300;
// Largest template file we read into memory.
inline constexpr std::int64_t kMaxTemplateFileBytes = std::int64_t(1) << 30;

// The fields of the 32-byte header the reader uses; `raw` keeps all of it.
struct TemplateHeader {
    std::uint8_t raw[32] = {};
    std::uint16_t formatVersion = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t packing = 0;  // pixel packing of older 24-bit pictures
};

// Pictures expanded from one template's bytes, by the offset of their block:
// a later load of the very same bytes (same file, same limits) takes them
// instead of expanding the blocks again. Pictures are shared copy-on-write,
// so every load still owns its own.
struct DecodedPictures {
    struct Entry {
        std::size_t length = 0;  // the block's length in the file
        QImage image;
    };
    std::unordered_map<std::size_t, Entry> byOffset;
    // The compressed bytes [begin, end) of pictures stored whole, which the
    // reader steps over unread: those kept here and those the load did not
    // expand (a render rebuilds them). A later load that takes the pictures
    // from here need not read them.
    std::vector<std::pair<std::size_t, std::size_t>> skippable;
    std::uint64_t bytes() const;
};

struct TemplateLoadOptions {
    // What sizes read from the file are checked against.
    Limits limits;
    // Bytes of pictures the load may keep; 0: ReadContext::defaultBudget.
    std::uint64_t memoryBudget = 0;
    // The job's object set. When given, the vector section is read into it
    // after the document mask (its outcome never fails the load) and the
    // document's vectorObjects points at the set.
    VectorObjectSet* objectSet = nullptr;
    // The document is rendered next: the stored result and the work picture
    // are not made (the render rebuilds both before reading them). The
    // load's result and the rendered bytes are the same either way.
    bool forRender = false;
    // Pictures of an earlier load of the same bytes to take instead of
    // expanding (read only, may be shared between threads), and where to
    // put the pictures this load expands.
    const DecodedPictures* reuse = nullptr;
    DecodedPictures* collect = nullptr;
    // Where to put why a failed load failed (cleared when the load
    // succeeds); its message is what a status line says after "template
    // load failed: ".
    ReadReport* report = nullptr;
    // Where to put why the vector section was cut short (left clear when it
    // was read whole); the load succeeds either way, with the objects read
    // before the refused one.
    ReadReport* vectorReport = nullptr;
};

// Reads the whole file (bounded) and loads it. The document is partly filled
// on failure; the caller discards it.
ResultCode loadTemplateFile(const QString& path, TN3D& doc, const TemplateLoadOptions& options = {});

// What a load reports when the file itself could not be had, from the file
// reader's `why`: out of memory when the buffer for its bytes could not be
// had, "template changed while it was read" when every read of it
// overlapped a write (see readOpenFile), else "file could not be read: <why>".
void reportUnreadableTemplate(ReadReport& report, const std::string& why);

// Same over bytes already in memory.
ResultCode loadTemplateBytes(const std::uint8_t* data, std::size_t size, TN3D& doc,
                             const TemplateLoadOptions& options = {});

// Header, palette, skipped block, pictures, document section, grid records
// and document mask. `header` receives the header read.
ResultCode readDocumentBody(TN3D& doc, ByteCursor& in, Palette& palette, TemplateHeader& header, ReadContext& ctx);

// The document section: colours, layers, selected layer, ruler. A layer
// whose record has version 0 (or was cut short before its size) stays
// unsized, without shadow pictures; rendering leaves such layers out.
ResultCode readDocumentSection(TN3D& doc, ByteCursor& in, ReadContext& ctx);

}  // namespace loom
