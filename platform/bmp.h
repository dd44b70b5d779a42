// Windows BMP reading and writing for TBitmap.
//
// A BMP file is a 14-byte file header ("BM", file size, two reserved words,
// offset of the pixel array), an information header whose first 4 bytes give
// its size, optional bit-field masks, an optional colour table and the pixel
// array: rows padded to 4 bytes, bottom row first unless the height is
// negative. Information headers read: 12 bytes (OS/2 1.x core header, 16-bit
// sides, 3-byte colour entries), 16 to 64 bytes (OS/2 2.x, whose later fields
// may be left out), 40 bytes (Windows), 52 and 56 bytes (40 plus the colour
// and alpha masks), 108 (V4) and 124 (V5) bytes.
#pragma once

#include <cstdint>

#include "platform/dib.h"

namespace velmaro {

class TBitmap;
class TStream;

// The error texts (kBmpNotValid, kBmpTruncated, kBmpUnsupported, ...) and
// TBmpInfo, what the headers say, are in platform/dib.h, shared with the
// bitmaps inside metafiles.

// Reads and checks the headers at the stream's position. Throws as ReadBmp
// does for a bad or unsupported header, a picture above the limit or a
// colour table or pixel array past the end of the stream.
TBmpInfo ReadBmpInfo(TStream& stream);

// Reads a BMP file from the stream's position into `bmp` (its transparency
// settings are kept). Throws EInvalidGraphic for a truncated, inconsistent or
// unsupported file (the file-size field of the file header is not consulted:
// a file is truncated only when its colour table or pixel array lies past
// the end of the bytes present), EOutOfResources when the picture cannot be allocated;
// `bmp` is unchanged then.
//
// Pixel formats produced: 1, 4 and 8-bit files stay indexed, with the
// palette the file gives (2-bit files become 4-bit); 16-bit files with no bit
// fields or the 5-5-5 masks are pf15bit, with the 5-6-5 masks pf16bit; other
// bit-field layouts are pf24bit, or pf32bit (alpha in the fourth byte) when
// they have an alpha mask; 24-bit files are pf24bit; 32-bit files without bit
// fields are pf32bit with the fourth byte as stored. Pixels that run-length
// data leave unset are palette index 0; runs cut at a row end and deltas out
// of the picture follow DecodeDibRle.
void ReadBmp(TStream& stream, TBitmap& bmp);

// Writes `bmp` in its own depth: 14-byte file header, 40-byte information
// header, colour table (indexed formats), bottom-up rows. pf15bit is written
// as plain 16-bit (5-5-5), pf16bit with its three bit-field masks, pf32bit as
// plain 32-bit keeping the fourth byte; so every format reads back as it was
// written. Throws EInvalidGraphic when the file would exceed 4 GB.
void WriteBmp(TStream& stream, const TBitmap& bmp);

}  // namespace velmaro
