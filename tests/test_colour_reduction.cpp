// The histogram colour reduction for GIF output: palette order, coarsening
// order, nearest-entry mapping, the stored form of the result.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "codecs/colour_reduction.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace velmaro;

namespace {

int IndexAt(const TIndexedImage& img, int x, int y) {
    return img.Rows[static_cast<std::size_t>(img.Height - 1 - y) * img.Stride + static_cast<std::size_t>(x)];
}

TColor EntryColour(const TPaletteEntry& e) { return RGBColor(e.r, e.g, e.b); }

// The colour each pixel ends up with, top row first.
std::vector<TColor> Result(const TIndexedImage& img) {
    std::vector<TColor> out;
    for (int y = 0; y < img.Height; ++y)
        for (int x = 0; x < img.Width; ++x)
            out.push_back(EntryColour(img.Palette[static_cast<std::size_t>(IndexAt(img, x, y))]));
    return out;
}

const TPaletteEntry kGrey{128, 128, 128};

TEST(ColourReduction, FewColoursKeptByFrequencyThenFirstSeenFromTheBottom) {
    const TColor a = RGBColor(10, 20, 30), b = RGBColor(200, 0, 0), c = RGBColor(0, 0, 255), d = RGBColor(1, 2, 3);
    // Bottom row (scanned first): d c; middle: b b; top: a c.
    // Counts: c 2, b 2, a 1, d 1; c is met before b, d before a.
    const TBitmap pic = velmaro::test::MakeBitmap24(2, 3, {a, c, b, b, d, c});
    const TIndexedImage img = ReduceToPalette(pic, 8, DefaultReductionMethod);
    ASSERT_EQ(img.Palette.size(), 256u);
    EXPECT_EQ(EntryColour(img.Palette[0]), c);
    EXPECT_EQ(EntryColour(img.Palette[1]), b);
    EXPECT_EQ(EntryColour(img.Palette[2]), d);
    EXPECT_EQ(EntryColour(img.Palette[3]), a);
    for (std::size_t i = 4; i < 256; ++i) EXPECT_EQ(img.Palette[i], kGrey) << i;
    EXPECT_EQ(Result(img), (std::vector<TColor>{a, c, b, b, d, c}));
    // The stored form: 8 bits, rows padded to 4 bytes, padding zero.
    EXPECT_EQ(img.Bits, 8);
    EXPECT_EQ(img.Stride, 4u);
    EXPECT_EQ(img.Rows.size(), 12u);
    EXPECT_EQ(img.Rows[2], 0);
    EXPECT_EQ(img.Rows[3], 0);
}

TEST(ColourReduction, OnePixelAndAGreyGradient) {
    TIndexedImage img = ReduceToPalette(velmaro::test::MakeBitmap24(1, 1, {RGBColor(7, 8, 9)}));
    EXPECT_EQ(EntryColour(img.Palette[0]), RGBColor(7, 8, 9));
    for (std::size_t i = 1; i < 256; ++i) EXPECT_EQ(img.Palette[i], kGrey);
    EXPECT_EQ(IndexAt(img, 0, 0), 0);

    std::vector<TColor> grey;
    for (int i = 0; i < 256; ++i) grey.push_back(RGBColor(i, i, i));
    img = ReduceToPalette(velmaro::test::MakeBitmap24(16, 16, grey));
    EXPECT_EQ(Result(img), grey);
}

TEST(ColourReduction, MoreThan256ColoursMapToTheNearestOfTheMostFrequent) {
    // 256 colours twice each, then 100 colours once: the latter map to their
    // nearest among the 256 (colour k twice is (4k, 0, 0) up to k = 63, etc.).
    std::vector<TColor> colours, frequent;
    for (int k = 0; k < 256; ++k) frequent.push_back(RGBColor((k % 64) * 4, (k / 64) * 80, 0));
    for (int rep = 0; rep < 2; ++rep) colours.insert(colours.end(), frequent.begin(), frequent.end());
    std::vector<TColor> rare;
    for (int k = 0; k < 100; ++k) rare.push_back(RGBColor((k % 64) * 4 + 1, (k / 64) * 80 + 3, 2));
    colours.insert(colours.end(), rare.begin(), rare.end());
    const TIndexedImage img = ReduceToPalette(velmaro::test::MakeBitmap24(36, 17, colours));
    const std::set<TColor> kept(frequent.begin(), frequent.end());
    std::set<TColor> palette;
    for (const auto& e : img.Palette) palette.insert(EntryColour(e));
    EXPECT_EQ(palette, kept);
    const std::vector<TColor> out = Result(img);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const TColor c = colours[i];
        if (kept.count(c)) {
            EXPECT_EQ(out[i], c) << i;
            continue;
        }
        // Not kept: the nearest palette entry, the lowest index on a tie.
        int best = -1, bestD = 1 << 30;
        for (int p = 0; p < 256; ++p) {
            const auto& e = img.Palette[static_cast<std::size_t>(p)];
            const int dr = int(GetRValue(c)) - e.r, dg = int(GetGValue(c)) - e.g, db = int(GetBValue(c)) - e.b;
            if (dr * dr + dg * dg + db * db < bestD) bestD = dr * dr + dg * dg + db * db, best = p;
        }
        EXPECT_EQ(out[i], EntryColour(img.Palette[static_cast<std::size_t>(best)])) << i;
    }
}

TEST(ColourReduction, CoarseningDropsBlueThenRedThenGreen) {
    struct Case {
        const char* what;
        std::vector<TColor> colours;
        std::uint8_t rMask, gMask, bMask;
        bool oddR, oddG, oddB;  // palette entries in use keep odd values of the channel
    };
    // 1025 colours in two blue values: 2050 distinct; blue at FE fits.
    std::vector<TColor> blue;
    for (int i = 0; i < 1025; ++i)
        for (int b = 0; b < 2; ++b) blue.push_back(RGBColor(i % 256, i / 256, b));
    // 9 reds x 256 greens: blue at FE does not help; red at FE leaves 5 x 256.
    std::vector<TColor> red;
    for (int r = 0; r < 9; ++r)
        for (int g = 0; g < 256; ++g) red.push_back(RGBColor(r, g, 0));
    // Exactly 2049 colours: no coarsening.
    std::vector<TColor> fits(red.begin(), red.begin() + 2049);
    const Case cases[] = {
        {"2050 colours", blue, 0xFF, 0xFF, 0xFE, true, true, false},
        {"blue does not help", red, 0xFE, 0xFF, 0xFE, false, true, false},
        {"2049 colours", fits, 0xFF, 0xFF, 0xFF, true, true, false},
    };
    for (const auto& c : cases) {
        const int w = 64, h = static_cast<int>((c.colours.size() + 63) / 64);
        std::vector<TColor> pixels = c.colours;
        pixels.resize(static_cast<std::size_t>(w * h), c.colours.back());
        const TIndexedImage img = ReduceToPalette(velmaro::test::MakeBitmap24(w, h, pixels));
        // Every palette colour is a masked value; real entries cover the masks.
        bool sawOddR = false, sawOddG = false, sawOddB = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto& e = img.Palette[static_cast<std::size_t>(IndexAt(img, x, y))];
                EXPECT_EQ(e.r & c.rMask, e.r) << c.what;
                EXPECT_EQ(e.g & c.gMask, e.g) << c.what;
                EXPECT_EQ(e.b & c.bMask, e.b) << c.what;
                sawOddR |= e.r & 1, sawOddG |= e.g & 1, sawOddB |= e.b & 1;
            }
        EXPECT_EQ(sawOddR, c.oddR) << c.what;
        EXPECT_EQ(sawOddG, c.oddG) << c.what;
        EXPECT_EQ(sawOddB, c.oddB) << c.what;
    }
}

TEST(ColourReduction, ManyColoursEndAtFewerBits) {
    // A photo-like picture: many colours, coarsened until they fit; every
    // pixel maps to a palette entry within the masks' reach of its colour.
    const TBitmap photo = velmaro::test::MakePhotoLike(300, 200);
    const TIndexedImage img = ReduceToPalette(photo);
    EXPECT_EQ(img.Width, 300);
    EXPECT_EQ(img.Rows.size(), img.Stride * 200);
    long long err = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            const TColor c = photo.Pixel(x, y);
            const auto& e = img.Palette[static_cast<std::size_t>(IndexAt(img, x, y))];
            err += std::abs(int(GetRValue(c)) - e.r) + std::abs(int(GetGValue(c)) - e.g) +
                   std::abs(int(GetBValue(c)) - e.b);
        }
    EXPECT_LT(err / (300 * 200), 40);
}

TEST(ColourReduction, OtherFormatsAndRefusals) {
    // 32-bit and 16-bit pictures are reduced from their 24-bit copy.
    TBitmap pic = velmaro::test::MakeBitmap24(3, 1, {RGBColor(255, 0, 0), RGBColor(0, 255, 0), RGBColor(255, 0, 0)});
    TBitmap wide = pic;
    wide.SetPixelFormat(TPixelFormat::pf32bit);
    EXPECT_EQ(Result(ReduceToPalette(wide)), Result(ReduceToPalette(pic)));
    TBitmap sixteen = pic;
    sixteen.SetPixelFormat(TPixelFormat::pf16bit);
    EXPECT_EQ(Result(ReduceToPalette(sixteen)), Result(ReduceToPalette(sixteen.CopyAtDepth(24))));
    try {
        ReduceToPalette(TBitmap());
        ADD_FAILURE();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Bitmap image is not valid");
    }
}

}  // namespace
