// The PNG reader: hand-built files for the edge cases of the format, then
// every file of PngSuite against libpng's raw samples taken through the
// reader's documented conversions, and a few Pillow files with odd chunk
// orders.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/png_reader.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/test_support.h"

#if defined(VELMARO_HAVE_LIBPNG)
#include <png.h>
#endif

namespace fs = std::filesystem;
using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---- Building files

Bytes Chunk(const std::string& type, const Bytes& data, bool badCrc = false) {
    return velmaro::test::PngChunk(type, data, badCrc);
}

Bytes Deflate(const Bytes& raw) { return velmaro::test::ZlibCompress(raw); }

// PNG stores its integers high byte first, so the parts are pushed from the top down: 200 becomes
// {0, 200}.
Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// The four-byte form of the same order, for sizes and gAMA values: 45455 is 0xB18F and becomes {0,
// 0, 0xB1, 0x8F}.
Bytes U32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Lays out the 13 data bytes of an IHDR: width, height, depth, colour type, compression, filter
// method, interlace. The parameters put interlace before compression because tests vary it more,
// but the file wants compression first. Nothing is checked here, which lets the refusal tests ask
// for width 0, a depth of 3 or colour type 5.
Bytes Ihdr(std::uint32_t w, std::uint32_t h, int depth, int colorType, int interlace = 0, int compression = 0) {
    Bytes d = U32(w);
    const Bytes hb = U32(h);
    d.insert(d.end(), hb.begin(), hb.end());
    d.push_back(static_cast<std::uint8_t>(depth));
    d.push_back(static_cast<std::uint8_t>(colorType));
    d.push_back(static_cast<std::uint8_t>(compression));
    // The filter method, fixed at 0, the one value the PNG standard defines. The filter type of a
    // row is a separate byte at the front of that row's data.
    d.push_back(0);
    d.push_back(static_cast<std::uint8_t>(interlace));
    return Chunk("IHDR", d);
}

Bytes Png(std::initializer_list<Bytes> chunks) { return velmaro::test::PngFile(chunks); }

const Bytes kIend = Chunk("IEND", {});

// Raw image data of `rows`, each prefixed with filter type 0.
Bytes Unfiltered(const std::vector<Bytes>& rows) {
    // Two rows of four samples become ten bytes: 0, 10, 20, 30, 40, 0, 50, 60, 70, 80. Tests that
    // cut this buffer at a given byte count on the filter byte opening each row.
    Bytes raw;
    for (const Bytes& r : rows) {
        raw.push_back(0);
        raw.insert(raw.end(), r.begin(), r.end());
    }
    return raw;
}

// A 4 x 2 grey 8-bit picture with values 10, 20, ... 80.
const std::vector<Bytes> kGreyRows = {{10, 20, 30, 40}, {50, 60, 70, 80}};
// One complete zlib stream in one IDAT chunk. It fits a 4 x 2 picture of 8-bit grey; where a test
// pairs it with another IHDR, the data are not meant to be decoded to the end.
Bytes GreyIdat() { return Chunk("IDAT", Deflate(Unfiltered(kGreyRows))); }

// The result of one load attempt. After a refusal `png` is null, so a test has to assert it before
// looking at the picture, and `error` then says why the load failed. Warnings are collected in
// both outcomes.
struct Loaded {
    std::unique_ptr<TPNGGraphic> png;  // set when the load succeeded
    std::string error;
    std::vector<std::string> warnings;
};

Loaded Load(const Bytes& file) {
    Loaded r;
    r.png = std::make_unique<TPNGGraphic>();
    // The sink has to exist before the load starts and lasts until the function returns, so
    // warnings given while reading land in this result. It captures `r` by reference and must not
    // outlive it.
    ScopedWarningSink sink([&](const std::string& w) { r.warnings.push_back(w); });
    try {
        // The stream dies at the end of this block, before the caller sees the picture. Whatever a
        // test reads afterwards has to be held by the graphic itself.
        TMemoryStream in(file);
        r.png->LoadFromStream(in);
    } catch (const Exception& e) {
        r.error = e.what();
        // Dropping the graphic keeps a half-read picture from being examined as if it had loaded.
        // Exceptions of other types are not caught and fail the test in GoogleTest.
        r.png.reset();
    }
    return r;
}

Loaded LoadFile(const fs::path& p) { return Load(velmaro::test::ReadFileBytes(p)); }

// Lists the pixels row by row with a space after each number, the last one included, so expected
// strings end in a space. Only the red part is read, which is enough for grey pictures but would
// not notice a colour cast.
std::string Grey8Text(const TBitmap& b) {
    std::string s;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) s += std::to_string(GetRValue(b.Pixel(x, y))) + " ";
    return s;
}

}  // namespace

// ---- Refusals

TEST(PngReader, RefusedFilesCarryTheirTexts) {
    struct Case {
        const char* name;
        Bytes file;
        const char* text;
    };
    const Bytes zlibGrey = Deflate(Unfiltered(kGreyRows));
    Bytes trailing = zlibGrey;
    // One byte after the zlib checksum but still inside the same IDAT chunk. The same surplus in a
    // chunk of its own is accepted once the picture is complete; see ChunkRoundsAndLetterCase.
    trailing.push_back(0);
    Bytes raw = Unfiltered(kGreyRows);
    // A row takes five bytes, the filter type and four samples. Seven bytes are therefore row 0
    // plus the filter byte and first sample of row 1, compressed as a stream that ends properly.
    const Bytes endsInRow = Deflate(Bytes(raw.begin(), raw.begin() + 7));  // a whole stream ending in row 1
    const Bytes oneRow = Deflate(Bytes(raw.begin(), raw.begin() + 5));     // a whole stream of row 0
    Bytes badDeflate = zlibGrey;
    // Bytes 0 and 1 are the zlib header, so byte 2 opens the deflate data. With its low three bits
    // set it announces a last block of type 3, which deflate reserves.
    badDeflate[2] = 0xFF;  // an invalid block type
    // The same fields as Ihdr(4, 2, 8, 0) without the closing interlace byte. Chunk computes the
    // length and CRC from these 12 bytes, so the size is what is wrong here, not the checksum.
    Bytes shortIhdr = Chunk("IHDR", Bytes{0, 0, 0, 4, 0, 0, 0, 2, 8, 0, 0, 0});
    Bytes runsPastEnd = Png({Ihdr(4, 2, 8, 0), GreyIdat(), kIend});
    // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, CRC 4. The
    // IDAT length thus starts at byte 33 and its low byte is byte 36; setting it to 0xF0 claims at
    // least 240 bytes of data.
    runsPastEnd[8 + 25 + 3] = 0xF0;  // the IDAT length now exceeds the file
    // The expected texts also fix which check comes first. The picture of 100000 x 100000 is 10000
    // megapixels with ten bytes of samples behind it, yet the size is what gets reported. The cut
    // file keeps 50 bytes: the IDAT data begin at byte 41, so nine of them remain.
    const Case cases[] = {
        {"no signature", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Cannot load image. Invalid or unexpected PNG image format."},
        {"first chunk not IHDR", Png({Chunk("gAMA", U32(45455)), Ihdr(4, 2, 8, 0), GreyIdat(), kIend}),
         "Cannot load image. Invalid or unexpected PNG image format."},
        {"width 0", Png({Ihdr(0, 2, 8, 0), GreyIdat(), kIend}),
         "Cannot load image. Invalid or unexpected PNG image format."},
        {"IHDR of 12 bytes", Png({shortIhdr, GreyIdat(), kIend}),
         "Cannot load image. Invalid or unexpected PNG image format."},
        {"compression method 1", Png({Ihdr(4, 2, 8, 0, 0, 1), GreyIdat(), kIend}),
         "Cannot load image. The compression scheme is not supported for PNG files."},
        {"CRC of a read chunk", Png({Ihdr(4, 2, 8, 0), Chunk("gAMA", U32(45455), true), GreyIdat(), kIend}),
         "Cannot load image. CRC error found in PNG file."},
        {"CRC of IDAT", Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", zlibGrey, true), kIend}),
         "Cannot load image. CRC error found in PNG file."},
        {"PLTE of 4 bytes", Png({Ihdr(4, 2, 8, 3), Chunk("PLTE", {1, 2, 3, 4}), GreyIdat(), kIend}),
         "Cannot load image. Palette in PNG file is invalid."},
        {"colour type 5", Png({Ihdr(4, 2, 8, 5), GreyIdat(), kIend}), "Invalid color format in PNG file."},
        {"RGB of 4 bits", Png({Ihdr(4, 2, 4, 2), GreyIdat(), kIend}), "Invalid color format in PNG file."},
        {"grey of 3 bits", Png({Ihdr(4, 2, 3, 0), GreyIdat(), kIend}), "Invalid color format in PNG file."},
        {"unknown critical chunk", Png({Ihdr(4, 2, 8, 0), Chunk("ABCD", {}), GreyIdat(), kIend}),
         "Cannot load PNG image. Unexpected but critical chunk detected."},
        {"critical by its stored first letter", Png({Ihdr(4, 2, 8, 0), Chunk("Abcd", {}), GreyIdat(), kIend}),
         "Cannot load PNG image. Unexpected but critical chunk detected."},
        {"PLTE directly after the IDAT run",
         Png({Ihdr(4, 2, 8, 0), GreyIdat(), Chunk("PLTE", {1, 2, 3}), kIend}),
         "Cannot load PNG image. Unexpected but critical chunk detected."},
        {"a second IHDR", Png({Ihdr(4, 2, 8, 0), Ihdr(4, 2, 8, 0), GreyIdat(), kIend}),
         "Cannot load PNG image. Unexpected but critical chunk detected."},
        {"corrupt deflate data", Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", badDeflate), kIend}),
         "Cannot load image. Compression error found in PNG file."},
        {"stream ends inside a row", Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", endsInRow), kIend}),
         "Cannot load image. Extra compressed data found in PNG file."},
        {"stream ends at a row end, the IDAT run goes on",
         Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", oneRow), Chunk("IDAT", {1, 2}), kIend}),
         "Cannot load image. Extra compressed data found in PNG file."},
        {"bytes after the stream in its chunk", Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", trailing), kIend}),
         "Cannot load image. Extra compressed data found in PNG file."},
        {"chunk length past the end of the file", runsPastEnd, "Stream read error"},
        {"file cut inside IDAT", Bytes(runsPastEnd.begin(), runsPastEnd.begin() + 50), "Stream read error"},
        {"no IEND", Png({Ihdr(4, 2, 8, 0), GreyIdat()}), "Stream read error"},
        {"above the pixel limit", Png({Ihdr(100000, 100000, 8, 0), GreyIdat(), kIend}),
         "PNG picture of 100000 x 100000 pixels is larger than the limit of 1000 megapixels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = Load(c.file);
        // `error` stays empty after a successful load, so a file that is accepted by mistake fails
        // this comparison too.
        EXPECT_EQ(r.error, c.text);
    }
}

TEST(PngReader, AcceptsStreamWantsTheSignatureAndRestoresThePosition) {
    const Bytes good = Png({Ihdr(4, 2, 8, 0), GreyIdat(), kIend});
    TMemoryStream in(good);
    EXPECT_TRUE(TPNGGraphic::AcceptsStream(in));
    EXPECT_EQ(in.Position(), 0);
    // Eight bytes are the whole signature with no chunk after it. The signature alone is not
    // enough to be accepted, although its bytes are right.
    TMemoryStream onlySignature(Bytes(good.begin(), good.begin() + 8));
    EXPECT_FALSE(TPNGGraphic::AcceptsStream(onlySignature));
    Bytes wrong = good;
    wrong[1] = 'Q';
    TMemoryStream bad(wrong);
    EXPECT_FALSE(TPNGGraphic::AcceptsStream(bad));
}

// The IHDR describes interlaced 16-bit RGBA while the IDAT holds 8-bit grey samples.
// ReadProperties still succeeds, so it must take its answers from the chunks ahead of the image
// data. The tEXt chunk stands before gAMA to make the search step over a chunk it has no use for.
TEST(PngReader, PropertiesComeFromIhdrAndGama) {
    const Bytes file = Png({Ihdr(4, 2, 16, 6, 1), Chunk("tEXt", {'a', 0, 'b'}), Chunk("gAMA", U32(100000)),
                            GreyIdat(), kIend});
    TPNGGraphic png;
    TMemoryStream in(file);
    ASSERT_TRUE(png.ReadProperties(in, 0));
    EXPECT_EQ(png.Props.PixelWidth, 4);
    EXPECT_EQ(png.Props.PixelHeight, 2);
    EXPECT_EQ(png.Props.Scheme, SchemeRGBA);
    EXPECT_EQ(png.Props.SampleBits, 16);
    EXPECT_EQ(png.Props.SampleCount, 4);
    // Four samples of 16 bits each.
    EXPECT_EQ(png.Props.PixelBits, 64);
    EXPECT_EQ(png.Props.Packing, PackDeflate);
    EXPECT_TRUE(png.Props.IsInterlaced);
    EXPECT_TRUE(png.Props.AlphaPresent);
    EXPECT_TRUE(png.Props.FlagSet & FlagBigEndian);
    EXPECT_FLOAT_EQ(png.Props.Gamma, 1.0f);
    // The same object is read into again. A file without gAMA reports 1.0, and the scheme has to
    // change from RGBA to grey with the new IHDR.
    TMemoryStream noGamma(Png({Ihdr(4, 2, 8, 0), GreyIdat(), kIend}));
    ASSERT_TRUE(png.ReadProperties(noGamma, 0));
    EXPECT_FLOAT_EQ(png.Props.Gamma, 1.0f);
    EXPECT_EQ(png.Props.Scheme, SchemeGrey);
    // gAMA stores the gamma times 100000, so 50000 reads as 0.5.
    TMemoryStream halfGamma(Png({Ihdr(4, 2, 8, 0), Chunk("gAMA", U32(50000)), GreyIdat(), kIend}));
    ASSERT_TRUE(png.ReadProperties(halfGamma, 0));
    EXPECT_FLOAT_EQ(png.Props.Gamma, 0.5f);
}

// ---- Chunk order and case

TEST(PngReader, ChunkRoundsAndLetterCase) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Bytes zlib = Deflate(Unfiltered(kGreyRows));
    // The cut falls three bytes into the deflate data, past the two-byte zlib header. Neither half
    // can be inflated alone, so the reader has to treat consecutive IDAT chunks as one stream, and
    // the empty chunk between them must not end it.
    const Bytes half1(zlib.begin(), zlib.begin() + 5), half2(zlib.begin() + 5, zlib.end());
    // Several cases are neighbours of refused ones. PLTE directly after the IDAT run is an error,
    // but with tIME between them it is read. Surplus bytes are an error inside the stream's own
    // chunk, but not in a later one when the picture is complete. The last case ends with a valid
    // stream of a black picture, so decoding that later run would turn the expected values into
    // zeros.
    const Case cases[] = {
        {"lower-case idat", Png({Ihdr(4, 2, 8, 0), Chunk("idat", zlib), kIend})},
        {"lower-case iend after the run", Png({Ihdr(4, 2, 8, 0), GreyIdat(), Chunk("iend", {})})},
        {"ancillary chunk with a bad CRC", Png({Ihdr(4, 2, 8, 0), Chunk("tEXt", {'k', 0, 'v'}, true), GreyIdat(),
                                                Chunk("zzzz", {1}, true), kIend})},
        {"ancillary chunk after the run, then PLTE read normally",
         Png({Ihdr(4, 2, 8, 0), GreyIdat(), Chunk("tIME", Bytes(7, 0)), Chunk("PLTE", {1, 2, 3}), kIend})},
        {"IDAT split over three chunks, one empty",
         Png({Ihdr(4, 2, 8, 0), Chunk("IDAT", half1), Chunk("IDAT", {}), Chunk("IDAT", half2), kIend})},
        {"IDAT data beyond the picture in a later chunk",
         Png({Ihdr(4, 2, 8, 0), GreyIdat(), Chunk("IDAT", {1, 2, 3}), kIend})},
        {"interlace method 2 is read as no interlace", Png({Ihdr(4, 2, 8, 0, 2), GreyIdat(), kIend})},
        {"later IDAT runs, after other chunks, are passed over",
         Png({Ihdr(4, 2, 8, 0), GreyIdat(), Chunk("tEXt", {'k', 0}), Chunk("IDAT", {1, 2, 3}), Chunk("tEXt", {'k', 0}),
              Chunk("IDAT", Deflate(Unfiltered({{0, 0, 0, 0}, {0, 0, 0, 0}}))), kIend})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = Load(c.file);
        ASSERT_TRUE(r.png) << r.error;
        EXPECT_EQ(r.png->PixelFormat(), TPixelFormat::pf8bit);
        // The same eight values are expected from every case, because each file carries the same
        // picture and differs only in its chunks. An odd chunk that disturbed the data would show
        // here.
        EXPECT_EQ(Grey8Text(*r.png), "10 20 30 40 50 60 70 80 ");
        EXPECT_TRUE(r.warnings.empty());
    }
}

// A file without image data is not refused: the load succeeds and leaves an empty bitmap. Code
// that uses a loaded picture has to allow for that.
TEST(PngReader, WithoutIdatTheBitmapIsEmpty) {
    const Loaded r = Load(Png({Ihdr(4, 2, 8, 0), Chunk("tEXt", {'a', 0}), kIend}));
    ASSERT_TRUE(r.png) << r.error;
    EXPECT_TRUE(r.png->Empty());
}

TEST(PngReader, DataEndingEarlyKeepTheDecodedRowsAndWarn) {
    // Eight rows; the stream is cut (not ended) after about the first four.
    std::vector<Bytes> rows;
    // Row y is filled with y * 30, from 0 to 210, so the values fit a byte and a row that lands in
    // the wrong place has the wrong colour.
    for (int y = 0; y < 8; ++y) rows.push_back(Bytes(64, static_cast<std::uint8_t>(y * 30)));
    Bytes raw = Unfiltered(rows);
    z_stream z{};
    deflateInit(&z, 0);  // stored blocks: the cut falls at a known row
    // Stored blocks make the output slightly longer than the input. The 64 spare bytes take the
    // zlib header, the block headers and the flush marker, so a single deflate call is enough.
    Bytes out(raw.size() + 64);
    z.next_in = raw.data();
    // A row is 64 samples and a filter byte, so 65 * 4 = 260 bytes are exactly rows 0 to 3.
    z.avail_in = static_cast<uInt>(65 * 4);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The sync flush pushes out what was fed in but writes neither a final block nor the checksum.
    // The reader therefore runs out of input in an open stream. With Z_FINISH the stream would end
    // properly, which is the different situation of the "extra compressed data" refusals.
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    const Loaded r = Load(Png({Ihdr(64, 8, 8, 0), Chunk("IDAT", out), kIend}));
    ASSERT_TRUE(r.png) << r.error;
    EXPECT_TRUE(r.png->DataEndedEarly());
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], gesPNGDataEndEarly);
    // Only the four rows that were compressed are compared; row 3, for example, is 90. The last
    // column is used because it is the last pixel of its row to be decoded.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(r.png->Pixel(63, y), RGBColor(y * 30, y * 30, y * 30)) << y;
}

// ---- Conversions

TEST(PngReader, DocumentedConversions) {
    struct Case {
        const char* name;
        Bytes file;
        std::function<void(const TPNGGraphic&)> check;
    };
    // Gamma values turn into table entries through the exponent 1 / (gamma * 2.2). Gamma 1.0 gives
    // 0.4545 and lifts 128 to 186, while 0.45455 gives nearly 1 and changes nothing. The bKGD case
    // has no gAMA, so only the reduction to 8 bits applies: 0x8000 is 32768 * 255 / 65535 = 127.5,
    // cut to 127.
    const Case cases[] = {
        {"16-bit RGB truncates to 24 bits",
         Png({Ihdr(1, 1, 16, 2), Chunk("IDAT", Deflate({0, 0xFF, 0xFE, 0x7F, 0xFF, 0x01, 0x01})), kIend}),
         [](const TPNGGraphic& p) {
             // The other two samples follow the same division: 0x7FFF is 32767 * 255 / 65535 =
             // 127.498 and is cut to 127, and 0x0101 gives exactly 1.
             EXPECT_EQ(p.PixelFormat(), TPixelFormat::pf24bit);
             // 65534 x 255 / 65535 = 254 (stripping the low byte would give 255).
             EXPECT_EQ(p.Pixel(0, 0), RGBColor(254, 127, 1));
         }},
        {"grey + alpha drops the alpha",
         Png({Ihdr(2, 1, 8, 4), Chunk("IDAT", Deflate({0, 90, 0, 200, 255})), kIend}),
         [](const TPNGGraphic& p) {
             EXPECT_EQ(p.PixelFormat(), TPixelFormat::pf8bit);
             // This pixel is stored with alpha 0. Its grey still comes out as 90, so the alpha is
             // left out rather than multiplied in.
             EXPECT_EQ(p.Pixel(0, 0), RGBColor(90, 90, 90));
             EXPECT_EQ(p.Pixel(1, 0), RGBColor(200, 200, 200));
         }},
        {"RGB + alpha keeps the alpha in the fourth byte",
         Png({Ihdr(1, 1, 8, 6), Chunk("IDAT", Deflate({0, 1, 2, 3, 77})), kIend}),
         [](const TPNGGraphic& p) {
             EXPECT_EQ(p.PixelFormat(), TPixelFormat::pf32bit);
             const std::uint8_t* px = p.ScanLineRead(0);
             // The file stores 1, 2, 3 as red, green, blue; the bitmap row holds blue first, so
             // the colour bytes come back reversed and the alpha stays last.
             EXPECT_EQ(px[0], 3);
             EXPECT_EQ(px[1], 2);
             EXPECT_EQ(px[2], 1);
             EXPECT_EQ(px[3], 77);
         }},
        {"2-bit indexed spreads to 4 bits",
         Png({Ihdr(4, 1, 2, 3), Chunk("PLTE", {10, 0, 0, 20, 0, 0, 30, 0, 0, 40, 0, 0}),
              Chunk("IDAT", Deflate({0, 0x1B})), kIend}),  // indices 0 1 2 3
         [](const TPNGGraphic& p) {
             EXPECT_EQ(p.PixelFormat(), TPixelFormat::pf4bit);
             ASSERT_EQ(p.Palette().size(), 16u);
             // Palette entry i takes the colour of file entry i / 5: entries 0 to 4 the first, 5
             // to 9 the second, 10 to 14 the third and 15 the fourth. The spread table thus has a
             // colour at every index, not just at the four in use.
             const std::uint8_t expected[16] = {10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 30, 30, 30, 30, 30, 40};
             for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Palette()[static_cast<std::size_t>(i)].r, expected[i]) << i;
             // 0x1B holds the indices 0, 1, 2, 3. Each is multiplied by 5, giving 0, 5, 10, 15,
             // and packed two to a byte as 0x05 and 0xAF.
             EXPECT_EQ(p.ScanLineRead(0)[0], 0x05);
             EXPECT_EQ(p.ScanLineRead(0)[1], 0xAF);
             EXPECT_EQ(p.Pixel(3, 0), RGBColor(40, 0, 0));
         }},
        {"grey tRNS 200 at depth 8",
         Png({Ihdr(4, 2, 8, 0), Chunk("tRNS", U16(200)), GreyIdat(), kIend}),
         [](const TPNGGraphic& p) {
             EXPECT_TRUE(p.Transparent());
             EXPECT_TRUE(p.TransparentColorFixed());
             EXPECT_EQ(p.TransparentColor(), RGBColor(200, 200, 200));
         }},
        {"grey tRNS at depth 2 is the colour of those pixels",
         Png({Ihdr(4, 1, 2, 0), Chunk("tRNS", U16(3)), Chunk("IDAT", Deflate({0, 0x1B})), kIend}),
         [](const TPNGGraphic& p) {
             EXPECT_EQ(p.PixelFormat(), TPixelFormat::pf4bit);
             EXPECT_EQ(p.Pixel(3, 0), RGBColor(255, 255, 255));
             // The tRNS value 3 is a 2-bit sample. It has to go through the same widening as pixel
             // 3, to index 15 and so to white; used directly as a grey level it would match
             // nothing in the picture.
             EXPECT_EQ(p.TransparentColor(), RGBColor(255, 255, 255));
         }},
        {"RGB tRNS with gamma 1.0 is the colour of those pixels",
         Png({Ihdr(1, 1, 8, 2), Chunk("gAMA", U32(100000)), Chunk("tRNS", Bytes{0, 128, 0, 0, 0, 255}),
              Chunk("IDAT", Deflate({0, 128, 0, 255})), kIend}),
         [](const TPNGGraphic& p) {
             // 128 becomes 186 while 0 and 255 stay where they are. The tRNS colour below must
             // pass through the same gamma table, or it would no longer equal the pixel it stands
             // for.
             EXPECT_EQ(p.Pixel(0, 0), RGBColor(186, 0, 255));
             EXPECT_TRUE(p.Transparent());
             EXPECT_EQ(p.TransparentColor(), RGBColor(186, 0, 255));
         }},
        {"grey tRNS beyond the depth matches no pixel",
         Png({Ihdr(4, 1, 2, 0), Chunk("tRNS", U16(200)), Chunk("IDAT", Deflate({0, 0x1B})), kIend}),
         [](const TPNGGraphic& p) { EXPECT_FALSE(p.Transparent()); }},
        {"indexed tRNS gives no transparent colour",
         Png({Ihdr(1, 1, 8, 3), Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {0}), Chunk("IDAT", Deflate({0, 0})),
              kIend}),
         [](const TPNGGraphic& p) {
             // In an indexed picture tRNS lists an alpha for each palette entry, not one colour to
             // be left out, so neither flag may be set.
             EXPECT_FALSE(p.Transparent());
             EXPECT_FALSE(p.TransparentColorFixed());
         }},
        {"gamma 1.0 brightens grey through the palette",
         Png({Ihdr(1, 1, 8, 0), Chunk("gAMA", U32(100000)), Chunk("IDAT", Deflate({0, 128})), kIend}),
         [](const TPNGGraphic& p) { EXPECT_EQ(p.Pixel(0, 0), RGBColor(186, 186, 186)); }},
        {"gamma 1/2.2 leaves the values",
         Png({Ihdr(1, 1, 8, 2), Chunk("gAMA", U32(45455)), Chunk("IDAT", Deflate({0, 1, 128, 254})), kIend}),
         [](const TPNGGraphic& p) { EXPECT_EQ(p.Pixel(0, 0), RGBColor(1, 128, 254)); }},
        {"bKGD of a true-colour image",
         Png({Ihdr(1, 1, 16, 2), Chunk("bKGD", Bytes{0xFF, 0xFF, 0, 0, 0x80, 0x00}),
              Chunk("IDAT", Deflate(Bytes(7, 0))), kIend}),
         [](const TPNGGraphic& p) { EXPECT_EQ(p.BackgroundColor(), RGBColor(255, 0, 127)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = Load(c.file);
        ASSERT_TRUE(r.png) << r.error;
        c.check(*r.png);
    }
}

// ---- Filters and interlace

namespace {

// Picks whichever of the three neighbours lies closest to a + b - c. The order of the comparisons
// settles ties as the standard requires: for a = 0, b = 3, c = 2 the estimate is 1, a and c are
// both 1 away, and a wins. The arguments are int because the estimate can fall below 0 or rise
// above 255.
std::uint8_t PaethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// The standard's prediction of byte i of `row` (its raw bytes) from its
// left neighbour a, the byte above b and the one above a, c.
int Prediction(int type, const Bytes& row, const Bytes& prior, std::size_t i, std::size_t bpp) {
    // The first bpp bytes of a row have no left neighbour, so a and c count as 0 there. `prior` is
    // read at every position and must be as long as the row; callers pass a row of zeros above the
    // first one.
    const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    switch (type) {
        case 1: return a;
        case 2: return b;
        // The sum is formed in int. For 200 and 100 it is 300 and the half 150; wrapped to a byte
        // first it would be 44 and the half 22.
        case 3: return (a + b) / 2;
        case 4: return PaethPredictor(a, b, c);
        // Type 0 predicts nothing, and so does a type above 4. That second part is the expectation
        // for unknown filter types in the tests below.
        default: return 0;
    }
}

// The encoder's side of a filter: the filtered bytes of `row` under `prior`.
Bytes Filter(int type, const Bytes& row, const Bytes& prior, std::size_t bpp) {
    // The result goes to a buffer of its own because the prediction needs the raw left neighbours;
    // filtering in place would overwrite them. Differences wrap modulo 256: a raw 5 under a
    // prediction of 10 is stored as 251, and adding 10 gives 5 again.
    Bytes out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - Prediction(type, row, prior, i, bpp));
    return out;
}

}  // namespace

TEST(PngReader, FiveFiltersUndoneOnEveryLayout) {
    struct Layout {
        int depth, colorType;
        // `bpp` is the distance to the left neighbour in bytes, one whole pixel but at least 1.
        // Seven pixels of 4 bits are 28 bits, so that row takes 4 bytes with a bpp of 1.
        std::size_t bpp, bytesPerRow;  // for a 7-pixel row
    };
    const Layout layouts[] = {{8, 2, 3, 21}, {16, 2, 6, 42}, {8, 6, 4, 28}, {16, 4, 4, 28}, {1, 0, 1, 1},
                              {4, 3, 1, 4},  {8, 0, 1, 7},   {16, 0, 2, 14}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << "depth " << l.depth << " type " << l.colorType);
        std::vector<Bytes> rows;
        std::uint32_t seed = 7;
        for (int y = 0; y < 6; ++y) {
            Bytes r(l.bytesPerRow);
            // A fixed seed makes a failure repeatable. The top byte of the generator is taken
            // because its low bits repeat after a short period.
            for (auto& v : r) v = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
            rows.push_back(r);
        }
        Bytes raw;
        Bytes prior(l.bytesPerRow, 0);
        for (int y = 0; y < 6; ++y) {
            const int type = y % 5;  // rows 0-4 take each filter, row 5 None again
            raw.push_back(static_cast<std::uint8_t>(type));
            const Bytes f = Filter(type, rows[static_cast<std::size_t>(y)], prior, l.bpp);
            raw.insert(raw.end(), f.begin(), f.end());
            // The next row is predicted from the raw bytes of this one, not from the filtered
            // bytes that went into the file.
            prior = rows[static_cast<std::size_t>(y)];
        }
        Bytes plte;
        // Sixteen entries cover every index that a random 4-bit sample can have, and their reds
        // differ, so a wrong index gives a different colour.
        for (int i = 0; i < 16; ++i) plte.insert(plte.end(), {static_cast<std::uint8_t>(i * 16), 0, 0});
        const Bytes file = l.colorType == 3
                               ? Png({Ihdr(7, 6, l.depth, 3), Chunk("PLTE", plte), Chunk("IDAT", Deflate(raw)), kIend})
                               : Png({Ihdr(7, 6, l.depth, l.colorType), Chunk("IDAT", Deflate(raw)), kIend});
        const Loaded got = Load(file);
        ASSERT_TRUE(got.png) << got.error;
        // The unfiltered file of the same rows gives the same picture.
        const Loaded plain = Load(l.colorType == 3 ? Png({Ihdr(7, 6, l.depth, 3), Chunk("PLTE", plte),
                                                          Chunk("IDAT", Deflate(Unfiltered(rows))), kIend})
                                                   : Png({Ihdr(7, 6, l.depth, l.colorType),
                                                          Chunk("IDAT", Deflate(Unfiltered(rows))), kIend}));
        // The second file holds the same rows under filter type 0. Comparing the two pictures
        // leaves the colour conversion out of the question: it is the same on both sides, and a
        // difference has to come from undoing the filters.
        ASSERT_TRUE(plain.png) << plain.error;
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(0, std::memcmp(got.png->ScanLineRead(y), plain.png->ScanLineRead(y), got.png->Stride())) << y;
    }
}

// The reconstruction byte by byte, as the standard states it.
void UndoReference(int type, Bytes& row, const Bytes& prior, std::size_t bpp) {
    // Works in place from left to right, so the left neighbour that Prediction reads at i - bpp
    // has already been restored. Running the loop backwards would feed it filtered bytes.
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + Prediction(type, row, prior, i, bpp));
}

TEST(PngReader, FastFiltersGiveTheBytesOfThePlainOnes) {
    std::uint32_t seed = 99;
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23); };
    // Pixel sizes run from 1 byte to the 8 of 16-bit RGBA. The lengths go from a single pixel,
    // where nothing has a left neighbour, to 64 pixels, and one byte more so that the length is no
    // multiple of bpp once bpp exceeds 1.
    for (std::size_t bpp = 1; bpp <= 8; ++bpp)
        for (std::size_t size : {bpp, 2 * bpp, 7 * bpp, 64 * bpp, 64 * bpp + 1}) {
            // Type 5 is not a defined filter. Prediction returns 0 for it, so the row is expected
            // back unchanged.
            for (int type = 0; type <= 5; ++type) {
                Bytes row(size), prior(size);
                for (auto& v : row) v = next();
                for (auto& v : prior) v = next();
                // UndoPNGFilter rewrites `row`, so the reference needs its own copy of the
                // filtered bytes taken beforehand.
                Bytes want = row;
                UndoReference(type, want, prior, bpp);
                UndoPNGFilter(static_cast<std::uint8_t>(type), row.data(), prior.data(), size, bpp);
                EXPECT_EQ(row, want) << "bpp " << bpp << " size " << size << " type " << type;
            }
        }
}

TEST(PngReader, FilterTypeAboveFourLeavesTheRow) {
    // The leading 7 is the filter type of the row and the four samples follow it. The row is
    // neither refused nor altered.
    const Loaded r = Load(Png({Ihdr(4, 1, 8, 0), Chunk("IDAT", Deflate({7, 1, 2, 3, 4})), kIend}));
    ASSERT_TRUE(r.png) << r.error;
    EXPECT_EQ(Grey8Text(*r.png), "1 2 3 4 ");
}

TEST(PngReader, Adam7PassesStartAgainstZeros) {
    // 8 x 8 grey: pass 1 is pixel (0,0), pass 2 pixel (4,0). Pass 2's only row
    // uses Up: against zeros it stays 99; against pass 1's row it would not.
    Bytes raw;
    raw.insert(raw.end(), {0, 50});   // pass 1: (0,0)
    // If the row of pass 1 were still in the buffer as the row above, Up would give 99 + 50 = 149.
    raw.insert(raw.end(), {2, 99});   // pass 2: (4,0), Up
    raw.insert(raw.end(), {0, 1, 2}); // pass 3: (0,4), (4,4)
    raw.insert(raw.end(), {0, 3, 4}); // pass 4 row 0: (2,0), (6,0)
    raw.insert(raw.end(), {0, 5, 6}); // pass 4 row 4
    for (int y : {2, 6}) {            // pass 5: columns 0, 2, 4, 6
        (void)y;
        // Both rows of this pass hold the same bytes, so y only names the picture rows they belong
        // to. Counting samples, the seven passes supply 1, 1, 2, 4, 8, 16 and 32, the 64 pixels of
        // the picture, with a filter byte before each pass row.
        raw.insert(raw.end(), {0, 7, 7, 7, 7});
    }
    for (int y = 0; y < 8; y += 2) raw.insert(raw.end(), {0, 8, 8, 8, 8});  // pass 6: odd columns
    for (int y = 1; y < 8; y += 2) {                                        // pass 7: odd rows
        raw.push_back(0);
        raw.insert(raw.end(), 8, 9);
    }
    const Loaded r = Load(Png({Ihdr(8, 8, 8, 0, 1), Chunk("IDAT", Deflate(raw)), kIend}));
    ASSERT_TRUE(r.png) << r.error;
    EXPECT_EQ(r.png->Pixel(0, 0), RGBColor(50, 50, 50));
    EXPECT_EQ(r.png->Pixel(4, 0), RGBColor(99, 99, 99));
    EXPECT_EQ(r.png->Pixel(2, 0), RGBColor(3, 3, 3));
    // The second sample of the second row of pass 4. It checks both steps of that pass at once:
    // four rows down and four columns to the right of its start at (2,0).
    EXPECT_EQ(r.png->Pixel(6, 4), RGBColor(6, 6, 6));
    EXPECT_EQ(r.png->Pixel(1, 0), RGBColor(8, 8, 8));
    EXPECT_EQ(r.png->Pixel(5, 7), RGBColor(9, 9, 9));
}

// ---- PngSuite against libpng

#if defined(VELMARO_HAVE_LIBPNG)
namespace {

// The stored samples of a PNG file as libpng reads them without any
// transformation but the interlace handling.
struct RawPng {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0;
    std::vector<Bytes> rows;
    std::vector<png_color> palette;
    std::optional<double> gamma;
    // Holds the raw tRNS sample values at the file's own depth; Expectation::Transparent turns
    // them into a colour.
    std::optional<png_color_16> trns;
};

void Quiet(png_structp, png_const_charp) {}
// libpng does not allow an error handler to return, so this jumps back to the setjmp in ReadRaw.
// Quiet may return, since a warning lets the reading go on.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool ReadRaw(const fs::path& path, RawPng& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp on purpose: a longjmp must not skip the destructor of an object
    // built after the jump point.
    std::vector<png_bytep> pointers;
    // The first pass through setjmp gives 0 and goes on below. An error inside libpng comes back
    // here with 1, and the structs and the file are released by hand because no destructor does
    // it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.depth = png_get_bit_depth(png, info);
    out.colorType = png_get_color_type(png, info);
    png_colorp plte = nullptr;
    int n = 0;
    // The pointer leads into memory owned by `info`, so the entries are copied before the structs
    // are destroyed.
    if (png_get_PLTE(png, info, &plte, &n)) out.palette.assign(plte, plte + n);
    png_fixed_point g = 0;
    if (png_get_gAMA_fixed(png, info, &g)) out.gamma = g / 100000.0;
    png_bytep alpha = nullptr;
    png_color_16p value = nullptr;
    if (png_get_tRNS(png, info, &alpha, &n, &value) && value) out.trns = *value;
    // Makes libpng combine the Adam7 passes into whole rows. It has to come before
    // png_read_update_info, which settles the row layout that the next line asks for.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    out.rows.assign(out.height, Bytes(rowBytes));
    // libpng writes straight into these buffers, so `out.rows` must not be resized until
    // png_read_image has finished.
    for (auto& r : out.rows) pointers.push_back(r.data());
    png_read_image(png, pointers.data());
    // Reads on to IEND, so a fault in the chunks after the image data also makes this function
    // report failure.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// `index` counts samples, not pixels, so callers multiply by the number of channels. Small samples
// are packed from the high bits down: for sample 2 of 0x1B at depth 2 the bit offset is 4, the
// shift is 8 - 2 - 4 = 2, and 0x1B >> 2 masked with 3 gives 2.
unsigned Sample(const Bytes& row, std::size_t index, int depth) {
    if (depth == 16) return (row[2 * index] << 8) | row[2 * index + 1];
    if (depth == 8) return row[index];
    const std::size_t bit = index * static_cast<std::size_t>(depth);
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1u);
}

// What the documented conversions make of the stored samples.
class Expectation {
public:
    // Keeps a reference to `raw`, which therefore has to outlive this object. Without gAMA the
    // table maps every level to itself, so the methods below can use it unconditionally.
    explicit Expectation(const RawPng& raw) : raw_(raw) {
        for (int i = 0; i < 256; ++i) table_[i] = static_cast<std::uint8_t>(i);
        if (raw.gamma) {
            float source = static_cast<float>(*raw.gamma);
            // A gamma of 0 would divide by zero in the exponent, so it counts as 1.0. The test is
            // written as a negation so that a NaN would be caught as well.
            if (!(source > 0.0f)) source = 1.0f;
            // The gamma and the 2.2 both pass through float before the division in double. 2.2f is
            // not quite 2.2, and the exponent has to carry that difference for the rounded table
            // entries to be comparable.
            const double exponent = 1.0 / (static_cast<double>(source) * static_cast<double>(2.2f));
            for (int i = 0; i < 256; ++i)
                table_[i] = static_cast<std::uint8_t>(std::nearbyint(std::pow(i / 255.0, exponent) * 255.0));
        }
    }
    int Bits() const {
        // The bitmap depth expected for each layout. Samples of 2 bits are widened to 4, 16-bit
        // samples are reduced to 8, and grey with alpha falls to the default of 8 because its
        // alpha is dropped.
        switch (raw_.colorType) {
            case 0: return raw_.depth == 2 ? 4 : raw_.depth == 16 ? 8 : raw_.depth;
            case 3: return raw_.depth == 2 ? 4 : raw_.depth;
            case 2: return 24;
            case 6: return 32;
            default: return 8;
        }
    }
    // The colour of pixel x of a row.
    TColor Colour(const Bytes& row, std::uint32_t x) const {
        const int d = raw_.depth;
        // Integer division cuts the fraction off, so 65534 becomes 254. The product is at most
        // 65535 * 255, well within 32 bits.
        auto eight = [d](unsigned v) { return d == 16 ? v * 255u / 65535u : v; };
        switch (raw_.colorType) {
            case 0: return GreyColour(Sample(row, x, d));
            case 4: return Grey(eight(Sample(row, 2 * x, d)));
            case 2:
            case 6: {
                const std::size_t n = raw_.colorType == 2 ? 3 : 4;
                return RGBColor(table_[eight(Sample(row, n * x, d))], table_[eight(Sample(row, n * x + 1, d))],
                                table_[eight(Sample(row, n * x + 2, d))]);
            }
            default: {
                const unsigned i = Sample(row, x, d);
                // An index beyond the palette is expected as plain black, without going through
                // the gamma table.
                if (i >= raw_.palette.size()) return RGBColor(0, 0, 0);
                const png_color& c = raw_.palette[i];
                return RGBColor(table_[c.red], table_[c.green], table_[c.blue]);
            }
        }
    }
    // Alpha is reduced to 8 bits like the colours but does not go through the table: gamma applies
    // to colour, not to coverage.
    std::uint8_t Alpha(const Bytes& row, std::uint32_t x) const {
        const unsigned a = Sample(row, 4 * x + 3, raw_.depth);
        return static_cast<std::uint8_t>(raw_.depth == 16 ? a * 255u / 65535u : a);
    }
    // The transparent colour: that of a pixel of the tRNS value.
    std::optional<TColor> Transparent() const {
        if (!raw_.trns) return std::nullopt;
        // tRNS values are two bytes wide at every depth. One above the largest sample, such as 200
        // at depth 2 where the limit is 3, can match no pixel and gives no transparent colour.
        const unsigned max = (1u << raw_.depth) - 1u;
        const png_color_16& t = *raw_.trns;
        auto eight = [this](unsigned v) { return table_[raw_.depth == 16 ? v * 255u / 65535u : v]; };
        if (raw_.colorType == 0) return t.gray <= max ? std::optional<TColor>(GreyColour(t.gray)) : std::nullopt;
        if (raw_.colorType == 2) {
            if (t.red > max || t.green > max || t.blue > max) return std::nullopt;
            return RGBColor(eight(t.red), eight(t.green), eight(t.blue));
        }
        return std::nullopt;
    }

private:
    TColor Grey(unsigned level) const { return RGBColor(table_[level], table_[level], table_[level]); }
    // A grey sample: its index in the target depth, then that entry of the ramp.
    TColor GreyColour(unsigned v) const {
        const int d = raw_.depth;
        // At depth 2 a sample of 1 becomes index 5; the step of the 16-entry ramp is 255 / 15 =
        // 17, so the level is 85. At depth 1 the step is 255, and at depths 8 and 16 it is 1, so
        // the index is already the level.
        const unsigned index = d == 2 ? v * 5 : d == 16 ? v * 255u / 65535u : v;
        const unsigned step = 255u / ((1u << Bits()) - 1u);
        return Grey(index * step);
    }
    const RawPng& raw_;
    std::uint8_t table_[256];
};

std::vector<fs::path> SuiteFiles() {
    std::vector<fs::path> files;
    // The iterator does not descend into subdirectories, which is why the interlaced one is listed
    // by itself. Directories that are absent are skipped, and the caller decides what an empty
    // list means.
    for (const char* dir : {"pngsuite", "pngsuite-libpng", "pngsuite-libpng/interlaced"}) {
        const fs::path d = velmaro::test::TestData(dir);
        if (d.empty()) continue;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().extension() == ".png") files.push_back(e.path());
    }
    // Directory order is not defined, so sorting keeps the order of failures the same from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

// Loads `p` with the reader and with libpng, and compares every pixel.
void ExpectLibpngPixels(const fs::path& p) {
    // The function returns void because the ASSERT macros need that. A fatal failure leaves only
    // this function, so the caller goes on to its next file.
    SCOPED_TRACE(p.string());
    RawPng raw;
    ASSERT_TRUE(ReadRaw(p, raw)) << "libpng refuses it";
    const Loaded r = LoadFile(p);
    ASSERT_TRUE(r.png) << r.error;
    const TPNGGraphic& png = *r.png;
    const Expectation want(raw);
    ASSERT_EQ(png.Width(), static_cast<int>(raw.width));
    ASSERT_EQ(png.Height(), static_cast<int>(raw.height));
    EXPECT_EQ(png.BitsPerPixel(), want.Bits());
    int wrong = 0;
    for (std::uint32_t y = 0; y < raw.height; ++y)
        for (std::uint32_t x = 0; x < raw.width; ++x) {
            const TColor got = png.Pixel(static_cast<int>(x), static_cast<int>(y));
            const TColor expected = want.Colour(raw.rows[y], x);
            bool same = got == expected;
            // The alpha is compared apart from the colour, in the fourth byte of the bitmap pixel,
            // and just for the one colour type that keeps it.
            if (raw.colorType == 6)
                same = same && png.ScanLineRead(static_cast<int>(y))[4 * x + 3] == want.Alpha(raw.rows[y], x);
            // The count goes up for each differing pixel but a message is written for the first
            // alone, which keeps a wholly wrong picture from flooding the log.
            if (!same && wrong++ == 0)
                ADD_FAILURE() << "first difference at " << x << "," << y << ": " << std::hex << got << " against "
                              << expected;
        }
    EXPECT_EQ(wrong, 0);
    const auto transparent = want.Transparent();
    // Compared in both directions: a picture without a usable tRNS value must not claim a
    // transparent colour either.
    EXPECT_EQ(png.Transparent(), transparent.has_value());
    if (transparent) {
        EXPECT_EQ(png.TransparentColor(), *transparent);
    }
    EXPECT_TRUE(r.warnings.empty());
}

}  // namespace

TEST(PngReaderSuite, EveryValidFileGivesLibpngsSamplesConverted) {
    const auto files = SuiteFiles();
    if (files.empty()) VELMARO_SKIP_OR_FAIL("PngSuite images absent");
    int checked = 0;
    for (const fs::path& p : files) {
        // File names starting with x mark the corrupt members of PngSuite;
        // CorruptFilesAreRefusedWithTheirTexts deals with those.
        if (p.filename().string()[0] == 'x') continue;
        ExpectLibpngPixels(p);
        ++checked;
    }
    // Guards against an incomplete set of images, with which the loop would pass after checking
    // only a few files.
    EXPECT_GT(checked, 150);
}

TEST(PngReaderPillow, OddChunkOrdersDecodeAsLibpngDoes) {
    const fs::path dir = velmaro::test::TestData("pillow/png");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("Pillow images absent");
    // orNT, eXIf and text after the image data, iTXt before it, zTXt bombs,
    // tRNS of an indexed picture, 16-bit palette-free pictures, a zTXt of an
    // unknown compression method.
    for (const char* name : {"exif.png", "itxt_chunks.png", "png_decompression_dos.png", "tRNS_null_1x1.png",
                             "unknown_compression_method.png", "icc_profile_none.png", "p_16.png", "1_trns.png",
                             "i_trns.png", "l_trns.png", "pil123p.png", "tiff_16bit_RGBa_target.png"})
        ExpectLibpngPixels(dir / name);
}

#endif

TEST(PngReaderSuite, CorruptFilesAreRefusedWithTheirTexts) {
    const fs::path dir = velmaro::test::TestData("pngsuite");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("PngSuite images absent");
    const std::string invalid = "Cannot load image. Invalid or unexpected PNG image format.";
    const std::string colour = "Invalid color format in PNG file.";
    const std::string crc = "Cannot load image. CRC error found in PNG file.";
    // The corrupt files that must be refused, with the text for each. xdtn0g01.png is left out
    // because it loads, and is handled by name in the loop.
    const std::map<std::string, std::string> expected = {
        {"xc1n0g08.png", colour},  {"xc9n2c08.png", colour},  {"xcrn0g04.png", invalid},
        {"xcsn0g01.png", crc},     {"xd0n2c08.png", colour},  {"xd3n2c08.png", colour},
        {"xd9n2c08.png", colour},  {"xhdn0g08.png", crc},     {"xlfn0g04.png", invalid},
        {"xs1n0g01.png", invalid}, {"xs2n0g01.png", invalid}, {"xs4n0g01.png", invalid},
        {"xs7n0g01.png", invalid},
    };
    int seen = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name[0] != 'x') continue;
        SCOPED_TRACE(name);
        const Loaded r = LoadFile(e.path());
        if (name == "xdtn0g01.png") {  // no IDAT: an empty picture
            ASSERT_TRUE(r.png) << r.error;
            EXPECT_TRUE(r.png->Empty());
            continue;
        }
        const auto it = expected.find(name);
        // Has to be fatal, since the next line dereferences the iterator. A corrupt file added to
        // the directory needs an entry in the map first.
        ASSERT_NE(it, expected.end()) << "a corrupt file this test does not know";
        EXPECT_EQ(r.error, it->second);
        ++seen;
    }
    // The map names 13 files. The lower bound tolerates a few missing ones but fails when the
    // directory holds hardly any, and the empty picture above is not counted.
    EXPECT_GE(seen, 10);
}

TEST(PngReaderPillow, DamagedFiles) {
    const fs::path dir = velmaro::test::TestData("pillow/png");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("Pillow images absent");
    struct Case {
        const char* name;
        const char* text;
    };
    // Here the file itself breaks off or its chunk structure is damaged, and the load is refused
    // even if rows were already decoded. That differs from
    // DataEndingEarlyKeepTheDecodedRowsAndWarn, where the chunks are whole and just the compressed
    // stream inside them is short.
    const Case cases[] = {
        {"padded_idat.png", "Cannot load image. Extra compressed data found in PNG file."},  // zeros after the stream
        {"truncated_image.png", "Stream read error"},         // cut inside the IDAT chunk
        {"truncated_end_chunk.png", "Stream read error"},     // cut inside the chunk after the image data
        {"broken_data_stream.png", "Stream read error"},      // garbage chunk lengths after the first IDAT
        {"pngtest_bad.png.bin", "Cannot load image. Invalid or unexpected PNG image format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadFile(dir / c.name).error, c.text);
    }
}
