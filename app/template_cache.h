#pragma once
// Parsed templates kept between requests. An entry holds the pictures a
// template's load expanded; a later request on the same, unchanged file reads
// the file and its records again (cheap, and the file is in the system's
// cache) and takes the expanded pictures instead of inflating them (the bulk
// of a load). The pictures are shared copy-on-write, so every request still
// works on its own document and nothing it draws reaches the entry.
//
// "Unchanged" means the same path, the same kind of load (for a render or
// not: a render's load leaves out the stored result) and the same file
// identity, taken by fstat of the one descriptor that is read: device,
// inode, size, modification and status-change times to the nanosecond. Time stamps
// are only as fine as the file system's clock, so a file rewritten within
// that granule to the same size would look unchanged; an entry whose file
// was changed shortly before it was read (within `racyWindow`) is therefore
// checked against a 64-bit digest of the file's bytes on every use until a
// check happens that long after the change, from when on its identity alone
// is trusted. A file changed within that window is also read twice, with
// nobody holding it open for writing between the reads (youngAt). The digest
// is what catches writes through a shared mapping,
// which move no time stamp: while the entry is young, not once it is
// trusted. A file that changes while it is read (its identity moved, or a
// write may hide in the stamps' granule) is read again, a few times, and
// then refused ("template changed while it was read"), never loaded as read.
// The file is opened once, without blocking, and only a regular file is
// read (a link to one is fine).
//
// Bounded by a byte budget (the expanded pictures of each entry),
// least recently used out first; an entry larger than the whole budget is
// not kept. Safe for several threads at once: one mutex guards the index,
// and loads, reads and comparisons run outside it.
#include "core/file_io.h"
#include "core/limits.h"
#include "core/result_codes.h"
#include "document/template_reader.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <map>

namespace loom {

class TN3D;

class TemplateCache {
public:
    // `capacityBytes` 0: nothing is kept (every load reads the file).
    explicit TemplateCache(std::uint64_t capacityBytes, std::chrono::nanoseconds racyWindow = std::chrono::seconds(2));
    ~TemplateCache();
    TemplateCache(const TemplateCache&) = delete;
    TemplateCache& operator=(const TemplateCache&) = delete;

    // The budget for [Limits] TemplateCacheMB: -1 (or any negative value)
    // gives the default share, an eighth of physical memory and at most
    // 4096 MB; 0 turns the cache off; a positive value is megabytes.
    static std::uint64_t capacityForSetting(std::int64_t megabytes);

    // Loads the template at `path` into `doc` exactly as loadTemplateFile
    // does (same result codes, same document), from the cache when the file
    // is unchanged. `hit` tells whether the cache served it.
    ResultCode load(const QString& path, TN3D& doc, const TemplateLoadOptions& options, bool* hit = nullptr);

    struct Stats {
        std::uint64_t hits = 0, misses = 0, entries = 0, bytes = 0;
    };
    Stats stats() const;
    std::uint64_t capacity() const { return capacity_; }

    using Identity = FileIdentity;

private:
    struct Entry;
    std::shared_ptr<const Entry> find(const QString& path, const Identity& id, const TemplateLoadOptions& options);
    void insert(std::shared_ptr<const Entry> entry);

    const std::uint64_t capacity_;
    const std::chrono::nanoseconds racyWindow_;
    mutable std::mutex mutex_;
    // Most recently used first.
    std::list<std::shared_ptr<const Entry>> order_;
    std::map<QString, std::list<std::shared_ptr<const Entry>>::iterator> byPath_;
    std::uint64_t bytes_ = 0;
    std::uint64_t hits_ = 0, misses_ = 0;
};

}  // namespace loom
