// BMP reading and writing: the public BMP suite, hand-built files for each
// header field and run-length code, round trips of every depth.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/bmp.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TestData;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A small BMP file built field by field. Offsets of the information header
// fields are from the start of the file (14 + field offset).
struct BmpBuilder {
    std::uint32_t headerSize = 40;
    std::int32_t width = 4;
    std::int32_t height = 2;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t clrUsed = 0;
    std::vector<std::uint32_t> masks;  // written after a 40-byte header, or inside a larger one
    TPalette palette;
    Bytes pixels;                      // the pixel array as stored
    bool autoPixels = true;            // fill `pixels` with zero rows when empty

    Bytes Build() const {
        const bool core = headerSize == 12;
        std::size_t maskBytes = headerSize == 40 ? 4 * masks.size() : 0;
        const std::size_t entry = core ? 3 : 4;
        const std::size_t off = 14 + headerSize + maskBytes + entry * palette.size();
        Bytes px = pixels;
        if (px.empty() && autoPixels) {
            const std::size_t row = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
            px.assign(row * static_cast<std::size_t>(height < 0 ? -height : height), 0);
        }
        Bytes b(off + px.size(), 0);
        b[0] = 'B';
        b[1] = 'M';
        Put32(b, 2, static_cast<std::uint32_t>(b.size()));
        Put32(b, 10, static_cast<std::uint32_t>(off));
        Put32(b, 14, headerSize);
        if (core) {
            Put16(b, 18, static_cast<std::uint32_t>(width));
            Put16(b, 20, static_cast<std::uint32_t>(height));
            Put16(b, 22, 1);
            Put16(b, 24, bits);
        } else {
            Put32(b, 18, static_cast<std::uint32_t>(width));
            Put32(b, 22, static_cast<std::uint32_t>(height));
            Put16(b, 26, 1);
            Put16(b, 28, bits);
            if (headerSize >= 20) Put32(b, 30, compression);
            if (headerSize >= 24 && compression != 0) Put32(b, 34, static_cast<std::uint32_t>(px.size()));
            if (headerSize >= 36) Put32(b, 46, clrUsed);
            // Masks follow a 40-byte header, or sit at its byte 40 on in larger ones.
            const std::size_t at = 54;
            for (std::size_t i = 0; i < masks.size(); ++i)
                if (headerSize == 40 || 40 + 4 * i + 4 <= headerSize) Put32(b, at + 4 * i, masks[i]);
        }
        std::size_t at = 14 + headerSize + maskBytes;
        for (const auto& e : palette) {
            b[at] = e.b;
            b[at + 1] = e.g;
            b[at + 2] = e.r;
            at += entry;
        }
        std::copy(px.begin(), px.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
        return b;
    }
};

TBitmap Load(const Bytes& bytes) {
    TMemoryStream s(bytes);
    TBitmap b;
    b.LoadFromStream(s);
    return b;
}

Bytes Save(const TBitmap& b) {
    TMemoryStream s;
    b.SaveToStream(s);
    return s.Data();
}

// The message of the EInvalidGraphic that loading `bytes` throws ("" when it loads).
std::string LoadError(const Bytes& bytes) {
    try {
        Load(bytes);
    } catch (const EInvalidGraphic& e) {
        return e.what();
    }
    return "";
}

const TPalette kGreyRamp4 = {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}};

}  // namespace

// ---------------------------------------------------------------------------
// Hand-built files

TEST(BmpRead, HeaderVariantsGiveTheSamePixels) {
    // A 3 x 2 8-bit picture stored under every header size read.
    const TPalette pal = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const Bytes rows = {0, 1, 2, 0, 2, 1, 0, 0};  // bottom row first, 4-byte rows
    for (std::uint32_t hs : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
        BmpBuilder bb;
        bb.headerSize = hs;
        bb.width = 3;
        bb.bits = 8;
        bb.palette = pal;
        bb.clrUsed = 3;
        bb.pixels = rows;
        const TBitmap b = Load(bb.Build());
        SCOPED_TRACE(hs);
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
        EXPECT_EQ(b.Palette().size(), 3u);
        EXPECT_EQ(b.Pixel(0, 1), RGBColor(255, 0, 0));  // bottom row
        EXPECT_EQ(b.Pixel(2, 1), RGBColor(0, 0, 255));
        EXPECT_EQ(b.Pixel(0, 0), RGBColor(0, 0, 255));  // top row
        EXPECT_EQ(b.Pixel(2, 0), RGBColor(255, 0, 0));
    }
}

TEST(BmpRead, TopDownAndStreamOffset) {
    BmpBuilder bb;
    bb.width = 1;
    bb.height = -2;
    bb.pixels = {1, 2, 3, 0, 4, 5, 6, 0};  // top row first
    Bytes file = bb.Build();
    // The file starts inside a larger stream: offsets count from its start.
    Bytes wrapped = {9, 9, 9};
    wrapped.insert(wrapped.end(), file.begin(), file.end());
    TMemoryStream s(wrapped);
    s.SetPosition(3);
    TBitmap b;
    b.LoadFromStream(s);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(3, 2, 1));
    EXPECT_EQ(b.Pixel(0, 1), RGBColor(6, 5, 4));
}

TEST(BmpRead, BitFieldsChooseTheFormat) {
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint32_t compression;
        std::vector<std::uint32_t> masks;
        std::uint32_t pixel;  // one stored pixel
        TPixelFormat pf;
        TColor colour;
        int alpha;  // fourth byte expected, -1 when the format has none
    };
    const Case cases[] = {
        {"plain 16 is 5-5-5", 16, 0, {}, 0xFC00, TPixelFormat::pf15bit, RGBColor(255, 0, 0), -1},
        {"5-5-5 masks", 16, 3, {0x7C00, 0x3E0, 0x1F}, 0x03E0, TPixelFormat::pf15bit, RGBColor(0, 255, 0), -1},
        {"5-6-5 masks", 16, 3, {0xF800, 0x7E0, 0x1F}, 0x07E0, TPixelFormat::pf16bit, RGBColor(0, 255, 0), -1},
        {"4-4-4 to 24", 16, 3, {0xF00, 0xF0, 0xF}, 0x0F51, TPixelFormat::pf24bit, RGBColor(255, 85, 17), -1},
        {"4-4-4-4 alpha", 16, 6, {0xF00, 0xF0, 0xF, 0xF000}, 0x8F00, TPixelFormat::pf32bit, RGBColor(255, 0, 0), 136},
        {"1-5-5-5 alpha", 16, 6, {0x7C00, 0x3E0, 0x1F, 0x8000}, 0x801F, TPixelFormat::pf32bit, RGBColor(0, 0, 255), 255},
        {"plain 32", 32, 0, {}, 0x7F102030, TPixelFormat::pf32bit, RGBColor(0x10, 0x20, 0x30), 0x7F},
        {"32 standard masks, no alpha", 32, 3, {0xFF0000, 0xFF00, 0xFF}, 0x11223344, TPixelFormat::pf24bit,
         RGBColor(0x22, 0x33, 0x44), -1},
        {"32 RGBA order", 32, 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0x80332211, TPixelFormat::pf32bit,
         RGBColor(0x11, 0x22, 0x33), 0x80},
        {"32 with 10-bit channels", 32, 3, {0x3FF00000, 0xFFC00, 0x3FF}, 0x3FF00000, TPixelFormat::pf24bit,
         RGBColor(255, 0, 0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BmpBuilder bb;
        bb.width = 1;
        bb.height = 1;
        bb.bits = c.bits;
        bb.compression = c.compression;
        bb.masks = c.masks;
        bb.pixels = {static_cast<std::uint8_t>(c.pixel), static_cast<std::uint8_t>(c.pixel >> 8),
                     static_cast<std::uint8_t>(c.pixel >> 16), static_cast<std::uint8_t>(c.pixel >> 24)};
        const TBitmap b = Load(bb.Build());
        EXPECT_EQ(b.PixelFormat(), c.pf);
        EXPECT_EQ(b.Pixel(0, 0), c.colour);
        if (c.alpha >= 0) {
            EXPECT_EQ(b.ScanLineRead(0)[3], c.alpha);
        }
    }
    // The same masks inside a V5 header (alpha mask at byte 52 of it).
    BmpBuilder v5;
    v5.headerSize = 124;
    v5.width = 1;
    v5.height = 1;
    v5.bits = 32;
    v5.compression = 3;
    v5.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    v5.pixels = {1, 2, 3, 4};
    const TBitmap b = Load(v5.Build());
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(b.ScanLineRead(0)[3], 4);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(3, 2, 1));
}

TEST(BmpRead, IndexedDepthsAndShortPalettes) {
    // 1-bit, 2-bit (loaded as 4-bit) and 4-bit rows of 5 pixels.
    BmpBuilder one;
    one.width = 5;
    one.height = 1;
    one.bits = 1;
    one.palette = {{0, 0, 0}, {255, 255, 255}};
    one.pixels = {0xA8, 0, 0, 0};  // 1 0 1 0 1
    const TBitmap b1 = Load(one.Build());
    EXPECT_EQ(b1.PixelFormat(), TPixelFormat::pf1bit);
    EXPECT_TRUE(b1.Monochrome());
    EXPECT_EQ(b1.Pixel(0, 0), clWhite);
    EXPECT_EQ(b1.Pixel(1, 0), clBlack);
    EXPECT_EQ(b1.Pixel(4, 0), clWhite);

    BmpBuilder two = one;
    two.bits = 2;
    two.palette = kGreyRamp4;
    two.pixels = {0x1B, 0x80, 0, 0};  // 0 1 2 3 2
    const TBitmap b2 = Load(two.Build());
    EXPECT_EQ(b2.PixelFormat(), TPixelFormat::pf4bit);
    EXPECT_EQ(b2.Palette(), kGreyRamp4);
    for (int x = 0; x < 5; ++x) {
        const std::uint8_t v = kGreyRamp4[x < 4 ? x : 2].r;
        EXPECT_EQ(b2.Pixel(x, 0), RGBColor(v, v, v)) << x;
    }

    // A 4-bit file with a 3-entry table (colours used = 3).
    BmpBuilder four = one;
    four.bits = 4;
    four.palette = {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}};
    four.clrUsed = 3;
    four.pixels = {0x01, 0x22, 0x10, 0};
    const TBitmap b4 = Load(four.Build());
    EXPECT_EQ(b4.Palette().size(), 3u);
    EXPECT_EQ(b4.Pixel(1, 0), RGBColor(20, 20, 20));
    EXPECT_EQ(b4.Pixel(4, 0), RGBColor(20, 20, 20));

    // ...and an index past that table is refused.
    four.pixels = {0x03, 0, 0, 0};
    EXPECT_EQ(LoadError(four.Build()), kBmpNotValid);
    // Bits beyond the width (row padding) are not pixels: never checked.
    four.pixels = {0x00, 0x00, 0x0F, 0xFF};
    EXPECT_EQ(LoadError(four.Build()), "");
}

TEST(BmpRead, RunLengthCodes) {
    // RLE8, 6 x 3, bottom-up:
    //   row 0: run of 3 x 7, literal 1 2 3 (odd count, padded)
    //   row 1: delta right 2, up 1 (to row 2) skipping the rest of row 1
    //   row 2 from x = 2: run 2 x 9, end of row, end of picture
    BmpBuilder bb;
    bb.width = 6;
    bb.height = 3;
    bb.bits = 8;
    bb.compression = 1;
    bb.palette.resize(10);
    for (int i = 0; i < 10; ++i) bb.palette[i] = {static_cast<std::uint8_t>(i * 10), 0, 0};
    bb.pixels = {3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 0, 0, 1};
    const TBitmap b = Load(bb.Build());
    auto idx = [&](int x, int y) { return GetRValue(b.Pixel(x, y)) / 10; };
    const int want[3][6] = {{0, 0, 9, 9, 0, 0}, {0, 0, 0, 0, 0, 0}, {7, 7, 7, 1, 2, 3}};  // top row first
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(idx(x, y), want[y][x]) << x << "," << y;

    // RLE4, 6 x 1: run of 3 alternating (1, 2), literal 3 nibbles (4 5 6) padded.
    BmpBuilder r4;
    r4.width = 6;
    r4.height = 1;
    r4.bits = 4;
    r4.compression = 2;
    r4.palette = bb.palette;
    r4.pixels = {3, 0x12, 0, 3, 0x45, 0x60, 0, 1};
    const TBitmap c = Load(r4.Build());
    const int want4[6] = {1, 2, 1, 4, 5, 6};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(GetRValue(c.Pixel(x, 0)) / 10, want4[x]) << x;

    // Data that end after the last row without an end-of-picture code load.
    r4.pixels = {3, 0x12, 0, 3, 0x45, 0x60, 0, 0};
    EXPECT_EQ(LoadError(r4.Build()), "");
}

TEST(BmpRead, RefusesBadRunLengthData) {
    struct Case {
        const char* name;
        Bytes data;
        const char* error;
    };
    const Case cases[] = {
        {"ends in the middle", {2, 1}, kBmpTruncated},
        {"literal cut short", {0, 5, 1, 1}, kBmpTruncated},
        {"delta cut short", {0, 2, 1}, kBmpTruncated},
        {"index past the table", {2, 9, 0, 0, 0, 1}, kBmpNotValid},
    };
    for (const auto& c : cases) {
        BmpBuilder bb;
        bb.width = 6;
        bb.height = 2;
        bb.bits = 8;
        bb.compression = 1;
        bb.palette = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
        bb.clrUsed = 3;
        bb.pixels = c.data;
        EXPECT_EQ(LoadError(bb.Build()), c.error) << c.name;
    }
}

// Runs and literals that pass the end of their row are cut there and the
// next code is read as usual; a delta out of the picture ends it, as does
// the end of the last row.
TEST(BmpRead, RunLengthCodesOutsideThePicture) {
    struct Case {
        const char* name;
        std::uint32_t compression;
        Bytes data;
        const char* rows;  // palette indices, top row first, one digit a pixel
    };
    const Case cases[] = {
        {"run past the row end", 1, {7, 1, 2, 2, 0, 0, 3, 3, 0, 1}, "333000111111"},
        {"literal past the row end", 1, {0, 7, 1, 2, 3, 1, 2, 3, 1, 0, 0, 0, 1, 3, 0, 1}, "300000123123"},
        {"delta past the right edge", 1, {2, 1, 0, 2, 5, 0, 3, 3, 0, 1}, "000000110000"},
        {"delta to the right edge", 1, {2, 1, 0, 2, 4, 0, 3, 3, 0, 0, 2, 2, 0, 1}, "220000110000"},
        {"delta below the last row", 1, {2, 1, 0, 2, 0, 2, 3, 3, 0, 1}, "000000110000"},
        {"codes after the last row", 1, {6, 1, 0, 0, 6, 2, 0, 0, 6, 3, 0, 1}, "222222111111"},
        {"RLE4 run past the row end", 2, {7, 0x12, 2, 0x33, 0, 0, 3, 0x30, 0, 1}, "303000121212"},
        {"RLE4 literal past the row end", 2, {0, 7, 0x12, 0x31, 0x23, 0x10, 0, 0, 1, 0x30, 0, 1}, "300000123123"},
    };
    for (const auto& c : cases) {
        BmpBuilder bb;
        bb.width = 6;
        bb.height = 2;
        bb.bits = c.compression == 1 ? 8 : 4;
        bb.compression = c.compression;
        bb.palette = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}};
        bb.pixels = c.data;
        ASSERT_EQ(LoadError(bb.Build()), "") << c.name;
        const TBitmap b = Load(bb.Build());
        std::string got;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 6; ++x) got += static_cast<char>('0' + GetRValue(b.Pixel(x, y)) / 10);
        EXPECT_EQ(got, c.rows) << c.name;
    }
}

// The file size of the file header is not what tells a cut file: a file
// whose pixels are all there loads whatever the field says.
TEST(BmpRead, FileSizeFieldIsNotConsulted) {
    for (const std::uint32_t size : {0u, 1u, 0xFFFFFFFFu}) {
        BmpBuilder bb;
        bb.pixels.assign(24, 0x40);
        Bytes f = bb.Build();
        Put32(f, 2, size);
        const TBitmap b = Load(f);
        EXPECT_EQ(b.Pixel(3, 1), RGBColor(0x40, 0x40, 0x40)) << size;
    }
}

TEST(BmpRead, RefusesMalformedHeaders) {
    struct Case {
        const char* name;
        void (*edit)(BmpBuilder&, Bytes&);
        std::string error;
    };
    const std::string tooLarge = "BMP picture of 100000 x 100000 pixels is larger than the limit of 1000 megapixels.";
    const Case cases[] = {
        {"signature", [](BmpBuilder&, Bytes& f) { f[1] = 'A'; }, kBmpNotValid},
        {"header size 11", [](BmpBuilder&, Bytes& f) { Put32(f, 14, 11); }, kBmpNotValid},
        {"header size 66", [](BmpBuilder&, Bytes& f) { Put32(f, 14, 66); }, kBmpNotValid},
        {"header size past the end", [](BmpBuilder&, Bytes& f) { Put32(f, 14, 124); }, kBmpTruncated},
        {"planes 2", [](BmpBuilder&, Bytes& f) { Put16(f, 26, 2); }, kBmpNotValid},
        {"zero width", [](BmpBuilder&, Bytes& f) { Put32(f, 18, 0); }, kBmpNotValid},
        {"zero height", [](BmpBuilder&, Bytes& f) { Put32(f, 22, 0); }, kBmpNotValid},
        {"negative width", [](BmpBuilder&, Bytes& f) { Put32(f, 18, static_cast<std::uint32_t>(-4)); }, kBmpNotValid},
        {"picture limit", [](BmpBuilder&, Bytes& f) { Put32(f, 18, 100000); Put32(f, 22, 100000); }, tooLarge},
        {"most negative height", [](BmpBuilder&, Bytes& f) { Put32(f, 22, 0x80000000u); }, "BMP picture of 4 x 2147483648 pixels is larger than the limit of 1000 megapixels."},
        {"3 bits per pixel", [](BmpBuilder&, Bytes& f) { Put16(f, 28, 3); }, kBmpNotValid},
        {"RLE8 with 24 bits", [](BmpBuilder&, Bytes& f) { Put32(f, 30, 1); }, kBmpNotValid},
        {"bit fields with 24 bits", [](BmpBuilder&, Bytes& f) { Put32(f, 30, 3); }, kBmpNotValid},
        {"compression 9", [](BmpBuilder&, Bytes& f) { Put32(f, 30, 9); }, kBmpNotValid},
        {"JPEG inside", [](BmpBuilder&, Bytes& f) { Put32(f, 30, 4); }, std::string(kBmpUnsupported) + ": JPEG compression"},
        {"PNG inside", [](BmpBuilder&, Bytes& f) { Put32(f, 30, 5); }, std::string(kBmpUnsupported) + ": PNG compression"},
        {"64 bits", [](BmpBuilder&, Bytes& f) { Put16(f, 28, 64); }, std::string(kBmpUnsupported) + ": 64 bits per pixel"},
        {"negative density", [](BmpBuilder&, Bytes& f) { Put32(f, 38, static_cast<std::uint32_t>(-1)); }, kBmpNotValid},
        {"absurd density", [](BmpBuilder&, Bytes& f) { Put32(f, 42, 30000000); }, kBmpNotValid},
        {"pixel offset inside the headers", [](BmpBuilder&, Bytes& f) { Put32(f, 10, 40); }, kBmpNotValid},
        {"pixel offset beyond the end", [](BmpBuilder&, Bytes& f) { Put32(f, 10, 5000); }, kBmpTruncated},
        {"pixels past the end", [](BmpBuilder&, Bytes& f) { Put32(f, 10, Get32(f, 10) + 4); }, kBmpTruncated},
        {"image size beyond the file", [](BmpBuilder&, Bytes& f) { Put32(f, 34, 0x7F000000); }, kBmpNotValid},
        {"colour table past the end", [](BmpBuilder&, Bytes& f) { Put32(f, 46, 0x12345678); }, kBmpNotValid},
        {"file cut inside the header", [](BmpBuilder&, Bytes& f) { f.resize(30); }, kBmpTruncated},
        {"file of one byte", [](BmpBuilder&, Bytes& f) { f.resize(1); }, kBmpTruncated},
    };
    for (const auto& c : cases) {
        BmpBuilder bb;
        Bytes f = bb.Build();
        c.edit(bb, f);
        EXPECT_EQ(LoadError(f), c.error) << c.name;
    }

    // Bit-field masks.
    struct MaskCase {
        const char* name;
        std::uint16_t bits;
        std::vector<std::uint32_t> masks;
    };
    const MaskCase masks[] = {
        {"overlapping", 16, {0xF800, 0x0FE0, 0x1F}},
        {"not contiguous", 16, {0xF100, 0x7E0, 0x1F}},
        {"blue missing", 16, {0xFF00, 0xFF, 0}},
        {"wider than the pixel", 16, {0x1F0000, 0x7E0, 0x1F}},
        {"alpha overlaps", 32, {0xFF0000, 0xFF00, 0xFF, 0xFFFF0000}},
    };
    for (const auto& m : masks) {
        BmpBuilder bb;
        bb.bits = m.bits;
        bb.compression = m.masks.size() == 4 ? 6 : 3;
        bb.masks = m.masks;
        EXPECT_EQ(LoadError(bb.Build()), kBmpNotValid) << m.name;
    }
}

TEST(BmpRead, EveryPrefixOfAFileIsRefused) {
    // Cut files of each storage kind never load and never read past the end.
    std::vector<Bytes> files;
    BmpBuilder rgb;
    rgb.width = 3;
    rgb.pixels.assign(24, 0x55);
    files.push_back(rgb.Build());
    BmpBuilder pal;
    pal.width = 3;
    pal.bits = 8;
    pal.palette = kGreyRamp4;
    pal.pixels.assign(8, 1);
    files.push_back(pal.Build());
    BmpBuilder rle;
    rle.width = 4;
    rle.bits = 8;
    rle.compression = 1;
    rle.palette = kGreyRamp4;
    rle.pixels = {4, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1};
    files.push_back(rle.Build());
    for (const auto& f : files) {
        ASSERT_EQ(LoadError(f), "");
        for (std::size_t n = 0; n < f.size(); ++n) {
            Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(LoadError(cut), "") << "prefix of " << n << " bytes";
            // Also with the file and image sizes cleared, so the checks of
            // the colour table and pixel data are the ones that must catch it.
            if (n >= 38) {
                Put32(cut, 2, 0);
                Put32(cut, 34, 0);
                EXPECT_NE(LoadError(cut), "") << "prefix of " << n << " bytes, sizes cleared";
            }
        }
    }
}

TEST(BmpRead, FailureLeavesTheBitmapAndLoadKeepsTransparency) {
    TBitmap b;
    b.SetSize(2, 2);
    b.SetPixel(0, 0, RGBColor(1, 2, 3));
    b.SetTransparent(true);
    b.SetTransparentColor(RGBColor(4, 5, 6));
    Bytes bad = BmpBuilder().Build();
    bad.resize(bad.size() - 1);
    TMemoryStream s(bad);
    EXPECT_THROW(b.LoadFromStream(s), EInvalidGraphic);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(1, 2, 3));

    TMemoryStream good(BmpBuilder().Build());
    b.LoadFromStream(good);
    EXPECT_EQ(b.Width(), 4);
    EXPECT_TRUE(b.Transparent());
    EXPECT_EQ(b.TransparentColor(), RGBColor(4, 5, 6));
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// A bitmap of the format with random pixels (indices within a palette of
// `entries` colours for indexed formats; the unused top bit of 5-5-5 clear).
TBitmap RandomBitmap(TPixelFormat pf, int w, int h, std::size_t entries, std::uint32_t seed) {
    std::mt19937 rng(seed);
    TBitmap b;
    b.SetPixelFormat(pf);
    if (IsIndexed(pf)) {
        TPalette pal(entries);
        for (auto& e : pal) e = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
        b.SetPalette(pal);
    }
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        if (IsIndexed(pf)) {
            const int bits = FormatBits(pf);
            for (int x = 0; x < w; ++x) {
                const unsigned v = static_cast<unsigned>(rng() % entries);
                const int shift = 8 - bits - (x * bits) % 8;  // first pixel in the high bits
                row[x * bits / 8] = static_cast<std::uint8_t>(row[x * bits / 8] | (v << shift));
            }
            continue;
        }
        const std::size_t used = (static_cast<std::size_t>(w) * StorageBits(pf) + 7) / 8;
        for (std::size_t i = 0; i < used; ++i) row[i] = static_cast<std::uint8_t>(rng());
        if (pf == TPixelFormat::pf15bit)
            for (int x = 0; x < w; ++x) row[2 * x + 1] &= 0x7F;
    }
    return b;
}

void ExpectSamePixels(const TBitmap& a, const TBitmap& b) {
    ASSERT_EQ(a.PixelFormat(), b.PixelFormat());
    ASSERT_EQ(a.Width(), b.Width());
    ASSERT_EQ(a.Height(), b.Height());
    const std::size_t used = (static_cast<std::size_t>(a.Width()) * StorageBits(a.PixelFormat()) + 7) / 8;
    for (int y = 0; y < a.Height(); ++y)
        ASSERT_EQ(std::memcmp(a.ScanLineRead(y), b.ScanLineRead(y), used), 0) << "row " << y;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(a.Pixel(x, y), b.Pixel(x, y));
}

}  // namespace

TEST(BmpWrite, EveryDepthReadsBackAsWritten) {
    const TPixelFormat formats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                    TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                    TPixelFormat::pf32bit};
    velmaro::test::TempDir dir;
    for (const auto pf : formats) {
        for (int w : {1, 3, 5, 8, 13}) {
            SCOPED_TRACE(std::to_string(FormatBits(pf)) + " bits, width " + std::to_string(w));
            const std::size_t entries = IsIndexed(pf) ? (std::size_t{1} << FormatBits(pf)) - (w & 1) : 0;
            const TBitmap src = RandomBitmap(pf, w, 4, entries, static_cast<std::uint32_t>(w * 31 + FormatBits(pf)));
            const Bytes file = Save(src);
            // Fixed layout: 14 + 40 bytes, masks only for 5-6-5, bottom-up rows.
            EXPECT_EQ(Get32(file, 14), 40u);
            EXPECT_EQ(Get32(file, 2), file.size());
            EXPECT_EQ(Get32(file, 30), pf == TPixelFormat::pf16bit ? 3u : 0u);
            EXPECT_EQ(Get32(file, 10), 54u + (pf == TPixelFormat::pf16bit ? 12 : 0) + 4 * src.Palette().size());
            const TBitmap back = Load(file);
            ExpectSamePixels(src, back);
            EXPECT_EQ(back.Palette(), src.Palette());

            // The same through a file.
            const auto path = dir / ("rt" + std::to_string(FormatBits(pf)) + "_" + std::to_string(w) + ".bmp");
            src.SaveToFile(path);
            TBitmap fromFile;
            fromFile.LoadFromFile(path);
            ExpectSamePixels(src, fromFile);
        }
    }
}

TEST(BmpWrite, ColourTableCoversEveryIndexUsed) {
    // An 8-bit bitmap whose palette is shorter than its indices: the missing
    // entries are written black, which is how the pixels show.
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetPalette({{10, 20, 30}});
    b.SetSize(2, 1);
    b.ScanLine(0)[1] = 5;
    const TBitmap back = Load(Save(b));
    EXPECT_EQ(back.Palette().size(), 6u);
    EXPECT_EQ(back.Pixel(0, 0), RGBColor(10, 20, 30));
    EXPECT_EQ(back.Pixel(1, 0), clBlack);
    EXPECT_EQ(back.ScanLineRead(0)[1], 5);

    // An empty bitmap writes and reads back empty.
    TBitmap empty;
    EXPECT_TRUE(Load(Save(empty)).Empty());
}

TEST(BmpWrite, PhotoRoundTrip) {
    const TBitmap photo = velmaro::test::MakePhotoLike(257, 131, 7);
    for (const auto pf : {TPixelFormat::pf24bit, TPixelFormat::pf32bit, TPixelFormat::pf16bit, TPixelFormat::pf8bit}) {
        TBitmap b(photo);
        b.SetPixelFormat(pf);
        ExpectSamePixels(b, Load(Save(b)));
    }
}

// ---------------------------------------------------------------------------
// The public BMP suite

namespace {

// Pixels of a bitmap as 24-bit blue, green, red rows without padding.
Bytes Bgr(const TBitmap& b) {
    TBitmap c(b);
    c.SetPixelFormat(TPixelFormat::pf24bit);
    Bytes out;
    for (int y = 0; y < c.Height(); ++y) {
        const std::uint8_t* row = c.ScanLineRead(y);
        out.insert(out.end(), row, row + 3 * static_cast<std::size_t>(c.Width()));
    }
    return out;
}

int MaxDiff(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 1000;
    int m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

TBitmap LoadSuite(const std::filesystem::path& dir, const std::string& name) {
    TBitmap b;
    b.LoadFromFile(dir / name);
    return b;
}

}  // namespace

TEST(BmpSuite, GoodFilesDecode) {
    const auto g = TestData("bmpsuite/g");
    if (g.empty()) VELMARO_SKIP_OR_FAIL("bmpsuite not present");

    // rgb24.bmp is the suite's reference picture; its rows are raw
    // blue, green, red triplets from byte 54, bottom-up, so check that first.
    const Bytes raw = velmaro::test::ReadFileBytes(g / "rgb24.bmp");
    const TBitmap ref = LoadSuite(g, "rgb24.bmp");
    ASSERT_EQ(ref.Width(), 127);
    ASSERT_EQ(ref.Height(), 64);
    for (int y = 0; y < 64; ++y)
        ASSERT_EQ(std::memcmp(ref.ScanLineRead(y), raw.data() + 54 + static_cast<std::size_t>(63 - y) * 384, 381), 0);
    const Bytes refBgr = Bgr(ref);
    const Bytes pal8Bgr = Bgr(LoadSuite(g, "pal8.bmp"));

    // Each file is the same picture stored another way: it must match the
    // 24-bit or the 8-bit reference exactly, or within the rounding of a
    // 5-bit channel.
    struct Case {
        const char* name;
        int bits;
        const Bytes* same;  // picture it equals (nullptr: only decodes)
        int tolerance;
    };
    const Case cases[] = {
        {"pal1.bmp", 1, nullptr, 0},          {"pal1bg.bmp", 1, nullptr, 0},
        {"pal1wb.bmp", 1, nullptr, 0},        {"pal4gs.bmp", 4, nullptr, 0},
        {"pal4rle.bmp", 4, nullptr, 0},       {"pal8-0.bmp", 8, &pal8Bgr, 0},
        {"pal8.bmp", 8, &pal8Bgr, 0},         {"pal8nonsquare.bmp", 8, nullptr, 0},
        {"pal8os2.bmp", 8, &pal8Bgr, 0},      {"pal8rle.bmp", 8, &pal8Bgr, 0},
        {"pal8topdown.bmp", 8, &pal8Bgr, 0},  {"pal8v5.bmp", 8, &pal8Bgr, 0},
        {"pal8w124.bmp", 8, nullptr, 0},      {"pal8w125.bmp", 8, nullptr, 0},
        {"pal8w126.bmp", 8, nullptr, 0},      {"rgb16-565pal.bmp", 16, &refBgr, 4},
        {"rgb16.bmp", 15, &refBgr, 4},        {"rgb16bfdef.bmp", 15, &refBgr, 4},
        {"rgb24.bmp", 24, &refBgr, 0},        {"rgb32.bmp", 32, &refBgr, 0},
        {"rgb32bf.bmp", 24, &refBgr, 0},      {"rgb32bfdef.bmp", 24, &refBgr, 0},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap b;
        ASSERT_NO_THROW(b = LoadSuite(g, c.name));
        EXPECT_EQ(b.BitsPerPixel(), c.bits);
        if (c.same) {
            EXPECT_LE(MaxDiff(Bgr(b), *c.same), c.tolerance);
        }
        ++seen;
    }
    // Every file of the folder is in the table.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(g)) files += e.path().extension() == ".bmp";
    EXPECT_EQ(files, seen);

    // Black and white in either order is monochrome; blue and green is not.
    EXPECT_TRUE(LoadSuite(g, "pal1.bmp").Monochrome());
    EXPECT_TRUE(LoadSuite(g, "pal1wb.bmp").Monochrome());
    EXPECT_FALSE(LoadSuite(g, "pal1bg.bmp").Monochrome());
}

// The suite's bad files: most are refused; those whose only fault is a
// wrong file-size field or run-length codes that leave the picture decode
// (the field is not consulted; such codes are cut or end the picture).
TEST(BmpSuite, BadFilesAreRefusedOrDecoded) {
    const auto b = TestData("bmpsuite/b");
    if (b.empty()) VELMARO_SKIP_OR_FAIL("bmpsuite not present");
    const std::string tooLarge = "BMP picture of 3000000 x 2000000 pixels is larger than the limit of 1000 megapixels.";
    struct Case {
        const char* name;
        std::string error;
    };
    const Case cases[] = {
        {"badbitcount.bmp", kBmpNotValid},     {"badbitssize.bmp", kBmpNotValid},
        {"baddens1.bmp", kBmpNotValid},        {"badfilesize.bmp", ""},  // file-size field only
        {"badheadersize.bmp", kBmpNotValid},   {"badpalettesize.bmp", kBmpNotValid},
        {"badplanes.bmp", kBmpNotValid},
        {"badrle4.bmp", ""},     // runs and literals past their row end: cut
        {"badrle4bis.bmp", ""},  // a delta past the right edge: the picture ends there
        {"badrle4ter.bmp", ""},  // the same, the delta also moving up a row
        {"badrlebis.bmp", ""},   // RLE8, a delta past the right edge
        {"badwidth.bmp", kBmpNotValid},
        {"pal8badindex.bmp", kBmpNotValid},    {"reallybig.bmp", tooLarge},
        {"rgb16-880.bmp", kBmpNotValid},       {"shortfile.bmp", kBmpTruncated},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        std::string error;
        try {
            LoadSuite(b, c.name);
        } catch (const EInvalidGraphic& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        ++seen;
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(b)) files += e.path().extension() == ".bmp";
    EXPECT_EQ(files, seen);
}

TEST(BmpSuite, QuestionableFiles) {
    const auto q = TestData("bmpsuite/q");
    const auto g = TestData("bmpsuite/g");
    if (q.empty() || g.empty()) VELMARO_SKIP_OR_FAIL("bmpsuite not present");
    const Bytes refBgr = Bgr(LoadSuite(g, "rgb24.bmp"));
    const Bytes pal8Bgr = Bgr(LoadSuite(g, "pal8.bmp"));
    const std::string unsupported = std::string(kBmpUnsupported) + ": ";
    struct Case {
        const char* name;
        int bits;            // 0: refused with `error`
        const Bytes* same;   // the picture it shows, where the suite has it
        int tolerance;
        std::string error;
    };
    const Case cases[] = {
        {"pal1huffmsb.bmp", 0, nullptr, 0, unsupported + "Huffman 1D compression"},
        {"pal2.bmp", 4, nullptr, 0, ""},
        {"pal2color.bmp", 4, nullptr, 0, ""},
        {"pal4rlecut.bmp", 4, nullptr, 0, ""},
        {"pal4rletrns.bmp", 4, nullptr, 0, ""},
        {"pal8os2-hs.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8os2-sz.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8os2sp.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8os2v2-16.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8os2v2-sz.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8os2v2.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8oversizepal.bmp", 8, &pal8Bgr, 0, ""},
        {"pal8rlecut.bmp", 8, nullptr, 0, ""},
        {"rgb16-231.bmp", 24, nullptr, 0, ""},
        {"rgb16-3103.bmp", 24, &refBgr, 36, ""},
        {"rgb16faketrns.bmp", 15, &refBgr, 4, ""},
        {"rgb24jpeg.bmp", 0, nullptr, 0, unsupported + "JPEG compression"},
        {"rgb24lprof.bmp", 24, &refBgr, 0, ""},
        {"rgb24prof.bmp", 24, &refBgr, 0, ""},
        {"rgb24prof2.bmp", 24, nullptr, 0, ""},
        {"rgb32-111110.bmp", 24, &refBgr, 1, ""},
        {"rgb32-7187.bmp", 24, &refBgr, 1, ""},
        {"rgb32-xbgr.bmp", 24, &refBgr, 0, ""},
        {"rgb32fakealpha.bmp", 32, &refBgr, 0, ""},
        {"rgb32h52.bmp", 24, &refBgr, 0, ""},
        {"rgba16-1924.bmp", 32, nullptr, 0, ""},
        {"rgba16-4444.bmp", 32, nullptr, 0, ""},
        {"rgba16-5551.bmp", 32, nullptr, 0, ""},
        {"rgba32-1.bmp", 32, nullptr, 0, ""},
        {"rgba32-2.bmp", 32, nullptr, 0, ""},
        {"rgba32-61754.bmp", 32, nullptr, 0, ""},
        {"rgba32-81284.bmp", 32, nullptr, 0, ""},
        {"rgba32abf.bmp", 32, nullptr, 0, ""},
        {"rgba64.bmp", 0, nullptr, 0, unsupported + "64 bits per pixel"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++seen;
        if (c.bits == 0) {
            std::string error;
            try {
                LoadSuite(q, c.name);
            } catch (const EInvalidGraphic& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.error);
            continue;
        }
        TBitmap b;
        ASSERT_NO_THROW(b = LoadSuite(q, c.name));
        EXPECT_EQ(b.BitsPerPixel(), c.bits);
        if (c.same) {
            EXPECT_LE(MaxDiff(Bgr(b), *c.same), c.tolerance);
        }
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(q)) files += e.path().extension() == ".bmp";
    EXPECT_EQ(files, seen);

    // The alpha pictures agree with each other: 8-bit alpha in both byte
    // orders, and the same colours once scaled from fewer bits.
    const TBitmap a1 = LoadSuite(q, "rgba32-1.bmp");
    const TBitmap a2 = LoadSuite(q, "rgba32-2.bmp");
    const TBitmap abf = LoadSuite(q, "rgba32abf.bmp");
    for (int y = 0; y < a1.Height(); ++y) {
        ASSERT_EQ(std::memcmp(a1.ScanLineRead(y), a2.ScanLineRead(y), 4 * 127), 0) << y;
        ASSERT_EQ(std::memcmp(a1.ScanLineRead(y), abf.ScanLineRead(y), 4 * 127), 0) << y;
    }
    // 4-bit alpha scaled to 8 bits (v * 17) stays within half a step.
    const TBitmap a4 = LoadSuite(q, "rgba16-4444.bmp");
    int worst = 0;
    for (int y = 0; y < a1.Height(); ++y)
        for (int x = 0; x < a1.Width(); ++x)
            worst = std::max(worst, std::abs(a4.ScanLineRead(y)[4 * x + 3] - a1.ScanLineRead(y)[4 * x + 3]));
    EXPECT_LE(worst, 8);
}

TEST(BmpRead, InfoReportsTheHeadersWithoutReadingPixels) {
    BmpBuilder bb;
    bb.headerSize = 124;
    bb.width = 3;
    bb.height = -5;
    bb.bits = 32;
    bb.compression = 3;
    bb.masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
    TMemoryStream s(bb.Build());
    const TBmpInfo info = ReadBmpInfo(s);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 5);
    EXPECT_TRUE(info.topDown);
    EXPECT_EQ(info.headerSize, 124);
    EXPECT_EQ(info.bitCount, 32);
    EXPECT_EQ(info.compression, 3u);
    EXPECT_EQ(info.masks[0], 0xFFu);
    EXPECT_EQ(info.masks[3], 0xFF000000u);
    EXPECT_EQ(info.paletteEntries, 0);
}
