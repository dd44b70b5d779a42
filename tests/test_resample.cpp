// The filter kernels, the contributor lists and the plain resampler: the
// documented values and worked examples, and the rules for the sizes and
// edges that the description leaves open.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "resample/contributors.h"
#include "resample/filters.h"
#include "resample/resample.h"
#include "resample/resample_internal.h"
#include "support/test_support.h"

namespace velmaro {
namespace {

using resampling::BuildContributorLists;
using resampling::ByteFromSum;
using resampling::ContributorList;
using resampling::GeometryFor;
using resampling::ReflectIndex;

// Comparing bits is stricter than comparing floats: +0 and -0 are equal as floats but differ here.
// The copy through memcpy reads the representation without breaking the aliasing rules.
std::uint32_t Bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// A 24-bit bitmap with pixel (x, y) channel c = value(x, y, c).
TBitmap Make24(int w, int h, const std::function<int(int, int, int)>& value) {
    TBitmap b;
    // The format is set before the size, and the loops below rely on it: three bytes per pixel,
    // with channel c at 3 * x + c.
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        // The cast keeps the low eight bits only, so a value function that leaves 0..255 wraps
        // round instead of being clamped.
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<std::uint8_t>(value(x, y, c));
    }
    return b;
}

// One row of grey values (all three channels alike).
TBitmap GreyRow(const std::vector<int>& values) {
    return Make24(static_cast<int>(values.size()), 1,
                  [&](int x, int, int) { return values[static_cast<std::size_t>(x)]; });
}

// Works on 24-bit bitmaps only, as it steps three bytes per pixel. The values come back as int so
// that a failed comparison prints numbers and not characters.
std::vector<int> Channel(const TBitmap& b, int y, int c) {
    std::vector<int> out;
    const std::uint8_t* row = b.ScanLineRead(y);
    for (int x = 0; x < b.Width(); ++x) out.push_back(row[3 * x + c]);
    return out;
}

// The source comes in by value because the resampler takes it by non-const reference and may
// change its pixel format; the caller's bitmap stays as it was. The target passes its wanted size
// in and its pixels out.
TBitmap Resampled(TBitmap src, int w, int h, const FilterEntry& f) {
    TBitmap dst;
    dst.SetSize(w, h);
    ResampleBitmapReference(src, dst, f.Kernel, f.Support);
    return dst;
}

// These shortcuts depend on the table order, which RowsAndSupportsInListOrder pins down. Moving a
// row would silently give the tests below another filter.
const FilterEntry& Box() { return FilterTable[0]; }
const FilterEntry& Triangle() { return FilterTable[2]; }
const FilterEntry& Bell() { return FilterTable[3]; }

// ---------------------------------------------------------------- kernels

TEST(FilterKernels, DocumentedValues) {
    // The box covers -0.5 exclusive to 0.5 inclusive. A position halfway between two pixels
    // therefore belongs to exactly one of them; with both ends closed it would count twice, with
    // both open not at all.
    EXPECT_EQ(BoxKernel(0.5f), 1.0f);
    EXPECT_EQ(BoxKernel(-0.5f), 0.0f);
    EXPECT_EQ(BoxKernel(0.0f), 1.0f);
    EXPECT_EQ(BoxKernel(std::nextafter(-0.5f, 0.0f)), 1.0f);
    EXPECT_EQ(BoxKernel(std::nextafter(0.5f, 1.0f)), 0.0f);
    EXPECT_EQ(TriangleKernel(1.0f), 0.0f);
    EXPECT_EQ(HermiteKernel(1.0f), 0.0f);
    EXPECT_EQ(HermiteKernel(0.5f), 0.5f);
    // The two pieces of the bell meet at 0.5: the inner one gives 0.75 - 0.25 = 0.5 and the outer
    // one 0.5 * (1.5 - 0.5)^2 = 0.5. The exact comparison is for the argument 0.5 itself.
    EXPECT_EQ(BellKernel(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(BellKernel(std::nextafter(0.5f, 0.0f)), 0.5f);  // the piece below meets it
    EXPECT_EQ(BellKernel(1.5f), 0.0f);
    // The quotient is formed in long double and rounded to float once, matching a kernel that does
    // its arithmetic in long double.
    EXPECT_EQ(BSplineKernel(0.0f), static_cast<float>(2.0L / 3.0L));
    EXPECT_EQ(BSplineKernel(1.0f), static_cast<float>(1.0L / 6.0L));
    EXPECT_EQ(BSplineKernel(2.0f), 0.0f);
    // With the value at 1 this adds up to a full weight at unit scale: 8/9 + 2 * 1/18 = 1.
    EXPECT_FLOAT_EQ(MitchellKernel(0.0f), 8.0f / 9.0f);
    EXPECT_FLOAT_EQ(MitchellKernel(1.0f), 1.0f / 18.0f);
    EXPECT_EQ(MitchellKernel(2.0f), 0.0f);
    EXPECT_FLOAT_EQ(MitchellKernel(0.5f), 77.0f / 144.0f);
    EXPECT_EQ(MitchellKernel(-0.5f), MitchellKernel(0.5f));
    EXPECT_EQ(Lanczos3Kernel(0.0f), 1.0f);
    // The sine of a rounded multiple of pi is not exactly zero, so at whole numbers inside the
    // support only a tolerance can be asked for. At 3, the end of the support, the result must be
    // a true zero.
    EXPECT_NEAR(Lanczos3Kernel(1.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(Lanczos3Kernel(2.0f), 0.0f, 1e-6f);
    EXPECT_EQ(Bits(Lanczos3Kernel(3.0f)), 0u);  // exactly +0
}

// Exact 32-bit results at a spread of arguments. The weights must come out
// the same on every x86-64 build (no fused multiply-adds inside the
// kernels, long double in between); a change here changes every picture.
TEST(FilterKernels, ExactBitsAreStable) {
    const std::array<float, 10> args = {0.0f, 0.1f, 0.3f, 0.5f, 0.7f, 1.0f, 1.3f, 1.7f, 2.5f, -0.37f};
    // Rows follow FilterTable and columns follow args, so a new filter or argument needs its row
    // or column in the same place. A plain 0 stands for the bits of +0; a kernel returning -0
    // would fail.
    const std::array<std::array<std::uint32_t, 10>, 7> expected = {{
        {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0, 0, 0, 0, 0, 0x3F800000},
        {0x3F800000, 0x3F78D4FE, 0x3F48B439, 0x3F000000, 0x3E5D2F1C, 0, 0, 0, 0, 0x3F30CB8E},
        {0x3F800000, 0x3F666666, 0x3F333333, 0x3F000000, 0x3E99999A, 0, 0, 0, 0, 0x3F2147AE},
        {0x3F400000, 0x3F3D70A4, 0x3F28F5C2, 0x3F000000, 0x3EA3D70B, 0x3E000000, 0x3CA3D70F, 0, 0, 0x3F1CF41F},
        {0x3F2AAAAB, 0x3F283C13, 0x3F17152A, 0x3EF55555, 0x3EB242E7, 0x3E2AAAAB, 0x3D6A279B, 0x3B9374B8, 0,
         0x3F0E1A96},
        {0x3F800000, 0x3F7B5988, 0x3F5826E0, 0x3F1BA11C, 0x3EABEF53, 0xB2C5AE88, 0xBE11BEFC, 0xBDAA7511,
         0x3CC734A0, 0x3F451A65},
        {0x3F638E39, 0x3F5EBBF5, 0x3F3D8A20, 0x3F08E38E, 0x3E9E3C88, 0x3D638E39, 0xBCF54E38, 0xBC9FBE9D, 0,
         0x3F2C9753},
    }};
    for (std::size_t k = 0; k < FilterTable.size(); ++k)
        for (std::size_t a = 0; a < args.size(); ++a)
            EXPECT_EQ(Bits(FilterTable[k].Kernel(args[a])), expected[k][a]) << "filter " << k << " at " << args[a];
}

TEST(FilterKernels, SymmetricAndZeroFromTheSupportOn) {
    for (std::size_t k = 1; k < FilterTable.size(); ++k) {  // the box kernel is half-open by design
        const FilterEntry& f = FilterTable[k];
        // The step is 1/16, which a float holds exactly, so t does not drift. The range runs past
        // the widest support of 3, and the first round compares the results for -0 and +0.
        for (float t = 0.0f; t < 4.0f; t += 0.0625f) EXPECT_EQ(Bits(f.Kernel(-t)), Bits(f.Kernel(t))) << k << " " << t;
        // Here the values are compared as floats, so a zero of either sign passes.
        EXPECT_EQ(f.Kernel(f.Support), 0.0f) << k;
        EXPECT_EQ(f.Kernel(-f.Support), 0.0f) << k;
        EXPECT_EQ(f.Kernel(f.Support + 0.25f), 0.0f) << k;
    }
}

// At unit scale the weights around any position sum to 1 (Lanczos: a little less).
TEST(FilterKernels, WeightsAtUnitScaleSumToAboutOne) {
    for (std::size_t k = 0; k < FilterTable.size(); ++k) {
        for (float offset : {0.0f, 0.125f, 0.25f, 0.5f, 0.8f}) {
            double sum = 0;
            // Nine neighbours are enough for the widest kernel: at offset 0.8 and support 3 only j
            // = -2 to 3 can count. For the box at 0.5 the sum is 1 because pixel 0 is taken and
            // pixel 1 is not.
            for (int j = -4; j <= 4; ++j) sum += FilterTable[k].Kernel(offset - static_cast<float>(j));
            // The Lanczos weights are not normalised, so their sum only stays close to 1 and needs
            // bounds of its own.
            if (k == kDefaultFilterIndex) {
                EXPECT_GE(sum, 0.994) << offset;
                EXPECT_LE(sum, 1.0 + 1e-6) << offset;
            } else {
                EXPECT_NEAR(sum, 1.0, 1e-6) << "filter " << k << " at " << offset;
            }
        }
    }
}

// The position in the table is how a filter is chosen, so the order is part of the contract.
// Kernel and support are checked together because a support too small for its kernel would cut off
// weights.
TEST(FilterTable, RowsAndSupportsInListOrder) {
    const std::array<KernelFunction, 7> kernels = {BoxKernel, HermiteKernel, TriangleKernel, BellKernel,
                                                  BSplineKernel, Lanczos3Kernel, MitchellKernel};
    const std::array<float, 7> supports = {0.5f, 1.0f, 1.0f, 1.5f, 2.0f, 3.0f, 2.0f};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(FilterTable[static_cast<std::size_t>(i)].Kernel, kernels[static_cast<std::size_t>(i)]);
        EXPECT_EQ(FilterTable[static_cast<std::size_t>(i)].Support, supports[static_cast<std::size_t>(i)]);
        // The addresses are compared: FilterForIndex hands out the table row itself, not a copy.
        EXPECT_EQ(&FilterForIndex(i), &FilterTable[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(kDefaultFilterIndex, 5);
}

// A list with no selection (a damaged settings file) falls back to Lanczos 3.
TEST(FilterTable, IndexOutsideTheTableGivesLanczos3) {
    // -1 and 7 lie just outside the table on either side. The two extreme values catch a range
    // check that does arithmetic on the index and overflows.
    for (int index : {-1, 7, 8, 100, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        EXPECT_EQ(&FilterForIndex(index), &FilterTable[5]) << index;
        EXPECT_EQ(FilterForIndex(index).Kernel, Lanczos3Kernel);
    }
}

// ---------------------------------------------------------------- lists

TEST(Contributors, ByteConversionClampsAndRoundsHalfToEven) {
    // Halves go to the even neighbour, so 126.5 falls to 126 while 127.5 rises to 128. Adding 0.5
    // and truncating would give 127 for the first.
    EXPECT_EQ(ByteFromSum(126.5f), 126);
    EXPECT_EQ(ByteFromSum(127.5f), 128);
    EXPECT_EQ(ByteFromSum(0.5f), 0);
    EXPECT_EQ(ByteFromSum(1.5f), 2);
    EXPECT_EQ(ByteFromSum(254.5f), 254);
    EXPECT_EQ(ByteFromSum(254.6f), 255);
    EXPECT_EQ(ByteFromSum(255.0f), 255);
    EXPECT_EQ(ByteFromSum(300.0f), 255);
    EXPECT_EQ(ByteFromSum(-0.4f), 0);
    EXPECT_EQ(ByteFromSum(-20.0f), 0);
    EXPECT_EQ(ByteFromSum(std::numeric_limits<float>::infinity()), 255);
    EXPECT_EQ(ByteFromSum(-std::numeric_limits<float>::infinity()), 0);
    // NaN compares false with both bounds, so an ordinary clamp can let it through to the integer
    // conversion, whose result C++ does not define for it. The rule here is 0.
    EXPECT_EQ(ByteFromSum(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(Contributors, ReflectionRulesAppliedUntilInside) {
    // Start: the first pixel is the axis. End: the last pixel is repeated.
    EXPECT_EQ(ReflectIndex(-1, 10), 1);
    // A negative index j becomes -j, so pixel 0 is not repeated.
    EXPECT_EQ(ReflectIndex(-2, 10), 2);
    // An index j at or past the end becomes 2 * n - 1 - j: with n = 10, 10 gives 9 and 11 gives 8.
    EXPECT_EQ(ReflectIndex(10, 10), 9);
    EXPECT_EQ(ReflectIndex(11, 10), 8);
    EXPECT_EQ(ReflectIndex(5, 10), 5);
    // Still outside after one reflection: reflected again by the same rules.
    EXPECT_EQ(ReflectIndex(-1, 1), 0);   // -1 -> 1 -> 0
    EXPECT_EQ(ReflectIndex(-3, 1), 0);   // -3 -> 3 -> -2 -> 2 -> -1 -> 1 -> 0
    EXPECT_EQ(ReflectIndex(2, 1), 0);    // 2 -> -1 -> 1 -> 0
    EXPECT_EQ(ReflectIndex(-3, 2), 0);   // -3 -> 3 -> 0
    EXPECT_EQ(ReflectIndex(-4, 3), 1);   // -4 -> 4 -> 1
    EXPECT_EQ(ReflectIndex(5, 2), 1);    // 5 -> -2 -> 2 -> 1
    EXPECT_EQ(ReflectIndex(-5, 2), 1);   // -5 -> 5 -> -2 -> 2 -> 1
    // Sides this short need many reflections in turn. The sweep shows that the loop ends for each
    // pair and that the result can be used as an index, up to 40 pixels outside.
    for (std::int32_t n = 1; n <= 5; ++n)
        for (std::int64_t j = -40; j <= 40; ++j) {
            const std::int32_t r = ReflectIndex(j, n);
            EXPECT_GE(r, 0);
            EXPECT_LT(r, n);
        }
}

TEST(Contributors, ShrinkingBoxThreeToTwo) {
    // The scale maps end pixels onto end pixels: (2 - 1) / (3 - 1) = 0.5, not 2/3. When shrinking,
    // the filter is widened by the inverse, so the reach is 0.5 / 0.5 = 1 and the capacity 2 * 1 +
    // 1 = 3.
    const auto g = GeometryFor(2, 3, 0.5f);
    EXPECT_TRUE(g.Shrinking);
    EXPECT_EQ(g.Scale, 0.5f);
    EXPECT_EQ(g.Reach, 1.0f);
    EXPECT_EQ(g.Stretch, 2.0f);
    EXPECT_EQ(g.Capacity, 3);
    const auto lists = BuildContributorLists(2, 3, BoxKernel, 0.5f);
    ASSERT_EQ(lists.size(), 2u);
    // List order is source order before reflection: -1 (reflected to 1), then 0.
    ASSERT_EQ(lists[0].Count, 2);
    EXPECT_EQ(lists[0].Items[0].Pixel, 1);
    EXPECT_EQ(lists[0].Items[0].Weight, 0.5f);
    EXPECT_EQ(lists[0].Items[1].Pixel, 0);
    EXPECT_EQ(lists[0].Items[1].Weight, 0.5f);
    // Target pixel 1 has its centre at 1 / 0.5 = 2. Source pixels 1 and 2 reach the kernel as 0.5
    // and 0 and are kept; pixel 3 would arrive as -0.5, where the box is already zero.
    ASSERT_EQ(lists[1].Count, 2);
    EXPECT_EQ(lists[1].Items[0].Pixel, 1);
    EXPECT_EQ(lists[1].Items[1].Pixel, 2);
}

TEST(Contributors, ZeroWeightsDroppedAndCapacityKept) {
    // Triangle 2 -> 3: scale 2, centres 0, 0.5, 1; the kernel's zeros at the
    // ends of each span are not listed.
    const auto lists = BuildContributorLists(3, 2, TriangleKernel, 1.0f);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].Count, 1);
    EXPECT_EQ(lists[0].Items[0].Pixel, 0);
    // The middle centre lies at 0.5, halfway between the two pixels, and so both count. The outer
    // centres fall on a pixel, and their neighbours at distance 1 get zero.
    EXPECT_EQ(lists[1].Count, 2);
    EXPECT_EQ(lists[2].Count, 1);
    EXPECT_EQ(lists[2].Items[0].Pixel, 1);
    for (const auto& l : lists) {
        // Capacity comes from the geometry and stays 3 in each list, however many weights were
        // dropped. Code that walks a list must go by Count.
        EXPECT_EQ(l.Capacity, 3);
        for (const auto& c : l.Items) EXPECT_NE(c.Weight, 0.0f);
    }
    // Every table filter, shrinking and enlarging: never beyond capacity.
    for (const auto& f : FilterTable)
        for (auto [dst, src] : {std::pair{7, 29}, std::pair{29, 7}, std::pair{1, 9}, std::pair{100, 3}}) {
            for (const auto& l : BuildContributorLists(dst, src, f.Kernel, f.Support)) {
                EXPECT_LE(l.Count, l.Capacity);
                // An empty list would turn the target pixel black whatever the source holds, so at
                // least one weight must be left.
                EXPECT_GT(l.Count, 0);
            }
        }
}

// A kernel that is not zero where its support says it is: more non-zero
// weights than the capacity. The list grows and keeps them all, and both
// versions agree.
float WideKernel(float) { return 1.0f; }

TEST(Contributors, ListGrowsRatherThanDropAWeight) {
    // Scale 4: centre 0.25 spans -1 .. 1, three non-zero weights for capacity 2.
    const auto lists = BuildContributorLists(5, 2, WideKernel, 0.5f);
    ASSERT_EQ(lists.size(), 5u);
    // Capacity is still the 2 * 0.5 + 1 = 2 of the geometry although three weights are stored. It
    // is an estimate and not a limit, so a buffer sized by it could be too small for such a
    // kernel.
    EXPECT_EQ(lists[1].Capacity, 2);
    ASSERT_EQ(lists[1].Count, 3);
    EXPECT_EQ(lists[1].Items[0].Pixel, 1);  // -1 reflected
    EXPECT_EQ(lists[1].Items[1].Pixel, 0);
    EXPECT_EQ(lists[1].Items[2].Pixel, 1);

    // Going from 2 x 3 to 5 x 4 resamples both directions, so the grown lists are used in each.
    // The channels differ by c, which would reveal a mix-up between them.
    const TBitmap src = Make24(2, 3, [](int x, int y, int c) { return 90 + 20 * x + 7 * y + c; });
    TBitmap a = src, b = src, outA, outB;
    outA.SetSize(5, 4);
    outB.SetSize(5, 4);
    ResampleBitmapReference(a, outA, WideKernel, 0.5f);
    ResampleBitmapTuned(b, outB, WideKernel, 0.5f, ResampleTuning{});
    // Only the 15 bytes of five 24-bit pixels are compared, not what may pad the row.
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(std::memcmp(outA.ScanLineRead(y), outB.ScanLineRead(y), 15), 0) << y;
    // Along row 0 the list picks the pixels 110, 90 and 110, whose sum of 310 is already above 255
    // before the other direction adds its weights.
    EXPECT_EQ(Channel(outA, 0, 0)[1], 255);  // weights summing to 3 or more: clamped
}

// A one-pixel side made from a longer one: a shrink by 1 / N sampling the
// middle, with the filter widened to the whole side.
TEST(Contributors, OnePixelFromManyIsAShrinkByOneOverN) {
    // The usual scale (1 - 1) / (4 - 1) would be 0, and the reach divides by it. With 1/4 instead,
    // the reach is 3 * 4 = 12 and the capacity 2 * 12 + 1 = 25.
    const auto g = GeometryFor(1, 4, 3.0f);
    EXPECT_TRUE(g.Shrinking);
    EXPECT_EQ(g.Reach, 12.0f);
    EXPECT_EQ(g.Stretch, 4.0f);
    EXPECT_EQ(g.Capacity, 25);
    // The middle of pixels 0 to 3 is (4 - 1) / 2 = 1.5.
    EXPECT_EQ(resampling::CenterFor(g, 0, 1, 4), 1.5f);
    // The widened box reaches 0.5 * 4 = 2 to either side of 1.5. The four pixels enter the kernel
    // between -0.375 and 0.375, and each weight of 1 is divided by the stretch of 4.
    const auto box = BuildContributorLists(1, 4, BoxKernel, 0.5f);
    ASSERT_EQ(box[0].Count, 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(box[0].Items[static_cast<std::size_t>(k)].Pixel, k);
        EXPECT_EQ(box[0].Items[static_cast<std::size_t>(k)].Weight, 0.25f);
    }
    // A one-pixel source stays an enlargement (or equal) of scale Dst / 1.
    EXPECT_FALSE(GeometryFor(1, 1, 3.0f).Shrinking);
    // One source pixel would put 1 - 1 = 0 under the fraction, so the target size itself serves as
    // the scale.
    EXPECT_EQ(GeometryFor(4, 1, 1.0f).Scale, 4.0f);
}

// ---------------------------------------------------------------- resampler

TEST(Resample, SameSizeBoxIsTheIdentity) {
    // At equal size the scale is 1 and each centre falls on its own pixel. The neighbours at
    // distance 1 lie outside the box, leaving a single weight of 1 and nothing to round.
    TBitmap src = test::MakePhotoLike(37, 23, 5);
    const TBitmap out = Resampled(src, 37, 23, Box());
    for (int y = 0; y < 23; ++y) EXPECT_EQ(std::memcmp(out.ScanLineRead(y), src.ScanLineRead(y), 37 * 3), 0) << y;
}

TEST(Resample, TriangleTwoToThree) {
    const TBitmap out = Resampled(GreyRow({10, 19}), 3, 1, Triangle());
    EXPECT_EQ(Channel(out, 0, 0), (std::vector<int>{10, 14, 19}));  // 14.5 rounds to even
    EXPECT_EQ(Channel(out, 0, 2), (std::vector<int>{10, 14, 19}));
}

TEST(Resample, BoxThreeToTwoWithTheReflectedNeighbour) {
    // Pixel 0 = 0.5 p1 (index -1 reflected) + 0.5 p0; pixel 1 = 0.5 p1 + 0.5 p2.
    const TBitmap src = Make24(3, 1, [](int x, int, int c) {
        // Rows of the table are channels and columns are pixels, hence p[c][x]. The values are
        // picked so that the channels round in different directions.
        const int p[3][3] = {{10, 20, 41}, {0, 100, 3}, {255, 0, 255}};
        return p[c][x];
    });
    const TBitmap out = Resampled(src, 2, 1, Box());
    EXPECT_EQ(Channel(out, 0, 0), (std::vector<int>{15, 30}));   // 30.5 -> 30
    EXPECT_EQ(Channel(out, 0, 1), (std::vector<int>{50, 52}));   // 51.5 -> 52
    EXPECT_EQ(Channel(out, 0, 2), (std::vector<int>{128, 128})); // 127.5 -> 128
}

TEST(Resample, OnePixelWideSourceEnlarged) {
    const TBitmap src = Make24(1, 5, [](int, int y, int c) { return 30 * y + 11 * c + 3; });
    const TBitmap out = Resampled(src, 4, 5, Triangle());
    // With one column every neighbour reflects to pixel 0. At centre 0.25 the triangle gives 0.75
    // and 0.25, both for that same pixel, so the colour comes through unchanged.
    for (int y = 0; y < 5; ++y)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(Channel(out, y, c), std::vector<int>(4, 30 * y + 11 * c + 3)) << y;
}

TEST(Resample, BellZeroTwoHundredToThree) {
    const TBitmap out = Resampled(GreyRow({0, 200}), 3, 1, Bell());
    // Centres are 0, 0.5 and 1, and the bell weighs 0.75 at distance 0 and 0.125 at 1. On the
    // left, -1 reflects to pixel 1: 200 * (0.125 + 0.125) = 50. In the middle both weigh 0.5,
    // giving 100. On the right, 2 reflects to pixel 1 again: 200 * (0.75 + 0.125) = 175. The
    // difference between the two ends comes from the reflection rules.
    EXPECT_EQ(Channel(out, 0, 0), (std::vector<int>{50, 100, 175}));
}

TEST(Resample, OnePixelHighSourcesAndTargets) {
    const TBitmap row = GreyRow({0, 50, 100, 150, 200});
    const TBitmap same = Resampled(row, 5, 1, Box());
    EXPECT_EQ(Channel(same, 0, 1), (std::vector<int>{0, 50, 100, 150, 200}));
    // 5 x 1 -> 3 x 4 with the triangle: every output row alike.
    const TBitmap tall = Resampled(row, 3, 4, Triangle());
    // Only one source row exists, so each vertical weight falls on it and the four target rows
    // must agree.
    for (int y = 1; y < 4; ++y) EXPECT_EQ(Channel(tall, y, 0), Channel(tall, 0, 0));
}

// Lanczos and Mitchell ring beyond a hard edge; the ringing is cut at 0 and 255.
TEST(Resample, OvershootIsClamped) {
    const std::vector<int> edge = {0, 0, 0, 0, 0, 255, 255, 255, 255, 255};
    for (std::size_t f : {std::size_t{5}, std::size_t{6}}) {
        const FilterEntry& filter = FilterTable[f];
        // From 10 pixels to 37 the scale is 36 / 9 = 4 exactly, so the centres move in quarter
        // pixels across the edge and hit the places where the filters swing out.
        const int w = 37;
        const TBitmap out = Resampled(GreyRow(edge), w, 1, filter);
        const auto lists = BuildContributorLists(w, 10, filter.Kernel, filter.Support);
        bool over = false, under = false;
        for (int i = 0; i < w; ++i) {
            // The unclamped sum is worked out here in double from the contributor list, which
            // tells where the resampler must have clamped.
            double raw = 0;
            for (const auto& c : lists[static_cast<std::size_t>(i)].Items)
                raw += edge[static_cast<std::size_t>(c.Pixel)] * double{c.Weight};
            const int got = Channel(out, 0, 0)[static_cast<std::size_t>(i)];
            // Beyond 255.5 and -0.5 the rounded value would leave the byte range, so only the
            // clamp can explain the result. Sums nearer the ends could reach 0 or 255 by rounding
            // alone and prove nothing.
            if (raw > 255.5) {
                over = true;
                EXPECT_EQ(got, 255) << i;
            }
            if (raw < -0.5) {
                under = true;
                EXPECT_EQ(got, 0) << i;
            }
        }
        // Without these flags the test would pass even if no sum ever left the range.
        EXPECT_TRUE(over) << f;
        EXPECT_TRUE(under) << f;
    }
}

TEST(Resample, OnePixelTargetFromManyWithTheBoxIsTheMean) {
    const TBitmap out = Resampled(GreyRow({10, 20, 30, 40}), 1, 1, Box());
    // Four equal weights of 0.25 give 100 / 4 = 25. The column below asks the same of the vertical
    // direction.
    EXPECT_EQ(Channel(out, 0, 0), std::vector<int>{25});
    TBitmap column = Make24(1, 5, [](int, int y, int) { return 10 * y; });  // 0..40, mean 20
    const TBitmap out2 = Resampled(column, 1, 1, Box());
    EXPECT_EQ(Channel(out2, 0, 1), std::vector<int>{20});
    // Other filters: the whole side, weighted by the (asymmetric) reflection.
    for (const auto& f : FilterTable) {
        const TBitmap one = Resampled(test::MakePhotoLike(9, 7), 1, 1, f);
        EXPECT_EQ(one.Width(), 1);
    }
}

TEST(Resample, SourceOfAnyFormatBecomes24Bits) {
    TBitmap src = test::MakePhotoLike(6, 4);
    src.SetPixelFormat(TPixelFormat::pf8bit);
    // The copy is taken after the step to 8 bits, which may lose colours, so it carries the same
    // loss. Comparing with the first picture would blame the resampler for it.
    TBitmap expected24 = src;
    expected24.SetPixelFormat(TPixelFormat::pf24bit);
    TBitmap dst;
    dst.SetPixelFormat(TPixelFormat::pf32bit);
    dst.SetSize(6, 4);
    ResampleBitmap(src, dst, Box().Kernel, Box().Support, 1);
    // The source is converted in place, a side effect that callers see. Whoever needs the old
    // format must pass a copy.
    EXPECT_EQ(src.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(dst.PixelFormat(), TPixelFormat::pf24bit);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(dst.ScanLineRead(y), expected24.ScanLineRead(y), 18), 0);
}

TEST(Resample, SourceAndTargetMayBeOneBitmap) {
    TBitmap a = test::MakePhotoLike(13, 9);
    // The expected picture is made from separate bitmaps, as it has to be independent of the
    // sharing under test.
    TBitmap copy = a, expected;
    expected.SetSize(13, 9);
    ResampleBitmapReference(copy, expected, FilterTable[5].Kernel, 3.0f);
    ResampleBitmap(a, a, FilterTable[5].Kernel, 3.0f, 1);
    for (int y = 0; y < 9; ++y) EXPECT_EQ(std::memcmp(a.ScanLineRead(y), expected.ScanLineRead(y), 39), 0);
    // The call above has overwritten a, so the second version needs a fresh picture.
    TBitmap b = test::MakePhotoLike(13, 9);
    ResampleBitmapReference(b, b, FilterTable[5].Kernel, 3.0f);
    for (int y = 0; y < 9; ++y) EXPECT_EQ(std::memcmp(b.ScanLineRead(y), expected.ScanLineRead(y), 39), 0);
}

// Refusals happen before anything is changed, pixel formats included.
TEST(Resample, TooSmallSourceOrTargetIsRefusedUntouched) {
    using Call = void (*)(TBitmap&, TBitmap&);
    // All entry points run through the same table of cases: ResampleBitmap with thread counts 1
    // and 0, and the reference version. Lambdas without captures convert to plain function
    // pointers.
    const Call calls[] = {
        [](TBitmap& s, TBitmap& d) { ResampleBitmap(s, d, BoxKernel, 0.5f, 1); },
        [](TBitmap& s, TBitmap& d) { ResampleBitmap(s, d, BoxKernel, 0.5f, 0); },
        [](TBitmap& s, TBitmap& d) { ResampleBitmapReference(s, d, BoxKernel, 0.5f); },
    };
    struct Case {
        int sw, sh, dw, dh;
        const char* message;
    };
    // The source is checked before the target: with both empty, the message is the one about the
    // source. One zero side is enough for a refusal.
    const Case cases[] = {{0, 5, 3, 3, "Source bitmap too small"}, {5, 0, 3, 3, "Source bitmap too small"},
                          {0, 0, 0, 0, "Source bitmap too small"}, {5, 5, 0, 3, "Target bitmap too small"},
                          {5, 5, 3, 0, "Target bitmap too small"}, {5, 5, 0, 0, "Target bitmap too small"}};
    for (Call call : calls)
        for (const Case& c : cases) {
            TBitmap src;
            src.SetPixelFormat(TPixelFormat::pf8bit);
            src.SetSize(c.sw, c.sh);
            TBitmap dst;
            dst.SetPixelFormat(TPixelFormat::pf32bit);
            dst.SetSize(c.dw, c.dh);
            try {
                call(src, dst);
                // Unlike FAIL, this does not leave the test, so the state checks below and the
                // remaining cases still run.
                ADD_FAILURE() << "no error for " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
            } catch (const EInvalidGraphic& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            // Neither bitmap starts at 24 bits, so a conversion done before the size check would
            // show up here.
            EXPECT_EQ(src.PixelFormat(), TPixelFormat::pf8bit);
            EXPECT_EQ(dst.PixelFormat(), TPixelFormat::pf32bit);
            EXPECT_EQ(dst.Width(), c.dw);
            EXPECT_EQ(dst.Height(), c.dh);
        }
}

// A work image (target width x source height) beyond the picture limit is
// refused before anything is allocated, although both pictures are small.
TEST(Resample, HugeWorkImageIsRefused) {
    // Each picture has only 100,000 pixels, but the work image would be 100,000 x 100,000, which
    // is 10^10. Checking the two pictures alone would miss it.
    TBitmap src;
    src.SetSize(1, 100000);
    TBitmap dst;
    dst.SetSize(100000, 1);
    EXPECT_THROW(ResampleBitmap(src, dst, BoxKernel, 0.5f, 1), EOutOfResources);
    EXPECT_THROW(ResampleBitmapReference(src, dst, BoxKernel, 0.5f), EOutOfResources);
}

TEST(Resample, AbsurdSupportIsRefusedNotAttempted) {
    TBitmap src = test::MakePhotoLike(4, 4);
    TBitmap dst;
    dst.SetSize(2, 2);
    // A finite support passes the argument check, so the refusal has to come from the size of the
    // lists. From 4 to 2 the scale is 1/3, which triples the reach; 3e38 then goes past the
    // largest float, so the size must be tested before it is turned into an integer.
    EXPECT_THROW(ResampleBitmap(src, dst, BoxKernel, 1e30f, 1), EOutOfResources);
    EXPECT_THROW(ResampleBitmapReference(src, dst, BoxKernel, 3e38f), EOutOfResources);
}

TEST(Resample, BadFilterArgumentsAreRefused) {
    TBitmap src = test::MakePhotoLike(4, 4);
    TBitmap dst;
    dst.SetSize(2, 2);
    // A missing kernel or a support that is negative or not finite is an argument error and has
    // its own exception type, apart from the one for exhausted resources. NaN would slip past a
    // plain test for negative values, as every ordering comparison with it is false.
    EXPECT_THROW(ResampleBitmap(src, dst, nullptr, 1.0f, 1), EInvalidGraphic);
    EXPECT_THROW(ResampleBitmap(src, dst, BoxKernel, -1.0f, 1), EInvalidGraphic);
    EXPECT_THROW(ResampleBitmap(src, dst, BoxKernel, std::numeric_limits<float>::quiet_NaN(), 1), EInvalidGraphic);
    EXPECT_THROW(ResampleBitmap(src, dst, BoxKernel, std::numeric_limits<float>::infinity(), 1), EInvalidGraphic);
}

// The command line runs one file per thread with one resampler thread
// each: the calls share no state.
TEST(Resample, ConcurrentSingleThreadCallsAgree) {
    const TBitmap src = test::MakePhotoLike(61, 47, 9);
    TBitmap expected;
    // From 61 x 47 to 23 x 71 the width shrinks and the height grows, so both kinds of list are in
    // play.
    expected.SetSize(23, 71);
    TBitmap srcCopy = src;
    ResampleBitmapReference(srcCopy, expected, MitchellKernel, 2.0f);
    // The vector gets its full size before a thread starts. Growing it later would move the
    // bitmaps that the threads hold by reference.
    std::vector<TBitmap> outs(6);
    std::vector<std::thread> threads;
    for (auto& out : outs) {
        threads.emplace_back([&src, &out] {
            // Each thread resamples its own copy, because the call may convert its source in
            // place. The shared picture is only read.
            TBitmap s = src;
            out.SetSize(23, 71);
            ResampleBitmap(s, out, MitchellKernel, 2.0f, 1);
        });
    }
    // The results may be read only after all threads are joined, and the captured references must
    // stay alive until then.
    for (auto& t : threads) t.join();
    for (const auto& out : outs)
        for (int y = 0; y < 71; ++y) EXPECT_EQ(std::memcmp(out.ScanLineRead(y), expected.ScanLineRead(y), 69), 0);
}

}  // namespace
}  // namespace velmaro
