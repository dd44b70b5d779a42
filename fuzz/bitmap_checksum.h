// Shared by the fuzz targets that decode into a bitmap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bitmap.h"

namespace velmaro::fuzz {

// Touches every pixel byte, so sanitizers see any that were never written.
inline unsigned Checksum(const TBitmap& b) {
    unsigned sum = 0;
    const std::size_t used = (static_cast<std::size_t>(b.Width()) * StorageBits(b.PixelFormat()) + 7) / 8;
    for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* row = b.ScanLineRead(y);
        for (std::size_t i = 0; i < used; ++i) sum = sum * 31 + row[i];
    }
    return sum;
}

// The same over the pixels and then the palette, for comparing two loads of
// one input (a palette written back may gain entries, so the write-back
// checks compare pixels and palettes apart).
inline unsigned ChecksumWithPalette(const TBitmap& b) {
    unsigned sum = Checksum(b);
    for (const auto& e : b.Palette()) sum = sum * 31 + e.r + e.g + e.b;
    return sum;
}

}  // namespace velmaro::fuzz
