/*
 * Checks how a cursor over a fixed byte array behaves at its end: a short read fails and leaves
 * the destination as it was, while skipping too far fails only at the next read.
 */
#include "core/byte_cursor.h"

#include <gtest/gtest.h>

using loom::ByteCursor;

TEST(ByteCursor, ShortReadLeavesDestinationAndFails) {
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ByteCursor c(bytes, sizeof bytes);
    std::int32_t v = 0;
    ASSERT_TRUE(c.i32(v));
    EXPECT_EQ(v, 0x04030201);
    std::int32_t w = 77;
    EXPECT_FALSE(c.i32(w));  // only two bytes left
    EXPECT_EQ(w, 77);
    // The failed read still uses up the last two bytes.
    EXPECT_EQ(c.lastCount(), 2u);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(c.remaining(), 0u);
}

TEST(ByteCursor, SkipPastEndIsNotAFailureButTheNextReadIs) {
    const unsigned char bytes[] = {1, 2, 3};
    ByteCursor c(bytes, sizeof bytes);
    c.skip(100);
    EXPECT_FALSE(c.failed());
    std::uint8_t b = 9;
    EXPECT_FALSE(c.u8(b));
    EXPECT_EQ(b, 9);
}

TEST(ByteCursor, CanHoldRejectsCountsBeyondTheBytesLeft) {
    std::vector<unsigned char> bytes(100);
    ByteCursor c(bytes.data(), bytes.size());
    EXPECT_TRUE(c.canHold(25, 4));
    EXPECT_FALSE(c.canHold(26, 4));
    // Cut to 32 bits this product would be 1 and seem to fit.
    EXPECT_FALSE(c.canHold(0xFFFFFFFFull, 0xFFFFFFFFull));
}
