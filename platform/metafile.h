// TMetafile: Windows metafiles (WMF, with or without the placeable header),
// played onto a bitmap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmaro {

class TBitmap;
class TStream;

class TMetafile {
public:
    // Reads and checks the whole metafile. Throws EInvalidGraphic for a
    // malformed file.
    void LoadFromFile(const std::filesystem::path& path);
    void LoadFromStream(TStream& stream);

    // Size in pixels at 96 pixels per inch.
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }

    // Plays the records onto `target`, which becomes a 24-bit bitmap of the
    // metafile's size on a white background.
    void Play(TBitmap& target) const;

private:
    std::vector<std::uint8_t> data_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace velmaro
