// Windows BMP reading and writing for TBitmap.
#pragma once

namespace velmaro {

class TBitmap;
class TStream;

// Reads a BMP file from the stream's position into `bmp`. Throws
// EInvalidGraphic for a truncated, inconsistent or unsupported file.
void ReadBmp(TStream& stream, TBitmap& bmp);
// Writes `bmp` in its own depth: 14-byte file header, 40-byte information
// header, colour table, bottom-up rows (16-bit 5-6-5 with its bit-field masks).
void WriteBmp(TStream& stream, const TBitmap& bmp);

}  // namespace velmaro
