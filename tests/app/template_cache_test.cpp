// The template cache: what it serves must be what reading the file now
// gives, whatever happened to the file, from however many threads.
#include "app/template_cache.h"
#include "core/parallel.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "render/render.h"

#include "tools/dzt/bench_scenes.h"
#include "tools/dzt/writer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace loom {
namespace {

using namespace std::chrono_literals;

// The reference room, small, with the ruler length as a marker: templates
// that differ only there have the same size and differ in four bytes.
QByteArray roomBytes(int rulerLength) {
    static dzt::Scene scene = dzt::referenceScene(0.05);
    scene.rulerLength = rulerLength;
    return dzt::writeTemplate(scene);
}

// Rewrites the file in place (same inode), keeping nothing of the old bytes.
void rewrite(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct stat statOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st;
}

// Puts the modification time back to what it was, as a rewrite within the
// same time-stamp granule leaves it.
void restoreModified(const QString& path, const struct stat& old) {
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

TemplateLoadOptions renderOptions() {
    TemplateLoadOptions o;
    o.forRender = true;
    return o;
}

struct Loaded {
    ResultCode rc = kReadError;
    bool hit = false;
    std::unique_ptr<TN3D> doc = std::make_unique<TN3D>();
};

Loaded load(TemplateCache& cache, const QString& path) {
    Loaded l;
    l.rc = cache.load(path, *l.doc, renderOptions(), &l.hit);
    return l;
}

QImage rendered(TN3D& doc) {
    composeLayerImages(doc, false);
    render(doc, true);
    return doc.outputImage;
}

class TemplateCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        setThreadCount(2);
    }
    void TearDown() override { setThreadCount(0); }
    QString path(const char* name) const { return dir.filePath(name); }
    void hitGivesWhatReadingGives(std::chrono::nanoseconds window);
    QTemporaryDir dir;
};

// A hit gives the very document and picture that reading the file gives:
// while the file is checked by its bytes, and once its identity is trusted
// (a racy window of 0), when the compressed pictures the entry holds are
// not read again.
TEST_F(TemplateCacheTest, AHitGivesWhatReadingTheFileGives) {
    for (const auto window : {std::chrono::nanoseconds(std::chrono::seconds(2)), std::chrono::nanoseconds(0)}) {
        SCOPED_TRACE(window.count());
        hitGivesWhatReadingGives(window);
    }
}

void TemplateCacheTest::hitGivesWhatReadingGives(std::chrono::nanoseconds window) {
    const QString p = path("room.dzt");
    rewrite(p, roomBytes(1000));
    TemplateCache cache(256u << 20, window);
    Loaded first = load(cache, p);
    ASSERT_EQ(first.rc, kOk);
    EXPECT_FALSE(first.hit);
    Loaded second = load(cache, p);
    ASSERT_EQ(second.rc, kOk);
    EXPECT_TRUE(second.hit);

    TN3D plain;
    ASSERT_EQ(loadTemplateFile(p, plain), kOk);
    EXPECT_EQ(second.doc->baseImage, plain.baseImage);
    EXPECT_EQ(second.doc->layerMask, plain.layerMask);
    ASSERT_EQ(second.doc->layers.size(), plain.layers.size());
    for (std::size_t l = 0; l < plain.layers.size(); ++l) {
        ASSERT_EQ(second.doc->layers[l]->mappings.size(), plain.layers[l]->mappings.size());
        for (std::size_t k = 0; k < plain.layers[l]->mappings.size(); ++k) {
            const Data3D3& a = *second.doc->layers[l]->mappings[k];
            const Data3D3& b = *plain.layers[l]->mappings[k];
            EXPECT_EQ(a.regionMask, b.regionMask);
            ASSERT_EQ(bool(a.pattern), bool(b.pattern));
            if (a.pattern) {
                EXPECT_EQ(*a.pattern, *b.pattern);
            }
        }
    }
    const QImage expected = rendered(plain);
    EXPECT_EQ(rendered(*first.doc), expected);
    EXPECT_EQ(rendered(*second.doc), expected);
    EXPECT_EQ(cache.stats().hits, 1u);
    EXPECT_EQ(cache.stats().misses, 1u);
}

// Whatever one request draws into its pictures stays out of the entry and
// out of every other request's document.
TEST_F(TemplateCacheTest, EveryRequestWorksOnItsOwnPictures) {
    const QString p = path("room.dzt");
    rewrite(p, roomBytes(1000));
    TemplateCache cache(256u << 20);
    Loaded a = load(cache, p);
    Loaded b = load(cache, p);
    ASSERT_TRUE(b.hit);
    const QImage before = b.doc->baseImage.copy();
    a.doc->baseImage.fill(Qt::red);
    a.doc->layers[0]->mappings[0]->regionMask.fill(0);
    rendered(*a.doc);
    Loaded c = load(cache, p);
    ASSERT_TRUE(c.hit);
    EXPECT_EQ(b.doc->baseImage, before);
    EXPECT_EQ(c.doc->baseImage, before);
    EXPECT_NE(c.doc->layers[0]->mappings[0]->regionMask, a.doc->layers[0]->mappings[0]->regionMask);
}

// A file changed on disk is never served from the cache: another size, the
// same size written in place, the same size with the old modification time
// put back (a rewrite within one time-stamp granule), a file renamed over
// it, and all of that with and without the contents check of recently
// changed files.
TEST_F(TemplateCacheTest, AChangedFileIsNeverServed) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
    };
    const std::vector<Case> cases = {
        {"longer file", [](const QString& p) { rewrite(p, roomBytes(2000) + QByteArray(64, '\0')); }},
        {"same size in place", [](const QString& p) { rewrite(p, roomBytes(2000)); }},
        {"same size, old modification time",
         [](const QString& p) {
             const struct stat old = statOf(p);
             rewrite(p, roomBytes(2000));
             restoreModified(p, old);
         }},
        {"renamed over",
         [](const QString& p) {
             const QString other = p + ".new";
             rewrite(other, roomBytes(2000));
             ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(p).constData()), 0);
         }},
    };
    // A racy window of 0 trusts the identity at once (the status-change time
    // must catch the rewrite); a long one checks the bytes on every use.
    for (const auto window : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(1))}) {
        for (const Case& c : cases) {
            const QString p = path("room.dzt");
            rewrite(p, roomBytes(1000));
            TemplateCache cache(256u << 20, window);
            ASSERT_EQ(load(cache, p).rc, kOk);
            ASSERT_TRUE(load(cache, p).hit) << c.name;
            // Past the coarse clock's granule, so that the change's status
            // time differs even where the file system's clock is coarse.
            std::this_thread::sleep_for(20ms);
            c.change(p);
            Loaded after = load(cache, p);
            ASSERT_EQ(after.rc, kOk) << c.name;
            EXPECT_FALSE(after.hit) << c.name << " window " << window.count();
            EXPECT_EQ(after.doc->rulerLength, 2000) << c.name << " window " << window.count();
            // The new contents are cached in their turn.
            EXPECT_TRUE(load(cache, p).hit) << c.name;
        }
    }
}

// A recently changed file is checked by its contents: the same bytes written
// again are still served, other bytes are not, even when every time stamp
// and the size look the same to the cache (here: a racy window so long that
// only the contents decide).
TEST_F(TemplateCacheTest, RecentlyChangedFilesAreCheckedByTheirContents) {
    const QString p = path("room.dzt");
    rewrite(p, roomBytes(1000));
    TemplateCache cache(256u << 20, std::chrono::hours(1));
    ASSERT_EQ(load(cache, p).rc, kOk);
    const struct stat old = statOf(p);
    rewrite(p, roomBytes(1000));
    restoreModified(p, old);
    Loaded same = load(cache, p);
    EXPECT_EQ(same.doc->rulerLength, 1000);
    // Identical bytes may be served; whether the status time moved or not,
    // the result is the file's.
    rewrite(p, roomBytes(3000));
    restoreModified(p, old);
    Loaded changed = load(cache, p);
    EXPECT_FALSE(changed.hit);
    EXPECT_EQ(changed.doc->rulerLength, 3000);
}

TEST_F(TemplateCacheTest, KeepsWithinItsBudgetLeastRecentlyUsedOutFirst) {
    const QByteArray bytes = roomBytes(1000);
    for (const char* name : {"a.dzt", "b.dzt", "c.dzt"}) rewrite(path(name), bytes);
    // Measure one entry, then allow two.
    TemplateCache probe(1u << 30);
    ASSERT_EQ(load(probe, path("a.dzt")).rc, kOk);
    const std::uint64_t one = probe.stats().bytes;
    ASSERT_GT(one, 0u);

    TemplateCache cache(2 * one + one / 2);
    load(cache, path("a.dzt"));
    load(cache, path("b.dzt"));
    EXPECT_TRUE(load(cache, path("a.dzt")).hit);  // a is now the most recent
    load(cache, path("c.dzt"));                   // b goes
    EXPECT_EQ(cache.stats().entries, 2u);
    EXPECT_LE(cache.stats().bytes, cache.capacity());
    EXPECT_TRUE(load(cache, path("a.dzt")).hit);
    EXPECT_TRUE(load(cache, path("c.dzt")).hit);
    EXPECT_FALSE(load(cache, path("b.dzt")).hit);

    // Off, and too small for any entry: nothing is kept, loads still work.
    for (std::uint64_t capacity : {std::uint64_t(0), one / 2}) {
        TemplateCache small(capacity);
        for (int i = 0; i < 2; ++i) {
            Loaded l = load(small, path("a.dzt"));
            EXPECT_EQ(l.rc, kOk);
            EXPECT_FALSE(l.hit) << capacity;
        }
        EXPECT_EQ(small.stats().entries, 0u);
    }
}

// Through the cache or not, a file gives the same result code; failed loads
// and missing files are never kept.
TEST_F(TemplateCacheTest, FailuresAreTheReadersAndAreNotKept) {
    QByteArray room = roomBytes(1000);
    const std::vector<std::pair<const char*, QByteArray>> files = {
        {"short.dzt", room.left(10)},
        {"cut.dzt", room.left(room.size() / 2)},
        {"newer.dzt",
         [&] {
             QByteArray b = room;
             b[2] = char(251);  // format version 251
             return b;
         }()},
    };
    TemplateCache cache(256u << 20);
    for (const auto& [name, bytes] : files) {
        rewrite(path(name), bytes);
        TN3D plain;
        ReadReport expectedReason;
        TemplateLoadOptions options = renderOptions();
        options.report = &expectedReason;
        const ResultCode expected = loadTemplateFile(path(name), plain, options);
        EXPECT_NE(expected, kOk) << name;
        EXPECT_TRUE(expectedReason.failed()) << name;
        for (int i = 0; i < 2; ++i) {
            ReadReport reason;
            options.report = &reason;
            TN3D doc;
            bool hit = true;
            EXPECT_EQ(cache.load(path(name), doc, options, &hit), expected) << name;
            EXPECT_EQ(reason.message(), expectedReason.message()) << name;
            EXPECT_FALSE(hit) << name;
        }
    }
    EXPECT_EQ(load(cache, path("missing.dzt")).rc, kReadError);
    ReadReport missing;
    TemplateLoadOptions options = renderOptions();
    options.report = &missing;
    TN3D doc;
    EXPECT_EQ(cache.load(path("missing.dzt"), doc, options), kReadError);
    EXPECT_EQ(missing.message(), "file could not be read: No such file or directory");
    EXPECT_EQ(cache.stats().entries, 0u);
}

// Worker threads share one cache: each gets the file's document, hits and
// misses mixed, several templates at once, with their own thread counts.
TEST_F(TemplateCacheTest, SeveralThreadsShareOneCache) {
    const std::vector<int> markers = {1000, 2000, 3000};
    for (std::size_t i = 0; i < markers.size(); ++i)
        rewrite(path(("t" + std::to_string(i) + ".dzt").c_str()), roomBytes(markers[i]));
    TN3D reference;
    ASSERT_EQ(loadTemplateFile(path("t0.dzt"), reference, renderOptions()), kOk);
    TemplateCache cache(256u << 20);
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            ScopedThreadCount count(1 + w % 3);
            for (int round = 0; round < 6; ++round) {
                const std::size_t t = std::size_t(w + round) % markers.size();
                Loaded l = load(cache, path(("t" + std::to_string(t) + ".dzt").c_str()));
                if (l.rc != kOk || l.doc->rulerLength != markers[t] || l.doc->baseImage != reference.baseImage) ++wrong;
                l.doc->baseImage.fill(Qt::blue);  // a request drawing into its own copy
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(cache.stats().hits, 0u);
}

// A load for a render leaves the stored result out of the document (the
// render rebuilds it); a later load that is not for a render never gets such
// an entry, and gets the document reading the file gives.
TEST_F(TemplateCacheTest, ARenderLoadIsNeverServedToALoadThatIsNot) {
    const QString p = path("room.dzt");
    rewrite(p, roomBytes(1000));
    TN3D plain;
    ASSERT_EQ(loadTemplateFile(p, plain), kOk);
    ASSERT_FALSE(plain.outputImage.isNull());
    TemplateCache cache(256u << 20);
    ASSERT_EQ(load(cache, p).rc, kOk);
    for (int round = 0; round < 2; ++round) {
        Loaded full;
        full.rc = cache.load(p, *full.doc, TemplateLoadOptions{}, &full.hit);
        ASSERT_EQ(full.rc, kOk);
        EXPECT_EQ(full.hit, round == 1) << "its own entry only";
        EXPECT_EQ(full.doc->outputImage, plain.outputImage);
        EXPECT_EQ(full.doc->workImage.size(), plain.workImage.size());
    }
}

// Two versions of the room of the same size that differ at both ends of the
// document section: its first colour, and the ruler length after the layers
// and their pictures.
QByteArray versionBytes(QRgb colour, int rulerLength) {
    static dzt::Scene scene = dzt::referenceScene(0.2);
    scene.colours[0] = QColor(colour);
    scene.rulerLength = rulerLength;
    return dzt::writeTemplate(scene);
}

// A template rewritten in place, whole version after whole version, while
// it is loaded, with and without the cache: every load gives one of the two
// versions, or fails with "template changed while it was read"; none gives a
// mix of the two that never was on disk.
TEST_F(TemplateCacheTest, ATemplateRewrittenWhileItIsReadIsNeverLoadedAsRead) {
    const QByteArray a = versionBytes(0xFF102030, 1000), b = versionBytes(0xFF405060, 2000);
    ASSERT_EQ(a.size(), b.size());
    int lo = 0, hi = a.size();
    while (lo < hi && a[lo] == b[lo]) ++lo;
    while (hi > lo && a[hi - 1] == b[hi - 1]) --hi;
    ASSERT_GT(hi - lo, 1 << 16) << "the changes lie pages apart";
    const QString p = path("room.dzt");
    rewrite(p, a);

    std::atomic<bool> halt{false};
    std::thread writer([&] {
        // Bursts of rewrites with quiet spells between them, in which loads
        // can be taken.
        for (int i = 0; !halt.load();) {
            const int fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (const auto burst = std::chrono::steady_clock::now();
                 !halt.load() && std::chrono::steady_clock::now() - burst < 100ms;) {
                const QByteArray& v = ++i % 2 ? b : a;
                ASSERT_EQ(::pwrite(fd, v.constData() + lo, std::size_t(hi - lo), lo), hi - lo);
            }
            ::close(fd);
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Seen {
        int ok = 0, refused = 0, mixed = 0, otherFailure = 0;
    };
    auto check = [](Seen& seen, ResultCode rc, const TN3D& doc, const ReadReport& report) {
        if (rc == kOk) {
            ++seen.ok;
            const bool isA = doc.colour1 == QColor(0xFF102030) && doc.rulerLength == 1000;
            const bool isB = doc.colour1 == QColor(0xFF405060) && doc.rulerLength == 2000;
            if (!isA && !isB) ++seen.mixed;
        } else if (report.message() == "template changed while it was read") {
            ++seen.refused;
        } else {
            ++seen.otherFailure;
        }
    };
    TemplateCache cache(256u << 20);
    TemplateCache uncached(0);
    Seen seen[3];
    for (int round = 0; round < 40; ++round) {
        for (int how = 0; how < 3; ++how) {
            ReadReport report;
            TemplateLoadOptions options = renderOptions();
            options.report = &report;
            TN3D doc;
            const ResultCode rc = how == 0   ? cache.load(p, doc, options)
                                  : how == 1 ? uncached.load(p, doc, options)
                                             : loadTemplateFile(p, doc, options);
            check(seen[how], rc, doc, report);
        }
    }
    halt = true;
    writer.join();
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(seen[how].mixed, 0) << seen[how].ok << " loaded, " << seen[how].refused << " refused";
        EXPECT_EQ(seen[how].otherFailure, 0);
    }
}

TEST(TemplateCacheSetting, CapacityFollowsTemplateCacheMB) {
    EXPECT_EQ(TemplateCache::capacityForSetting(0), 0u);
    EXPECT_EQ(TemplateCache::capacityForSetting(64), 64u << 20);
    const std::uint64_t share = TemplateCache::capacityForSetting(-1);
    EXPECT_GT(share, 0u);
    EXPECT_LE(share, std::uint64_t(4096) << 20);
    EXPECT_EQ(TemplateCache::capacityForSetting(-7), share);
}

}  // namespace
}  // namespace loom
