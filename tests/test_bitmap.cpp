// TBitmap: formats, conversions, copy on write, transparency, drawing.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/limits.h"

#include <cstring>
#include <string>
#include <vector>

using namespace velmaro;

namespace {

// Sets no palette, so tests of indexed formats that depend on certain colours must give one
// themselves.
TBitmap Make(TPixelFormat pf, int w, int h) {
    TBitmap b;
    b.SetPixelFormat(pf);
    b.SetSize(w, h);
    return b;
}

}  // namespace

TEST(Bitmap, StridePadsRowsToFourBytes) {
    // The used bits are rounded up to whole groups of 32. 33 pixels of 1 bit need 5 bytes and get
    // 8; 5 pixels of 24 bits need 15 and get 16.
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
        // Row 1 follows row 0 at a higher address, so rows lie top down in memory. The subtraction
        // also relies on both calls returning rows of one buffer.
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
    // Blue 16 becomes 128 | 4 = 132 and red 1 becomes 8 | 0 = 8: the top bits of the field are
    // repeated in the low bits it lacks.
    EXPECT_EQ(b.ScanLine(0)[0], (16 << 3) | (16 >> 2));  // blue
    EXPECT_EQ(b.ScanLine(0)[2], (1 << 3) | (1 >> 2));    // red

    // 15-bit 5-5-5.
    TBitmap c = Make(TPixelFormat::pf15bit, 1, 1);
    c.ScanLine(0)[0] = 0x00;
    // The low byte comes first, so the pixel is 0x7C00, with red in bits 10 to 14. A full field
    // must reach 255, not 248.
    c.ScanLine(0)[1] = 0x7C;  // red 31
    EXPECT_EQ(c.Pixel(0, 0), RGBColor(255, 0, 0));

    // 32 -> 24 drops the fourth byte.
    TBitmap d = Make(TPixelFormat::pf32bit, 2, 1);
    std::uint8_t* row = d.ScanLine(0);
    // The values 4 and 8 are the fourth bytes and must be missing from the result.
    const std::uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(px, px + 8, row);
    d.SetPixelFormat(TPixelFormat::pf24bit);
    const std::uint8_t expect[6] = {1, 2, 3, 5, 6, 7};
    EXPECT_TRUE(std::equal(expect, expect + 6, d.ScanLine(0)));

    // Indexed expands through the palette, and 24 -> 8 maps to the nearest entry.
    TBitmap e = Make(TPixelFormat::pf8bit, 2, 1);
    e.SetPalette({{10, 20, 30}, {200, 100, 50}});
    // Pixel 0 is left at index 0, which relies on SetSize giving cleared rows.
    e.ScanLine(0)[1] = 1;
    e.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(e.Pixel(0, 0), RGBColor(10, 20, 30));
    EXPECT_EQ(e.Pixel(1, 0), RGBColor(200, 100, 50));
    // The palette is set while the bitmap is still 24-bit and steers the conversion that follows.
    // For (200, 100, 50) the squared distance to (210, 90, 60) is 300, against 52500 to black.
    e.SetPalette({{0, 0, 0}, {210, 90, 60}});
    e.SetPixelFormat(TPixelFormat::pf1bit);
    EXPECT_EQ(e.Pixel(0, 0), clBlack);
    EXPECT_EQ(e.Pixel(1, 0), RGBColor(210, 90, 60));

    // Without a palette the default one is used.
    TBitmap f = Make(TPixelFormat::pf24bit, 1, 1);
    f.SetPixel(0, 0, RGBColor(250, 250, 250));
    // The copy gets the new depth while f keeps its own, as the last check of this test confirms.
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
    // Reading through ScanLineRead must not detach the copy; only the write below may.
    EXPECT_TRUE(b.SharesPixelsWith(a));
    b.SetPixel(1, 1, clWhite);
    EXPECT_FALSE(b.SharesPixelsWith(a));
    // The write through b must land in b's own pixels, so a still shows the old colour.
    EXPECT_EQ(a.Pixel(1, 1), RGBColor(1, 2, 3));
}

TEST(Bitmap, TransparentColorDefaults) {
    TBitmap a = Make(TPixelFormat::pf24bit, 2, 2);
    // (0, 1) is the bottom-left pixel of a 2 x 2 bitmap, from which the transparent colour is
    // taken when none was set.
    a.SetPixel(0, 1, RGBColor(5, 6, 7));
    EXPECT_EQ(a.TransparentColor(), RGBColor(5, 6, 7));
    TBitmap m = Make(TPixelFormat::pf1bit, 2, 2);
    m.SetPalette(DefaultPalette(1));
    EXPECT_TRUE(m.Monochrome());
    // A monochrome bitmap answers white whatever its bottom-left pixel holds.
    EXPECT_EQ(m.TransparentColor(), clWhite);
    // The order of the two entries does not matter for Monochrome, but both must be pure black and
    // white, as the red entry below shows.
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
    // Logo pixel (1, 1) lands here. It is white, the transparent colour, so the blue background
    // stays.
    EXPECT_EQ(dst.Pixel(0, 0), RGBColor(0, 0, 255));  // the keyed pixel
    EXPECT_EQ(dst.Pixel(1, 0), RGBColor(255, 0, 0));
    EXPECT_EQ(dst.Pixel(1, 1), RGBColor(255, 0, 0));
    // This would need logo pixel (3, 3), which lies beyond the logo.
    EXPECT_EQ(dst.Pixel(2, 2), RGBColor(0, 0, 255));
    dst.Draw(3, 3, logo);  // clipped at the right and bottom
    // Only the logo's top-left pixel falls inside the target.
    EXPECT_EQ(dst.Pixel(3, 3), RGBColor(255, 0, 0));
    dst.Draw(10, 10, logo);  // wholly outside: nothing
    // The logo would end at column -7. No check follows these two calls; they only have to return
    // without touching memory outside the rows.
    dst.Draw(-10, 0, logo);

    // The fourth byte of a 32-bit target is kept.
    TBitmap d32 = Make(TPixelFormat::pf32bit, 1, 1);
    d32.ScanLine(0)[3] = 77;
    // With transparency off, every pixel inside the target is copied, white ones included.
    logo.SetTransparent(false);
    d32.Draw(0, 0, logo);
    EXPECT_EQ(d32.ScanLine(0)[3], 77);
    EXPECT_EQ(d32.Pixel(0, 0), RGBColor(255, 0, 0));
}

TEST(Bitmap, PictureLimit) {
    EXPECT_TRUE(PictureSizeAllowed(40000, 20000));
    EXPECT_FALSE(PictureSizeAllowed(1 << 20, 1 << 20));
    // A plain 64-bit product of these sides would overflow, so the limit has to hold without
    // relying on it.
    EXPECT_FALSE(PictureSizeAllowed(INT64_MAX, INT64_MAX));
    EXPECT_THROW(CheckPictureSize(100000, 100000, "BMP"), EInvalidGraphic);
    // A side of zero is refused as well as a picture that is too large.
    EXPECT_THROW(CheckPictureSize(0, 10, "BMP"), EInvalidGraphic);
    EXPECT_NO_THROW(CheckPictureSize(6000, 4000, "BMP"));
}

// ---------------------------------------------------------------------------
// Conversions against a plain per-pixel version of the rules

namespace {

// Serves as both source and target list in the conversion test and as target list in the drawing
// tests. A format added here also needs a case in RefPut.
const TPixelFormat kAllFormats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                    TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                    TPixelFormat::pf32bit};

// Bytes of a row that hold pixels, without the padding to four: 9 pixels of 4 bits use 36 bits,
// thus 5 bytes, although the stride is 8.
std::size_t UsedBytes(int w, TPixelFormat pf) { return (static_cast<std::size_t>(w) * StorageBits(pf) + 7) / 8; }

unsigned RefIndex(const std::uint8_t* row, int x, TPixelFormat pf) {
    // The leftmost pixel sits in the highest bit: x = 10 is byte 1, shifted right by 5.
    if (pf == TPixelFormat::pf1bit) return (row[x / 8] >> (7 - x % 8)) & 1;
    // Even pixels take the high half of the byte, odd ones the low half.
    if (pf == TPixelFormat::pf4bit) return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    return row[x];
}

// Repeats the top bits at the bottom, so 0 stays 0 and 31 becomes 248 + 7 = 255. Rep6 does the
// same for six bits: 63 becomes 252 + 3.
unsigned Rep5(unsigned v) { return v * 8 + v / 4; }
unsigned Rep6(unsigned v) { return v * 4 + v / 16; }

// The colour of pixel x of a stored row, decoded field by field.
TColor RefColor(const std::uint8_t* row, int x, TPixelFormat pf, const TPalette& pal) {
    if (IsIndexed(pf)) {
        const unsigned i = RefIndex(row, x, pf);
        // An index past the end of a short or empty palette counts as black.
        return i < pal.size() ? RGBColor(pal[i].r, pal[i].g, pal[i].b) : clBlack;
    }
    const std::uint8_t* p = row + static_cast<std::size_t>(x) * (StorageBits(pf) / 8);
    if (pf == TPixelFormat::pf15bit || pf == TPixelFormat::pf16bit) {
        const unsigned v = p[0] + 256u * p[1];
        // Masking red with 31 drops the unused bit 15. The 5-6-5 case below needs no mask, as v
        // has only 16 bits.
        if (pf == TPixelFormat::pf15bit)
            return RGBColor(static_cast<std::uint8_t>(Rep5((v >> 10) & 31)), static_cast<std::uint8_t>(Rep5((v >> 5) & 31)),
                            static_cast<std::uint8_t>(Rep5(v & 31)));
        return RGBColor(static_cast<std::uint8_t>(Rep5(v >> 11)), static_cast<std::uint8_t>(Rep6((v >> 5) & 63)),
                        static_cast<std::uint8_t>(Rep5(v & 31)));
    }
    // Bytes are stored blue, green, red; the fourth byte of a 32-bit pixel is ignored.
    return RGBColor(p[2], p[1], p[0]);
}

int RefNearest(const TPalette& pal, TColor c) {
    int best = 0;
    // A negative distance means that no entry has been looked at yet. An empty palette therefore
    // gives index 0.
    long bestD = -1;
    for (std::size_t i = 0; i < pal.size(); ++i) {
        const long dr = pal[i].r - GetRValue(c), dg = pal[i].g - GetGValue(c), db = pal[i].b - GetBValue(c);
        const long d = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index when several entries are equally near; the
        // bitmap must break ties the same way to match.
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Indexed formats use `index` and ignore `c`; the others do the reverse. The 1-bit and 4-bit cases
// only add bits, so the row must start out zeroed.
void RefPut(std::uint8_t* row, int x, TPixelFormat pf, TColor c, unsigned index) {
    const unsigned r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    switch (pf) {
        case TPixelFormat::pf1bit: row[x / 8] |= static_cast<std::uint8_t>((index & 1) << (7 - x % 8)); break;
        case TPixelFormat::pf4bit: row[x / 2] |= static_cast<std::uint8_t>((index & 15) << (x % 2 ? 0 : 4)); break;
        case TPixelFormat::pf8bit: row[x] = static_cast<std::uint8_t>(index); break;
        case TPixelFormat::pf15bit: {
            // Channels are cut, not rounded: 255 / 8 gives 31 and 7 / 8 gives 0.
            const unsigned v = (r / 8) << 10 | (g / 8) << 5 | b / 8;
            row[2 * x] = static_cast<std::uint8_t>(v);
            row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        case TPixelFormat::pf16bit: {
            const unsigned v = (r / 8) << 11 | (g / 4) << 5 | b / 8;
            row[2 * x] = static_cast<std::uint8_t>(v);
            row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        case TPixelFormat::pf24bit:
        case TPixelFormat::pf32bit: {
            // The fourth byte of a 32-bit pixel is not written. In RefConvert's zeroed rows it
            // stays 0, which is thus the value expected of a conversion.
            std::uint8_t* p = row + static_cast<std::size_t>(x) * (StorageBits(pf) / 8);
            p[0] = static_cast<std::uint8_t>(b);
            p[1] = static_cast<std::uint8_t>(g);
            p[2] = static_cast<std::uint8_t>(r);
            break;
        }
    }
}

// The rows (used bytes only) and palette a conversion must give.
struct RefResult {
    std::vector<std::vector<std::uint8_t>> rows;
    TPalette palette;
};

// Works out the expected result one pixel at a time, using only the size, rows and palette of the
// source, so that the bitmap's own conversion code has no part in it.
RefResult RefConvert(const TBitmap& src, TPixelFormat to) {
    RefResult out;
    const TPixelFormat from = src.PixelFormat();
    const std::size_t cap = IsIndexed(to) ? std::size_t{1} << FormatBits(to) : 0;
    // The source palette is kept when it is not empty and fits the target, even if the source is
    // not indexed; otherwise the default one is used. A target that is not indexed ends with no
    // palette.
    if (IsIndexed(to))
        out.palette = !src.Palette().empty() && src.Palette().size() <= cap ? src.Palette() : DefaultPalette(FormatBits(to));
    // With an unchanged palette, indices are copied instead of searched for. This matters for
    // duplicate entries, where a search would always give the first.
    const bool keepIndices = IsIndexed(from) && IsIndexed(to) && out.palette == src.Palette();
    for (int y = 0; y < src.Height(); ++y) {
        const std::uint8_t* s = src.ScanLineRead(y);
        std::vector<std::uint8_t> row(UsedBytes(src.Width(), to), 0);
        for (int x = 0; x < src.Width(); ++x) {
            const TColor c = RefColor(s, x, from, src.Palette());
            unsigned index = 0;
            if (keepIndices) {
                index = RefIndex(s, x, from);
                // An 8-bit source with 3 palette entries keeps them at 4 bits. Index 10 is then
                // copied although it is past the palette, while index 200 does not fit and becomes
                // the entry nearest to black.
                if (index >= cap) index = static_cast<unsigned>(RefNearest(out.palette, c));
            } else if (IsIndexed(to)) {
                index = static_cast<unsigned>(RefNearest(out.palette, c));
            }
            RefPut(row.data(), x, to, c, index);
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

TBitmap RandomOf(TPixelFormat pf, int w, int h, std::size_t paletteSize, std::uint32_t seed) {
    // The same arguments always give the same picture, so a failing case can be repeated.
    std::uint32_t s = seed * 2654435761u + 7;
    auto next = [&] { return (s = s * 1664525u + 1013904223u) >> 24; };
    TBitmap b = Make(pf, w, h);
    TPalette pal(paletteSize);
    for (auto& e : pal) e = {static_cast<std::uint8_t>(next()), static_cast<std::uint8_t>(next()), static_cast<std::uint8_t>(next())};
    // Set for formats without indices too, since such a palette guides a later conversion to an
    // indexed format.
    b.SetPalette(pal);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (std::size_t i = 0; i < UsedBytes(w, pf); ++i) row[i] = static_cast<std::uint8_t>(next());
        // Padding bits of the last byte stay clear, as the bitmap keeps them.
        const int spare = static_cast<int>(UsedBytes(w, pf) * 8 - static_cast<std::size_t>(w) * StorageBits(pf));
        // A 1-bit row of 37 pixels uses 5 bytes with 3 bits to spare, so its last byte is masked
        // with 0xF8.
        if (spare > 0) row[UsedBytes(w, pf) - 1] &= static_cast<std::uint8_t>(0xFF << spare);
    }
    return b;
}

}  // namespace

TEST(Bitmap, EveryConversionMatchesThePlainRules) {
    // Palettes: none, short (indices past them are black), full for 4 bits
    // (too long for 1 bit), full for 8 bits.
    for (const auto from : kAllFormats) {
        for (const std::size_t palSize : {std::size_t{0}, std::size_t{3}, std::size_t{16}, std::size_t{256}}) {
            // Palettes the source format cannot hold are left out, so a 1-bit source runs only
            // without a palette and a 4-bit one with 0, 3 and 16 entries.
            if (IsIndexed(from) && palSize > (std::size_t{1} << FormatBits(from))) continue;
            // The odd width 37 leaves the last byte partly filled at 1 and 4 bits, where packing
            // errors at the end of a row would show.
            const TBitmap src = RandomOf(from, 37, 3, palSize, static_cast<std::uint32_t>(FormatBits(from) * 1000 + palSize));
            for (const auto to : kAllFormats) {
                if (to == from) continue;
                SCOPED_TRACE(std::to_string(FormatBits(from)) + " -> " + std::to_string(FormatBits(to)) + ", palette " +
                             std::to_string(palSize));
                const RefResult want = RefConvert(src, to);
                // The copy is what gets converted; src must stay as it is, because the next target
                // format starts from it again.
                TBitmap got(src);
                got.SetPixelFormat(to);
                ASSERT_EQ(got.PixelFormat(), to);
                EXPECT_EQ(got.Palette(), want.palette);
                // Only bytes holding pixels are compared; the padding at the end of a row is left
                // out.
                for (int y = 0; y < got.Height(); ++y)
                    ASSERT_EQ(std::vector<std::uint8_t>(got.ScanLineRead(y), got.ScanLineRead(y) + want.rows[y].size()),
                              want.rows[y])
                        << "row " << y;
            }
        }
    }
}

TEST(Bitmap, CopyAtDepthUsesTheSameRules) {
    // A source without a palette, so each indexed depth has to fall back on its default palette.
    const TBitmap src = RandomOf(TPixelFormat::pf32bit, 9, 2, 0, 5);
    for (int bits : {1, 4, 8, 24}) {
        const TBitmap c = src.CopyAtDepth(bits);
        const RefResult want = RefConvert(src, FormatFromBits(bits));
        EXPECT_EQ(c.Palette(), want.palette);
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(std::vector<std::uint8_t>(c.ScanLineRead(y), c.ScanLineRead(y) + want.rows[y].size()), want.rows[y]);
    }
    EXPECT_EQ(src.PixelFormat(), TPixelFormat::pf32bit);
    // A depth of 16 is refused here, although SetPixelFormat does convert to pf16bit.
    EXPECT_THROW(src.CopyAtDepth(16), EInvalidGraphic);
    // A copy at the bitmap's own depth is a shared copy, not a conversion.
    const TBitmap same = src.CopyAtDepth(24).CopyAtDepth(24);
    EXPECT_EQ(same.PixelFormat(), TPixelFormat::pf24bit);
}

TEST(Bitmap, MonochromeFromIndexedKeepsTheColours) {
    // Index 5 is white in the 8-bit palette: it must stay white, not turn
    // into whatever index 5 means in the new black-and-white palette.
    TBitmap b = Make(TPixelFormat::pf8bit, 2, 1);
    TPalette pal(6, {0, 0, 0});
    pal[5] = {250, 250, 250};
    b.SetPalette(pal);
    b.ScanLine(0)[0] = 5;
    b.SetMonochrome(true);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf1bit);
    EXPECT_TRUE(b.Monochrome());
    // (250, 250, 250) has a squared distance of 75 to white and 187500 to black.
    EXPECT_EQ(b.Pixel(0, 0), clWhite);
    EXPECT_EQ(b.Pixel(1, 0), clBlack);
    b.SetMonochrome(false);
    // Leaving monochrome gives 24 bits, not the 8 bits the bitmap had before.
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(b.Pixel(0, 0), clWhite);
}

TEST(Bitmap, MovedFromBitmapIsEmpty) {
    TBitmap a = Make(TPixelFormat::pf24bit, 3, 3);
    TBitmap b(std::move(a));
    EXPECT_EQ(b.Width(), 3);
    EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): the state is specified
    EXPECT_EQ(a.Width(), 0);
    // A moved-from bitmap must be able to allocate pixels of its own again.
    a.SetSize(2, 2);  // usable again
    EXPECT_NE(a.ScanLine(1), nullptr);
}

TEST(Bitmap, BitsDetachButBitsReadDoesNot) {
    TBitmap a = Make(TPixelFormat::pf8bit, 4, 2);
    TBitmap b(a);
    (void)b.BitsRead();
    EXPECT_TRUE(b.SharesPixelsWith(a));
    // Bits gives write access, so it must detach before it returns the pointer; otherwise the 9
    // would show up in a as well.
    b.Bits()[0] = 9;
    EXPECT_FALSE(b.SharesPixelsWith(a));
    EXPECT_EQ(a.ScanLineRead(0)[0], 0);
    // A format change of one side leaves the other as it was.
    TBitmap c(a);
    c.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(a.PixelFormat(), TPixelFormat::pf8bit);
    EXPECT_EQ(a.Stride(), 4u);
}

TEST(Bitmap, DrawOnEveryTargetFormat) {
    // A 2 x 2 16-bit source whose bottom-left pixel (the automatic key) is
    // green; the other pixels are red.
    TBitmap src = Make(TPixelFormat::pf16bit, 2, 2);
    src.FillRect({0, 0, 2, 2}, RGBColor(255, 0, 0));
    src.SetPixel(0, 1, RGBColor(0, 255, 0));
    src.SetTransparent(true);
    // Asserted because the checks below mean nothing if the key is another colour.
    ASSERT_EQ(src.TransparentColor(), RGBColor(0, 255, 0));
    for (const auto pf : kAllFormats) {
        SCOPED_TRACE(FormatBits(pf));
        TBitmap dst = Make(pf, 3, 3);
        if (IsIndexed(pf)) dst.SetPalette(DefaultPalette(FormatBits(pf)));
        dst.FillRect({0, 0, 3, 3}, clBlack);
        // The source covers (1, 1) to (2, 2), so its keyed pixel falls on (1, 2).
        dst.Draw(1, 1, src);
        // Red lands as the nearest colour the target holds; the keyed pixel
        // and everything outside the source stay black.
        TBitmap red = Make(pf, 1, 1);
        if (IsIndexed(pf)) red.SetPalette(DefaultPalette(FormatBits(pf)));
        // Lets SetPixel decide how the format shows red. In black and white that is black, with a
        // squared distance of 65025 against 130050 to white.
        red.SetPixel(0, 0, RGBColor(255, 0, 0));
        EXPECT_EQ(dst.Pixel(1, 1), red.Pixel(0, 0));
        EXPECT_EQ(dst.Pixel(2, 1), red.Pixel(0, 0));
        EXPECT_EQ(dst.Pixel(2, 2), red.Pixel(0, 0));
        EXPECT_EQ(dst.Pixel(1, 2), clBlack);
        EXPECT_EQ(dst.Pixel(0, 0), clBlack);
    }
}

TEST(Bitmap, DrawOnItselfReadsTheOriginalPixels) {
    TBitmap b = Make(TPixelFormat::pf24bit, 4, 1);
    for (int x = 0; x < 4; ++x) b.SetPixel(x, 0, RGBColor(static_cast<std::uint8_t>(x * 10), 0, 0));
    // Shifts the row one pixel to the right. Copying left to right in place would read pixels
    // already overwritten and spread the first 0 over the whole row.
    b.Draw(1, 0, b);
    // The starting row is 0, 10, 20, 30. Pixel 0 is not drawn on, and the 30 falls off the right
    // edge.
    const std::uint8_t want[4] = {0, 0, 10, 20};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(GetRValue(b.Pixel(x, 0)), want[x]) << x;
}

TEST(Bitmap, FillRectOnEveryFormat) {
    const TColor c = RGBColor(200, 100, 50);
    for (const auto pf : kAllFormats) {
        SCOPED_TRACE(FormatBits(pf));
        TBitmap b = Make(pf, 5, 3);
        // The fourth byte of pixel 2 in row 1, inside the area about to be filled, so the later
        // check proves that the fill skips it.
        if (pf == TPixelFormat::pf32bit) b.ScanLine(1)[4 * 2 + 3] = 66;
        // Right and bottom are exclusive: columns 0 to 2 of rows 1 and 2 are filled.
        b.FillRect({-2, 1, 3, 99}, c);  // clipped left and bottom
        // A single pixel set to the same colour shows what the format makes of it, be it a nearest
        // entry or cut channels.
        TBitmap one = Make(pf, 1, 1);
        one.SetPixel(0, 0, c);
        // Pixel (4, 0) lies outside the fill and stands for the untouched background, so the test
        // need not know what a cleared row looks like in each format.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(b.Pixel(x, y), (y >= 1 && x < 3) ? one.Pixel(0, 0) : b.Pixel(4, 0)) << x << "," << y;
        if (pf == TPixelFormat::pf32bit) {
            EXPECT_EQ(b.ScanLineRead(1)[4 * 2 + 3], 66);
        }
    }
}

TEST(Bitmap, TransparentColourRules) {
    TBitmap m = Make(TPixelFormat::pf1bit, 2, 2);
    m.SetPalette({{0, 0, 0}, {255, 255, 255}});  // bottom-left pixel is black
    // The rule for monochrome bitmaps wins over the bottom-left pixel.
    EXPECT_EQ(m.TransparentColor(), clWhite);
    // A colour set explicitly wins over both automatic rules, and TransparentColorFixed tells that
    // one was set.
    m.SetTransparentColor(RGBColor(1, 2, 3));
    EXPECT_TRUE(m.TransparentColorFixed());
    EXPECT_EQ(m.TransparentColor(), RGBColor(1, 2, 3));
    TBitmap e;
    // With no pixels there is no bottom-left one to take the colour from.
    EXPECT_EQ(e.TransparentColor(), clNone);
    // Assign takes the settings along.
    TBitmap copy;
    copy.Assign(m);
    EXPECT_EQ(copy.TransparentColor(), RGBColor(1, 2, 3));
}

TEST(Bitmap, DeviceFormatIsThirtyTwoBits) {
    TBitmap b = Make(TPixelFormat::pf8bit, 2, 1);
    b.SetPixel(1, 0, clWhite);
    b.SetDeviceFormat();
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(TBitmap::DisplayBitsPerPixel(), 32);
    // At 32 bits every colour can be shown exactly, so it comes back unchanged.
    EXPECT_EQ(TBitmap::NearestDisplayColor(RGBColor(1, 2, 3)), RGBColor(1, 2, 3));
}
