// TJPEGImage: JPEG reading and writing over libjpeg-turbo.
//
// Decoding is full scale and best quality: accurate integer DCT, fancy
// (smooth) upsampling of subsampled colour, block smoothing of progressive
// files while their first scans are incomplete. libjpeg delivers the rows
// straight into the picture in blue-green-red order. Grey files become 24-bit
// grey; CMYK and YCCK files are converted to RGB (see jpeg.cpp for the
// formula and the Adobe inversion rule).
//
// libjpeg reports a fatal error through a long jump; that jump never leaves
// the small C-style wrappers in jpeg.cpp, and the C++ error is thrown only
// after the wrapper has returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/limits.h"

namespace velmaro {

class TStream;

// The metadata of a JPEG file: its size, and the EXIF, XMP and ICC blocks as
// libjpeg-turbo's marker saving gives them. `exif` and `xmp` are whole APP1
// payloads (with their "Exif\0\0" and XMP name headers); `icc` is the profile
// put together from its APP2 pieces. `iccDamaged`: the file has ICC pieces
// that do not make a profile (missing, repeated or badly numbered ones).
struct TJPEGMarkers {
    int width = 0, height = 0;
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> xmp;
    std::vector<std::uint8_t> icc;
    bool iccDamaged = false;
};

// Reads a JPEG file up to its first scan: the size and the metadata blocks.
// Throws EInvalidGraphic with libjpeg's message for a file that is no JPEG.
TJPEGMarkers ReadJpegMarkers(const std::filesystem::path& path);

class TJPEGImage {
public:
    TJPEGImage();
    ~TJPEGImage();

    // Reads and decodes at once into a 24-bit picture (full scale, best
    // quality, smoothing on). Throws EInvalidGraphic with libjpeg's message.
    // A corrupt-data warning does not stop the decode; see Warnings().
    // The stream is read from its position to its end. The file's bytes are
    // kept as the compressed form, so saving without a change writes them.
    void LoadFromFile(const std::filesystem::path& path);
    void LoadFromStream(TStream& stream);

    int Width() const { return bitmap_.Width(); }
    int Height() const { return bitmap_.Height(); }
    bool Empty() const { return bitmap_.Empty(); }
    // The decoded picture (24 bits, blue-green-red rows).
    const TBitmap& Bitmap() const { return bitmap_; }
    // Warnings libjpeg gave while decoding (corrupt data), in order; at most
    // kMaxWarnings are kept, later ones are dropped.
    const std::vector<std::string>& Warnings() const { return warnings_; }
    static constexpr int kMaxWarnings = 16;  // kMaxJpegWarnings of the libjpeg boundary

    // A lower pixel limit for this object than the program's one (for the
    // fuzz target); pictures above it are refused like those above the
    // program's limit.
    void SetPixelLimit(std::uint64_t pixels) { pixelLimit_ = pixels; }

    // Takes a bitmap to compress (converted to 24 bits on a copy).
    void Assign(const TBitmap& bmp);
    int CompressionQuality() const { return quality_; }
    // 1..100, default 90; values outside are clamped. A change discards the
    // compressed form, so the next save compresses at the new quality.
    void SetCompressionQuality(int q);
    // Metadata written into the next compression: the EXIF and XMP blocks as
    // APP1 markers, the ICC profile over as many APP2 markers as it needs.
    // Blocks too long for one marker are left out. Discards the compressed form.
    void SetMarkers(TJPEGMarkers markers);
    // Compresses the assigned picture (sequential, colour, libjpeg's standard
    // Huffman tables).
    // Throws EGraphicCompression with libjpeg's message.
    void Compress();
    // The compressed form (empty until loaded or compressed).
    const std::vector<unsigned char>& Data() const { return data_; }
    // Writes the compressed data (compressing first when needed).
    void SaveToStream(TStream& stream);
    // Written through a temporary file that replaces the target when complete.
    void SaveToFile(const std::filesystem::path& path);

private:
    void Decode(std::vector<unsigned char> bytes);

    TBitmap bitmap_;
    std::vector<std::string> warnings_;
    std::vector<unsigned char> data_;  // compressed form
    int quality_ = 90;
    TJPEGMarkers markers_;
    std::uint64_t pixelLimit_ = kMaxPicturePixels;
};

// Decodes a JPEG file in strips of rows, top to bottom, with exactly the
// settings, checks and messages of TJPEGImage::LoadFromFile, so the rows are
// the bytes that LoadFromFile would put into its picture; only a strip of the
// picture is held at a time. Open reads the file and the header (the size is
// known from then on); ReadRows gives the next rows; after the last row,
// Finish ends the decode and collects the warnings. Every libjpeg error is
// thrown as LoadFromFile would throw it; after an error, no call but the
// destructor is allowed.
class TJPEGRowReader {
public:
    TJPEGRowReader();
    ~TJPEGRowReader();
    TJPEGRowReader(const TJPEGRowReader&) = delete;
    TJPEGRowReader& operator=(const TJPEGRowReader&) = delete;

    void Open(const std::filesystem::path& path);
    // The same over a whole compressed file in memory (kept until released).
    void Open(std::vector<unsigned char> bytes);
    // A lower pixel limit than the program's one, as TJPEGImage::SetPixelLimit;
    // set before Open.
    void SetPixelLimit(std::uint64_t pixels) { pixelLimit_ = pixels; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Decodes the next `count` rows (at most the rows left) as 24-bit
    // blue-green-red rows `stride` bytes apart from `dst`; returns how many.
    int ReadRows(std::uint8_t* dst, std::size_t stride, int count);
    // Ends the decode once every row was read.
    void Finish();
    // As TJPEGImage::Warnings, valid after Finish.
    const std::vector<std::string>& Warnings() const { return warnings_; }
    // The compressed file the reader decoded, handed over (empty afterwards).
    std::vector<unsigned char> ReleaseData();

private:
    struct State;  // libjpeg's objects (jpeg.cpp)
    std::unique_ptr<State> state_;
    int width_ = 0, height_ = 0;
    std::uint64_t pixelLimit_ = kMaxPicturePixels;
    std::vector<std::string> warnings_;
};

}  // namespace velmaro
