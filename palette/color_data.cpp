/*
 * Keeps one colour in step across its forms: the RGB bytes, the component values of its colour
 * mode, its kind, page and number, and its optional texts and extensions. The setters replace the
 * colour and clear whatever described the old one. read and setFromShortRecord fill the same
 * fields from binary layouts, and normalizeKind then brings older kinds and pages to the current
 * numbering. Of the stored data, only an extension of unknown element size makes read report
 * failure; data that runs short does not.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "palette/palette.h"

namespace loom {

namespace {

// normalizeKind replaces a page found here by its position plus 20, so the order of entries is
// part of the result: 11 becomes 20 and 1020 becomes 167. Inserting or sorting entries would
// renumber pages.
constexpr std::array<std::uint16_t, 148> kPageTable = {
    11,  12,  13,  20,  30,  40,  50,  55,  60,  70,  75,  80,  90,  95,   100,  105, 110, 115, 120, 130, 135, 137,
    140, 150, 155, 160, 170, 180, 190, 200, 210, 220, 225, 230, 240, 250,  252,  253, 257, 260, 265, 270, 275, 276,
    277, 278, 280, 290, 300, 305, 310, 315, 320, 330, 335, 340, 350, 352,  355,  358, 360, 370, 375, 380, 390, 400,
    410, 420, 430, 440, 450, 455, 460, 470, 480, 490, 500, 510, 520, 521,  522,  523, 524, 530, 535, 540, 550, 555,
    560, 565, 570, 580, 590, 600, 605, 610, 620, 625, 630, 635, 640, 645,  650,  660, 665, 670, 673, 677, 680, 685,
    690, 695, 700, 710, 713, 717, 720, 725, 730, 740, 750, 760, 770, 780,  790,  800, 810, 820, 830, 840, 850, 860,
    870, 880, 890, 900, 910, 920, 930, 940, 950, 960, 970, 980, 990, 1000, 1010, 1020};

// Truncates toward zero and wraps into 0..255 the way an 8-bit store of an
// integer would, without undefined behaviour for huge or non-finite values.
std::uint8_t wrapChannel(double v) {
    if (!std::isfinite(v)) return 0;
    // 300.7 gives 44; -1.5 is cut to -1 and gives 255.
    double m = std::fmod(std::trunc(v), 256.0);
    if (m < 0) m += 256.0;
    return static_cast<std::uint8_t>(m);
}

// Clamps where wrapChannel wraps: 0.5 gives 127, and 1.2 gives 255.
std::uint8_t floorChannel(double unit) {
    const double v = std::floor(unit * 255.0);
    if (!(v > 0)) return 0;  // also NaN
    return v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

// One component of an HLS colour: it rises from m1 to m2 over 0..60 degrees, stays at m2 until
// 180, falls back until 240 and then stays at m1. The hue is wrapped only once, which is enough
// for a hue of 0..360 shifted by 120 either way.
double hlsValue(double m1, double m2, double h) {
    if (h > 360)
        h -= 360;
    else if (h < 0)
        h += 360;
    if (h < 60) return m1 + (m2 - m1) * h / 60;
    if (h < 180) return m2;
    if (h < 240) return m1 + (m2 - m1) * (240 - h) / 60;
    return m1;
}

// Text bytes up to the first zero.
QByteArray zeroTerminated(const std::uint8_t* p, std::size_t n) {
    const void* z = std::memchr(p, 0, n);
    const std::size_t len = z ? std::size_t(static_cast<const std::uint8_t*>(z) - p) : n;
    return QByteArray(reinterpret_cast<const char*>(p), int(len));
}

// Only the low byte selects the tag: 0x0114 is read as 20 and becomes 100.
std::uint32_t mapExtensionTag(std::uint16_t word) {
    switch (word & 0xFF) {
    case 20: return 100;
    case 21: return 101;
    case 22: return 102;
    case 23: return 103;
    case 40: return 200;
    case 50: return 65535;
    default: return word & 0xFF;
    }
}

// For the second text length of the mode 1 layout, which has its high byte first.
bool readU16BE(ByteCursor& in, std::uint16_t& v) {
    std::uint8_t b[2];
    if (!in.read(b, 2)) return false;
    v = std::uint16_t((b[0] << 8) | b[1]);
    return true;
}

// Reads n bytes as a zero-terminated text; nothing is allocated unless all
// n bytes are there.
bool readText(ByteCursor& in, std::size_t n, std::optional<QByteArray>& dst) {
    // Takes all n bytes even if the text ends at an earlier zero, so the cursor lands on the next
    // field. When they are not there, dst keeps its value.
    const std::uint8_t* p = in.take(n);
    if (!p) return false;
    dst = zeroTerminated(p, n);
    return true;
}

}  // namespace

// Bytes per element, or 0 for an unknown type, which callers must not take for an empty payload.
int extensionElementSize(std::int32_t elementType) {
    switch (elementType) {
    case 1:
    case 2: return 1;
    case 3:
    case 6: return 2;
    case 4:
    case 5: return 4;
    default: return 0;
    }
}

void hlsToRgb(double hue, double lightness, double saturation, std::uint8_t& red, std::uint8_t& green,
              std::uint8_t& blue) {
    // Without saturation the hue has no effect, and the colour is a plain grey.
    if (saturation == 0) {
        red = green = blue = floorChannel(lightness);
        return;
    }
    // m2 is the highest and m1 the lowest component, with the lightness halfway between. Hue 120,
    // lightness 0.5, saturation 1 gives m2 = 1 and m1 = 0, and so red 0, green 255, blue 0.
    const double m2 = lightness <= 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
    const double m1 = 2 * lightness - m2;
    red = floorChannel(hlsValue(m1, m2, hue + 120));
    green = floorChannel(hlsValue(m1, m2, hue));
    blue = floorChannel(hlsValue(m1, m2, hue - 120));
}

const std::array<std::uint16_t, 148>& normalizeKindPageTable() { return kPageTable; }

ColorData::ColorData(QObject* parent) : QObject(parent) {}
ColorData::~ColorData() = default;

// Keeps the low four bits and turns the higher ones into flags: 0x03 is stored as it is, 0x23 as 3
// with kInforConverted, 0x83 as 3 with kInforConverted and kInforProtect.
void ColorData::setInfor(std::uint16_t value) {
    if (value < 0x10)
        infor_ = value;
    else if (value < 0x80)
        infor_ = std::uint16_t((value & 0x0F) | kInforConverted);
    else
        infor_ = std::uint16_t((value & 0x0F) | kInforConverted | kInforProtect);
}

void ColorData::dropTexts() {
    textA_.reset();
    textB_.reset();
    extensions_.clear();
}

// The index is not checked, so the caller must keep it within value_. Only 0 to 2 change the RGB
// bytes. Unlike setRgb, this keeps the colour mode.
void ColorData::setValue(int index, double v) {
    // Stored first because the HLS case computes all three RGB bytes from value_, the new
    // component included.
    value_[std::size_t(index)] = v;
    if (index < 3) {
        std::uint8_t* channel = index == 0 ? &rgb_.rgbRed : index == 1 ? &rgb_.rgbGreen : &rgb_.rgbBlue;
        switch (colorMode_) {
        case RgbMode: *channel = wrapChannel(v); break;
        // 255 gives 0; 300 gives -45, which wraps to 211.
        case InvertedRgbMode: *channel = wrapChannel(255.0 - v); break;
        case HlsMode: hlsToRgb(value_[0], value_[1], value_[2], rgb_.rgbRed, rgb_.rgbGreen, rgb_.rgbBlue); break;
        default: break;
        }
    }
    // The colour no longer matches its page, number or texts, so they go; only the protect flag
    // stays.
    infor_ &= kInforProtect;
    page_ = 0;
    number_ = 0;
    reserved_ = 0;
    code_ = 0;
    extend_ = 0;
    base_ = 0;
    dropTexts();
}

// Must agree with the written layout. A 5-byte textA_ and one extension of six 1-byte elements
// make 87 + 14 + 12 + 12 + 6 = 131. Texts count when present, even if empty.
int ColorData::clipboardSize() const {
    int size = 87;
    if (textA_) size += textA_->size() + 9;
    if (textB_) size += textB_->size() + 9;
    if (!extensions_.empty()) {
        size += 12;
        for (const auto& e : extensions_) size += 12 + int(e.elementCount) * extensionElementSize(e.elementType);
    }
    return size;
}

void ColorData::setRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    dropTexts();
    infor_ &= kInforProtect;
    page_ = 0;
    number_ = 0;
    reserved_ = 0;
    code_ = 0;
    extend_ = 0;
    base_ = 0;
    colorMode_ = RgbMode;
    rgb_ = {blue, green, red, 0};
    value_ = {double(red), double(green), double(blue), 999.0};
}

void ColorData::setFromShortRecord(const std::uint8_t record[8]) {
    // 6-bit channels widen to 8 bits by repeating their top bits.
    auto widen = [](std::uint8_t v) { return std::uint8_t(v * 4 + v / 16); };
    // 63 widens to 252 + 3 = 255 and 32 to 128 + 2 = 130, so full intensity stays full.
    const std::uint8_t red = widen(record[1]);
    const std::uint8_t green = widen(record[2]);
    const std::uint8_t blue = widen(record[3]);
    dropTexts();
    colorMode_ = RgbMode;
    reserved_ = 0;
    code_ = 0;
    extend_ = 0;
    base_ = 0;
    rgb_ = {blue, green, red, 0};
    value_ = {double(red), double(green), double(blue), 999.0};
    // Kinds 0 to 2 carry a page and number; any other first byte leaves a plain RGB colour. infor_
    // is replaced outright here, so a protect flag does not survive as it does in setRgb.
    if (record[0] < 3) {
        infor_ = record[0];
        page_ = loadLE<std::uint16_t>(record + 4);
        number_ = record[6];
        normalizeKind();
    } else {
        infor_ = 0;
        page_ = 0;
        number_ = 0;
    }
}

// Turns kind 1 into 3 and kind 2 into 4. Adding 2 leaves the flag bits alone, and a second call
// changes nothing, since 3 and 4 are not converted again.
void ColorData::normalizeKind() {
    switch (infor_ & kInforKindMask) {
    case 1:
        infor_ = std::uint16_t(infor_ + 2);
        for (std::size_t i = 0; i < kPageTable.size(); ++i) {
            if (kPageTable[i] == page_) {
                page_ = std::uint16_t(i + 20);
                // Needed because page_ has just changed: without it page 11 would become 20, match
                // the table again and end as 23. A page not in the table stays as it is.
                break;
            }
        }
        break;
    case 2:
        infor_ = std::uint16_t(infor_ + 2);
        page_ = std::uint16_t(page_ + 1000);
        break;
    default: break;
    }
}

// Returns false only for an element type of unknown size. When the data ends early it returns
// true, and the extensions read so far are kept.
bool ColorData::readExtensionList(ByteCursor& in, ReadReport* report) {
    const std::size_t start = in.offset();
    std::uint8_t marker;
    if (!in.u8(marker)) return true;
    if (marker != 50 && marker != 255) {
        // No list follows, so the byte is given back for whatever comes next.
        in.seek(start);
        return true;
    }
    std::int32_t count = 0;
    if (!in.i32(count)) return true;
    // Every record consumes at least 9 bytes, so the loop is bounded by the
    // data even for a hostile count; nothing is reserved from the count.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::size_t recordAt = in.offset();
        std::uint16_t tagWord, typeWord;
        std::uint32_t elementCount;
        if (!in.u16(tagWord) || !in.u16(typeWord) || !in.u32(elementCount)) return true;
        ColorExtension ext;
        ext.tag = mapExtensionTag(tagWord);
        // A stored 50 becomes 65535, which has no element size, so such a record ends in the
        // failure below.
        ext.elementType = (typeWord & 0xFF) == 50 ? 65535 : (typeWord & 0xFF);
        ext.elementCount = elementCount;
        const int elementSize = extensionElementSize(ext.elementType);
        // Without an element size the payload cannot be stepped over, and
        // everything after it would be read out of step.
        if (elementSize == 0) {
            if (report) {
                ReadScope scope(report, "extension " + std::to_string(i));
                report->failAt(ReadFault::Damaged, recordAt,
                               "element type " + std::to_string(typeWord & 0xFF) + " of unknown size");
            }
            return false;
        }
        // Multiplied in 64 bits, as a 32-bit count times 4 can exceed 32 bits.
        const std::uint64_t bytes = std::uint64_t(elementCount) * std::uint64_t(elementSize);
        // An empty payload is still followed by one byte.
        if (bytes == 0) {
            std::uint8_t pad;
            if (!in.u8(pad)) return true;
        } else {
            // take() refuses a payload longer than the data before anything
            // is allocated for it.
            const std::uint8_t* p = in.take(std::size_t(bytes));
            if (!p || bytes > std::uint64_t(std::numeric_limits<int>::max())) return true;
            ext.payload = QByteArray(reinterpret_cast<const char*>(p), int(bytes));
        }
        // Reached only with the payload complete, so no partial extension enters the list.
        extensions_.push_back(std::move(ext));
    }
    return true;
}

// The mode picks one of three layouts: 0 or less is the shortest, 1 adds texts and extensions in
// an older form, and others hold the full record.
bool ColorData::read(ByteCursor& in, int mode, ReadReport* report) {
    dropTexts();
    if (mode <= 0) {
        std::uint8_t unused;
        in.u16(infor_);
        in.u16(page_);
        in.u8(number_);
        // This layout has a filler byte before the colour; mode 1 does not.
        in.u8(unused);
        in.read(&rgb_, 4);
        normalizeKind();
        return true;
    }

    if (mode == 1) {
        in.u16(infor_);
        in.u16(page_);
        in.u8(number_);
        in.read(&rgb_, 4);
        // infor_ is rebuilt below, so the tests need the word as it was read.
        const std::uint16_t stored = infor_;
        // Here a zero length means no text and has no byte after it, unlike in the full record.
        if (stored & 0x10) {
            std::uint16_t len = 0;
            if (in.u16(len) && len != 0) readText(in, len, textA_);
            std::uint16_t lenB = 0;
            if (readU16BE(in, lenB) && lenB != 0) readText(in, lenB, textB_);
        }
        std::optional<QByteArray> kindText;
        std::size_t kindTextLength = 0;
        bool listOk = true;
        if ((stored & kInforKindMask) == 6) {
            if (!(stored & 0x80)) {
                std::int16_t m = 0;
                if (in.i16(m) && m > 0) {
                    const std::uint8_t* p = in.take(std::size_t(m));
                    if (p) {
                        kindText = QByteArray(reinterpret_cast<const char*>(p), m);
                        kindTextLength = std::size_t(m);
                    }
                }
            }
            listOk = readExtensionList(in, report);
        }
        const std::uint16_t kind = stored & kInforKindMask;
        // Moves the old flags to the top bits: 0x13 becomes 0x4003, 0x83 becomes 0x8003 and 0x93
        // becomes 0xC003. With neither flag the word stays as it was read.
        if (stored & 0x10)
            infor_ = std::uint16_t(kind | ((stored & 0x80) ? 0xC000 : 0x4000));
        else if (stored & 0x80)
            infor_ = std::uint16_t(kind | 0x8000);
        // The text flags follow the texts actually read, so one cut short is not announced.
        if (textB_) infor_ |= kInforTextB;
        if (textA_) infor_ |= kInforTextA;
        // The kind text is used only when the list gave no extensions. A 4-byte text becomes 5
        // elements, since its closing zero is counted, which keeps elementCount equal to the
        // payload size.
        if (kindText && extensions_.empty()) {
            ColorExtension ext;
            ext.tag = 101;
            ext.elementType = 2;
            ext.elementCount = std::uint32_t(kindTextLength + 1);
            ext.payload = *kindText;
            ext.payload.append('\0');
            extensions_.push_back(std::move(ext));
        }
        normalizeKind();
        return listOk;
    }

    std::uint32_t unused;
    in.u32(unused);
    std::uint8_t mode8;
    if (in.u8(mode8)) colorMode_ = TColorMode(mode8);
    in.u16(infor_);
    in.u16(page_);
    in.u8(number_);
    in.u8(reserved_);
    in.u16(code_);
    in.u16(extend_);
    in.u16(base_);
    in.read(&rgb_, 4);
    // Taken as stored, possibly not finite; the channel helpers turn NaN into 0.
    for (double& v : value_) in.f64(v);
    // A zero length is still followed by one byte.
    auto readLengthText = [&](std::optional<QByteArray>& dst) {
        std::uint16_t n = 0;
        if (!in.u16(n)) return;
        if (n == 0) {
            std::uint8_t pad;
            // Gives a text that is present but empty, which clipboardSize counts differently from
            // a missing one.
            if (in.u8(pad)) dst = QByteArray();
            return;
        }
        readText(in, n, dst);
    };
    // textB_ comes first here, the reverse of mode 1.
    if (infor_ & kInforTextB) readLengthText(textB_);
    if (infor_ & kInforTextA) readLengthText(textA_);
    const bool listOk = readExtensionList(in, report);
    // Runs even when the list failed, so the kind and page are converted either way.
    normalizeKind();
    return listOk;
}

}  // namespace loom
