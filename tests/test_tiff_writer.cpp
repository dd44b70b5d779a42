// The TIFF writer: the three layouts byte for byte, decoded back by libtiff.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/tiff_writer.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
using velmaro::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The Software value is ten characters without a terminating zero byte, which
// libtiff mentions; any other message from it is a fault.
constexpr char kSoftwareNote[] = "ASCII value for tag \"Software\" does not end in null byte";

// ---- fixtures

TBitmap MakeBitmap(TPixelFormat pf, int w, int h, TPalette palette = {}) {
    return velmaro::test::MakePatternBitmap(pf, w, h, std::move(palette));
}

// The stream is written from empty, so an index into the returned bytes is also a file offset.
Bytes WriteToMemory(const TBitmap& bmp) {
    TMemoryStream s;
    WriteTiffStream(s, bmp);
    return s.Data();
}

// TIFF bytes after an "II" header run low byte first. The bounds-checked at() makes a truncated
// file throw and fail the test instead of reading past the end.
std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
std::uint32_t U32(const Bytes& b, std::size_t at) {
    // The top byte is cast before the shift because a promoted int would overflow into its sign
    // bit for values of 128 and up.
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

// The value field holds the data itself when it fits in four bytes, otherwise the file offset of
// the data. Which one it is follows from type and count.
struct Entry {
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
};

// The entries of the file's IFD by tag, in file order checked increasing.
std::map<std::uint16_t, Entry> ReadIfd(const Bytes& b) {
    // Header bytes 4 to 7 point to the IFD: a 16-bit entry count, then 12 bytes per entry (tag 2,
    // type 2, count 4, value 4), then a 32-bit offset of the next IFD.
    const std::uint32_t ifd = U32(b, 4);
    const std::uint16_t n = U16(b, ifd);
    std::map<std::uint16_t, Entry> out;
    // Starting below zero lets any first tag pass. The comparison is strict, so a repeated tag
    // fails here, which matters because the map would silently merge it.
    int last = -1;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::size_t at = ifd + 2 + 12u * i;
        const std::uint16_t tag = U16(b, at);
        EXPECT_GT(tag, last) << "entries in increasing tag order";
        last = tag;
        out[tag] = {U16(b, at + 2), U32(b, at + 4), U32(b, at + 8)};
    }
    EXPECT_EQ(U32(b, ifd + 2 + 12u * n), 0u) << "next IFD offset";
    // With the IFD at 46 and 15 entries this is 46 + 2 + 180 + 4 = 232, so trailing bytes after
    // the directory are caught as well as missing ones.
    EXPECT_EQ(ifd + 2 + 12u * n + 4, b.size()) << "the IFD ends the file";
    return out;
}

// ---- the plain reference: the layouts written out field by field

struct RefEntry {
    // Unlike Entry it carries its tag, because the vector passed to PutIfd fixes the file order
    // and nothing sorts it: the lists below must be typed in increasing tag order.
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// Takes 32 bits but keeps the low 16, so a caller can pass an int-sized expression without a cast.
void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, which together with Put16 gives full little-endian order.
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// A rational is numerator then denominator, eight bytes in all: 877 / 10 = 87.7 pixels per inch.
// It is called twice in a row, for the x and then the y resolution.
void PutResolution(Bytes& b) {
    Put32(b, 877);
    Put32(b, 10);
}
void PutSoftware(Bytes& b) {
    const char* s = "Quorvantel";
    // Exactly ten characters are copied and the terminating zero is left out, so the following
    // data starts at +10, not +11.
    b.insert(b.end(), s, s + 10);
}
void PutIfd(Bytes& b, const std::vector<RefEntry>& entries) {
    Put16(b, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        Put16(b, e.tag);
        Put16(b, e.type);
        Put32(b, e.count);
        // A 16-bit value written as 32 bits still lands in the first two bytes of the field, where
        // little-endian TIFF expects it, with zeros behind it.
        Put32(b, e.value);
    }
    Put32(b, 0);
}
// Type 3 is a 16-bit SHORT and type 4 a 32-bit LONG: 65535 still gives 3, 65536 gives 4.
std::uint16_t SizeType(int v) { return v > 65535 ? 4 : 3; }

// Builds the expected file without calling the writer, so that the two can be compared byte for
// byte. The depth picks the layout: bilevel puts the pixels right after the header, palette files
// put the colour map there, and RGB files put the resolutions there. In all three the IFD comes
// last.
Bytes ReferenceTiff(const TBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height(), bits = bmp.BitsPerPixel();
    // Bytes 4 to 7 are a placeholder. The IFD offset is known only after the data has been
    // appended and is patched in at the end.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<RefEntry> e;
    const std::uint32_t W = static_cast<std::uint32_t>(w), H = static_cast<std::uint32_t>(h);
    if (bits == 1) {
        // Whole bytes per row, without any scan line padding: a width of 10 gives 2 bytes, a width
        // of 17 gives 3.
        const std::uint32_t rb = (W + 7) / 8;
        for (int y = 0; y < h; ++y) b.insert(b.end(), bmp.ScanLineRead(y), bmp.ScanLineRead(y) + rb);
        // The pixels vary in size, so the offsets behind them are taken from here: y resolution at
        // +8 and software text at +16. For 10 x 2 pixels that is 12, 20 and 28.
        const std::uint32_t xres = static_cast<std::uint32_t>(b.size());
        PutResolution(b);
        PutResolution(b);
        PutSoftware(b);
        const auto& pal = bmp.Palette();
        // Weighted brightness of a palette entry. An index past the end of the palette gives a
        // default entry instead of reading out of range.
        auto luma = [&](std::size_t i) {
            const TPaletteEntry p = i < pal.size() ? pal[i] : TPaletteEntry{};
            return 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
        };
        // Tag 262 is 0 (white is zero) only if entry 0 is strictly lighter than entry 1, else 1.
        // The pixel bits are never inverted; this tag alone tells the reader which bit value is
        // light.
        e = {{254, 4, 1, 0},         {256, SizeType(w), 1, W}, {257, SizeType(h), 1, H}, {258, 3, 1, 1},
             {259, 3, 1, 1},         {262, 3, 1, luma(0) > luma(1) ? 0u : 1u},         {273, 4, 1, 8},
             {277, 3, 1, 1},         {278, 4, 1, H},           {279, 4, 1, H * rb},      {282, 5, 1, xres},
             {283, 5, 1, xres + 8},  {296, 3, 1, 2},           {305, 2, 10, xres + 16}};
    } else if (bits == 4 || bits == 8) {
        // 16 or 256 colours. The map takes three 16-bit values per colour, 6 * nc bytes, which is
        // the term in the offsets below: 96 or 1536.
        const std::uint32_t nc = 1u << bits;
        const auto& pal = bmp.Palette();
        // The colour map is stored by channel: the reds of the whole palette, then the greens,
        // then the blues, not as r, g, b triples.
        for (int ch = 0; ch < 3; ++ch)
            for (std::uint32_t i = 0; i < nc; ++i) {
                const TPaletteEntry p = i < pal.size() ? pal[i] : TPaletteEntry{};
                // An 8-bit level goes into the high byte of the 16-bit value, so 255 becomes
                // 65280, not 65535. A short palette is filled up, because the map must have nc
                // values per channel.
                Put16(b, (ch == 0 ? p.r : ch == 1 ? p.g : p.b) * 256u);
            }
        PutResolution(b);
        PutResolution(b);
        PutSoftware(b);
        // Two 4-bit pixels share a byte and an odd last pixel takes one of its own: a width of 7
        // gives 4 bytes.
        const std::uint32_t rb = bits == 8 ? W : (W + 1) / 2;
        for (int y = 0; y < h; ++y) {
            Bytes row(bmp.ScanLineRead(y), bmp.ScanLineRead(y) + rb);
            // The left pixel of a pair sits in the high half, so with an odd width the low half of
            // the last byte belongs to no pixel and is expected as zero.
            if (bits == 4 && (W & 1)) row.back() &= 0xF0;
            b.insert(b.end(), row.begin(), row.end());
        }
        // The offsets follow from the order above: map at 8, resolutions at 8 + 6 * nc and 16 + 6
        // * nc, text at 24 + 6 * nc, pixels ten bytes later at 34 + 6 * nc.
        e = {{254, 4, 1, 0},           {256, SizeType(w), 1, W},  {257, SizeType(h), 1, H},   {258, 3, 1, static_cast<std::uint32_t>(bits)},
             {259, 3, 1, 1},           {262, 3, 1, 3},            {273, 4, 1, 34 + 6 * nc},   {277, 3, 1, 1},
             {278, 4, 1, H},           {279, 4, 1, H * rb},       {282, 5, 1, 8 + 6 * nc},    {283, 5, 1, 16 + 6 * nc},
             {296, 3, 1, 2},           {305, 2, 10, 24 + 6 * nc}, {320, 3, 3 * nc, 8}};
    } else {
        PutResolution(b);
        PutResolution(b);
        // Three 16-bit sample sizes need six bytes and do not fit in an entry's four-byte value,
        // so they stand here at offset 24 and tag 258 points to them.
        Put16(b, 8);
        Put16(b, 8);
        Put16(b, 8);
        PutSoftware(b);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Reading through Pixel lets one loop serve the 15, 16, 24 and 32-bit formats. The
                // file wants red first and no padding between rows.
                const TColor c = bmp.Pixel(x, y);
                b.push_back(GetRValue(c));
                b.push_back(GetGValue(c));
                b.push_back(GetBValue(c));
            }
        // The data in front of the pixels has a fixed size here, so the offsets are constants:
        // resolutions at 8 and 16, sample sizes at 24, text at 30, pixels at 40.
        e = {{254, 4, 1, 0},  {256, SizeType(w), 1, W}, {257, SizeType(h), 1, H}, {258, 3, 3, 24},
             {259, 3, 1, 1},  {262, 3, 1, 2},           {273, 4, 1, 40},          {277, 3, 1, 3},
             {278, 4, 1, H},  {279, 4, 1, 3 * W * H},   {282, 5, 1, 8},           {283, 5, 1, 16},
             {284, 3, 1, 1},  {296, 3, 1, 2},           {305, 2, 10, 30}};
    }
    const std::uint32_t ifd = static_cast<std::uint32_t>(b.size());
    PutIfd(b, e);
    // Overwrites the placeholder in the header, low byte first.
    b[4] = static_cast<std::uint8_t>(ifd);
    b[5] = static_cast<std::uint8_t>(ifd >> 8);
    b[6] = static_cast<std::uint8_t>(ifd >> 16);
    b[7] = static_cast<std::uint8_t>(ifd >> 24);
    return b;
}

// Holds a function rather than a bitmap, so a picture is built only when its case runs. Names
// repeat between sizes, which is why the tests add the dimensions to the trace.
struct Case {
    const char* name;
    std::function<TBitmap()> make;
};

// Entry 0 is the darker one here, so this palette yields photometric 1 and the reversed one below
// yields 0.
const TPalette kBlackWhite = {{0, 0, 0}, {255, 255, 255}};
const TPalette kWhiteBlack = {{255, 255, 255}, {0, 0, 0}};

std::vector<Case> AllCases() {
    std::vector<Case> c;
    // At three bytes a pixel these widths give rows of 3, 6, 21 and 39 bytes, none a multiple of
    // four, so row padding copied into the file would show. The lambdas capture by value because
    // they run after the loop variables are gone.
    for (int w : {1, 2, 7, 13})
        for (int h : {1, 3}) {
            c.push_back({"rgb24", [=] { return MakeBitmap(TPixelFormat::pf24bit, w, h); }});
            c.push_back({"rgb32", [=] { return MakeBitmap(TPixelFormat::pf32bit, w, h); }});
            c.push_back({"rgb16", [=] { return MakeBitmap(TPixelFormat::pf16bit, w, h); }});
            c.push_back({"rgb15", [=] { return MakeBitmap(TPixelFormat::pf15bit, w, h); }});
            c.push_back({"pal8", [=] { return MakeBitmap(TPixelFormat::pf8bit, w, h); }});
            c.push_back({"pal4", [=] { return MakeBitmap(TPixelFormat::pf4bit, w, h); }});
        }
    // Odd and even widths on both sides of a whole number of bytes, with two rows so that an error
    // in the row length shifts the second one.
    for (int w : {1, 5, 6, 7, 8, 9}) c.push_back({"pal4-width", [=] { return MakeBitmap(TPixelFormat::pf4bit, w, 2); }});
    c.push_back({"pal8-short-palette", [] {
                     return MakeBitmap(TPixelFormat::pf8bit, 9, 4, {{10, 20, 30}, {200, 100, 50}, {1, 2, 3}});
                 }});
    c.push_back({"pal4-short-palette", [] { return MakeBitmap(TPixelFormat::pf4bit, 5, 3, {{255, 0, 0}, {0, 0, 255}}); }});
    // Rows of 1, 1, 1, 2 and 3 bytes: below, at and above a byte boundary.
    for (int w : {1, 7, 8, 10, 17}) {
        c.push_back({"bilevel", [=] { return MakeBitmap(TPixelFormat::pf1bit, w, 3, kBlackWhite); }});
        c.push_back({"bilevel-inverted", [=] { return MakeBitmap(TPixelFormat::pf1bit, w, 2, kWhiteBlack); }});
    }
    // Neither colour is black or white. The brightness is about 216.8 against 16.2, so the first
    // entry counts as the light one.
    c.push_back({"bilevel-colours", [] { return MakeBitmap(TPixelFormat::pf1bit, 9, 2, {{250, 240, 10}, {20, 0, 90}}); }});
    c.push_back({"bilevel-equal-luma", [] { return MakeBitmap(TPixelFormat::pf1bit, 3, 1, {{100, 100, 100}, {100, 100, 100}}); }});
    return c;
}

}  // namespace

// ---- worked examples

TEST(TiffWriter, TwoByOneRgb) {
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf24bit);
    bmp.SetSize(2, 1);
    const std::uint8_t px[6] = {1, 2, 3, 4, 5, 6};
    // In memory a 24-bit pixel is blue, green, red. The file must hold red first, hence the
    // swapped triples 3, 2, 1 and 6, 5, 4 expected at offset 40.
    std::memcpy(bmp.ScanLine(0), px, 6);
    const Bytes b = WriteToMemory(bmp);
    // 40 bytes before the pixels + 6 of pixels + 186 for an IFD of 15 entries.
    ASSERT_EQ(b.size(), 232u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{'I', 'I', 42, 0}));
    EXPECT_EQ(U32(b, 4), 46u);
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 46), (Bytes{3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(U32(b, 8), 877u);
    EXPECT_EQ(U32(b, 12), 10u);
    EXPECT_EQ(U32(b, 16), 877u);
    EXPECT_EQ(U32(b, 20), 10u);
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 40), "Quorvantel");
    const auto ifd = ReadIfd(b);
    EXPECT_EQ(ifd.size(), 15u);
    EXPECT_EQ(ifd.at(279).value, 6u);
    EXPECT_EQ(ifd.at(305).count, 10u);
    EXPECT_EQ(ifd.at(305).type, 2);
    EXPECT_EQ(ifd.at(258).count, 3u);
    // This 24 is a file offset, not a depth: the three sample sizes it points to are checked at
    // 24, 26 and 28 below.
    EXPECT_EQ(ifd.at(258).value, 24u);
    EXPECT_EQ(U16(b, 24), 8);
    EXPECT_EQ(U16(b, 26), 8);
    EXPECT_EQ(U16(b, 28), 8);
}

TEST(TiffWriter, OnePixelPutsTheIfdAtAnOddOffset) {
    const Bytes b = WriteToMemory(MakeBitmap(TPixelFormat::pf24bit, 1, 1));
    // 40 + 3 bytes of pixels. No filler byte is expected in front of the IFD.
    EXPECT_EQ(U32(b, 4), 43u);
    EXPECT_EQ(b.size(), 3u + 226u);
    // Called for the checks it makes itself; the returned map is not needed.
    ReadIfd(b);
}

TEST(TiffWriter, ThirtyTwoBitsGiveTheTwentyFourBitFile) {
    const TBitmap b32 = MakeBitmap(TPixelFormat::pf32bit, 13, 5);
    TBitmap b24(b32);
    b24.SetPixelFormat(TPixelFormat::pf24bit);
    TBitmap noisy(b32);  // the fourth byte is ignored
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) noisy.ScanLine(y)[4 * x + 3] = static_cast<std::uint8_t>(x * 31 + y);
    EXPECT_EQ(WriteToMemory(b32), WriteToMemory(b24));
    EXPECT_EQ(WriteToMemory(noisy), WriteToMemory(b24));
}

TEST(TiffWriter, EightBitOffsets) {
    const TBitmap bmp = MakeBitmap(TPixelFormat::pf8bit, 5, 3);
    const Bytes b = WriteToMemory(bmp);
    const auto ifd = ReadIfd(b);
    EXPECT_EQ(ifd.at(320).value, 8u);
    // The count is in 16-bit values, 3 x 256, not in bytes. The map therefore ends at 8 + 1536 =
    // 1544, where the x resolution starts.
    EXPECT_EQ(ifd.at(320).count, 768u);
    EXPECT_EQ(ifd.at(282).value, 1544u);
    EXPECT_EQ(ifd.at(283).value, 1552u);
    EXPECT_EQ(ifd.at(305).value, 1560u);
    EXPECT_EQ(ifd.at(273).value, 1570u);
    EXPECT_EQ(ifd.at(279).value, 15u);
    EXPECT_EQ(U32(b, 4), 1585u);  // odd: no alignment byte
    // Colour map c x 256: red of entry 1 is 8, green of entry 0 is 255.
    EXPECT_EQ(U16(b, 8 + 2 * 1), 8 * 256);
    // One channel of 256 values takes 512 bytes, so green starts at 8 + 512 and blue would at 8 +
    // 1024.
    EXPECT_EQ(U16(b, 8 + 512), 255 * 256);
    EXPECT_EQ(std::string(b.begin() + 1560, b.begin() + 1570), "Quorvantel");
}

TEST(TiffWriter, ShortPaletteEntriesAreZero) {
    const TBitmap bmp = MakeBitmap(TPixelFormat::pf8bit, 4, 1, {{10, 20, 30}, {40, 50, 60}});
    const Bytes b = WriteToMemory(bmp);
    EXPECT_EQ(U16(b, 8), 10 * 256);
    EXPECT_EQ(U16(b, 10), 40 * 256);
    EXPECT_EQ(U16(b, 8 + 512 + 2), 50 * 256);
    EXPECT_EQ(U16(b, 8 + 1024 + 2), 60 * 256);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 2; i < 256; ++i) EXPECT_EQ(U16(b, 8 + 512 * ch + 2 * i), 0) << ch << " " << i;
}

TEST(TiffWriter, BilevelRowsAndEntryCount) {
    TBitmap bmp = MakeBitmap(TPixelFormat::pf1bit, 10, 2, kBlackWhite);
    // Ten pixels fill one byte and the top two bits of the next; 0xC0 and 0x40 leave the six
    // unused bits zero.
    bmp.ScanLine(0)[0] = 0xA5;
    bmp.ScanLine(0)[1] = 0xC0;
    bmp.ScanLine(1)[0] = 0x3C;
    bmp.ScanLine(1)[1] = 0x40;
    const Bytes b = WriteToMemory(bmp);
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), (Bytes{0xA5, 0xC0, 0x3C, 0x40}));
    const auto ifd = ReadIfd(b);
    // The count stored in the file is compared as well as the size of the map, which would be
    // smaller if a tag came twice.
    EXPECT_EQ(U16(b, U32(b, 4)), 14);
    EXPECT_EQ(ifd.size(), 14u);
    EXPECT_EQ(ifd.at(279).value, 4u);
    EXPECT_EQ(ifd.at(273).value, 8u);
    EXPECT_EQ(ifd.at(282).value, 12u);
    EXPECT_EQ(ifd.at(283).value, 20u);
    EXPECT_EQ(ifd.at(305).value, 28u);
    EXPECT_EQ(ifd.at(262).value, 1u);
    EXPECT_EQ(U32(b, 4), 38u);
}

TEST(TiffWriter, BilevelWithTheLighterColourFirstIsWhiteIsZero) {
    struct Row {
        TPalette pal;
        std::uint32_t photometric;
    } rows[] = {
        {kBlackWhite, 1},
        {kWhiteBlack, 0},
        {{{0, 0, 255}, {255, 0, 0}}, 1},      // luma 29.07 < 76.245
        {{{255, 0, 0}, {0, 0, 255}}, 0},
        {{{90, 90, 90}, {90, 90, 90}}, 1},    // equal: not strictly lighter
        {{{1, 1, 1}}, 0},                     // the missing entry counts as black
    };
    for (const auto& r : rows) {
        TBitmap bmp = MakeBitmap(TPixelFormat::pf1bit, 3, 1, kBlackWhite);
        // The pixels are the same for each row of the table; the palette alone decides the tag.
        bmp.SetPalette(r.pal);
        EXPECT_EQ(ReadIfd(WriteToMemory(bmp)).at(262).value, r.photometric);
    }
}

TEST(TiffWriter, FourBitOddWidthKeepsEveryPixel) {
    TBitmap bmp = MakeBitmap(TPixelFormat::pf4bit, 7, 2);
    bmp.ScanLine(0)[3] |= 0x0F;  // stray bits right of the last pixel
    const Bytes b = WriteToMemory(bmp);
    const auto ifd = ReadIfd(b);
    EXPECT_EQ(ifd.at(256).value, 7u);
    EXPECT_EQ(ifd.at(279).value, 8u);  // 4 bytes a row
    const std::size_t strip = ifd.at(273).value;
    // 34 fixed bytes + 96 for a colour map of 16 entries.
    EXPECT_EQ(strip, 34u + 96u);
    for (int y = 0; y < 2; ++y) {
        const std::uint8_t* row = bmp.ScanLineRead(y);
        EXPECT_EQ(b[strip + 4 * y + 0], row[0]);
        EXPECT_EQ(b[strip + 4 * y + 1], row[1]);
        EXPECT_EQ(b[strip + 4 * y + 2], row[2]);
        // The seventh pixel is the high half of the fourth byte. The low half must be zero even in
        // row 0, where it was set on purpose.
        EXPECT_EQ(b[strip + 4 * y + 3], row[3] & 0xF0);
    }
}

TEST(TiffWriter, RowsTopFirst) {
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf24bit);
    bmp.SetSize(1, 3);
    for (int y = 0; y < 3; ++y) bmp.SetPixel(0, y, RGBColor(static_cast<std::uint8_t>(10 + y), 0, 0));
    const Bytes b = WriteToMemory(bmp);
    // A row of one pixel takes three bytes in the file, so the red values of the rows are at 40,
    // 43 and 46.
    EXPECT_EQ(b[40], 10);
    EXPECT_EQ(b[43], 11);
    EXPECT_EQ(b[46], 12);
}

// Every layout, against the field-by-field reference.
TEST(TiffWriter, MatchesTheReferenceLayouts) {
    for (const auto& c : AllCases()) {
        const TBitmap bmp = c.make();
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bmp.Width()) + "x" + std::to_string(bmp.Height()));
        const Bytes got = WriteToMemory(bmp);
        EXPECT_EQ(got, ReferenceTiff(bmp));
        // The size is computed from the dimensions alone, so this ties TiffFileSize to the bytes
        // really written.
        EXPECT_EQ(got.size(), TiffFileSize(bmp.Width(), bmp.Height(), bmp.BitsPerPixel()));
    }
}

TEST(TiffWriter, SidesAbove65535UseLong) {
    // 65535 is the largest side that fits in 16 bits. A side of 70000 stored as a SHORT would come
    // back as 4464.
    for (auto [w, h] : {std::pair{70000, 1}, std::pair{1, 70000}, std::pair{65535, 1}}) {
        const TBitmap bmp = MakeBitmap(TPixelFormat::pf24bit, w, h);
        const Bytes b = WriteToMemory(bmp);
        EXPECT_EQ(b, ReferenceTiff(bmp));
        const auto ifd = ReadIfd(b);
        EXPECT_EQ(ifd.at(256).type, w > 65535 ? 4 : 3);
        EXPECT_EQ(ifd.at(257).type, h > 65535 ? 4 : 3);
        EXPECT_EQ(ifd.at(256).value, static_cast<std::uint32_t>(w));
        EXPECT_EQ(ifd.at(257).value, static_cast<std::uint32_t>(h));
    }
}

TEST(TiffWriter, FileSizeLimit) {
    EXPECT_EQ(TiffFileSize(2, 1, 24), 232u);
    // A 16-bit bitmap is written with three bytes a pixel, so its file is as large as the 24-bit
    // one.
    EXPECT_EQ(TiffFileSize(2, 1, 16), 232u);
    // Header + two rows of 2 bytes + resolutions and text (16 + 10) + an IFD of 14 entries (2 +
    // 168 + 4).
    EXPECT_EQ(TiffFileSize(10, 2, 1), 8u + 4 + 26 + 174);
    EXPECT_EQ(TiffFileSize(7, 1, 4), 34u + 96 + 4 + 186);
    EXPECT_EQ(TiffFileSize(1, 1, 8), 34u + 1536 + 1 + 186);
    // Zero is the answer for a depth that has no layout.
    EXPECT_EQ(TiffFileSize(1, 1, 2), 0u);
    // 3 x 1431655690 + 226 = 2^32 exactly: still addressable; one pixel more is not.
    EXPECT_EQ(TiffFileSize(1431655690, 1, 24), kTiffMaxFileSize);
    EXPECT_GT(TiffFileSize(1431655691, 1, 24), kTiffMaxFileSize);
    EXPECT_GT(TiffFileSize(65536, 65536, 8), kTiffMaxFileSize);
    EXPECT_EQ(TiffFileSize(~0ull, ~0ull, 32), ~0ull);  // saturates instead of wrapping
}

TEST(TiffWriter, CallersBitmapIsUnchanged) {
    for (TPixelFormat pf : {TPixelFormat::pf24bit, TPixelFormat::pf32bit, TPixelFormat::pf16bit, TPixelFormat::pf4bit}) {
        const TBitmap bmp = MakeBitmap(pf, 5, 3);
        // The copy shares its pixel storage with the original. If the writer asked for writable
        // access, the sharing would end although the bytes stayed equal.
        const TBitmap before(bmp);
        const Bytes pixels(bmp.BitsRead(), bmp.BitsRead() + bmp.Stride() * 3);
        WriteToMemory(bmp);
        EXPECT_EQ(bmp.PixelFormat(), pf);
        EXPECT_EQ(Bytes(bmp.BitsRead(), bmp.BitsRead() + bmp.Stride() * 3), pixels);
        EXPECT_TRUE(bmp.SharesPixelsWith(before));  // not even detached
    }
}

TEST(TiffWriter, EmptyBitmapIsRefusedWithoutAFile) {
    TempDir dir;
    TBitmap empty;
    TMemoryStream s;
    EXPECT_THROW(WriteTiffStream(s, empty), EInvalidGraphic);
    // The refusal must come before the header is written, so a caller's stream gets no partial
    // file.
    EXPECT_EQ(s.Size(), 0);
    EXPECT_THROW(WriteTiffFile(dir / "a.tif", empty), EInvalidGraphic);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    try {
        // The throw is already checked above; this second call is there to read the message.
        WriteTiffFile(dir / "a.tif", empty);
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Cannot write a TIFF file of an empty picture");
    }
    // An earlier file of that name stays as it was.
    velmaro::test::WriteFileBytes(dir / "old.tif", {1, 2, 3});
    TBitmap zeroWide;
    // A height without a width is an empty picture too.
    zeroWide.SetSize(0, 5);
    EXPECT_THROW(WriteTiffFile(dir / "old.tif", zeroWide), EInvalidGraphic);
    EXPECT_EQ(velmaro::test::ReadFileBytes(dir / "old.tif"), (Bytes{1, 2, 3}));
}

TEST(TiffWriter, FileMatchesStreamAndReplacesTheOldFile) {
    TempDir dir;
    const auto path = dir / "out.tif";
    velmaro::test::WriteFileBytes(path, Bytes(5000, 7));
    const TBitmap bmp = MakeBitmap(TPixelFormat::pf24bit, 300, 200);  // larger than the file buffer
    WriteTiffFile(path, bmp);
    EXPECT_EQ(velmaro::test::ReadFileBytes(path), WriteToMemory(bmp));
    // One directory entry: the output itself, with no temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(TiffWriter, MissingFolderIsACreateError) {
    TempDir dir;
    EXPECT_THROW(WriteTiffFile(dir / "no" / "such.tif", MakeBitmap(TPixelFormat::pf24bit, 2, 2)), EFCreateError);
}

namespace {
// Takes `room` bytes, then reports nothing written, as a full disk does.
class TFullStream : public TMemoryStream {
public:
    explicit TFullStream(std::size_t room) : room_(room) {}
    std::size_t Write(const void* buffer, std::size_t count) override {
        // A write that fits only partly is cut short and reports the smaller count: with 5 bytes
        // of room, a request for 8 stores 5 and returns 5. Later calls return 0.
        const std::size_t n = std::min(count, room_);
        room_ -= n;
        return n ? TMemoryStream::Write(buffer, n) : 0;
    }

private:
    // Bytes still accepted. It only goes down, so the stream stays full once it has filled up.
    std::size_t room_;
};
}  // namespace

TEST(TiffWriter, ShortWritesAreErrors) {
    const TBitmap bmp = MakeBitmap(TPixelFormat::pf8bit, 20, 20);
    // The full file takes 34 + 1536 + 400 + 186 = 2156 bytes. The limits stop it before the
    // header, inside it, in the colour map, twice in the pixels (1570 to 1970) and in the IFD.
    for (std::size_t room : {0u, 5u, 100u, 1600u, 1900u, 2100u}) {
        TFullStream s(room);
        EXPECT_THROW(WriteTiffStream(s, bmp), EWriteError) << room;
    }
}

TEST(TiffWriter, FullDiskKeepsTheEarlierFile) {
    TempDir dir;
    const auto path = dir / "out.tif";
    velmaro::test::WriteFileBytes(path, {9, 9, 9});
    EXPECT_TRUE(velmaro::test::FailsAsOnAFullDisk([&] { WriteTiffFile(path, MakeBitmap(TPixelFormat::pf24bit, 200, 200)); }));
    // The old content must survive whole, and the directory check that follows rules out a partial
    // file left beside it.
    EXPECT_EQ(velmaro::test::ReadFileBytes(path), (Bytes{9, 9, 9}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// ---- libtiff reads every layout back to the bitmap's pixels

#ifdef VELMARO_HAVE_LIBTIFF
namespace {
// Global because the libtiff handler signature used here has no user pointer. The test clears it
// for each case so that messages do not carry over.
std::string g_tiffMessages;
void CollectTiffMessage(const char* module, const char* fmt, va_list ap) {
    char buf[512];
    // Cuts a long message to fit the buffer, always with a terminating zero.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (std::strstr(buf, kSoftwareNote)) return;
    g_tiffMessages += std::string(module ? module : "") + ": " + buf + "\n";
}
}  // namespace

TEST(TiffWriter, LibtiffDecodesEveryLayout) {
    // The handlers apply to the whole process and are not restored. Warnings and errors go to the
    // same collector, so either one fails a case.
    TIFFSetWarningHandler(CollectTiffMessage);
    TIFFSetErrorHandler(CollectTiffMessage);
    TempDir dir;
    std::vector<Case> cases = AllCases();
    // These two pass 65535 in one direction, which makes libtiff read a LONG width and a LONG
    // height.
    cases.push_back({"wide", [] { return MakeBitmap(TPixelFormat::pf24bit, 70000, 2); }});
    cases.push_back({"tall", [] { return MakeBitmap(TPixelFormat::pf8bit, 2, 70000); }});
    for (const auto& c : cases) {
        const TBitmap bmp = c.make();
        const int w = bmp.Width(), h = bmp.Height();
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
        // A bilevel file has no colours: black and white only.
        if (bmp.BitsPerPixel() == 1 && !bmp.Monochrome()) continue;
        const auto path = dir / "t.tif";
        WriteTiffFile(path, bmp);
        // Cleared before the open, since libtiff already reads the directory and may report on it
        // there.
        g_tiffMessages.clear();
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << g_tiffMessages;
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &th);
        EXPECT_EQ(tw, static_cast<std::uint32_t>(w));
        EXPECT_EQ(th, static_cast<std::uint32_t>(h));
        std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
        // Top-left orientation puts row 0 of the result at the top, matching Pixel(x, y). The
        // plain read call would give the rows bottom first.
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif, tw, th, rgba.data(), ORIENTATION_TOPLEFT, 0), 1) << g_tiffMessages;
        TIFFClose(tif);
        EXPECT_EQ(g_tiffMessages, "");
        // Stops after five wrong pixels in a case, so a broken layout does not print a line for
        // each of up to 140000 pixels.
        int bad = 0;
        for (int y = 0; y < h && bad < 5; ++y)
            for (int x = 0; x < w && bad < 5; ++x) {
                const std::uint32_t p = rgba[static_cast<std::size_t>(y) * w + x];
                const TColor want = bmp.Pixel(x, y);
                const TColor got = RGBColor(static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                                            static_cast<std::uint8_t>(TIFFGetB(p)));
                if (got != want) {
                    ++bad;
                    ADD_FAILURE() << "pixel " << x << "," << y << " got " << std::hex << got << " want " << want;
                }
            }
    }
}
#endif

TEST(TiffWriter, TiffinfoReadsTheFileCleanly) {
    VELMARO_REQUIRE_TOOL("tiffinfo");
    TempDir dir;
    for (TPixelFormat pf : {TPixelFormat::pf1bit, TPixelFormat::pf4bit, TPixelFormat::pf8bit, TPixelFormat::pf24bit}) {
        const auto path = dir / "t.tif";
        // The 1-bit case gets a black and white palette; the others use the default one of the
        // pattern.
        WriteTiffFile(path, MakeBitmap(pf, 7, 3, pf == TPixelFormat::pf1bit ? kBlackWhite : TPalette{}));
        const auto out = dir / "info.txt";
        // Standard error goes into the same file, because the warnings searched for below may be
        // printed there.
        EXPECT_EQ(velmaro::test::RunCommand("tiffinfo -D '" + path.string() + "' >'" + out.string() + "' 2>&1"), 0);
        const auto bytes = velmaro::test::ReadFileBytes(out);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("Software: Quorvantel"), std::string::npos) << text;
        EXPECT_NE(text.find("Resolution: 87.7, 87.7 pixels/inch"), std::string::npos) << text;
        const std::string note = std::string("TIFFFetchNormalTag: Warning, ") + kSoftwareNote + ".\n";
        std::string rest = text;
        // The one expected note is removed once. A second copy, or any other warning, stays in the
        // text and fails the check below.
        if (const auto at = rest.find(note); at != std::string::npos) rest.erase(at, note.size());
        EXPECT_EQ(rest.find("Warning"), std::string::npos) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    }
}
