// The PNG writer: chunks and image data byte for byte against a plain
// reference encoder, decoded back by libpng and checked by pngcheck.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/png_writer.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBPNG
#include <png.h>
#endif

using namespace velmaro;
using velmaro::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- fixtures

std::uint32_t g_seed = 12345;
// A linear congruential step modulo 2^32; unsigned wrap-around is intended. The result comes from
// bits 16 to 23, since the lowest bits of such a generator repeat after a few steps. Tests that
// use it set g_seed first, so their data does not depend on which tests ran before.
std::uint8_t NextRandom() {
    g_seed = g_seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(g_seed >> 16);
}

TBitmap MakeBitmap(TPixelFormat pf, int w, int h, TPalette palette = {}) {
    return velmaro::test::MakePatternBitmap(pf, w, h, std::move(palette));
}

Bytes Save(const TBitmap& bmp) {
    TPNGObject png;
    png.Assign(bmp);
    TMemoryStream s;
    png.SaveToStream(s);
    return s.Data();
}

// ---- reading our files back

std::uint32_t BE32(const std::uint8_t* p) {
    // The first byte is widened before the shift because as an int a value of 0x80 or more would
    // reach the sign bit. The bytes 00 00 01 2C give 300.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The PNG standard's CRC, computed bit by bit.
std::uint32_t BitwiseCrc(const std::uint8_t* p, std::size_t n) {
    // The register starts as all ones and is inverted at the end. Computing it without zlib's
    // crc32 keeps the check independent of the library. For the four letters IEND alone the result
    // is AE 42 60 82, the bytes WorkedLayout100x50 expects at the end of the file.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

struct Chunk {
    std::string type;
    Bytes data;
};

// Walks the file from offset 8 by the length fields: a chunk takes 4 bytes of length, 4 of type,
// the data and 4 of CRC, so the next one starts 12 + len further on. The checks are EXPECT, so the
// caller still gets the chunks found before a broken one.
std::vector<Chunk> ParseChunks(const Bytes& file) {
    const Bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_GE(file.size(), 8u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), sig);
    std::vector<Chunk> out;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t len = BE32(&file[at]);
        // A length that points past the end stops the walk before anything is read there. The
        // offset then stays short of the file size, which the check after the loop reports.
        if (at + 12 + len > file.size()) break;
        Chunk c{std::string(file.begin() + at + 4, file.begin() + at + 8),
                Bytes(file.begin() + at + 8, file.begin() + at + 8 + len)};
        // The CRC covers type and data but not the length field, hence the start at offset 4 and
        // the 4 + len bytes.
        EXPECT_EQ(BE32(&file[at + 8 + len]), BitwiseCrc(&file[at + 4], 4 + len)) << c.type;
        out.push_back(std::move(c));
        at += 12 + len;
    }
    EXPECT_EQ(at, file.size()) << "chunks end at the file's end";
    return out;
}

std::string ChunkOrder(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const auto& c : chunks) {
        // Neighbouring IDAT chunks are folded into one name, because their number depends on the
        // compressed size. An IDAT that follows some other chunk is still listed again, so a split
        // run shows up in the string.
        if (c.type == "IDAT" && s.size() >= 4 && s.compare(s.size() - 4, 4, "IDAT") == 0) continue;
        if (!s.empty()) s += ' ';
        s += c.type;
    }
    return s;
}

Bytes Inflate(const Bytes& z) {
    Bytes out(1 << 16);
    z_stream s{};
    inflateInit(&s);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    std::size_t done = 0;
    for (;;) {
        // The output size is not known beforehand, so the buffer doubles whenever it is full.
        // Resizing can move the storage, which is why next_out is set anew on every pass.
        if (done == out.size()) out.resize(out.size() * 2);
        s.next_out = out.data() + done;
        s.avail_out = static_cast<uInt>(out.size() - done);
        const int rc = inflate(&s, Z_NO_FLUSH);
        done = out.size() - s.avail_out;
        if (rc == Z_STREAM_END) break;
        // Cut input ends here too: when no input is left and the stream has not ended, inflate
        // makes no progress and returns Z_BUF_ERROR, so the loop does not run on.
        if (rc != Z_OK) {
            ADD_FAILURE() << "inflate failed " << rc;
            break;
        }
    }
    EXPECT_EQ(s.avail_in, 0u) << "nothing after the zlib stream";
    inflateEnd(&s);
    out.resize(done);
    return out;
}

// ---- the plain reference encoder

void PutChunk(Bytes& f, const char* type, const Bytes& data) {
    // The length counts the data alone, without type and CRC, and goes out highest byte first:
    // 65535 becomes 00 00 FF FF.
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    Bytes td(type, type + 4);
    td.insert(td.end(), data.begin(), data.end());
    f.insert(f.end(), td.begin(), td.end());
    const std::uint32_t crc = BitwiseCrc(td.data(), td.size());
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
}

// The zlib stream of the filtered rows, fed as filter byte, then row.
Bytes ReferenceZlib(const TBitmap& bmp) {
    const int bits = StorageBits(bmp.PixelFormat());
    const bool palette = bits < 16;
    const std::size_t w = static_cast<std::size_t>(bmp.Width());
    // Palette rows stay packed and are rounded up to whole bytes: 7 pixels of 4 bits take (28 + 7)
    // / 8 = 4 bytes. Other formats become three bytes per pixel, whatever the bitmap stores.
    const std::size_t rowBytes = palette ? (w * bits + 7) / 8 : 3 * w;
    // The Sub filter looks back by one whole pixel but by no less than one byte, so with 1 and 4
    // bits per pixel the neighbour is the previous byte, which holds several pixels.
    const std::size_t dist = palette ? 1 : 3;
    z_stream z{};
    // Level, window, memory level and strategy have to agree with the writer's. Another level
    // could give a different stream that still inflates to the same rows, and the byte comparison
    // would fail.
    EXPECT_EQ(deflateInit2(&z, 7, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out;
    Bytes buf(4096);
    auto feed = [&](const std::uint8_t* p, std::size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
        int rc;
        // One call may not be enough: input can be left over, a completely filled buffer can mean
        // that more output is waiting, and Z_FINISH has to be repeated until deflate reports
        // Z_STREAM_END.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_in > 0 || z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    Bytes raw(rowBytes), filtered(rowBytes);
    for (int y = 0; y < bmp.Height(); ++y) {
        if (palette) {
            std::memcpy(raw.data(), bmp.ScanLineRead(y), rowBytes);
        } else {
            for (std::size_t x = 0; x < w; ++x) {
                const TColor c = bmp.Pixel(static_cast<int>(x), y);
                raw[3 * x] = GetRValue(c);
                raw[3 * x + 1] = GetGValue(c);
                raw[3 * x + 2] = GetBValue(c);
            }
        }
        // The neighbour is taken from the raw row, not from the filtered one, and the difference
        // wraps modulo 256: 10 after 250 gives 16. The first dist bytes have no neighbour and stay
        // as they are.
        for (std::size_t i = 0; i < rowBytes; ++i)
            filtered[i] = static_cast<std::uint8_t>(raw[i] - (i >= dist ? raw[i - dist] : 0));
        const std::uint8_t sub = 1;
        feed(&sub, 1, Z_NO_FLUSH);
        feed(filtered.data(), rowBytes, Z_NO_FLUSH);
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// Builds the file in the one order the tests accept: IHDR, PLTE for palette formats, tRNS when
// there is a transparent colour to write, IDAT, IEND. The result is compared whole, so a chunk out
// of place fails just like a wrong byte.
Bytes ReferencePng(const TBitmap& bmp) {
    const int bits = StorageBits(bmp.PixelFormat());
    const bool palette = bits < 16;
    Bytes f = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    for (std::uint32_t v : {static_cast<std::uint32_t>(bmp.Width()), static_cast<std::uint32_t>(bmp.Height())})
        for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    ihdr.push_back(static_cast<std::uint8_t>(palette ? bits : 8));
    ihdr.push_back(palette ? 3 : 2);
    ihdr.insert(ihdr.end(), {0, 0, 0});
    PutChunk(f, "IHDR", ihdr);
    const TPalette& pal = bmp.Palette();
    if (palette) {
        Bytes plte;
        // PLTE has a full 2 to the power of bits entries, and a shorter palette is filled up with
        // default entries: 5 colours at 4 bits still give 16 entries, 48 bytes.
        for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
            const TPaletteEntry e = i < pal.size() ? pal[i] : TPaletteEntry{};
            plte.insert(plte.end(), {e.r, e.g, e.b});
        }
        PutChunk(f, "PLTE", plte);
    }
    if (bmp.Transparent()) {
        const TColor c = bmp.TransparentColor();
        if (!palette) {
            PutChunk(f, "tRNS", {0, GetRValue(c), 0, GetGValue(c), 0, GetBValue(c)});
        } else {
            // The search covers the bitmap's own entries, not the padding, and stops at the first
            // match. The table ends there, since entries beyond it count as opaque: a match at
            // index 2 gives 255, 255, 0. Without a match no tRNS is written.
            for (std::size_t i = 0; i < pal.size(); ++i)
                if (RGBColor(pal[i].r, pal[i].g, pal[i].b) == (c & 0xFFFFFF)) {
                    Bytes t(i + 1, 255);
                    t[i] = 0;
                    PutChunk(f, "tRNS", t);
                    break;
                }
        }
    }
    const Bytes z = ReferenceZlib(bmp);
    // A stream of 65535 bytes gives one chunk and one of 65536 a second chunk with a single byte;
    // no empty chunk follows an exact multiple.
    for (std::size_t at = 0; at < z.size(); at += 65535)
        PutChunk(f, "IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + 65535)));
    PutChunk(f, "IEND", {});
    return f;
}

struct Case {
    const char* name;
    std::function<TBitmap()> make;
};

// The widths cover rows that end inside a byte and rows that fill it: 1, 2, 7, 13 and 33 pixels
// take 1, 1, 1, 2 and 5 bytes at 1 bit, and 1, 1, 4, 7 and 17 at 4 bits.
std::vector<Case> AllCases() {
    std::vector<Case> c;
    for (int w : {1, 2, 7, 13, 33})
        for (int h : {1, 4}) {
            c.push_back({"rgb24", [=] { return MakeBitmap(TPixelFormat::pf24bit, w, h); }});
            c.push_back({"rgb32", [=] { return MakeBitmap(TPixelFormat::pf32bit, w, h); }});
            c.push_back({"rgb16", [=] { return MakeBitmap(TPixelFormat::pf16bit, w, h); }});
            c.push_back({"rgb15", [=] { return MakeBitmap(TPixelFormat::pf15bit, w, h); }});
            c.push_back({"pal8", [=] { return MakeBitmap(TPixelFormat::pf8bit, w, h); }});
            c.push_back({"pal4", [=] { return MakeBitmap(TPixelFormat::pf4bit, w, h); }});
            c.push_back({"pal1", [=] { return MakeBitmap(TPixelFormat::pf1bit, w, h); }});
        }
    c.push_back({"pal8-short-palette", [] { return MakeBitmap(TPixelFormat::pf8bit, 9, 4, {{10, 20, 30}, {200, 100, 50}}); }});
    c.push_back({"pal4-short-palette", [] { return MakeBitmap(TPixelFormat::pf4bit, 5, 3, {{255, 0, 0}, {0, 0, 255}, {9, 9, 9}}); }});
    c.push_back({"rgb24-transparent", [] {
                     TBitmap b = MakeBitmap(TPixelFormat::pf24bit, 6, 5);
                     b.SetTransparent(true);
                     b.SetTransparentColor(b.Pixel(2, 1));
                     return b;
                 }});
    c.push_back({"rgb24-transparent-auto", [] {
                     TBitmap b = MakeBitmap(TPixelFormat::pf24bit, 6, 5);
                     b.SetTransparent(true);  // the bottom-left pixel's colour
                     return b;
                 }});
    c.push_back({"pal8-transparent", [] {
                     TBitmap b = MakeBitmap(TPixelFormat::pf8bit, 8, 8);
                     b.SetTransparent(true);
                     b.SetTransparentColor(RGBColor(36, 250, 70));  // entry 5
                     return b;
                 }});
    c.push_back({"pal1-transparent", [] {
                     TBitmap b = MakeBitmap(TPixelFormat::pf1bit, 9, 3, {{0, 0, 0}, {255, 255, 255}});
                     b.SetTransparent(true);  // monochrome: white
                     return b;
                 }});
    c.push_back({"photo", [] { return velmaro::test::MakePhotoLike(160, 120, 3); }});
    return c;
}

}  // namespace

TEST(PngWriter, WorkedLayout100x50) {
    const TBitmap bmp = velmaro::test::MakePhotoLike(100, 50, 7);
    const Bytes f = Save(bmp);
    // Eight signature bytes, eight of IHDR length and type, then 13 data bytes: width 0x64 = 100,
    // height 0x32 = 50, depth 8, colour type 2 and three zero method bytes. These are literals, so
    // a mistake shared by the writer and ReferencePng would still show.
    const Bytes head = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                        0, 0, 0, 0x64, 0, 0, 0, 0x32, 8, 2, 0, 0, 0};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 29), head);
    const Bytes tail = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(Bytes(f.end() - 12, f.end()), tail);
    const auto chunks = ParseChunks(f);
    EXPECT_EQ(ChunkOrder(chunks), "IHDR IDAT IEND");
    // The zlib stream runs on across chunk borders, so the IDAT data has to be joined before
    // inflating.
    Bytes z;
    for (const auto& c : chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);  // 32K window, deflate
    // The two header bytes read as one big-endian number must be divisible by 31: 0x78DA is 30938
    // = 31 x 998.
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
    EXPECT_EQ(z[1], 0xDA) << "zlib header of levels 7 to 9";
    const Bytes rows = Inflate(z);
    ASSERT_EQ(rows.size(), 50u * 301u);
    for (int y = 0; y < 50; ++y) {
        const std::uint8_t* r = &rows[301u * y];
        EXPECT_EQ(r[0], 1) << "Sub on row " << y;
        // Undo the Sub filter and compare with the bitmap.
        std::uint8_t prev[3] = {0, 0, 0};
        for (int x = 0; x < 100; ++x) {
            std::uint8_t rgb[3];
            // prev keeps the restored value of the same channel, and the sum wraps modulo 256,
            // which undoes the wrap of the filter: 16 + 250 gives 10.
            for (int k = 0; k < 3; ++k) rgb[k] = prev[k] = static_cast<std::uint8_t>(r[1 + 3 * x + k] + prev[k]);
            ASSERT_EQ(RGBColor(rgb[0], rgb[1], rgb[2]), bmp.Pixel(x, y)) << x << "," << y;
        }
    }
    EXPECT_EQ(f, ReferencePng(bmp));
}

TEST(PngWriter, MatchesTheReferenceEncoder) {
    for (const auto& c : AllCases()) {
        const TBitmap bmp = c.make();
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bmp.Width()) + "x" + std::to_string(bmp.Height()));
        EXPECT_EQ(Save(bmp), ReferencePng(bmp));
    }
}

TEST(PngWriter, DepthsColourTypesAndRowSizes) {
    struct Row {
        TPixelFormat pf;
        int width;
        int depth, colorType;
        std::size_t plte, rowBytes;
    } rows[] = {
        {TPixelFormat::pf24bit, 10, 8, 2, 0, 30}, {TPixelFormat::pf32bit, 10, 8, 2, 0, 30},
        {TPixelFormat::pf16bit, 10, 8, 2, 0, 30}, {TPixelFormat::pf15bit, 10, 8, 2, 0, 30},
        {TPixelFormat::pf8bit, 10, 8, 3, 768, 10}, {TPixelFormat::pf4bit, 10, 4, 3, 48, 5},
        {TPixelFormat::pf4bit, 7, 4, 3, 48, 4},    {TPixelFormat::pf1bit, 10, 1, 3, 6, 2},
        {TPixelFormat::pf1bit, 8, 1, 3, 6, 1},     {TPixelFormat::pf24bit, 1, 8, 2, 0, 3},
        {TPixelFormat::pf1bit, 1, 1, 3, 6, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(FormatBits(r.pf)) + " bits, width " + std::to_string(r.width));
        const auto chunks = ParseChunks(Save(MakeBitmap(r.pf, r.width, 3)));
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[0].data[8], r.depth);
        EXPECT_EQ(chunks[0].data[9], r.colorType);
        EXPECT_EQ(ChunkOrder(chunks), r.plte ? "IHDR PLTE IDAT IEND" : "IHDR IDAT IEND");
        if (r.plte) {
            EXPECT_EQ(chunks[1].data.size(), r.plte);
        }
        Bytes z;
        for (const auto& c : chunks)
            if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(Inflate(z).size(), 3 * (1 + r.rowBytes));
    }
}

TEST(PngWriter, OnePixelWideRowIsItsOwnSubFilter) {
    TBitmap bmp;
    bmp.SetSize(1, 2);
    bmp.SetPixel(0, 0, RGBColor(200, 100, 50));
    bmp.SetPixel(0, 1, RGBColor(1, 2, 3));
    const auto chunks = ParseChunks(Save(bmp));
    EXPECT_EQ(Inflate(chunks[1].data), (Bytes{1, 200, 100, 50, 1, 1, 2, 3}));
}

TEST(PngWriter, SixteenBitsAreExpanded) {
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf16bit);
    bmp.SetSize(2, 1);
    // 5-6-5: pure red top value, and red 1 green 1 blue 1.
    bmp.ScanLine(0)[0] = 0x00;
    bmp.ScanLine(0)[1] = 0xF8;
    // This is 0x0821, stored low byte first as 21 08, just as the red 0xF800 above is stored as 00
    // F8.
    const std::uint16_t v = (1 << 11) | (1 << 5) | 1;
    bmp.ScanLine(0)[2] = static_cast<std::uint8_t>(v);
    bmp.ScanLine(0)[3] = static_cast<std::uint8_t>(v >> 8);
    const auto chunks = ParseChunks(Save(bmp));
    // Bit replication: 5 bits 1 -> 8, 6 bits 1 -> 4. Sub against the pixel before.
    EXPECT_EQ(Inflate(chunks[1].data), (Bytes{1, 255, 0, 0, static_cast<std::uint8_t>(8 - 255), 4, 8}));
}

TEST(PngWriter, TransparentRgbGetsSixBytes) {
    TBitmap bmp = MakeBitmap(TPixelFormat::pf24bit, 4, 4);
    bmp.SetTransparent(true);
    bmp.SetTransparentColor(RGBColor(255, 0, 128));
    const auto chunks = ParseChunks(Save(bmp));
    EXPECT_EQ(ChunkOrder(chunks), "IHDR tRNS IDAT IEND");
    EXPECT_EQ(chunks[1].data, (Bytes{0x00, 0xFF, 0x00, 0x00, 0x00, 0x80}));
    bmp.SetTransparent(false);
    EXPECT_EQ(ChunkOrder(ParseChunks(Save(bmp))), "IHDR IDAT IEND");
}

TEST(PngWriter, TransparentPaletteUpToTheFirstMatch) {
    TBitmap bmp = MakeBitmap(TPixelFormat::pf4bit, 4, 4,
                             {{1, 1, 1}, {2, 2, 2}, {9, 8, 7}, {3, 3, 3}, {9, 8, 7}});
    bmp.SetTransparent(true);
    bmp.SetTransparentColor(RGBColor(9, 8, 7));
    auto chunks = ParseChunks(Save(bmp));
    EXPECT_EQ(ChunkOrder(chunks), "IHDR PLTE tRNS IDAT IEND");
    EXPECT_EQ(chunks[2].data, (Bytes{255, 255, 0}));
    EXPECT_EQ(chunks[1].data.size(), 48u);
    // Black is in the padded PLTE entries but not among the bitmap's own: no tRNS.
    bmp.SetTransparentColor(clBlack);
    chunks = ParseChunks(Save(bmp));
    EXPECT_EQ(ChunkOrder(chunks), "IHDR PLTE IDAT IEND");
    EXPECT_EQ(Bytes(chunks[1].data.begin() + 15, chunks[1].data.end()), Bytes(33, 0));
}

TEST(PngWriter, IdatChunksAre65535BytesButTheLast) {
    // Random rows hardly compress: 300 rows of 901 bytes make 270300, enough for several full
    // chunks.
    g_seed = 99;
    TBitmap bmp;
    bmp.SetSize(300, 300);
    for (int y = 0; y < 300; ++y)
        for (int i = 0; i < 900; ++i) bmp.ScanLine(y)[i] = NextRandom();
    const auto chunks = ParseChunks(Save(bmp));
    std::vector<std::size_t> sizes;
    for (const auto& c : chunks)
        if (c.type == "IDAT") sizes.push_back(c.data.size());
    ASSERT_GE(sizes.size(), 4u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 65535u);
    EXPECT_GT(sizes.back(), 0u);
    EXPECT_LT(sizes.back(), 65535u);
}

TEST(PngWriter, CompressedDataOfExactly65535BytesIsOneChunk) {
    // Random palette indices do not compress, so the zlib stream grows by
    // about a byte per pixel: search the width that gives 65535 bytes.
    auto make = [](int w) {
        // Seeding again on every call makes each width a longer or shorter part of the same
        // sequence, and lets the final make(found) repeat the bitmap that was measured.
        g_seed = 4242;
        TBitmap bmp = MakeBitmap(TPixelFormat::pf8bit, w, 1);
        for (int x = 0; x < w; ++x) bmp.ScanLine(0)[x] = NextRandom();
        return bmp;
    };
    int w = 65000;
    int found = -1;
    for (int step = 0; step < 40 && found < 0; ++step) {
        const auto size = static_cast<long>(ReferenceZlib(make(w)).size());
        // Otherwise the width moves by the number of bytes missing or in excess, with one more on
        // odd steps to break a swing between the same two widths: a size of 65500 adds 35, or 36
        // on an odd step.
        if (size == 65535) found = w;
        else w += static_cast<int>(65535 - size) + (size > 65535 ? -(step & 1) : (step & 1));
    }
    if (found < 0)
        for (int d = -40; d <= 40 && found < 0; ++d)
            if (ReferenceZlib(make(w + d)).size() == 65535) found = w + d;
    ASSERT_GT(found, 0) << "no width gives 65535 bytes";
    const auto chunks = ParseChunks(Save(make(found)));
    EXPECT_EQ(ChunkOrder(chunks), "IHDR PLTE IDAT IEND");
    // ChunkOrder folds IDAT runs, so the count is what shows that there is only one.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[2].data.size(), 65535u);
}

TEST(PngWriter, UnassignedOrEmptyObjectIsRefused) {
    TempDir dir;
    TPNGObject never;
    EXPECT_TRUE(never.Empty());
    TMemoryStream s;
    EXPECT_THROW(never.SaveToStream(s), EPngError);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_THROW(never.SaveToFile(dir / "a.png"), EPngError);
    try {
        never.SaveToFile(dir / "a.png");
    } catch (const EPngError& e) {
        EXPECT_STREQ(e.what(), "Cannot write a PNG file: no picture was assigned");
    }
    TPNGObject empty;
    empty.Assign(TBitmap());
    EXPECT_THROW(empty.SaveToFile(dir / "a.png"), EPngError);
    // Assigning an empty bitmap drops an earlier picture.
    TPNGObject reused;
    reused.Assign(MakeBitmap(TPixelFormat::pf24bit, 2, 2));
    EXPECT_FALSE(reused.Empty());
    reused.Assign(TBitmap());
    EXPECT_TRUE(reused.Empty());
    // None of the refused saves may leave a file behind, not even an empty one.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PngWriter, KeepsItsPictureAndCopiesChunkByChunk) {
    TBitmap bmp = MakeBitmap(TPixelFormat::pf8bit, 9, 5);
    bmp.SetTransparent(true);
    const Bytes expected = ReferencePng(bmp);
    TPNGObject png;
    png.Assign(bmp);
    TPNGObject copy;
    copy.Assign(png);
    // Later changes to the bitmap do not reach the objects.
    bmp.FillRect({0, 0, 9, 5}, RGBColor(1, 2, 3));
    bmp.SetTransparent(false);
    TMemoryStream a, b;
    png.SaveToStream(a);
    copy.SaveToStream(b);
    EXPECT_EQ(a.Data(), expected);
    EXPECT_EQ(b.Data(), expected);
    // Saving twice gives the same file.
    TMemoryStream again;
    png.SaveToStream(again);
    EXPECT_EQ(again.Data(), expected);
}

TEST(PngWriter, FileWritingReplacesOrFailsCleanly) {
    TempDir dir;
    const auto path = dir / "out.png";
    velmaro::test::WriteFileBytes(path, {9, 9, 9});
    const TBitmap bmp = velmaro::test::MakePhotoLike(64, 64, 2);
    TPNGObject png;
    png.Assign(bmp);
    png.SaveToFile(path);
    EXPECT_EQ(velmaro::test::ReadFileBytes(path), ReferencePng(bmp));
    EXPECT_THROW(png.SaveToFile(dir / "missing" / "x.png"), EFCreateError);

    // A full disk (here: a file size limit) fails the write and keeps the
    // earlier file; no temporary file stays behind.
    velmaro::test::WriteFileBytes(path, {9, 9, 9});
    g_seed = 5;
    TBitmap noisy;
    noisy.SetSize(200, 200);
    for (int y = 0; y < 200; ++y)
        for (int i = 0; i < 600; ++i) noisy.ScanLine(y)[i] = NextRandom();
    TPNGObject big;
    big.Assign(noisy);
    EXPECT_TRUE(velmaro::test::FailsAsOnAFullDisk([&] { big.SaveToFile(path); }));
    EXPECT_EQ(velmaro::test::ReadFileBytes(path), (Bytes{9, 9, 9}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// ---- independent decoders

#ifdef VELMARO_HAVE_LIBPNG
TEST(PngWriter, LibpngDecodesEveryFileToTheBitmapsPixels) {
    for (const auto& c : AllCases()) {
        const TBitmap bmp = c.make();
        const int w = bmp.Width(), h = bmp.Height();
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
        const Bytes f = Save(bmp);
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, f.data(), f.size())) << img.message;
        EXPECT_EQ(img.width, static_cast<png_uint_32>(w));
        EXPECT_EQ(img.height, static_cast<png_uint_32>(h));
        // PNG_IMAGE_SIZE depends on the format, so it has to be set before the buffer is sized,
        // and after the read of the header, which fills in a format of its own.
        img.format = PNG_FORMAT_RGBA;
        Bytes rgba(PNG_IMAGE_SIZE(img));
        ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) << img.message;
        EXPECT_EQ(img.warning_or_error, 0) << img.message;
        // Without transparency the key is clNone, which is meant to match no pixel, so alpha 255
        // is expected everywhere.
        const TColor key = bmp.Transparent() ? (bmp.TransparentColor() & 0xFFFFFF) : clNone;
        int bad = 0;
        for (int y = 0; y < h && bad < 5; ++y)
            for (int x = 0; x < w && bad < 5; ++x) {
                const std::uint8_t* p = &rgba[4 * (static_cast<std::size_t>(y) * w + x)];
                const TColor want = bmp.Pixel(x, y);
                const std::uint8_t alpha = want == key ? 0 : 255;
                if (p[3] != alpha || (alpha && RGBColor(p[0], p[1], p[2]) != want)) {
                    ++bad;
                    ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " got " << RGBColor(p[0], p[1], p[2])
                                  << "/" << int(p[3]) << " want " << want << "/" << int(alpha);
                }
            }
    }
}
#endif

TEST(PngWriter, PngcheckFindsNoFault) {
    VELMARO_REQUIRE_TOOL("pngcheck");
    TempDir dir;
    std::string files;
    int n = 0;
    for (const auto& c : AllCases()) {
        // Several cases share a name, so the files are numbered to keep them apart.
        const auto path = dir / ("f" + std::to_string(n++) + ".png");
        TPNGObject png;
        png.Assign(c.make());
        png.SaveToFile(path);
        files += " '" + path.string() + "'";
    }
    const auto out = dir / "log.txt";
    // The files go through a single run. The lambda reads the log only if the check fails, since
    // the streamed message is evaluated in that case alone.
    EXPECT_EQ(velmaro::test::RunCommand("pngcheck" + files + " >'" + out.string() + "' 2>&1"), 0)
        << [&] {
               const auto b = velmaro::test::ReadFileBytes(out);
               return std::string(b.begin(), b.end());
           }();
}
