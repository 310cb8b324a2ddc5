/*
 * Packs 1000 bytes into a zlib stream behind a four-byte size, unpacks them into a vector and into
 * a fixed buffer, and checks which error comes back for limits, wrong sizes, cut data and damage.
 */
#include "core/zbuffer.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace loom;

TEST(ZBuffer, RoundTripAndSizeChecks) {
    std::vector<std::uint8_t> raw(1000);
    std::iota(raw.begin(), raw.end(), 0);
    auto packed = deflateQt(raw.data(), raw.size());
    ASSERT_GT(packed.size(), 4u);
    EXPECT_EQ(packed[0], 0);
    EXPECT_EQ(packed[2], 0x03);  // 1000 = 0x03E8, big-endian
    EXPECT_EQ(packed[3], 0xE8);

    std::vector<std::uint8_t> out;
    EXPECT_EQ(inflateQt(packed.data(), packed.size(), out, 1 << 20), InflateError::None);
    EXPECT_EQ(out, raw);

    EXPECT_EQ(inflateQt(packed.data(), packed.size(), out, 999), InflateError::TooLarge);

    std::vector<std::uint8_t> exact(1000);
    EXPECT_EQ(inflateQtInto(packed.data(), packed.size(), exact.data(), 1000), InflateError::None);
    EXPECT_EQ(inflateQtInto(packed.data(), packed.size(), exact.data(), 999), InflateError::SizeMismatch);

    // A header that lies about the size: the stream holds more than it claims.
    auto lying = packed;
    // 0x03E7 claims 999 bytes and 0xE9 below claims 1001, while the stream still yields 1000.
    lying[3] = 0xE7;
    EXPECT_EQ(inflateQt(lying.data(), lying.size(), out, 1 << 20), InflateError::SizeMismatch);
    // ... and less than it claims.
    lying[3] = 0xE9;
    EXPECT_EQ(inflateQt(lying.data(), lying.size(), out, 1 << 20), InflateError::SizeMismatch);

    EXPECT_EQ(inflateQt(packed.data(), packed.size() / 2, out, 1 << 20), InflateError::Truncated);
    auto damaged = packed;
    // Bytes 4 and 5 are the zlib header, so this hits the compressed data; which error results is
    // left open.
    damaged[6] ^= 0xFF;
    damaged[7] ^= 0xFF;
    EXPECT_NE(inflateQt(damaged.data(), damaged.size(), out, 1 << 20), InflateError::None);
}
