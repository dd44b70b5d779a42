// The GIF graphic: reading (hand-made files for every parsing rule, the
// public pygif suite), and writing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/file_format_list.h"
#include "codecs/gif.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/lzw_reference.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::Bytes;

namespace {

// ---------------------------------------------------------------------------
// Building GIF files

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PutU16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

int BitsFor(std::size_t count) {
    int bits = 1;
    while ((1u << bits) < count) ++bits;
    return bits;
}

Bytes TableBytes(const TPalette& table) {
    Bytes b;
    const std::size_t n = std::size_t(1) << BitsFor(table.size());
    for (std::size_t i = 0; i < n; ++i) {
        const TPaletteEntry e = i < table.size() ? table[i] : TPaletteEntry{};
        b.insert(b.end(), {e.r, e.g, e.b});
    }
    return b;
}

// Header and logical screen; a global table when `global` is not empty.
Bytes Screen(int w, int h, const TPalette& global, std::uint8_t background = 0, const char* signature = "GIF89a") {
    Bytes b(signature, signature + 6);
    PutU16(b, static_cast<unsigned>(w));
    PutU16(b, static_cast<unsigned>(h));
    b.push_back(global.empty() ? 0 : static_cast<std::uint8_t>(0x80 | (BitsFor(global.size()) - 1)));
    b.push_back(background);
    b.push_back(0);
    return b + (global.empty() ? Bytes{} : TableBytes(global));
}

const TPalette kFour = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};

struct ImageOptions {
    int left = 0, top = 0;
    bool interlaced = false;
    TPalette local;
    int codeSize = 0;  // 0: the table's bits (at least 2)
    int descriptorW = -1, descriptorH = -1;
    ImageOptions& At(int l, int t) { left = l, top = t; return *this; }
    ImageOptions& Interlaced() { interlaced = true; return *this; }
    ImageOptions& Local(TPalette p) { local = std::move(p); return *this; }
    ImageOptions& CodeSize(int c) { codeSize = c; return *this; }
    ImageOptions& Stored(int w, int h) { descriptorW = w, descriptorH = h; return *this; }
};
ImageOptions Opt() { return {}; }

// An image descriptor and its local table.
Bytes Descriptor(int w, int h, const ImageOptions& o = {}) {
    Bytes b{0x2C};
    PutU16(b, static_cast<unsigned>(o.left));
    PutU16(b, static_cast<unsigned>(o.top));
    PutU16(b, static_cast<unsigned>(o.descriptorW >= 0 ? o.descriptorW : w));
    PutU16(b, static_cast<unsigned>(o.descriptorH >= 0 ? o.descriptorH : h));
    std::uint8_t packed = o.interlaced ? 0x40 : 0;
    if (!o.local.empty()) packed |= static_cast<std::uint8_t>(0x80 | (BitsFor(o.local.size()) - 1));
    b.push_back(packed);
    if (!o.local.empty()) b = b + TableBytes(o.local);
    return b;
}

// An image block: descriptor, local table, data of `pixels` (indices in the
// order they are stored, that is in interlace order for interlaced images).
Bytes Image(int w, int h, const Bytes& pixels, int tableBits, const ImageOptions& o = {}) {
    const Bytes b = Descriptor(w, h, o);
    const unsigned codeSize = static_cast<unsigned>(o.codeSize ? o.codeSize : std::max(2, tableBits));
    return b + velmaro::test::GifBlocks(codeSize, velmaro::test::ReferenceEncode(pixels, codeSize, false, 0));
}

Bytes GraphicControl(std::uint8_t packed, unsigned delay, std::uint8_t index) {
    Bytes b{0x21, 0xF9, 0x04, packed};
    PutU16(b, delay);
    b.insert(b.end(), {index, 0x00});
    return b;
}

Bytes SubBlocks(const std::vector<std::string>& lines) {
    Bytes b;
    for (const auto& l : lines) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
    return b;
}

Bytes Comment(const std::vector<std::string>& lines) { return Bytes{0x21, 0xFE} + SubBlocks(lines); }

Bytes Application(const std::string& id11, const std::vector<std::string>& lines) {
    Bytes b{0x21, 0xFF, 0x0B};
    b.insert(b.end(), id11.begin(), id11.end());
    return b + SubBlocks(lines);
}

Bytes Loop(const std::string& id, unsigned count) {
    return Application(id, {std::string{char(1), char(count & 0xFF), char(count >> 8)}});
}

Bytes PlainText() {
    Bytes b{0x21, 0x01, 0x0C};
    b.insert(b.end(), 12, 0);
    return b + SubBlocks({"text"});
}

const Bytes kTrailer{0x3B};

struct Loaded {
    std::unique_ptr<TGIFImage> gif = std::make_unique<TGIFImage>();
    std::string error;  // "" when it loaded
    std::vector<std::string> warnings;
    TBitmap frame0;
};

Loaded Load(const Bytes& file) {
    Loaded r;
    ScopedWarningSink sink([&](const std::string& w) { r.warnings.push_back(w); });
    TMemoryStream in(file);
    try {
        r.gif->LoadFromStream(in);
        r.gif->AssignTo(r.frame0);
    } catch (const Exception& e) {
        r.error = e.what();
    }
    return r;
}

std::vector<TColor> Pixels(const TBitmap& b) {
    std::vector<TColor> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) out.push_back(b.Pixel(x, y) & 0xFFFFFF);
    return out;
}

constexpr TColor kBlack = RGBColor(0, 0, 0), kWhite = RGBColor(255, 255, 255), kRed = RGBColor(255, 0, 0),
                 kBlue = RGBColor(0, 0, 255);

// ---------------------------------------------------------------------------
// Parsing

TEST(GifReader, SignatureAndVersion) {
    const Bytes body = Image(2, 1, {1, 2}, 2) + kTrailer;
    struct Case {
        const char* header;
        const char* error;
        int version;
    };
    const Case cases[] = {
        {"GIF89a", "", 2}, {"GIF87a", "", 1}, {"gif89a", "", 2}, {"GiF87A", "", 1}, {"GIF89A", "", 2},
        {"GIF88a", "Unknown GIF version", 0}, {"GIX89a", "Unknown GIF version", 0},
    };
    for (const auto& c : cases) {
        const Loaded r = Load(Screen(2, 1, kFour, 0, c.header) + body);
        EXPECT_EQ(r.error, c.error) << c.header;
        if (!*c.error) {
            EXPECT_EQ(r.gif->Version, c.version) << c.header;
            EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kWhite, kRed})) << c.header;
        }
    }
}

TEST(GifReader, BlockSequenceRules) {
    const Bytes screen = Screen(2, 1, kFour);
    const Bytes image = Image(2, 1, {1, 2}, 2);
    struct Case {
        const char* what;
        Bytes file;
        const char* error;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"zero bytes between blocks are skipped",
         screen + Bytes{0, 0} + GraphicControl(0, 0, 0) + Bytes{0} + image + Bytes{0, 0, 0} + image + kTrailer, "", 2},
        {"a stray byte after an image ends the parse quietly", screen + image + Bytes{'x'} + image + kTrailer, "", 1},
        {"a stray byte after an extension fails", screen + GraphicControl(0, 0, 0) + Bytes{'x'} + image + kTrailer,
         "Stream read error", 0},
        {"a stray byte after a comment fails too", screen + Comment({"hi"}) + Bytes{'x'} + image + kTrailer,
         "Stream read error", 0},
        {"a stray last byte ends the parse", screen + image + GraphicControl(0, 0, 0) + Bytes{'x'}, "", 1},
        {"trailing extensions before the trailer become the comment", screen + image + Comment({"a"}) + kTrailer, "", 1},
        {"no trailer", screen + image, "", 1},
        {"no image at all", screen + kTrailer, "", 0},
        {"nothing after the screen", screen, "", 0},
        {"an unknown extension label", screen + Bytes{0x21, 0x99, 0x00} + image + kTrailer,
         "Unrecognized extension block: 99", 0},
        {"an extension cut short", screen + Bytes{0x21, 0xF9, 0x04, 0x01}, "Stream read error", 0},
        {"a header cut short", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0}, "Stream read error", 0},
        {"an empty file", Bytes{}, "", 0},
    };
    for (const auto& c : cases) {
        const Loaded r = Load(c.file);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.gif->Frames.size(), c.frames) << c.what;
    }
}

TEST(GifReader, CommentsBecomeTheImageComment) {
    // Comments with no image after them join the image comment, with a
    // separator line before each further comment.
    const Loaded r = Load(Screen(2, 1, kFour) + Image(2, 1, {1, 2}, 2) + Comment({"one", "two"}) + Comment({"three"}) +
                          kTrailer);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.gif->Data->Comment, (std::vector<std::string>{"one", "two", "\r\n\r\n", "three"}));
    // A comment before an image stays with that frame.
    const Loaded f = Load(Screen(2, 1, kFour) + Comment({"c"}) + Image(2, 1, {1, 2}, 2) + kTrailer);
    ASSERT_EQ(f.gif->Frames.size(), 1u);
    ASSERT_EQ(f.gif->Frames[0]->Extensions.size(), 1u);
    EXPECT_EQ(f.gif->Frames[0]->Extensions[0].Kind, gekComment);
    EXPECT_TRUE(f.gif->Data->Comment.empty());
}

TEST(GifReader, ExtensionsBeforeAFrame) {
    const Bytes screen = Screen(2, 1, kFour);
    const Bytes image = Image(2, 1, {1, 2}, 2);
    struct Case {
        const char* what;
        Bytes extensions;
        TColor transparent;
        int delay;
        int disposal;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"transparent index in the table", GraphicControl(0x01, 0, 2), kRed, 0, 0, 1},
        {"transparent index at the count", GraphicControl(0x01, 0, 4), clNone, 0, 0, 1},
        {"transparency flag clear", GraphicControl(0x00, 0, 2), clNone, 0, 0, 1},
        {"a delay of 5 hundredths", GraphicControl(0x00, 5, 0), clNone, 50, 0, 1},
        {"two controls keep the larger delay", GraphicControl(0x00, 7, 0) + GraphicControl(0x00, 3, 0), clNone, 70, 0, 2},
        {"a later control without transparency clears it", GraphicControl(0x01, 0, 2) + GraphicControl(0x00, 0, 0),
         clNone, 0, 0, 2},
        {"disposal method", GraphicControl(0x08, 0, 0), clNone, 0, 2, 1},
        {"plain text discards what was gathered", GraphicControl(0x01, 0, 2) + PlainText(), clNone, 0, 0, 0},
        {"application blocks are dropped", Application("XMP DataXMP", {"abc"}) + Comment({"x"}), clNone, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const Loaded r = Load(screen + c.extensions + image + kTrailer);
        ASSERT_EQ(r.error, "") << c.what;
        ASSERT_EQ(r.gif->Frames.size(), 1u) << c.what;
        const TGIFFrame& f = *r.gif->Frames[0];
        EXPECT_EQ(f.TransparentColor, c.transparent) << c.what;
        EXPECT_EQ(f.Delay, c.delay) << c.what;
        EXPECT_EQ(f.Disposal, c.disposal) << c.what;
        EXPECT_EQ(f.Extensions.size(), c.kept) << c.what;
        EXPECT_EQ(r.frame0.Transparent(), c.transparent != clNone) << c.what;
        if (c.transparent != clNone) {
            EXPECT_EQ(r.frame0.TransparentColor(), c.transparent) << c.what;
        }
    }
}

TEST(GifReader, LoopExtension) {
    const Bytes screen = Screen(2, 1, kFour);
    const Bytes image = Image(2, 1, {1, 2}, 2);
    struct Case {
        Bytes ext;
        bool looping;
        int repeat;
    };
    const std::vector<Case> cases = {
        {Loop("NETSCAPE2.0", 0), true, 0},
        {Loop("NETSCAPE2.0", 7), true, 7},
        {Loop("ANIMEXTS1.0", 65535), true, 30000},
        {Loop("NETSCAPE2.0", 30001), true, 30000},
        {Loop("NETSCAPE2.1", 5), false, 1},
        {Application("NETSCAPE2.0", {std::string{char(2), char(5), char(0)}}), false, 1},
        {Application("NETSCAPE2.0", {std::string{char(1), char(5)}}), false, 1},
    };
    for (const auto& c : cases) {
        const Loaded r = Load(screen + c.ext + image + kTrailer);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.gif->Looping, c.looping);
        EXPECT_EQ(r.gif->RepeatCount, c.repeat);
    }
}

TEST(GifReader, FrameGeometryAndDepth) {
    // A zero width or height takes the logical screen's.
    Loaded r = Load(Screen(3, 2, kFour) + Image(3, 2, {1, 2, 3, 3, 2, 1}, 2, Opt().Stored(0, -1)) + kTrailer);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.frame0.Width(), 3);
    EXPECT_EQ(r.frame0.Height(), 2);
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kWhite, kRed, kBlue, kBlue, kRed, kWhite}));
    r = Load(Screen(2, 1, kFour) + Image(2, 1, {1, 2}, 2, Opt().Stored(0, 0)) + kTrailer);
    EXPECT_EQ(r.frame0.Width(), 2);
    EXPECT_EQ(r.frame0.Height(), 1);

    // The picture of a frame is at its own size, its position not applied.
    r = Load(Screen(10, 10, kFour) + Image(2, 1, {3, 1}, 2, Opt().At(5, 7)) + kTrailer);
    EXPECT_EQ(r.frame0.Width(), 2);
    EXPECT_EQ(r.gif->Frames[0]->Left, 5);
    EXPECT_EQ(r.gif->Frames[0]->Top, 7);
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kBlue, kWhite}));

    // Depth by table size: 2 colours give a 1-bit picture, more the display's format.
    struct Depth {
        std::size_t colours;
        TPixelFormat format;
    };
    for (const Depth d : {Depth{2, TPixelFormat::pf1bit}, Depth{4, TPixelFormat::pf32bit},
                          Depth{16, TPixelFormat::pf32bit}, Depth{32, TPixelFormat::pf32bit},
                          Depth{256, TPixelFormat::pf32bit}}) {
        TPalette table(d.colours);
        for (std::size_t i = 0; i < d.colours; ++i)
            table[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
        const Loaded l = Load(Screen(2, 1, table) + Image(2, 1, {1, 0}, BitsFor(d.colours)) + kTrailer);
        ASSERT_EQ(l.error, "") << d.colours;
        EXPECT_EQ(l.frame0.PixelFormat(), d.format) << d.colours;
        EXPECT_EQ(Pixels(l.frame0), (std::vector<TColor>{RGBColor(1, 254, 7), RGBColor(0, 255, 7)})) << d.colours;
        if (d.format == TPixelFormat::pf32bit) {
            EXPECT_EQ(l.frame0.ScanLineRead(0)[3], 0) << d.colours;
        }
        if (d.format == TPixelFormat::pf1bit) {
            EXPECT_EQ(l.frame0.Palette(), (TPalette{table[0], table[1]}));
        }
    }

    // A local table wins over the global one.
    r = Load(Screen(1, 1, kFour) + Image(1, 1, {1}, 1, Opt().Local({{9, 9, 9}, {1, 2, 3}})) + kTrailer);
    EXPECT_EQ(Pixels(r.frame0), std::vector<TColor>{RGBColor(1, 2, 3)});
    EXPECT_EQ(r.frame0.PixelFormat(), TPixelFormat::pf1bit);
}

TEST(GifReader, CodeSizeBelowTheTableBitsAndInterlace) {
    TPalette grey(256);
    for (int i = 0; i < 256; ++i) grey[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
    // Code size 4 with a 256-entry table: codes below 16 are the pixels.
    Loaded r = Load(Screen(4, 1, grey) + Image(4, 1, {15, 0, 7, 15}, 8, Opt().CodeSize(4)) + kTrailer);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{RGBColor(15, 15, 15), 0, RGBColor(7, 7, 7), RGBColor(15, 15, 15)}));
    EXPECT_FALSE(r.gif->Frames[0]->Corrupted);

    // Interlaced: rows stored 0, 8, 4, 2, 6, 1, 3, 5, 7, 9 for 10 rows.
    const int order[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
    Bytes stored;
    for (int y : order) stored.push_back(static_cast<std::uint8_t>(y));
    r = Load(Screen(1, 10, grey) + Image(1, 10, stored, 8, Opt().Interlaced()) + kTrailer);
    ASSERT_EQ(r.error, "");
    std::vector<TColor> want;
    for (int y = 0; y < 10; ++y) want.push_back(RGBColor(y, y, y));
    EXPECT_EQ(Pixels(r.frame0), want);
    EXPECT_TRUE(r.gif->Frames[0]->Interlaced);
}

TEST(GifReader, DamagedDataMarkTheFrameAndWarn) {
    const Bytes screen = Screen(4, 2, kFour);
    const Bytes image = Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2);
    // The last sub-block's length runs past the end of the file: the bytes
    // before that length byte are kept, the frame loads marked corrupted.
    Bytes cut(image.begin(), image.end() - 1);  // drop the terminator
    cut[11] = 0xF0;                             // the one data sub-block's length
    Loaded r = Load(screen + cut);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.gif->Frames.size(), 1u);
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
    EXPECT_EQ(r.gif->Frames[0]->Item->Data, Bytes{2});
    EXPECT_EQ(Pixels(r.frame0), std::vector<TColor>(8, kBlack));
    EXPECT_EQ(r.warnings, std::vector<std::string>{gesGifDataEnded});

    // Data that end before the picture is complete: the rest stays index 0
    // (the padding bits of the last byte read as one more code 0).
    r = Load(Screen(8, 2, kFour) + Descriptor(8, 2) + velmaro::test::GifCodes(2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}}));
    ASSERT_EQ(r.error, "");
    std::vector<TColor> want = {kWhite, kRed, kBlue};
    want.resize(16, kBlack);
    EXPECT_EQ(Pixels(r.frame0), want);
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
    EXPECT_EQ(r.warnings, std::vector<std::string>{gesGifDataEnded});

    // A complete picture loads without a warning.
    r = Load(screen + image + kTrailer);
    EXPECT_FALSE(r.gif->Frames[0]->Corrupted);
    EXPECT_TRUE(r.warnings.empty());

    // With damaged files refused, the same files fail.
    AcceptDamagedGif = false;
    EXPECT_EQ(Load(screen + cut).error, "Stream read error");
    EXPECT_EQ(Load(screen + Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2, Opt().CodeSize(1)) + kTrailer).error,
              "GIF code size not in range 2 to 9");
    AcceptDamagedGif = true;
    r = Load(screen + Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2, Opt().CodeSize(1)) + kTrailer);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
}

TEST(GifReader, EmptyImagesAndSizes) {
    // No image: the image is empty, and assigning it empties the bitmap.
    TBitmap dest;
    dest.SetSize(3, 3);
    TGIFImage gif;
    TMemoryStream in(Screen(2, 1, kFour) + kTrailer);
    gif.LoadFromStream(in);
    EXPECT_TRUE(gif.Empty());
    EXPECT_EQ(gif.CurrentFrame, -1);
    gif.AssignTo(dest);
    EXPECT_TRUE(dest.Empty());
    EXPECT_EQ(gif.Width(), 0);
    // Sizes are the current frame's; setting them is refused.
    TMemoryStream in2(Screen(9, 9, kFour) + Image(2, 1, {1, 2}, 2) + kTrailer);
    gif.LoadFromStream(in2);
    EXPECT_EQ(gif.Width(), 2);
    EXPECT_EQ(gif.Height(), 1);
    EXPECT_EQ(gif.CurrentFrame, 0);
    try {
        gif.SetWidth(5);
        ADD_FAILURE();
    } catch (const EInvalidGraphicOperation& e) {
        EXPECT_STREQ(e.what(), "Cannot change the Size of a GIF image");
    }
    // A frame above the pixel limit is refused before anything is allocated
    // (the sizes come from the screen for a zero-sized descriptor).
    const Loaded big = Load(Screen(65535, 65535, kFour) + Image(1, 1, {1}, 2, Opt().Stored(0, 0)) +
                            kTrailer);
    EXPECT_NE(big.error, "");
    EXPECT_TRUE(big.gif->Frames.empty());
}

TEST(GifReader, OnlyTheFirstFrameIsDecodedAtLoad) {
    const Bytes file = Screen(2, 1, kFour) + Image(2, 1, {1, 2}, 2) + Image(2, 1, {3, 3}, 2) + kTrailer;
    const Loaded r = Load(file);
    ASSERT_EQ(r.gif->Frames.size(), 2u);
    EXPECT_TRUE(r.gif->Frames[0]->HasBitmap());
    EXPECT_FALSE(r.gif->Frames[1]->HasBitmap());
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kWhite, kRed}));
    EXPECT_EQ(Pixels(r.gif->Frames[1]->Bitmap()), (std::vector<TColor>{kBlue, kBlue}));
}

TEST(GifReader, RegisteredWithThePictureClass) {
    const auto entry = PictureFormats().Find("GIF");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Description, "CompuServe GIF Image");
    EXPECT_STREQ(entry->Class->Name, "TGIFImage");
}

// ---------------------------------------------------------------------------
// The public pygif suite: the first frame of every case.

std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::filesystem::path& p) {
    std::map<std::string, std::map<std::string, std::string>> ini;
    std::ifstream f(p);
    std::string line, section;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ') s.pop_back();
            while (!s.empty() && s.front() == ' ') s.erase(s.begin());
            return s;
        };
        ini[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return ini;
}

// Where our reader deliberately differs from the suite's composited
// screens: what we load instead.
struct OwnExpectation {
    const char* error;          // "" when the file loads
    int width, height;          // of the first frame (0 x 0: the image is empty)
    std::vector<TColor> pixels; // empty: not compared
    bool corrupted;
};

const std::map<std::string, OwnExpectation>& OwnExpectations() {
    static const std::map<std::string, OwnExpectation> table = {
        // No image in the file: an empty picture (the suite shows the screen).
        {"no-data", {"", 0, 0, {}, false}},
        {"zero-width", {"", 0, 0, {}, false}},
        {"zero-size", {"", 0, 0, {}, false}},
        {"max-size", {"", 0, 0, {}, false}},
        // A descriptor of width or height 0 takes the screen's; the data
        // after it are missing (its code size byte is the trailer).
        {"image-zero-width", {"", 1, 1, {kBlack}, true}},
        // The same with a local table cut short by the end of the file.
        {"image-zero-height", {"Stream read error", 0, 0, {}, false}},
        {"image-zero-size", {"Stream read error", 0, 0, {}, false}},
        // Codes beyond the table repeat the last string: the frame loads.
        {"invalid-code", {"", 2, 2, {kWhite, kBlack, kBlack, kWhite}, false}},
        // A minimum code size of 12: damaged, nothing decoded.
        {"overflow-codes", {"", 2, 2, {kBlack, kBlack, kBlack, kBlack}, true}},
        // A minimum code size of 11, outside 2..9: the frame is damaged and
        // its decoding stops at once.
        {"max-codes", {"", 100, 100, std::vector<TColor>(10000, kBlack), true}},
        // Our frame is the first image alone, before the later ones cover it.
        {"images-overlap", {"", 1, 1, {}, false}},
        // The suite draws no frame for an image after a plain text block.
        {"plain-text", {"", 40, 8, {}, false}},
        // An extension label we do not know fails the file.
        {"unknown-extension", {"Unrecognized extension block: 2a", 0, 0, {}, false}},
    };
    return table;
}

TEST(GifSuite, FirstFrameOfEveryCase) {
    const auto dir = velmaro::test::TestData("pygif");
    if (dir.empty()) VELMARO_SKIP_OR_FAIL("no pygif suite in tests/data");
    std::ifstream list(dir / "TESTS");
    std::string name;
    int compared = 0;
    while (list >> name) {
        SCOPED_TRACE(name);
        auto ini = ReadIni(dir / (name + ".conf"));
        const Loaded r = Load(velmaro::test::ReadFileBytes(dir / ini["config"]["input"]));
        const auto own = OwnExpectations().find(name);
        if (own != OwnExpectations().end()) {
            const OwnExpectation& e = own->second;
            EXPECT_EQ(r.error, e.error);
            EXPECT_EQ(r.frame0.Width(), e.width);
            EXPECT_EQ(r.frame0.Height(), e.height);
            if (!e.pixels.empty()) {
                EXPECT_EQ(Pixels(r.frame0), e.pixels);
            }
            if (!r.gif->Frames.empty()) {
                EXPECT_EQ(r.gif->Frames[0]->Corrupted, e.corrupted);
            }
            continue;
        }
        ASSERT_EQ(r.error, "");
        std::string frames = ini["config"]["frames"];
        const std::string first = frames.substr(0, frames.find(','));
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(r.gif->Frames.empty());
        EXPECT_FALSE(r.gif->Frames[0]->Corrupted);
        const Bytes rgba = velmaro::test::ReadFileBytes(dir / ini[first]["pixels"]);
        const int sw = std::stoi(ini["config"]["width"]), sh = std::stoi(ini["config"]["height"]);
        ASSERT_EQ(rgba.size(), std::size_t(sw) * std::size_t(sh) * 4);
        // The suite composites onto the logical screen; ours is the frame at
        // its own size: compare where the frame lies on the screen.
        const TGIFFrame& f = *r.gif->Frames[0];
        const TColor transparent = f.TransparentColor;
        for (int y = 0; y < r.frame0.Height(); ++y) {
            for (int x = 0; x < r.frame0.Width(); ++x) {
                const int sx = f.Left + x, sy = f.Top + y;
                if (sx >= sw || sy >= sh) continue;
                const std::uint8_t* p = rgba.data() + (std::size_t(sy) * std::size_t(sw) + std::size_t(sx)) * 4;
                const TColor ours = r.frame0.Pixel(x, y) & 0xFFFFFF;
                if (p[3] == 0) {
                    EXPECT_EQ(ours, transparent) << x << "," << y;
                } else {
                    ASSERT_EQ(ours, RGBColor(p[0], p[1], p[2])) << x << "," << y;
                }
            }
        }
        ++compared;
    }
    EXPECT_GT(compared, 40);
}

}  // namespace
