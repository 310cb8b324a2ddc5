/*
 * Checks the failure report that readers fill in: nested scopes build the place named in a
 * message, the first failure is kept, and picture sizes are tested against Limits with a text for
 * each refusal.
 */
#include "core/read_report.h"

#include <gtest/gtest.h>

namespace loom {
namespace {

TEST(ReadReport, FirstFailureStaysAndNamesWhereItHappened) {
    ReadReport report;
    {
        ReadScope layer(report, "layer 0");
        ReadScope mapping(report, "mapping 1");
        ReadScope mesh(report, "mesh");
        EXPECT_FALSE(report.truncated(3000));
    }
    // A later failure is a consequence of the first; it must not replace it.
    report.fail(ReadFault::Damaged, "bad flag");
    EXPECT_EQ(report.failure().fault, ReadFault::Truncated);
    EXPECT_EQ(report.message(), "truncated at byte 3000 while reading layer 0 mapping 1 mesh");
    EXPECT_EQ(report.where(), "") << "scopes close with their blocks";
}

// 15000 × 15000 is 225,000,000 pixels and fits under 250,000,000. 200000 × 1 has few pixels, so
// the side limit must catch it.
TEST(ReadReport, PictureSizesAgainstTheLimits) {
    Limits limits;
    struct Case {
        std::int64_t w, h;
        bool allowed;
        const char* text;
    } cases[] = {
        {0, 0, true, ""},
        {15000, 15000, true, ""},
        {40000, 40000, false, "layer 2 picture 40000 \u00d7 40000 exceeds [Limits] MaxPixels 250000000"},
        {200000, 1, false, "layer 2 picture 200000 \u00d7 1 exceeds the largest side 131072"},
        {-1, 5, false, "negative picture size -1 \u00d7 5 while reading layer 2 picture"},
    };
    for (const auto& c : cases) {
        // A fresh report for each case: a failure kept from the last one would hide the next.
        ReadReport report;
        ReadScope scope(report, "layer 2 picture");
        EXPECT_EQ(report.checkPictureSize(c.w, c.h, limits), c.allowed) << c.w << "x" << c.h;
        EXPECT_EQ(report.message(), c.text);
    }
}

}  // namespace
}  // namespace loom
