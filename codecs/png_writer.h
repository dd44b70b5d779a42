// TPNGObject: the PNG graphic used for output.
//
// Assigning a bitmap builds the chunk list IHDR, PLTE (below 16 bits per
// pixel), tRNS (transparent sources), IDAT, IEND and captures the pixels;
// saving writes the signature and each chunk in turn, compressing the rows
// into IDAT chunks of 65535 bytes (the last one shorter) on the fly.
//   1, 4, 8 bits    colour type 3, the bitmap's depth, 2^bits palette entries
//   15 to 32 bits   colour type 2 (RGB), depth 8
// Every row is Sub filtered; deflate runs at level 7.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace velmaro {

class TBitmap;
class TStream;

class TPNGObject {
public:
    TPNGObject();
    ~TPNGObject();
    TPNGObject(const TPNGObject&) = delete;
    TPNGObject& operator=(const TPNGObject&) = delete;

    // Takes the bitmap with its transparency flag and colour. The pixels are
    // shared with the bitmap until either side changes them. An empty bitmap
    // leaves the object without an image.
    void Assign(const TBitmap& bitmap);
    // Copies another object chunk by chunk, with its settings.
    void Assign(const TPNGObject& other);
    // True when the object holds no image (never assigned, or assigned an
    // empty bitmap); saving it is refused with EPngError.
    bool Empty() const;

    // Embeds an ICC profile (an iCCP chunk after the header) into the image
    // assigned last; nothing for an empty object or profile.
    void SetIccProfile(const std::vector<std::uint8_t>& profile);

    void SaveToStream(TStream& stream) const;
    // Written through a temporary file that replaces the target when complete.
    void SaveToFile(const std::filesystem::path& path) const;

    // Deflate level (7) and the size of every IDAT chunk but the last (65535).
    static constexpr int kDeflateLevel = 7;
    static constexpr unsigned kMaxIdatSize = 65535;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmaro
