// libFuzzer target for the GIF reader: LoadFromStream on the input held in
// a memory stream, then the first frame handed to a bitmap. Inputs with any
// image descriptor (or a logical screen, which a zero-sized descriptor takes)
// over a megapixel are skipped, so a forged size cannot make a frame
// allocate a gigapixel. The last input byte picks extra work: bit 0 decodes
// every frame, bit 1 writes the image back and reads it again (the first
// frame must give the same pixels).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/gif.h"
#include "fuzz/bitmap_checksum.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

using namespace velmaro;
using velmaro::fuzz::Checksum;

namespace {

constexpr std::uint64_t kMaxPixels = 1'000'000;

std::uint64_t U16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// Every byte 2C followed by 8 bytes is taken for a descriptor: more
// refusals than the reader would meet, never fewer.
bool Small(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return true;
    const std::uint64_t sw = U16(data + 6), sh = U16(data + 8);
    if (sw * sh > kMaxPixels) return false;
    for (std::size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0x2C) continue;
        std::uint64_t w = U16(data + i + 5), h = U16(data + i + 7);
        if (w == 0) w = sw;
        if (h == 0) h = sh;
        if (w * h > kMaxPixels) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!Small(data, size)) return 0;
    const unsigned options = size > 0 ? data[size - 1] : 0;
    TGIFImage gif;
    TBitmap first;
    try {
        TMemoryStream in(data, size);
        gif.LoadFromStream(in);
        gif.AssignTo(first);
    } catch (const Exception&) {
        return 0;
    }
    volatile unsigned sink = Checksum(first);
    if (options & 1) {
        for (auto& frame : gif.Frames) {
            try {
                sink = sink + Checksum(frame->Bitmap());
            } catch (const Exception&) {
            }
        }
    }
    if ((options & 2) && !first.Empty()) {
        TGIFImage out;
        out.Assign(first);
        TMemoryStream written;
        try {
            out.SaveToStream(written);
        } catch (const EInvalidGraphicOperation&) {
            return 0;
        }
        written.SetPosition(0);
        TGIFImage again;
        again.LoadFromStream(written);  // a file we wrote must read back
        TBitmap back;
        again.AssignTo(back);
        if (back.Width() != first.Width() || back.Height() != first.Height()) std::abort();
        for (int y = 0; y < first.Height(); ++y)
            for (int x = 0; x < first.Width(); ++x)
                if ((back.Pixel(x, y) & 0xFFFFFF) != (first.Pixel(x, y) & 0xFFFFFF)) std::abort();
    }
    (void)sink;
    return 0;
}
