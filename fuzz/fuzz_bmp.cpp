// libFuzzer target for the BMP reader: LoadFromStream on the input held in a
// memory stream. Pictures over a megapixel are skipped after reading their
// headers, so run-length files cannot make each run allocate a gigapixel.
// The last input byte picks extra work: bit 0 writes the picture back and
// reads it again (it must give the same pixels), bit 1 converts pictures of
// up to 64 K pixels to 8 bits (a nearest-colour search per new colour).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/bmp.h"
#include "platform/errors.h"
#include "platform/stream.h"

using namespace velmaro;
using velmaro::fuzz::Checksum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned options = size > 0 ? data[size - 1] : 0;
    try {
        TMemoryStream probe(data, size);
        const TBmpInfo info = ReadBmpInfo(probe);
        if (static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height) > 1'000'000) return 0;
    } catch (const Exception&) {
        return 0;
    }
    TBitmap bmp;
    try {
        TMemoryStream in(data, size);
        bmp.LoadFromStream(in);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(bmp);
    if (options & 1) {
        TMemoryStream out;
        bmp.SaveToStream(out);
        out.SetPosition(0);
        TBitmap again;
        again.LoadFromStream(out);  // a file we wrote must read back
        if (again.PixelFormat() != bmp.PixelFormat() || Checksum(again) != Checksum(bmp)) std::abort();
    }
    if ((options & 2) && static_cast<std::int64_t>(bmp.Width()) * bmp.Height() <= 65536) sink = sink + Checksum(bmp.CopyAtDepth(8));
    (void)sink;
    return 0;
}
