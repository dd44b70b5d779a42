// TPSDGraphic: the merged (composite) image of a Photoshop document (".psd",
// ".pdd").
//
// Layout (all numbers big-endian):
//   header, 26 bytes    "8BPS", version 1 (2), reserved (6), channels (2),
//                       height (4), width (4), depth in bits (2), colour mode (2)
//   colour mode data    length (4) + bytes; indexed documents: the red, green
//                       and blue tables of 256 entries one after the other
//   image resources     length (4) + bytes (skipped)
//   layers and masks    length (4) + bytes (skipped)
//   image data          compression (2): 0 raw, 1 PackBits; with PackBits a
//                       table of height x channels 16-bit row byte counts;
//                       then the channels one after the other, each height
//                       rows of width samples
//
// Colour modes read: bitmap (1 bit, 0 is white), greyscale and duotone (8 and
// 16 bits), indexed (8 bits), RGB and multichannel (the fourth channel is
// alpha), CMYK (stored inverted) and Lab, 8 and 16 bits. Channels beyond
// those a mode uses are present in the file but not used. Zip-compressed
// image data and large-document (version 2) files are refused.
#pragma once

#include <filesystem>

#include "codecs/raster_graphic.h"

namespace velmaro {

class TPSDGraphic : public TRasterGraphic {
public:
    // True when more than 26 bytes follow, the signature reads "8BPS" in any
    // case and the version is 1; the position is restored.
    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // False unless the header starts with "8BPS" and has version 1; reads up
    // to the compression word of the image data.
    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;
};

}  // namespace velmaro
