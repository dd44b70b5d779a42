// The TIFF reader: tiny hand-built files for the directory rules and the edge
// cases, every public TIFF decoded and compared pixel for pixel with
// libtiff's raw samples taken through our own conversions, and files
// made with tiffcp in every compression, both byte orders, strips and tiles,
// planar and chunky, with and without the predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs/file_format_list.h"
#include "codecs/tiff_reader.h"
#include "codecs/tiff_writer.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/lzw_reference.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_LIBTIFF
#include <tiffio.h>
#endif

using namespace velmaro;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A small builder of TIFF files: entries with their values, written in one
// byte order, values longer than four bytes after the directory.

struct Tag {
    // The type code sets the width Build uses: 3 and 8 take two bytes, 4, 9 and 11 four, 5, 10 and
    // 12 eight, and the rest one. The values are held as 32-bit words whatever the type.
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;  // for RATIONAL: numerator, denominator pairs
};

// The setters only collect entries and strips; offsets, order and sizes are worked out in Build.
// Nothing is checked against anything else, which lets the tests write directories that contradict
// their data.
class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian = false) : be_(bigEndian) {}
    // A repeated tag is kept, not replaced: both entries reach the file, in the order they were
    // added.
    TiffBuilder& Add(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> v) {
        tags_.push_back({tag, type, std::move(v)});
        return *this;
    }
    // The value arrives as 32 bits, but Build writes only its low 16 bits for type 3.
    TiffBuilder& Short(std::uint16_t tag, std::uint32_t v) { return Add(tag, 3, {v}); }
    TiffBuilder& Long(std::uint16_t tag, std::uint32_t v) { return Add(tag, 4, {v}); }
    // Pixel data: one strip per element; StripOffsets and StripByteCounts
    // are filled in unless `counts` is false.
    TiffBuilder& Strips(std::vector<Bytes> strips, bool counts = true) {
        // Replaces any strips given before. With strips present Build makes the offsets entry
        // (273) itself, so a test that wants its own offsets adds 273 and gives no strips.
        strips_ = std::move(strips);
        withCounts_ = counts;
        return *this;
    }
    // The file is laid out as an 8-byte header, the directory, the long values and then the strip
    // data. Sizes are computed first, because the directory holds offsets to what follows it. A
    // one-strip grey file from Basic has 8 entries, so the directory takes 2 + 96 + 4 = 102 bytes
    // and the strip starts at 110.
    Bytes Build() const {
        Bytes out;
        // Values are cut to their low bytes, so the same lambda serves tags, types and SHORT
        // values held in 32 bits.
        auto put16 = [&](std::uint32_t v) {
            if (be_) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
            else out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        };
        auto put32 = [&](std::uint32_t v) {
            if (be_) out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
            else out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
        };
        out.insert(out.end(), {std::uint8_t(be_ ? 'M' : 'I'), std::uint8_t(be_ ? 'M' : 'I')});
        put16(42);
        put32(8);
        // A copy, since the strip entries are added and filled in below; Build leaves the builder
        // as it was and can be called again.
        std::vector<Tag> tags = tags_;
        std::vector<std::uint32_t> offs, counts;
        // Strip data goes after the directory; its offsets are known once
        // the directory's size is.
        if (!strips_.empty()) {
            // The zeros hold the place: the number of offsets decides the directory's layout, and
            // the offsets themselves depend on that layout.
            tags.push_back({273, 4, std::vector<std::uint32_t>(strips_.size(), 0)});
            if (withCounts_) {
                std::vector<std::uint32_t> c;
                for (const auto& s : strips_) c.push_back(static_cast<std::uint32_t>(s.size()));
                tags.push_back({279, 4, c});
            }
        }
        // TIFF wants the entries in ascending tag order, and the tests add them in whatever order
        // reads best. The stable sort keeps repeated tags in the order they were added.
        std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
        auto size = [](std::uint16_t type) -> std::uint32_t {
            switch (type) { case 3: case 8: return 2; case 4: case 9: case 11: return 4; case 5: case 10: case 12: return 8; default: return 1; }
        };
        // A RATIONAL is one value in the file but two words here, so its count is half the words:
        // {300, 1} counts as 1.
        auto count = [&](const Tag& t) { return static_cast<std::uint32_t>(t.type == 5 || t.type == 10 ? t.values.size() / 2 : t.values.size()); };
        // Two bytes for the entry count, twelve for each entry and four for the offset of the next
        // directory.
        const std::uint32_t dirBytes = 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
        std::uint32_t extra = 8 + dirBytes;
        std::vector<std::uint32_t> valueAt(tags.size(), 0);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const std::uint32_t n = size(tags[i].type) * count(tags[i]);
            // Values of up to four bytes live in the entry itself. Two SHORTs (4 bytes) stay
            // inside; the three of an RGB BitsPerSample (6 bytes) move behind the directory. An
            // offset of 0 in valueAt marks the inside case, which no real offset can equal as the
            // header comes first.
            if (n > 4) {
                valueAt[i] = extra;
                extra += n;
            }
        }
        std::uint32_t data = extra;
        // The strips follow the last long value without gaps, so each offset is the one before
        // plus that strip's size. With no strips the inner loop does nothing, and offsets a test
        // added itself stay as given.
        for (auto& t : tags)
            if (t.tag == 273)
                for (std::size_t s = 0; s < strips_.size(); ++s) {
                    t.values[s] = data;
                    data += static_cast<std::uint32_t>(strips_[s].size());
                }
        // Writes the k-th value in the file's byte order; for a RATIONAL that is the pair at 2k
        // and 2k + 1.
        auto putValue = [&](const Tag& t, std::size_t k) {
            switch (size(t.type)) {
                case 1: out.push_back(std::uint8_t(t.values[k])); break;
                case 2: put16(t.values[k]); break;
                case 4: put32(t.values[k]); break;
                default: put32(t.values[2 * k]); put32(t.values[2 * k + 1]); break;
            }
        };
        put16(static_cast<std::uint32_t>(tags.size()));
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const Tag& t = tags[i];
            put16(t.tag);
            put16(t.type);
            put32(count(t));
            if (valueAt[i]) {
                put32(valueAt[i]);
            } else {
                // Short values start at the first byte of the field in either byte order, and
                // zeros fill the rest: the SHORT 8 becomes 08 00 00 00 in an "II" file and 00 08
                // 00 00 in an "MM" file.
                const std::size_t before = out.size();
                for (std::size_t k = 0; k < count(t); ++k) putValue(t, k);
                while (out.size() < before + 4) out.push_back(0);
            }
        }
        // A zero offset ends the chain of directories. IfdChainThatLoopsEnds overwrites these
        // bytes to build its loop.
        put32(0);
        // This must visit the entries in the same order as the loop that gave out the offsets, or
        // the entries would point at each other's values.
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (valueAt[i])
                for (std::size_t k = 0; k < count(tags[i]); ++k) putValue(tags[i], k);
        for (const auto& s : strips_) out.insert(out.end(), s.begin(), s.end());
        return out;
    }

private:
    bool be_;
    std::vector<Tag> tags_;
    std::vector<Bytes> strips_;
    // When false, the byte counts entry is left out, so a test can leave it absent or add one that
    // disagrees with the strips.
    bool withCounts_ = true;
};

// A grey or colour image of w x h with the basic tags.
TiffBuilder Basic(bool be, std::uint32_t w, std::uint32_t h, std::uint32_t bits, std::uint32_t samples,
                  std::uint32_t photometric, std::uint32_t compression = 1) {
    // BitsPerSample gets one value per sample. RowsPerStrip is left out on purpose of the layout:
    // tests that need several strips add 278 themselves, and the others have the picture in one
    // strip.
    TiffBuilder b(be);
    b.Long(256, w).Long(257, h).Add(258, 3, std::vector<std::uint32_t>(samples, bits)).Short(259, compression)
        .Short(262, photometric).Short(277, samples);
    return b;
}

// Goes through the graphic and then Assign, so the tests see the pixels after the conversion to a
// bitmap too. Exceptions pass through to the caller, which LoadError relies on.
TBitmap Load(const Bytes& file) {
    TTIFFGraphic g;
    TMemoryStream s(file);
    g.LoadFromStream(s);
    TBitmap b;
    b.Assign(g);
    return b;
}

// An empty result means the file loaded; otherwise it is the text of the exception. The table
// tests compare this one string for both outcomes.
std::string LoadError(const Bytes& file) {
    try {
        Load(file);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// These texts are compared whole, so a change of wording in the reader has to be made here as
// well.
const std::string kCompression = "Cannot load image. The compression scheme is not supported for TIF/TIFF files.";
const std::string kInvalid = "Cannot load image. Invalid or unexpected TIF/TIFF image format.";

// ---------------------------------------------------------------------------
// Directory rules and edge cases

TEST(TiffReader, SignatureTest) {
    // Each refused case departs from the accepted ones in a single respect, so a failure names the
    // rule that broke.
    struct Case {
        Bytes bytes;
        bool accepted;
    };
    // The accepted files are 9 bytes long with the directory offset at 8, the smallest size at
    // which that offset still lies inside the stream.
    const Case cases[] = {
        {{'I', 'I', 42, 0, 8, 0, 0, 0, 0}, true},
        {{'M', 'M', 0, 42, 0, 0, 0, 8, 0}, true},
        {{'I', 'I', 42, 0, 8, 0, 0, 0}, false},      // exactly 8 bytes
        {{'I', 'I', 43, 0, 8, 0, 0, 0, 0}, false},   // BigTIFF
        {{'I', 'M', 42, 0, 8, 0, 0, 0, 0}, false},
        {{'I', 'I', 42, 0, 9, 0, 0, 0, 0}, false},   // IFD offset at the end
    };
    for (const Case& c : cases) {
        TMemoryStream s(c.bytes);
        s.SetPosition(0);
        EXPECT_EQ(TTIFFGraphic::AcceptsStream(s), c.accepted);
        // The check must put the position back where it found it, accepted or not, so that the
        // caller can go on to load from the same place.
        EXPECT_EQ(s.Position(), 0);
    }
}

TEST(TiffReader, RegisteredForItsExtensions) {
    // The extensions come in both cases, and each has to lead to the same class record.
    for (const char* ext : {"tif", "TIFF", "fax"}) {
        const auto e = FileFormatList().FindExtension(ext);
        ASSERT_TRUE(e) << ext;
        const TGraphicClass* cls = e->ClassEntry->GraphicClass;
        // The addresses are compared: the list must refer to the one shared class record, not to a
        // copy with equal contents.
        ASSERT_EQ(cls, &graphic_classes::TIFF);
        ASSERT_NE(cls->Create, nullptr);
        EXPECT_NE(dynamic_cast<TTIFFGraphic*>(cls->Create().get()), nullptr);
        EXPECT_EQ(cls->AcceptsStream, &TTIFFGraphic::AcceptsStream);
    }
}

TEST(TiffReader, FaxLoadsAsBilevelWithWhiteFirst) {
    const fs::path p = velmaro::test::TestData("libtiff") / "testfax3_bug_513.tiff";
    // The file is not built here but belongs to the test data, so its absence is handled by the
    // macro instead of failing in LoadFromFile.
    if (!fs::exists(p)) VELMARO_SKIP_OR_FAIL("libtiff test images absent");
    TTIFFGraphic g;
    g.LoadFromFile(p);
    EXPECT_EQ(g.Props.Packing, PackFax3);
    EXPECT_EQ(g.PixelFormat(), TPixelFormat::pf1bit);
    // An assertion rather than an expectation, because the next lines index both entries.
    ASSERT_EQ(g.Palette().size(), 2u);
    EXPECT_EQ(g.Palette()[0], (TPaletteEntry{255, 255, 255}));
    EXPECT_EQ(g.Palette()[1], (TPaletteEntry{0, 0, 0}));
}

TEST(TiffReader, BothByteOrdersLoadAlike) {
    // 16-bit RGB samples: swapped for "MM", then scaled to 8 bits.
    for (int bits : {8, 16}) {
        // The six values make two RGB pixels. Both rows hold the same samples and differ only in
        // the order of the bytes within a sample.
        Bytes le, be;
        for (std::uint32_t v : {0x0000u, 0x1234u, 0xFFFFu, 0x8081u, 0x00FFu, 0xFF00u}) {
            if (bits == 8) {
                // At 8 bits a sample has no byte order, so both rows are equal and the "MM" file
                // must be read without any swapping.
                le.push_back(std::uint8_t(v >> 8));
                be.push_back(std::uint8_t(v >> 8));
            } else {
                le.insert(le.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
                be.insert(be.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
            }
        }
        const TBitmap a = Load(Basic(false, 2, 1, bits, 3, 2).Strips({le}).Build());
        const TBitmap b = Load(Basic(true, 2, 1, bits, 3, 2).Strips({be}).Build());
        ASSERT_EQ(a.PixelFormat(), TPixelFormat::pf24bit);
        // Six bytes are the two 24-bit pixels; any padding behind them in the scan line is not
        // compared.
        EXPECT_EQ(std::memcmp(a.ScanLineRead(0), b.ScanLineRead(0), 6), 0);
        // 0x1234 x 255 / 65535 = 18; 0x8081 -> 128; blue, green, red order.
        if (bits == 16) {
            EXPECT_EQ(a.Pixel(0, 0), RGBColor(0, 18, 255));
        }
    }
}

TEST(TiffReader, PalettesAndGreys) {
    struct Case {
        std::uint32_t bits, photometric;
        Bytes row;
        TPixelFormat format;
        std::size_t paletteSize;
        std::vector<TColor> pixels;
    };
    // Colour map: entry i = (i x 4096, 0, 65535 - i x 4096) for 16 entries.
    auto map = [](std::uint32_t n) {
        // A TIFF colour map is stored by component: all reds, then all greens, then all blues. The
        // greens keep the zeros the vector starts with.
        std::vector<std::uint32_t> m(3 * n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The mask makes the ramp repeat every 16 entries, so entry 255 of an 8-bit map equals
            // entry 15. Entry 1 is 4096 red and 61439 blue, which divided by 257 gives 15 and 239.
            m[i] = (i * 4096) & 0xFFFF;
            m[2 * n + i] = 0xFFFF - ((i * 4096) & 0xFFFF);
        }
        return m;
    };
    // Two-bit pictures come out as 4-bit bitmaps: grey 1 becomes 1 x 15 / 3 = 5, shown as 5 x 17 =
    // 85. With white as zero, the 4-bit value 8 shows as 255 - 136 = 119. The 12-bit row holds
    // 0xFFF, 0x800 and 0, and 2048 x 255 / 4095 truncates to 127.
    const Case cases[] = {
        {8, 3, {0, 1, 255}, TPixelFormat::pf8bit, 256, {RGBColor(0, 0, 255), RGBColor(15, 0, 239), RGBColor(239, 0, 15)}},
        {4, 3, {0x1F, 0x20}, TPixelFormat::pf4bit, 16, {RGBColor(15, 0, 239), RGBColor(239, 0, 15), RGBColor(31, 0, 223)}},
        {2, 3, {0b00011011}, TPixelFormat::pf4bit, 16, {RGBColor(0, 0, 255), RGBColor(15, 0, 239), RGBColor(31, 0, 223)}},
        {1, 0, {0b01000000}, TPixelFormat::pf1bit, 2, {clWhite, clBlack, clWhite}},
        {2, 1, {0b00011011}, TPixelFormat::pf4bit, 16, {RGBColor(0, 0, 0), RGBColor(85, 85, 85), RGBColor(170, 170, 170)}},
        {2, 0, {0b00011011}, TPixelFormat::pf4bit, 16, {clWhite, RGBColor(170, 170, 170), RGBColor(85, 85, 85)}},
        {4, 0, {0x0F, 0x80}, TPixelFormat::pf4bit, 16, {clWhite, clBlack, RGBColor(119, 119, 119)}},
        {12, 1, {0xFF, 0xF8, 0x00, 0x00, 0x00}, TPixelFormat::pf8bit, 256, {clWhite, RGBColor(127, 127, 127), RGBColor(0, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, photometric " << c.photometric);
        TiffBuilder b = Basic(false, 3, 1, c.bits, 1, c.photometric);
        // Only the palette scheme gets a map, with exactly 2^bits entries per component.
        if (c.photometric == 3) b.Add(320, 3, map(1u << c.bits));
        const TBitmap bmp = Load(b.Strips({c.row}).Build());
        EXPECT_EQ(bmp.PixelFormat(), c.format);
        EXPECT_EQ(bmp.Palette().size(), c.paletteSize);
        // Three pixels do not fill the last byte of the rows below 8 bits; the 2-bit rows carry a
        // fourth sample that must not be shown.
        for (int x = 0; x < 3; ++x) EXPECT_EQ(bmp.Pixel(x, 0), c.pixels[x]) << "pixel " << x;
    }
}

// In the PackBits case a header n below 128 copies the next n + 1 bytes: 3 is followed by the four
// pixels of the first strip, and 0, 0 and 1 by one, one and two pixels of the second. The first
// strip's end has to be found from the second one's offset.
TEST(TiffReader, StripsRowsAndByteCounts) {
    // Four rows of 2 grey pixels, three ways of cutting them into strips.
    const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8};
    // Every way of cutting must give the same picture, so one check serves them all. Each pixel
    // has its own value, which shows up strips that are swapped or shifted.
    auto check = [&](const TBitmap& bmp) {
        ASSERT_EQ(bmp.Height(), 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 2; ++x) EXPECT_EQ(GetRValue(bmp.Pixel(x, y)), rows[y * 2 + x]) << x << "," << y;
    };
    // RowsPerStrip absent: one strip.
    check(Load(Basic(false, 2, 4, 8, 1, 1).Strips({rows}).Build()));
    // Three rows a strip, the last strip shorter.
    check(Load(Basic(true, 2, 4, 8, 1, 1).Long(278, 3).Strips({Bytes(rows.begin(), rows.begin() + 6), Bytes(rows.begin() + 6, rows.end())}).Build()));
    // Rows per strip 1, then 2: the last value holds for the strips beyond.
    check(Load(Basic(false, 2, 4, 8, 1, 1).Add(278, 4, {1, 2})
                   .Strips({Bytes(rows.begin(), rows.begin() + 2), Bytes(rows.begin() + 2, rows.begin() + 6),
                            Bytes(rows.begin() + 6, rows.end())}).Build()));
    // Stored data is read for the strip's size, whatever its byte count says.
    check(Load(Basic(false, 2, 4, 8, 1, 1).Long(279, 1).Strips({rows}, false).Build()));
    // PackBits strips without StripByteCounts: each runs to the next.
    check(Load(Basic(false, 2, 4, 8, 1, 1, 32773).Long(278, 2)
                   .Strips({{3, 1, 2, 3, 4}, {0x00, 5, 0x00, 6, 0x01, 7, 8}}, false).Build()));
}

// Each file is sound but for the one thing named. The "compression absent" case does write the
// compression entry, with the value 0.
TEST(TiffReader, FailuresCarryTheirTexts) {
    struct Case {
        const char* what;
        Bytes file;
        // An empty text asks only that loading fails with some message, which suits the size case,
        // where the picture would need 10 000 000 000 bytes.
        std::string message;
    };
    // Three bytes are one whole 8-bit grey row, so for the grey cases the amount of data is not
    // what makes them fail.
    const Bytes row = {0, 0, 0};
    const Case cases[] = {
        {"width 0", Basic(false, 0, 1, 8, 1, 1).Strips({row}).Build(), kInvalid},
        {"no image data", Basic(false, 3, 1, 8, 1, 1).Build(), kInvalid},
        {"old-style JPEG", Basic(false, 3, 1, 8, 1, 1, 6).Strips({row}).Build(), kCompression},
        {"compression absent", Basic(false, 3, 1, 8, 1, 1, 0).Strips({row}).Build(), kCompression},
        {"32-bit samples", Basic(false, 3, 1, 32, 1, 1).Strips({row}).Build(),
         "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
        {"floating point", Basic(false, 3, 1, 16, 1, 1).Short(339, 3).Strips({row}).Build(),
         "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
        {"five samples", Basic(false, 3, 1, 8, 5, 2).Strips({row}).Build(),
         "Sample count per pixel does not correspond to the given color scheme."},
        {"transparency mask", Basic(false, 3, 1, 8, 3, 4).Strips({row}).Build(),
         "Color conversion failed. Could not find a proper method."},
        {"too large", Basic(false, 100000, 100000, 8, 1, 1).Strips({row}).Build(), ""},
        {"byte order", [] { Bytes b = Basic(false, 3, 1, 8, 1, 1).Strips({{0, 0, 0}}).Build(); b[1] = 'M'; return b; }(), kInvalid},
        {"BigTIFF", [] { Bytes b = Basic(false, 3, 1, 8, 1, 1).Strips({{0, 0, 0}}).Build(); b[2] = 43; return b; }(), kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = LoadError(c.file);
        if (c.message.empty()) EXPECT_FALSE(got.empty());
        else EXPECT_EQ(got, c.message);
    }
}

// Two SHORTs fit the four-byte field and stand there as 00 02 00 01. They have to be swapped one
// by one: swapping the field as a single 32-bit number would give {1, 2} instead of {2, 1}.
TEST(TiffReader, MotorolaSubsamplingInTheValueField) {
    TTIFFGraphic g;
    TMemoryStream s(Basic(true, 2, 2, 8, 3, 6).Add(530, 3, {2, 1}).Strips({Bytes(8, 128)}).Build());
    // The index counts directories from 0, and the result tells whether there is one at that
    // index.
    ASSERT_TRUE(g.ReadProperties(s, 0));
    EXPECT_EQ(g.Props.ChromaSubsampling, (TByteArray{2, 1}));
}

// One resolution is a RATIONAL and the other a FLOAT, so both kinds of value go through the
// conversion and must agree. The file is "MM", so each field is also a test of swapping.
TEST(TiffReader, PropertiesFromTheTable) {
    TTIFFGraphic g;
    TMemoryStream s(Basic(true, 5, 7, 8, 3, 2).Add(282, 5, {300, 1}).Add(283, 11, {0x43960000u /* 300.0f */})
                        .Short(296, 3).Short(317, 2).Short(284, 1).Strips({Bytes(105)}).Build());
    ASSERT_TRUE(g.ReadProperties(s, 0));
    EXPECT_EQ(g.Props.FormatVersion, 42u);
    EXPECT_TRUE(g.Props.FlagSet & FlagBigEndian);
    EXPECT_EQ(g.Props.PixelWidth, 5);
    EXPECT_EQ(g.Props.PixelHeight, 7);
    EXPECT_EQ(g.Props.Scheme, SchemeRGB);
    // Bits of a whole pixel: three samples of 8.
    EXPECT_EQ(g.Props.PixelBits, 24);
    // RowsPerStrip is absent here, so the single strip is taken to hold all 7 rows.
    EXPECT_EQ(g.Props.StripRows, (TCardinalArray{7}));
    // The unit is the centimetre, so 300 per centimetre becomes 300 x 2.54 = 762 per inch.
    EXPECT_FLOAT_EQ(g.Props.DpiX, 762.0f);
    EXPECT_FLOAT_EQ(g.Props.DpiY, 762.0f);
    EXPECT_EQ(g.Props.PredictorKind, 2u);
    EXPECT_EQ(g.Props.PlaneLayout, 1u);
    // Asking past the last directory is answered with false, not with an exception.
    EXPECT_FALSE(g.ReadProperties(s, 1));  // one image only
}

TEST(TiffReader, IfdChainThatLoopsEnds) {
    Bytes f = Basic(false, 1, 1, 8, 1, 1).Strips({{9}}).Build();
    // Point the next-IFD offset back at the directory itself.
    const std::size_t n = f[8] | (f[9] << 8);
    // The directory starts at 8 with its two-byte count, so the next offset follows the n entries.
    // With the 8 entries of this file it lies at 8 + 2 + 96 = 106.
    const std::size_t next = 8 + 2 + 12 * n;
    // The file is little-endian and the other three bytes are already zero, so one byte makes the
    // whole offset 8.
    f[next] = 8;
    TTIFFGraphic g;
    TMemoryStream s(f);
    EXPECT_TRUE(g.ReadProperties(s, 0));
    // Each further call starts from the beginning of the file again, since the directories are
    // counted from the header.
    s.SetPosition(0);
    EXPECT_TRUE(g.ReadProperties(s, 1));  // the same directory once more
    s.SetPosition(0);
    // The walk must stop once it has come back to a directory it knows; without that a loop in the
    // chain would never end for a large index.
    EXPECT_FALSE(g.ReadProperties(s, 2));
}

TEST(TiffReader, PredictorOn16BitSamplesAndTwoSamples) {
    // Differencing over 16-bit samples in file order; stride of two samples.
    for (bool be : {false, true}) {
        auto put = [&](Bytes& b, std::uint16_t v) {
            if (be) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
            else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        };
        Bytes row;
        // Grey, alpha: (0x1000, 0xFFFF), then +0x0100 grey (carries into the high byte), +0 alpha.
        put(row, 0x10FF);
        put(row, 0xFFFF);
        put(row, 0x0101);
        put(row, 0x0000);
        // A PackBits header of 7 announces 8 literal bytes, the whole row. The packed form sends
        // the row through a decoder before the differences are summed.
        Bytes packed = {static_cast<std::uint8_t>(row.size() - 1)};
        packed.insert(packed.end(), row.begin(), row.end());
        const TBitmap bmp = Load(Basic(be, 2, 1, 16, 2, 1, 32773).Short(317, 2).Short(338, 2).Strips({packed}).Build());
        EXPECT_EQ(GetRValue(bmp.Pixel(0, 0)), 0x10FF * 255 / 65535);
        // 0x10FF + 0x0101 = 0x1200, which scales to 17. Summing the bytes one by one would lose
        // the carry and give 0x1100, which scales to 16, so this pixel tells the two apart.
        EXPECT_EQ(GetRValue(bmp.Pixel(1, 0)), 0x1200 * 255 / 65535);
    }
}

TEST(TiffReader, FillOrderReversesEveryCompression) {
    // Mirrors the bits of each byte: 0x01 becomes 0x80 and the other way round, while 0x3C is its
    // own mirror image.
    auto reverse = [](Bytes b) {
        for (auto& v : b) {
            std::uint8_t r = 0;
            for (int i = 0; i < 8; ++i)
                if (v & (1 << i)) r |= std::uint8_t(0x80 >> i);
            v = r;
        }
        return b;
    };
    const Bytes plain = {0x01, 0x80, 0x3C};
    const TBitmap none = Load(Basic(false, 3, 1, 8, 1, 1).Short(266, 2).Strips({reverse(plain)}).Build());
    // The run header is reversed along with the pixels (2 is stored as 0x40), so the bits must be
    // turned back before the data is unpacked, not after.
    const TBitmap pb = Load(Basic(false, 3, 1, 8, 1, 1, 32773).Short(266, 2).Strips({reverse({2, 0x01, 0x80, 0x3C})}).Build());
    for (const TBitmap* b : {&none, &pb})
        for (int x = 0; x < 3; ++x) EXPECT_EQ(GetRValue(b->Pixel(x, 0)), plain[x]);
}

// A data unit holds its lumas row by row and then one Cb and one Cr. A chroma of 128 stands for
// zero, so any colour in the result would come from misplaced samples.
TEST(TiffReader, SubsampledYCbCrIsUpsampled) {
    // A 2 x 2 block of lumas 10, 20, 30, 40 with one chroma pair (128, 128):
    // every pixel is its luma in grey.
    const TBitmap bmp = Load(Basic(false, 2, 2, 8, 3, 6).Add(530, 3, {2, 2}).Strips({{10, 20, 30, 40, 128, 128}}).Build());
    EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(10, 10, 10));
    EXPECT_EQ(bmp.Pixel(1, 0), RGBColor(20, 20, 20));
    EXPECT_EQ(bmp.Pixel(0, 1), RGBColor(30, 30, 30));
    EXPECT_EQ(bmp.Pixel(1, 1), RGBColor(40, 40, 40));
}

TEST(TiffReader, CmykLoadsAs24Bit) {
    const TBitmap bmp = Load(Basic(false, 2, 1, 8, 4, 5).Strips({{0, 0, 0, 255, 10, 20, 30, 0}}).Build());
    EXPECT_EQ(bmp.PixelFormat(), TPixelFormat::pf24bit);
    // Full black alone must give black although the other three inks are zero.
    EXPECT_EQ(bmp.Pixel(0, 0), clBlack);
    // Without black each channel is 255 less its ink: 255 - 10 = 245, 255 - 20 = 235 and 255 - 30
    // = 225.
    EXPECT_EQ(bmp.Pixel(1, 0), RGBColor(245, 235, 225));
}

TEST(TiffReader, HostileCountsAndOffsets) {
    // Values pointing past the end, huge counts, strips outside the file:
    // each file loads (rows the data do not reach are black) or fails with
    // the invalid-format text, and nothing outside the file is read.
    struct Case {
        const char* what;
        Bytes file;
        // True asks for an empty error text, false for exactly the invalid-format text; another
        // message fails the case.
        bool loads;
    };
    // Works on files whose last bytes are a long list: the builder puts long values behind the
    // directory in tag order, and these files have no strip data after them.
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    // The 4000 offsets take 16000 bytes. Cutting 100 leaves the first four intact, and the file
    // loads. Cutting 15990 leaves 10 bytes, two and a half offsets, while rows of one per strip
    // need four. The picture that hangs over the edge needs 100000 / 16 = 6250 tiles.
    const Case cases[] = {
        {"strip offset past the end", Basic(false, 4, 4, 8, 1, 1).Long(273, 0xFFFFFF00u).Long(279, 16).Build(), true},
        {"strip count huge", Basic(false, 4, 4, 8, 1, 1).Long(273, 8).Long(279, 0xFFFFFFFFu).Build(), true},
        {"colour map past the end",
         cut(Basic(false, 4, 4, 8, 1, 3).Add(273, 4, {8, 8}).Add(279, 4, {1, 2}).Add(320, 3, std::vector<std::uint32_t>(768, 1)).Build(), 100),
         true},
        // Only the four strips of the picture are read from the lists: a
        // tail past the end is never looked at; a used part past it fails.
        {"strip offsets past the end beyond the strips used",
         cut(Basic(false, 4, 4, 8, 1, 1).Add(273, 4, std::vector<std::uint32_t>(4000, 8)).Long(278, 1).Build(), 100), true},
        {"strip offsets past the end",
         cut(Basic(false, 4, 4, 8, 1, 1).Add(273, 4, std::vector<std::uint32_t>(4000, 8)).Long(278, 1).Build(), 15990),
         false},
        {"strip byte counts past the end beyond the strips used",
         cut(Basic(false, 4, 4, 8, 1, 1).Long(273, 8).Add(279, 4, std::vector<std::uint32_t>(4000, 16)).Build(), 100), true},
        {"tile far larger than the picture", Basic(false, 4, 4, 8, 1, 1).Long(322, 65536 + 16).Long(323, 16).Long(324, 8).Build(), false},
        // Each 65536 x 16 tile is allowed alone, but the 6250 of them would
        // be decoded whole for a picture one pixel wide.
        {"tiles that mostly hang over the edge", Basic(false, 1, 100000, 8, 1, 1).Long(322, 65536).Long(323, 16).Long(324, 8).Build(), false},
        {"deflate garbage", Basic(false, 4, 4, 8, 1, 1, 8).Short(317, 2).Strips({{1, 2, 3}}).Build(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadError(c.file), c.loads ? "" : kInvalid);
    }
}

// Lists of strip or tile offsets and byte counts longer than the chunks of
// the picture are read only as far as those chunks: the values beyond them
// are never loaded.
TEST(TiffReader, OffsetListsAreReadOnlyForTheChunksUsed) {
    struct Case {
        const char* what;
        Bytes file;
        // The number of strips or tiles the picture needs, counted over all planes; the lists in
        // the files hold 5000 values each.
        std::uint32_t chunks;
    };
    const Bytes rows(16, 7);
    // Four rows at two a strip make 2 chunks, three separate planes of one strip make 3, and a
    // width of 20 in tiles of 16 makes 2. The offsets all point at byte 8, the directory itself,
    // so the pixels mean nothing and are not compared.
    const Case cases[] = {
        {"one strip, many offsets", Basic(false, 4, 4, 8, 1, 1).Add(273, 4, std::vector<std::uint32_t>(5000, 8))
                                        .Add(279, 4, std::vector<std::uint32_t>(5000, 16)).Build(), 1},
        {"strips of two rows", Basic(true, 4, 4, 8, 1, 1).Long(278, 2).Add(273, 4, std::vector<std::uint32_t>(5000, 8))
                                   .Build(), 2},
        {"strips of varying rows", Basic(false, 4, 4, 8, 1, 1).Add(278, 4, std::vector<std::uint32_t>(5000, 1))
                                       .Add(273, 4, std::vector<std::uint32_t>(5000, 8)).Build(), 4},
        {"separate planes", Basic(false, 4, 4, 8, 3, 2).Short(284, 2).Add(273, 4, std::vector<std::uint32_t>(5000, 8))
                                .Build(), 3},
        {"tiles", Basic(false, 20, 4, 8, 1, 1).Long(322, 16).Long(323, 16).Add(324, 4, std::vector<std::uint32_t>(5000, 8))
                      .Add(325, 4, std::vector<std::uint32_t>(5000, 16)).Build(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTIFFGraphic g;
        TMemoryStream s(c.file);
        ASSERT_NO_THROW(g.LoadFromStream(s));
        // Tiles are counted in the same property as strips.
        EXPECT_EQ(g.Props.StripTotal, c.chunks);
    }
}

// The three thirds of a colour map longer than 3 x 2^BitsPerSample values
// are red, green and blue, wherever the map's length puts them.
TEST(TiffReader, LongColourMapIsReadInThirds) {
    // The lengths put the start of the greens at 300, 1000 and 70000 instead of 256. The last is
    // past the reach of a 16-bit index.
    for (const bool be : {false, true}) {
        for (const std::uint32_t n : {300u, 1000u, 70000u}) {
            SCOPED_TRACE(testing::Message() << n << " entries, " << (be ? "MM" : "II"));
            // Entry i below 256: red i, green 255 - i, blue 128 (in 16 bits).
            std::vector<std::uint32_t> map(3 * n, 0x8080);
            for (std::uint32_t i = 0; i < n; ++i) {
                // Multiplying by 257 repeats the byte in both halves, so dividing by 257 gives it
                // back exactly. The greens are the complement: entry 200 has 200 red and 55 green.
                map[i] = (i % 256) * 257;
                map[n + i] = 0xFFFF - (i % 256) * 257;
            }
            const TBitmap bmp = Load(Basic(be, 3, 1, 8, 1, 3).Add(320, 3, map).Strips({{0, 1, 200}}).Build());
            ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf8bit);
            // However long the map, an 8-bit picture uses the first 256 entries of each third.
            EXPECT_EQ(bmp.Palette().size(), 256u);
            EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(0, 255, 128));
            EXPECT_EQ(bmp.Pixel(1, 0), RGBColor(1, 254, 128));
            EXPECT_EQ(bmp.Pixel(2, 0), RGBColor(200, 55, 128));
        }
    }
}

// LZW and deflate strips, with and without the predictor, in strips of one
// row: a whole strip, one cut short (what it holds, then zeros, the
// predictor run over the whole row) and one that is garbage. Nothing of an
// earlier strip shows through.
TEST(TiffReader, PackedStripsCutShortEndInZeros) {
    const std::uint32_t w = 7;
    const std::size_t line = w * 3;
    // These are the bytes as stored in the strips. With the predictor on they count as
    // differences, and the expected pixels are worked out from them further down.
    std::vector<Bytes> raw(3, Bytes(line));
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < line; ++i) raw[r][i] = static_cast<std::uint8_t>(1 + i * (r + 3) + r * 50);
    // Eight bytes end inside the third pixel, after its second sample, so the cut falls between
    // the components of a pixel.
    const std::size_t kept = 8;  // bytes the cut strip still gives
    for (const std::uint32_t compression : {5u, 8u}) {
        for (const bool predictor : {false, true}) {
            SCOPED_TRACE(std::to_string(compression) + (predictor ? " with predictor" : ""));
            std::vector<Bytes> strips;
            for (std::size_t r = 0; r < 2; ++r)
                strips.push_back(compression == 5 ? test::ReferenceEncode(raw[r], 8, true, 1) : test::ZlibCompress(raw[r]));
            // The cut strip: a stream of its first bytes only, without an end.
            const Bytes head(raw[1].begin(), raw[1].begin() + kept);
            strips[1] = compression == 5 ? test::ReferenceEncode(head, 8, true, 1) : test::ZlibCompress(head);
            // The encoded stream loses its last byte, so its end is missing as well as the rest of
            // the row.
            if (compression == 5) strips[1].resize(strips[1].size() - 1);
            else strips[1].resize(strips[1].size() - 4);
            strips.push_back({0xFF, 0x13, 0x77});
            // A zlib stream closes with a four-byte checksum, and this strip has lost those four
            // bytes; its pixels must be used all the same.
            TiffBuilder b = Basic(false, w, 3, 8, 3, 2, compression);
            // One row a strip gives each of the three streams its own row, so leftovers from the
            // good first strip would be seen in the two after it.
            b.Long(278, 1);
            if (predictor) b.Short(317, 2);
            const TBitmap bmp = Load(b.Strips(strips).Build());
            // The cut row starts as zeros and gets the kept bytes copied over its start; the
            // garbage row is expected to decode to nothing.
            std::vector<Bytes> want = {raw[0], Bytes(line, 0), Bytes(line, 0)};
            std::copy(head.begin(), head.end(), want[1].begin());
            for (std::size_t r = 0; r < 3; ++r) {
                // The sums run over the zeros too, so the last values carry on to the right. In
                // the cut row the second pixel is 114, 122, 130 and the third adds 75, 79 and 0,
                // giving 189, 201, 130, which every later pixel repeats.
                if (predictor)
                    for (std::size_t i = 3; i < line; ++i) want[r][i] = static_cast<std::uint8_t>(want[r][i] + want[r][i - 3]);
                // The scan line holds blue, green, red and the file red, green, blue, hence the
                // crossed indexes below.
                const std::uint8_t* got = bmp.ScanLineRead(static_cast<int>(r));
                for (std::size_t x = 0; x < w; ++x) {
                    ASSERT_EQ(got[3 * x], want[r][3 * x + 2]) << r << "," << x;
                    ASSERT_EQ(got[3 * x + 1], want[r][3 * x + 1]) << r << "," << x;
                    ASSERT_EQ(got[3 * x + 2], want[r][3 * x]) << r << "," << x;
                }
            }
        }
    }
}

TEST(TiffReader, RedBlueSwapMatchesTheColourManager) {
    // The reader's loop for 8-bit RGB and RGBA rows against the converter's.
    for (bool alpha : {false, true}) {
        // An odd width that no power-of-two block divides, so a block loop has pixels left over at
        // the end.
        const std::size_t n = 37, k = alpha ? 4 : 3;
        Bytes src(n * k);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
        TColorManager cm;
        // The colour manager is the slower reference here: it is set up for the same change of
        // order, and the special loops must agree with it byte for byte.
        cm.SetSrcScheme(alpha ? SchemeRGBA : SchemeRGB);
        cm.SetDstScheme(alpha ? SchemeBGRA : SchemeBGR);
        cm.SetSrcSamples(static_cast<int>(k));
        cm.SetDstSamples(static_cast<int>(k));
        // The source is kept apart from both results, because it is read again in the loop below.
        Bytes plain(n * k, 0), fast(n * k, 0);
        cm.TransformRow(src.data(), plain.data(), n);
        SwapRedBlue8(src.data(), fast.data(), n, alpha);
        EXPECT_EQ(fast, plain);
        // With differencing undone first, sample by sample, as a plain loop;
        // rows of every length around the blocks of the vector loop, written
        // exactly (the byte after the row is left alone).
        for (std::size_t m = 1; m <= n; ++m) {
            Bytes summed(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(m * k));
            // Each sample adds the same component of the pixel before, k bytes back, modulo 256.
            // The first pixel has nothing before it and stays as it is.
            for (std::size_t i = k; i < summed.size(); ++i) summed[i] = static_cast<std::uint8_t>(summed[i] + summed[i - k]);
            // Both buffers have one byte more than the row, filled with the same value. Comparing
            // the whole buffers therefore also catches a write one byte past the end.
            Bytes want(m * k + 1, 0x5A), got(m * k + 1, 0x5A);
            cm.TransformRow(summed.data(), want.data(), m);
            UndoPredictorSwapRedBlue8(src.data(), got.data(), m, alpha);
            EXPECT_EQ(got, want) << m;
        }
    }
}

TEST(TiffReader, FewerByteCountsThanStrips) {
    // Three PackBits strips, one byte count: the others run to the next
    // strip or the end of the file.
    const Bytes rows = {1, 2, 3, 4, 5, 6};
    TiffBuilder b = Basic(false, 2, 3, 8, 1, 1, 32773);
    // Leaving out the automatic counts makes room for a single one of 3, the true size of the
    // first strip. Each strip is a header of 1 followed by two literal pixels.
    b.Long(278, 1).Strips({{1, 1, 2}, {1, 3, 4}, {1, 5, 6}}, false).Long(279, 3);
    const TBitmap bmp = Load(b.Build());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(GetRValue(bmp.Pixel(x, y)), rows[y * 2 + x]);
}

#ifdef VELMARO_HAVE_LIBTIFF

// ---------------------------------------------------------------------------
// libtiff's raw samples and our conversions

struct Quiet {
    // The handlers are global to libtiff, so this silences its messages for the rest of the
    // process. Results are judged by return values instead.
    Quiet() {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    }
};

// The samples of the first image as libtiff decodes them (after its
// predictor and bit order handling), one value per sample, interleaved.
struct Raw {
    std::uint32_t w = 0, h = 0;
    // The defaults stand in where a field is missing and libtiff has no value to give.
    std::uint16_t bits = 1, spp = 1, photometric = 0, planar = 1, compression = 1;
    std::vector<std::uint16_t> map[3];
    // Interleaved even when the file keeps its planes apart: sample s of pixel (x, y) is at (y x w
    // + x) x spp + s.
    std::vector<std::uint32_t> samples;
    // Set when libtiff was asked to turn JPEG data into RGB, so that Expected does not convert the
    // colours a second time.
    bool rgbFromJpeg = false;
};

std::uint32_t SampleAt(const std::uint8_t* row, std::size_t i, unsigned bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        // libtiff has already put 16-bit samples into the machine's byte order. The copy avoids
        // reading through a pointer that may not be aligned.
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    std::uint32_t v = 0;
    // Other depths are packed from the highest bit down and may cross bytes: the second 12-bit
    // sample starts at bit 12, the low half of byte 1, and ends with byte 2.
    std::size_t pos = i * bits;
    for (unsigned k = 0; k < bits; ++k, ++pos) v = (v << 1) | ((row[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
}

// Gives nothing when the file cannot be opened, has no size, has samples above 16 bits, is over 50
// million pixels or has a chunk that fails to decode. Callers take that as having no reference to
// compare with.
std::optional<Raw> ReadRaw(const fs::path& file) {
    // Being static, it runs once, before the first file is opened.
    static Quiet quiet;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) return std::nullopt;
    Raw r;
    bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.w) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &r.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &r.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &r.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &r.photometric);
    std::uint16_t subH = 1, subV = 1;
    if (r.photometric == PHOTOMETRIC_YCBCR) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &subH, &subV);
        if (r.compression == COMPRESSION_JPEG) {
            // Lets the JPEG codec give upsampled RGB. It has to be set before the strip or tile
            // size is asked for, because that size depends on the mode.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            r.rgbFromJpeg = true;
            subH = subV = 1;
        }
    }
    if (r.photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *rm, *gm, *bm;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &rm, &gm, &bm)) {
            // The three arrays belong to libtiff and last only as long as the open file, so their
            // 2^bits entries are copied.
            const std::size_t n = std::size_t(1) << std::min<int>(r.bits, 16);
            r.map[0].assign(rm, rm + n);
            r.map[1].assign(gm, gm + n);
            r.map[2].assign(bm, bm + n);
        }
    }
    // Checked before the sample buffer is allocated, since the sizes come straight from the file.
    if (!ok || r.w == 0 || r.h == 0 || r.bits > 16 || std::uint64_t(r.w) * r.h > 50'000'000) {
        TIFFClose(tif);
        return std::nullopt;
    }
    r.samples.assign(std::size_t(r.w) * r.h * r.spp, 0);
    const bool tiled = TIFFIsTiled(tif);
    // A strip is treated as a tile as wide as the picture, so one set of loops handles both
    // layouts.
    std::uint32_t cw = r.w, ch = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &ch);
        // A file without RowsPerStrip gets a huge default, meaning a single strip; the limit keeps
        // the rounding up below from overflowing for it.
        ch = std::min(ch, r.h);
    }
    const unsigned planes = r.planar == PLANARCONFIG_SEPARATE ? r.spp : 1;
    // With separate planes a chunk holds one component only, so its rows are counted with one
    // sample per pixel.
    const unsigned perPixel = planes > 1 ? 1 : r.spp;
    const std::size_t chunkSize = static_cast<std::size_t>(tiled ? TIFFTileSize(tif) : TIFFStripSize(tif));
    std::vector<std::uint8_t> buf(chunkSize + 16);
    // Rounded up, so that chunks hanging over the right and lower edges count: a width of 67 in
    // tiles of 16 gives 5 across.
    const std::uint32_t across = (r.w + cw - 1) / cw, down = (r.h + ch - 1) / ch;
    // Each row starts on a whole byte: three 12-bit samples are 36 bits and take 5 bytes.
    const std::size_t line = (std::size_t(cw) * r.bits * perPixel + 7) / 8;
    for (unsigned p = 0; p < planes && ok; ++p) {
        for (std::uint32_t ty = 0; ty < down && ok; ++ty) {
            for (std::uint32_t tx = 0; tx < across && ok; ++tx) {
                // Chunks are numbered left to right, then down, then plane by plane. With 5 across
                // and 3 down, the third chunk of the second plane is (1 x 3 + 0) x 5 + 2 = 17.
                const std::uint32_t index = (p * down + ty) * across + tx;
                const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, index, buf.data(), chunkSize)
                                           : TIFFReadEncodedStrip(tif, index, buf.data(), chunkSize);
                // The conditions of all three loops see this, so reading ends after the first
                // chunk that fails.
                if (got < 0) ok = false;
                const std::uint32_t rows = std::min(ch, r.h - ty * ch);
                if (subH != 1 || subV != 1) {
                    // Subsampled data comes in units of subH x subV lumas followed by one Cb and
                    // one Cr. A partly covered block at the edge is stored whole, hence the
                    // rounding up.
                    const std::size_t blocks = (cw + subH - 1) / subH, unit = std::size_t(subH) * subV + 2;
                    for (std::uint32_t y = 0; y < rows; ++y)
                        for (std::uint32_t x = 0; x < cw && tx * cw + x < r.w; ++x) {
                            // For 2 x 2 blocks a unit is 6 bytes. Pixel (3, 1) lies in the second
                            // unit; its luma is byte 1 x 2 + 1 = 3 there, and its chroma bytes 4
                            // and 5 are shared by the whole block.
                            const std::uint8_t* b = buf.data() + ((y / subV) * blocks + x / subH) * unit;
                            std::uint32_t* s = &r.samples[(std::size_t(ty * ch + y) * r.w + tx * cw + x) * 3];
                            s[0] = b[(y % subV) * subH + x % subH];
                            s[1] = b[subH * subV];
                            s[2] = b[subH * subV + 1];
                        }
                    continue;
                }
                for (std::uint32_t y = 0; y < rows; ++y) {
                    const std::uint8_t* row = buf.data() + y * line;
                    // The part of a tile beyond the picture's width is left out. In the index
                    // below p is 0 for interleaved data and s is 0 for separate planes, so their
                    // sum is the component in both cases.
                    for (std::uint32_t x = 0; x < cw && tx * cw + x < r.w; ++x)
                        for (unsigned s = 0; s < perPixel; ++s)
                            r.samples[(std::size_t(ty * ch + y) * r.w + tx * cw + x) * r.spp + p + s] =
                                SampleAt(row, std::size_t(x) * perPixel + s, r.bits);
                }
            }
        }
    }
    TIFFClose(tif);
    if (!ok) return std::nullopt;
    return r;
}

// A sample scaled to 8 bits as the reader does: 16 bits and 9 to 15 bits by
// v x 255 / (2^bits - 1), truncated.
std::uint32_t To8(std::uint32_t v, unsigned bits) {
    if (bits == 8) return v;
    // The largest product, 65535 x 255, fits 32 bits.
    return v * 255u / ((1u << bits) - 1u);
}

// The grey level the bitmap shows for a stored grey value.
std::uint32_t GreyLevel(std::uint32_t v, unsigned bits) {
    if (bits > 8) return To8(v, bits);
    // Bitmaps have grey palettes of 1, 4 or 8 bits, so a 2-bit value is first widened to 4 bits
    // and then shown through the palette: 1 becomes 5, and 5 x 17 is 85. Doing it in two
    // truncating steps matters for the depths between.
    const unsigned dst = bits == 1 ? 1 : bits <= 4 ? 4 : 8;
    const std::uint32_t asDst = dst == bits ? v : v * ((1u << dst) - 1u) / ((1u << bits) - 1u);
    return asDst * (255u / ((1u << dst) - 1u));
}

// The colour of pixel (x, y) through the reader's conversions; nullopt for
// schemes whose colours the test does not model.
std::optional<TColor> Expected(const Raw& r, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t* s = &r.samples[(std::size_t(y) * r.w + x) * r.spp];
    const unsigned b = r.bits;
    switch (r.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: {
            std::uint32_t g = GreyLevel(s[0], b);
            // Inverted after scaling, not before, as the truncation would otherwise fall on the
            // other side.
            if (r.photometric == PHOTOMETRIC_MINISWHITE) g = 255 - g;
            return RGBColor(std::uint8_t(g), std::uint8_t(g), std::uint8_t(g));
        }
        case PHOTOMETRIC_PALETTE: {
            if (r.map[0].empty()) return std::nullopt;
            const std::uint32_t i = s[0];
            // Dividing by 257 is the exact inverse of repeating a byte and differs from dropping
            // the low byte: 4096 gives 15, not 16.
            return RGBColor(std::uint8_t(r.map[0][i] / 257), std::uint8_t(r.map[1][i] / 257), std::uint8_t(r.map[2][i] / 257));
        }
        case PHOTOMETRIC_RGB:
            // Samples after the third, such as alpha, play no part in the colour.
            return RGBColor(std::uint8_t(To8(s[0], b)), std::uint8_t(To8(s[1], b)), std::uint8_t(To8(s[2], b)));
        case PHOTOMETRIC_YCBCR: {
            if (r.rgbFromJpeg) return RGBColor(std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]));
            if (b != 8) return std::nullopt;
            // The reader's chroma tables with the default luma weights (files
            // with their own weights are not modelled).
            const double wr = 0.299f, wg = 0.587f, wb = 0.114f;
            // These come to about 1.402 and 1.772 for the factors of red and blue, and 0.714 and
            // 0.344 for the two parts taken from green.
            const double kr = 2 - 2 * wr, kb = 2 - 2 * wb, gr = wr * kr / wg, gb = wb * kb / wg;
            const int luma = static_cast<int>(s[0]), cb = static_cast<int>(s[1]) - 128, cr = static_cast<int>(s[2]) - 128;
            auto c = [](double v) { return std::uint8_t(std::clamp(static_cast<int>(v), 0, 255)); };
            // Each product is rounded by itself before it is added, as in a table lookup. Rounding
            // the sum once could differ by one in green, where two products are taken off.
            return RGBColor(c(luma + std::nearbyint(kr * cr)),
                            c(luma - std::nearbyint(gb * cb) - std::nearbyint(gr * cr)), c(luma + std::nearbyint(kb * cb)));
        }
        case PHOTOMETRIC_SEPARATED: {
            if (r.spp != 4) return std::nullopt;
            std::uint8_t c[3];
            const std::uint32_t k = To8(s[3], b);
            for (int i = 0; i < 3; ++i) {
                const std::int32_t X = static_cast<std::int32_t>(To8(s[i], b));
                // At 16 bits ink and black are combined at full depth and scaled afterwards;
                // scaling first would truncate twice. The largest product, 65535 x 65535, still
                // fits the unsigned 32 bits.
                if (b == 16) {
                    const std::uint32_t e = s[i] * s[3] / 65535u;
                    const std::int32_t f = static_cast<std::int32_t>((s[i] + s[3] - e) * 255u / 65535u);
                    c[i] = std::uint8_t(std::clamp(255 - f, 0, 255));
                } else {
                    // This equals (255 - X) x (255 - k) / 255 up to rounding: X = 10 with k = 0
                    // gives 245, and k = 255 gives 0 for every X.
                    c[i] = std::uint8_t(std::clamp<std::int32_t>(X * static_cast<std::int32_t>(k) / 255 - X - static_cast<std::int32_t>(k) + 255, 0, 255));
                }
            }
            return RGBColor(c[0], c[1], c[2]);
        }
        default: return std::nullopt;
    }
}

// Compares a loaded bitmap with libtiff's samples; returns the first
// difference ("" when none).
std::string Compare(const TBitmap& bmp, const Raw& r) {
    // The sizes come first, because the loops below index both pictures by libtiff's width and
    // height.
    if (bmp.Width() != static_cast<int>(r.w) || bmp.Height() != static_cast<int>(r.h))
        return "size " + std::to_string(bmp.Width()) + "x" + std::to_string(bmp.Height());
    for (std::uint32_t y = 0; y < r.h; ++y)
        for (std::uint32_t x = 0; x < r.w; ++x) {
            const auto want = Expected(r, x, y);
            // A scheme that Expected does not know gives a text and so fails the caller, instead
            // of passing without a comparison.
            if (!want) return "colours not modelled for photometric " + std::to_string(r.photometric);
            const TColor got = bmp.Pixel(static_cast<int>(x), static_cast<int>(y));
            if (got != *want) {
                // With TIFF_DEBUG set, the first difference also prints how many pixels differ and
                // the last row with one, which tells a single bad pixel from a picture that goes
                // wrong partway.
                if (std::getenv("TIFF_DEBUG")) {
                    std::size_t bad = 0; std::uint32_t lastRow = 0;
                    for (std::uint32_t yy = 0; yy < r.h; ++yy) for (std::uint32_t xx = 0; xx < r.w; ++xx)
                        if (bmp.Pixel(int(xx), int(yy)) != *Expected(r, xx, yy)) { ++bad; lastRow = yy; }
                    std::fprintf(stderr, "bad %zu last row %u\n", bad, lastRow);
                }
                char text[128];
                std::snprintf(text, sizeof text, "pixel %u,%u: %06X, libtiff %06X", x, y, got, *want);
                return text;
            }
        }
    return "";
}

// The counterpart of Load for files on disk, with exceptions again passed to the caller.
TBitmap LoadFile(const fs::path& p) {
    TTIFFGraphic g;
    g.LoadFromFile(p);
    TBitmap b;
    b.Assign(g);
    return b;
}

// Public files we refuse, with the reason and the text of the refusal.
const std::string kDepth = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
struct Refusal {
    const char* reason;
    // A reference to one of the text constants above, which are defined before the map and so are
    // ready when it is filled.
    const std::string& message;
};
// Keyed by folder and file name as PublicTiffs builds them. An entry is a demand, not an excuse:
// the file has to be refused with this very text.
const std::map<std::string, Refusal> kRefused = {
    {"libtiff/logluv-3c-16b.tiff", {"LogLuv compression", kCompression}},
    {"libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff", {"old-style JPEG", kCompression}},
    {"libtiff/ojpeg_single_strip_no_rowsperstrip.tiff", {"old-style JPEG", kCompression}},
    {"libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", {"old-style JPEG", kCompression}},
    {"libtiff/test_float64_predictor2_be_lzw.tif", {"floating-point samples", kDepth}},
    {"libtiff/test_float64_predictor2_le_lzw.tif", {"floating-point samples", kDepth}},
    {"libtiff/webp_lossless_rgba_alpha_fully_opaque.tif", {"WebP compression", kCompression}},
    {"pillow/tiff/10ct_32bit_128.tiff", {"32-bit samples", kDepth}},
    {"pillow/tiff/hopper_bigtiff.tif", {"BigTIFF", kInvalid}},
    {"pillow/tiff/hopper_webp.tif", {"WebP compression", kCompression}},
    {"pillow/tiff/old-style-jpeg-compression.tif", {"old-style JPEG", kCompression}},
    {"pillow/tiff/tiff_strip_cmyk_jpeg.tif", {"JPEG-compressed CMYK", kCompression}},
    {"pillow/tiff/tiff_tiled_cmyk_jpeg.tif", {"JPEG-compressed CMYK", kCompression}},
};

// Public files whose decoding here differs from libtiff's, with the
// reason; they must load, at libtiff's size.
const std::map<std::string, std::string> kDiffers = {
    {"pillow/tiff/hopper.Lab.tif", "Lab formula"},
    {"pillow/tiff/pil168.tif", "JPEG with photometric RGB: the JPEG library chooses the colour space by the stream's "
                               "markers and takes these components as YCbCr; libtiff takes them as RGB"},
    {"pillow/tiff/lab-green.tif", "Lab formula"},
    {"pillow/tiff/crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif",
     "corrupt group 4 data (bad code words from row 341): the rows until the coding recovers differ"},
    {"pillow/tiff/g4_orientation_3.tif", "Orientation is not applied (only by libtiff's RGBA interface)"},
    {"pillow/tiff/g4_orientation_6.tif", "Orientation is not applied (only by libtiff's RGBA interface)"},
};

// Files libtiff itself cannot decode: ours must refuse or load, and never
// read outside its buffers (the sanitiser runs of the fuzz target check the
// same).
bool Survives(const fs::path& p) {
    // Either outcome counts as passing. The result is always true, and what can fail here is a
    // crash or an exception of another kind.
    try {
        LoadFile(p);
    } catch (const Exception&) {
    }
    return true;
}

std::vector<std::string> PublicTiffs() {
    std::vector<std::string> names;
    for (const char* sub : {"libtiff", "pillow/tiff"}) {
        const fs::path dir = velmaro::test::TestData(sub);
        // A data set that is not there is passed over, so the test can run with only one of the
        // two folders.
        if (dir.empty()) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".tif" || ext == ".tiff") names.push_back(std::string(sub) + "/" + e.path().filename().string());
        }
    }
    // Directory order is not defined; sorting keeps the order of the reports the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TiffReaderOracle, EveryPublicFile) {
    const auto names = PublicTiffs();
    if (names.empty()) VELMARO_SKIP_OR_FAIL("no public TIFF files");
    int compared = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path path = velmaro::test::TestDataDir() / name;
        // The refused files are dealt with before libtiff is asked, because it may well decode
        // what the reader does not support.
        if (kRefused.count(name)) {
            const Refusal& r = kRefused.at(name);
            try {
                LoadFile(path);
                ADD_FAILURE() << "loaded, though refused for " << r.reason;
            } catch (const Exception& e) {
                EXPECT_EQ(e.what(), r.message) << r.reason;
            }
            continue;
        }
        const auto raw = ReadRaw(path);
        // No reference means no pixels to compare, so the file only has to be handled without
        // harm.
        if (!raw) {
            EXPECT_TRUE(Survives(path));
            continue;
        }
        TBitmap bmp;
        try {
            bmp = LoadFile(path);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        // For these files only the size is held against libtiff; the load before it must have
        // worked.
        if (kDiffers.count(name)) {
            EXPECT_EQ(bmp.Width(), static_cast<int>(raw->w));
            EXPECT_EQ(bmp.Height(), static_cast<int>(raw->h));
            continue;
        }
        EXPECT_EQ(Compare(bmp, *raw), "");
        ++compared;
    }
    // Guards against a run that passes because nearly every file was missing or skipped.
    EXPECT_GT(compared, 30);
}

// Uncompressed YCbCr data units of every allowed subsampling, on a picture
// whose sides are no multiple of the blocks, against libtiff's samples.
TEST(TiffReaderOracle, SubsampledYCbCr) {
    velmaro::test::TempDir dir;
    // A fixed start value gives the same pictures in each run.
    std::uint32_t seed = 5;
    // Takes bits 16 to 23 of the state, since the low bits of such a generator repeat after short
    // periods.
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
    const std::uint32_t w = 7, h = 5;
    for (auto [sh, sv] : {std::pair{1u, 1u}, {2u, 1u}, {2u, 2u}, {4u, 2u}, {4u, 4u}}) {
        SCOPED_TRACE(testing::Message() << sh << "x" << sv);
        // Two rows of blocks a strip, so a strip never ends inside a block except at the bottom of
        // the picture.
        const std::uint32_t rps = sv * 2;
        std::vector<Bytes> strips;
        for (std::uint32_t y = 0; y < h; y += rps) {
            const std::uint32_t rows = std::min(rps, h - y);
            // Whole blocks are counted in both directions. For 2 x 2 the first strip covers 4 rows
            // with 4 x 2 units of 6 bytes, 48 in all, and the last one has a single row but still
            // 4 units.
            const std::size_t units = ((w + sh - 1) / sh) * ((rows + sv - 1) / sv);
            Bytes strip(units * (sh * sv + 2));
            for (auto& v : strip) v = next();
            strips.push_back(strip);
        }
        const Bytes file = Basic(false, w, h, 8, 3, 6).Add(530, 3, {sh, sv}).Long(278, rps).Strips(strips).Build();
        velmaro::test::WriteFileBytes(dir / "ycc.tif", file);
        const auto raw = ReadRaw(dir / "ycc.tif");
        ASSERT_TRUE(raw);
        EXPECT_EQ(Compare(LoadFile(dir / "ycc.tif"), *raw), "");
    }
}

// Files made with tiffcp from sources of each kind, in every compression
// that fits the kind, both byte orders, strips and tiles, planar and chunky,
// with and without the predictor.
TEST(TiffReaderOracle, TiffcpVariants) {
    VELMARO_REQUIRE_TOOL("tiffcp");
    velmaro::test::TempDir dir;
    // The flags say which variants make sense for a source: bilevel picks the fax list, jpegOk
    // adds JPEG, and multiSample allows separate planes.
    struct Source {
        std::string name;
        fs::path path;
        bool bilevel;
        bool jpegOk;
        bool multiSample;
    };
    std::vector<Source> sources;
    // An RGB photo 67 x 45 (no side a multiple of the tiles), an 8-bit
    // palette picture and a bilevel one, written by our own writer.
    WriteTiffFile(dir / "rgb.tif", velmaro::test::MakePhotoLike(67, 45));
    sources.push_back({"rgb", dir / "rgb.tif", false, true, true});
    WriteTiffFile(dir / "pal.tif", velmaro::test::MakePatternBitmap(TPixelFormat::pf8bit, 37, 21));
    sources.push_back({"palette", dir / "pal.tif", false, false, false});
    WriteTiffFile(dir / "bw.tif", velmaro::test::MakePatternBitmap(TPixelFormat::pf1bit, 75, 33));
    sources.push_back({"bilevel", dir / "bw.tif", true, false, false});
    for (const char* pub : {"libtiff/minisblack-1c-8b.tiff", "pillow/tiff/16bit.cropped.tif", "pillow/tiff/tiff_16bit_RGBa.tiff",
                            "libtiff/palette-1c-4b.tiff", "pillow/tiff/12bit.cropped.tif"}) {
        const fs::path p = velmaro::test::TestDataDir() / pub;
        // For the public files the flags are read from the name: "8b" allows JPEG and "RGB" marks
        // several samples. A file added to the list has to follow this naming or be given its
        // flags by hand.
        if (fs::exists(p)) sources.push_back({pub, p, false, std::string(pub).find("8b") != std::string::npos,
                                              std::string(pub).find("RGB") != std::string::npos});
    }
    const std::vector<std::string> common = {"none", "packbits", "lzw", "lzw:2", "zip", "zip:2"};
    const std::vector<std::string> fax = {"g3", "g3:2d", "g3:2d:fill", "g4", "none", "lzw", "packbits"};
    // A strip height of 7 leaves a short last strip in most heights, while 1000 rows put our own
    // small pictures into one strip. The two tile shapes hang over the edges in different
    // directions.
    const std::vector<std::string> layouts = {"-r 7", "-r 1000", "-t -w 16 -l 32", "-t -w 32 -l 16"};
    int compared = 0;
    for (const Source& src : sources) {
        std::vector<std::string> compressions = src.bilevel ? fax : common;
        if (src.jpegOk) compressions.push_back("jpeg");
        for (const std::string& c : compressions)
            for (const std::string& layout : layouts)
                for (const char* order : {"-L", "-B"})
                    for (const char* planar : {"-p contig", "-p separate"}) {
                        // Separate planes of a single sample would only repeat the contiguous
                        // case.
                        if (std::string(planar) == "-p separate" && !src.multiSample) continue;
                        // tiffcp writes JPEG planes as YCbCr whose chroma planes
                        // the JPEG checks refuse; libtiff itself warns on them.
                        if (std::string(planar) == "-p separate" && c == "jpeg") continue;
                        const std::string args = "-c " + c + " " + layout + " " + order + " " + planar;
                        SCOPED_TRACE(src.name + ": " + args);
                        const fs::path out = dir / "out.tif";
                        // Removes the result of the round before, so that what is read below can
                        // only come from this call.
                        fs::remove(out);
                        // A combination that tiffcp refuses is passed over, not counted as a
                        // failure; the count at the end sees to it that enough of them worked.
                        if (velmaro::test::RunCommand("tiffcp " + args + " '" + src.path.string() + "' '" + out.string() +
                                                      "' 2>/dev/null") != 0)
                            continue;
                        const auto raw = ReadRaw(out);
                        // Here libtiff has to read the file, as its own tool has just written it;
                        // a missing reference is a failure, unlike in EveryPublicFile.
                        ASSERT_TRUE(raw);
                        TBitmap bmp;
                        ASSERT_NO_THROW(bmp = LoadFile(out));
                        EXPECT_EQ(Compare(bmp, *raw), "");
                        ++compared;
                    }
    }
    EXPECT_GT(compared, 200) << compared;
}

#endif  // VELMARO_HAVE_LIBTIFF

}  // namespace
