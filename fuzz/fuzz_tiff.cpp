// libFuzzer target for the TIFF reader: LoadFromStream on the input held in
// a memory stream. Pictures over a megapixel are skipped after reading their
// directory, so a forged size cannot make each run allocate a gigapixel. The
// last input byte picks extra work: bits 0-1 ask ReadProperties for image
// 1 to 3 as well (following the directory chain, loops included).
#include <cstddef>
#include <cstdint>

#include "codecs/tiff_reader.h"
#include "fuzz/bitmap_checksum.h"
#include "platform/errors.h"
#include "platform/stream.h"

using namespace velmaro;

using velmaro::fuzz::Checksum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    try {
        TTIFFGraphic probe;
        TMemoryStream in(data, size);
        if (!probe.ReadProperties(in, 0)) return 0;
        const auto& p = probe.Props;
        if (static_cast<std::uint64_t>(p.PixelWidth) * static_cast<std::uint64_t>(p.PixelHeight) > 1'000'000) return 0;
        if (static_cast<std::uint64_t>(p.TileW) * p.TileH > 1'000'000) return 0;
        for (int index = 1; index <= static_cast<int>(options & 3); ++index) {
            in.SetPosition(0);
            if (!probe.ReadProperties(in, index)) break;
        }
    } catch (const Exception&) {
        return 0;
    }
    TTIFFGraphic tiff;
    try {
        TMemoryStream in(data, size);
        tiff.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(tiff);
    (void)sink;
    return 0;
}
