// Fuzz target for a whole template file: header, palette section, stored
// pictures of both generations, the document section with its layer and
// mapping records, grid records, document mask and vector section.
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "fuzz/gui_application.h"
#include "vector/vector_object_set.h"

#include <cstdint>
#include <cstdlib>

#ifndef LOOMSIM_REPLAY
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    loom::fuzz::startGuiApplication(argc, argv);
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    loom::TemplateLoadOptions options;
    // Small limits keep each run quick; the checks are the same at any size.
    options.limits.maxPixels = 1 << 20;
    options.limits.maxDimension = 1 << 12;
    loom::VectorObjectSet set;
    options.objectSet = &set;
    loom::TN3D doc;
    loom::loadTemplateBytes(data, size, doc, options);
    return 0;
}
