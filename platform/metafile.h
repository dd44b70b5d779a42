// TMetafile: Windows metafiles (WMF, with or without the placeable header),
// played onto a bitmap.
//
// Loading reads the whole file and checks every record before anything is
// drawn: each record must advance, stay inside the file and be large enough
// for its parameters, and the file must end with its end record. Playing
// draws the records onto a picture of the metafile's size on a white
// background, through the registered metafile player (QPainter, in a
// library of its own: platform/metafile_player.h); loading needs no Qt.
//
// Size: with the placeable header, its bounding box converted from its units
// per inch to the resolution (96 pixels per inch unless set otherwise);
// without it, the first window extent the metafile sets, one logical unit to
// one pixel.
//
// Text is drawn only while a QGuiApplication exists (fonts need one); without
// it the text records are skipped and one warning goes to the warning
// channel (platform/warnings.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmaro {

class TBitmap;
class TStream;

class TMetafile {
public:
    static constexpr int kDefaultPixelsPerInch = 96;

    // Reads and checks the whole metafile. Throws EInvalidGraphic for a
    // malformed file; the metafile is then empty.
    void LoadFromFile(const std::filesystem::path& path);
    void LoadFromStream(TStream& stream);

    // Size in pixels (at 96 pixels per inch unless SetPixelsPerInch says
    // otherwise).
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }

    // Resolution used to turn a placeable header's bounding box into pixels;
    // takes effect at the next load. Values below 1 are taken as 1.
    void SetPixelsPerInch(int ppi) { pixelsPerInch_ = ppi < 1 ? 1 : ppi; }
    int PixelsPerInch() const { return pixelsPerInch_; }
    // True when the loaded file had the 22-byte placeable header.
    bool Placeable() const { return placeable_; }

    // Plays the records onto `target`, which becomes a 24-bit bitmap of the
    // metafile's size on a white background. Throws Exception when no
    // player is registered (saying why), EOutOfResources when the picture
    // cannot be had, ECancelled when the run was asked to stop.
    void Play(TBitmap& target) const;

private:
    std::vector<std::uint8_t> data_;
    int width_ = 0;
    int height_ = 0;
    int pixelsPerInch_ = kDefaultPixelsPerInch;
    bool placeable_ = false;
    // Byte offset of the first record after the metafile header.
    std::size_t firstRecord_ = 0;
    // Number of slots of the object table the header declares.
    int objectSlots_ = 0;
    // The logical rectangle that fills the picture at the start of playback.
    int frameLeft_ = 0, frameTop_ = 0, frameWidth_ = 0, frameHeight_ = 0;
};

}  // namespace velmaro
