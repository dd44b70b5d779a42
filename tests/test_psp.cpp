// The Paint Shop Pro reader against files laid out by the test writer
// (tests/support/psp_writer.h): every depth, both block header versions and
// the three channel packings, layer orders, palettes, the refusals, and
// lengths that lie.
//
// With VELMARO_PSP_SAMPLES=DIR set, PspSamples.Write also leaves the
// writer's files and the reader's pictures (PPM) in DIR, for
// tests/gimp_psp_check.sh, which has GIMP read the same files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/file_format_list.h"
#include "codecs/psd.h"
#include "codecs/psp.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/psp_writer.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::PspChannelLayout;
using velmaro::test::PspFileLayout;
using velmaro::test::PspLayerLayout;
using velmaro::test::PspRowBytes;
using velmaro::test::WritePsp;

namespace {

// LoadError results are compared with these texts by exact equality, so a change of wording in the
// reader has to be made here too. A packing number the reader does not know is expected to give
// the same text as JPEG.
const std::string kInvalid = "Cannot load image. Invalid or unexpected PSP image format.";
const std::string kColorFormat = "Invalid color format in PSP file.";
const std::string kJpeg = "Cannot load image. The compression scheme is not supported for PSP files.";
// Expected for depth 32, which is outside the list in the text. Depths 2 and 16 are in the list
// and are refused with kColorFormat instead.
const std::string kDepth = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
const std::string kReadError = "Stream read error";

// A picture to write: palette indices or grey levels (depth 1, 4, 8), or
// red-green-blue values (depth 24, as TColor).
struct Picture {
    int width = 4, height = 3, depth = 24;
    bool grey = false;
    std::vector<TPaletteEntry> palette;
    // Row by row, so the pixel at x, y sits at y * width + x. In the 24-bit case byte k of a
    // value, counted from the lowest, goes into the channel of type k + 1.
    std::vector<std::uint32_t> values;

    std::uint32_t At(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// Builds a picture by fixed formulas, so a failure repeats exactly. A grey picture comes back
// without a palette; a test that wants one adds it afterwards.
Picture MakePicture(int depth, int w, int h, bool grey = false) {
    Picture p;
    p.width = w;
    p.height = h;
    p.depth = depth;
    p.grey = grey;
    // The 0 for depth 24 is not used as a divisor, because the conditional below evaluates only
    // its RGBColor branch at that depth.
    const std::uint32_t levels = depth == 24 ? 0 : 1u << depth;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // For indexed depths the factor 7 is odd and so shares no divisor with the number of
            // levels, which makes neighbours in a row differ. With depth 4 and width 7, the pixel
            // at x = 3, y = 1 has i = 10 and gets (70 + 1) % 16 = 7.
            const auto i = static_cast<std::uint32_t>(y * w + x);
            p.values.push_back(depth == 24 ? RGBColor(static_cast<std::uint8_t>(x * 37 + y), static_cast<std::uint8_t>(200 - y * 29),
                                                      static_cast<std::uint8_t>((x * y * 11) ^ 0x5A))
                                           : (i * 7 + static_cast<std::uint32_t>(y)) % levels);
        }
    // The second component, 255 - i, is different for each index, so a pixel read with the wrong
    // index cannot come out in the right colour. The other two wrap at 256.
    if (depth != 24 && !grey)
        for (std::uint32_t i = 0; i < levels; ++i)
            p.palette.push_back({static_cast<std::uint8_t>(i * 5 + 3), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 97)});
    return p;
}

// The picture's channels as the writer stores them.
std::vector<PspChannelLayout> Channels(const Picture& p) {
    const std::size_t rb = PspRowBytes(p.depth, p.width);
    if (p.depth == 24) {
        // True colour is stored as three separate planes of one byte per pixel without padding
        // between rows: a picture 7 wide and 5 high gives 35 bytes in each channel.
        std::vector<PspChannelLayout> c(3);
        for (int k = 0; k < 3; ++k) {
            c[static_cast<std::size_t>(k)].channelType = static_cast<std::uint16_t>(k + 1);
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) c[static_cast<std::size_t>(k)].data.push_back(static_cast<std::uint8_t>(p.At(x, y) >> (8 * k)));
        }
        return c;
    }
    // Palette and grey pictures have one channel with packed pixels. It starts zeroed because the
    // pixels are ORed in, and bits past the last pixel of a row stay 0.
    PspChannelLayout c;
    c.data.assign(rb * static_cast<std::size_t>(p.height), 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(p.depth);
            // The leftmost pixel takes the highest bits of its byte. With depth 4, x = 2 starts at
            // bit 8 and gets shift 4 in byte 1, and x = 3 starts at bit 12 and gets shift 0 in the
            // same byte. At depth 8 the shift is 0.
            const int shift = 8 - p.depth - static_cast<int>(bit % 8);
            // Values must be below 1 << depth, or they would spill into the neighbouring pixel;
            // the modulo in MakePicture keeps them there.
            c.data[static_cast<std::size_t>(y) * rb + bit / 8] |= static_cast<std::uint8_t>(p.At(x, y) << shift);
        }
    return {c};
}

PspLayerLayout Raster(const Picture& p, int major) {
    PspLayerLayout l;
    // The number that marks a raster layer depends on the version: 0 in version 3, 1 in version 5.
    l.type = major == 3 ? 0 : 1;
    l.name = "Background";
    l.channels = Channels(p);
    return l;
}

// Gives a valid file description with one raster layer, which tests then bend one field at a time.
// The channels are packed here, so changing depth, width or height afterwards alters what the file
// declares and leaves the pixel data as it was.
PspFileLayout FileOf(const Picture& p, int major, int compression) {
    PspFileLayout s;
    s.major = major;
    s.width = p.width;
    s.height = p.height;
    s.depth = p.depth;
    s.greyscale = p.grey;
    s.compression = compression;
    s.palette = p.palette;
    s.layers = {Raster(p, major)};
    return s;
}

// Computes the colour the reader should give, independently of the reader. A palette wins over the
// grey ramp, so a grey picture with a palette is checked against that palette.
TColor Expected(const Picture& p, int x, int y) {
    const std::uint32_t v = p.At(x, y);
    if (p.depth == 24) return v;
    if (!p.palette.empty()) {
        const TPaletteEntry& e = p.palette[v];
        return RGBColor(e.r, e.g, e.b);
    }
    // Spreads the levels evenly from 0 to 255. The division is exact for the depths used: the step
    // is 255 for 1 bit, 17 for 4 bits and 1 for 8 bits, so level 7 of a 4-bit picture becomes 119.
    const auto level = static_cast<std::uint8_t>(v * (255 / ((1u << p.depth) - 1)));
    return RGBColor(level, level, level);
}

TBitmap Load(const std::vector<std::uint8_t>& file) { return test::LoadWith<TPSPGraphic>(file); }
// An empty string means that the file loaded without an error.
std::string LoadError(const std::vector<std::uint8_t>& file) { return test::LoadErrorWith<TPSPGraphic>(file); }

TPixelFormat FormatFor(int depth) {
    switch (depth) {
        case 1: return TPixelFormat::pf1bit;
        case 4: return TPixelFormat::pf4bit;
        case 8: return TPixelFormat::pf8bit;
        default: return TPixelFormat::pf24bit;
    }
}

// The ASSERT macros leave only this helper, so the calling test goes on with its next picture, and
// a bad picture reports its first wrong pixel rather than all of them.
void ExpectPicture(const TBitmap& b, const Picture& p, const std::string& what) {
    ASSERT_EQ(b.Width(), p.width) << what;
    ASSERT_EQ(b.Height(), p.height) << what;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            ASSERT_EQ(b.Pixel(x, y), Expected(p, x, y)) << what << " at " << x << "," << y;
}

struct Kind {
    int depth;
    bool grey;
    const char* name;
};
constexpr Kind kKinds[] = {{1, false, "1-bit"}, {4, false, "4-bit"}, {8, false, "8-bit"}, {8, true, "grey"}, {24, false, "24-bit"}};

TEST(PspRoundTrip, EveryDepthVersionAndPacking) {
    for (const Kind& k : kKinds)
        for (const int major : {3, 5})
            for (const int compression : {0, 1, 2})
                for (const int width : {10, 7}) {
                    Picture p = MakePicture(k.depth, width, 5, k.grey);
                    // MakePicture leaves grey pictures without a palette, so this adds one that
                    // maps each level to itself. The case with no palette is tested in
                    // GreyWithoutPaletteGetsARampOfItsDepth.
                    if (k.grey) {
                        for (int i = 0; i < 256; ++i)
                            p.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)});
                    }
                    const std::string what = std::string(k.name) + " v" + std::to_string(major) + " packing " +
                                             std::to_string(compression) + " width " + std::to_string(width);
                    const TBitmap b = Load(WritePsp(FileOf(p, major, compression)));
                    EXPECT_EQ(b.PixelFormat(), FormatFor(k.depth)) << what;
                    ExpectPicture(b, p, what);
                }
}

TEST(Psp, FirstRasterLayerIsThePicture) {
    const Picture p = MakePicture(24, 6, 4);
    const Picture other = MakePicture(24, 6, 4);
    PspLayerLayout vector;
    vector.type = 3;
    vector.name = "Vector";
    PspLayerLayout adjustment;
    adjustment.type = 4;
    PspLayerLayout second = Raster(other, 5);
    // Both pictures come from the same formulas and are identical, so the second layer is
    // overwritten; otherwise reading the wrong layer would still pass. The data keeps its length,
    // so the layer stays well formed.
    for (auto& c : second.channels) std::fill(c.data.begin(), c.data.end(), 0x11);

    PspFileLayout s = FileOf(p, 5, 2);
    s.layers = {vector, adjustment, Raster(p, 5), second};
    s.extraBlockFirst = true;
    ExpectPicture(Load(WritePsp(s)), p, "vector and adjustment first");

    // Version 3: a layer of type other than 0 is passed over.
    PspFileLayout v3 = FileOf(p, 3, 1);
    PspLayerLayout floating = Raster(other, 3);
    // Type 1 is the raster type in version 5, so a reader that applied that rule to version 3
    // would pick this layer and fail.
    floating.type = 1;
    for (auto& c : floating.channels) std::fill(c.data.begin(), c.data.end(), 0x22);
    v3.layers = {floating, Raster(p, 3)};
    ExpectPicture(Load(WritePsp(v3)), p, "version 3");
}

TEST(Psp, PaletteBlockAfterTheLayers) {
    const Picture p = MakePicture(8, 9, 3);
    PspFileLayout s = FileOf(p, 5, 0);
    // The pixels are indices whose colours appear only later in the file, so the reader cannot
    // settle the palette when it meets the layers.
    s.paletteAfterLayers = true;
    ExpectPicture(Load(WritePsp(s)), p, "palette last");
}

TEST(Psp, GreyWithoutPaletteGetsARampOfItsDepth) {
    for (const int depth : {1, 4, 8}) {
        const Picture p = MakePicture(depth, 8, 2, true);
        const TBitmap b = Load(WritePsp(FileOf(p, 5, 1)));
        // The palette has 2, 16 or 256 entries, not a fixed 256.
        EXPECT_EQ(b.Palette().size(), std::size_t{1} << depth);
        ExpectPicture(b, p, "grey " + std::to_string(depth));
    }
}

TEST(Psp, IndexedWithoutPaletteGetsTheStandardPaletteEveryTime) {
    Picture p = MakePicture(8, 5, 2);
    // With no palette and the grey flag off, the file says nothing about its colours.
    p.palette.clear();
    const auto file = WritePsp(FileOf(p, 5, 0));
    TPSPGraphic g;
    // The same object loads the file twice, so that anything left over from the first load would
    // show in the second.
    for (int pass = 0; pass < 2; ++pass) {
        TMemoryStream in(file);
        g.LoadFromStream(in);
        EXPECT_EQ(g.Palette(), DefaultPalette(8)) << pass;
    }
}

TEST(Psp, TransparencyChannelMakesA32BitPictureWithoutAlpha) {
    const Picture p = MakePicture(24, 5, 3);
    PspFileLayout s = FileOf(p, 5, 1);
    PspChannelLayout mask;
    mask.bitmapType = 1;
    // One byte for each of the 5 x 3 pixels. The value is not 0, so a reader that copied the mask
    // into the fourth byte of a pixel would fail the check for 0 below.
    mask.data.assign(15, 0x80);
    s.layers[0].channels.push_back(mask);
    const TBitmap b = Load(WritePsp(s));
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf32bit);
    ExpectPicture(b, p, "with mask");
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(b.ScanLineRead(y)[4 * x + 3], 0);

    // An indexed layer's mask comes after its index channel and is not the picture.
    const Picture q = MakePicture(8, 5, 3);
    PspFileLayout t = FileOf(q, 5, 0);
    t.layers[0].channels.push_back(mask);
    ExpectPicture(Load(WritePsp(t)), q, "indexed with mask");
}

TEST(Psp, ChannelRowLengths) {
    // 1 bit, width 10: rows of 2 bytes; 4 bits: width / 2 + 1 bytes.
    EXPECT_EQ(PspRowBytes(1, 10), 2u);
    // Six 4-bit pixels need only 3 bytes, yet the row takes 6 / 2 + 1 = 4. A reader that stepped
    // by 3 would start the second row one byte too early. For width 7 the same formula gives
    // exactly the 4 bytes needed.
    EXPECT_EQ(PspRowBytes(4, 6), 4u);
    EXPECT_EQ(PspRowBytes(4, 7), 4u);
    // A 4-bit picture of even width: its channel holds rows of 4 bytes.
    Picture p = MakePicture(4, 6, 2);
    PspFileLayout s = FileOf(p, 5, 0);
    auto& data = s.layers[0].channels[0].data;
    ASSERT_EQ(data.size(), 8u);
    const TBitmap b = Load(WritePsp(s));
    ExpectPicture(b, p, "4-bit even width");
}

TEST(Psp, Resolution) {
    const Picture p = MakePicture(24, 2, 2);
    PspFileLayout s = FileOf(p, 5, 0);
    s.resolution = 100.0;
    // Unit 2 counts pixels per centimetre, so 100 becomes 100 * 2.54 = 254 dots per inch.
    s.resolutionUnit = 2;
    TPSPGraphic g;
    TMemoryStream in(WritePsp(s));
    g.LoadFromStream(in);
    EXPECT_FLOAT_EQ(g.Props.DpiX, 254.0f);
    EXPECT_FLOAT_EQ(g.Props.DpiY, 254.0f);
    EXPECT_EQ(g.Props.FormatVersion, 5u);
    EXPECT_EQ(g.Props.Packing, PackNone);
}

TEST(Psp, SignatureTest) {
    auto file = WritePsp(FileOf(MakePicture(8, 3, 3), 5, 0));
    TMemoryStream a(file);
    EXPECT_TRUE(TPSPGraphic::AcceptsStream(a));
    // The test of the signature has to put the stream back, so that a load or another reader's
    // test can start from the same place.
    EXPECT_EQ(a.Position(), 0);
    // Turns the signature text into capitals: the comparison is expected to ignore case, both in
    // AcceptsStream and in a full load.
    for (std::size_t i = 0; i < 25; ++i)
        if (file[i] >= 'a' && file[i] <= 'z') file[i] = static_cast<std::uint8_t>(file[i] - 32);
    TMemoryStream b(file);
    EXPECT_TRUE(TPSPGraphic::AcceptsStream(b));
    EXPECT_EQ(LoadError(file), "");
    // The signature is still in capitals, which was accepted just above, so the refusals that
    // follow come from the version alone.
    file[32] = 2;  // major version 2
    TMemoryStream c(file);
    EXPECT_FALSE(TPSPGraphic::AcceptsStream(c));
    EXPECT_EQ(LoadError(file), kInvalid);
}

TEST(Psp, Refusals) {
    const Picture p = MakePicture(24, 4, 3);
    // The changes are plain function pointers, so the lambdas cannot capture anything. The
    // messages are references to the constants at the top, which outlive the table.
    struct Case {
        const char* what;
        void (*change)(PspFileLayout&);
        const std::string& message;
    } cases[] = {
        {"no layer bank", [](PspFileLayout& s) { s.writeLayerBank = false; }, kInvalid},
        {"only a vector layer",
         [](PspFileLayout& s) {
             s.layers[0].type = 3;
             s.layers[0].channels.clear();
         },
         kInvalid},
        {"empty layer bank", [](PspFileLayout& s) { s.layers.clear(); }, kInvalid},
        {"JPEG channels", [](PspFileLayout& s) { s.compression = 3; }, kJpeg},
        {"unknown packing", [](PspFileLayout& s) { s.compression = 7; }, kJpeg},
        {"16 bits", [](PspFileLayout& s) { s.depth = 16; }, kColorFormat},
        {"2 bits", [](PspFileLayout& s) { s.depth = 2; }, kColorFormat},
        {"32 bits", [](PspFileLayout& s) { s.depth = 32; }, kDepth},
        {"width 0", [](PspFileLayout& s) { s.width = 0; }, kInvalid},
        {"negative height", [](PspFileLayout& s) { s.height = -3; }, kInvalid},
    };
    for (const auto& c : cases) {
        // Each case starts again from a valid file, so one change alone accounts for the refusal.
        PspFileLayout s = FileOf(p, 5, 0);
        c.change(s);
        EXPECT_EQ(LoadError(WritePsp(s)), c.message) << c.what;
    }
    PspFileLayout huge = FileOf(p, 5, 0);
    // The product is 40,000,000,000 pixels, more than 32 bits can hold, so a size check done in 32
    // bits could wrap. The layer data is still that of the 4 x 3 picture.
    huge.width = huge.height = 200000;
    EXPECT_NE(LoadError(WritePsp(huge)).find("larger than the limit"), std::string::npos);

    // Not a PSP file at all.
    EXPECT_EQ(LoadError(std::vector<std::uint8_t>(64, 'x')), kInvalid);
}

// Offset of the first channel information (compressed length) of a
// version-5 file with one layer: found by its uncompressed length.
std::size_t FindChannelInfo(const std::vector<std::uint8_t>& f, std::uint32_t packed, std::uint32_t unpacked) {
    // Tries every byte offset, since the fields need not be aligned, and returns the first match.
    // The bound keeps the eight bytes read inside the file, and a file shorter than that is not
    // read at all.
    for (std::size_t i = 0; i + 8 <= f.size(); ++i) {
        auto u32 = [&](std::size_t o) {
            return std::uint32_t{f[o]} | (std::uint32_t{f[o + 1]} << 8) | (std::uint32_t{f[o + 2]} << 16) | (std::uint32_t{f[o + 3]} << 24);
        };
        if (u32(i) == packed && u32(i + 4) == unpacked) return i;
    }
    // Offset 0 can stand for "not found" because the file begins with its signature.
    return 0;
}

// Overwrites four bytes, lowest first, without changing the length of the file. The caller must
// make sure that at + 3 is inside it.
void Set32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST(Psp, LengthsThatLie) {
    const Picture p = MakePicture(8, 6, 4);
    const auto good = WritePsp(FileOf(p, 5, 0));
    // Uncompressed 8-bit data for 6 x 4 pixels is 24 bytes, so both lengths are 24.
    const std::size_t info = FindChannelInfo(good, 24, 24);
    ASSERT_NE(info, 0u);

    // A compressed length beyond its channel block.
    auto f = good;
    // One byte more than the channel holds, the smallest lie possible. The value in the next case
    // is close to the 32-bit limit, where adding an offset could wrap around and slip past a
    // comparison.
    Set32(f, info, 25);
    EXPECT_EQ(LoadError(f), kInvalid);
    f = good;
    Set32(f, info, 0xFFFFFFF0u);
    EXPECT_EQ(LoadError(f), kInvalid);

    // An uncompressed length beyond the plane: the plane takes what fits.
    f = good;
    Set32(f, info + 4, 0xFFFFFFF0u);
    ExpectPicture(Load(f), p, "uncompressed length too large");
    // Shorter than the plane: the rest of the rows stays 0.
    f = good;
    // Six bytes are exactly the first row. The original index at 0, 3 is (18 * 7 + 3) % 256 = 129,
    // so finding the colour of index 0 there shows that the row was not filled.
    Set32(f, info + 4, 6);
    const TBitmap b = Load(f);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(b.Pixel(x, 0), Expected(p, x, 0));
    const TPaletteEntry& e = p.palette[0];
    EXPECT_EQ(b.Pixel(0, 3), RGBColor(e.r, e.g, e.b));

    // Run-length data that would write past the plane.
    PspFileLayout s = FileOf(p, 5, 1);
    s.layers[0].channels[0].data.assign(200, 0x03);  // more rows than the picture has
    const TBitmap r = Load(WritePsp(s));
    // The last pixel of the plane: the 24 bytes that fit must all arrive, and the other 176 must
    // be dropped without an error.
    EXPECT_EQ(r.Pixel(5, 3), RGBColor(p.palette[3].r, p.palette[3].g, p.palette[3].b));

    // A layer bank that says it is longer than the file.
    f = good;
    f.resize(f.size() - 3);
    EXPECT_EQ(LoadError(f), kReadError);
}

TEST(Psp, EveryCutOfAFileFailsCleanly) {
    for (const int major : {3, 5}) {
        const auto file = WritePsp(FileOf(MakePicture(24, 5, 3), major, 2));
        // Tries every proper prefix, from the empty file to one byte short. Only the presence of a
        // message is checked, as its text depends on where the cut falls. The picture is small
        // because the work grows with the square of the file size.
        for (std::size_t n = 0; n < file.size(); ++n) {
            const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(LoadError(cut), "") << major << " " << n;
        }
    }
}

// Writes samples for the GIMP comparison (tests/gimp_psp_check.sh): each
// file and the picture this reader makes of it, as a binary PPM, into
// VELMARO_PSP_SAMPLES when it is set (a scratch folder otherwise, so the
// run still checks that every sample reads back at its size).
TEST(PspSamples, Write) {
    const char* dir = std::getenv("VELMARO_PSP_SAMPLES");
    const test::TempDir scratch;
    // An unset variable and an empty one both select the scratch folder.
    const std::filesystem::path out = dir && *dir ? std::filesystem::path(dir) : scratch.path();
    std::filesystem::create_directories(out);
    for (const Kind& k : kKinds)
        for (const int major : {3, 5})
            for (const int compression : {0, 1, 2})
                for (const int width : {10, 7}) {
                    const Picture p = MakePicture(k.depth, width, 5, k.grey);
                    // Gives names such as 4-bit-v5-c2-w7, which the .psp file and its .ppm share.
                    const std::string name = std::string(k.name) + "-v" + std::to_string(major) + "-c" +
                                             std::to_string(compression) + "-w" + std::to_string(width);
                    const auto file = WritePsp(FileOf(p, major, compression));
                    test::WriteFileBytes(out / (name + ".psp"), file);
                    const TBitmap b = Load(file);
                    EXPECT_EQ(b.Width(), width) << name;
                    EXPECT_EQ(b.Height(), 5) << name;
                    // A binary PPM is this text header followed by three bytes per pixel, top row
                    // first and without row padding, so a 10 x 5 picture adds 150 bytes.
                    std::string ppm = "P6\n" + std::to_string(b.Width()) + " " + std::to_string(b.Height()) + "\n255\n";
                    for (int y = 0; y < b.Height(); ++y)
                        for (int x = 0; x < b.Width(); ++x) {
                            const TColor c = b.Pixel(x, y);
                            ppm += static_cast<char>(GetRValue(c));
                            ppm += static_cast<char>(GetGValue(c));
                            ppm += static_cast<char>(GetBValue(c));
                        }
                    // Copied by iterators, so zero bytes among the pixels do not end the data
                    // early.
                    test::WriteFileBytes(out / (name + ".ppm"), std::vector<std::uint8_t>(ppm.begin(), ppm.end()));
                }
}

}  // namespace

namespace {

// The picture format registry makes both readers and their signature tests.
TEST(PspRegistry, PhotoshopAndPaintShopProReadersAreRegistered) {
    // Called ahead of the lookups for its effect, as the result is not used.
    FileFormatList();
    const auto psd = PictureFormats().Find("PDD");
    const auto psp = PictureFormats().Find("psp");
    // ASSERT rather than EXPECT, because both entries are dereferenced next.
    ASSERT_TRUE(psd && psp);
    EXPECT_EQ(psd->Description, "Photoshop images");
    EXPECT_EQ(psp->Description, "Paintshop Pro images");
    ASSERT_TRUE(psd->Class->Create && psp->Class->Create);
    // The object made by Create lives until the end of the full expression, so the cast still sees
    // it.
    EXPECT_NE(dynamic_cast<TPSDGraphic*>(psd->Class->Create().get()), nullptr);
    EXPECT_NE(dynamic_cast<TPSPGraphic*>(psp->Class->Create().get()), nullptr);
    TMemoryStream file(WritePsp(FileOf(MakePicture(8, 2, 2), 5, 0)));
    EXPECT_TRUE(psp->Class->AcceptsStream(file));
    // Uses the stream just examined by the other test, and so also relies on that one having put
    // the position back.
    EXPECT_FALSE(psd->Class->AcceptsStream(file));
}

}  // namespace
