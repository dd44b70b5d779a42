// libFuzzer target for the TGA reader and writer: LoadFromStream on the input
// held in a memory stream. Pictures over a megapixel are skipped after
// reading their header. The last input byte picks extra work: bit 0 writes
// the picture as TGA (compressed, or raw with bit 1) and reads it again,
// which must give the same format, row bytes and palette.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/tga.h"
#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

using namespace velmaro;
using velmaro::fuzz::Checksum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    TTargaGraphic tga;
    try {
        TMemoryStream probe(data, size);
        tga.ReadProperties(probe, 0);
        if (static_cast<std::uint64_t>(tga.Props.PixelWidth) * static_cast<std::uint64_t>(tga.Props.PixelHeight) > 1'000'000)
            return 0;
        TMemoryStream in(data, size);
        tga.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(tga);
    if ((options & 1) && !tga.Empty()) {
        TMemoryStream out;
        tga.WriteTarga(out, !(options & 2));
        out.SetPosition(0);
        TTargaGraphic again;
        again.LoadFromStream(out);  // a file we wrote must read back
        // Same format, same row bytes, the palette kept as its first entries.
        if (again.PixelFormat() != tga.PixelFormat() || Checksum(again) != Checksum(tga)) std::abort();
        const TPalette& before = tga.Palette();
        const TPalette& after = again.Palette();
        if (IsIndexed(tga.PixelFormat()) &&
            (after.size() < before.size() || !std::equal(before.begin(), before.end(), after.begin())))
            std::abort();
    }
    (void)sink;
    return 0;
}
