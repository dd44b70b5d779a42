// PCX reading: hand-built files for the header fields, layouts, palettes and
// run-length data; small fixtures made by ImageMagick, Pillow and ppmtopcx
// (tests/data/pcx-fixtures, see its README) and the public PCX files against
// netpbm's pcxtoppm.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "codecs/decoders.h"
#include "codecs/file_format_list.h"
#include "codecs/pcx.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TestData;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A PCX file built field by field: the header, `data` as stored, and the
// 769-byte palette block when `block` holds 256 entries.
struct PcxBuilder {
    std::uint8_t manufacturer = 10;
    std::uint8_t version = 5;
    std::uint8_t encoding = 1;
    std::uint8_t bits = 8;
    std::uint16_t xMin = 0, yMin = 0, xMax = 1, yMax = 1;  // 2 x 2
    std::uint8_t planes = 1;
    std::uint16_t bytesPerLine = 2;
    std::uint16_t paletteInfo = 1;
    TPalette colours;  // the header's 16-entry table
    Bytes data;
    TPalette block;

    Bytes Build() const {
        Bytes b(128, 0);
        b[0] = manufacturer;
        b[1] = version;
        b[2] = encoding;
        b[3] = bits;
        auto put16 = [&](std::size_t at, unsigned v) {
            b[at] = static_cast<std::uint8_t>(v);
            b[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        put16(4, xMin);
        put16(6, yMin);
        put16(8, xMax);
        put16(10, yMax);
        put16(12, 72);
        put16(14, 96);
        for (std::size_t i = 0; i < colours.size() && i < 16; ++i) {
            b[16 + 3 * i] = colours[i].r;
            b[17 + 3 * i] = colours[i].g;
            b[18 + 3 * i] = colours[i].b;
        }
        b[65] = planes;
        put16(66, bytesPerLine);
        put16(68, paletteInfo);
        b.insert(b.end(), data.begin(), data.end());
        if (!block.empty()) {
            b.push_back(12);
            for (std::size_t i = 0; i < 256; ++i) {
                const TPaletteEntry e = i < block.size() ? block[i] : TPaletteEntry{};
                b.insert(b.end(), {e.r, e.g, e.b});
            }
        }
        return b;
    }
};

TBitmap Load(const Bytes& bytes, std::vector<std::string>* warnings = nullptr) {
    return velmaro::test::LoadWith<TPCXGraphic>(bytes, warnings);
}
std::string LoadError(const Bytes& bytes) { return velmaro::test::LoadErrorWith<TPCXGraphic>(bytes); }
using velmaro::test::RowBytes;

TPalette Ramp16() {
    TPalette p;
    for (int i = 0; i < 16; ++i)
        p.push_back({static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i)});
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hand-built files

TEST(PcxRead, WindowAndResolution) {
    PcxBuilder b;
    b.xMin = 10;
    b.xMax = 19;
    b.yMin = 5;
    b.yMax = 7;
    b.bytesPerLine = 10;
    b.encoding = 0;
    b.data = Bytes(30, 1);
    TMemoryStream s(b.Build());
    TPCXGraphic p;
    p.LoadFromStream(s);
    EXPECT_EQ(p.Width(), 10);
    EXPECT_EQ(p.Height(), 3);
    EXPECT_EQ(p.Props.DpiX, 72.0f);
    EXPECT_EQ(p.Props.DpiY, 96.0f);
}

TEST(PcxRead, ScreenCaptureAndOtherSignatures) {
    PcxBuilder b;
    b.data = {0xC4, 7};
    b.manufacturer = 205;
    EXPECT_EQ(RowBytes(Load(b.Build()), 1, 2), (Bytes{7, 7}));
    b.manufacturer = 11;
    EXPECT_EQ(LoadError(b.Build()), "Cannot load image. Invalid or unexpected PCX or SCR image format.");
    EXPECT_EQ(LoadError(Bytes(100, 10)), "Stream read error");
}

TEST(PcxRead, Layouts) {
    struct Case {
        const char* name;
        int bits, planes, bytesPerLine;
        Bytes data;  // raw, one 2 x 1 row
        TPixelFormat format;
        Bytes row;   // the bitmap row
    };
    const Case cases[] = {
        {"1 bit", 1, 1, 1, {0x80}, TPixelFormat::pf1bit, {0x80}},
        {"2 bits scaled to 4", 2, 1, 1, {0x70}, TPixelFormat::pf4bit, {0x5F}},
        {"4 bits", 4, 1, 1, {0x3C}, TPixelFormat::pf4bit, {0x3C}},
        {"8 bits", 8, 1, 2, {9, 200}, TPixelFormat::pf8bit, {9, 200}},
        // Pixel values take bit k from plane k: pixel 0 = 1 + 4 + 8, pixel 1 = 2 + 8.
        {"4 planes of 1 bit", 1, 4, 1, {0x80, 0x40, 0x80, 0xC0}, TPixelFormat::pf4bit, {0xDA}},
        {"3 planes of 1 bit", 1, 3, 1, {0x80, 0x40, 0xC0}, TPixelFormat::pf4bit, {0x56}},
        {"3 planes of 8 bits", 8, 3, 2, {1, 2, 3, 4, 5, 6}, TPixelFormat::pf24bit, {5, 3, 1, 6, 4, 2}},
        {"4 planes of 8 bits", 8, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, TPixelFormat::pf32bit, {5, 3, 1, 7, 6, 4, 2, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcxBuilder b;
        b.encoding = 0;
        b.bits = static_cast<std::uint8_t>(c.bits);
        b.planes = static_cast<std::uint8_t>(c.planes);
        b.bytesPerLine = static_cast<std::uint16_t>(c.bytesPerLine);
        b.yMax = 0;
        b.data = c.data;
        const TBitmap bmp = Load(b.Build());
        ASSERT_EQ(bmp.PixelFormat(), c.format);
        EXPECT_EQ(RowBytes(bmp, 0, c.row.size()), c.row);
    }
}

TEST(PcxRead, RefusedLayouts) {
    struct Case {
        int bits, planes;
        const char* message;
    };
    const Case cases[] = {
        {1, 2, "Invalid color format in PCX file."},  {2, 4, "Invalid color format in PCX file."},
        {4, 3, "Invalid color format in PCX file."},  {8, 2, "Invalid color format in PCX file."},
        {16, 1, "Invalid color format in PCX file."}, {2, 3, "Invalid color format in PCX file."},
        {0, 1, "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
        {8, 0, "Sample count per pixel does not correspond to the given color scheme."},
        {8, 5, "Sample count per pixel does not correspond to the given color scheme."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " x " + std::to_string(c.planes));
        PcxBuilder b;
        b.bits = static_cast<std::uint8_t>(c.bits);
        b.planes = static_cast<std::uint8_t>(c.planes);
        b.data = Bytes(16, 0);
        EXPECT_EQ(LoadError(b.Build()), c.message);
    }
}

TEST(PcxRead, SixteenColourPalettes) {
    struct Case {
        const char* name;
        std::uint8_t version;
        std::uint16_t paletteInfo;
        int bits, planes;
        TPalette expected;
    };
    TPalette grey16;
    for (int i = 0; i < 16; ++i) grey16.push_back({static_cast<std::uint8_t>(17 * i), static_cast<std::uint8_t>(17 * i), static_cast<std::uint8_t>(17 * i)});
    const TPalette header = Ramp16();
    TPalette spread;  // the four entries of a 2-bit file over 16
    for (int j = 0; j < 16; ++j) spread.push_back(header[static_cast<std::size_t>(j * 3 / 15)]);
    const Case cases[] = {
        {"header table, 4 bits", 5, 1, 4, 1, header},
        {"header table, 4 planes", 5, 1, 1, 4, header},
        {"header table, 3 planes", 5, 1, 1, 3, header},
        {"header table, 2 bits", 5, 1, 2, 1, spread},
        {"grey", 5, 2, 4, 1, grey16},
        {"grey, 4 planes", 5, 2, 1, 4, grey16},
        {"version 3", 3, 1, 4, 1, TPCXGraphic::StandardPalette()},
        {"version 3, 4 planes", 3, 2, 1, 4, TPCXGraphic::StandardPalette()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcxBuilder b;
        b.version = c.version;
        b.paletteInfo = c.paletteInfo;
        b.bits = static_cast<std::uint8_t>(c.bits);
        b.planes = static_cast<std::uint8_t>(c.planes);
        b.bytesPerLine = 1;
        b.colours = header;
        b.data = Bytes(16, 0);
        const TBitmap bmp = Load(b.Build());
        ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf4bit);
        EXPECT_EQ(bmp.Palette(), c.expected);
    }
}

TEST(PcxRead, StandardPaletteIsTheEgaOrder) {
    const TPalette p = TPCXGraphic::StandardPalette();
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p[1], (TPaletteEntry{0, 0, 0xAA}));     // blue
    EXPECT_EQ(p[4], (TPaletteEntry{0xAA, 0, 0}));     // red
    EXPECT_EQ(p[6], (TPaletteEntry{0xAA, 0x55, 0}));  // brown
    EXPECT_EQ(p[8], (TPaletteEntry{0x55, 0x55, 0x55}));
    EXPECT_EQ(p[14], (TPaletteEntry{0xFF, 0xFF, 0x55}));  // yellow
}

TEST(PcxRead, MonochromeIsBlackAndWhite) {
    PcxBuilder b;
    b.bits = 1;
    b.bytesPerLine = 1;
    b.colours = Ramp16();
    b.data = {0x40, 0x80};
    for (std::uint8_t version : {3, 5}) {
        b.version = version;
        const TBitmap bmp = Load(b.Build());
        EXPECT_TRUE(bmp.Monochrome());
        EXPECT_EQ(bmp.Pixel(1, 0), clWhite);
        EXPECT_EQ(bmp.Pixel(0, 1), clWhite);
    }
}

TEST(PcxRead, EightBitPalettes) {
    TPalette block;
    for (int i = 0; i < 256; ++i) block.push_back({static_cast<std::uint8_t>(i), 7, static_cast<std::uint8_t>(255 - i)});
    struct Case {
        const char* name;
        bool withBlock;
        std::uint16_t paletteInfo;
        std::uint8_t version;
        TColor pixel200;  // the colour of index 200
        TPalette palette;
    };
    const TPalette grey = [] {
        TPalette p;
        for (int i = 0; i < 256; ++i) p.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)});
        return p;
    }();
    const TPalette platform = DefaultPalette(8);
    const TPaletteEntry cube200 = platform[200];
    const Case cases[] = {
        {"palette block", true, 1, 5, RGBColor(200, 7, 55), block},
        {"palette block wins over grey", true, 2, 5, RGBColor(200, 7, 55), block},
        {"grey ramp", false, 2, 5, RGBColor(200, 200, 200), grey},
        // No palette of the file's own: the bitmap keeps the platform's 8-bit one.
        {"no palette", false, 1, 5, RGBColor(cube200.r, cube200.g, cube200.b), platform},
        {"version 3 with a block", true, 1, 3, RGBColor(200, 7, 55), block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcxBuilder b;
        b.version = c.version;
        b.paletteInfo = c.paletteInfo;
        b.data = {0xC4, 200};  // four pixels of 200
        if (c.withBlock) b.block = block;
        const TBitmap bmp = Load(b.Build());
        ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf8bit);
        EXPECT_EQ(bmp.Palette(), c.palette);
        EXPECT_EQ(bmp.Pixel(1, 1), c.pixel200);
        EXPECT_EQ(RowBytes(bmp, 1, 2), (Bytes{200, 200}));
    }
}

TEST(PcxRead, PaletteBlockIsNotPixelData) {
    // Raw 8-bit data followed by the block: the block's bytes are not rows.
    PcxBuilder b;
    b.encoding = 0;
    b.data = {1, 2, 3};  // one byte short of 2 x 2
    b.block = TPalette(256, {9, 9, 9});
    std::vector<std::string> warnings;
    const TBitmap bmp = Load(b.Build(), &warnings);
    EXPECT_EQ(RowBytes(bmp, 1, 2), (Bytes{3, 0}));
    EXPECT_EQ(warnings.size(), 1u);
    // A file too short to hold a block: no search, the data are the pixels.
    b.block.clear();
    b.data = {12, 1, 2, 3};
    const TBitmap small = Load(b.Build(), &warnings);
    EXPECT_EQ(RowBytes(small, 0, 2), (Bytes{12, 1}));
    EXPECT_TRUE(warnings.empty());
    // A header alone: no data, blank rows.
    b.data.clear();
    EXPECT_EQ(RowBytes(Load(b.Build(), &warnings), 1, 2), (Bytes{0, 0}));
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(PcxRead, RunsContinueAcrossPlanesAndRows) {
    // 3 planes of 8 bits, 2 x 2, 2 bytes per line: 12 bytes as 3 runs of 4.
    PcxBuilder b;
    b.planes = 3;
    b.data = {0xC4, 10, 0xC4, 20, 0xC4, 30};
    const TBitmap bmp = Load(b.Build());
    ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(10, 10, 20));
    EXPECT_EQ(bmp.Pixel(1, 1), RGBColor(20, 30, 30));
    // A zero count writes nothing but takes its value byte.
    b.planes = 1;
    b.data = {0xC0, 99, 0xC2, 5, 6, 7};
    EXPECT_EQ(RowBytes(Load(b.Build()), 0, 2), (Bytes{5, 5}));
}

TEST(PcxRead, TruncatedDataKeepTheDecodedRows) {
    PcxBuilder b;
    b.yMax = 3;  // 4 rows
    b.data = {0xC5, 4};  // two rows and a half
    std::vector<std::string> warnings;
    const TBitmap bmp = Load(b.Build(), &warnings);
    EXPECT_EQ(RowBytes(bmp, 1, 2), (Bytes{4, 4}));
    EXPECT_EQ(RowBytes(bmp, 2, 2), (Bytes{4, 0}));
    EXPECT_EQ(RowBytes(bmp, 3, 2), (Bytes{0, 0}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "The PCX file ends early: 2 of its 4 rows are complete; the rest are left blank.");
}

TEST(PcxRead, ShortLinesDoNotReadPastTheData) {
    // Lines of 1 byte for 12 pixels of 8 bits: the rest of each row is blank.
    PcxBuilder b;
    b.xMax = 11;
    b.bytesPerLine = 1;
    b.planes = 3;
    b.data = {0xC6, 50};
    const TBitmap bmp = Load(b.Build());
    EXPECT_EQ(bmp.Pixel(0, 1), RGBColor(50, 50, 50));
    EXPECT_EQ(bmp.Pixel(11, 1), clBlack);
}

TEST(PcxRead, SignatureTest) {
    struct Case {
        const char* name;
        void (*change)(PcxBuilder&);
        bool accepted;
    };
    const Case cases[] = {
        {"PCX", [](PcxBuilder&) {}, true},
        {"screen capture", [](PcxBuilder& b) { b.manufacturer = 205; }, true},
        {"version 0", [](PcxBuilder& b) { b.version = 0; }, true},
        {"version 4", [](PcxBuilder& b) { b.version = 4; }, false},
        {"raw", [](PcxBuilder& b) { b.encoding = 0; }, true},
        {"encoding 2", [](PcxBuilder& b) { b.encoding = 2; }, false},
        {"manufacturer 12", [](PcxBuilder& b) { b.manufacturer = 12; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcxBuilder b;
        c.change(b);
        b.data = {0};
        TMemoryStream s(b.Build());
        EXPECT_EQ(TPCXGraphic::AcceptsStream(s), c.accepted);
        EXPECT_EQ(s.Position(), 0);
    }
    TMemoryStream header(PcxBuilder().Build());
    EXPECT_FALSE(TPCXGraphic::AcceptsStream(header));
}

TEST(PcxRead, RegisteredForItsExtensions) {
    for (const char* ext : {"pcx", "pcc", "scr"}) {
        const auto entry = FileFormatList().FindExtension(ext);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->ClassEntry->GraphicClass, &graphic_classes::PCX);
    }
    ASSERT_TRUE(graphic_classes::PCX.Create);
    EXPECT_TRUE(dynamic_cast<TPCXGraphic*>(graphic_classes::PCX.Create().get()));
}

// The run-length walk one byte at a time, as the format defines it: the
// decoder's eight-byte steps must give the same bytes, and say how many.
Bytes PlainRunLength(const Bytes& in, std::size_t limit) {
    Bytes out;
    for (std::size_t i = 0; i < in.size() && out.size() < limit;) {
        const std::uint8_t b = in[i++];
        if ((b & 0xC0) != 0xC0) {
            out.push_back(b);
        } else if (i < in.size()) {
            const std::size_t n = std::min<std::size_t>(b & 0x3F, limit - out.size());
            out.insert(out.end(), n, in[i++]);
        }
    }
    return out;
}

TEST(PcxRunLength, EightByteStepsGiveThePlainBytes) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        const unsigned countEvery = 1 + trial % 40;  // from mostly counts to long literal stretches
        Bytes in(rng() % 160);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng() % countEvery == 0 ? 0xC0 | (rng() % 64) : rng() % 0xC0);
        const std::size_t limit = rng() % 400;
        const Bytes plain = PlainRunLength(in, limit);
        SCOPED_TRACE(trial);
        Bytes out(limit, 0xEE);
        const std::uint8_t* src = in.data();
        std::uint8_t* dst = out.data();
        TPCXRLEDecoder decoder;
        decoder.DecodeBlock(src, dst, in.size(), limit);
        ASSERT_EQ(decoder.Written(), plain.size());
        ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
        ASSERT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(plain.size()), out.end()), Bytes(limit - plain.size(), 0xEE));
    }
}

// ---------------------------------------------------------------------------
// Fixtures and public files against pcxtoppm

namespace {

TBitmap LoadFile(const std::filesystem::path& p, std::vector<std::string>* warnings = nullptr) {
    return Load(velmaro::test::ReadFileBytes(p), warnings);
}

}  // namespace

// Each fixture was made once by the command beside it (run in
// tests/data/pcx-fixtures; source.png by ImageMagick:
// convert -size 29x11 xc: -seed 7 +noise Random -blur 0x2 -normalize source.png).
TEST(PcxOracle, FixturesMatchPcxtoppm) {
    VELMARO_REQUIRE_TOOL("pcxtoppm");
    const auto dir = TestData("pcx-fixtures");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("no PCX fixtures in tests/data");
    struct Fixture {
        const char* name;
        TPixelFormat format;
        const char* command;
    };
    const Fixture fixtures[] = {
        {"rgb24.pcx", TPixelFormat::pf24bit, "convert source.png rgb24.pcx"},
        {"pal8-block.pcx", TPixelFormat::pf8bit, "convert source.png -colors 200 pal8-block.pcx"},
        {"grey8.pcx", TPixelFormat::pf8bit, "python3 -c \"from PIL import Image; Image.open('source.png').convert('L').save('grey8.pcx')\""},
        {"mono1.pcx", TPixelFormat::pf1bit, "python3 -c \"from PIL import Image; Image.open('source.png').convert('1').save('mono1.pcx')\""},
        {"planes4-16.pcx", TPixelFormat::pf4bit, "pngtopnm source.png | pnmquant 16 | ppmtopcx > planes4-16.pcx"},
        {"planes3-8.pcx", TPixelFormat::pf4bit, "pngtopnm source.png | pnmquant 8 | ppmtopcx -planes=3 > planes3-8.pcx"},
        {"packed2.pcx", TPixelFormat::pf4bit, "pngtopnm source.png | pnmquant 4 | ppmtopcx -packed > packed2.pcx"},
        {"packed4.pcx", TPixelFormat::pf4bit, "pngtopnm source.png | pnmquant 16 | ppmtopcx -packed > packed4.pcx"},
    };
    velmaro::test::TempDir tmp;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(std::string(f.name) + ", made by: " + f.command);
        const TBitmap bmp = LoadFile(dir / f.name);
        EXPECT_EQ(bmp.PixelFormat(), f.format);
        const auto ref = velmaro::test::RunNetpbm("pcxtoppm", dir / f.name, tmp);
        ASSERT_TRUE(ref);
        EXPECT_EQ(velmaro::test::PixelDifferences(bmp, *ref), 0);
    }
}

// pcxtoppm does not read four planes of 8 bits; ImageMagick, which made the
// file, serves as the oracle, alpha included.
TEST(PcxOracle, FourPlanesOfEightBitsMatchImageMagick) {
    VELMARO_REQUIRE_TOOL("convert");
    const auto dir = TestData("pcx-fixtures");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("no PCX fixtures in tests/data");
    // Made by: convert source.png -alpha set -channel A -fx 'i/w' +channel rgba32.pcx
    const TBitmap bmp = LoadFile(dir / "rgba32.pcx");
    ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf32bit);
    velmaro::test::TempDir tmp;
    const auto out = tmp / "rgba32.raw";
    ASSERT_EQ(velmaro::test::RunCommand("convert '" + (dir / "rgba32.pcx").string() + "' -depth 8 'rgba:" + out.string() + "'"), 0);
    const Bytes ref = velmaro::test::ReadFileBytes(out);
    ASSERT_EQ(ref.size(), 29u * 11u * 4u);
    long diff = 0;
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 29; ++x) {
            const std::uint8_t* ours = bmp.ScanLineRead(y) + 4 * x;
            const std::uint8_t* theirs = ref.data() + 4 * (29 * y + x);
            if (ours[0] != theirs[2] || ours[1] != theirs[1] || ours[2] != theirs[0] || ours[3] != theirs[3]) ++diff;
        }
    EXPECT_EQ(diff, 0);
}

// Files derived from the fixtures above by changing bytes:
//   grey8-noblock.pcx   grey8.pcx without its last 769 bytes, byte 68 (palette information) set to 2
//   pal8-noblock.pcx    pal8-block.pcx without its last 769 bytes
//   v3-planes4.pcx      planes4-16.pcx with byte 1 (version) set to 3
//   v3-packed4.pcx      packed4.pcx with byte 1 set to 3
//   rgb24-truncated.pcx the first 600 bytes of rgb24.pcx
// pcxtoppm reads neither the grey ramp nor the missing block, and uses its
// own palette for version 3: these get expectations of their own.
TEST(PcxOracle, DerivedFixtures) {
    const auto dir = TestData("pcx-fixtures");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("no PCX fixtures in tests/data");

    // The grey ramp gives the picture the grey palette block gave.
    const TBitmap grey = LoadFile(dir / "grey8.pcx");
    const TBitmap greyRamp = LoadFile(dir / "grey8-noblock.pcx");
    for (int y = 0; y < grey.Height(); ++y)
        for (int x = 0; x < grey.Width(); ++x) ASSERT_EQ(greyRamp.Pixel(x, y), grey.Pixel(x, y));

    // Without the block the indices stay, over the platform's 8-bit palette.
    const TBitmap pal = LoadFile(dir / "pal8-block.pcx");
    const TBitmap noPal = LoadFile(dir / "pal8-noblock.pcx");
    EXPECT_EQ(noPal.Palette(), DefaultPalette(8));
    for (int y = 0; y < pal.Height(); ++y) EXPECT_EQ(RowBytes(noPal, y, 29), RowBytes(pal, y, 29));

    // Version 3: the same indices over the standard 16 colours.
    const std::pair<const char*, const char*> versions[] = {{"planes4-16.pcx", "v3-planes4.pcx"},
                                                            {"packed4.pcx", "v3-packed4.pcx"}};
    for (const auto& [five, three] : versions) {
        SCOPED_TRACE(three);
        const TBitmap v5 = LoadFile(dir / five);
        const TBitmap v3 = LoadFile(dir / three);
        EXPECT_EQ(v3.Palette(), TPCXGraphic::StandardPalette());
        for (int y = 0; y < v5.Height(); ++y) EXPECT_EQ(RowBytes(v3, y, 15), RowBytes(v5, y, 15));
    }

    // Cut short: the complete rows as in the whole file, the rest blank, a warning.
    std::vector<std::string> warnings;
    const TBitmap whole = LoadFile(dir / "rgb24.pcx");
    const TBitmap cut = LoadFile(dir / "rgb24-truncated.pcx", &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    const int complete = std::stoi(warnings[0].substr(warnings[0].find(':') + 2));
    EXPECT_GT(complete, 2);
    EXPECT_LT(complete, 11);
    for (int y = 0; y < complete; ++y) EXPECT_EQ(RowBytes(cut, y, 87), RowBytes(whole, y, 87));
    EXPECT_EQ(RowBytes(cut, 10, 87), Bytes(87, 0));
}

TEST(PcxOracle, PublicFiles) {
    const auto dir = TestData("pillow/pcx");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("no Pillow PCX files in tests/data");
    VELMARO_REQUIRE_TOOL("pcxtoppm");
    velmaro::test::TempDir tmp;
    for (const char* name : {"pil184.pcx", "p_4_planes.pcx"}) {
        SCOPED_TRACE(name);
        const auto ref = velmaro::test::RunNetpbm("pcxtoppm", dir / name, tmp);
        ASSERT_TRUE(ref);
        EXPECT_EQ(velmaro::test::PixelDifferences(LoadFile(dir / name), *ref), 0);
    }
    // Damaged files: refused, or loaded as far as their data go.
    EXPECT_EQ(LoadError(velmaro::test::ReadFileBytes(dir / "ossfuzz-4836216264589312.pcx")),
              "Invalid color format in PCX file.");
    std::vector<std::string> warnings;
    const TBitmap overrun = LoadFile(dir / "pcx_overrun.bin", &warnings);
    EXPECT_EQ(overrun.Width(), 447);
    EXPECT_EQ(warnings.size(), 1u);
    const TBitmap narrow = LoadFile(dir / "01r_00.pcx");  // 12 bytes per line for 88 pixels
    EXPECT_EQ(narrow.Width(), 88);
    EXPECT_EQ(narrow.Height(), 52);
}
