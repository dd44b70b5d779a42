// libFuzzer target for the PNG reader: LoadFromStream on the input held in a
// memory stream. Pictures over a megapixel are skipped after reading their
// header. The last input byte picks extra work: bit 0 sets every chunk's CRC
// right before loading (so the mutations reach the chunk round and the image
// data instead of stopping at the checksum), bit 1 converts pictures of up to
// 64 K pixels to 24 bits.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/png_reader.h"
#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

using namespace velmaro;
using velmaro::fuzz::Checksum;

namespace {


std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Rewrites the CRC of every whole chunk after the signature.
void FixCrcs(std::vector<std::uint8_t>& d) {
    std::size_t p = 8;
    while (p + 12 <= d.size()) {
        const std::uint64_t len = Be32(&d[p]);
        if (len > d.size() - p - 12) break;
        const auto n = static_cast<std::size_t>(len);
        const auto crc = static_cast<std::uint32_t>(crc32(0, &d[p + 4], static_cast<uInt>(n + 4)));
        for (int i = 0; i < 4; ++i) d[p + 8 + n + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        p += 12 + n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (options & 1) FixCrcs(bytes);
    try {
        TMemoryStream probe(bytes.data(), bytes.size());
        TPNGGraphic header;
        if (!header.ReadProperties(probe, 0)) return 0;
        if (static_cast<std::uint64_t>(header.Props.PixelWidth) * static_cast<std::uint64_t>(header.Props.PixelHeight) >
            1'000'000)
            return 0;
    } catch (const Exception&) {
        return 0;
    }
    TPNGGraphic png;
    try {
        TMemoryStream in(bytes.data(), bytes.size());
        png.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(png);
    if ((options & 2) && static_cast<std::int64_t>(png.Width()) * png.Height() <= 65536)
        sink = sink + Checksum(png.CopyAtDepth(24));
    (void)sink;
    return 0;
}
