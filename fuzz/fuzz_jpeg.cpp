// Fuzz target for TJPEGImage: decode any bytes; for small pictures, encode
// the result again and decode that. The last input byte picks the options
// (bit 0: re-encode, the rest: the quality). Pictures above a quarter of a
// megapixel are refused through the object's own limit, to keep runs fast.
#include <cstddef>
#include <cstdint>

#include "fuzz/bitmap_checksum.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/stream.h"

using velmaro::fuzz::Checksum;

namespace {

constexpr std::uint64_t kPixelLimit = 1u << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t options = size > 0 ? data[size - 1] : 0;
    velmaro::TJPEGImage jpg;
    jpg.SetPixelLimit(kPixelLimit);
    try {
        velmaro::TMemoryStream in(data, size);
        jpg.LoadFromStream(in);
    } catch (const velmaro::Exception&) {
        return 0;  // refused cleanly
    }
    const velmaro::TBitmap& bmp = jpg.Bitmap();
    if (bmp.Empty() || bmp.PixelFormat() != velmaro::TPixelFormat::pf24bit) __builtin_trap();
    if (jpg.Warnings().size() > static_cast<std::size_t>(velmaro::TJPEGImage::kMaxWarnings)) __builtin_trap();
    volatile unsigned sink = Checksum(bmp);
    (void)sink;

    if ((options & 1) && static_cast<std::uint64_t>(bmp.Width()) * bmp.Height() <= 65536) {
        velmaro::TJPEGImage out;
        out.Assign(bmp);
        out.SetCompressionQuality(1 + (options >> 1) % 100);
        velmaro::TMemoryStream encoded;
        out.SaveToStream(encoded);
        encoded.SetPosition(0);
        velmaro::TJPEGImage again;
        again.LoadFromStream(encoded);  // our own output must decode cleanly
        if (again.Width() != bmp.Width() || again.Height() != bmp.Height() || !again.Warnings().empty())
            __builtin_trap();
        sink = Checksum(again.Bitmap());
    }
    return 0;
}
