#pragma once
// Palettes of 256 colour entries and the colour-book records behind them.
//
// A `ColorData` keeps everything a stored colour entry carries (kind, page and
// number, colour mode with its components, texts, extension records) so every
// stored generation can be read; the rest of the program only uses `rgb`.
// All readers work on a bounded `ByteCursor`: a short read leaves the field it
// was meant for unchanged, and no length read from a file allocates before it
// has been checked against the bytes that are left.
#include <QByteArray>
#include <QColor>
#include <QMetaType>
#include <QObject>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/byte_cursor.h"
#include "core/read_report.h"

namespace loom {

// One palette entry as the imaging toolkit and DIBs store it.
struct tagRGBQUAD {
    std::uint8_t rgbBlue = 0;
    std::uint8_t rgbGreen = 0;
    std::uint8_t rgbRed = 0;
    std::uint8_t rgbReserved = 0;
    friend bool operator==(const tagRGBQUAD&, const tagRGBQUAD&) = default;
};
using RgbQuad = tagRGBQUAD;
static_assert(sizeof(tagRGBQUAD) == 4);

// A colour-book extension record attached to an entry.
struct ColorExtension {
    std::uint32_t tag = 0;
    std::int32_t elementType = 0;
    std::uint32_t elementCount = 0;
    QByteArray payload;  // elementCount * elementSize(elementType) bytes
};

// Bytes per element of an extension record type; 0 for a type we cannot size.
int extensionElementSize(std::int32_t elementType);

// Kind bits of `infor`.
inline constexpr std::uint16_t kInforKindMask = 0x000F;
inline constexpr std::uint16_t kInforTextB = 0x1000;
inline constexpr std::uint16_t kInforTextA = 0x2000;
inline constexpr std::uint16_t kInforConverted = 0x4000;
inline constexpr std::uint16_t kInforProtect = 0x8000;

// Hue in degrees, lightness and saturation in 0..1, to 8-bit channels.
void hlsToRgb(double hue, double lightness, double saturation, std::uint8_t& red, std::uint8_t& green,
              std::uint8_t& blue);

// Page renumbering table applied to kind-1 colours.
const std::array<std::uint16_t, 148>& normalizeKindPageTable();

class ColorData : public QObject {
    Q_OBJECT
public:
    // 0: components are red, green, blue; 1: 255 minus red, green, blue;
    // 2: hue, lightness, saturation. Any 32-bit value can be stored.
    enum TColorMode : std::int32_t { RgbMode = 0, InvertedRgbMode = 1, HlsMode = 2 };
    Q_ENUM(TColorMode)

private:
    Q_PROPERTY(TColorMode colorMode READ colorMode WRITE setColorMode)
    Q_PROPERTY(quint16 infor READ infor WRITE setInfor)
    Q_PROPERTY(quint16 page READ page WRITE setPage)
    Q_PROPERTY(quint8 number READ number WRITE setNumber)
    Q_PROPERTY(quint8 reserved READ reserved WRITE setReserved)
    Q_PROPERTY(quint16 code READ code WRITE setCode)
    Q_PROPERTY(quint16 extend READ extend WRITE setExtend)
    Q_PROPERTY(quint16 base READ base WRITE setBase)
    Q_PROPERTY(loom::tagRGBQUAD rgb READ rgb WRITE setRgbQuad)
    Q_PROPERTY(double value1 READ value1 WRITE setValue1)
    Q_PROPERTY(double value2 READ value2 WRITE setValue2)
    Q_PROPERTY(double value3 READ value3 WRITE setValue3)
    Q_PROPERTY(double value4 READ value4 WRITE setValue4)
    Q_PROPERTY(quint16 knid READ knid WRITE setKnid)
    Q_PROPERTY(quint16 protect READ protect WRITE setProtect)
    Q_PROPERTY(QColor color READ color)
    Q_PROPERTY(int clipboardSize READ clipboardSize)

public:
    explicit ColorData(QObject* parent = nullptr);
    ~ColorData() override;

    TColorMode colorMode() const { return colorMode_; }
    void setColorMode(TColorMode mode) { colorMode_ = mode; }
    std::uint16_t infor() const { return infor_; }
    // Values 0x10 and up are folded to their kind with the conversion bit
    // (and the protect bit from 0x80 up).
    void setInfor(std::uint16_t value);
    std::uint16_t page() const { return page_; }
    void setPage(std::uint16_t v) { page_ = v; }
    std::uint8_t number() const { return number_; }
    void setNumber(std::uint8_t v) { number_ = v; }
    std::uint8_t reserved() const { return reserved_; }
    void setReserved(std::uint8_t v) { reserved_ = v; }
    std::uint16_t code() const { return code_; }
    void setCode(std::uint16_t v) { code_ = v; }
    std::uint16_t extend() const { return extend_; }
    void setExtend(std::uint16_t v) { extend_ = v; }
    std::uint16_t base() const { return base_; }
    void setBase(std::uint16_t v) { base_ = v; }
    tagRGBQUAD rgb() const { return rgb_; }
    void setRgbQuad(const tagRGBQUAD& q) { rgb_ = q; }

    double value1() const { return value_[0]; }
    double value2() const { return value_[1]; }
    double value3() const { return value_[2]; }
    double value4() const { return value_[3]; }
    // Writing a component recomputes the colour from colorMode and turns the
    // entry into a plain colour: reference fields, texts and extensions go.
    void setValue1(double v) { setValue(0, v); }
    void setValue2(double v) { setValue(1, v); }
    void setValue3(double v) { setValue(2, v); }
    void setValue4(double v) { setValue(3, v); }

    // Low 15 bits of infor / the protect bit; each write keeps the other part.
    std::uint16_t knid() const { return infor_ & 0x7FFF; }
    void setKnid(std::uint16_t v) { infor_ = (infor_ & kInforProtect) | (v & 0x7FFF); }
    std::uint16_t protect() const { return infor_ & kInforProtect; }
    void setProtect(std::uint16_t v) { infor_ = (infor_ & 0x7FFF) | (v & kInforProtect); }

    QColor color() const { return QColor(rgb_.rgbRed, rgb_.rgbGreen, rgb_.rgbBlue); }
    int clipboardSize() const;

    const std::optional<QByteArray>& textA() const { return textA_; }
    const std::optional<QByteArray>& textB() const { return textB_; }
    const std::vector<ColorExtension>& extensions() const { return extensions_; }

    // Plain colour: drops texts, extensions and reference, keeps protect.
    void setRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // The 8-byte record of older colour tables (6-bit channels).
    void setFromShortRecord(const std::uint8_t record[8]);
    // Reads one entry in the layout of `mode` (0, 1, or 2 and above). Short
    // reads leave fields unchanged. Returns false only when an extension list
    // holds a record whose size cannot be known, after which the stream
    // position no longer means anything to the caller; `report` then says
    // which record it was.
    bool read(ByteCursor& in, int mode, ReadReport* report = nullptr);
    // Kind 1 and kind 2 references are renumbered into kinds 3 and 4.
    void normalizeKind();

private:
    void setValue(int index, double v);
    void dropTexts();
    bool readExtensionList(ByteCursor& in, ReadReport* report);

    std::optional<QByteArray> textA_;
    std::optional<QByteArray> textB_;
    std::vector<ColorExtension> extensions_;
    TColorMode colorMode_ = RgbMode;
    std::uint16_t infor_ = 0;
    std::uint16_t page_ = 0;
    std::uint8_t number_ = 0;
    std::uint8_t reserved_ = 0;
    std::uint16_t code_ = 0;
    std::uint16_t extend_ = 0;
    std::uint16_t base_ = 0;
    tagRGBQUAD rgb_;
    std::array<double, 4> value_{999.0, 999.0, 999.0, 999.0};
};

using TColorMode = ColorData::TColorMode;

class Palette : public QObject {
    Q_OBJECT
public:
    static constexpr int kEntryCount = 256;

    explicit Palette(QObject* parent = nullptr);
    ~Palette() override;

    ColorData& entry(int index) { return *entries_[std::size_t(index & 0xFF)]; }
    const ColorData& entry(int index) const { return *entries_[std::size_t(index & 0xFF)]; }

    std::uint16_t colorCount() const { return colorCount_; }
    // Also raises colorLimit to n + 1 when it is not above n.
    void setColorCount(std::uint16_t n);
    int colorLimit() const { return colorLimit_; }
    void setColorLimit(int limit) { colorLimit_ = limit; }

    void setEntryRgb(int index, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Entry 0 black, entries 1..n from short records 0..n-1 of `table`
    // (8 bytes each, `tableSize` bytes available), the rest grey i.
    void setFromColorTable(const std::uint8_t* table, std::size_t tableSize, int n);
    // rgb of entries 0..n-1 (n at most 256).
    void toRgbQuads(tagRGBQUAD* out, int n) const;
    std::array<tagRGBQUAD, 256> rgbQuads() const;

    // The entry block: prefix (mode 2 and above) and 256 entries. Returns
    // false only when an entry's extension list cannot be sized (damaged
    // data); the remaining entries are then left as they were, and `report`
    // names the entry ("palette entry 17 extension 2").
    bool readEntries(ByteCursor& in, int mode, ReadReport* report = nullptr);

private:
    std::array<std::unique_ptr<ColorData>, kEntryCount> entries_;
    std::uint16_t colorCount_ = 1;
    int colorLimit_ = 2;
};

// Palette section of design and template files: a 2-byte colour count, the
// entry block in `mode`, then entry 255 forced to white. Returns false when
// the colour count cannot be read or the entry block is damaged beyond
// reading; the caller fails its load with its read-error code, and `report`
// says why ("truncated at byte 33 while reading colour count").
bool readPaletteSection(ByteCursor& in, Palette& palette, int mode, ReadReport* report = nullptr);

// Palette entry layout used by a file of `version` whose type switches layouts
// at `threshold`: 1 below it, 2 from it on.
inline int paletteEntryMode(int version, int threshold) { return version < threshold ? 1 : 2; }

// Compressed data block of known size into `buffer` (zero-filled by the
// caller). Packing 0 (and unknown values): `size` raw bytes; 1: always fails
// without consuming; 2: 4-byte length c, then c bytes of zlib data that
// inflate into at most `size` bytes (damaged data leaves the rest zero and
// still succeeds), or `size` raw bytes when c >= size. False on a short read
// (recorded in `report` as truncated at the end of the input) and for packing
// 1 (recorded as unsupported).
bool readCompressedBlock(ByteCursor& in, std::uint8_t* buffer, std::size_t size, int packing,
                         ReadReport* report = nullptr);

}  // namespace loom

Q_DECLARE_METATYPE(loom::tagRGBQUAD)
