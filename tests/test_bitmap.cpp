// TBitmap: formats, conversions, copy on write, transparency, drawing.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/limits.h"

using namespace velmaro;

namespace {

TBitmap Make(TPixelFormat pf, int w, int h) {
    TBitmap b;
    b.SetPixelFormat(pf);
    b.SetSize(w, h);
    return b;
}

}  // namespace

TEST(Bitmap, StridePadsRowsToFourBytes) {
    struct Case { TPixelFormat pf; int w; std::size_t stride; };
    const Case cases[] = {
        {TPixelFormat::pf1bit, 1, 4},  {TPixelFormat::pf1bit, 33, 8}, {TPixelFormat::pf4bit, 7, 4},
        {TPixelFormat::pf4bit, 9, 8},  {TPixelFormat::pf8bit, 5, 8},  {TPixelFormat::pf15bit, 3, 8},
        {TPixelFormat::pf16bit, 2, 4}, {TPixelFormat::pf24bit, 1, 4}, {TPixelFormat::pf24bit, 5, 16},
        {TPixelFormat::pf32bit, 3, 12},
    };
    for (const auto& c : cases) {
        TBitmap b = Make(c.pf, c.w, 2);
        EXPECT_EQ(b.Stride(), c.stride) << FormatBits(c.pf) << " bits, width " << c.w;
        EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), static_cast<std::ptrdiff_t>(c.stride));
    }
}

TEST(Bitmap, ConversionsExpandAndPack) {
    // 16-bit 5-6-5 unpacks with bit replication.
    TBitmap b = Make(TPixelFormat::pf16bit, 1, 1);
    b.ScanLine(0)[0] = 0xFF;  // r=31 g=63 b=31 -> white... use a mixed value
    b.ScanLine(0)[1] = 0xFF;
    EXPECT_EQ(b.Pixel(0, 0), clWhite);
    b.ScanLine(0)[0] = 0x10;  // 0x0810: r=1, g=0, b=16
    b.ScanLine(0)[1] = 0x08;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(b.ScanLine(0)[0], (16 << 3) | (16 >> 2));  // blue
    EXPECT_EQ(b.ScanLine(0)[2], (1 << 3) | (1 >> 2));    // red

    // 15-bit 5-5-5.
    TBitmap c = Make(TPixelFormat::pf15bit, 1, 1);
    c.ScanLine(0)[0] = 0x00;
    c.ScanLine(0)[1] = 0x7C;  // red 31
    EXPECT_EQ(c.Pixel(0, 0), RGBColor(255, 0, 0));

    // 32 -> 24 drops the fourth byte.
    TBitmap d = Make(TPixelFormat::pf32bit, 2, 1);
    std::uint8_t* row = d.ScanLine(0);
    const std::uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(px, px + 8, row);
    d.SetPixelFormat(TPixelFormat::pf24bit);
    const std::uint8_t expect[6] = {1, 2, 3, 5, 6, 7};
    EXPECT_TRUE(std::equal(expect, expect + 6, d.ScanLine(0)));

    // Indexed expands through the palette, and 24 -> 8 maps to the nearest entry.
    TBitmap e = Make(TPixelFormat::pf8bit, 2, 1);
    e.SetPalette({{10, 20, 30}, {200, 100, 50}});
    e.ScanLine(0)[1] = 1;
    e.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(e.Pixel(0, 0), RGBColor(10, 20, 30));
    EXPECT_EQ(e.Pixel(1, 0), RGBColor(200, 100, 50));
    e.SetPalette({{0, 0, 0}, {210, 90, 60}});
    e.SetPixelFormat(TPixelFormat::pf1bit);
    EXPECT_EQ(e.Pixel(0, 0), clBlack);
    EXPECT_EQ(e.Pixel(1, 0), RGBColor(210, 90, 60));

    // Without a palette the default one is used.
    TBitmap f = Make(TPixelFormat::pf24bit, 1, 1);
    f.SetPixel(0, 0, RGBColor(250, 250, 250));
    TBitmap g = f.CopyAtDepth(4);
    EXPECT_EQ(g.PixelFormat(), TPixelFormat::pf4bit);
    EXPECT_EQ(g.Palette().size(), 16u);
    EXPECT_EQ(g.Pixel(0, 0), clWhite);
    EXPECT_EQ(f.PixelFormat(), TPixelFormat::pf24bit);
}

TEST(Bitmap, AssignSharesPixelsUntilWritten) {
    TBitmap a = Make(TPixelFormat::pf24bit, 4, 4);
    a.SetPixel(1, 1, RGBColor(1, 2, 3));
    a.SetTransparent(true);
    a.SetTransparentColor(RGBColor(9, 9, 9));
    TBitmap b;
    b.Assign(a);
    EXPECT_TRUE(b.SharesPixelsWith(a));
    EXPECT_TRUE(b.Transparent());
    EXPECT_EQ(b.TransparentColor(), RGBColor(9, 9, 9));
    (void)b.ScanLineRead(0);
    EXPECT_TRUE(b.SharesPixelsWith(a));
    b.SetPixel(1, 1, clWhite);
    EXPECT_FALSE(b.SharesPixelsWith(a));
    EXPECT_EQ(a.Pixel(1, 1), RGBColor(1, 2, 3));
}

TEST(Bitmap, TransparentColorDefaults) {
    TBitmap a = Make(TPixelFormat::pf24bit, 2, 2);
    a.SetPixel(0, 1, RGBColor(5, 6, 7));
    EXPECT_EQ(a.TransparentColor(), RGBColor(5, 6, 7));
    TBitmap m = Make(TPixelFormat::pf1bit, 2, 2);
    m.SetPalette(DefaultPalette(1));
    EXPECT_TRUE(m.Monochrome());
    EXPECT_EQ(m.TransparentColor(), clWhite);
    m.SetPalette({{255, 255, 255}, {0, 0, 0}});
    EXPECT_TRUE(m.Monochrome());
    m.SetPalette({{255, 0, 0}, {0, 0, 0}});
    EXPECT_FALSE(m.Monochrome());
}

TEST(Bitmap, DrawClipsAndKeysOutTransparentColour) {
    TBitmap dst = Make(TPixelFormat::pf24bit, 4, 4);
    dst.FillRect({0, 0, 4, 4}, RGBColor(0, 0, 255));
    TBitmap logo = Make(TPixelFormat::pf24bit, 3, 3);
    logo.FillRect({0, 0, 3, 3}, RGBColor(255, 0, 0));
    logo.SetPixel(1, 1, clWhite);
    logo.SetTransparent(true);
    logo.SetTransparentColor(clWhite);
    dst.Draw(-1, -1, logo);  // only the bottom-right 2 x 2 of the logo lands
    EXPECT_EQ(dst.Pixel(0, 0), RGBColor(0, 0, 255));  // the keyed pixel
    EXPECT_EQ(dst.Pixel(1, 0), RGBColor(255, 0, 0));
    EXPECT_EQ(dst.Pixel(1, 1), RGBColor(255, 0, 0));
    EXPECT_EQ(dst.Pixel(2, 2), RGBColor(0, 0, 255));
    dst.Draw(3, 3, logo);  // clipped at the right and bottom
    EXPECT_EQ(dst.Pixel(3, 3), RGBColor(255, 0, 0));
    dst.Draw(10, 10, logo);  // wholly outside: nothing
    dst.Draw(-10, 0, logo);

    // The fourth byte of a 32-bit target is kept.
    TBitmap d32 = Make(TPixelFormat::pf32bit, 1, 1);
    d32.ScanLine(0)[3] = 77;
    logo.SetTransparent(false);
    d32.Draw(0, 0, logo);
    EXPECT_EQ(d32.ScanLine(0)[3], 77);
    EXPECT_EQ(d32.Pixel(0, 0), RGBColor(255, 0, 0));
}

TEST(Bitmap, PictureLimit) {
    EXPECT_TRUE(PictureSizeAllowed(40000, 20000));
    EXPECT_FALSE(PictureSizeAllowed(1 << 20, 1 << 20));
    EXPECT_FALSE(PictureSizeAllowed(INT64_MAX, INT64_MAX));
    EXPECT_THROW(CheckPictureSize(100000, 100000, "BMP"), EInvalidGraphic);
    EXPECT_THROW(CheckPictureSize(0, 10, "BMP"), EInvalidGraphic);
    EXPECT_NO_THROW(CheckPictureSize(6000, 4000, "BMP"));
}
