// TPCXGraphic: ZSoft PCX files (and Word screen captures) read into a bitmap.
//
// Layout: a 128-byte header (multi-byte fields little-endian), the pixel
// data, and for 8-bit pictures often a 769-byte palette block at the end
// (the byte 12, then 256 red-green-blue entries).
//    0 manufacturer (10 PCX, 205 screen capture)   1 version
//    2 encoding (1 run-length)   3 bits per pixel in each plane
//    4 window: x min, y min, x max, y max   12, 14 resolution
//   16 16-entry colour table (red, green, blue)   65 planes
//   66 bytes per line of one plane   68 palette information (2 grey)
// Each row stores its planes one after another, each `bytes per line` long.
// Run-length data (a byte with both top bits set counts the next byte) run
// on across rows and planes.
//
// Layouts read: 1, 2, 4 or 8 bits in one plane; 1 bit in three or four planes
// (3 and 4-bit indices, assembled into a 4-bit bitmap); 8 bits in three
// planes (red, green, blue) or four (with alpha).
#pragma once

#include <cstdint>
#include <filesystem>

#include "codecs/raster_graphic.h"

namespace velmaro {

// The header fields as stored.
struct TPCXHeader {
    std::uint8_t Manufacturer = 0;
    std::uint8_t Version = 0;
    std::uint8_t Encoding = 0;
    std::uint8_t BitsPerPixel = 0;
    std::uint16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0;
    std::uint16_t HRes = 0, VRes = 0;
    std::uint8_t ColorTable[48] = {};
    std::uint8_t Planes = 0;
    std::uint16_t BytesPerLine = 0;
    std::uint16_t PaletteInfo = 0;
};

class TPCXGraphic : public TRasterGraphic {
public:
    static constexpr std::size_t kHeaderSize = 128;
    static constexpr std::size_t kPaletteBlockSize = 769;

    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // Reads the 128-byte header; false unless it starts with 10 or 205.
    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;

    const TPCXHeader& Header() const { return header_; }

    // The 16 colours PCX files without palette information assume.
    static TPalette StandardPalette();

private:
    TPCXHeader header_;
};

}  // namespace velmaro
