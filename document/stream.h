#pragma once
// Raw record transfer shared by every binary format: exact-size reads over a
// bounded cursor, byte skips, and the compressed image block. Fields are raw
// little-endian bytes; nothing here interprets a record beyond its size. The
// byte writer and the colour records every format shares come with it.
#include "core/byte_cursor.h"
#include "core/byte_writer.h"
#include "core/limits.h"
#include "palette/colour_record.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace loom {

// Reads exactly `count` bytes into `dst`. A short read leaves `dst`
// unchanged and returns false; `got` (when given) receives what the stream
// delivered either way.
bool readRecord(ByteCursor& in, void* dst, std::size_t count, std::size_t* got = nullptr);

// Typed form: a count of 0 means the record type's own size.
template <typename T>
bool readRecord(ByteCursor& in, T& dst, std::size_t count = 0, std::size_t* got = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count == 0 || count > sizeof(T)) count = sizeof(T);
    return readRecord(in, static_cast<void*>(&dst), count, got);
}

// Passes over `count` bytes. Running past the end is not itself a failure (the
// next read fails then); false only when the cursor has already failed.
bool skipBytes(ByteCursor& in, std::size_t count);

// One compressed image block. Any failure (short read, damaged or short
// compressed data, a row length wider than the picture, a size beyond
// `limits`) gives a null picture. Height 0 or less gives a null picture
// without reading rows. A block that is whole but unusable (damaged row,
// picture that cannot be created) is still read to its end, so the stream
// stays on the next field. Nothing is allocated for a picture the stream
// cannot hold the data of. Throws std::bad_alloc when a picture the limits
// allow cannot be allocated.
QImage readImageBlock(ByteCursor& in, const Limits& limits);

// readImageBlock in two steps, so that a reader can walk a whole file first
// and expand its pictures afterwards, on several threads: the scan moves the
// cursor exactly as readImageBlock does and notes where the compressed data
// lies (pointers into the cursor's bytes, which must outlive the plan); the
// decode expands it. decodeImageBlock(scanImageBlock(in, limits)) is
// readImageBlock(in, limits).
struct ImageBlockPlan {
    // Null: the block gives a null picture whatever its data holds.
    enum class Kind { Null, Argb, Rows } kind = Kind::Null;
    std::int32_t width = 0, height = 0, format = 0;
    std::uint32_t rowLength = 0;         // Rows: bytes each row expands to
    const std::uint8_t* data = nullptr;  // Argb: the compressed buffer; Rows: the row entries
    std::size_t dataSize = 0;
    std::uint64_t pictureBytes = 0;      // Rows: the picture's size in memory
    std::size_t offset = 0, length = 0;  // where the block lies in the stream
    // Bytes of the picture the decode gives when it succeeds (it gives a
    // null picture, 0 bytes, otherwise).
    std::uint64_t bytes() const;
};
ImageBlockPlan scanImageBlock(ByteCursor& in, const Limits& limits);
// Thread-safe; allocates only the picture itself, and throws std::bad_alloc
// when that cannot be had (a damaged block gives a null picture instead).
QImage decodeImageBlock(const ImageBlockPlan& plan);

// Writes `count` bytes (0 in the typed form: the type's size). `written`
// receives the number of bytes appended.
bool writeRecord(ByteWriter& out, const void* src, std::size_t count, std::size_t* written = nullptr);
template <typename T>
bool writeRecord(ByteWriter& out, const T& src, std::size_t count = 0, std::size_t* written = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count == 0 || count > sizeof(T)) count = sizeof(T);
    return writeRecord(out, static_cast<const void*>(&src), count, written);
}

// Writers matching the readers above. A null picture is written as a 0 x 0
// block of its format, which reads back as a null picture.
void writeImageBlock(ByteWriter& out, const QImage& image);

}  // namespace loom
