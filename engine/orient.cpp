#include "engine/orient.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/bitmap.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "resample/filters.h"
#include "resample/resample.h"

namespace velmaro {

namespace {

std::size_t BytesPerPixel(TPixelFormat pf) {
    switch (pf) {
        case TPixelFormat::pf8bit: return 1;
        case TPixelFormat::pf24bit: return 3;
        case TPixelFormat::pf32bit: return 4;
        default: throw EInvalidGraphic("a picture of this pixel format cannot be turned");
    }
}

// Output columns are made in runs of this many, so that a quarter turn walks
// a few source rows at a time instead of the whole height for every pixel.
constexpr int kTile = 64;

}  // namespace

void TurnRows(const TBitmap& src, int orientation, int first, int count, std::uint8_t* dst, std::size_t stride) {
    const std::size_t bpp = BytesPerPixel(src.PixelFormat());
    const int W = src.Width(), H = src.Height();
    int outW = W, outH = H;
    UprightSize(orientation, outW, outH);
    (void)outH;
    // Along an output row the source pixel moves by a fixed step: one pixel
    // sideways (orientations 2 to 4) or one row up or down (5 to 8).
    const auto srcStride = static_cast<std::ptrdiff_t>(src.Stride());
    const auto px = static_cast<std::ptrdiff_t>(bpp);
    const std::uint8_t* base = src.BitsRead();
    const std::ptrdiff_t lastPixel = srcStride * (H - 1) + static_cast<std::ptrdiff_t>(W - 1) * px;
    std::ptrdiff_t step = 0;  // bytes from one source pixel to the next
    switch (orientation) {
        case 2: case 3: step = -px; break;
        case 4: step = px; break;
        case 5: case 8: step = srcStride; break;
        default: step = -srcStride; break;  // 6, 7
    }
    // The source of the first pixel of output row y.
    auto rowStart = [&](int y) -> std::ptrdiff_t {
        int sx = 0, sy = 0;
        switch (orientation) {
            case 2: sx = W - 1; sy = y; break;          // mirrored left to right
            case 3: sx = W - 1; sy = H - 1 - y; break;  // upside down
            case 4: sx = 0; sy = H - 1 - y; break;      // mirrored top to bottom
            case 5: sx = y; sy = 0; break;              // mirrored across the main diagonal
            case 6: sx = y; sy = H - 1; break;          // a quarter turn clockwise
            case 7: sx = W - 1 - y; sy = H - 1; break;  // mirrored across the other diagonal
            default: sx = W - 1 - y; sy = 0; break;     // 8: a quarter turn anticlockwise
        }
        return static_cast<std::ptrdiff_t>(sy) * srcStride + static_cast<std::ptrdiff_t>(sx) * px;
    };
    for (int tx = 0; tx < outW; tx += kTile) {
        const int xEnd = std::min(outW, tx + kTile);
        for (int y = first; y < first + count; ++y) {
            // An offset, not a pointer: after the last pixel it may point outside.
            std::ptrdiff_t at = rowStart(y) + static_cast<std::ptrdiff_t>(tx) * step;
            std::uint8_t* out = dst + static_cast<std::size_t>(y - first) * stride + static_cast<std::size_t>(tx) * bpp;
            if (bpp == 3) {
                // Four bytes at a time, the fourth overwritten by the next
                // pixel; the run's last pixel takes exactly three (its fourth
                // byte is not the output's), and so does the source's last
                // pixel (its fourth byte may lie beyond the picture).
                int x = tx;
                for (; x + 1 < xEnd; ++x, out += 3, at += step) {
                    if (at < lastPixel)
                        std::memcpy(out, base + at, 4);
                    else
                        std::memcpy(out, base + at, 3);
                }
                std::memcpy(out, base + at, 3);
            } else {
                for (int x = tx; x < xEnd; ++x, out += bpp, at += step) std::memcpy(out, base + at, bpp);
            }
        }
    }
}

void TurnUpright(TBitmap& bmp, int orientation) {
    if (orientation < 2 || orientation > 8 || bmp.Empty()) return;
    BytesPerPixel(bmp.PixelFormat());  // refuses other formats before anything is made
    int outW = bmp.Width(), outH = bmp.Height();
    UprightSize(orientation, outW, outH);
    TBitmap out;
    out.SetPixelFormat(bmp.PixelFormat());
    if (bmp.PixelFormat() == TPixelFormat::pf8bit) out.SetPalette(bmp.Palette());
    out.SetSize(outW, outH);
    std::uint8_t* bits = out.Bits();  // the rows one stride apart, top first
    for (int y = 0; y < outH; y += kTile) {
        ThrowIfCancelled();  // a large picture takes a while; a stop request is seen between tiles
        const int rows = std::min(kTile, outH - y);
        TurnRows(bmp, orientation, y, rows, bits + static_cast<std::size_t>(y) * out.Stride(), out.Stride());
    }
    out.SetTransparent(bmp.Transparent());
    bmp = std::move(out);
}

bool ResampleTurnedInStrips(FileJob& job, const JobOptions& options, int threads) {
    const TBitmap& src = job.SourceBitmap;
    const int orientation = job.Metadata.orientation;
    if (options.logo || options.size == SizeRule::NoSize || orientation < 2 || orientation > 8 ||
        src.PixelFormat() != TPixelFormat::pf24bit || src.Empty())
        return false;
    int W = src.Width(), H = src.Height();
    UprightSize(orientation, W, H);
    const FilterEntry& filter = FilterForIndex(options.filterIndex);
    std::unique_ptr<TRowResampler> resampler;
    TargetSize target;
    std::vector<std::uint8_t> strip;
    constexpr int kStrip = TRowResampler::kStripRows;
    const std::size_t stride = static_cast<std::size_t>(W) * 3;
    try {
        target = CheckedTargetSize(options, W, H, false);
        if (KeepsOwnSize(options, W, H, target)) return false;
        resampler = std::make_unique<TRowResampler>(W, H, static_cast<int>(target.width),
                                                    static_cast<int>(target.height), filter.Kernel, filter.Support,
                                                    threads);
        strip.resize(stride * kStrip);
    } catch (const ECancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;  // the usual steps meet the failure again and report it
    }
    for (int y = 0; y < H; y += kStrip) {
        const int rows = std::min(kStrip, H - y);
        TurnRows(src, orientation, y, rows, strip.data(), stride);
        resampler->AddRows(strip.data(), stride, rows);
    }
    job.SourceWidth = W;
    job.SourceHeight = H;
    job.SourceBitmap = TBitmap();
    job.TargetBitmap = TBitmap();
    job.TargetBitmap.SetPixelFormat(TPixelFormat::pf24bit);
    job.TargetBitmap.SetWidth(static_cast<int>(target.width));
    job.TargetBitmap.SetHeight(static_cast<int>(target.height));
    resampler->Finish(job.TargetBitmap);
    return true;
}

}  // namespace velmaro
