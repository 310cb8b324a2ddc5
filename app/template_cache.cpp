#include "app/template_cache.h"

#include "core/page_memory.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace loom {

struct TemplateCache::Entry {
    QString path;
    Identity identity;
    Limits limits;
    bool forRender = false;
    std::uint64_t contentHash = 0;
    DecodedPictures pictures;
    // Ranges of the file [begin, end) that hold nothing but the compressed
    // pixels of pictures the entry keeps or a render never expands: the
    // reader steps over them without looking, so a hit on a trusted entry
    // need not read them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    std::uint64_t cost = 0;
    // Set once the file's contents were seen to match long enough after its
    // last change that a later change must move its time stamps.
    mutable std::atomic<bool> trusted{false};
};

namespace {

using Identity = TemplateCache::Identity;

// The ranges of the file a hit need not read, in order. Small ones are not
// worth a read of their own.
std::vector<std::pair<std::uint64_t, std::uint64_t>> keptRanges(const DecodedPictures& pictures, std::size_t size) {
    constexpr std::uint64_t kWorthSkipping = 4096;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& range : pictures.skippable)
        if (range.second <= size && range.second - range.first >= kWorthSkipping) ranges.push_back(range);
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

bool sameLimits(const Limits& a, const Limits& b) {
    return a.maxPixels == b.maxPixels && a.maxDimension == b.maxDimension && a.maxGroupDepth == b.maxGroupDepth &&
           a.maxVectorDrawingWork == b.maxVectorDrawingWork;
}

std::uint64_t contentHash(const PageBuffer& bytes) { return contentDigest(bytes.data(), bytes.size()); }

// The one descriptor a load reads (openRegularFile's).
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    // Reads up to `size` bytes from the start; a file that shrank meanwhile
    // is taken as far as it goes. False on a read error or out of memory,
    // with `why` as the file readers give it (kReadBufferShortage for the
    // buffer that could not be had).
    bool readAll(std::int64_t size, PageBuffer& out, std::string& why) const {
        try {
            out.resize(std::size_t(size));
        } catch (const std::bad_alloc&) {
            why = kReadBufferShortage;
            return false;
        }
        std::int64_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd_, out.data() + got, std::size_t(size - got), off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            got += n;
        }
        out.resize(std::size_t(got));
        return true;
    }
    // Reads `size` bytes from the start except the ranges in `skip` (sorted,
    // within the size), which stay as zeros the reader never looks at and
    // whose pages are never touched. False when the file is shorter than
    // `size` now, on a read error or out of memory.
    bool readAllBut(std::int64_t size, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skip,
                    PageBuffer& out) const {
        PageBuffer buffer(std::size_t(size), false);
        if (size > 0 && buffer.empty()) return false;
        std::uint64_t at = 0;
        auto readTo = [&](std::uint64_t end) {
            while (at < end) {
                const ssize_t n = ::pread(fd_, buffer.data() + at, std::size_t(end - at), off_t(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                at += std::uint64_t(n);
            }
            return true;
        };
        for (const auto& [begin, end] : skip) {
            if (!readTo(begin)) return false;
            at = std::max(at, end);
        }
        if (!readTo(std::uint64_t(size))) return false;
        out = std::move(buffer);
        return true;
    }

private:
    int fd_;
};

}  // namespace

TemplateCache::TemplateCache(std::uint64_t capacityBytes, std::chrono::nanoseconds racyWindow)
    : capacity_(capacityBytes), racyWindow_(racyWindow) {}

TemplateCache::~TemplateCache() = default;

std::uint64_t TemplateCache::capacityForSetting(std::int64_t megabytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (megabytes == 0) return 0;
    if (megabytes > 0) return std::uint64_t(megabytes) * kMiB;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::uint64_t physical = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
    return std::min<std::uint64_t>(physical / 8, 4096 * kMiB);
}

std::shared_ptr<const TemplateCache::Entry> TemplateCache::find(const QString& path, const Identity& id,
                                                                const TemplateLoadOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return nullptr;
    const std::shared_ptr<const Entry>& entry = *it->second;
    if (!(entry->identity == id) || !sameLimits(entry->limits, options.limits) || entry->forRender != options.forRender)
        return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return entry;
}

void TemplateCache::insert(std::shared_ptr<const Entry> entry) {
    std::shared_ptr<const Entry> dropped;  // released outside the lock
    std::list<std::shared_ptr<const Entry>> evicted;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = byPath_.find(entry->path); it != byPath_.end()) {
        bytes_ -= (*it->second)->cost;
        dropped = std::move(*it->second);
        order_.erase(it->second);
        byPath_.erase(it);
    }
    if (entry->cost > capacity_) return;
    while (!order_.empty() && bytes_ + entry->cost > capacity_) {
        bytes_ -= order_.back()->cost;
        byPath_.erase(order_.back()->path);
        evicted.splice(evicted.begin(), order_, std::prev(order_.end()));
    }
    bytes_ += entry->cost;
    order_.push_front(entry);
    byPath_[entry->path] = order_.begin();
}

TemplateCache::Stats TemplateCache::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stats{hits_, misses_, std::uint64_t(order_.size()), bytes_};
}

ResultCode TemplateCache::load(const QString& path, TN3D& doc, const TemplateLoadOptions& options, bool* hit) {
    if (hit) *hit = false;
    // The file itself could not be had, before the reader saw any of it.
    auto unreadable = [&options](const std::string& why) {
        if (options.report) reportUnreadableTemplate(*options.report, why);
        return kReadError;
    };
    std::string why;
    // One open, never blocking, for everything below: whatever the name
    // turns into meanwhile (a FIFO, another file), what is read and what
    // the cache is keyed by are this descriptor's.
    const FileHandle file(openRegularFile(QFile::encodeName(path).constData(), nullptr, &why));
    if (file.fd() < 0) return unreadable(why);

    if (capacity_ == 0) {
        PageBuffer bytes;
        try {
            if (!readOpenFile(file.fd(), std::uint64_t(kMaxTemplateFileBytes), bytes, nullptr, &why))
                return unreadable(why);
        } catch (const std::bad_alloc&) {
            return unreadable(kReadBufferShortage);
        }
        return loadTemplateBytes(bytes.data(), bytes.size(), doc, options);
    }

    for (int attempt = 0; attempt < kSteadyReadAttempts; ++attempt) {
        Identity id;
        if (!identityOfDescriptor(file.fd(), &id, &why)) return unreadable(why);
        if (id.size < 0 || id.size > kMaxTemplateFileBytes)
            return unreadable("larger than " + std::to_string(kMaxTemplateFileBytes) + " bytes");

        const std::int64_t readStart = wallClockNs();
        // A change this close to now could be followed by another within the
        // same time-stamp granule that leaves the identity as it is.
        const bool settled = id.lastChangeNs() < readStart - std::int64_t(racyWindow_.count());
        std::shared_ptr<const Entry> entry = find(path, id, options);

        // The records are read again from the file every time (they are
        // cheap; only the pictures are worth keeping), so the entry holds no
        // bytes. An entry whose identity is trusted is not compared by its
        // bytes, so the compressed pictures it holds need not be read either.
        // A young file is read whole, twice (see youngAt; the racy window
        // stands in for its age), so partial reads are for old ones.
        const bool young = !settled;
        PageBuffer bytes;
        bool partial = !young && entry && entry->trusted.load(std::memory_order_acquire) && !entry->kept.empty();
        if (partial && !file.readAllBut(id.size, entry->kept, bytes)) {
            partial = false;  // shorter than it was, or unreadable: read as it is now
            entry.reset();
        }
        if (!partial && !file.readAll(id.size, bytes, why)) return unreadable(why);
        Identity after;
        if (!identityOfDescriptor(file.fd(), &after, &why)) return unreadable(why);
        // A file that changed while it was read is read again, and in the end
        // refused: never loaded as read, never served from or kept in the
        // cache.
        const bool steady = id == after && std::int64_t(bytes.size()) == id.size &&
                            (!young || youngReadHolds(file.fd(), bytes.data(), bytes.size(), after));
        if (!steady) {
            if (attempt + 1 < kSteadyReadAttempts) pauseBeforeRereading(attempt);
            continue;
        }
        if (entry && !entry->trusted.load(std::memory_order_acquire)) {
            if (contentHash(bytes) != entry->contentHash)
                entry.reset();
            else if (settled)
                entry->trusted.store(true, std::memory_order_release);
        }
        if (!entry && partial && !file.readAll(id.size, bytes, why)) return unreadable(why);
        const std::uint8_t* data = bytes.data();
        const std::size_t size = bytes.size();
        if (entry) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++hits_;
            }
            if (hit) *hit = true;
            TemplateLoadOptions reuse = options;
            reuse.reuse = &entry->pictures;
            reuse.collect = nullptr;
            return loadTemplateBytes(data, size, doc, reuse);
        }

        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++misses_;
        }
        auto fresh = std::make_shared<Entry>();
        TemplateLoadOptions collect = options;
        collect.reuse = nullptr;
        collect.collect = &fresh->pictures;
        const ResultCode rc = loadTemplateBytes(data, size, doc, collect);
        if (rc != kOk) return rc;
        fresh->path = path;
        fresh->identity = id;
        fresh->limits = options.limits;
        fresh->forRender = options.forRender;
        fresh->contentHash = settled ? 0 : contentHash(bytes);
        fresh->cost = std::max<std::uint64_t>(fresh->pictures.bytes(), 1);
        fresh->kept = keptRanges(fresh->pictures, size);
        fresh->trusted.store(settled, std::memory_order_relaxed);
        insert(std::move(fresh));
        return rc;
    }
    return unreadable(kChangedWhileRead);
}

}  // namespace loom
