// The TIFF writer: baseline little-endian TIFF, one uncompressed strip.
//
// One of three fixed layouts, chosen by the bitmap's depth:
//   bilevel (1 bit)      header, rows, XResolution, YResolution, Software, IFD (14 entries)
//   palette (4, 8 bits)  header, colour map, XResolution, YResolution, Software, rows, IFD (15)
//   RGB (15 to 32 bits)  header, XResolution, YResolution, BitsPerSample, Software, rows, IFD (15)
// The IFD follows the last piece of data directly, even at an odd offset; the
// header's IFD offset is written as 8 first and patched when the IFD is known.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velmaro {

class TBitmap;
class TStream;

// Writes through a temporary file that replaces the target when complete.
// A bitmap without an image, or one too large for a TIFF file, is refused
// with EInvalidGraphic before any file is created; a failed write leaves an
// earlier file of that name as it was.
void WriteTiffFile(const std::filesystem::path& fileName, const TBitmap& bitmap);
// Writes the whole file to a stream positioned at its start; the caller's
// bitmap is not changed. The stream is left positioned at the file's end.
void WriteTiffStream(TStream& stream, const TBitmap& bitmap);

// The writer's files use 32-bit offsets, so none may be longer than this.
inline constexpr std::uint64_t kTiffMaxFileSize = std::uint64_t{1} << 32;

// Length of the file the writer produces for a picture of this size and
// depth (1, 4, 8, 15, 16, 24 or 32 bits; 15 and 16 bits are written as 24).
// Exact for any size: the writer refuses pictures for which it exceeds
// kTiffMaxFileSize. Returns 0 for other depths.
std::uint64_t TiffFileSize(std::uint64_t width, std::uint64_t height, int bitsPerPixel);

}  // namespace velmaro
