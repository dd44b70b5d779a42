// TTargaGraphic: Truevision TGA files, read into a bitmap and written as
// run-length compressed files.
//
// Layout: an 18-byte header (all fields little-endian), the image ID, the
// colour map, the pixel data.
//    0 ID length   1 colour-map type (0 none, 1 present)
//    2 image type (1 colour-mapped, 2 true colour, 3 grey; 9, 10, 11 the same
//      run-length encoded)
//    3 first colour-map entry   5 colour-map length   7 entry size in bits
//    8 x origin   10 y origin   12 width   14 height   16 pixel depth
//   17 descriptor: bit 5 first stored row is the top row, bit 4 rows stored
//      right to left, bits 0-3 attribute (alpha) bits
// True-colour pixels are stored blue, green, red (alpha), the bitmap's own
// order, so rows go into the bitmap unchanged: 8-bit indices, 16-bit words
// (x, 5-bit red, green, blue) as 15-bit pixels, 24 and 32-bit pixels with the
// fourth byte kept. Grey pixels of 16 bits are grey plus alpha; they load as
// 8-bit grey.
#pragma once

#include <cstdint>
#include <filesystem>

#include "codecs/raster_graphic.h"

namespace velmaro {

// The 18 header bytes as stored.
struct TTargaHeader {
    std::uint8_t IdLength = 0;
    std::uint8_t ColorMapType = 0;
    std::uint8_t ImageType = 0;
    std::uint16_t ColorMapFirst = 0;
    std::uint16_t ColorMapLength = 0;
    std::uint8_t ColorMapEntrySize = 0;
    std::uint16_t XOrigin = 0, YOrigin = 0;
    std::uint16_t Width = 0, Height = 0;
    std::uint8_t PixelDepth = 0;
    std::uint8_t Descriptor = 0;
};

// Texts of the writer's refusals (EInvalidGraphic).
inline constexpr const char* gesTargaEmpty = "Cannot save an empty image as a TGA file.";
inline constexpr const char* gesTargaTooLarge =
    "Cannot save the image as a TGA file: its width and height must be at most 65535 pixels.";

class TTargaGraphic : public TRasterGraphic {
public:
    static constexpr std::size_t kHeaderSize = 18;

    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // Reads the 18-byte header; answers true (a short header raises the
    // stream's read error).
    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;

    // Writes the bitmap as a run-length compressed TGA file.
    void SaveToStream(TStream& stream) const override;
    // The same with the choice of compression (uncompressed rows otherwise).
    void WriteTarga(TStream& stream, bool compressed) const;

    const TTargaHeader& Header() const { return header_; }

private:
    TTargaHeader header_;
};

}  // namespace velmaro
