// The GIF graphic: reading (hand-made files for every parsing rule, the
// public pygif suite), and writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/file_format_list.h"
#include "codecs/colour_reduction.h"
#include "codecs/gif.h"
#include "codecs/lzw.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/warnings.h"
#include "tests/support/lzw_reference.h"
#include "tests/support/test_support.h"

#ifdef VELMARO_HAVE_GIFLIB
#include "tests/support/giflib_memory.h"
#endif

using namespace velmaro;
using velmaro::test::Bytes;

namespace {

// ---------------------------------------------------------------------------
// Building GIF files

Bytes operator+(Bytes a, const Bytes& b) {
    // `a` is taken by value, so the append works on a private copy. Shared pieces such as `screen`
    // and `image` can be joined in many cases without changing.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GIF stores 16-bit numbers low byte first: 300 is 0x012C and becomes 2C 01. Bits above the
// sixteenth are dropped.
void PutU16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The smallest number of bits whose power of two reaches `count`, and at least 1, since the
// smallest GIF colour table has two entries. So 2 gives 1, 3 and 4 give 2, and 256 gives 8.
int BitsFor(std::size_t count) {
    int bits = 1;
    while ((1u << bits) < count) ++bits;
    return bits;
}

// A colour table can only have a power of two entries, so a shorter palette is filled up with
// default entries. Three colours give four entries, 12 bytes.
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
    // Exactly six characters are copied, so a signature passed in must be at least that long.
    Bytes b(signature, signature + 6);
    PutU16(b, static_cast<unsigned>(w));
    PutU16(b, static_cast<unsigned>(h));
    // The top bit announces the global table and the low three bits hold its size as bits minus
    // one: four colours give 0x81, 256 give 0x87. Without a table the byte is 0 and no table
    // follows.
    b.push_back(global.empty() ? 0 : static_cast<std::uint8_t>(0x80 | (BitsFor(global.size()) - 1)));
    b.push_back(background);
    b.push_back(0);
    return b + (global.empty() ? Bytes{} : TableBytes(global));
}

// Tests name these colours by index: 0 black, 1 white, 2 red, 3 blue. Pixels that were not decoded
// keep index 0 and so come out black.
const TPalette kFour = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};

// Each setter changes one thing and returns the object, so a case can chain what it needs from
// Opt() inside one expression. The temporary lives until that expression ends, long enough for
// Image to read it.
struct ImageOptions {
    int left = 0, top = 0;
    bool interlaced = false;
    TPalette local;
    int codeSize = 0;  // 0: the table's bits (at least 2)
    // -1 means that the real size is written. Zero cannot serve for that, because a stored 0 is
    // itself a case under test.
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
    // The stored size may differ from the size of the pixel data, which is how the zero-sized
    // descriptors are made.
    PutU16(b, static_cast<unsigned>(o.descriptorW >= 0 ? o.descriptorW : w));
    PutU16(b, static_cast<unsigned>(o.descriptorH >= 0 ? o.descriptorH : h));
    std::uint8_t packed = o.interlaced ? 0x40 : 0;
    // The local table uses the same coding as the global one: the flag 0x80, and the bits minus
    // one in the low three bits. 0x40 is the interlace flag.
    if (!o.local.empty()) packed |= static_cast<std::uint8_t>(0x80 | (BitsFor(o.local.size()) - 1));
    b.push_back(packed);
    if (!o.local.empty()) b = b + TableBytes(o.local);
    return b;
}

// An image block: descriptor, local table, data of `pixels` (indices in the
// order they are stored, that is in interlace order for interlaced images).
Bytes Image(int w, int h, const Bytes& pixels, int tableBits, const ImageOptions& o = {}) {
    const Bytes b = Descriptor(w, h, o);
    // GIF does not allow a minimum code size of 1, so pictures of two colours use 2. An explicit
    // size in the options goes in unchecked, which lets a test write a size outside the permitted
    // range.
    const unsigned codeSize = static_cast<unsigned>(o.codeSize ? o.codeSize : std::max(2, tableBits));
    return b + velmaro::test::GifBlocks(codeSize, velmaro::test::ReferenceEncode(pixels, codeSize, false, 0));
}

Bytes GraphicControl(std::uint8_t packed, unsigned delay, std::uint8_t index) {
    Bytes b{0x21, 0xF9, 0x04, packed};
    // The delay is in hundredths of a second, as the file stores it, and the reader's Delay is in
    // milliseconds.
    PutU16(b, delay);
    b.insert(b.end(), {index, 0x00});
    return b;
}

// Each string becomes one sub-block behind its length byte, so a string may have at most 255
// bytes. An empty string would write a 0 and end the chain early.
Bytes SubBlocks(const std::vector<std::string>& lines) {
    Bytes b;
    for (const auto& l : lines) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    // The zero length that ends the chain. A reader skipping an extension stops here.
    b.push_back(0);
    return b;
}

Bytes Comment(const std::vector<std::string>& lines) { return Bytes{0x21, 0xFE} + SubBlocks(lines); }

// The block size 0x0B is fixed, so the identifier must have exactly 11 characters: eight for the
// application and three for its code.
Bytes Application(const std::string& id11, const std::vector<std::string>& lines) {
    Bytes b{0x21, 0xFF, 0x0B};
    b.insert(b.end(), id11.begin(), id11.end());
    return b + SubBlocks(lines);
}

// The sub-block is the number 1 followed by the count, low byte first: 7 gives 01 07 00, and 30001
// (0x7531) gives 01 31 75.
Bytes Loop(const std::string& id, unsigned count) {
    return Application(id, {std::string{char(1), char(count & 0xFF), char(count >> 8)}});
}

Bytes PlainText() {
    Bytes b{0x21, 0x01, 0x0C};
    // The 12 bytes are the position, cell and colour fields of the text grid, left at zero since
    // the reader is expected to skip the block.
    b.insert(b.end(), 12, 0);
    return b + SubBlocks({"text"});
}

const Bytes kTrailer{0x3B};

// What one load gave, successful or not. The image is kept beside the copied first picture, so a
// test can go on to inspect its frames and their state.
struct Loaded {
    std::unique_ptr<TGIFImage> gif = std::make_unique<TGIFImage>();
    std::string error;  // "" when it loaded
    std::vector<std::string> warnings;
    // Stays empty when loading fails, because the copy is made after the load.
    TBitmap frame0;
};

Loaded Load(const Bytes& file) {
    Loaded r;
    // The sink is in force until this function returns, so the warnings of one load are gathered
    // apart from those of the next.
    ScopedWarningSink sink([&](const std::string& w) { r.warnings.push_back(w); });
    TMemoryStream in(file);
    // Loading and copying share one try block, so an error from either ends up in `error`. An
    // exception of another kind is left to the test framework.
    try {
        r.gif->LoadFromStream(in);
        r.gif->AssignTo(r.frame0);
    } catch (const Exception& e) {
        r.error = e.what();
    }
    return r;
}

// Pixels go row by row from the top, left to right, the order in which the expected lists are
// written. The mask leaves the three colour bytes, which can then be compared with RGBColor
// values.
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
    // The letters of the signature are matched in either case, while any version other than 87a
    // and 89a is refused. Version 1 stands for 87a and 2 for 89a.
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

// What may stand between the blocks of a file. Where a stray byte lies decides its effect: after
// an image the frames so far are kept, but after an extension still waiting for its image the load
// fails, unless that byte is the last of the file.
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
        {"no colour table at all", Screen(2, 1, {}) + Image(2, 1, {1, 0}, 1) + kTrailer,
         "Wrong number of colors; must be a power of 2", 0},
    };
    for (const auto& c : cases) {
        const Loaded r = Load(c.file);
        EXPECT_EQ(r.error, c.error) << c.what;
        // The number of frames is checked for failed loads too, and there it is 0 in each case.
        EXPECT_EQ(r.gif->Frames.size(), c.frames) << c.what;
    }
}

TEST(GifReader, CommentsBecomeTheImageComment) {
    // Comments with no image after them join the image comment, with a
    // separator line before each further comment.
    const Loaded r = Load(Screen(2, 1, kFour) + Image(2, 1, {1, 2}, 2) + Comment({"one", "two"}) + Comment({"three"}) +
                          kTrailer);
    ASSERT_EQ(r.error, "");
    // The two lines of the first comment stay separate entries. The line breaks are an entry of
    // their own, put in where the second comment begins.
    EXPECT_EQ(r.gif->Data->Comment, (std::vector<std::string>{"one", "two", "\r\n\r\n", "three"}));
    // A comment before an image stays with that frame.
    const Loaded f = Load(Screen(2, 1, kFour) + Comment({"c"}) + Image(2, 1, {1, 2}, 2) + kTrailer);
    ASSERT_EQ(f.gif->Frames.size(), 1u);
    // A comment followed by an image is kept as an extension of that frame, and the comment of the
    // whole image stays empty.
    ASSERT_EQ(f.gif->Frames[0]->Extensions.size(), 1u);
    EXPECT_EQ(f.gif->Frames[0]->Extensions[0].Kind, gekComment);
    EXPECT_TRUE(f.gif->Data->Comment.empty());
}

// How the extensions gathered ahead of an image shape the frame: its transparent colour, delay,
// disposal and the list it keeps.
TEST(GifReader, ExtensionsBeforeAFrame) {
    const Bytes screen = Screen(2, 1, kFour);
    const Bytes image = Image(2, 1, {1, 2}, 2);
    struct Case {
        const char* what;
        Bytes extensions;
        TColor transparent;
        int delay;
        int disposal;
        // The number of extensions the frame still holds, which shows whether a block was kept or
        // dropped.
        std::size_t kept;
    };
    // In the packed byte 0x01 switches transparency on, and 0x08 puts 2 in the disposal bits (2 <<
    // 2). Index 4 is one past a table of four, so it gives no transparent colour. When controls
    // repeat, the larger delay stays (7 hundredths, so 70 ms), but transparency follows the last
    // one.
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
        // The copied bitmap must carry the frame's transparency: the flag is set exactly when the
        // frame has a transparent colour.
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
    // Both application identifiers are understood, and counts above 30000 are brought down to
    // 30000. A count of 0 is kept as 0. A different identifier, a sub-block that does not start
    // with 1, or one too short for the count leaves the image not looping, with a repeat count of
    // 1.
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
    // Stored(0, -1) wrote width 0 but the real height 2, so the width alone comes from the screen.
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
    // The position is kept on the frame for a caller that wants to place it. The picture itself
    // remains 2 by 1, although the screen is 10 by 10.
    EXPECT_EQ(r.gif->Frames[0]->Left, 5);
    EXPECT_EQ(r.gif->Frames[0]->Top, 7);
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kBlue, kWhite}));

    // Depth by table size: 2 colours give a 1-bit picture, more the display's format.
    struct Depth {
        std::size_t colours;
        TPixelFormat format;
    };
    // The sizes lie on both sides of the step from two colours to more, and reach the largest
    // table.
    for (const Depth d : {Depth{2, TPixelFormat::pf1bit}, Depth{4, TPixelFormat::pf32bit},
                          Depth{16, TPixelFormat::pf32bit}, Depth{32, TPixelFormat::pf32bit},
                          Depth{256, TPixelFormat::pf32bit}}) {
        TPalette table(d.colours);
        // Red rises with the index while green falls, so a wrong index or swapped channels would
        // show in the pixels.
        for (std::size_t i = 0; i < d.colours; ++i)
            table[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
        const Loaded l = Load(Screen(2, 1, table) + Image(2, 1, {1, 0}, BitsFor(d.colours)) + kTrailer);
        ASSERT_EQ(l.error, "") << d.colours;
        EXPECT_EQ(l.frame0.PixelFormat(), d.format) << d.colours;
        EXPECT_EQ(Pixels(l.frame0), (std::vector<TColor>{RGBColor(1, 254, 7), RGBColor(0, 255, 7)})) << d.colours;
        if (d.format == TPixelFormat::pf32bit) {
            // The fourth byte of a 32-bit pixel is expected to be 0, and since Pixels masks it
            // away it is checked here on the raw row.
            EXPECT_EQ(l.frame0.ScanLineRead(0)[3], 0) << d.colours;
        }
        if (d.format == TPixelFormat::pf1bit) {
            EXPECT_EQ(l.frame0.Palette(), (TPalette{table[0], table[1]}));
        }
    }

    // A local table wins over the global one.
    r = Load(Screen(1, 1, kFour) + Image(1, 1, {1}, 1, Opt().Local({{9, 9, 9}, {1, 2, 3}})) + kTrailer);
    // Index 1 is white in the global table and (1, 2, 3) in the local one. The depth follows the
    // local table as well: two entries give a 1-bit picture.
    EXPECT_EQ(Pixels(r.frame0), std::vector<TColor>{RGBColor(1, 2, 3)});
    EXPECT_EQ(r.frame0.PixelFormat(), TPixelFormat::pf1bit);
}

TEST(GifReader, CodeSizeBelowTheTableBitsAndInterlace) {
    TPalette grey(256);
    // The colour's brightness equals its index, so the expected colours can be read straight from
    // the stored pixels.
    for (int i = 0; i < 256; ++i) grey[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
    // Code size 4 with a 256-entry table: codes below 16 are the pixels.
    Loaded r = Load(Screen(4, 1, grey) + Image(4, 1, {15, 0, 7, 15}, 8, Opt().CodeSize(4)) + kTrailer);
    ASSERT_EQ(r.error, "");
    // With code size 4 the clear code is 16, and the codes 0 to 15 stand for table entries
    // directly. The other 240 entries of the table are simply out of reach.
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{RGBColor(15, 15, 15), 0, RGBColor(7, 7, 7), RGBColor(15, 15, 15)}));
    EXPECT_FALSE(r.gif->Frames[0]->Corrupted);

    // Interlaced: rows stored 0, 8, 4, 2, 6, 1, 3, 5, 7, 9 for 10 rows.
    const int order[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
    Bytes stored;
    // Each stored row is filled with the number of the row where it belongs, so correct reordering
    // gives 0 to 9 from the top. The passes take every eighth row from 0, every eighth from 4,
    // every fourth from 2, then every second from 1.
    for (int y : order) stored.push_back(static_cast<std::uint8_t>(y));
    r = Load(Screen(1, 10, grey) + Image(1, 10, stored, 8, Opt().Interlaced()) + kTrailer);
    ASSERT_EQ(r.error, "");
    std::vector<TColor> want;
    for (int y = 0; y < 10; ++y) want.push_back(RGBColor(y, y, y));
    EXPECT_EQ(Pixels(r.frame0), want);
    EXPECT_TRUE(r.gif->Frames[0]->Interlaced);
}

// The two ways of treating damage: by default the frame loads with what could be decoded, is
// marked and causes a warning; with AcceptDamagedGif off the same data fail.
TEST(GifReader, DamagedDataMarkTheFrameAndWarn) {
    const Bytes screen = Screen(4, 2, kFour);
    const Bytes image = Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2);
    // The last sub-block's length runs past the end of the file: the bytes
    // before that length byte are kept, the frame loads marked corrupted.
    Bytes cut(image.begin(), image.end() - 1);  // drop the terminator
    // The descriptor takes bytes 0 to 9 and the code size byte 10, so byte 11 is the length of the
    // first sub-block. It now claims 240 bytes, far more than follow.
    cut[11] = 0xF0;                             // the one data sub-block's length
    Loaded r = Load(screen + cut);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.gif->Frames.size(), 1u);
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
    // Only the code size byte is left, since the sub-block that could not be read whole is dropped
    // altogether.
    EXPECT_EQ(r.gif->Frames[0]->Item->Data, Bytes{2});
    EXPECT_EQ(Pixels(r.frame0), std::vector<TColor>(8, kBlack));
    EXPECT_EQ(r.warnings, std::vector<std::string>{gesGifDataEnded});

    // Data that end before the picture is complete: the rest stays index 0
    // (the padding bits of the last byte read as one more code 0).
    r = Load(Screen(8, 2, kFour) + Descriptor(8, 2) + velmaro::test::GifCodes(2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}}));
    ASSERT_EQ(r.error, "");
    std::vector<TColor> want = {kWhite, kRed, kBlue};
    // Code 4 clears the table and the codes 1, 2, 3 are pixels. After those 12 bits the code width
    // is four, so the last four bits of the second byte make the one extra code 0. The other 13
    // pixels are black either way.
    want.resize(16, kBlack);
    EXPECT_EQ(Pixels(r.frame0), want);
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
    EXPECT_EQ(r.warnings, std::vector<std::string>{gesGifDataEnded});

    // A complete picture loads without a warning.
    r = Load(screen + image + kTrailer);
    EXPECT_FALSE(r.gif->Frames[0]->Corrupted);
    EXPECT_TRUE(r.warnings.empty());

    // A prefix chain that loops: the frame stops there, marked corrupted.
    const Bytes loop = Screen(4, 2, kFour) + Descriptor(4, 2) +
                       velmaro::test::GifCodes(2, {{4, 3}, {0, 3}, {7, 3}, {6, 3}, {7, 4}, {5, 4}}) + kTrailer;
    // After the clear code and the pixel 0, the first free code is 6, yet the data name 7 at once.
    // The strings built from there refer to each other, so following prefixes must have a limit or
    // it would not end.
    r = Load(loop);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"GIF encoded data is corrupt"});

    // With damaged files refused, the same files fail.
    AcceptDamagedGif = false;
    // AcceptDamagedGif is a global switch. These checks use EXPECT, which carries on after a
    // failure, so the line that switches it back is reached and later tests do not run in strict
    // mode.
    EXPECT_EQ(Load(loop).error, "GIF encoded data is corrupt");
    EXPECT_EQ(Load(screen + cut).error, "Stream read error");
    EXPECT_EQ(Load(screen + Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2, Opt().CodeSize(1)) + kTrailer).error,
              "GIF code size not in range 2 to 9");
    AcceptDamagedGif = true;
    // The code size 1 that was refused a moment ago is now accepted, with the frame marked as
    // damaged.
    r = Load(screen + Image(4, 2, {1, 2, 3, 1, 2, 3, 1, 2}, 2, Opt().CodeSize(1)) + kTrailer);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.gif->Frames[0]->Corrupted);
}

TEST(GifReader, EmptyImagesAndSizes) {
    // No image: the image is empty, and assigning it empties the bitmap.
    TBitmap dest;
    // The bitmap starts out with a size, so that its being emptied can be seen.
    dest.SetSize(3, 3);
    TGIFImage gif;
    TMemoryStream in(Screen(2, 1, kFour) + kTrailer);
    gif.LoadFromStream(in);
    EXPECT_TRUE(gif.Empty());
    // No frame is selected when there is none, and width and height then read as 0.
    EXPECT_EQ(gif.CurrentFrame, -1);
    gif.AssignTo(dest);
    EXPECT_TRUE(dest.Empty());
    EXPECT_EQ(gif.Width(), 0);
    // Sizes are the current frame's; setting them is refused.
    TMemoryStream in2(Screen(9, 9, kFour) + Image(2, 1, {1, 2}, 2) + kTrailer);
    // The same object is loaded again: the result of the first load must be replaced, and the
    // current frame moves from -1 to 0.
    gif.LoadFromStream(in2);
    // The size comes from the frame, 2 by 1, and not from the screen of 9 by 9.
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
    // 65535 by 65535 is more than four thousand million pixels. That the load is refused is what
    // counts here, so the wording of the error is left open.
    EXPECT_NE(big.error, "");
    EXPECT_TRUE(big.gif->Frames.empty());
}

TEST(GifReader, OnlyTheFirstFrameIsDecodedAtLoad) {
    const Bytes file = Screen(2, 1, kFour) + Image(2, 1, {1, 2}, 2) + Image(2, 1, {3, 3}, 2) + kTrailer;
    const Loaded r = Load(file);
    ASSERT_EQ(r.gif->Frames.size(), 2u);
    EXPECT_TRUE(r.gif->Frames[0]->HasBitmap());
    // This has to be checked before the next use of the frame, because asking for Bitmap() below
    // decodes it on demand.
    EXPECT_FALSE(r.gif->Frames[1]->HasBitmap());
    EXPECT_EQ(Pixels(r.frame0), (std::vector<TColor>{kWhite, kRed}));
    EXPECT_EQ(Pixels(r.gif->Frames[1]->Bitmap()), (std::vector<TColor>{kBlue, kBlue}));
}

TEST(GifReader, RegisteredWithThePictureClass) {
    const auto entry = PictureFormats().Find("GIF");
    // Asserted and not merely expected, since the lines below read through the optional.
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
    // Reads the subset of the ini format that the suite's files use: comment lines, sections in
    // brackets, and pairs of key and value. Other lines are passed over, and a repeated key keeps
    // its last value.
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // In "[config]" the closing bracket is at 7, so six characters from position 1 give
            // "config".
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // The line is split at the first equals sign, so a value may contain further ones.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Spaces are removed from both ends, and no other white space.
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
    // Looked at when the load gave at least one frame. In rows without a frame it has no effect.
    bool corrupted;
};

// The table is built on the first call and shared afterwards. The test relies on that, since it
// compares an iterator from one call with end() from another, which must belong to the same map.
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
    // The list holds case names separated by white space. Each names a .conf file, which in turn
    // names the GIF and the expected pixels.
    while (list >> name) {
        SCOPED_TRACE(name);
        auto ini = ReadIni(dir / (name + ".conf"));
        const Loaded r = Load(velmaro::test::ReadFileBytes(dir / ini["config"]["input"]));
        const auto own = OwnExpectations().find(name);
        // A case in the table is checked against our own values and leaves the loop body early, so
        // it does not count as compared with the suite.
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
        // The frames are listed with commas between them. Without a comma, find gives npos and the
        // whole text is the one name.
        const std::string first = frames.substr(0, frames.find(','));
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(r.gif->Frames.empty());
        EXPECT_FALSE(r.gif->Frames[0]->Corrupted);
        const Bytes rgba = velmaro::test::ReadFileBytes(dir / ini[first]["pixels"]);
        const int sw = std::stoi(ini["config"]["width"]), sh = std::stoi(ini["config"]["height"]);
        // The file holds raw pixels of four bytes with no header, so its length must match the
        // screen exactly. The pointer arithmetic below depends on that.
        ASSERT_EQ(rgba.size(), std::size_t(sw) * std::size_t(sh) * 4);
        // The suite composites onto the logical screen; ours is the frame at
        // its own size: compare where the frame lies on the screen.
        const TGIFFrame& f = *r.gif->Frames[0];
        const TColor transparent = f.TransparentColor;
        for (int y = 0; y < r.frame0.Height(); ++y) {
            for (int x = 0; x < r.frame0.Width(); ++x) {
                const int sx = f.Left + x, sy = f.Top + y;
                // Parts of a frame that stick out past the screen have no counterpart in the
                // suite's picture.
                if (sx >= sw || sy >= sh) continue;
                // Row by row over the screen's width, four bytes a pixel: on a screen 10 wide, x =
                // 3 and y = 2 give (2 * 10 + 3) * 4 = 92.
                const std::uint8_t* p = rgba.data() + (std::size_t(sy) * std::size_t(sw) + std::size_t(sx)) * 4;
                const TColor ours = r.frame0.Pixel(x, y) & 0xFFFFFF;
                // An alpha of 0 means nothing was drawn there. Inside our frame this must be a
                // pixel of its transparent colour, as the colour bytes of the suite say nothing in
                // that case.
                if (p[3] == 0) {
                    EXPECT_EQ(ours, transparent) << x << "," << y;
                } else {
                    // Asserted, so one wrong picture stops at its first bad pixel and does not
                    // print thousands of failures.
                    ASSERT_EQ(ours, RGBColor(p[0], p[1], p[2])) << x << "," << y;
                }
            }
        }
        ++compared;
    }
    // Without this, an empty or unreadable list would run no case and still pass.
    EXPECT_GT(compared, 40);
}

// ---------------------------------------------------------------------------
// Writing

Bytes Save(const TBitmap& bmp) {
    // The route a caller takes: the bitmap is assigned to a new image, which builds the frame, and
    // the image is then written.
    TGIFImage gif;
    gif.Assign(bmp);
    TMemoryStream out;
    gif.SaveToStream(out);
    return out.Data();
}

// Builds an indexed bitmap from one index per pixel, top row first. The list must hold w * h
// entries, and an index must fit the pixel's bits, since larger values would spill into the
// neighbours.
TBitmap Indexed(TPixelFormat pf, int w, int h, const TPalette& pal, const std::vector<int>& indices) {
    TBitmap b;
    b.SetPixelFormat(pf);
    b.SetSize(w, h);
    b.SetPalette(pal);
    const int bits = FormatBits(pf);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < w; ++x) {
            const unsigned v = static_cast<unsigned>(indices[static_cast<std::size_t>(y * w + x)]);
            // The leftmost pixel sits in the highest bits of its byte: with 4 bits an even x takes
            // the upper half, with 1 bit x = 0 is bit 7. The packed forms are ORed in, so they
            // rely on the rows of a new bitmap being zero.
            if (bits == 8) row[x] = static_cast<std::uint8_t>(v);
            else if (bits == 4) row[x / 2] |= static_cast<std::uint8_t>(x % 2 ? v : v << 4);
            else row[x / 8] |= static_cast<std::uint8_t>(v << (7 - x % 8));
        }
    }
    return b;
}

TEST(GifWriter, WorkedLayouts) {
    struct Case {
        const char* what;
        TBitmap bmp;
        std::uint8_t packed;
        std::size_t entries;
        std::uint8_t codeSize;
        TPalette tableStart;
    };
    const TColor a = RGBColor(250, 1, 2), b = RGBColor(3, 200, 4), c = RGBColor(5, 6, 190);
    const TPalette pal16 = [] {
        TPalette p(16);
        for (int i = 0; i < 16; ++i) p[i] = {std::uint8_t(i * 16), std::uint8_t(255 - i), 9};
        return p;
    }();
    // The packed byte holds the table flag 0x80, then the bits minus one twice: 7 and 7 make 0xF7,
    // 3 and 3 make 0xB3, 0 and 0 leave 0x80. The code size equals the bits, except that 1 bit is
    // raised to 2. The 24-bit table is in order of use, most frequent colour first.
    const std::vector<Case> cases = {
        // c three times, b twice, a once (bottom row first: b c c / a b c).
        {"24-bit, 3 colours", velmaro::test::MakeBitmap24(3, 2, {a, b, c, b, c, c}), 0xF7, 256, 8, {{5, 6, 190}, {3, 200, 4}, {250, 1, 2}}},
        {"1-bit", Indexed(TPixelFormat::pf1bit, 9, 2, {{1, 2, 3}, {4, 5, 6}}, std::vector<int>(18, 1)), 0x80, 2, 2,
         {{1, 2, 3}, {4, 5, 6}}},
        {"4-bit", Indexed(TPixelFormat::pf4bit, 5, 3, pal16, std::vector<int>(15, 7)), 0xB3, 16, 4, pal16},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        const Bytes f = Save(t.bmp);
        // Header 13 bytes, table, descriptor 10 and code size 1: the reads at fixed positions
        // below need at least that much.
        ASSERT_GT(f.size(), 13 + 3 * t.entries + 11);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF87a");
        EXPECT_EQ(f[6] | (f[7] << 8), t.bmp.Width());
        EXPECT_EQ(f[8] | (f[9] << 8), t.bmp.Height());
        EXPECT_EQ(f[10], t.packed);
        EXPECT_EQ(f[11], 0);
        EXPECT_EQ(f[12], 0);
        for (std::size_t i = 0; i < t.entries; ++i) {
            // Table entries beyond the colours in use are written as middle grey. Of the 256 in
            // the 24-bit case, that is 253.
            const TPaletteEntry want = i < t.tableStart.size() ? t.tableStart[i] : TPaletteEntry{128, 128, 128};
            EXPECT_EQ((TPaletteEntry{f[13 + 3 * i], f[14 + 3 * i], f[15 + 3 * i]}), want) << i;
        }
        // With no extension in the file the descriptor follows the colour table directly.
        const std::size_t d = 13 + 3 * t.entries;
        Bytes descriptor(f.begin() + static_cast<std::ptrdiff_t>(d), f.begin() + static_cast<std::ptrdiff_t>(d + 10));
        Bytes want{0x2C, 0, 0, 0, 0};
        PutU16(want, static_cast<unsigned>(t.bmp.Width()));
        PutU16(want, static_cast<unsigned>(t.bmp.Height()));
        // Packed byte 0: no local table, and rows in plain order.
        want.push_back(0);
        EXPECT_EQ(descriptor, want);
        EXPECT_EQ(f[d + 10], t.codeSize);
        EXPECT_EQ(f.back(), 0x3B);
        // The data end with an empty sub-block, so the byte before the trailer is 0.
        EXPECT_EQ(f[f.size() - 2], 0x00);
        // Our reader gives back the picture.
        const Loaded r = Load(f);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(Pixels(r.frame0), Pixels(t.bmp));
    }
}

// A transparent bitmap needs the newer signature, because graphic control extensions came with
// GIF89a.
TEST(GifWriter, TransparencyAddsTheGraphicControlExtension) {
    const TPalette pal = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    struct Case {
        const char* what;
        TColor transparent;
        Bytes control;
    };
    // Green is entry 2, so the flag is 1 and the index 2. For a colour missing from the palette
    // the extension is still written, but with the flag clear and index 0.
    const Case cases[] = {
        {"in the palette", RGBColor(0, 255, 0), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x02, 0x00}},
        {"not in the palette", RGBColor(1, 2, 3), {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap bmp = Indexed(TPixelFormat::pf8bit, 2, 2, pal, {0, 1, 2, 3});
        bmp.SetTransparent(true);
        bmp.SetTransparentColor(c.transparent);
        const Bytes f = Save(bmp);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
        // An 8-bit picture has a table of 256 entries whatever the palette's length, so the blocks
        // start at 13 + 768 = 781.
        const std::size_t at = 13 + 3 * 256;
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 8), c.control);
        EXPECT_EQ(f[at + 8], 0x2C);
    }
}

TEST(GifWriter, RefusalsLeaveNoFile) {
    velmaro::test::TempDir dir;
    struct Case {
        const char* what;
        TBitmap bmp;
        const char* error;
    };
    TBitmap wide;
    // One bit per pixel keeps these extreme sizes cheap: a row of 65536 pixels needs 8192 bytes.
    wide.SetPixelFormat(TPixelFormat::pf1bit);
    wide.SetSize(65536, 1);
    TBitmap high;
    high.SetPixelFormat(TPixelFormat::pf1bit);
    high.SetSize(1, 65536);
    TBitmap widest;
    widest.SetPixelFormat(TPixelFormat::pf1bit);
    widest.SetSize(65535, 1);
    const Case cases[] = {
        {"empty", TBitmap(), "No GIF Data to write"},
        {"65536 wide", wide, gesGifTooLarge},
        {"65536 high", high, gesGifTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TGIFImage gif;
        gif.Assign(c.bmp);
        try {
            gif.SaveToFile(dir / "out.gif");
            ADD_FAILURE() << "saved";
        } catch (const EInvalidGraphicOperation& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // Both checks are needed: the target must not exist, and the folder must be empty, so a
        // leftover under another name is noticed as well.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    }
    // An image that was never assigned anything is refused in the same way, and before a single
    // byte reaches the stream.
    TGIFImage none;
    TMemoryStream out;
    EXPECT_THROW(none.SaveToStream(out), EInvalidGraphicOperation);
    EXPECT_EQ(out.Size(), 0);
    // 65535 is the largest side that can be written.
    TGIFImage gif;
    gif.Assign(widest);
    gif.SaveToFile(dir / "widest.gif");
    EXPECT_TRUE(std::filesystem::exists(dir / "widest.gif"));
}

// The codes of GIF data, read with the decoder's width rule.
std::vector<unsigned> Codes(const Bytes& encoded) {
    // The first byte is the minimum code size, and the rest is a chain of sub-blocks.
    const unsigned minCode = encoded[0];
    Bytes bits;
    // Joins the contents of the sub-blocks, because codes run across their borders. A length of 0
    // ends the chain.
    for (std::size_t i = 1; i < encoded.size() && encoded[i];) {
        const std::size_t n = encoded[i];
        bits.insert(bits.end(), encoded.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    encoded.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
        i += n + 1;
    }
    const unsigned clear = 1u << minCode;
    // The two codes from `clear` upwards are the clear and end codes, so the first string gets
    // clear + 2.
    unsigned width = minCode + 1, next = clear + 2;
    bool fresh = true;
    std::vector<unsigned> codes;
    std::size_t pos = 0;
    // Stops when fewer bits remain than a code needs.
    while (pos + width <= bits.size() * 8) {
        unsigned code = 0;
        // Codes are packed from the lowest bit of each byte upwards, so the first bit read is the
        // lowest of the code.
        for (unsigned i = 0; i < width; ++i, ++pos) code |= ((bits[pos / 8] >> (pos % 8)) & 1u) << i;
        codes.push_back(code);
        if (code == clear + 1) break;
        if (code == clear) {
            width = minCode + 1;
            next = clear + 2;
            fresh = true;
        } else if (fresh) {
            // The first code after a clear has no string before it to extend, so it adds no table
            // entry.
            fresh = false;
        } else if (next < 4096) {
            ++next;
            // The width grows once the next free code no longer fits. With code size 2 the third
            // code after a clear takes `next` from 7 to 8, and the following code has 4 bits. At
            // 12 bits, the format's limit, it stays.
            if (next == (1u << width) && width < 12) ++width;
        }
    }
    return codes;
}

TEST(GifWriter, OneColourRunsUpTheTableAndStartsAfresh) {
    // 1 bit: clear 4, end 5, codes from 6. String k is k - 4 pixels long, so
    // 4088 strings cover 4088 * 4089 / 2 pixels; then the table is full.
    const int w = 4096, h = 2100;
    // 4096 by 2100 is 8,601,600 pixels of a single index, enough to fill the table and carry on
    // past the clear that follows.
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf1bit);
    bmp.SetSize(w, h);
    bmp.SetPalette({{0, 0, 0}, {255, 255, 255}});
    TGIFImage gif;
    gif.Assign(bmp);
    TMemoryStream out;
    gif.SaveToStream(out);
    const std::vector<unsigned> codes = Codes(gif.Frames[0]->Item->Data);
    ASSERT_GT(codes.size(), 4100u);
    EXPECT_EQ(codes[0], 4u);
    EXPECT_EQ(codes[1], 0u);
    // In a run of one colour each string is the previous one plus a pixel, so the newest entry is
    // used at once: 6 covers two pixels, 7 covers three, up to 4093 at k = 4089.
    for (unsigned k = 2; k <= 4089; ++k) ASSERT_EQ(codes[k], k + 4) << k;
    // After code 4093 the next string is the literal pixel, then a clear.
    EXPECT_EQ(codes[4090], 0u);
    EXPECT_EQ(codes[4091], 4u);
    // After the clear the pattern begins again with a literal and then code 6, so nothing of the
    // old table is reused.
    EXPECT_EQ(codes[4092], 0u);
    EXPECT_EQ(codes[4093], 6u);
    EXPECT_EQ(codes.back(), 5u);
    // Every pixel comes back.
    const Loaded r = Load(out.Data());
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(r.gif->Frames[0]->Corrupted);
    const std::vector<TColor> px = Pixels(r.frame0);
    // Counting is enough here, as one wrong, missing or surplus black pixel changes the total.
    EXPECT_EQ(std::count(px.begin(), px.end(), kBlack), static_cast<long>(w) * h);
}

// The encoder as first written: the classic string hash of 17777 slots
// with linear probing, and its 260-byte code accumulator.
Bytes PlainEncode(const TIndexedImage& img) {
    // A second, simple encoder that the writer's output is compared with byte by byte. It must
    // therefore make the same choices throughout: when the width grows, when the table is cleared,
    // and how the bits are cut into sub-blocks.
    Bytes out;
    // One bit more than the code size, to make room for the clear and end codes: 9 for 8-bit
    // pictures, 5 for 4-bit, and 3 for 1-bit, whose code size is raised to 2.
    const unsigned initWidth = img.Bits == 1 ? 3 : static_cast<unsigned>(img.Bits) + 1;
    const unsigned minCode = initWidth - 1;
    out.push_back(static_cast<std::uint8_t>(minCode));
    const unsigned clear = 1u << minCode, end = clear + 1;
    // `next` is the last code given out, not the next free one. It is raised before use, so the
    // first string gets end + 1. `limit` is the first value that needs another bit.
    unsigned width = initWidth, limit = 1u << width, next = end;
    struct Entry {
        unsigned prefix, code, pixel;
    };
    std::vector<Entry> table(4096);
    // Slots hold the code of a string, or -1 when empty. At most about 4,100 strings exist between
    // clears, so a search always meets an empty slot and ends.
    std::vector<int> slots(17777, -1);
    std::uint8_t acc[260] = {};
    unsigned bits = 0;
    const auto put = [&](unsigned code) {
        for (unsigned i = 0; i < width; ++i, ++bits)
            if (code & (1u << i)) acc[bits / 8] |= static_cast<std::uint8_t>(1u << (bits % 8));
        // 2040 bits are 255 bytes, the longest sub-block. At most 2039 bits are waiting before a
        // code of up to 12, so the excess lies in bytes 255 and 256. These move to the front
        // before the rest is zeroed, which the ORing above requires.
        if (bits >= 2040) {
            out.push_back(255);
            out.insert(out.end(), acc, acc + 255);
            acc[0] = acc[255];
            acc[1] = acc[256];
            std::fill(acc + 2, acc + 260, 0);
            bits -= 2040;
        }
    };
    put(clear);
    unsigned prefix = 0, position = 0;
    long hash = 0;
    for (int y = 0; y < img.Height; ++y) {
        // Rows are stored bottom row first, but GIF wants the top row first, so y = 0 reads the
        // last stored row.
        const std::uint8_t* row = img.Rows.data() + static_cast<std::size_t>(img.Height - 1 - y) * img.Stride;
        for (int x = 0; x < img.Width; ++x) {
            const unsigned c = img.Bits == 8 ? row[x]
                               : img.Bits == 4 ? (x % 2 ? row[x / 2] & 15u : row[x / 2] >> 4)
                                               : (row[x / 8] >> (7 - x % 8)) & 1u;
            ++position;
            // The first pixel of a string is a code in itself, so it just starts the prefix and
            // nothing is written.
            if (position == 1) {
                prefix = c;
                hash = c * 301 + 903;
                continue;
            }
            // The hash merely picks where the search begins. A string is recognised by its prefix
            // code and last pixel, so colliding hashes cost time but do not change the output.
            hash = ((c + position + 4) * hash) % 17777;
            long slot = hash;
            while (slots[slot] >= 0 && !(table[slots[slot]].prefix == prefix && table[slots[slot]].pixel == c))
                slot = (slot + 1) % 17777;
            if (slots[slot] >= 0) {
                prefix = table[slots[slot]].code;
                continue;
            }
            // The string so far plus `c` is new: write the code of the known part, enter the
            // longer string, and begin again with `c` as the first pixel.
            put(prefix);
            ++next;
            table[next] = {prefix, next, c};
            slots[slot] = static_cast<int>(next);
            prefix = c;
            hash = c * 301 + 903;
            position = 1;
            // Tested after the prefix was written, so the code that led to this entry still has
            // the old width. With 3 bits the entry 8 triggers the change, just when a decoder, one
            // entry behind, sees 8 as its next free code.
            if (next == limit) {
                ++width;
                limit <<= 1;
            } else if (next == 4094) {
                // The table counts as full. The current pixel goes out as a literal and the clear
                // follows, both still at the old width. Position 0 then makes the next pixel start
                // a new string, since `c` has already been written.
                put(c);
                put(clear);
                position = 0;
                next = end;
                width = initWidth;
                limit = 1u << width;
                // Emptying the slots is enough, because table entries are reached only through
                // them.
                std::fill(slots.begin(), slots.end(), -1);
            }
        }
    }
    // The last string is still pending when the pixels run out.
    put(prefix);
    put(end);
    // The remaining bits are rounded up to whole bytes, so 9 bits take 2, with zero bits as
    // padding.
    const unsigned n = (bits + 7) / 8;
    if (n > 0) {
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), acc, acc + n);
    }
    out.push_back(0);
    return out;
}

TEST(GifWriter, EncoderGivesTheBytesOfThePlainVersion) {
    std::vector<TBitmap> pictures;
    // The pictures cover different paths of the encoder: many colours, one long run, noise with
    // few repeats, and a single pixel.
    pictures.push_back(velmaro::test::MakePhotoLike(300, 200, 5));
    TBitmap flat;
    flat.SetPixelFormat(TPixelFormat::pf1bit);
    flat.SetSize(700, 500);
    pictures.push_back(flat);
    TPalette pal16(16);
    std::vector<int> noise(257 * 131);
    std::uint32_t v = 1;
    // A fixed generator makes the noise the same on every run. It relies on unsigned overflow
    // wrapping round, and the top four bits give indices from 0 to 15.
    for (auto& n : noise) n = static_cast<int>((v = v * 1103515245u + 12345u) >> 28);
    pictures.push_back(Indexed(TPixelFormat::pf4bit, 257, 131, pal16, noise));
    pictures.push_back(Indexed(TPixelFormat::pf1bit, 1, 1, {{0, 0, 0}, {1, 1, 1}}, {1}));
    for (const TBitmap& bmp : pictures) {
        SCOPED_TRACE(bmp.Width());
        TGIFImage gif;
        gif.Assign(bmp);
        TMemoryStream out;
        gif.SaveToStream(out);
        TIndexedImage img;
        if (IsIndexed(bmp.PixelFormat())) {
            img.Width = bmp.Width();
            img.Height = bmp.Height();
            img.Bits = bmp.BitsPerPixel();
            img.Stride = bmp.Stride();
            // Copied from the bottom row up, the order PlainEncode expects in Rows.
            for (int y = bmp.Height() - 1; y >= 0; --y)
                img.Rows.insert(img.Rows.end(), bmp.ScanLineRead(y), bmp.ScanLineRead(y) + bmp.Stride());
        } else {
            // The colours are reduced by the same function the library offers, so a difference
            // found below points to the encoding or to the indices passed to it.
            img = ReduceToPalette(bmp);
        }
        // The stored data include the code size byte, the sub-block lengths and the final 0, so
        // the framing is compared along with the codes.
        EXPECT_EQ(gif.Frames[0]->Item->Data, PlainEncode(img));
    }
}

TEST(GifWriter, SavingTwiceGivesTheSameBytes) {
    TBitmap photo = velmaro::test::MakePhotoLike(120, 80);
    photo.SetTransparent(true);
    TGIFImage gif;
    gif.Assign(photo);
    TMemoryStream one, two;
    gif.SaveToStream(one);
    // The second save uses the same object, so it would reveal state that the first one had
    // altered.
    gif.SaveToStream(two);
    EXPECT_EQ(one.Data(), two.Data());
    EXPECT_EQ(std::string(one.Data().begin(), one.Data().begin() + 6), "GIF89a");
}

TEST(GifWriter, LoadedAnimationsKeepTheirFrames) {
    const auto file = velmaro::test::TestData("pygif") / "animation.gif";
    if (!std::filesystem::exists(file)) VELMARO_SKIP_OR_FAIL("no pygif suite in tests/data");
    TGIFImage gif;
    gif.LoadFromFile(file);
    TMemoryStream out;
    gif.SaveToStream(out);
    const Loaded again = Load(out.Data());
    ASSERT_EQ(again.error, "");
    // Asserted because the loop below uses one index for both lists of frames.
    ASSERT_EQ(again.gif->Frames.size(), gif.Frames.size());
    EXPECT_TRUE(again.gif->Looping);
    EXPECT_EQ(again.gif->RepeatCount, gif.RepeatCount);
    for (std::size_t i = 0; i < gif.Frames.size(); ++i) {
        EXPECT_EQ(again.gif->Frames[i]->Delay, gif.Frames[i]->Delay) << i;
        // Bitmap() decodes the frame if that has not been done, so this also covers the frames
        // that loading left undecoded.
        EXPECT_EQ(Pixels(again.gif->Frames[i]->Bitmap()), Pixels(gif.Frames[i]->Bitmap())) << i;
    }
}

#ifdef VELMARO_HAVE_GIFLIB
// Our file decoded by giflib: the indices and the colours we wrote.
TEST(GifWriter, GiflibReadsTheIndicesAndColoursWeWrote) {
    struct Case {
        const char* what;
        TBitmap bmp;
    };
    TPalette pal256(256);
    // i * 7 wraps at 256. The three channels differ in their course, so a swap of channels or a
    // shifted index is noticed.
    for (int i = 0; i < 256; ++i) pal256[i] = {std::uint8_t(i), std::uint8_t(i * 7), std::uint8_t(255 - i)};
    std::vector<int> idx(97 * 61);
    // i / 97 is the row number. It shifts the pattern from row to row, so rows in the wrong order
    // would not match.
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>((i * 31 + i / 97) % 256);
    std::vector<int> idx16(idx), idx2(idx);
    for (auto& v : idx16) v %= 16;
    for (auto& v : idx2) v %= 2;
    // Few colours, so the transparent one is kept exactly.
    std::vector<TColor> few(64 * 48);
    // Five reds times seven greens give 35 colours at most, well below 256. Pixel 2 is (120, 80,
    // 3), so the transparent colour set below does occur in the picture.
    for (std::size_t i = 0; i < few.size(); ++i) few[i] = RGBColor(i % 5 * 60, i % 7 * 40, 3);
    TBitmap transparent = velmaro::test::MakeBitmap24(64, 48, few);
    transparent.SetTransparent(true);
    transparent.SetTransparentColor(RGBColor(120, 80, 3));
    const Case cases[] = {
        {"photo-like 24-bit", velmaro::test::MakePhotoLike(333, 222)},
        {"32-bit", [] {
             TBitmap b = velmaro::test::MakePhotoLike(50, 40, 2);
             b.SetPixelFormat(TPixelFormat::pf32bit);
             return b;
         }()},
        {"8-bit", Indexed(TPixelFormat::pf8bit, 97, 61, pal256, idx)},
        {"4-bit", Indexed(TPixelFormat::pf4bit, 97, 61, TPalette(pal256.begin(), pal256.begin() + 16), idx16)},
        {"1-bit", Indexed(TPixelFormat::pf1bit, 97, 61, {{9, 8, 7}, {200, 100, 50}}, idx2)},
        {"transparent", transparent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = Save(c.bmp);
        // Indexed bitmaps are their own reference and leave this empty. For the others the same
        // reduction supplies the expected indices and palette.
        const TIndexedImage want = IsIndexed(c.bmp.PixelFormat()) ? TIndexedImage{} : ReduceToPalette(c.bmp);
        // The input holds a pointer to `file`, so both must outlive the reading by giflib.
        velmaro::test::GifMemoryInput in{&file};
        int err = 0;
        GifFileType* g = velmaro::test::OpenGifMemory(in, &err);
        ASSERT_NE(g, nullptr) << err;
        ASSERT_EQ(DGifSlurp(g), GIF_OK) << g->Error;
        ASSERT_EQ(g->ImageCount, 1);
        const SavedImage& im = g->SavedImages[0];
        ASSERT_EQ(im.ImageDesc.Width, c.bmp.Width());
        ASSERT_EQ(im.ImageDesc.Height, c.bmp.Height());
        // A local colour map takes precedence over the global one when the image has it.
        const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
        ASSERT_NE(map, nullptr);
        for (int y = 0; y < c.bmp.Height(); ++y)
            for (int x = 0; x < c.bmp.Width(); ++x) {
                const int got = im.RasterBits[y * c.bmp.Width() + x];
                const GifColorType col = map->Colors[got];
                if (IsIndexed(c.bmp.PixelFormat())) {
                    const int bits = c.bmp.BitsPerPixel();
                    const std::uint8_t* row = c.bmp.ScanLineRead(y);
                    const int index = bits == 8 ? row[x] : bits == 4 ? (x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4)
                                                                     : (row[x / 8] >> (7 - x % 8)) & 1;
                    ASSERT_EQ(got, index) << x << "," << y;
                    ASSERT_EQ(RGBColor(col.Red, col.Green, col.Blue), c.bmp.Pixel(x, y) & 0xFFFFFF);
                } else {
                    // The reduced rows are stored bottom first, while giflib delivers them from
                    // the top, so y is turned round here.
                    const int index = want.Rows[static_cast<std::size_t>(want.Height - 1 - y) * want.Stride +
                                                static_cast<std::size_t>(x)];
                    ASSERT_EQ(got, index) << x << "," << y;
                    const TPaletteEntry e = want.Palette[static_cast<std::size_t>(index)];
                    ASSERT_EQ((TPaletteEntry{col.Red, col.Green, col.Blue}), e);
                }
            }
        GraphicsControlBlock gcb;
        if (c.bmp.Transparent()) {
            ASSERT_EQ(DGifSavedExtensionToGCB(g, 0, &gcb), GIF_OK);
            // giflib reports -1 when no transparent colour is set, and that must not be used as an
            // index into the colour map.
            ASSERT_GE(gcb.TransparentColor, 0);
            const GifColorType col = map->Colors[gcb.TransparentColor];
            EXPECT_EQ(RGBColor(col.Red, col.Green, col.Blue), c.bmp.TransparentColor() & 0xFFFFFF);
        } else {
            // An opaque picture has no extension ahead of its image.
            EXPECT_EQ(im.ExtensionBlockCount, 0);
        }
        DGifCloseFile(g, &err);
    }
}
#endif

}  // namespace

namespace {

// A file of more tiny frames than are kept: the first ones load, the rest
// are not read, and the warning says so.
TEST(GifRead, FramesBeyondTheLimitAreNotRead) {
    const TPalette bw = {{0, 0, 0}, {255, 255, 255}};
    const Bytes frame = Image(1, 1, {1}, 1);
    Bytes file = Screen(1, 1, bw);
    // Space for all the frames and the trailer is set aside at once, since the loop appends a
    // great many small pieces.
    file.reserve(file.size() + frame.size() * (kMaxGifFrames + 2) + 1);
    // Two frames above the limit, so a reader that went one too far would be noticed.
    for (std::size_t i = 0; i < kMaxGifFrames + 2; ++i) file.insert(file.end(), frame.begin(), frame.end());
    file.push_back(0x3B);
    const Loaded r = Load(file);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.gif->Frames.size(), kMaxGifFrames);
    // One warning for the whole file, however many frames are left out.
    EXPECT_EQ(r.warnings, std::vector<std::string>{gesGifTooManyFrames});
    EXPECT_EQ(Pixels(r.frame0), std::vector<TColor>{kWhite});
}

}  // namespace
