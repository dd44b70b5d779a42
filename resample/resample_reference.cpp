// The plain resampler: the documented steps one by one. The fast version in
// resample.cpp must give exactly these bytes; the tests compare the two.
#include <cstddef>
#include <vector>

#include "platform/bitmap.h"
#include "resample/contributors.h"
#include "resample/resample_internal.h"

namespace velmaro {

using resampling::ByteFromSum;
using resampling::ContributorList;
using resampling::MultiplyAdd;

// The horizontal pass fills a work image DstWidth wide and SrcHeight high, already rounded to
// bytes, and the vertical pass reads only that image. Each sample is therefore rounded twice, and
// swapping the passes or keeping floats between them would change the result.
void ResampleBitmapReference(TBitmap& Src, TBitmap& Dst, KernelFunction Kernel, float Support) {
    resampling::CheckResampleArguments(Src, Dst, Kernel, Support);
    const int DstWidth = Dst.Width();
    const int DstHeight = Dst.Height();
    const int SrcWidth = Src.Width();
    const int SrcHeight = Src.Height();

    // Both passes address a pixel as three consecutive bytes, so every bitmap must be in this
    // format before its rows are read.
    Src.SetPixelFormat(TPixelFormat::pf24bit);
    Dst.SetPixelFormat(TPixelFormat::pf24bit);
    TBitmap work;
    work.SetPixelFormat(TPixelFormat::pf24bit);
    work.SetSize(DstWidth, SrcHeight);
    // Read through a copy sharing the source's pixels, so that Src and Dst may
    // be one bitmap: writing Dst then detaches it from the copy.
    const TBitmap source = Src;

    {
        // One list per output column, reused for every row. The enclosing block frees these lists
        // before those of the vertical pass are built.
        const std::vector<ContributorList> lists =
            resampling::BuildContributorLists(DstWidth, SrcWidth, Kernel, Support);
        for (int y = 0; y < SrcHeight; ++y) {
            const std::uint8_t* in = source.ScanLineRead(y);
            std::uint8_t* out = work.ScanLine(y);
            for (int i = 0; i < DstWidth; ++i) {
                float sum[3] = {0, 0, 0};
                const ContributorList& list = lists[static_cast<std::size_t>(i)];
                for (int k = 0; k < list.Count; ++k) {
                    const auto& c = list.Items[static_cast<std::size_t>(k)];
                    const std::uint8_t* px = in + static_cast<std::size_t>(c.Pixel) * 3;
                    // The float sum is rounded at each step, so list order is part of the result.
                    // Pixels 100 and 200 with weights 0.25 and 0.75 take a sum from 0 to 25, then
                    // to 175.
                    for (int ch = 0; ch < 3; ++ch) sum[ch] = MultiplyAdd(px[ch], c.Weight, sum[ch]);
                }
                for (int ch = 0; ch < 3; ++ch) out[static_cast<std::size_t>(i) * 3 + ch] = ByteFromSum(sum[ch]);
            }
        }
    }

    // Here each list belongs to an output row, and c.Pixel is a row number in the work image.
    const std::vector<ContributorList> lists = resampling::BuildContributorLists(DstHeight, SrcHeight, Kernel, Support);
    const std::uint8_t* workBits = work.BitsRead();
    const std::size_t workStride = work.Stride();
    std::uint8_t* dstBits = Dst.Bits();
    const std::size_t dstStride = Dst.Stride();
    for (int x = 0; x < DstWidth; ++x) {
        // For x = 2 the column starts at byte 6, and its pixel in work row 4 is at 4 * workStride
        // + 6.
        const std::uint8_t* column = workBits + static_cast<std::size_t>(x) * 3;
        std::uint8_t* out = dstBits + static_cast<std::size_t>(x) * 3;
        for (int i = 0; i < DstHeight; ++i) {
            float sum[3] = {0, 0, 0};
            const ContributorList& list = lists[static_cast<std::size_t>(i)];
            for (int k = 0; k < list.Count; ++k) {
                const auto& c = list.Items[static_cast<std::size_t>(k)];
                const std::uint8_t* px = column + static_cast<std::size_t>(c.Pixel) * workStride;
                for (int ch = 0; ch < 3; ++ch) sum[ch] = MultiplyAdd(px[ch], c.Weight, sum[ch]);
            }
            for (int ch = 0; ch < 3; ++ch) out[ch] = ByteFromSum(sum[ch]);
            out += dstStride;
        }
    }
}

}  // namespace velmaro
