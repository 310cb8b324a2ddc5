#pragma once
// The GraphicsMagick decoder module: what the toolkit's file loader finds in
// libloomsim_magick.so (beside the running program) and how it finds it.
#include <QByteArray>

#include <string>

#include "core/limits.h"
#include "core/read_report.h"
#include "imaging/toolkit_adapter.h"

#define LOOMSIM_MAGICK_EXPORT __attribute__((visibility("default")))

namespace loom {

// Starts the library once per process (thread-safe).
using MagickInitialize = void (*)();
// Decodes `bytes` (a file whose content `format` names, one of the coders
// detectPictureFormat gives other than PSD) into `d` through `toolkit`;
// failures are named in `report`. May release `bytes` early.
using MagickDecode = void (*)(ToolkitAdapter& toolkit, BitmapDescriptor& d, QByteArray& bytes,
                              const std::string& format, const Limits& limits, ReadReport* report);

struct MagickModule {
    MagickInitialize initialize = nullptr;
    MagickDecode decode = nullptr;
    std::string failure;  // why the module could not be had (both entries null)
};

// The module, loaded on the first call (thread-safe) from the folder of the
// running program; the same answer for the life of the process.
const MagickModule* magickModule();

}  // namespace loom
