// The TIFF writer: baseline little-endian TIFF, one uncompressed strip.
#pragma once

#include <filesystem>

namespace velmaro {

class TBitmap;
class TStream;

// Writes through a temporary file that replaces the target when complete.
void WriteTiffFile(const std::filesystem::path& fileName, const TBitmap& bitmap);
// Writes the whole file to a stream positioned at its start; the caller's
// bitmap is not changed.
void WriteTiffStream(TStream& stream, const TBitmap& bitmap);

}  // namespace velmaro
