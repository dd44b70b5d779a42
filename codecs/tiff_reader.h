// TTIFFGraphic: the first image of a TIFF file.
//
// Layout of a file:
//   header   "II" or "MM", the number 42, the offset of the first IFD
//   IFD      entry count (16 bits), entries of 12 bytes (tag, type, count,
//            value or offset), offset of the next IFD (0 ends the chain)
//   data     strips (StripOffsets/StripByteCounts) or tiles
//            (TileOffsets/TileByteCounts), each compressed on its own;
//            with PlanarConfiguration 2 every sample has strips of its own
// All offsets count from the position at which the picture begins.
//
// The directory is read once into memory, byte-swapped and sorted by tag;
// tags are found by binary search and every value or array is checked
// against the file before it is read. The image is decoded a band of rows at
// a time (one strip, or one row of tiles): each chunk is read, bit-reversed
// for FillOrder 2, decoded, its horizontal differencing undone and, for
// subsampled YCbCr, upsampled; then each row is widened to 8-bit samples
// where its depth needs it, its planes interleaved, and converted by the
// colour manager into the bitmap row.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "codecs/raster_graphic.h"
#include "platform/byte_reader.h"

namespace velmaro {

// The label of the TIFF reader's error texts.
inline constexpr const char* gesTiffLabel = "TIF/TIFF";

// 8-bit RGB (alpha: RGBA) pixels into the bitmap's BGR (BGRA) order: the
// colour manager's true-colour conversion for these settings, as a plain loop.
void SwapRedBlue8(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, bool alpha);
// The same for rows stored with horizontal differencing: each sample is the
// sum of its stored difference and the sample a pixel to its left, undone
// and swapped in one pass (what undoing the predictor on the row and then
// SwapRedBlue8 give).
void UndoPredictorSwapRedBlue8(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, bool alpha);

class TTIFFGraphic : public TRasterGraphic {
public:
    // More than 8 bytes follow, "II" or "MM", the number 42 and a first IFD
    // offset within the bytes that follow. The position is restored.
    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;
    // TIFF output is the TIFF writer's: this writes nothing.
    void SaveToStream(TStream& stream) const override;

    // One directory entry, tag, type and count in machine order; the value
    // field as stored (its values are read in the file's byte order).
    struct TIFDEntry {
        std::uint16_t Tag = 0;
        std::uint16_t Type = 0;
        std::uint32_t Count = 0;
        std::array<std::uint8_t, 4> Value{};
    };
    const std::vector<TIFDEntry>& Entries() const { return entries_; }

private:
    friend struct TiffLoad;
    // The directory's facts beyond Props, as the file gives them.
    struct TDirectory {
        std::uint32_t Width = 0, Height = 0;
        std::uint32_t Bits = 1;          // first BitsPerSample value
        std::uint32_t Samples = 1;
        std::uint32_t Compression = 0;
        std::uint32_t Photometric = 0;
        std::uint32_t SampleFormat = 1;
        std::uint32_t T4Options = 0;
        std::uint32_t FillOrder = 1;
    };

    bool LoadDirectory(std::uint64_t offset);
    // `n` bytes at `offset` from the header, read once the file is known to
    // hold them (else the invalid-format error).
    StreamWindow Window(std::uint64_t offset, std::uint64_t n) const;
    // Numbers in the file's byte order.
    std::uint16_t U16(ByteReader& in) const;
    std::uint32_t U32(ByteReader& in) const;
    void FillProperties();

    const TIFDEntry* Find(std::uint16_t tag) const;
    // Values of an entry as numbers (integer types as they are, rationals as
    // quotients, FLOAT and DOUBLE as they are); empty when the entry's values
    // lie outside the file or its type is unknown.
    // The entry's values as numbers; at most `most` of them are read.
    std::vector<double> Numbers(const TIFDEntry& e, std::uint32_t most = 0xFFFFFFFFu) const;
    std::uint32_t Number(std::uint16_t tag, std::uint32_t fallback) const;
    double Fraction(std::uint16_t tag, double fallback) const;
    // At most the first `most` values (a list longer than the picture needs
    // is not read past what it needs).
    TCardinalArray Array(std::uint16_t tag, std::uint32_t most = 0xFFFFFFFFu) const;
    TByteArray Bytes(std::uint16_t tag) const;
    // The raw bytes of an entry's values (from the value field or the file):
    // at most `most` of them, from value number `first` on.
    bool RawValues(const TIFDEntry& e, std::vector<std::uint8_t>& out, std::uint32_t most = 0xFFFFFFFFu,
                   std::uint32_t first = 0) const;

    TStream* stream_ = nullptr;     // valid during ReadProperties and LoadFromStream
    std::int64_t base_ = 0;         // position of the header
    std::uint64_t fileBytes_ = 0;   // bytes from the header to the end of the stream
    bool bigEndian_ = false;
    std::vector<TIFDEntry> entries_;
    TDirectory dir_;
    std::uint32_t ycbcrPositioning_ = 1;
    std::vector<float> ycbcrCoefficients_;
};

}  // namespace velmaro
