// The header facts every raster reader fills from a file, and the kinds of
// colour scheme and compression they are expressed in.
#pragma once

#include <cstdint>
#include <vector>

namespace velmaro {

// Colour scheme of stored pixels. The name gives the order of the samples in
// memory: SchemeRGB stores red first, SchemeBGR blue first (the order of the
// bitmap's 24- and 32-bit rows).
enum ColorSchemeKind : std::uint8_t {
    SchemeNone = 0,
    SchemeIndexed = 1,
    SchemeGrey = 2,
    SchemeGreyAlpha = 3,
    SchemeRGB = 4,
    SchemeRGBA = 5,
    SchemeBGR = 6,
    SchemeBGRA = 7,
    SchemeCMY = 8,
    SchemeCMYK = 9,
    SchemeCIELab = 10,
    SchemeYCbCr = 11,
    SchemePhotoYCC = 12,
};

// Compression of the pixel data. The TIFF Compression tag value each one is
// read from is given in brackets.
enum CompressionKind : std::uint8_t {
    PackUnset = 0,        // any value not listed
    PackNone = 1,         // (1)
    PackRLE = 2,          // run-length schemes of TGA, PCX and PSP
    PackPackBits = 3,     // (32773)
    PackLZW = 4,          // (5)
    PackFax3 = 5,         // (3)
    PackFaxMH = 6,        // (2)
    PackFax4 = 7,         // (4)
    PackFaxRLEW = 8,      // (32771)
    PackDeflate = 9,      // (8 and 32946)
    PackJPEG = 10,        // (7)
    PackOldJPEG = 11,     // (6)
    PackThunderscan = 12, // (32809)
    PackNeXT = 13,        // (32766)
    PackIT8CTPad = 14,    // (32895)
    PackIT8LW = 15,       // (32896)
    PackIT8MP = 16,       // (32897)
    PackIT8BL = 17,       // (32898)
    PackPixarFilm = 18,   // (32908)
    PackPixarLog = 19,    // (32909)
    PackKodakDCS = 20,    // (32947)
    PackJBIG = 21,        // (34661)
};

// Bits of TImageProperties::FlagSet.
inline constexpr std::uint8_t FlagTiled = 0x01;      // TIFF tiles present
inline constexpr std::uint8_t FlagBigEndian = 0x02;  // Motorola byte order: 16-bit samples need swapping
inline constexpr std::uint8_t FlagMinIsWhite = 0x04; // grey value 0 is white
inline constexpr std::uint8_t FlagLsbFirst = 0x08;   // bits of a byte stored least significant first

using TCardinalArray = std::vector<std::uint32_t>;
using TByteArray = std::vector<std::uint8_t>;

// Properties of the image whose header a reader read last. A plain value:
// copying it copies the arrays too.
struct TImageProperties {
    std::uint32_t FormatVersion = 0;   // TIFF: 42; PSP: major version
    std::uint8_t FlagSet = 0;          // Flag* bits above
    std::int32_t PixelWidth = 0;
    std::int32_t PixelHeight = 0;
    ColorSchemeKind Scheme = SchemeNone;
    std::uint8_t SampleBits = 0;       // bits per sample
    std::uint8_t SampleCount = 0;      // samples per pixel
    std::uint8_t PixelBits = 0;        // SampleBits x SampleCount
    CompressionKind Packing = PackUnset;
    float Gamma = 1.0f;                // 1.0 when the file gives none
    float DpiX = 0.0f, DpiY = 0.0f;
    bool IsInterlaced = false;         // PNG
    bool AlphaPresent = false;
    std::uint32_t FirstDirectory = 0;  // TIFF: offset of the first IFD
    std::uint32_t PlaneLayout = 0;     // TIFF PlanarConfiguration (0 when absent)
    std::uint32_t RowCursor = 0;       // rows delivered so far during a load
    std::uint32_t TileW = 0, TileH = 0;
    std::uint32_t LineBytes = 0;       // bytes of one stored row
    TCardinalArray StripRows;          // TIFF RowsPerStrip values
    TByteArray ChromaSubsampling;      // TIFF YCbCr subsampling: horizontal, vertical
    TByteArray JpegTableData;          // TIFF JPEGTables contents
    std::uint32_t JpegOutputMode = 0;
    std::uint32_t JpegTableMode = 0;
    std::uint32_t StripIndex = 0, StripTotal = 0;
    std::uint32_t PredictorKind = 0;   // TIFF Predictor (0 when absent)
    bool IsOverview = false;           // Photo-CD only
    std::uint8_t RotationCode = 0;     // Photo-CD only
    std::int16_t ImageTotal = 0;       // Photo-CD only
    bool HasLocalTable = false;
    bool RowsBottomUp = false;         // Alias/Wavefront only
    std::uint8_t ChannelCount = 0;     // channels stored (PSD; may exceed SampleCount)
    std::uint8_t RowFilterMethod = 0;  // PNG filter method
};

}  // namespace velmaro
