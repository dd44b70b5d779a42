// TJPEGImage: JPEG reading and writing over libjpeg-turbo.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bitmap.h"

namespace velmaro {

class TStream;

class TJPEGImage {
public:
    TJPEGImage();
    ~TJPEGImage();

    // Reads and decodes at once into a 24-bit picture (full scale, best
    // quality, smoothing on). Throws EInvalidGraphic with libjpeg's message.
    // A corrupt-data warning does not stop the decode; see Warnings().
    void LoadFromFile(const std::filesystem::path& path);
    void LoadFromStream(TStream& stream);

    int Width() const { return bitmap_.Width(); }
    int Height() const { return bitmap_.Height(); }
    bool Empty() const { return bitmap_.Empty(); }
    // The decoded picture (24 bits, blue-green-red rows).
    const TBitmap& Bitmap() const { return bitmap_; }
    // Warnings libjpeg gave while decoding (corrupt data), in order.
    const std::vector<std::string>& Warnings() const { return warnings_; }

    // Takes a bitmap to compress (converted to 24 bits on a copy).
    void Assign(const TBitmap& bmp);
    int CompressionQuality() const { return quality_; }
    void SetCompressionQuality(int q);  // 1..100, default 90
    // Compresses the assigned picture (sequential, colour, optimised Huffman).
    void Compress();
    // Writes the compressed data (compressing first when needed).
    void SaveToStream(TStream& stream);
    // Written through a temporary file that replaces the target when complete.
    void SaveToFile(const std::filesystem::path& path);

private:
    TBitmap bitmap_;
    std::vector<std::string> warnings_;
    std::vector<unsigned char> data_;  // compressed form
    int quality_ = 90;
};

}  // namespace velmaro
