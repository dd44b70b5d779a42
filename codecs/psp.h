// TPSPGraphic: Paint Shop Pro image files (".psp").
//
// Layout (all numbers little-endian):
//   file header, 36 bytes   "Paint Shop Pro Image File" padded to 32 bytes,
//                           major version (2), minor version (2)
//   blocks                  marker "~BK\0" (4), identifier (2), for major
//                           version 3 an initial-data length (4), total length
//                           (4, counted from the end of the block header)
// The first block holds the general image attributes (width, height,
// resolution, compression, bit depth, greyscale flag, ...; after a 4-byte
// chunk length from version 4 on). Further blocks read: the colour palette
// (2) and the layer bank (3), whose layer sub-blocks (4) carry the layer's
// name and information and then its channel sub-blocks (5): compressed and
// uncompressed length, bitmap type, channel type (0 index or grey, 1 red,
// 2 green, 3 blue) and the channel's bytes, raw, run-length or deflate.
// The picture is the first raster layer; its channels are combined row by
// row. Depths 1, 4 and 8 (indexed or grey) and 24 (red, green, blue planes).
#pragma once

#include <filesystem>

#include "codecs/raster_graphic.h"

namespace velmaro {

class TPSPGraphic : public TRasterGraphic {
public:
    // True when more than 36 bytes follow, the first 25 characters match
    // "Paint Shop Pro Image File" in any case and the major version is at
    // least 3; the position is restored.
    static bool AcceptsStream(TStream& stream);
    static bool AcceptsFile(const std::filesystem::path& name) { return AcceptsFileWith(name, &AcceptsStream); }

    // Reads the file header and the general image attributes; the stream is
    // left at the end of the attributes block.
    bool ReadProperties(TStream& stream, int index) override;
    void LoadFromStream(TStream& stream) override;
};

}  // namespace velmaro
