// libFuzzer target for the PCX reader: LoadFromStream on the input held in a
// memory stream, warnings collected and dropped. Pictures over a megapixel
// are skipped after reading their header. Bit 0 of the last input byte
// also converts pictures of up to 64 K pixels to 24 bits (every palette
// index looked up).
#include <cstddef>
#include <cstdint>

#include "codecs/pcx.h"
#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"

using namespace velmaro;
using velmaro::fuzz::Checksum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    ScopedWarningSink quiet([](const std::string&) {});
    TPCXGraphic pcx;
    try {
        TMemoryStream probe(data, size);
        pcx.ReadProperties(probe, 0);
        const std::int64_t w = pcx.Props.PixelWidth, h = pcx.Props.PixelHeight;
        if (w > 0 && h > 0 && w * h > 1'000'000) return 0;
        TMemoryStream in(data, size);
        pcx.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(pcx);
    if ((options & 1) && static_cast<std::int64_t>(pcx.Width()) * pcx.Height() <= 65536)
        sink = sink + Checksum(pcx.CopyAtDepth(24));
    (void)sink;
    return 0;
}
