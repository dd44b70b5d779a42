// TGA reading and writing: hand-built files for the header fields, colour
// maps, orientations and run-length data; the public TGA files against
// netpbm's tgatoppm; our output read back by tgatoppm and by our reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/color_manager.h"
#include "codecs/file_format_list.h"
#include "codecs/raster_graphic.h"
#include "codecs/tga.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TestData;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A TGA file built field by field; `map` and `pixels` are stored as given.
struct TgaBuilder {
    // The defaults describe an uncompressed 24-bit picture of 2 x 2 pixels, without a map and with
    // the bottom row first. A test sets just the fields that differ.
    std::uint8_t mapType = 0;
    std::uint8_t type = 2;
    std::uint16_t first = 0;
    std::uint16_t mapLength = 0;
    std::uint8_t entrySize = 0;
    std::uint16_t width = 2, height = 2;
    std::uint8_t depth = 24;
    std::uint8_t descriptor = 0;
    Bytes id;
    Bytes map;
    Bytes pixels;

    // Puts out the 18-byte header, then ID, map and pixels, with 16-bit fields low byte first.
    // Lengths in the header are not checked against the data, which lets tests build files that
    // are cut short or contradict themselves.
    Bytes Build() const {
        // The ID length has one byte, so an ID of more than 255 bytes would be recorded with a
        // wrong length.
        Bytes b = {static_cast<std::uint8_t>(id.size()), mapType, type,
                   static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8),
                   static_cast<std::uint8_t>(mapLength), static_cast<std::uint8_t>(mapLength >> 8), entrySize,
                   0, 0, 0, 0,
                   static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                   static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), depth, descriptor};
        b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), map.begin(), map.end());
        b.insert(b.end(), pixels.begin(), pixels.end());
        return b;
    }
};

TBitmap Load(const Bytes& bytes, std::vector<std::string>* warnings = nullptr) {
    return velmaro::test::LoadWith<TTargaGraphic>(bytes, warnings);
}
std::string LoadError(const Bytes& bytes) { return velmaro::test::LoadErrorWith<TTargaGraphic>(bytes); }
using velmaro::test::RowBytes;

// Returns the bytes WriteTarga puts into an empty memory stream, run-length encoded unless the
// caller says otherwise.
Bytes Save(const TBitmap& bmp, bool compressed = true) {
    TTargaGraphic t;
    t.Assign(bmp);
    TMemoryStream s;
    t.WriteTarga(s, compressed);
    return s.Data();
}

// Four 24-bit pixels a, b / c, d of a 2 x 2 picture, stored blue, green, red.
const Bytes kTop = {1, 2, 3, 4, 5, 6};
// The values run on from kTop, so no byte occurs twice and a swapped row or pixel shows up in a
// comparison.
const Bytes kBottom = {7, 8, 9, 10, 11, 12};

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header and rows

TEST(TgaRead, BottomUpAndTopDownGiveTheSamePicture) {
    TgaBuilder up;
    up.pixels = Concat(kBottom, kTop);  // bottom row first
    TgaBuilder down = up;
    // Bit 0x20 of the descriptor says that the first stored row is the top one. With the bit
    // clear, as in `up`, it is the bottom one.
    down.descriptor = 0x20;
    down.pixels = Concat(kTop, kBottom);
    for (const TgaBuilder& b : {up, down}) {
        const TBitmap t = Load(b.Build());
        ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf24bit);
        EXPECT_EQ(RowBytes(t, 0, 6), kTop);
        EXPECT_EQ(RowBytes(t, 1, 6), kBottom);
    }
}

TEST(TgaRead, RightToLeftRowsAreMirrored) {
    struct Case {
        std::uint8_t depth;
        Bytes stored;    // one row of two pixels as stored
        Bytes expected;  // the bitmap row
    };
    // Whole pixels change places while the bytes inside a pixel keep their order. For 24 bits, 1 2
    // 3 | 4 5 6 becomes 4 5 6 | 1 2 3; reversing bytes would give 6 5 4 3 2 1.
    const Case cases[] = {
        {8, {1, 2}, {2, 1}},
        {16, {1, 2, 3, 4}, {3, 4, 1, 2}},
        {24, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
        {32, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.depth));
        TgaBuilder b;
        b.type = c.depth == 8 ? 3 : 2;
        b.depth = c.depth;
        b.height = 1;
        // Bit 0x10 of the descriptor marks rows stored from right to left.
        b.descriptor = 0x10;
        b.pixels = c.stored;
        const TBitmap t = Load(b.Build());
        EXPECT_EQ(RowBytes(t, 0, c.expected.size()), c.expected);
        // Adding 8 turns type 2 into 10 and type 3 into 11. The packet byte 0x01 has its top bit
        // clear, so it is raw, and its low seven bits hold the count less one: two pixels.
        b.type = static_cast<std::uint8_t>(b.type + 8);  // the same run-length encoded: one raw packet
        b.pixels.insert(b.pixels.begin(), 0x01);
        EXPECT_EQ(RowBytes(Load(b.Build()), 0, c.expected.size()), c.expected);
    }
}

TEST(TgaRead, SixteenBitPixelsKeepTheirWords) {
    TgaBuilder b;
    b.depth = 16;
    b.height = 1;
    b.descriptor = 0x20;
    b.pixels = {0xFF, 0xFF, 0x1F, 0x7C};  // 0xFFFF (top bit set), 0x7C1F
    const TBitmap t = Load(b.Build());
    ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf15bit);
    EXPECT_EQ(RowBytes(t, 0, 4), b.pixels);
    // 0x7C1F has red 31, green 0 and blue 31, and 31 widens to 255 here. Colour map entries widen
    // differently: the ColourMaps test expects 248 for 31.
    EXPECT_EQ(t.Pixel(1, 0), RGBColor(255, 0, 255));
}

TEST(TgaRead, ThirtyTwoBitPixelsKeepTheFourthByte) {
    TgaBuilder b;
    b.depth = 32;
    b.width = 1;
    b.height = 1;
    // Only four bytes follow the header. The value 99 differs from 0 and 255, so a reader that
    // clears or fills the fourth byte would be noticed.
    b.pixels = {10, 20, 30, 99};
    const TBitmap t = Load(b.Build());
    ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(RowBytes(t, 0, 4), b.pixels);
}

TEST(TgaRead, ColourMaps) {
    struct Case {
        const char* name;
        std::uint8_t entrySize;
        std::uint16_t first;
        Bytes map;
        std::vector<TPaletteEntry> expected;  // palette entries from 0
    };
    // The 15- and 16-bit entries are words of five bits a colour, each multiplied by 8: 0x7FFF
    // gives 31 * 8 = 248 three times. The top bit of 0x801F does not count, nor does the fourth
    // byte of a 32-bit entry. Larger entries are stored blue, green, red, so 1, 2, 3 becomes {3,
    // 2, 1}.
    const Case cases[] = {
        {"15-bit entries", 15, 0, {0xFF, 0x7F, 0x00, 0x7C}, {{248, 248, 248}, {248, 0, 0}}},
        {"16-bit entries", 16, 0, {0xE0, 0x03, 0x1F, 0x80}, {{0, 248, 0}, {0, 0, 248}}},
        {"24-bit entries", 24, 0, {1, 2, 3, 4, 5, 6}, {{3, 2, 1}, {6, 5, 4}}},
        {"32-bit entries", 32, 0, {1, 2, 3, 255, 4, 5, 6, 0}, {{3, 2, 1}, {6, 5, 4}}},
        {"first entry 3", 24, 3, {1, 2, 3, 4, 5, 6}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {3, 2, 1}, {6, 5, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TgaBuilder b;
        b.mapType = 1;
        b.type = 1;
        b.first = c.first;
        b.mapLength = 2;
        b.entrySize = c.entrySize;
        b.depth = 8;
        b.height = 1;
        b.map = c.map;
        // Pixels hold palette indexes counted from 0, not from the first stored entry. With first
        // = 3 they are 4 and 3, and entries 0 to 2 are filled with black.
        b.pixels = {static_cast<std::uint8_t>(c.first + 1), static_cast<std::uint8_t>(c.first)};
        const TBitmap t = Load(b.Build());
        ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf8bit);
        EXPECT_EQ(t.Palette(), c.expected);
        EXPECT_EQ(RowBytes(t, 0, 2), b.pixels);  // read from just after the map
    }
}

TEST(TgaRead, ColourMapPastEntry255IsCut) {
    TgaBuilder b;
    b.mapType = 1;
    b.type = 1;
    // Four entries from 254 would be numbers 254 to 257. The palette ends at 255, so the last two
    // have no place in it.
    b.first = 254;
    b.mapLength = 4;
    b.entrySize = 24;
    b.depth = 8;
    b.width = 1;
    b.height = 1;
    // All twelve map bytes must still be passed over. A reader that stopped after entry 255 would
    // take a 9 from the map as the pixel instead of 255.
    b.map = Bytes(12, 9);
    b.pixels = {255};
    const TBitmap t = Load(b.Build());
    ASSERT_EQ(t.Palette().size(), 256u);
    EXPECT_EQ(t.Palette()[255], (TPaletteEntry{9, 9, 9}));
    EXPECT_EQ(t.Pixel(0, 0), RGBColor(9, 9, 9));
}

TEST(TgaRead, OddMapEntrySizes) {
    TgaBuilder b;
    b.mapType = 1;
    b.mapLength = 2;
    b.entrySize = 8;
    // Two entries of 8 bits, one byte each, which is a size the reader has no colour layout for.
    b.map = {0xAA, 0xBB};
    b.width = 1;
    b.height = 1;
    // A colour-mapped image cannot use such a map ...
    b.type = 1;
    b.depth = 8;
    b.pixels = {0};
    EXPECT_EQ(LoadError(b.Build()), "Invalid color format in TGA file.");
    // ... a true-colour image steps over it.
    b.type = 2;
    b.depth = 24;
    b.pixels = {1, 2, 3};
    // Getting 1, 2, 3 proves that exactly the two map bytes were stepped over.
    EXPECT_EQ(RowBytes(Load(b.Build()), 0, 3), b.pixels);
    // Entry sizes that are not whole bytes take the bytes that hold them.
    b.entrySize = 12;
    // A 12-bit entry occupies two bytes, so two entries take four. Rounding down to one byte would
    // start the pixels two bytes early and give 0, 0, 1.
    b.map = {0, 0, 0, 0};
    EXPECT_EQ(RowBytes(Load(b.Build()), 0, 3), b.pixels);
}

TEST(TgaRead, GreyImages) {
    TgaBuilder b;
    b.type = 3;
    b.depth = 8;
    b.height = 1;
    b.pixels = {0, 200};
    TBitmap t = Load(b.Build());
    ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf8bit);
    ASSERT_EQ(t.Palette().size(), 256u);
    // Grey pixels are kept as indexes into a palette where entry n is the grey n, so the stored
    // byte is both index and brightness.
    EXPECT_EQ(t.Palette()[200], (TPaletteEntry{200, 200, 200}));
    EXPECT_EQ(t.Pixel(1, 0), RGBColor(200, 200, 200));

    // A colour map in a grey file is skipped, not read as pixels.
    b.mapType = 1;
    b.mapLength = 1;
    b.entrySize = 24;
    b.map = {9, 9, 9};
    t = Load(b.Build());
    EXPECT_EQ(RowBytes(t, 0, 2), b.pixels);
    // The palette is still the grey ramp, and the entry from the file's own map has not replaced
    // it.
    EXPECT_EQ(t.Palette()[9], (TPaletteEntry{9, 9, 9}));

    // A grey file of 24-bit pixels is true colour, without a palette.
    TgaBuilder rgb;
    // The depth stays at the builder's 24, so the pixel size, not the grey type, decides the
    // bitmap format.
    rgb.type = 3;
    rgb.width = 1;
    rgb.height = 1;
    rgb.pixels = {1, 2, 3};
    t = Load(rgb.Build());
    EXPECT_EQ(t.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_TRUE(t.Palette().empty());

    // 16-bit grey pixels are grey and alpha: the grey byte is kept.
    TgaBuilder la;
    la.type = 3;
    la.depth = 16;
    la.height = 1;
    // Two pixels of two bytes each, grey first: 50 with alpha 255 and 180 with alpha 0. An alpha
    // of 0 must not darken or blank the pixel.
    la.pixels = {50, 255, 180, 0};
    for (std::uint8_t type : {3, 11}) {
        la.type = type;
        // The same pixels behind 0x01, the header of a raw packet of two pixels. Alpha has to be
        // dropped after unpacking as well.
        if (type == 11) la.pixels = {0x01, 50, 255, 180, 0};
        t = Load(la.Build());
        ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf8bit);
        EXPECT_EQ(RowBytes(t, 0, 2), (Bytes{50, 180}));
        EXPECT_EQ(t.Pixel(0, 0), RGBColor(50, 50, 50));
    }
}

TEST(TgaRead, NoImageDataGivesABlankPicture) {
    // No pixel bytes are supplied at any depth, so a reader that tried to fetch rows for type 0
    // would fail with a short read.
    for (std::uint8_t depth : {8, 15, 16, 24, 32}) {
        TgaBuilder b;
        b.type = 0;
        b.depth = depth;
        b.width = 3;
        b.height = 2;
        const TBitmap t = Load(b.Build());
        EXPECT_EQ(t.Width(), 3);
        EXPECT_EQ(t.Height(), 2);
        // The last pixel of the last row stands for the rest: the bitmap has its full size and is
        // black there.
        EXPECT_EQ(t.Pixel(2, 1), RGBColor(0, 0, 0));
    }
}

// Kinds of TGA this reader does not read (the Huffman-coded 32 and 33, and
// numbers no kind has) are refused instead of giving a blank picture.
TEST(TgaRead, UnreadImageTypesAreRefused) {
    for (std::uint8_t type : {4, 8, 12, 32, 33, 255}) {
        SCOPED_TRACE(static_cast<int>(type));
        TgaBuilder b;
        b.type = type;
        // Twelve bytes are a complete 2 x 2 picture of 24 bits, so the refusal must come from the
        // type and not from missing data.
        b.pixels = Bytes(12, 0);
        try {
            Load(b.Build());
            ADD_FAILURE() << "loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected TGA image format.");
        }
    }
}

TEST(TgaRead, RunLengthRows) {
    // 15-bit pixels, 100 wide, 3 rows: packets that cross row ends, a run
    // of 128 over the first row and a bit, raw pixels over the second's end.
    TgaBuilder b;
    b.type = 10;
    b.depth = 15;
    b.width = 100;
    b.height = 3;
    b.descriptor = 0x20;
    Bytes& p = b.pixels;
    // 0xFF is the run bit plus 127, which means 128 copies of the word that follows, low byte
    // first.
    p = {0xFF, 0x34, 0x12};             // 128 x 0x1234: row 0 and 28 of row 1
    // 0x7F has the run bit clear, so 128 separate pixels follow.
    p.insert(p.end(), {0x7F});          // 128 raw pixels: 72 of row 1, 56 of row 2
    // Raw pixel i is the word 0x0100 + i, so each position can be told from its neighbours.
    for (int i = 0; i < 128; ++i) p.insert(p.end(), {static_cast<std::uint8_t>(i), 0x01});
    // 0xAB is 0x80 + 43, a run of 44. Together 128 + 128 + 44 = 300 pixels, exactly 100 x 3.
    p.insert(p.end(), {0xAB, 0x00, 0x7C});  // 44 x 0x7C00: the rest of row 2
    const TBitmap t = Load(b.Build());
    ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf15bit);
    // Joins the two bytes of a pixel, low byte first, to compare the stored word without any
    // colour conversion.
    auto word = [&](int x, int y) {
        const std::uint8_t* r = t.ScanLineRead(y);
        return r[2 * x] | (r[2 * x + 1] << 8);
    };
    EXPECT_EQ(word(0, 0), 0x1234);
    EXPECT_EQ(word(99, 0), 0x1234);
    // Pixel 127 of the data, the last of the run, lies at x = 27 of row 1, and the raw packet
    // starts right after it.
    EXPECT_EQ(word(27, 1), 0x1234);
    EXPECT_EQ(word(28, 1), 0x0100);
    // Column 99 is raw pixel 99 - 28 = 71. The next one, 72, opens row 2, so nothing may be lost
    // or repeated at the row end.
    EXPECT_EQ(word(99, 1), 0x0100 + 71);
    EXPECT_EQ(word(0, 2), 0x0100 + 72);
    EXPECT_EQ(word(55, 2), 0x0100 + 127);
    EXPECT_EQ(word(56, 2), 0x7C00);
    EXPECT_EQ(word(99, 2), 0x7C00);
}

TEST(TgaRead, TruncatedFiles) {
    // Run-length data ending early: the rows keep what was decoded.
    TgaBuilder rle;
    rle.type = 10;
    rle.descriptor = 0x20;
    // 0x82 is a run of 0x02 + 1 = 3 pixels. Two fill the top row and the third starts the second
    // row.
    rle.pixels = {0x82, 1, 2, 3};  // 3 of the 4 pixels
    const TBitmap t = Load(rle.Build());
    EXPECT_EQ(RowBytes(t, 0, 6), (Bytes{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(RowBytes(t, 1, 6), (Bytes{1, 2, 3, 0, 0, 0}));

    // A short header, map or uncompressed rows fail as a short read.
    TgaBuilder raw;
    // One byte less than the twelve that 2 x 2 pixels of 24 bits need.
    raw.pixels = Bytes(11, 0);
    TgaBuilder map;
    map.mapType = 1;
    map.type = 1;
    map.depth = 8;
    map.mapLength = 4;
    map.entrySize = 24;
    // Four entries of three bytes need twelve bytes, so the data ends inside the map.
    map.map = Bytes(5, 0);
    // Seventeen bytes are one short of the header. The other two files have a whole header and end
    // later.
    for (const Bytes& file : {Bytes(17, 0), raw.Build(), map.Build()}) {
        TMemoryStream s(file);
        TTargaGraphic g;
        // The exception type is checked on a direct load, and the message through LoadError with
        // the same bytes.
        EXPECT_THROW(g.LoadFromStream(s), EReadError);
        EXPECT_EQ(LoadError(file), "Stream read error");
    }
}

// Run-length data ending early give one warning with the rows decoded in
// full; the rest of the picture is blank (nothing of an earlier row shows
// in a grey-and-alpha row cut short). A whole file gives none.
TEST(TgaRead, RunLengthDataEndingEarlyWarns) {
    struct Case {
        const char* what;
        std::uint8_t type, depth, descriptor;
        std::uint16_t width, height;
        Bytes pixels;
        std::vector<Bytes> rows;  // top row first, width x stored bytes each
        const char* warning;      // nullptr: none
    };
    // In the bottom-up case the first packet fills the bottom row. The second promises two pixels
    // but brings one, which lands in the middle row, and the top row stays blank. In the
    // grey-and-alpha case the last packet has the grey 30 without its alpha byte; half a pixel is
    // not kept, so the row is {0, 0}.
    const Case cases[] = {
        {"a run crossing into the cut row", 10, 24, 0x20, 2, 2, {0x82, 1, 2, 3},
         {{1, 2, 3, 1, 2, 3}, {1, 2, 3, 0, 0, 0}},
         "The TGA file ends early: 1 of its 2 rows are complete; the rest are left blank."},
        {"bottom-up rows, cut in a raw packet", 10, 24, 0x00, 2, 3, {0x01, 1, 2, 3, 4, 5, 6, 0x01, 7, 8, 9},
         {{0, 0, 0, 0, 0, 0}, {7, 8, 9, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},
         "The TGA file ends early: 1 of its 3 rows are complete; the rest are left blank."},
        {"grey and alpha", 11, 16, 0x20, 2, 2, {0x01, 10, 255, 20, 255, 0x00, 30},
         {{10, 20}, {0, 0}},
         "The TGA file ends early: 1 of its 2 rows are complete; the rest are left blank."},
        {"nothing at all", 9, 8, 0x20, 2, 2, {}, {{0, 0}, {0, 0}},
         "The TGA file ends early: 0 of its 2 rows are complete; the rest are left blank."},
        {"whole", 10, 24, 0x20, 2, 2, {0x83, 1, 2, 3}, {{1, 2, 3, 1, 2, 3}, {1, 2, 3, 1, 2, 3}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TgaBuilder b;
        b.type = c.type;
        b.depth = c.depth;
        b.descriptor = c.descriptor;
        b.width = c.width;
        b.height = c.height;
        // Type 9 is colour-mapped, so it needs a map before the pixels. Two black entries are
        // enough, as the rows are compared by index.
        if (c.type == 9) {
            b.mapType = 1;
            b.mapLength = 2;
            b.entrySize = 24;
            b.map = Bytes(6, 0);
        }
        b.pixels = c.pixels;
        std::vector<std::string> warnings;
        const TBitmap t = Load(b.Build(), &warnings);
        for (std::size_t y = 0; y < c.rows.size(); ++y)
            EXPECT_EQ(RowBytes(t, static_cast<int>(y), c.rows[y].size()), c.rows[y]) << "row " << y;
        if (c.warning) {
            // ASSERT stops here if there is no warning, because the next line reads warnings[0].
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], c.warning);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(TgaRead, RefusedDepths) {
    for (std::uint8_t depth : {0, 1, 4, 12, 48}) {
        TgaBuilder b;
        // The type remains 2, true colour, so the depth alone causes the refusal.
        b.depth = depth;
        SCOPED_TRACE(int(depth));
        EXPECT_EQ(LoadError(b.Build()), "Sample count per pixel does not correspond to the given color scheme.");
    }
}

TEST(TgaRead, IdFieldAndStreamOffsetAreSkipped) {
    TgaBuilder b;
    // The five ID bytes stand between header and pixels. If they were not skipped, the rows would
    // start with the letters.
    b.id = {'h', 'e', 'l', 'l', 'o'};
    b.descriptor = 0x20;
    b.pixels = Concat(kTop, kBottom);
    // Three bytes that do not belong to the picture come first. Loading has to begin at the
    // stream's current position, and StartPosition records that offset.
    Bytes file = {0xEE, 0xEE, 0xEE};
    const Bytes tga = b.Build();
    file.insert(file.end(), tga.begin(), tga.end());
    TMemoryStream s(file);
    s.SetPosition(3);
    TTargaGraphic t;
    t.LoadFromStream(s);
    EXPECT_EQ(t.StartPosition, 3);
    EXPECT_EQ(RowBytes(t, 1, 6), kBottom);
}

TEST(TgaRead, Properties) {
    TgaBuilder b;
    b.type = 10;
    b.depth = 32;
    b.width = 300;
    b.height = 7;
    // The builder has no pixels here, so the properties must come from the header without decoding
    // a row.
    TMemoryStream s(b.Build());
    TTargaGraphic t;
    ASSERT_TRUE(t.ReadProperties(s, 0));
    EXPECT_EQ(t.Props.PixelWidth, 300);
    EXPECT_EQ(t.Props.PixelHeight, 7);
    // A depth of 32 is reported as four samples, and type 10 as run-length packing.
    EXPECT_EQ(t.Props.Scheme, SchemeRGBA);
    EXPECT_EQ(t.Props.SampleCount, 4);
    EXPECT_EQ(t.Props.PixelBits, 32);
    EXPECT_EQ(t.Props.Packing, PackRLE);
}

TEST(TgaRead, SignatureTest) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(TgaBuilder&);
        bool accepted;
    };
    // Each case changes the default header as little as possible, so its result depends on that
    // change. An 8-bit map entry is turned down here, although loading a true-colour file steps
    // over such a map.
    const Case cases[] = {
        {"24-bit true colour", [](TgaBuilder&) {}, true},
        {"no image data", [](TgaBuilder& b) { b.type = 0; }, true},
        {"run-length grey", [](TgaBuilder& b) { b.type = 11; }, true},
        {"image type 4", [](TgaBuilder& b) { b.type = 4; }, false},
        {"image type 12", [](TgaBuilder& b) { b.type = 12; }, false},
        {"colour-map type 2", [](TgaBuilder& b) { b.mapType = 2; }, false},
        {"depth 12", [](TgaBuilder& b) { b.depth = 12; }, false},
        {"map of 24-bit entries", [](TgaBuilder& b) { b.mapType = 1; b.entrySize = 24; }, true},
        {"map of 8-bit entries", [](TgaBuilder& b) { b.mapType = 1; b.entrySize = 8; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TgaBuilder b;
        c.change(b);
        // Pixel bytes are supplied because a bare header may be refused for its length alone,
        // which would hide what the changed field does.
        b.pixels = Bytes(12, 0);
        TMemoryStream s(b.Build());
        s.SetPosition(0);
        EXPECT_EQ(TTargaGraphic::AcceptsStream(s), c.accepted);
        // The test only looks: the position must be back at 0, whether the answer is yes or no, so
        // that the caller can go on from the same place.
        EXPECT_EQ(s.Position(), 0);
    }
    // Eighteen zero bytes have the length of a header, but width, height and depth are all 0. Type
    // 0 alone must not get them accepted.
    TMemoryStream justHeader(Bytes(18, 0));
    EXPECT_FALSE(TTargaGraphic::AcceptsStream(justHeader));
}

TEST(TgaRead, RegisteredForTheTruevisionExtensions) {
    for (const char* ext : {"tga", "win", "vst", "vda", "icb"}) {
        const auto entry = FileFormatList().FindExtension(ext);
        ASSERT_TRUE(entry);
        // Compares addresses, so the five extensions have to share one class object and not just
        // equal ones.
        EXPECT_EQ(entry->ClassEntry->GraphicClass, &graphic_classes::Targa);
    }
    ASSERT_TRUE(graphic_classes::Targa.Create);
    // The temporary returned by Create lives until the end of the full expression, so the cast
    // looks at an object that still exists.
    EXPECT_TRUE(dynamic_cast<TTargaGraphic*>(graphic_classes::Targa.Create().get()));
}

// ---------------------------------------------------------------------------
// Writing

TEST(TgaWrite, TwentyFourBitBytes) {
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf24bit);
    bmp.SetSize(2, 1);
    std::uint8_t* row = bmp.ScanLine(0);
    const Bytes pq = {1, 2, 3, 4, 5, 6};
    std::copy(pq.begin(), pq.end(), row);
    // Type 10, top row first. The length 0x0100 = 256 and the entry size 0x18 = 24 are written
    // even though map type 0 says that no map follows. The packet byte 0x01 announces two raw
    // pixels, so the file has 18 + 1 + 6 = 25 bytes.
    const Bytes expected = {0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x18, 0x00, 0x00, 0x00, 0x00,
                            0x02, 0x00, 0x01, 0x00, 0x18, 0x20, 0x01, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Save(bmp), expected);
}

TEST(TgaWrite, EightBitWritesTheWholeMap) {
    TBitmap bmp = velmaro::test::MakePatternBitmap(TPixelFormat::pf8bit, 5, 3, {{10, 20, 30}, {40, 50, 60}});
    const Bytes file = Save(bmp);
    // The map takes 256 * 3 = 768 bytes however few colours the bitmap has, so the pixels start at
    // offset 786.
    ASSERT_GT(file.size(), 18u + 768u);
    EXPECT_EQ(file[1], 1);
    EXPECT_EQ(file[2], 9);
    EXPECT_EQ(file[16], 8);
    // Entries are stored blue, green, red, so {10, 20, 30} becomes 30, 20, 10.
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 24), (Bytes{30, 20, 10, 60, 50, 40}));
    // The two given colours take six bytes, and the other 254 entries are padded with zeros.
    EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 18 + 768), Bytes(768 - 6, 0));
    const TBitmap back = Load(file);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(RowBytes(back, y, 5), RowBytes(bmp, y, 5));
}

TEST(TgaWrite, RoundTripsThroughOurReader) {
    struct Case {
        TPixelFormat format;
        TPixelFormat readBack;
        int depth;
    };
    // The 1- and 4-bit formats are widened to 8 bits and pf16bit goes out as 24 bits, so the
    // format read back can differ from the one saved. The colours must still be equal, which the
    // pixel loop checks.
    const Case cases[] = {
        {TPixelFormat::pf1bit, TPixelFormat::pf8bit, 8},   {TPixelFormat::pf4bit, TPixelFormat::pf8bit, 8},
        {TPixelFormat::pf8bit, TPixelFormat::pf8bit, 8},   {TPixelFormat::pf15bit, TPixelFormat::pf15bit, 16},
        {TPixelFormat::pf16bit, TPixelFormat::pf24bit, 24}, {TPixelFormat::pf24bit, TPixelFormat::pf24bit, 24},
        {TPixelFormat::pf32bit, TPixelFormat::pf32bit, 32},
    };
    for (const Case& c : cases)
        for (bool compressed : {true, false}) {
            // The doubled bit count is even, so an odd trace number means compressed and an even
            // one uncompressed.
            SCOPED_TRACE(FormatBits(c.format) * 2 + compressed);
            // A packet holds at most 128 pixels, so a row of 131 cannot fit in one packet.
            const TBitmap bmp = velmaro::test::MakePatternBitmap(c.format, 131, 5);
            const Bytes file = Save(bmp, compressed);
            EXPECT_EQ(file[16], c.depth);
            // Type 1 is colour-mapped and 2 true colour, and run-length data adds 8: a compressed
            // 8-bit file has type 9.
            EXPECT_EQ(file[2], (c.depth == 8 ? 1 : 2) + (compressed ? 8 : 0));
            const TBitmap back = Load(file);
            ASSERT_EQ(back.PixelFormat(), c.readBack);
            for (int y = 0; y < bmp.Height(); ++y)
                for (int x = 0; x < bmp.Width(); ++x) ASSERT_EQ(back.Pixel(x, y), bmp.Pixel(x, y)) << x << "," << y;
            // The raw bytes of the last row are compared too, so that the fourth byte of each
            // pixel is covered.
            if (c.format == TPixelFormat::pf32bit) {
                EXPECT_EQ(RowBytes(back, 4, 131 * 4), RowBytes(bmp, 4, 131 * 4));
            }
        }
}

TEST(TgaWrite, RefusesEmptyAndOversizedPictures) {
    TBitmap empty;
    TTargaGraphic t;
    t.Assign(empty);
    TMemoryStream s;
    try {
        t.SaveToStream(s);
        ADD_FAILURE() << "an empty picture was written";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Cannot save an empty image as a TGA file.");
    }
    // The refusal has to come before the first byte is written, or the caller would be left with
    // part of a header.
    EXPECT_EQ(s.Size(), 0);

    TBitmap wide;
    wide.SetPixelFormat(TPixelFormat::pf8bit);
    // The width field has 16 bits and ends at 65535. A width of 65536 would be stored as 0.
    wide.SetSize(65536, 1);
    t.Assign(wide);
    EXPECT_THROW(t.SaveToStream(s), EInvalidGraphic);
    EXPECT_EQ(s.Size(), 0);
}

TEST(TgaWrite, SaveToFileGoesThroughTheStream) {
    velmaro::test::TempDir dir;
    TTargaGraphic t;
    t.Assign(velmaro::test::MakePhotoLike(40, 30));
    t.SaveToFile(dir / "a.tga");
    TMemoryStream s;
    t.SaveToStream(s);
    // Both ways must give identical bytes, which also requires that saving the same picture twice
    // gives the same result.
    EXPECT_EQ(velmaro::test::ReadFileBytes(dir / "a.tga"), s.Data());
}

// ---------------------------------------------------------------------------
// Public files and netpbm

namespace {

// Files whose rows are stored right to left: tgatoppm ignores that bit.
bool RightToLeft(const std::filesystem::path& p) {
    // Byte 17 is the descriptor, the last of the header. The size is tested first so that a
    // shorter file is not read past its end.
    const auto b = velmaro::test::ReadFileBytes(p);
    return b.size() > 17 && (b[17] & 0x10);
}

std::vector<std::filesystem::path> PublicTgaFiles() {
    std::vector<std::filesystem::path> files;
    // The iterator does not descend into subfolders, so pillow/tga/common is listed beside its
    // parent. A folder that is not there is passed over.
    for (const char* sub : {"pillow/tga", "pillow/tga/common", "image-rs-tga"}) {
        const auto dir = TestData(sub);
        if (dir.empty()) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".tga") files.push_back(e.path());
    }
    // Directory order is unspecified, and sorting makes the tests go through the files in the same
    // order on each run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(TgaOracle, PublicFilesMatchTgatoppm) {
    VELMARO_REQUIRE_TOOL("tgatoppm");
    const auto files = PublicTgaFiles();
    if (files.empty()) VELMARO_SKIP_OR_FAIL("no public TGA files in tests/data");
    velmaro::test::TempDir dir;
    int compared = 0;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        TTargaGraphic t;
        std::string error;
        // The error text is kept instead of failing at once, because one of the files below is
        // expected to fail and the check depends on the name.
        try {
            t.LoadFromFile(f);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Grey-and-alpha files: tgatoppm reads the words as 5-5-5 colour;
        // they are checked against Pillow's references below.
        if (name.find("la") == 0 || name.find("_la_") != std::string::npos) continue;
        // This check comes before the general one on `error`, which would otherwise end the test
        // at this file.
        if (name == "p_8.tga") {  // a header alone: its ID field, map and rows are missing
            EXPECT_EQ(error, "Stream read error");
            continue;
        }
        if (name == "cross_scan_line_truncated.tga") {  // tgatoppm stops at the end of the data
            // Data that ends early is no error for run-length files: the picture loads at its full
            // width. It has no reference to be compared with.
            EXPECT_EQ(error, "");
            EXPECT_EQ(t.Width(), 64);
            continue;
        }
        ASSERT_EQ(error, "");
        const auto ref = velmaro::test::RunNetpbm("tgatoppm", f, dir);
        ASSERT_TRUE(ref);
        EXPECT_EQ(velmaro::test::PixelDifferences(t, *ref, RightToLeft(f)), 0);
        ++compared;
    }
    // Files skipped by `continue` are not counted. The lower limit keeps the test from passing
    // when hardly any file was compared.
    EXPECT_GE(compared, 25);
}

TEST(TgaOracle, GreyAlphaFilesMatchPillowsReferences) {
    VELMARO_REQUIRE_TOOL("pngtopnm");
    const auto common = TestData("pillow/tga/common");
    if (common.empty()) VELMARO_SKIP_OR_FAIL("no Pillow TGA files in tests/data");
    velmaro::test::TempDir dir;
    // The reference is converted once, and the three files below are all compared with it,
    // whatever their row order or packing.
    const auto ref = velmaro::test::RunNetpbm("pngtopnm", common / "200x32_la.png", dir);
    ASSERT_TRUE(ref);
    // One channel means that the reference carries grey alone, which matches a reader that drops
    // the alpha byte.
    ASSERT_EQ(ref->channels, 1);
    for (const char* name : {"200x32_la_bl_raw.tga", "200x32_la_tl_raw.tga", "200x32_la_tl_rle.tga"}) {
        SCOPED_TRACE(name);
        TTargaGraphic t;
        t.LoadFromFile(common / name);
        ASSERT_EQ(t.PixelFormat(), TPixelFormat::pf8bit);
        EXPECT_EQ(velmaro::test::PixelDifferences(t, *ref), 0);
    }
}

TEST(TgaOracle, OurOutputReadsBackInTgatoppm) {
    VELMARO_REQUIRE_TOOL("tgatoppm");
    velmaro::test::TempDir dir;
    // The 1-, 4- and 16-bit formats are left out: the writer stores them as 8 or 24 bits, and both
    // depths are in this list.
    for (TPixelFormat pf : {TPixelFormat::pf8bit, TPixelFormat::pf15bit, TPixelFormat::pf24bit, TPixelFormat::pf32bit}) {
        SCOPED_TRACE(FormatBits(pf));
        // At most 128 pixels fit in a packet, so a row of 257 needs more than two full ones.
        const TBitmap bmp = pf == TPixelFormat::pf24bit ? velmaro::test::MakePhotoLike(257, 31)
                                                        : velmaro::test::MakePatternBitmap(pf, 257, 31);
        TTargaGraphic t;
        t.Assign(bmp);
        t.SaveToFile(dir / "out.tga");
        const auto ref = velmaro::test::RunNetpbm("tgatoppm", dir / "out.tga", dir);
        ASSERT_TRUE(ref);
        // The reference is compared with the source bitmap and not with a file read by our reader,
        // so an error shared by our writer and reader cannot cancel out.
        EXPECT_EQ(velmaro::test::PixelDifferences(bmp, *ref), 0);
    }
}
