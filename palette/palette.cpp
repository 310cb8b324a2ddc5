/*
 * Fills 256 colour entries from stored data and hands them out as RGB quads. A palette section
 * goes through readPaletteSection, which sets the colour count, lets readEntries take the prefix
 * and entries in order from the same cursor, then sets the last entry. The constructor creates
 * every entry, so the methods use them without null tests.
 */
#include "palette/palette.h"

#include <string>

namespace loom {

Palette::Palette(QObject* parent) : QObject(parent) {
    for (auto& e : entries_) e = std::make_unique<ColorData>();
}

Palette::~Palette() = default;

void Palette::setColorCount(std::uint16_t n) {
    colorCount_ = n;
    // A count of 5 raises a limit of 2 to 6, while a limit of 6 stays.
    if (colorLimit_ <= int(n)) colorLimit_ = int(n) + 1;
}

void Palette::setEntryRgb(int index, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (index < 0 || index >= kEntryCount) return;
    entries_[std::size_t(index)]->setRgb(red, green, blue);
}

void Palette::setFromColorTable(const std::uint8_t* table, std::size_t tableSize, int n) {
    entries_[0]->setRgb(0, 0, 0);
    for (int i = 1; i < kEntryCount; ++i) {
        const std::size_t offset = 8 * std::size_t(i - 1);
        // With n = 3 and a 20-byte table, entry 2 takes bytes 8 to 15, but entry 3 would need
        // bytes 16 to 23 and becomes grey 3.
        if (i <= n && table && offset + 8 <= tableSize)
            entries_[std::size_t(i)]->setFromShortRecord(table + offset);
        else
            entries_[std::size_t(i)]->setRgb(std::uint8_t(i), std::uint8_t(i), std::uint8_t(i));
    }
}

void Palette::toRgbQuads(tagRGBQUAD* out, int n) const {
    if (!out) return;
    if (n > kEntryCount) n = kEntryCount;
    for (int i = 0; i < n; ++i) out[i] = entries_[std::size_t(i)]->rgb();
}

std::array<tagRGBQUAD, 256> Palette::rgbQuads() const {
    std::array<tagRGBQUAD, 256> quads;
    toRgbQuads(quads.data(), kEntryCount);
    return quads;
}

bool Palette::readEntries(ByteCursor& in, int mode, ReadReport* report) {
    if (mode >= 2) {
        std::uint32_t unused;
        in.u32(unused);
        std::uint16_t count;
        if (in.u16(count)) colorCount_ = count;
        std::uint16_t limitLow;
        // The file holds just the low 16 bits, so the upper half of the current limit survives.
        if (in.u16(limitLow)) colorLimit_ = int((std::uint32_t(colorLimit_) & 0xFFFF0000u) | limitLow);
    } else {
        colorLimit_ = 256;
    }
    for (int i = 0; i < kEntryCount; ++i) {
        ReadScope scope(report, "palette entry " + std::to_string(i));
        if (!entries_[std::size_t(i)]->read(in, mode, report)) return false;
    }
    return true;
}

bool readPaletteSection(ByteCursor& in, Palette& palette, int mode, ReadReport* report) {
    std::uint16_t count = 0;
    if (!in.u16(count)) {
        ReadScope scope(report, "colour count");
        if (report) report->truncated(in.size());
        return false;
    }
    palette.setColorCount(count);
    // Must follow setColorCount: from mode 2 on, the prefix count replaces the one set above.
    const bool entriesRead = palette.readEntries(in, mode, report);
    palette.setEntryRgb(255, 255, 255, 255);
    return entriesRead;
}

}  // namespace loom
