// TMetafile: size rules, exact pixels of small metafiles built here, bitmap
// and text records, refusal of malformed files, and a public drawing against
// its reference rendering.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstring>
#include <string>
#include <vector>

#ifdef VELMARO_HAVE_LIBPNG
#include <png.h>
#endif

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/metafile.h"
#include "platform/metafile_play.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/test_support.h"
#include "tests/support/wmf_builder.h"

using namespace velmaro;

namespace {

using test::Hi;
using test::Lo;
using test::W;
using test::Wmf;
using test::Words;

// These must be compile-time constants because Map uses them as case labels, and each must differ
// from the others and from clWhite and clBlack or its switch would not compile.
constexpr TColor kRed = RGBColor(255, 0, 0), kGreen = RGBColor(0, 255, 0), kBlue = RGBColor(0, 0, 255);

// The resolution is set before the load, so sizes taken from a placeable header come out for that
// ppi. The stream dies with this function while the metafile lives on in the caller. A refused
// file leaves as an EInvalidGraphic exception.
TMetafile LoadBytes(const std::vector<std::uint8_t>& bytes, int ppi = 96) {
    TMetafile m;
    m.SetPixelsPerInch(ppi);
    TMemoryStream s(bytes);
    m.LoadFromStream(s);
    return m;
}

// Play is given an empty bitmap and sets its size and format itself, so the result shows the
// picture's dimensions as well as its pixels.
TBitmap Render(const std::vector<std::uint8_t>& bytes, int ppi = 96) {
    TBitmap b;
    LoadBytes(bytes, ppi).Play(b);
    return b;
}

// The picture as rows of letters: . white, K black, R red, G green, B blue,
// ? anything else.
std::string Map(const TBitmap& b) {
    // Each row ends in a line break, so comparing two such strings also compares width and height.
    // An empty bitmap gives an empty string.
    std::string s;
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            switch (b.Pixel(x, y)) {
            case clWhite: s += '.'; break;
            case clBlack: s += 'K'; break;
            case kRed: s += 'R'; break;
            case kGreen: s += 'G'; break;
            case kBlue: s += 'B'; break;
            default: s += '?'; break;
            }
        }
        s += '\n';
    }
    return s;
}

// Adds a line break after every row, the last one included, to match the form Map produces.
std::string Rows(std::initializer_list<const char*> rows) {
    std::string s;
    for (const char* r : rows) { s += r; s += '\n'; }
    return s;
}

// A bitmap as stored in a record or after a BMP file header: 40-byte
// header, colour table, rows (bottom-up for a positive height) or codes.
std::vector<std::uint8_t> DibBytes(int w, int h, int bits, std::uint32_t compression, const std::vector<TColor>& table,
                                   const std::vector<std::uint8_t>& rows) {
    // Starting from zeros leaves the fields not set below, such as image size, resolution and
    // important colours, at 0.
    std::vector<std::uint8_t> b(40, 0);
    // Writes little-endian, low byte first. A top-down height of -2 is cast to 0xFFFFFFFE and
    // stored as FE FF FF FF.
    auto put32 = [&](std::size_t off, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i)); };
    put32(0, 40);
    put32(4, static_cast<std::uint32_t>(w));
    put32(8, static_cast<std::uint32_t>(h));
    // The plane count, which is 1 in a BMP header. It is a 16-bit field like the bit count at byte
    // 14, and both values fit in the low byte.
    b[12] = 1;
    b[14] = static_cast<std::uint8_t>(bits);
    put32(16, compression);
    // The colours-used field. With an empty table it is 0, which for 8 bits or fewer stands for a
    // full table, so tests that want a short one patch this field.
    put32(32, static_cast<std::uint32_t>(table.size()));
    // Table entries are stored blue, green, red and a zero byte, the reverse of the order in
    // RGBColor.
    for (TColor c : table) { b.push_back(GetBValue(c)); b.push_back(GetGValue(c)); b.push_back(GetRValue(c)); b.push_back(0); }
    // The bytes are copied as given, so the caller has to pad uncompressed rows to a multiple of 4
    // bytes: two 24-bit pixels take 6 bytes plus 2 of padding.
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// The bitmap after a BMP file header (the pixels after a 4-entry table).
std::vector<std::uint8_t> BmpFileOf(const std::vector<std::uint8_t>& dib) {
    // Byte 10 holds the offset of the pixels, 14 + 40 + 4 * 4 = 70. It holds only for a bitmap
    // with exactly four colours, so a table of another length needs another offset here. The file
    // size field stays 0.
    std::vector<std::uint8_t> file{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 40 + 16, 0, 0, 0};
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

// A stretch-DIB record drawing a 6 x 2 bitmap one pixel a pixel at (0, 0).
Words StretchDib6x2(std::vector<std::uint8_t> dib) {
    // Parameters run in reverse of the drawing call: raster operation 0x00CC0020 (copy) low word
    // first, colour usage 0 for RGB entries, source height, width, y and x, then the same four for
    // the target. The source height is 2 even when the bitmap's own height is -2.
    Words p{0x0020, 0x00CC, 0, W(2), W(6), W(0), W(0), W(2), W(6), W(0), W(0)};
    // Records are counted in 16-bit words, so an odd byte is padded; without it the loop below
    // would read one byte past the end.
    if (dib.size() % 2) dib.push_back(0);
    for (std::size_t i = 0; i < dib.size(); i += 2) p.push_back(static_cast<std::uint16_t>(dib[i] | (dib[i + 1] << 8)));
    return p;
}

// A bitmap record body: 40-byte header, colour table, rows bottom-up.
Words Dib(int w, int h, int bits, const std::vector<TColor>& table, const std::vector<std::uint8_t>& rows) {
    // Two bytes make one word, so the header fills words 0 to 19, the colour table starts at word
    // 20, and word 16 is the low half of the colours-used field. Tests that patch a bitmap rely on
    // these positions.
    std::vector<std::uint8_t> b = DibBytes(w, h, bits, 0, table, rows);
    if (b.size() % 2) b.push_back(0);
    Words words;
    for (std::size_t i = 0; i < b.size(); i += 2) words.push_back(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)));
    return words;
}

// Passes only if the load throws EInvalidGraphic, its message contains the fragment and the
// metafile ends up empty. Any other exception type leaves this function and fails the calling
// test.
void ExpectRefused(const std::vector<std::uint8_t>& bytes, const std::string& fragment) {
    TMetafile m;
    TMemoryStream s(bytes);
    try {
        m.LoadFromStream(s);
        ADD_FAILURE() << "accepted; expected a refusal mentioning \"" << fragment << "\"";
    } catch (const EInvalidGraphic& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        EXPECT_TRUE(m.Empty());
    }
}

// Fonts need a QGuiApplication; the offscreen platform serves without a display.
void EnsureGui() {
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so all
    // three have to be static rather than locals.
    static int argc = 1;
    static char name[] = "test_metafile";
    static char* argv[] = {name, nullptr};
    // A platform already chosen in the environment is kept. The variable has to be set before the
    // application is built, since Qt picks its platform plugin then.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built on the first call and kept until the process ends, so further calls do nothing. From
    // then on no test can see the state without an application.
    static QGuiApplication app(argc, argv);
}

}  // namespace

// Runs first: without a QGuiApplication, text is skipped with one warning.
TEST(MetafileText, SkippedWithWarningWithoutGuiApplication) {
    // GoogleTest runs the tests of one suite together in order of definition, so normally this one
    // comes before the other MetafileText test, which calls EnsureGui. A shuffled or repeated run
    // can break that order, and then there is nothing left to check.
    if (QCoreApplication::instance()) GTEST_SKIP() << "a QGuiApplication already exists in this process";
    Wmf m = Wmf::Canvas(40, 20);
    // Text records hold the character count, the characters packed two to a word with the first in
    // the low byte, then y and x. Here "Hi" goes to (2, 10) and "x" to (20, 10).
    m.Rec(0x0521, {2, 'H' | ('i' << 8), W(10), W(2)}).Rec(0x0521, {1, 'x', W(10), W(20)});
    std::vector<std::string> warnings;
    // Collects the warnings raised while sink is in scope, so Render has to run after it is set
    // up.
    ScopedWarningSink sink([&](const std::string& w) { warnings.push_back(w); });
    const TBitmap b = Render(m.Build());
    std::string blank;
    for (int y = 0; y < 20; ++y) blank += std::string(40, '.') + '\n';
    EXPECT_EQ(Map(b), blank);
    // Two text records must give one warning between them. This is an ASSERT because the next line
    // reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("text"), std::string::npos);
}

TEST(Metafile, SizeFromPlaceableHeaderOrWindowExtent) {
    struct Case { const char* name; Wmf wmf; int ppi; int w, h; };
    // Placeable sizes are units * ppi / units per inch, rounded: 1369 * 96 / 1200 = 109.52 gives
    // 110, and at 144 ppi 164.28 gives 164. A box from 100 to -100 at 100 units per inch is 2
    // inches, or 192 pixels. 5 * 96 / 1440 = 0.33 would round to 0 and is raised to 1.
    const Case cases[] = {
        {"one inch by half an inch", Wmf().Placeable(0, 0, 1440, 720, 1440), 96, 96, 48},
        {"rounded to the nearest pixel", Wmf().Placeable(0, 0, 1369, 1369, 1200), 96, 110, 110},
        {"at 144 pixels per inch", Wmf().Placeable(0, 0, 1369, 1369, 1200), 144, 164, 164},
        {"box given right to left", Wmf().Placeable(100, 50, -100, -50, 100), 96, 192, 96},
        {"window extent, one unit a pixel", Wmf().WinOrg(5, 5).WinExt(300, 200), 96, 300, 200},
        {"negative window extent", Wmf().WinExt(-30, -20), 96, 30, 20},
        {"first window extent counts", Wmf().WinExt(30, 20).WinExt(60, 40), 96, 30, 20},
        {"box under half a pixel still one pixel", Wmf().Placeable(0, 0, 5, 5, 1440), 96, 1, 1},
    };
    for (const Case& c : cases) {
        const TMetafile m = LoadBytes(c.wmf.Build(), c.ppi);
        EXPECT_EQ(m.Width(), c.w) << c.name;
        EXPECT_EQ(m.Height(), c.h) << c.name;
    }
    // A file with a size but no drawing records still plays to a full white 24-bit page; the first
    // and last pixels are sampled.
    TBitmap b;
    LoadBytes(Wmf().Placeable(0, 0, 1440, 720, 1440).Build()).Play(b);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(b.Width(), 96);
    EXPECT_EQ(b.Height(), 48);
    EXPECT_EQ(b.Pixel(0, 0), clWhite);
    EXPECT_EQ(b.Pixel(95, 47), clWhite);
}

TEST(Metafile, ShapesGiveExactPixels) {
    // New objects take the lowest free slot of the object table and Select names a slot. In most
    // cases slot 0 is therefore the null pen and slot 1 the brush, and adding an object earlier in
    // a chain shifts the numbers after it.
    struct Case { const char* name; Wmf wmf; std::string expected; };
    // Rectangle's right and bottom are exclusive, and without a pen one more column and row drop
    // out: (0, 0, 4, 3) fills columns 0 to 2 and rows 0 to 1, while (0, 0, 5, 4) with a pen
    // reaches column 4 and row 3. That is why many cases pass coordinates one larger than the area
    // they expect.
    const std::vector<Case> cases = {
        {"rectangle without a pen leaves out its last row and column",
         Wmf::Canvas(6, 4).NullPen().Select(0).Brush(0, kRed).Select(1).Rectangle(0, 0, 4, 3),
         Rows({"RRR...", "RRR...", "......", "......"})},
        {"rectangle with a pen: outline on its first and last pixels",
         Wmf::Canvas(6, 5).Pen(0, 1, clBlack).Select(0).Brush(0, kRed).Select(1).Rectangle(0, 0, 5, 4),
         Rows({"KKKKK.", "KRRRK.", "KRRRK.", "KKKKK.", "......"})},
        {"default pen and brush: black outline, white inside",
         Wmf::Canvas(5, 4).Rectangle(1, 0, 5, 4), Rows({".KKKK", ".K..K", ".K..K", ".KKKK"})},
        {"lines leave out their end point",
         Wmf::Canvas(6, 4).Pen(0, 0, kBlue).Select(0).MoveTo(1, 1).LineTo(5, 1).MoveTo(0, 0).LineTo(0, 3),
         Rows({"B.....", "BBBBB.", "B.....", "......"})},
        {"set pixel", Wmf::Canvas(3, 2).SetPixel(2, 1, kGreen).SetPixel(0, 0, kRed), Rows({"R..", "..G"})},
        {"polygon fill covers the pixel centres inside",
         Wmf::Canvas(6, 4).NullPen().Select(0).Brush(0, kGreen).Select(1).Polygon({{1, 1}, {4, 1}, {4, 3}, {1, 3}}),
         Rows({"......", ".GGG..", ".GGG..", "......"})},
        {"window origin moves the drawing",
         Wmf::Canvas(5, 3).WinOrg(10, 10).NullPen().Select(0).Brush(0, kRed).Select(1).Rectangle(11, 11, 14, 13),
         Rows({".....", ".RR..", "....."})},
        {"window larger than the picture scales down",
         Wmf().Placeable(0, 0, 100, 40, 960).Objects(4).Rec(0x0103, {8}).WinOrg(0, 0).WinExt(100, 40)
             .NullPen().Select(0).Brush(0, kBlue).Select(1).Rectangle(20, 10, 61, 41),
         Rows({"..........", "..BBB.....", "..BBB.....", ".........."})},
        {"restore brings back the saved brush",
         Wmf::Canvas(4, 2).NullPen().Select(0).Brush(0, kRed).Brush(0, kBlue).Select(1).Rec(0x001E, {})
             .Select(2).Rec(0x0127, {W(-1)}).Rectangle(0, 0, 3, 3),
         Rows({"RR..", "RR.."})},
        {"deleted slot is the next one filled",
         Wmf::Canvas(3, 2).NullPen().Brush(0, kRed).Delete(1).Brush(0, kGreen).Select(0).Select(1).Rectangle(0, 0, 4, 3),
         Rows({"GGG", "GGG"})},
        {"pattern blit fills whole pixels",
         Wmf::Canvas(5, 3).Brush(0, kRed).Select(0).PatBlt(0x00F00021, 1, 1, 3, 2).PatBlt(0x00000042, 0, 0, 1, 1),
         Rows({"K....", ".RRR.", ".RRR."})},
        {"two xor passes restore the picture",
         Wmf::Canvas(4, 2).NullPen().Select(0).Brush(0, kRed).Select(1).Rec(0x0104, {7}).Rectangle(0, 0, 3, 3)
             .Rectangle(1, 0, 4, 3),
         Rows({"?.?.", "?.?."})},
        {"clip rectangle limits drawing",
         Wmf::Canvas(5, 3).Rec(0x0416, {W(2), W(4), W(1), W(1)}).NullPen().Select(0).Brush(0, kGreen).Select(1)
             .Rectangle(0, 0, 6, 4),
         Rows({".....", ".GGG.", "....."})},
        {"text map mode: one unit a pixel whatever the window",
         Wmf().Placeable(0, 0, 100, 40, 960).Objects(4).Rec(0x0103, {1}).WinExt(100, 40)
             .NullPen().Select(0).Brush(0, kRed).Select(1).Rectangle(1, 1, 4, 3),
         Rows({"..........", ".RR.......", "..........", ".........."})},
        {"viewport origin shifts by pixels",
         Wmf::Canvas(5, 3).Rec(0x020D, {W(1), W(2)}).NullPen().Select(0).Brush(0, kGreen).Select(1).Rectangle(0, 0, 2, 2),
         Rows({".....", "..G..", "....."})},
        {"unknown records are skipped",
         Wmf::Canvas(3, 1).Rec(0x0999, {1, 2, 3}).Rec(0x0626, {0x0F, 4, 1, 2}).SetPixel(1, 0, kBlue).Rec(0x7777, {}),
         Rows({".B."})},
        {"selecting beyond the object table changes nothing",
         Wmf::Canvas(3, 2).Objects(1).Brush(0, kRed).Brush(0, kGreen).Select(1).Select(60000).Rectangle(0, 0, 4, 3),
         Rows({"KKK", "K.."})},
    };
    // In the scaling case 100 x 40 units at 960 per inch make 10 x 4 pixels, 10 units each, so
    // 20..61 by 10..41 fills columns 2 to 4 and rows 1 to 2. In the xor case the passes cover
    // columns 0 to 1 and 1 to 2: column 1 is white again, and the others are white xor red, which
    // Map shows as a question mark.
    for (const Case& c : cases) EXPECT_EQ(Map(Render(c.wmf.Build())), c.expected) << c.name;
}

TEST(Metafile, CurvedShapesCoverTheirQuarters) {
    // Aliased curves: exact edge pixels depend on the rasteriser, the
    // quadrants and centres do not.
    const TBitmap e = Render(Wmf::Canvas(40, 40).NullPen().Select(0).Brush(0, kRed).Select(1).Ellipse(0, 0, 40, 40).Build());
    // The samples stay clear of the outline. The centre and points just inside the top and left
    // are filled, while (1, 1) lies about 26 pixels from the centre with a radius of 20.
    EXPECT_EQ(e.Pixel(20, 20), kRed);
    EXPECT_EQ(e.Pixel(1, 1), clWhite);
    EXPECT_EQ(e.Pixel(38, 38), clWhite);
    EXPECT_EQ(e.Pixel(20, 1), kRed);
    EXPECT_EQ(e.Pixel(1, 20), kRed);

    // Pie counterclockwise from the right (3 o'clock) to the top (12 o'clock):
    // the upper right quarter.
    Wmf pie = Wmf::Canvas(40, 40).NullPen().Select(0).Brush(0, kBlue).Select(1);
    // Parameters run backwards: end point y 0, x 20, start point y 20, x 40, then bottom, right,
    // top and left of the ellipse. Swapping the two points would fill the other three quarters.
    pie.Rec(0x081A, {W(0), W(20), W(20), W(40), W(40), W(40), W(0), W(0)});
    const TBitmap p = Render(pie.Build());
    EXPECT_EQ(p.Pixel(30, 10), kBlue);
    EXPECT_EQ(p.Pixel(10, 10), clWhite);
    EXPECT_EQ(p.Pixel(10, 30), clWhite);
    EXPECT_EQ(p.Pixel(30, 30), clWhite);

    // Chord over the same quarter: the segment cut off by the chord only.
    Wmf chord = Wmf::Canvas(40, 40).NullPen().Select(0).Brush(0, kBlue).Select(1);
    chord.Rec(0x0830, {W(0), W(20), W(20), W(40), W(40), W(40), W(0), W(0)});
    const TBitmap c = Render(chord.Build());
    // The chord runs from (40, 20) to (20, 0), along x - y = 20. (31, 8) gives 23 and lies in the
    // segment; (22, 18) gives 4 and lies on the centre's side, where a pie would have been filled.
    EXPECT_EQ(c.Pixel(31, 8), kBlue);
    EXPECT_EQ(c.Pixel(22, 18), clWhite);

    // Round rectangle: corners cut, centre filled.
    Wmf rr = Wmf::Canvas(30, 30).NullPen().Select(0).Brush(0, kGreen).Select(1);
    // The first two words are the corner ellipse's height and width, 16 each, so the curves end 8
    // pixels along each side and the points at 15 lie on straight edges.
    rr.Rec(0x061C, {W(16), W(16), W(30), W(30), W(0), W(0)});
    const TBitmap r = Render(rr.Build());
    EXPECT_EQ(r.Pixel(0, 0), clWhite);
    EXPECT_EQ(r.Pixel(15, 0), kGreen);
    EXPECT_EQ(r.Pixel(0, 15), kGreen);
}

TEST(Metafile, BitmapRecordsGiveExactPixels) {
    // 2 x 2, 24 bits, rows bottom-up: bottom row red, green; top row blue, black.
    const Words dib24 = Dib(2, 2, 24, {}, {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0});
    {
        Wmf m = Wmf::Canvas(5, 4);
        // The target is 4 x 4 for a 2 x 2 source, so each source pixel becomes a 2 x 2 block, and
        // the stored bottom row ends up in the lower two rows.
        Words p{0x0020, 0x00CC, 0, W(2), W(2), W(0), W(0), W(4), W(4), W(0), W(0)};
        p.insert(p.end(), dib24.begin(), dib24.end());
        m.Rec(0x0F43, p);
        EXPECT_EQ(Map(Render(m.Build())), Rows({"BBKK.", "BBKK.", "RRGG.", "RRGG."})) << "stretch DIB";
    }
    {
        // 1 bit, palette black and white, 3 x 2: top row 101, bottom row 010.
        const Words dib1 = Dib(3, 2, 1, {clWhite, kRed}, {0x40, 0, 0, 0, 0xA0, 0, 0, 0});
        Wmf m = Wmf::Canvas(4, 2);
        // Unlike record 0x0F43, this one has no colour usage word; the source height follows the
        // raster operation directly. Index 0 is white and 1 is red, so bits 101 show as R.R,
        // starting at target column 1.
        Words p{0x0020, 0x00CC, W(2), W(3), W(0), W(0), W(2), W(3), W(0), W(1)};
        p.insert(p.end(), dib1.begin(), dib1.end());
        m.Rec(0x0B41, p);
        EXPECT_EQ(Map(Render(m.Build())), Rows({".R.R", "..R."})) << "DIB stretch blit";
    }
    {
        // 8 bits, source part: the right column of a 2 x 1 bitmap, mirrored
        // target extent drawn to the left of its origin.
        const Words dib8 = Dib(2, 1, 8, {kRed, kGreen}, {0, 1, 0, 0});
        Wmf m = Wmf::Canvas(4, 1);
        // Source x 1 and width 1 pick only the green pixel, and a target width of 2 spreads it
        // over columns 0 and 1.
        Words p{0x0020, 0x00CC, W(1), W(1), W(0), W(1), W(1), W(2), W(0), W(0)};
        p.insert(p.end(), dib8.begin(), dib8.end());
        m.Rec(0x0B41, p);
        EXPECT_EQ(Map(Render(m.Build())), Rows({"GG.."})) << "DIB stretch blit, source part";
    }
    {
        // The variant without a bitmap paints with the brush.
        Wmf m = Wmf::Canvas(3, 2).Brush(0, kBlue).Select(0);
        // Without a bitmap, an unused word stands between the source fields and the target fields.
        // The target is then height 1, width 2, y 0, x 1, and operation 0x00F00021 paints it with
        // the selected brush and reads no source.
        m.Rec(0x0B41, {0x0021, 0x00F0, W(0), W(0), W(0), W(0), 0, W(1), W(2), W(0), W(1)});
        EXPECT_EQ(Map(Render(m.Build())), Rows({".BB", "..."})) << "DIB stretch blit without bitmap";
    }
    {
        // AND with a mask, then OR with the image: the classic transparent blit.
        const Words mask = Dib(2, 1, 24, {}, {255, 255, 255, 0, 0, 0, 0, 0});  // left white, right black
        const Words img = Dib(2, 1, 24, {}, {0, 0, 0, 0, 255, 0, 0, 0});      // left black, right green
        Wmf m = Wmf::Canvas(2, 1).Brush(0, kRed).Select(0).PatBlt(0x00F00021, 0, 0, 2, 1);
        // The order matters. AND with white keeps red and AND with black gives black; OR with
        // black then keeps red and OR with green turns black to green. The other way round, the
        // right pixel would end up black.
        Words a{0x00C6, 0x0088, W(1), W(2), W(0), W(0), W(1), W(2), W(0), W(0)};
        a.insert(a.end(), mask.begin(), mask.end());
        Words o{0x0086, 0x00EE, W(1), W(2), W(0), W(0), W(1), W(2), W(0), W(0)};
        o.insert(o.end(), img.begin(), img.end());
        m.Rec(0x0B41, a).Rec(0x0B41, o);
        EXPECT_EQ(Map(Render(m.Build())), Rows({"RG"})) << "mask and image";
    }
}

TEST(Metafile, RunLengthAndPaletteBitmaps) {
    {
        // 8-bit run-length data, 4 x 2, bottom row first: a run of 3 red and
        // one blue; then an absolute group blue, red, blue, red.
        // Header: size 40, 4 x 2, 1 plane, 8 bits, compression 1 (8-bit runs), 2 colours.
        std::vector<std::uint8_t> b = {40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0};
        // The list above holds the first 20 bytes; the rest of the 40-byte header is filled with
        // zeros.
        b.resize(40, 0);
        b[32] = 2;
        for (TColor c : {kRed, kBlue}) { b.push_back(GetBValue(c)); b.push_back(GetGValue(c)); b.push_back(GetRValue(c)); b.push_back(0); }
        // Run of 3 x index 0, run of 1 x index 1, end of line; absolute group
        // of 4 (1, 0, 1, 0); end of bitmap.
        for (std::uint8_t v : {3, 0, 1, 1, 0, 0, 0, 4, 1, 0, 1, 0, 0, 1}) b.push_back(v);
        // Source and target are both 4 x 2, so each decoded pixel shows as one output pixel. The
        // header, two colours and 14 code bytes make 62 bytes, an even number, so the word loop
        // below needs no padding.
        Words p{0x0020, 0x00CC, 0, W(2), W(4), W(0), W(0), W(2), W(4), W(0), W(0)};
        for (std::size_t i = 0; i < b.size(); i += 2) p.push_back(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)));
        Wmf m = Wmf::Canvas(4, 2);
        m.Rec(0x0F43, p);
        EXPECT_EQ(Map(Render(m.Build())), Rows({"BRBR", "RRRB"})) << "run-length 8 bits";
    }
    {
        // Palette-index colour table through the selected logical palette.
        Wmf m = Wmf::Canvas(2, 1);
        // The palette record holds a version word, the entry count, then four bytes per entry in
        // the order red, green, blue, flags, which is how the two halves of a TColor lie in
        // memory. Entry 0 is blue, 1 green and 2 red.
        m.Rec(0x00F7, {0x0300, 3, Lo(kBlue), Hi(kBlue), Lo(kGreen), Hi(kGreen), Lo(kRed), Hi(kRed)});
        m.Rec(0x0234, {0});
        Words dib = Dib(2, 1, 8, {}, {0, 1, 0, 0});
        dib[16] = 2;                 // two table entries ...
        dib.insert(dib.begin() + 20, {2, 1});  // ... of palette indices 2 and 1
        // Colour usage 1 says the table holds 16-bit palette indices instead of RGB entries. Pixel
        // value 0 leads to table entry 2 and palette red, pixel value 1 to entry 1 and green.
        Words p{0x0020, 0x00CC, 1, W(1), W(2), W(0), W(0), W(1), W(2), W(0), W(0)};
        p.insert(p.end(), dib.begin(), dib.end());
        m.Rec(0x0F43, p);
        EXPECT_EQ(Map(Render(m.Build())), Rows({"RG"})) << "palette colours";
    }
}

TEST(Metafile, HatchAndDashesHonourBackgroundMode) {
    for (const bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "transparent");
        // Record 0x0201 sets the background colour to blue and 0x0102 sets the mode, 2 for opaque
        // and 1 for transparent. Gaps should then be blue in the first pass and stay white in the
        // second.
        Wmf m = Wmf::Canvas(16, 16).Rec(0x0201, {Lo(kBlue), Hi(kBlue)}).Rec(0x0102, {W(opaque ? 2 : 1)});
        // With no pen, (0, 0, 17, 9) fills columns 0 to 15 and rows 0 to 7, exactly the 16 x 8
        // area counted below.
        m.NullPen().Select(0).Brush(2, kRed, 4).Select(1).Rectangle(0, 0, 17, 9);
        // The line ends at x 16, which is left out, so it spans all 16 columns of row 12, well
        // below the hatched area.
        m.Pen(2, 0, clBlack).Select(2).MoveTo(0, 12).LineTo(16, 12);
        const TBitmap b = Render(m.Build());
        int red = 0, gap = 0, black = 0, lineGap = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                const TColor c = b.Pixel(x, y);
                if (c == kRed) ++red;
                else if (c == (opaque ? kBlue : clWhite)) ++gap;
            }
        for (int x = 0; x < 16; ++x) {
            const TColor c = b.Pixel(x, 12);
            if (c == clBlack) ++black;
            else if (c == (opaque ? kBlue : clWhite)) ++lineGap;
        }
        EXPECT_GT(red, 0);
        EXPECT_GT(gap, 0);
        // A blended or stray colour goes into neither counter, so the sum falls short of 128 if
        // the hatch is smoothed or leaves pixels untouched.
        EXPECT_EQ(red + gap, 16 * 8) << "every pixel is hatch or background";
        EXPECT_GT(black, 0);
        EXPECT_GT(lineGap, 0);
        EXPECT_EQ(black + lineGap, 16) << "every pixel is dot or gap";
    }
}

// A bitmap inside a metafile reads as the same bitmap in a BMP file does:
// one parser, so top-down run-length data, runs past a row end and deltas
// out of the picture give the same pixels in both.
TEST(Metafile, BitmapsReadAsInABmpFile) {
    // Four entries are required by the pixel offset in BmpFileOf. White is index 0, so pixels the
    // codes skip look the same as the blank page.
    const std::vector<TColor> table{clWhite, kRed, kGreen, kBlue};
    struct Case {
        const char* name;
        int height;  // negative: top-down
        std::uint32_t compression;
        std::vector<std::uint8_t> data;
        std::string rows;  // top row first
    };
    // Codes that run over a row end are cut there, not wrapped: 7 reds in a row of 6 lose one, and
    // the two greens after them vanish, while the end-of-line code still moves up one row. An RLE4
    // run alternates the two halves of its byte, so 0x12 gives R, G, R, G. At 2 bits a pixel 0x1B
    // is 0, 1, 2, 3.
    const std::vector<Case> cases = {
        {"top-down run-length", -2, 1, {6, 1, 0, 0, 2, 2, 0, 1}, Rows({"RRRRRR", "GG...."})},
        {"run past the row end", 2, 1, {7, 1, 2, 2, 0, 0, 3, 3, 0, 1}, Rows({"BBB...", "RRRRRR"})},
        {"literal past the row end", 2, 1, {0, 7, 1, 2, 3, 1, 2, 3, 1, 0, 0, 0, 1, 3, 0, 1}, Rows({"B.....", "RGBRGB"})},
        {"delta past the right edge", 2, 1, {2, 1, 0, 2, 5, 0, 3, 3, 0, 1}, Rows({"......", "RR...."})},
        {"delta below the last row", 2, 1, {2, 1, 0, 2, 0, 2, 3, 3, 0, 1}, Rows({"......", "RR...."})},
        {"RLE4 run past the row end", 2, 2, {7, 0x12, 0, 0, 3, 0x30, 0, 1}, Rows({"B.B...", "RGRGRG"})},
        {"2 bits per pixel", 2, 0, {0x1B, 0x20, 0, 0, 0xE4, 0, 0, 0}, Rows({"BGR...", ".RGB.G"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The depth follows from the compression: 1 is 8-bit runs, 2 is 4-bit runs, and the only
        // uncompressed case uses 2 bits a pixel.
        const int bits = c.compression == 1 ? 8 : c.compression == 2 ? 4 : 2;
        const std::vector<std::uint8_t> dib = DibBytes(6, c.height, bits, c.compression, table, c.data);

        // As a BMP file.
        TMemoryStream s(BmpFileOf(dib));
        TBitmap bmp;
        // An ASSERT, because comparing the pixels of a bitmap that failed to load would say
        // nothing. It ends the whole test, later cases included.
        ASSERT_NO_THROW(bmp.LoadFromStream(s));
        EXPECT_EQ(Map(bmp), c.rows) << "BMP file";

        // As a metafile's stretched bitmap, one pixel a pixel.
        const Wmf m = Wmf::Canvas(6, 2).Rec(0x0F43, StretchDib6x2(dib));
        EXPECT_EQ(Map(Render(m.Build())), c.rows) << "metafile";
    }

    // Refused by both: run-length data that end before the picture does, and
    // an index past a short colour table.
    struct Refusal {
        const char* name;
        std::uint32_t compression;
        std::vector<std::uint8_t> data;
        const char* bmpError;
        const char* metafileFragment;
    };
    // The first entry stops after two pixels of the second row with no end-of-bitmap code; the
    // same pixels followed by 0, 1 are accepted above and leave the rest white. The second entry
    // uses index 9 with a table of four.
    const std::vector<Refusal> refusals = {
        {"run-length data ending early", 1, {6, 1, 0, 0, 2, 2}, "Bitmap image is not valid: the file is truncated",
         "bitmap run-length data end early"},
        {"index past the table", 1, {6, 1, 0, 0, 2, 9, 0, 1}, "Bitmap image is not valid",
         "bitmap palette index past the table"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> dib = DibBytes(6, 2, 8, c.compression, table, c.data);
        TMemoryStream s(BmpFileOf(dib));
        TBitmap bmp;
        try {
            bmp.LoadFromStream(s);
            ADD_FAILURE() << "BMP file accepted";
        } catch (const EInvalidGraphic& e) {
            // The BMP message is compared whole, so a change of wording fails here, while the
            // metafile message only has to contain its fragment.
            EXPECT_STREQ(e.what(), c.bmpError);
        }
        const Wmf m = Wmf::Canvas(6, 2).Rec(0x0F43, StretchDib6x2(dib));
        ExpectRefused(m.Build(), c.metafileFragment);
    }
}

TEST(Metafile, DibPatternBrushTilesFromTheOrigin) {
    const Words dib = Dib(2, 1, 24, {}, {0, 0, 255, 255, 0, 0, 0, 0});  // red, blue
    Wmf m = Wmf::Canvas(5, 2).NullPen().Select(0);
    // The brush record starts with a style word, 5 for a bitmap pattern, and colour usage 0 for
    // RGB, followed by the packed bitmap.
    Words p{5, 0};
    p.insert(p.end(), dib.begin(), dib.end());
    // The brush takes slot 1 after the null pen. The tile is 2 x 1, so even columns are red and
    // odd ones blue in every row, and the rectangle reaches past the canvas to cover it all.
    m.Rec(0x0142, p).Select(1).Rectangle(0, 0, 6, 3);
    EXPECT_EQ(Map(Render(m.Build())), Rows({"RBRBR", "RBRBR"}));
}

TEST(MetafileText, TextIsDrawnInTextColourAtItsPlace) {
    // Without this call the text records would be skipped with a warning and the counts below
    // would find no ink.
    EnsureGui();
    // Font: 20 pixels high (the character height), Arial, top-left aligned.
    Wmf m = Wmf::Canvas(120, 40);
    m.Font(20, "Arial").Select(0).TextColor(kRed).TransparentText().TextOut(20, 10, "HHHH");
    const TBitmap b = Render(m.Build());
    int inside = 0, outside = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            // Smoothed glyph edges mix red with white, so the test asks only that red exceeds
            // green, not for the exact colour.
            if (b.Pixel(x, y) == clWhite) continue;
            EXPECT_GT(GetRValue(b.Pixel(x, y)), GetGValue(b.Pixel(x, y))) << "text colour is red";
            (x >= 20 && x < 100 && y >= 10 && y < 34 ? inside : outside)++;
        }
    EXPECT_GT(inside, 40);
    EXPECT_EQ(outside, 0);

    // Extended text out with an opaque rectangle fills it with the background colour.
    Wmf e = Wmf::Canvas(30, 20);
    e.Rec(0x0201, {Lo(kBlue), Hi(kBlue)});
    // The words are y, x, character count, options (0x0002 fills the rectangle), then left 2, top
    // 3, right 12, bottom 9 and the text. Right and bottom are exclusive, so (11, 8) is blue and
    // (12, 9) is still white.
    e.Rec(0x0A32, {W(2), W(2), 1, 0x0002, W(2), W(3), W(12), W(9), 'x'});
    const TBitmap eb = Render(e.Build());
    EXPECT_EQ(eb.Pixel(2, 3), kBlue);
    EXPECT_EQ(eb.Pixel(11, 8), kBlue);
    EXPECT_EQ(eb.Pixel(12, 9), clWhite);
}

TEST(Metafile, CyrillicTextUsesWindows1251) {
    // Character set 204 is the Russian one and selects Windows-1251; 0 selects the Western code
    // page, where 0x80 is the euro sign. The same byte thus reads differently depending on the
    // font's character set.
    const std::uint8_t bytes[] = {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0xA8, 0xB9};
    EXPECT_EQ(wmf::DecodeText(bytes, sizeof bytes, 204), QString::fromUtf8("ПриветЁ№"));
    const std::uint8_t latin[] = {'A', 0x80, 0xE9};
    EXPECT_EQ(wmf::DecodeText(latin, sizeof latin, 0), QString::fromUtf8("A€é"));
}

TEST(Metafile, MalformedFilesAreRefused) {
    const Wmf good = Wmf::Canvas(4, 4).Rectangle(0, 0, 2, 2);
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* fragment; };
    // Raw writes the size it is given, true or not, and Build(false) leaves out the end record. A
    // record header alone is 3 words, so smaller sizes are refused, and a size of 0 would never
    // move the reader on. Byte 22 is the first after the 22-byte placeable header, the type field
    // of the standard one.
    std::vector<Case> cases = {
        {"empty file", {}, "too short"},
        {"wrong checksum", Wmf::Canvas(4, 4).SpoilChecksum().Build(), "checksum"},
        {"zero units per inch", Wmf().Placeable(0, 0, 10, 10, 0).Build(), "0 units per inch"},
        {"zero-sized bounding box", Wmf().Placeable(5, 5, 5, 10, 96).Build(), "WMF"},
        {"record of size 0 (would loop)", Wmf::Canvas(4, 4).Raw(0, 0x041B, {}).Build(), "size of 0 words"},
        {"record of size 2", Wmf::Canvas(4, 4).Raw(2, 0x041B, {}).Build(), "size of 2 words"},
        {"record past the end", Wmf::Canvas(4, 4).Raw(1000, 0x041B, {1, 2, 3, 4}).Build(false), "past the end"},
        {"huge record size", Wmf::Canvas(4, 4).Raw(0xFFFFFFFF, 0x041B, {1, 2, 3, 4}).Build(false), "past the end"},
        {"no end record", Wmf::Canvas(4, 4).Rectangle(0, 0, 2, 2).Build(false), "truncated"},
        {"rectangle without its parameters", Wmf::Canvas(4, 4).Rec(0x041B, {1, 2}).Build(), "too small"},
        {"polygon count beyond the record", Wmf::Canvas(4, 4).Rec(0x0324, {100, 1, 1, 2, 2}).Build(), "point count"},
        {"poly-polygon counts beyond the record",
         Wmf::Canvas(4, 4).Rec(0x0538, {2, 1, 60000, 1, 1}).Build(), "point count"},
        {"text longer than the record", Wmf::Canvas(4, 4).Rec(0x0521, {50, 'a', 0, 0}).Build(), "text longer"},
        {"extended text longer than the record",
         Wmf::Canvas(4, 4).Rec(0x0A32, {0, 0, 40, 0, 'a'}).Build(), "text longer"},
        {"no size at all", Wmf().Rectangle(0, 0, 1, 1).Build(), "neither a placeable header nor a window extent"},
        {"bad header type", [] { auto b = Wmf::Canvas(4, 4).Build(); b[22] = 7; return b; }(), "header is not valid"},
        {"picture beyond the pixel limit", Wmf().Placeable(-32000, -32000, 32000, 32000, 1).Build(), "limit"},
        {"bitmap header size wrong",
         Wmf::Canvas(4, 4).Rec(0x0F43, {0x20, 0xCC, 0, 1, 1, 0, 0, 1, 1, 0, 0, 99, 0, 1, 0, 1, 0, 1, 24}).Build(),
         "bitmap header size"},
        {"bitmap pixels beyond the record",
         [] {
             Words p{0x20, 0xCC, 0, 1, 1, 0, 0, 1, 1, 0, 0};
             // The header claims 100 rows of 300 bytes, 30,000 in all, while only 4 bytes follow.
             Words dib = Dib(100, 100, 24, {}, {1, 2, 3, 4});
             p.insert(p.end(), dib.begin(), dib.end());
             return Wmf::Canvas(4, 4).Rec(0x0F43, p).Build();
         }(),
         "pixel data runs past"},
        {"bitmap colour table beyond the record",
         [] {
             Words p{0x20, 0xCC, 0, 1, 1, 0, 0, 1, 1, 0, 0};
             Words dib = Dib(1, 1, 8, {}, {});
             // Asks for 256 entries, 1024 bytes, though the record ends right after the bitmap
             // header.
             dib[16] = 256;  // colours used
             p.insert(p.end(), dib.begin(), dib.end());
             return Wmf::Canvas(4, 4).Rec(0x0F43, p).Build();
         }(),
         "colour table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(c.bytes, c.fragment);
    }
    // The refusal leaves a metafile that loaded before empty.
    TMetafile m;
    // A good load comes first, so the check after the failed one shows that the old content was
    // dropped and not merely never there.
    TMemoryStream ok(good.Build());
    m.LoadFromStream(ok);
    EXPECT_FALSE(m.Empty());
    TMemoryStream bad(Wmf::Canvas(4, 4).Raw(0, 0x041B, {}).Build());
    EXPECT_THROW(m.LoadFromStream(bad), EInvalidGraphic);
    EXPECT_TRUE(m.Empty());
    TBitmap b;
    // Playing an empty metafile does not throw and leaves the bitmap empty.
    m.Play(b);
    EXPECT_TRUE(b.Empty());
}

TEST(Metafile, EveryTruncationIsRefused) {
    // The file mixes a polygon, text and a bitmap record so that cuts fall inside the header,
    // between records and within each kind of parameter.
    Wmf m = Wmf::Canvas(8, 8).Pen(0, 1, kRed).Select(0).Polygon({{0, 0}, {7, 0}, {7, 7}});
    m.Rec(0x0521, {3, 'a' | ('b' << 8), 'c', 1, 1});
    Words p{0x0020, 0x00CC, 0, W(2), W(2), W(0), W(0), W(4), W(4), W(0), W(0)};
    const Words dib = Dib(2, 2, 24, {}, std::vector<std::uint8_t>(16, 7));
    p.insert(p.end(), dib.begin(), dib.end());
    m.Rec(0x0F43, p);
    const auto full = m.Build();
    // Checks that the whole file loads; otherwise the loop could pass because every prefix is bad
    // for some unrelated reason.
    ASSERT_NO_THROW(LoadBytes(full));
    // Runs from the empty file to the one that lacks just its last byte, and each length gets a
    // fresh metafile.
    for (std::size_t len = 0; len < full.size(); ++len) {
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        TMetafile t;
        TMemoryStream s(cut);
        EXPECT_THROW(t.LoadFromStream(s), EInvalidGraphic) << "length " << len;
    }
}

TEST(Metafile, FileLoadReadsFromDisk) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "a.wmf", Wmf::Canvas(3, 1).SetPixel(0, 0, kRed).Build());
    TMetafile m;
    m.LoadFromFile(dir / "a.wmf");
    TBitmap b;
    m.Play(b);
    EXPECT_EQ(Map(b), Rows({"R.."}));
    // A file that cannot be opened is a stream error, not EInvalidGraphic, so callers can tell it
    // from a damaged picture.
    EXPECT_THROW(m.LoadFromFile(dir / "missing.wmf"), EStreamError);
}

#ifdef VELMARO_HAVE_LIBPNG
namespace {

// Returns false if the file cannot be opened or decoded; w and h are set only on success. The
// pixels come back packed, 3 bytes each, top row first.
bool ReadPngRgb(const std::filesystem::path& p, int& w, int& h, std::vector<std::uint8_t>& rgb) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE depends on the format, so the format has to be set before the buffer is
    // sized. A row stride of 0 in the read below means rows without gaps.
    rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return false;
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    return true;
}

}  // namespace

TEST(MetafilePublic, DrawingMatchesReferenceRendering) {
    const auto dir = test::TestData("pillow/wmf");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("public test images absent");
    // drawing.wmf: a red circle with a 13-unit black outline, centre (925,
    // 925), radius 662, in a file whose bounding box is 0..1369 units at 1200
    // per inch. The circle spills past the bounding box; the picture keeps
    // the box (its right and bottom part are cut off), while the reference
    // renderer fitted its picture to the drawing's own bounds, 256.5 to
    // 1593.5 units with the outline. So each of our pixels is compared with
    // the reference pixel of the same logical point. The two rasterisers
    // place edge pixels of the outline differently, so up to 3 % of the
    // pixels may differ clearly; everywhere else the colours must agree.
    struct Ref { const char* file; int ppi; };
    for (const Ref r : {Ref{"drawing_wmf_ref.png", 72}, Ref{"drawing_wmf_ref_144.png", 144}}) {
        SCOPED_TRACE(r.file);
        int w = 0, h = 0;
        std::vector<std::uint8_t> ref;
        ASSERT_TRUE(ReadPngRgb(dir / r.file, w, h, ref));
        TMetafile m;
        m.SetPixelsPerInch(r.ppi);
        m.LoadFromFile(dir / "drawing.wmf");
        // Both sizes must match exactly because w and h are also used below to index and bound the
        // reference pixels.
        ASSERT_EQ(m.Width(), w);
        ASSERT_EQ(m.Height(), h);
        TBitmap b;
        m.Play(b);
        const double lo = 256.5, hi = 1593.5;
        // Takes the centre of our pixel to logical units, then to the reference's scale. With w =
        // 82, x = 41 is at about 692.9 units and gives 26, while x = 0 is at about 8.3 units and
        // gives -15, outside the reference. The box and the drawing are square, so the same
        // function serves y.
        auto refAt = [&](int x) {
            const double logical = (x + 0.5) * 1369.0 / w;
            return static_cast<int>((logical - lo) * w / (hi - lo));
        };
        int differ = 0, compared = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int rx = refAt(x), ry = refAt(y);
                const TColor c = b.Pixel(x, y);
                // Such a pixel lies outside the drawing's own bounds, so it has to be pure white,
                // and it is kept out of the 3 % allowance.
                if (rx < 0 || ry < 0 || rx >= w || ry >= h) {
                    EXPECT_EQ(c, clWhite) << x << "," << y;
                    continue;
                }
                const std::uint8_t* q = &ref[(static_cast<std::size_t>(ry) * static_cast<std::size_t>(w) + static_cast<std::size_t>(rx)) * 3];
                // Adds up the differences of the three channels, from 0 to 765. Only a sum over 96
                // counts as differing, which lets slightly different edge blending pass.
                const int d = std::abs(GetRValue(c) - q[0]) + std::abs(GetGValue(c) - q[1]) + std::abs(GetBValue(c) - q[2]);
                ++compared;
                if (d > 96) ++differ;
            }
        EXPECT_LE(differ, compared * 3 / 100) << differ << " of " << compared << " pixels differ";
        // Maps the circle's centre to pixels, 82 * 925 / 1369 = 55 at 72 ppi. The tolerance above
        // does not cover this point or the corner; both must have the exact colour.
        EXPECT_EQ(b.Pixel(w * 925 / 1369, h * 925 / 1369), kRed);
        EXPECT_EQ(b.Pixel(0, 0), clWhite);
    }
}
#endif
