// The reader framework: the base class, the load sequence through a tiny
// test format, assigning readers, and the picture format registry.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codecs/file_format_list.h"
#include "codecs/raster_graphic.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

#include <atomic>
#include <cmath>
#include <cstring>

using namespace velmaro;

namespace {

// A minimal reader over the common load sequence: "VRAW", width and height
// (16-bit little-endian), then 4-bit grey rows of (width + 1) / 2 bytes.
class TRawGreyGraphic : public TRasterGraphic {
public:
    // Probes the next four bytes and puts the position back on either outcome, so the same stream
    // can go straight on to the next test or to LoadFromStream. A stream with fewer than four
    // bytes left answers false: the short read stops the && before the comparison.
    static bool AcceptsStream(TStream& stream) {
        const auto pos = stream.Position();
        char magic[4] = {};
        const bool ok = stream.Read(magic, 4) == 4 && std::memcmp(magic, "VRAW", 4) == 0;
        stream.SetPosition(pos);
        return ok;
    }
    // A static function cannot be overridden, so each reader hands its own AcceptsStream to the
    // shared helper. Inside this class the name resolves to the VRAW test above, not to the base
    // one.
    static bool AcceptsFile(const std::filesystem::path& p) { return AcceptsFileWith(p, &AcceptsStream); }

    // Reads the eight header bytes from the current position and moves the stream past them. With
    // a wrong signature the method returns false, and Props keeps the reset values instead of half
    // a header.
    bool ReadProperties(TStream& stream, int index) override {
        // The base call clears whatever an earlier picture left in Props. Its result is ignored on
        // purpose, since the base reader answers false even though the reset has worked.
        TRasterGraphic::ReadProperties(stream, index);
        char magic[4];
        stream.ReadBuffer(magic, 4);
        if (std::memcmp(magic, "VRAW", 4) != 0) return false;
        Props.PixelWidth = stream.ReadU16LE();
        Props.PixelHeight = stream.ReadU16LE();
        Props.Scheme = SchemeGrey;
        Props.SampleBits = 4;
        Props.SampleCount = 1;
        Props.PixelBits = 4;
        Props.Packing = PackNone;
        return true;
    }

    // BeginLoad has to come first: it fills Props, which the rest of the method takes its size
    // from. The order after that is converter setup, pixel format and palette, size, transfer,
    // rows, end.
    void LoadFromStream(TStream& stream) override {
        BeginLoad(stream, "VRAW");
        // BeginLoad leaves the stream at the start of the picture, so the header of 4 + 2 + 2
        // bytes is skipped relative to that place. An absolute seek would break pictures embedded
        // at an offset.
        stream.Seek(8, TSeekOrigin::soCurrent);
        Converter.SetSrcScheme(SchemeGrey);
        Converter.SetDstScheme(SchemeGrey);
        Converter.SetSrcBits(4);
        Converter.SetDstBits(8);
        Converter.SetSrcSamples(1);
        Converter.SetDstSamples(1);
        // Both the pixel format and the grey palette are answers of the converter, so they can
        // only be asked for once schemes, bits and sample counts are set. Here 4-bit grey in and
        // 8-bit grey out gives pf8bit.
        SetPixelFormat(*Converter.TargetPixelFormat());
        SetPalette(Converter.MakeGreyPalette(false));
        SetPictureSize(Props.PixelWidth, Props.PixelHeight);
        BeginTransfer();
        // Two pixels share a byte and an odd width rounds up: width 5 takes (5 + 1) / 2 = 3 bytes,
        // with the last half byte unused. The cast comes before the addition, so the sum is done
        // in size_t.
        std::vector<std::uint8_t> row((static_cast<std::size_t>(Props.PixelWidth) + 1) / 2);
        for (int y = 0; y < Height(); ++y) {
            stream.ReadBuffer(row.data(), row.size());
            Converter.TransformRow(row.data(), ScanLine(y), static_cast<std::size_t>(Width()));
            RowDone(y);
        }
        EndLoad();
    }
};

// Builds a file in the layout the reader above expects. With withRows false only the header is
// written, which lets a test claim a huge size without holding the data for it.
std::vector<std::uint8_t> RawFile(int w, int h, bool withRows = true) {
    std::vector<std::uint8_t> f = {'V', 'R', 'A', 'W', static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                   static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
    // Rows differ by 16, so the high half byte of the first pixel carries the row number: row 1
    // starts with 0x10, which reads as the pixels 1 and 0.
    for (int y = 0; withRows && y < h; ++y)
        for (int x = 0; x < (w + 1) / 2; ++x) f.push_back(static_cast<std::uint8_t>((y * 16 + x * 3) & 0xFF));
    return f;
}

// The fields are first given values unlike their defaults, so a reset that skipped one of them
// would show. The stream is empty, yet the base reader returns false instead of throwing.
TEST(RasterGraphic, BaseReadPropertiesResetsEverything) {
    TRasterGraphic g;
    g.Props.PixelWidth = 5;
    g.Props.StripRows = {1, 2};
    g.Props.Gamma = 3.0f;
    g.Props.JpegTableMode = 3;
    TMemoryStream s;
    EXPECT_FALSE(g.ReadProperties(s, 0));
    EXPECT_EQ(g.Props.PixelWidth, 0);
    EXPECT_TRUE(g.Props.StripRows.empty());
    EXPECT_FLOAT_EQ(g.Props.Gamma, 1.0f);
    EXPECT_EQ(g.Props.JpegTableMode, 0u);
    EXPECT_EQ(g.Props.Scheme, SchemeNone);
    EXPECT_EQ(g.Props.Packing, PackUnset);
    EXPECT_FALSE(TRasterGraphic::AcceptsStream(s));
}

// The bitmap gets a size before the load, because only then does Empty() afterwards prove that the
// failed load dropped the old picture.
TEST(RasterGraphic, BaseLoadRefusesAndReleasesTheImage) {
    TRasterGraphic g;
    g.SetSize(3, 3);
    TMemoryStream s(std::vector<std::uint8_t>{1, 2, 3});
    try {
        g.LoadFromStream(s);
        // FAIL records the failure and returns from the test, so a load that wrongly succeeds does
        // not reach the checks after the handler.
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected raster image format.");
    }
    EXPECT_TRUE(g.Empty());
}

TEST(RasterGraphic, LoadSequenceAndProgress) {
    TRawGreyGraphic g;
    // The notes outlive the callback, so the rectangle is stored by value and the message as a
    // std::string; the pointer and the reference need only be good during the call.
    struct Note {
        TProgressStage stage;
        int percent;
        bool redraw;
        TRect area;
        std::string text;
    };
    std::vector<Note> notes;
    g.OnProgress = [&](TRasterGraphic&, TProgressStage st, int pc, bool rd, const TRect& r, const char* m) {
        notes.push_back({st, pc, rd, r, m});
    };
    std::vector<std::uint8_t> file = {0xAA, 0xBB};  // the picture starts at offset 2
    const auto raw = RawFile(5, 3);
    file.insert(file.end(), raw.begin(), raw.end());
    TMemoryStream s(file);
    s.SetPosition(2);
    g.LoadFromStream(s);
    EXPECT_EQ(g.StartPosition, 2);
    EXPECT_EQ(g.Width(), 5);
    EXPECT_EQ(g.Height(), 3);
    EXPECT_EQ(g.PixelFormat(), TPixelFormat::pf8bit);
    EXPECT_EQ(g.Palette().size(), 256u);
    // The first byte of row 1 is 0x10, high half first. Multiplying by 17 spreads 0..15 over
    // 0..255, so the first two pixels become 17 and 0.
    EXPECT_EQ(g.ScanLine(1)[0], ((16 >> 4) & 0xF) * 17);
    EXPECT_EQ(g.ScanLine(1)[1], (16 & 0xF) * 17);
    // Seven events: start and end of the preparation, start of the transfer, one for each of the
    // three rows, and the end. ASSERT stops here on another count, since the lines below index
    // into the list.
    ASSERT_EQ(notes.size(), 7u);
    EXPECT_EQ(notes[0].stage, TProgressStage::psStarting);
    EXPECT_EQ(notes[0].text, "Preparing...");
    EXPECT_EQ(notes[0].area.right, 5);
    EXPECT_EQ(notes[0].area.bottom, 1);
    EXPECT_EQ(notes[1].stage, TProgressStage::psEnding);
    EXPECT_EQ(notes[2].stage, TProgressStage::psStarting);
    EXPECT_EQ(notes[2].text, "Transfering...");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notes[3 + i].stage, TProgressStage::psRunning);
        EXPECT_TRUE(notes[3 + i].redraw);
        // The percentage counts the rows before the current one, so three rows report 0, 33 and 67
        // and the loop never reports 100.
        EXPECT_EQ(notes[3 + i].percent, static_cast<int>(std::nearbyint(i * 100.0 / 3)));
        EXPECT_EQ(notes[3 + i].area.top, i);
    }
    EXPECT_EQ(notes[6].stage, TProgressStage::psEnding);
    // After the last row the area has moved one past it, to the picture height.
    EXPECT_EQ(g.ProgressArea.top, 3);
}

// The header claims 65535 x 65535, more than four thousand million pixels, and no rows follow. The
// expected text is that of the limit check, so the refusal must come before a row is read.
TEST(RasterGraphic, HeadersAboveThePixelLimitAreRefusedBeforeAllocating) {
    TRawGreyGraphic g;
    TMemoryStream s(RawFile(65535, 65535, false));
    try {
        g.LoadFromStream(s);
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_NE(std::string(e.what()).find("larger than the limit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(g.Empty());
    TMemoryStream bad(std::vector<std::uint8_t>{'X', 'R', 'A', 'W', 1, 0, 1, 0});
    try {
        g.LoadFromStream(bad);
        FAIL();
    } catch (const EInvalidGraphic& e) {
        // The format name in the message is the one given to BeginLoad; the base reader says
        // "raster" in the same place.
        EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected VRAW image format.");
    }
}

TEST(RasterGraphic, AcceptsFileAsksTheClassTest) {
    velmaro::test::TempDir dir;
    const auto ok = dir / "a.raw";
    const auto no = dir / "b.raw";
    velmaro::test::WriteFileBytes(ok, RawFile(2, 2));
    // Both files share one extension and this one is long enough to hold a signature, so only the
    // contents can tell them apart.
    velmaro::test::WriteFileBytes(no, {1, 2, 3, 4, 5});
    EXPECT_TRUE(TRawGreyGraphic::AcceptsFile(ok));
    EXPECT_FALSE(TRawGreyGraphic::AcceptsFile(no));
    // The base class turns down even the good file, because its own stream test accepts nothing
    // here.
    EXPECT_FALSE(TRasterGraphic::AcceptsFile(ok));
    // LoadFromFile is the platform's: it opens the file and calls the reader.
    TRawGreyGraphic g;
    g.LoadFromFile(ok);
    EXPECT_EQ(g.Width(), 2);
    EXPECT_EQ(g.StartPosition, 0);
}

TEST(RasterGraphic, AssignToBitmapsAndToOtherReaders) {
    TRawGreyGraphic g;
    TMemoryStream s(RawFile(7, 4));
    g.LoadFromStream(s);

    TBitmap plain;
    plain.Assign(g);
    EXPECT_EQ(plain.Width(), 7);
    EXPECT_EQ(plain.Height(), 4);
    EXPECT_EQ(plain.PixelFormat(), g.PixelFormat());
    EXPECT_EQ(plain.Palette(), g.Palette());
    // The format is 8 bits per pixel, so 7 bytes are the 7 pixels of a row. Any padding behind
    // them is left out of the comparison.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(plain.ScanLineRead(y), g.ScanLineRead(y), 7));

    TRawGreyGraphic other;
    other.Assign(g);
    EXPECT_EQ(other.Props.PixelWidth, 7);
    // Props describes the file and not the bitmap: it still says 4 bits although the pixels are
    // held in 8.
    EXPECT_EQ(other.Props.SampleBits, 4);
    EXPECT_EQ(other.Width(), 7);

    TRawGreyGraphic keeps;
    keeps.Props.PixelWidth = 99;
    keeps.Props.StripRows = {5};
    // A plain bitmap has no Props to give, so the reader takes the pixels and leaves its own as
    // they were. Afterwards PixelWidth is 99 while Width() is 7; code after such an assignment
    // must not take the size from Props.
    keeps.Assign(plain);
    EXPECT_EQ(keeps.Props.PixelWidth, 99);
    EXPECT_EQ(keeps.Props.StripRows, (TCardinalArray{5}));
    EXPECT_EQ(keeps.Width(), 7);

    // Props is a value: the arrays are copied, not shared.
    other.Props.StripRows = {1};
    TRawGreyGraphic copy;
    copy.Assign(other);
    other.Props.StripRows[0] = 2;
    EXPECT_EQ(copy.Props.StripRows, (TCardinalArray{1}));
}

// ---------------------------------------------------------------------------
// Registry

TEST(FileFormatList, StartupTable) {
    // The list is built on a reference to the platform table, so the table is declared first and
    // thereby destroyed last.
    TPictureFormats platform;
    TFileFormatList list(platform);
    list.RegisterStartupFormats();
    EXPECT_EQ(list.Extensions().size(), 39u);
    const auto tif = list.FindExtension("TIF");
    ASSERT_TRUE(tif);
    EXPECT_EQ(tif->Description, "PC TIF images");
    EXPECT_EQ(tif->FormatTypes, 12);
    EXPECT_EQ(tif->ClassEntry->Description, "Tagged image file format images");
    // Count is the number of extensions registered for the class, not the number of classes or
    // pictures.
    EXPECT_EQ(tif->ClassEntry->Count, 3);
    EXPECT_EQ(list.FindExtension("psd")->FormatTypes, 10);
    EXPECT_EQ(list.FindExtension("psp")->FormatTypes, 24);
    EXPECT_EQ(list.FindExtension("emf")->FormatTypes, 16);
    EXPECT_EQ(list.FindExtension("tga")->FormatTypes, 8);
    EXPECT_EQ(list.FindClass(graphic_classes::Bitmap)->Count, 3);  // bmp, rle, dib
    // The platform table: the extension description, else the class's.
    EXPECT_EQ(platform.Find("emf")->Description, "Windows enhanced meta files");
    EXPECT_EQ(platform.Find("wmf")->Description, "Windows metafiles");
    EXPECT_EQ(platform.Find("tga")->Description, "Truevision images");
    EXPECT_EQ(platform.Find("scr")->Description, "Word 5.x screen capture images");
    EXPECT_EQ(platform.Find("dib")->Description, "Device independant Windows bitmaps");
    // Classes are told apart by the address of their entry, so the same object must be used for
    // registering and for lookup.
    EXPECT_EQ(platform.Find("png")->Class, &graphic_classes::PNG);
    EXPECT_EQ(platform.Entries().size(), 39u);
}

TEST(FileFormatList, RegisteringTwiceAndUnregistering) {
    TPictureFormats platform;
    TFileFormatList list(platform);
    list.Register("tga", "Truevision images", graphic_classes::Targa, 8);
    try {
        // Extensions are compared without regard to case, so this is the same entry as "tga". The
        // message repeats the spelling of the second call.
        list.Register("TGA", "Truevision images", graphic_classes::Targa, 8);
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Attempt to register TGA twice.");
    }
    // An empty extension is passed over without an error and adds nothing: the list still holds
    // one entry.
    list.Register("", "nothing", graphic_classes::Targa, 8);
    EXPECT_EQ(list.Extensions().size(), 1u);
    list.Register("icb", "", graphic_classes::Targa, 8);
    EXPECT_EQ(list.FindClass(graphic_classes::Targa)->Count, 2);
    EXPECT_EQ(platform.Find("ICB")->Description, "Truevision images");

    list.Unregister("TGA", graphic_classes::Targa);
    EXPECT_FALSE(list.FindExtension("tga"));
    EXPECT_EQ(list.FindClass(graphic_classes::Targa)->Count, 1);
    // The platform table keeps the class as long as one extension is left. Only when the count
    // drops from 1 to 0 below do both tables forget it.
    EXPECT_TRUE(platform.Find("icb"));
    list.Unregister("icb", graphic_classes::Targa);
    EXPECT_FALSE(list.FindClass(graphic_classes::Targa));
    EXPECT_FALSE(platform.Find("icb"));

    list.Register("pcx", "ZSoft Paintbrush images", graphic_classes::PCX, 8);
    list.Register("pcc", "ZSoft Paintbrush images", graphic_classes::PCX, 8);
    // For Unregister an empty extension means every extension of the class, unlike Register, where
    // it does nothing.
    list.Unregister("", graphic_classes::PCX);
    EXPECT_TRUE(list.Extensions().empty());
    EXPECT_EQ(list.ClassCount(), 0u);
    EXPECT_TRUE(platform.Entries().empty());
}

TEST(FileFormatList, TearDownAtExit) {
    TPictureFormats platform;
    TFileFormatList list(platform);
    list.RegisterStartupFormats();
    list.UnregisterAtExit();
    std::vector<std::string> left;
    for (const auto& e : list.Extensions()) left.push_back(e.Extension);
    EXPECT_EQ(left, (std::vector<std::string>{"bmp", "ico", "wmf", "emf", "jfif", "jpg", "jpe", "jpeg", "eps"}));
    // The picture class forgets classes, not single extensions: rle and dib
    // stay known to it while the bitmap class keeps bmp.
    EXPECT_EQ(platform.Entries().size(), 11u);
    EXPECT_TRUE(platform.Find("dib"));
    EXPECT_FALSE(platform.Find("tga"));
}

TEST(FileFormatList, ProcessRegistryIsSharedAndReadableFromThreads) {
    TFileFormatList& list = FileFormatList();
    // The registry is fetched before the threads start, so they exercise lookups and not its
    // creation. The startup formats are already in it without a call from here.
    EXPECT_EQ(&list, &FileFormatList());
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread alternates between two extensions in different case. Four threads with
            // 200 rounds give 800, and one failed lookup in either table lowers the total.
            for (int i = 0; i < 200; ++i)
                if (list.FindExtension(i % 2 ? "PNG" : "tif") && PictureFormats().Find("psd")) ++found;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 800);
}

}  // namespace
