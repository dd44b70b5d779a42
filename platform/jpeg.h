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
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/limits.h"

namespace velmaro {

class TStream;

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
    static constexpr int kMaxWarnings = 16;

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
    // Compresses the assigned picture (sequential, colour, optimised Huffman).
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
    std::uint64_t pixelLimit_ = kMaxPicturePixels;
};

}  // namespace velmaro
