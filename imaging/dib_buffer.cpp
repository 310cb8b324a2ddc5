/*
 * Sizes, allocates and frees the zeroed pixel block of a bitmap. lock() and unlock() only hand out
 * and forget the address; they do not touch the mutex, which the user takes separately through
 * mutex().
 */
#include "imaging/dib_buffer.h"

#include <limits>
#include <new>

#include "core/checked.h"

namespace loom {

bool DibBuffer::allocate(int width, int height, std::uint16_t bitsPerPixel, const Limits& limits) {
    releaseMemory();
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    rowSize_ = 0;
    if (width <= 0 || height <= 0 || bitsPerPixel == 0) return false;
    // Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // units, so 16 bytes.
    const std::uint64_t rowSize = (std::uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
    const auto bytes = checkedMul(rowSize, std::uint64_t(height));
    if (rowSize > std::uint64_t(std::numeric_limits<int>::max()) || !bytes ||
        !pictureSizeAllowed(width, height, limits))
        return false;
    rowSize_ = int(rowSize);
    memory_.reset(new (std::nothrow) std::uint8_t[std::size_t(*bytes)]());
    if (!memory_) return false;
    size_ = std::size_t(*bytes);
    return true;
}

std::uint8_t* DibBuffer::lock() {
    address_ = memory_.get();
    return address_;
}

void DibBuffer::unlock() { address_ = nullptr; }

void DibBuffer::releaseMemory() {
    unlock();
    memory_.reset();
    size_ = 0;
}

}  // namespace loom
