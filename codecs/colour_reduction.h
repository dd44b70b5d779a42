// Colour reduction for GIF output: a picture of any pixel format becomes an
// 8-bit indexed picture with a palette of 256 entries.
//
// The method is a frequency histogram of the picture's colours, scanned in
// storage order (bottom row first, left to right), of at most 2049 colours
// in a fixed hash table of 5191 slots. While the picture has more distinct
// colours than that, one bit of one channel is dropped (blue, red, green,
// blue, ...) and the picture is scanned again. The 256 most frequent colours
// form the palette (ties: the colour met first); unused entries are grey
// 128; every other colour takes its nearest palette entry. The palette's
// colours are the masked values themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bitmap.h"

namespace velmaro {

// An indexed picture in the stored form of a bitmap file: rows bottom row
// first, each padded to a multiple of 4 bytes.
struct TIndexedImage {
    int Width = 0, Height = 0;
    int Bits = 8;                    // 1, 4 or 8
    TPalette Palette;                // 2^Bits entries
    std::size_t Stride = 0;          // bytes of one row
    std::vector<std::uint8_t> Rows;  // Height rows of Stride bytes
};

enum class TReductionMethod { rmHistogram };
inline constexpr TReductionMethod DefaultReductionMethod = TReductionMethod::rmHistogram;

// Texts of the reduction's failures: an empty bitmap, and a picture whose
// 24-bit copy cannot be made.
inline constexpr const char* gesBitmapNotValid = "Bitmap image is not valid";
inline constexpr const char* gesNotImplemented = "Function not yet implemented";

// Reduces `bitmap` to 8 bits per pixel (the only depth asked for). The 8-bit
// rows are written over the picture's 24-bit copy as they are made, so no
// second picture-sized buffer is needed. Throws EInvalidGraphic for an empty
// bitmap.
TIndexedImage ReduceToPalette(const TBitmap& bitmap, int bits = 8,
                              TReductionMethod method = DefaultReductionMethod);

// The histogram's limits.
inline constexpr std::size_t kHistogramEntries = 2049;
inline constexpr std::size_t kHistogramSlots = 5191;

}  // namespace velmaro
