#pragma once
// Blits between pictures and 1-bit masks, selected by the GDI raster-operation
// codes that stored templates and the drawing code speak in.
//
// Masks are QImage::Format_Mono: bit 7 of byte 0 is pixel 0, rows padded to
// 32 bits, and 1 means free while 0 means marked (covered, inside, ink).
// Colour pictures are ARGB32 (not premultiplied). Masks are made and filled
// with makeMask / fillMask (document/picture_util.h).
#include "document/picture_util.h"

#include <QImage>

#include <cstdint>

namespace loom {

// The only raster operations this system uses.
inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;     // paint the source over the destination
inline constexpr std::uint32_t SRCAND = 0x008800C6;      // destination AND source
inline constexpr std::uint32_t MERGEPAINT = 0x00BB0226;  // destination OR NOT source

// True when the picture is a 1-bit mask this code can combine.
inline bool isMask(const QImage& img) { return !img.isNull() && img.depth() == 1; }

// blitImage and cropCopy throw std::bad_alloc when a 32-bit destination
// cannot take a painter (memory ran out), rather than leave it unchanged.
//
// blitImage(D, S, op). Always returns true; a null or empty source, an empty
// destination or an unsupported pair of formats leaves D unchanged.
//  SRCCOPY: S is scaled onto the whole of D and painted over it with
//    source-over (for same-sized opaque pictures: an exact copy).
//  SRCAND / MERGEPAINT on two masks: row by row (rows beyond S's height are
//    skipped), the first ceil(D.width / 8) bytes of each row are combined as
//    D &= S or D |= ~S; the padding bits of the last byte are combined too and
//    carry no meaning. Work runs a machine word at a time. A narrower S
//    changes only the columns it has (its bits past its width count as
//    neutral), so it is never read out of bounds.
bool blitImage(QImage& dst, const QImage& src, std::uint32_t op);

// blitImageAt(D, x0, y0, S, SRCAND): the 0 bits of mask S clear the bits of
// mask D shifted by (x0, y0). Source row y lands on D row y0 + y; rows and
// columns that fall outside D are dropped (negative offsets are clipped the
// same way). Bits of S beyond its width count as 1. When x0 is a multiple of 8
// whole bytes are ANDed, otherwise the bits are shifted into place; both give
// the same bits inside D's width. Other operations, or anything but two masks,
// leave D unchanged. Always returns true.
bool blitImageAt(QImage& dst, int x0, int y0, const QImage& src, std::uint32_t op);

// cropCopy(D, x0, y0, S): the rectangle of S at (x0, y0) with D's size is put
// at D's (0, 0), unscaled. Two masks: an exact copy of the bits (parts of the
// rectangle outside S leave D's bits as they were). Other pictures: painted
// with source-over. Always returns true.
bool cropCopy(QImage& dst, int x0, int y0, const QImage& src);

namespace detail {
// The two forms of the offset AND, exposed so that tests can show they agree.
// Both expect masks; x0 must be a multiple of 8 for the aligned form.
void maskAndAligned(QImage& dst, int x0, int y0, const QImage& src);
void maskAndShifted(QImage& dst, int x0, int y0, const QImage& src);
}  // namespace detail

}  // namespace loom
