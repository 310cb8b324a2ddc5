#pragma once
// A zero-filled block sized for a device-independent bitmap, guarded by a
// mutex that its user holds while writing it.
#include "core/limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/limits.h"

namespace loom {

class DibBuffer {
public:
    DibBuffer() = default;
    ~DibBuffer() { releaseMemory(); }
    DibBuffer(const DibBuffer&) = delete;
    DibBuffer& operator=(const DibBuffer&) = delete;

    // Frees any previous memory, then allocates rowSize x height zero bytes.
    // False (and no memory) for a non-positive size, an overflowing size, a
    // size beyond `limits`, or when memory runs out.
    bool allocate(int width, int height, std::uint16_t bitsPerPixel, const Limits& limits);
    // Address of the memory, nullptr when there is none.
    std::uint8_t* lock();
    void unlock();
    void releaseMemory();

    std::mutex& mutex() { return mutex_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint16_t bitsPerPixel() const { return bitsPerPixel_; }
    int rowSize() const { return rowSize_; }
    std::size_t byteSize() const { return size_; }
    bool hasMemory() const { return memory_ != nullptr; }

private:
    std::mutex mutex_;
    int width_ = 0;
    int height_ = 0;
    std::uint16_t bitsPerPixel_ = 0;
    int rowSize_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::uint8_t* address_ = nullptr;
};

}  // namespace loom
