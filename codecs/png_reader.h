// TPNGGraphic: the reader of Portable Network Graphics files.
//
// A file is the 8-byte signature 89 50 4E 47 0D 0A 1A 0A and a run of chunks:
//   length (32-bit big-endian) | type (4 letters) | data | CRC-32 of type and data
// IHDR (13 bytes: width, height, bit depth, colour type, compression, filter
// and interlace method) comes first; PLTE, gAMA, bKGD and tRNS are
// interpreted, the IDAT run holds one zlib stream of filtered rows (each row a
// filter byte and the row's bytes), IEND ends the file. Every other chunk is
// skipped unread, or refused when it is critical (bit 5 of its first type
// letter clear). Type letters are compared without regard to case.
//
// Output formats by colour type:
//   0 grey 1/2/4/8/16       1-, 4- or 8-bit bitmap with a grey palette (2 -> 4 bits, 16 -> 8)
//   2 RGB 8/16              24 bits
//   3 indexed 1/2/4/8       1-, 4- or 8-bit bitmap with the file's palette (2 -> 4 bits)
//   4 grey + alpha 8/16     8-bit grey, the alpha dropped
//   6 RGB + alpha 8/16      32 bits, the alpha in the fourth byte
// 16-bit samples are reduced to 8 bits by v x 255 / 65535 (truncating). A file
// gamma goes through the converter's gamma table (screen gamma 2.2), so a
// file of gamma 1/2.2 keeps its values and any other gamma changes them.
//
// Image data that end before the last row (the IDAT run is over while rows
// are missing) still load: the rows decoded stand, the rest come from the row
// buffers as they are, and a warning says the picture is incomplete. A file
// without image data loads as an empty bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/raster_graphic.h"

namespace velmaro {

class TLZ77Decoder;

// Error texts of the PNG reader (raised as EInvalidGraphic, "%s" is "PNG").
inline constexpr const char* gesCRCError = "Cannot load image. CRC error found in %s file.";
inline constexpr const char* gesInvalidPalette = "Cannot load image. Palette in %s file is invalid.";
inline constexpr const char* gesUnknownCriticalChunk = "Cannot load PNG image. Unexpected but critical chunk detected.";
inline constexpr const char* gesCompression = "Cannot load image. Compression error found in %s file.";
inline constexpr const char* gesExtraCompressedData = "Cannot load image. Extra compressed data found in %s file.";
// Warning of a picture whose image data end before its last row.
inline constexpr const char* gesPNGDataEndEarly =
    "The image data of the PNG file end before the last row: the picture is incomplete.";

class TPNGGraphic : public TRasterGraphic {
public:
    TPNGGraphic();
    ~TPNGGraphic() override;

    // True when more than 8 bytes remain and the next 8 are the signature; the
    // position is restored.
    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // Signature, IHDR (CRC checked) and the file gamma; false when the stream
    // is not a PNG with a usable IHDR.
    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;

    // What the last load found (for callers and tests).
    TColor BackgroundColor() const { return backgroundColor_; }
    // True when the last load ran out of image data before the last row.
    bool DataEndedEarly() const { return dataEndedEarly_; }

    // The raw IHDR fields.
    struct THeader {
        std::uint32_t width = 0, height = 0;
        std::uint8_t bitDepth = 0, colorType = 0, compression = 0, filter = 0, interlace = 0;
    };

private:
    struct TChunkHeader {
        std::uint32_t length = 0;
        std::array<std::uint8_t, 4> type{};
    };

    void ReadChunkHeader(TStream& stream);
    // Reads the data of the current chunk into the chunk buffer and checks its CRC.
    void ReadChunkData(TStream& stream);
    // Moves past the data and CRC of the current chunk without reading them.
    void SkipChunkData(TStream& stream);
    bool ChunkIs(const char* name) const;
    bool ChunkIsCritical() const { return (header_.type[0] & 0x20) == 0; }
    std::span<const std::uint8_t> ChunkData() const { return {chunkBuffer_.data(), chunkBuffer_.size()}; }

    // Configures the converter and the bitmap's pixel format for the colour
    // type (and the grey palette); returns the pixel distance.
    std::uint32_t SetupColorManager();
    void ApplyBackground(std::span<const std::uint8_t> data);
    // The colour a pixel of the tRNS sample values becomes, or none.
    std::optional<TColor> TransparentColorFor(std::span<const std::uint8_t> data);

    void LoadIDAT(TStream& stream);
    // Fills `row` (n bytes) from the image data; false when the IDAT run is
    // over before the row was complete.
    bool ReadRow(TStream& stream, std::uint8_t* row, std::size_t n);

    THeader ihdr_;
    std::unique_ptr<TLZ77Decoder> decoder_;
    std::uint32_t idatSize_ = 0;             // bytes of the IDAT chunk being consumed
    std::vector<std::uint8_t> chunkBuffer_;  // data of the chunk read last
    std::size_t idatCursor_ = 0;             // next unconsumed byte of chunkBuffer_
    TChunkHeader header_;                    // header of the chunk read last
    std::uint32_t crc_ = 0;                  // CRC-32 of the current chunk's type (and data)
    std::uint32_t pixelDistance_ = 1;        // bytes per complete pixel for the row filters
    std::optional<TPalette> palette_;        // from PLTE or the grey ramp
    std::vector<std::uint8_t> trns_;         // tRNS data of a grey or true-colour image
    bool haveTrns_ = false;
    TColor transparentColor_ = clNone;
    TColor backgroundColor_ = clWhite;
    bool converterReady_ = false;            // the converter was set up for this file
    bool dataEndedEarly_ = false;
};

// The five row filters of the standard, undone in place on `row` (the row's
// bytes after its filter byte) against `prior` (the reconstructed row above,
// zeros for the first row of an image or pass); `distance` is the byte
// offset of the left neighbour. A filter type above 4 leaves the row as it is.
void UndoPNGFilter(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                   std::size_t distance);

}  // namespace velmaro
