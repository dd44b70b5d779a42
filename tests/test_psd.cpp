// The Photoshop reader: documents built here for each colour mode and case,
// the refusals, and the public sample documents against Pillow's decode of
// their composite image (or, for 16-bit documents, which Pillow does not
// read, against the colour formulas applied to the stored channels).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/psd.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;
namespace fs = std::filesystem;

namespace {

// The tests compare whole messages with these texts, so a changed wording in the reader fails
// them. The cases in Refusals and RefusedDocuments hold references to these strings.
const std::string kInvalid = "Cannot load image. Invalid or unexpected PSD or PDD image format.";
const std::string kZip = "Cannot load image. The compression scheme is not supported for PSD or PDD files.";
const std::string kReadError = "Stream read error";
const std::string kDepth = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
const std::string kSamples = "Sample count per pixel does not correspond to the given color scheme.";
const std::string kNoConverter = "Color conversion failed. Could not find a proper method.";

// ---------------------------------------------------------------------------
// A small document writer

void Put16(std::vector<std::uint8_t>& f, unsigned v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& f, std::uint32_t v) {
    Put16(f, v >> 16);
    Put16(f, v & 0xFFFF);
}

// PackBits: runs of three or more equal bytes as repeats, the rest literally.
std::vector<std::uint8_t> PackBits(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        // A repeat is used only from three bytes on; its header is 257 - run, so 4 equal bytes
        // give 253 and the longest run of 128 gives 129. The header 128, which stands for no data,
        // never comes out. The bytes 7 7 7 7 1 2 are packed as 253 7 1 1 2.
        if (run >= 3) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        // Literals run until three equal bytes start, the row ends or 128 are collected. The first
        // byte is always taken, since a run of three at i was handled above, so lit - 1 cannot
        // fall below zero.
        std::size_t lit = 0;
        while (i + lit < n && lit < 128) {
            if (i + lit + 2 < n && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]) break;
            ++lit;
        }
        out.push_back(static_cast<std::uint8_t>(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
    return out;
}

// The defaults describe a valid 3 x 2 RGB document of 8 bits that lacks only its planes. Nothing
// ties the fields together: a test that changes width, height or depth has to rebuild the planes
// afterwards, or leaves them as they are to get a document that contradicts itself.
struct PsdLayout {
    std::string signature = "8BPS";
    unsigned version = 1;
    unsigned channels = 3;
    std::uint32_t width = 3, height = 2;
    unsigned depth = 8;
    unsigned mode = 3;  // RGB
    std::vector<std::uint8_t> colorData;
    unsigned compression = 0;
    // One per channel, rows of ceil(width x depth / 8) bytes, top row first.
    std::vector<std::vector<std::uint8_t>> planes;

    // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2.
    std::size_t RowBytes() const { return (static_cast<std::size_t>(width) * depth + 7) / 8; }
};

// Writes the fields as they are given, without checking them, because the refusal tests need
// documents that break the rules. The header is 26 bytes long, so the length of the colour mode
// data starts at offset 26, which Refusals uses.
std::vector<std::uint8_t> BuildPsd(const PsdLayout& s) {
    std::vector<std::uint8_t> f(s.signature.begin(), s.signature.end());
    Put16(f, s.version);
    f.insert(f.end(), 6, 0);
    Put16(f, s.channels);
    Put32(f, s.height);
    Put32(f, s.width);
    Put16(f, s.depth);
    Put16(f, s.mode);
    Put32(f, static_cast<std::uint32_t>(s.colorData.size()));
    f.insert(f.end(), s.colorData.begin(), s.colorData.end());
    Put32(f, 12);  // image resources, skipped: one empty resource block
    f.insert(f.end(), {'8', 'B', 'I', 'M', 0x03, 0xE8, 0, 0, 0, 0, 0, 0});
    Put32(f, 6);  // layer and mask information, skipped
    f.insert(f.end(), {0, 0, 0, 2, 0xAA, 0xBB});
    Put16(f, s.compression);
    const std::size_t rb = s.RowBytes();
    if (s.compression == 1) {
        // The byte counts of all rows of all channels come before the first row's data, so the two
        // are collected apart and joined at the end. Three channels of two rows give six counts,
        // 12 bytes.
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> table;
        for (const auto& plane : s.planes)
            for (std::size_t y = 0; y < s.height; ++y) {
                const auto row = PackBits(plane.data() + y * rb, rb);
                Put16(table, static_cast<unsigned>(row.size()));
                data.insert(data.end(), row.begin(), row.end());
            }
        f.insert(f.end(), table.begin(), table.end());
        f.insert(f.end(), data.begin(), data.end());
    } else {
        // Values other than 1 also write the plain planes; for the unsupported schemes only the
        // compression word matters. A plane that was shortened makes the file shorter, which the
        // missing rows case relies on.
        for (const auto& plane : s.planes) f.insert(f.end(), plane.begin(), plane.end());
    }
    return f;
}

// Planes whose bytes follow a simple pattern that differs per channel.
std::vector<std::vector<std::uint8_t>> PatternPlanes(const PsdLayout& s, unsigned count) {
    // The size comes from the layout's width, height and depth, so these have to be set first. A
    // byte depends only on its channel and position, modulo 256: channel 1, byte 3 is 70 + 39 + 5
    // = 114. The same channel is therefore equal in documents of one size with different channel
    // counts.
    std::vector<std::vector<std::uint8_t>> planes(count);
    for (unsigned c = 0; c < count; ++c)
        for (std::size_t i = 0; i < s.RowBytes() * s.height; ++i)
            planes[c].push_back(static_cast<std::uint8_t>(c * 70 + i * 13 + (i % 3 == 0 ? 5 : 0)));
    return planes;
}

PsdLayout Rgb(unsigned channels = 3) {
    PsdLayout s;
    s.channels = channels;
    s.planes = PatternPlanes(s, channels);
    return s;
}

TBitmap Load(const std::vector<std::uint8_t>& file) { return test::LoadWith<TPSDGraphic>(file); }
// An empty string means that the load went through.
std::string LoadError(const std::vector<std::uint8_t>& file) { return test::LoadErrorWith<TPSDGraphic>(file); }

// Valid for pf32bit pictures only, where the alpha is the last of a pixel's four bytes.
std::uint8_t AlphaAt(const TBitmap& b, int x, int y) { return b.ScanLineRead(y)[4 * x + 3]; }

// ---------------------------------------------------------------------------
// Documents of each mode

TEST(Psd, RawAndPackBitsGiveTheSamePicture) {
    PsdLayout raw = Rgb();
    raw.width = 40;  // long enough for repeats and literals in one row
    raw.height = 3;
    raw.planes = PatternPlanes(raw, 3);
    for (std::size_t i = 10; i < 30; ++i) raw.planes[1][i] = 0x77;
    PsdLayout packed = raw;
    packed.compression = 1;
    const TBitmap a = Load(BuildPsd(raw)), b = Load(BuildPsd(packed));
    ASSERT_EQ(a.PixelFormat(), TPixelFormat::pf24bit);
    ASSERT_EQ(a.Width(), 40);
    ASSERT_EQ(a.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * 40 + static_cast<std::size_t>(x);
            EXPECT_EQ(a.Pixel(x, y), RGBColor(raw.planes[0][i], raw.planes[1][i], raw.planes[2][i]));
            EXPECT_EQ(a.Pixel(x, y), b.Pixel(x, y));
        }
}

TEST(Psd, CmykPlanesAreStoredInverted) {
    PsdLayout s;
    s.mode = 4;
    s.channels = 4;
    s.width = 2;
    s.height = 1;
    // Stored 255 everywhere: no ink, white. Then stored C = 0 (full cyan) on
    // the second pixel: red 0.
    s.planes = {{255, 0}, {255, 255}, {255, 255}, {255, 255}};
    const TBitmap b = Load(BuildPsd(s));
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(255, 255, 255));
    EXPECT_EQ(b.Pixel(1, 0), RGBColor(0, 255, 255));
}

TEST(Psd, IndexedTakesItsPaletteFromTheColourModeData) {
    PsdLayout s;
    s.mode = 2;
    s.channels = 1;
    s.width = 4;
    s.height = 1;
    s.colorData.resize(768);
    // The colour data holds 256 reds, then 256 greens, then 256 blues, not triples. The three
    // ramps differ, so a mixed-up order shows: index 200 gives 200, 255 - 200 = 55 and 200 / 2 =
    // 100.
    for (int i = 0; i < 256; ++i) {
        s.colorData[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        s.colorData[static_cast<std::size_t>(256 + i)] = static_cast<std::uint8_t>(255 - i);
        s.colorData[static_cast<std::size_t>(512 + i)] = static_cast<std::uint8_t>(i / 2);
    }
    s.planes = {{0, 1, 200, 255}};
    const TBitmap b = Load(BuildPsd(s));
    ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
    EXPECT_EQ(b.Palette().size(), 256u);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(0, 255, 0));
    EXPECT_EQ(b.Pixel(2, 0), RGBColor(200, 55, 100));
    EXPECT_EQ(b.Pixel(3, 0), RGBColor(255, 0, 127));
}

TEST(Psd, BitmapModeIsOneBitWithWhiteFirst) {
    PsdLayout s;
    s.mode = 0;
    s.depth = 1;
    s.channels = 1;
    s.width = 10;
    s.height = 2;
    // A set bit is black and the highest bit is the leftmost pixel: in row 0, 0x80 sets pixel 0
    // and the 0x40 of the second byte sets pixel 9. In row 1, 0xC0 sets pixels 8 and 9.
    s.planes = {{0x80, 0x40, 0x00, 0xC0}};  // rows of 2 bytes
    for (const unsigned compression : {0u, 1u}) {
        s.compression = compression;
        const TBitmap b = Load(BuildPsd(s));
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf1bit);
        ASSERT_EQ(b.Palette().size(), 2u);
        EXPECT_EQ(b.Palette()[0], (TPaletteEntry{255, 255, 255}));
        EXPECT_EQ(b.Pixel(0, 0), clBlack);
        EXPECT_EQ(b.Pixel(1, 0), clWhite);
        EXPECT_EQ(b.Pixel(9, 0), clBlack);
        EXPECT_EQ(b.Pixel(0, 1), clWhite);
        EXPECT_EQ(b.Pixel(8, 1), clBlack);
    }
}

TEST(Psd, GreyAndDuotoneLoadAsGreyFromTheirFirstChannel) {
    struct Case {
        unsigned mode, channels;
        std::size_t colorBytes;
    } cases[] = {{1, 1, 0}, {8, 1, 524}, {1, 2, 0}};  // grey, duotone (data skipped), grey + alpha
    for (const auto& c : cases) {
        PsdLayout s;
        s.mode = c.mode;
        s.channels = c.channels;
        s.colorData.assign(c.colorBytes, 0x5A);
        s.planes = PatternPlanes(s, c.channels);
        const TBitmap b = Load(BuildPsd(s));
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf8bit) << c.mode;
        for (int x = 0; x < 3; ++x) {
            // Taken from plane 0. In the case with alpha the second plane holds other values, so
            // reading the wrong plane would fail.
            const std::uint8_t v = s.planes[0][static_cast<std::size_t>(x)];
            EXPECT_EQ(b.Pixel(x, 0), RGBColor(v, v, v)) << c.mode << " " << c.channels;
        }
    }
}

TEST(Psd, SixteenBitGreyIsScaledNotCopied) {
    PsdLayout s;
    s.mode = 1;
    s.channels = 1;
    s.depth = 16;
    s.width = 4;
    s.height = 1;
    // Each pair of bytes is one sample, high byte first, to be scaled by 255 / 65535: 0x8080 is
    // 32896 and gives 128, while 0x7FFF is 32767 and gives 127.498, expected as 127.
    s.planes = {{0xFF, 0xFF, 0x80, 0x80, 0x01, 0x01, 0x7F, 0xFF}};
    for (const unsigned compression : {0u, 1u}) {
        s.compression = compression;
        const TBitmap b = Load(BuildPsd(s));
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
        const std::uint8_t want[] = {255, 128, 1, 127};
        for (int x = 0; x < 4; ++x) EXPECT_EQ(b.Pixel(x, 0), RGBColor(want[x], want[x], want[x])) << x;
    }
}

TEST(Psd, LabWhite) {
    PsdLayout s;
    s.mode = 9;
    s.width = 1;
    s.height = 1;
    // L is stored as 0 to 255, and 128 stands for zero in a and b, so this is full lightness
    // without colour.
    s.planes = {{255}, {128}, {128}};
    EXPECT_EQ(Load(BuildPsd(s)).Pixel(0, 0), RGBColor(255, 255, 255));
}

TEST(Psd, FourthChannelIsAlphaAndFurtherOnesAreNotUsed) {
    const PsdLayout four = Rgb(4);
    // The first four planes equal those of the other document, so the pictures must agree although
    // one is raw with four channels and the other packed with five.
    PsdLayout five = Rgb(5);
    five.compression = 1;
    const TBitmap a = Load(BuildPsd(four)), b = Load(BuildPsd(five));
    ASSERT_EQ(a.PixelFormat(), TPixelFormat::pf32bit);
    ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf32bit);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * 3 + static_cast<std::size_t>(x);
            EXPECT_EQ(a.Pixel(x, y), RGBColor(four.planes[0][i], four.planes[1][i], four.planes[2][i]));
            EXPECT_EQ(AlphaAt(a, x, y), four.planes[3][i]);
            EXPECT_EQ(b.Pixel(x, y), a.Pixel(x, y));
            EXPECT_EQ(AlphaAt(b, x, y), AlphaAt(a, x, y));
        }
    // A multichannel document of three channels is read as RGB.
    PsdLayout multi = Rgb(3);
    multi.mode = 7;
    EXPECT_EQ(Load(BuildPsd(multi)).PixelFormat(), TPixelFormat::pf24bit);
}

TEST(Psd, ASecondLoadOnTheSameReaderGivesTheSamePicture) {
    const auto rgba = BuildPsd(Rgb(4));
    TPSDGraphic g;
    TMemoryStream first(rgba);
    g.LoadFromStream(first);
    TBitmap once;
    once.Assign(g);
    TMemoryStream again(rgba);
    g.LoadFromStream(again);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(g.Pixel(x, y), once.Pixel(x, y));
            EXPECT_EQ(AlphaAt(g, x, y), AlphaAt(once, x, y));
        }
}

TEST(Psd, SignatureTestAndLoaderDifferOnCase) {
    PsdLayout s = Rgb();
    // AcceptsStream takes the signature in lower case too, while loading insists on capitals. It
    // also has to leave the stream position where it was.
    s.signature = "8bps";
    const auto file = BuildPsd(s);
    TMemoryStream in(file);
    in.SetPosition(0);
    EXPECT_TRUE(TPSDGraphic::AcceptsStream(in));
    EXPECT_EQ(in.Position(), 0);
    EXPECT_EQ(LoadError(file), kInvalid);
    TMemoryStream good(BuildPsd(Rgb()));
    EXPECT_TRUE(TPSDGraphic::AcceptsStream(good));
    PsdLayout psb = Rgb();
    psb.version = 2;
    TMemoryStream large(BuildPsd(psb));
    EXPECT_FALSE(TPSDGraphic::AcceptsStream(large));
}

TEST(Psd, Refusals) {
    struct Case {
        const char* what;
        void (*change)(PsdLayout&);
        const std::string& message;
    } cases[] = {
        {"large document (version 2)", [](PsdLayout& s) { s.version = 2; }, kInvalid},
        {"zip", [](PsdLayout& s) { s.compression = 2; }, kZip},
        {"zip with prediction", [](PsdLayout& s) { s.compression = 3; }, kZip},
        {"unknown compression", [](PsdLayout& s) { s.compression = 9; }, kZip},
        {"RGB of two channels",
         [](PsdLayout& s) {
             s.channels = 2;
             s.planes.resize(2);
         },
         kInvalid},
        {"multichannel of two channels",
         [](PsdLayout& s) {
             s.mode = 7;
             s.channels = 2;
             s.planes.resize(2);
         },
         kInvalid},
        {"CMYK of three channels", [](PsdLayout& s) { s.mode = 4; }, kInvalid},
        {"Lab of two channels",
         [](PsdLayout& s) {
             s.mode = 9;
             s.channels = 2;
             s.planes.resize(2);
         },
         kInvalid},
        {"32 bits", [](PsdLayout& s) { s.depth = 32; }, kDepth},
        {"0 bits", [](PsdLayout& s) { s.depth = 0; }, kDepth},
        {"no channels",
         [](PsdLayout& s) {
             s.channels = 0;
             s.planes.clear();
         },
         kSamples},
        {"4-bit grey",
         [](PsdLayout& s) {
             s.mode = 1;
             s.depth = 4;
         },
         kInvalid},
        {"16-bit indexed",
         [](PsdLayout& s) {
             // The planes keep their 8-bit size, yet the message is kInvalid and not kReadError:
             // the combination has to be refused before the rows are read.
             s.mode = 2;
             s.depth = 16;
         },
         kInvalid},
        {"unknown colour mode", [](PsdLayout& s) { s.mode = 5; }, kNoConverter},
        {"width 0", [](PsdLayout& s) { s.width = 0; }, kInvalid},
        {"rows missing", [](PsdLayout& s) { s.planes[2].resize(3); }, kReadError},
    };
    for (const auto& c : cases) {
        PsdLayout s = Rgb();
        c.change(s);
        EXPECT_EQ(LoadError(BuildPsd(s)), c.message) << c.what;
    }

    // Sides beyond the pixel limit are refused before anything is read.
    PsdLayout huge = Rgb();
    // Only the header claims this size; the planes stay as small as before, so the test needs no
    // large file.
    huge.width = huge.height = 100000;
    EXPECT_NE(LoadError(BuildPsd(huge)).find("larger than the limit"), std::string::npos);

    // A section whose length runs past the end of the file.
    auto file = BuildPsd(Rgb());
    // This is the lowest byte of the colour mode data's length, which now claims 127 bytes in a
    // file of 76.
    file[26 + 3] = 0x7F;
    EXPECT_EQ(LoadError(file), kReadError);
    // PackBits rows cut short: the byte counts promise more than there is.
    PsdLayout packed = Rgb();
    packed.compression = 1;
    file = BuildPsd(packed);
    // Removes the last byte of the last row while its entry in the count table stays.
    file.pop_back();
    EXPECT_EQ(LoadError(file), kReadError);
}

TEST(Psd, EveryCutOfADocumentFailsCleanly) {
    for (const unsigned compression : {0u, 1u}) {
        PsdLayout s = Rgb(4);
        s.compression = compression;
        const auto file = BuildPsd(s);
        // Tries each length from the empty file to one byte short of the whole one. The complete
        // file is loaded afterwards to show that the errors came from the cuts.
        for (std::size_t n = 0; n < file.size(); ++n) {
            const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(LoadError(cut), "") << n;
        }
        EXPECT_EQ(LoadError(file), "");
    }
}

// ---------------------------------------------------------------------------
// Public documents

// The independent colour formulas the reader's results are checked against.
std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : std::lround(v)); }

// Takes L from 0 to 100 and a and b around zero, goes to X, Y and Z relative to white, then
// through a linear matrix to RGB with no gamma step. For white, L = 100 gives t = 1 and X = Y = Z
// = 1; red is then 255 x 0.999 = 254.7, which Clamp8 rounds to 255.
TColor LabColor(double L, double a, double b) {
    double X, Y, Z;
    // Near black the cube is replaced by a straight line. The two meet at the limit: 7.9996 /
    // 903.3 and (23.9996 / 116) cubed are both about 0.008856.
    if (L < 7.9996) {
        Y = L / 903.3;
        X = Y + a / 3893.5;
        Z = Y - b / 1557.4;
    } else {
        const double t = (L + 16) / 116;
        X = std::pow(t + a / 500, 3);
        Y = t * t * t;
        Z = std::pow(t - b / 200, 3);
    }
    return RGBColor(Clamp8(255 * (2.998 * X - 1.458 * Y - 0.541 * Z)), Clamp8(255 * (-0.952 * X + 1.893 * Y + 0.059 * Z)),
                    Clamp8(255 * (0.099 * X - 0.198 * Y + 1.099 * Z)));
}

// x and k are ink amounts from 0 to 255, not stored values. The inks combine as x + k - x * k /
// 255, with the division rounded down: 100 and 50 give 5000 / 255 = 19, then 19 - 100 - 50 + 255 =
// 124.
std::uint8_t CmykComponent8(int x, int k) {
    const int v = x * k / 255 - x - k + 255;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// The unsigned type matters: 65535 x 65535 is 4294836225, which fits 32 bits without a sign but
// not a 32-bit int. The scaling to 8 bits comes last and rounds down, so full ink with no black
// gives f = 255 and the result 0.
std::uint8_t CmykComponent16(std::uint32_t x, std::uint32_t k) {
    const std::uint32_t e = x * k / 65535, f = (x + k - e) * 255 / 65535;
    return static_cast<std::uint8_t>(std::clamp(255 - static_cast<int>(f), 0, 255));
}

// Allows one step per channel, for Lab colours, where the floating-point results of two
// implementations can round differently.
bool Near(TColor a, TColor b) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= 1 && std::abs(GetGValue(a) - GetGValue(b)) <= 1 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 1;
}

// The Python with Pillow, or "" when there is none.
std::string PillowPython() {
    // Importing PIL is the test, not just finding Python, so a Python without Pillow is passed
    // over and the next one tried.
    for (const char* py : {"/usr/bin/python3", "python3"})
        if (test::RunCommand(std::string(py) + " -c 'import PIL' >/dev/null 2>&1") == 0) return py;
    return "";
}

fs::path OracleScript() { return fs::path(VELMARO_TESTDATA).parent_path() / "tools" / "psd_composite.py"; }

// pixels holds the samples interleaved, rows one after another with no padding; ExpectMatches
// checks the size against mode, width and height before it indexes them.
struct Decoded {
    std::string mode;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Pillow's composite of the document; false when Pillow refuses it.
bool PillowDecode(const std::string& python, const fs::path& file, const test::TempDir& tmp, Decoded& out) {
    const fs::path raw = tmp / "composite.raw";
    const std::string cmd =
        python + " '" + OracleScript().string() + "' '" + file.string() + "' '" + raw.string() + "' 2>/dev/null";
    // The output file keeps its name for all documents in a run, so a failed command must return
    // here; otherwise the previous document's result would be read.
    if (test::RunCommand(cmd) != 0) return false;
    const auto bytes = test::ReadFileBytes(raw);
    // The script's file starts with a text line of mode, width and height; everything after the
    // first newline is samples, so a 4 x 4 RGB picture has 48 bytes there.
    const auto nl = std::find(bytes.begin(), bytes.end(), '\n');
    std::istringstream head(std::string(bytes.begin(), nl));
    head >> out.mode >> out.width >> out.height;
    out.pixels.assign(nl + 1, bytes.end());
    return true;
}

// Compares the reader's picture with Pillow's samples of each mode.
void ExpectMatches(const TBitmap& b, const Decoded& d, const std::string& name) {
    ASSERT_EQ(b.Width(), d.width) << name;
    ASSERT_EQ(b.Height(), d.height) << name;
    // Samples per pixel. Modes not named here count as 4: RGBA and CMYK have that many, and others
    // end in FAIL inside the loop.
    const int n = d.mode == "L" ? 1 : d.mode == "RGB" || d.mode == "LAB" ? 3 : 4;
    ASSERT_EQ(d.pixels.size(), static_cast<std::size_t>(d.width) * d.height * n) << name;
    // bad is never reset, so after five wrong pixels the remaining rows are passed over too and
    // the log stays short.
    int bad = 0;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width && bad < 5; ++x) {
            const std::uint8_t* s = d.pixels.data() + (static_cast<std::size_t>(y) * d.width + x) * n;
            TColor want;
            bool near = false;
            if (d.mode == "L") want = RGBColor(s[0], s[0], s[0]);
            else if (d.mode == "RGB" || d.mode == "RGBA") want = RGBColor(s[0], s[1], s[2]);
            else if (d.mode == "CMYK") want = RGBColor(CmykComponent8(s[0], s[3]), CmykComponent8(s[1], s[3]), CmykComponent8(s[2], s[3]));
            else if (d.mode == "LAB") {
                // Pillow gives a and b as signed bytes.
                want = LabColor(s[0] / 2.55, static_cast<std::int8_t>(s[1]), static_cast<std::int8_t>(s[2]));
                // Dividing by 2.55 maps the stored 0 to 255 onto the 0 to 100 that LabColor
                // expects. Only this mode gets the tolerance; the others are integer arithmetic
                // and must match exactly.
                near = true;
            } else {
                FAIL() << name << ": mode " << d.mode;
            }
            const TColor got = b.Pixel(x, y);
            const bool ok = near ? Near(got, want) : got == want;
            if (!ok) ++bad;
            EXPECT_TRUE(ok) << name << " at " << x << "," << y << ": " << std::hex << got << " want " << want;
            if (d.mode == "RGBA") {
                ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf32bit) << name;
                EXPECT_EQ(AlphaAt(b, x, y), s[3]) << name << " alpha at " << x << "," << y;
            }
        }
}

std::vector<fs::path> PublicDocuments() {
    std::vector<fs::path> files;
    for (const char* dir : {"psd-tools", "pillow/psd"}) {
        const fs::path root = test::TestData(dir);
        if (root.empty()) continue;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && (e.path().extension() == ".psd" || e.path().extension() == ".psb"))
                files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(PsdPublic, CompositesMatchPillow) {
    const auto files = PublicDocuments();
    if (files.empty()) VELMARO_SKIP_OR_FAIL("tests/data/psd-tools is missing");
    const std::string python = PillowPython();
    if (python.empty()) VELMARO_SKIP_OR_FAIL("Python with Pillow (python3-pil) is not installed");
    test::TempDir tmp;
    int compared = 0;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // Pillow reads these two wrongly; PillowMisreads checks them.
        if (name == "gray0.psd" || name == "4x4_1bit_bitmap.psd") continue;
        const auto bytes = test::ReadFileBytes(file);
        // The error is kept until Pillow's answer is known: a document Pillow reads must load
        // here, while one it refuses is passed over whatever the error.
        const std::string error = LoadError(bytes);
        Decoded d;
        if (!PillowDecode(python, file, tmp, d)) {
            // Documents Pillow cannot read are 16- and 32-bit ones, large
            // documents and cut files; the ones read here are checked below.
            continue;
        }
        ASSERT_EQ(error, "") << name;
        ExpectMatches(Load(bytes), d, name);
        ++compared;
    }
    // A lower bound, so that the test cannot pass with nearly all documents skipped.
    EXPECT_GE(compared, 25);
}

// Two documents Pillow 9 gets wrong, checked against other evidence:
// - gray0.psd, greyscale with an extra channel, PackBits: Pillow takes the
//   second half of the byte-count table (the extra channel's counts) for the
//   first rows' data. Here the first channel is unpacked by the test itself.
// - the bitmap document: Pillow shows set bits as white; the greyscale copy
//   of the same picture has its darkest pixels where the bits are set.
std::vector<std::uint8_t> UnpackBits(const std::uint8_t* p, std::size_t n, std::size_t want) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < n && out.size() < want) {
        // Read as a signed byte, 0 to 127 announces c + 1 literal bytes, -1 to -127 repeats the
        // next byte 1 - c times and -128 does nothing. 253 is -3, hence 4 copies.
        const int c = static_cast<std::int8_t>(p[i++]);
        if (c >= 0) {
            for (int k = 0; k <= c && i < n; ++k) out.push_back(p[i++]);
        } else if (c != -128 && i < n) {
            out.insert(out.end(), static_cast<std::size_t>(1 - c), p[i++]);
        }
    }
    // Gives the caller exactly want bytes: a long row is cut, a short one filled with zeros.
    out.resize(want);
    return out;
}

TEST(PsdPublic, PillowMisreads) {
    const fs::path gray0 = test::TestData("psd-tools") / "gray0.psd";
    const fs::path bitmap = test::TestData("psd-tools") / "colormodes" / "4x4_1bit_bitmap.psd";
    const fs::path grey = test::TestData("psd-tools") / "colormodes" / "4x4_8bit_grayscale.psd";
    if (!fs::exists(gray0) || !fs::exists(bitmap) || !fs::exists(grey)) VELMARO_SKIP_OR_FAIL("psd-tools files are missing");

    const auto bytes = test::ReadFileBytes(gray0);
    const TBitmap b = Load(bytes);
    const int w = b.Width(), h = b.Height();
    ASSERT_EQ(bytes[13], 2);  // two channels
    // The image data: after the header and three sections, the compression
    // word, then height x 2 byte counts.
    std::size_t pos = 26;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t n = (std::uint32_t{bytes[pos]} << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3];
        pos += 4 + n;
    }
    ASSERT_EQ(bytes[pos + 1], 1);  // PackBits
    const std::uint8_t* table = bytes.data() + pos + 2;
    // The table has two bytes per row for each of the two channels, so the data starts after h x 2
    // x 2 bytes, although only the first h counts are used below.
    const std::uint8_t* data = table + static_cast<std::size_t>(h) * 2 * 2;
    for (int y = 0; y < h; ++y) {
        const std::size_t n = (std::size_t{table[2 * y]} << 8) | table[2 * y + 1];
        const auto row = UnpackBits(data, n, static_cast<std::size_t>(w));
        data += n;
        for (int x = 0; x < w; ++x) ASSERT_EQ(b.Pixel(x, y), RGBColor(row[x], row[x], row[x])) << x << "," << y;
    }

    const TBitmap bits = Load(test::ReadFileBytes(bitmap)), levels = Load(test::ReadFileBytes(grey));
    for (const auto& [x, y] : {std::pair{0, 0}, {3, 0}, {0, 3}, {3, 3}}) {
        // The corner must be clearly dark or clearly light in the grey copy; a value from 0x30 to
        // 0xA0 would say nothing about the bit and stops the test.
        const bool dark = GetRValue(levels.Pixel(x, y)) < 0x30, light = GetRValue(levels.Pixel(x, y)) > 0xA0;
        ASSERT_TRUE(dark || light);
        EXPECT_EQ(bits.Pixel(x, y), dark ? clBlack : clWhite) << x << "," << y;
    }
}

TEST(PsdPublic, RefusedDocuments) {
    struct Case {
        const char* file;
        const std::string& message;
    } cases[] = {
        {"psd-tools/psb/1layer.psb", kInvalid},
        {"psd-tools/32bit5x5.psd", kDepth},
        {"psd-tools/colormodes/4x4_32bit_grayscale.psd", kDepth},
        {"pillow/psd/combined_larger_than_size.psd", kReadError},
    };
    for (const auto& c : cases) {
        const fs::path p = test::TestDataDir() / c.file;
        if (!fs::exists(p)) VELMARO_SKIP_OR_FAIL(std::string(c.file) + " is missing");
        EXPECT_EQ(LoadError(test::ReadFileBytes(p)), c.message) << c.file;
    }
}

// The raw 16-bit documents: their planes are the last bytes of the file.
TEST(PsdPublic, SixteenBitDocumentsFollowTheFormulas) {
    struct Case {
        const char* file;
        int channels;
    } cases[] = {
        {"psd-tools/16bit5x5.psd", 3},
        {"psd-tools/colormodes/4x4_16bit_rgb.psd", 3},
        {"psd-tools/colormodes/4x4_16bit_grayscale.psd", 1},
        {"psd-tools/colormodes/4x4_16bit_cmyk.psd", 4},
        {"psd-tools/colormodes/4x4_16bit_lab.psd", 3},
    };
    for (const auto& c : cases) {
        const fs::path p = test::TestDataDir() / c.file;
        if (!fs::exists(p)) VELMARO_SKIP_OR_FAIL(std::string(c.file) + " is missing");
        const auto bytes = test::ReadFileBytes(p);
        const TBitmap b = Load(bytes);
        const int w = b.Width(), h = b.Height();
        const std::size_t plane = static_cast<std::size_t>(w) * h * 2;
        ASSERT_GE(bytes.size(), plane * c.channels);
        // Counting back from the end avoids parsing the sections. It holds only for raw planes;
        // packed ones have no fixed size.
        const std::uint8_t* base = bytes.data() + bytes.size() - plane * c.channels;
        auto sample = [&](int k, int x, int y) -> std::uint32_t {
            const std::uint8_t* s = base + k * plane + (static_cast<std::size_t>(y) * w + x) * 2;
            return (std::uint32_t{s[0]} << 8) | s[1];
        };
        // The low byte of the header's colour mode, which starts at offset 24: 1 is grey, 3 RGB, 4
        // CMYK and 9 Lab.
        const int mode = bytes[25];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                TColor want;
                if (mode == 1) {
                    const auto v = static_cast<std::uint8_t>(sample(0, x, y) * 255 / 65535);
                    want = RGBColor(v, v, v);
                } else if (mode == 3) {
                    want = RGBColor(static_cast<std::uint8_t>(sample(0, x, y) * 255 / 65535),
                                    static_cast<std::uint8_t>(sample(1, x, y) * 255 / 65535),
                                    static_cast<std::uint8_t>(sample(2, x, y) * 255 / 65535));
                } else if (mode == 4) {
                    // Stored values are inverted, so subtracting gives the ink amounts
                    // CmykComponent16 works with.
                    const std::uint32_t k = 65535 - sample(3, x, y);
                    want = RGBColor(CmykComponent16(65535 - sample(0, x, y), k), CmykComponent16(65535 - sample(1, x, y), k),
                                    CmykComponent16(65535 - sample(2, x, y), k));
                } else {
                    // Lab: the high byte of each sample.
                    want = LabColor((sample(0, x, y) >> 8) / 2.55, static_cast<int>(sample(1, x, y) >> 8) - 128,
                                    static_cast<int>(sample(2, x, y) >> 8) - 128);
                }
                const TColor got = b.Pixel(x, y);
                EXPECT_TRUE(mode == 9 ? Near(got, want) : got == want)
                    << c.file << " at " << x << "," << y << ": " << std::hex << got << " want " << want;
            }
    }
}

// An 8-bit CMYK document (none is among the public ones) written here and
// decoded by Pillow, whose ink values then go through the CMYK formula.
TEST(PsdPublic, EightBitCmykMatchesPillow) {
    const std::string python = PillowPython();
    if (python.empty()) VELMARO_SKIP_OR_FAIL("Python with Pillow (python3-pil) is not installed");
    PsdLayout s;
    s.mode = 4;
    s.channels = 4;
    s.width = 7;
    s.height = 5;
    s.planes = PatternPlanes(s, 4);
    s.compression = 1;
    test::TempDir tmp;
    const fs::path file = tmp / "cmyk.psd";
    const auto bytes = BuildPsd(s);
    test::WriteFileBytes(file, bytes);
    Decoded d;
    ASSERT_TRUE(PillowDecode(python, file, tmp, d));
    // ExpectMatches picks its formula by this mode, so a conversion to RGB in the script would
    // leave the CMYK formula untested.
    ASSERT_EQ(d.mode, "CMYK");
    ExpectMatches(Load(bytes), d, "cmyk.psd");
}

}  // namespace
