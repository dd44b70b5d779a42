// TJPEGImage: decoding checked pixel for pixel against djpeg, encoding
// checked byte for byte against cjpeg, CMYK/YCCK conversion against a plain
// reference, and the handling of damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <jpeglib.h>

#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::MakePhotoLike;
using velmaro::test::ReadFileBytes;
using velmaro::test::Pnm;
using velmaro::test::ReadPnm;
using velmaro::test::RunCommand;
using velmaro::test::TempDir;
using velmaro::test::WriteFileBytes;

namespace {

// ---- helpers ----

void WritePpm(const std::filesystem::path& p, const TBitmap& bmp) {
    std::ostringstream header;
    header << "P6\n" << bmp.Width() << " " << bmp.Height() << "\n255\n";
    std::string s = header.str();
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    for (int y = 0; y < bmp.Height(); ++y) {
        const std::uint8_t* row = bmp.ScanLineRead(y);
        for (int x = 0; x < bmp.Width(); ++x) {
            bytes.push_back(row[3 * x + 2]);
            bytes.push_back(row[3 * x + 1]);
            bytes.push_back(row[3 * x]);
        }
    }
    WriteFileBytes(p, bytes);
}

bool HaveDjpeg() { return velmaro::test::HaveTool("djpeg"); }
bool HaveCjpeg() { return velmaro::test::HaveTool("cjpeg"); }

// djpeg's decode with the settings ours uses: accurate integer DCT; fancy
// upsampling and block smoothing are djpeg's defaults. Exit status 2 means
// "finished with warnings", which damaged files give.
Pnm Djpeg(const std::filesystem::path& jpeg, const std::filesystem::path& out, bool* warned = nullptr) {
    const int rc = RunCommand("djpeg -dct int -ppm -outfile '" + out.string() + "' '" + jpeg.string() + "' 2>/dev/null");
    if (rc != 0 && rc != 2) throw std::runtime_error("djpeg failed on " + jpeg.string());
    if (warned) *warned = rc == 2;
    return ReadPnm(out);
}

// Number of pixels that differ (0 = identical); grey PGMs compare against
// every channel.
long CountDifferences(const TBitmap& bmp, const Pnm& ref) {
    EXPECT_EQ(bmp.PixelFormat(), TPixelFormat::pf24bit);
    if (bmp.Width() != ref.width || bmp.Height() != ref.height) {
        ADD_FAILURE() << "size " << bmp.Width() << "x" << bmp.Height() << " vs " << ref.width << "x" << ref.height;
        return -1;
    }
    long diff = 0;
    for (int y = 0; y < ref.height; ++y) {
        const std::uint8_t* row = bmp.ScanLineRead(y);
        const std::uint8_t* r = ref.pixels.data() + static_cast<std::size_t>(y) * ref.width * ref.channels;
        for (int x = 0; x < ref.width; ++x) {
            const std::uint8_t* p = r + static_cast<std::size_t>(x) * ref.channels;
            const std::uint8_t red = p[0], green = ref.channels == 3 ? p[1] : p[0], blue = ref.channels == 3 ? p[2] : p[0];
            if (row[3 * x] != blue || row[3 * x + 1] != green || row[3 * x + 2] != red) ++diff;
        }
    }
    return diff;
}

std::vector<std::uint8_t> Encode(const TBitmap& bmp, int quality) {
    TJPEGImage jpg;
    jpg.Assign(bmp);
    jpg.SetCompressionQuality(quality);
    jpg.Compress();
    return jpg.Data();
}

bool HasMarker(const std::vector<std::uint8_t>& d, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == marker) return true;
    return false;
}

// A file made by cjpeg from our picture with extra options.
std::filesystem::path Cjpeg(const TempDir& dir, const TBitmap& bmp, const std::string& name, const std::string& options) {
    const auto ppm = dir / (name + ".ppm");
    const auto out = dir / (name + ".jpg");
    WritePpm(ppm, bmp);
    const int rc = RunCommand("cjpeg " + options + " -outfile '" + out.string() + "' '" + ppm.string() + "'");
    if (rc != 0) throw std::runtime_error("cjpeg failed: " + options);
    return out;
}

// ---- 4-component files written with libjpeg's own compressor ----

struct InkPixel {
    std::uint8_t c, m, y, k;  // amount of ink, 0 = none
};

// Plain reference: the light through the inks, rounded to nearest, in
// floating point. Returns blue, green, red.
std::array<std::uint8_t, 3> ReferenceBgr(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k, bool inverted) {
    auto light = [&](std::uint8_t v) {
        const double a = inverted ? v : 255 - v;
        const double b = inverted ? k : 255 - k;
        return static_cast<std::uint8_t>(std::lround(a * b / 255.0));
    };
    return {light(y), light(m), light(c)};
}

// Writes a CMYK (or YCCK) JPEG whose picture is the given ink values,
// stored inverted when `inverted` (as Photoshop writes them, with an Adobe
// marker) or as plain ink amounts without an Adobe marker.
std::vector<std::uint8_t> WriteFourComponent(const std::vector<InkPixel>& inks, int width, int height, bool inverted,
                                             bool ycck) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
    cinfo.write_Adobe_marker = inverted ? TRUE : FALSE;
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const InkPixel& p = inks[static_cast<std::size_t>(y) * width + x];
            const std::uint8_t v[4] = {p.c, p.m, p.y, p.k};
            for (int i = 0; i < 4; ++i) row[4 * x + i] = inverted ? static_cast<std::uint8_t>(255 - v[i]) : v[i];
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

// The raw CMYK samples libjpeg decodes from a file (stored form, 4 per pixel).
std::vector<std::uint8_t> DecodeRawCmyk(const std::vector<std::uint8_t>& file, bool* sawAdobe) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    *sawAdobe = cinfo.saw_Adobe_marker != 0;
    cinfo.out_color_space = JCS_CMYK;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = px.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return px;
}

TBitmap Load(const std::vector<std::uint8_t>& bytes, std::vector<std::string>* warnings = nullptr) {
    TMemoryStream s(bytes);
    TJPEGImage jpg;
    jpg.LoadFromStream(s);
    if (warnings) *warnings = jpg.Warnings();
    return jpg.Bitmap();
}

std::string LoadError(const std::vector<std::uint8_t>& bytes) {
    try {
        Load(bytes);
    } catch (const EInvalidGraphic& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// ---- decoding against djpeg ----

TEST(JpegDecode, PixelsEqualDjpegForEveryKindOfFile) {
    VELMARO_REQUIRE_TOOL("djpeg");
    VELMARO_REQUIRE_TOOL("cjpeg");
    TempDir dir;
    // Odd sizes so the last MCU row and column are partial.
    const TBitmap photo = MakePhotoLike(157, 93, 7);
    struct Case {
        const char* name;
        const char* cjpegOptions;
    };
    const Case cases[] = {
        {"ycc420", "-quality 85"},
        {"ycc422", "-quality 85 -sample 2x1"},
        {"ycc440", "-quality 85 -sample 1x2"},
        {"ycc444", "-quality 95 -sample 1x1"},
        {"ycc411", "-quality 75 -sample 4x1"},
        {"grey", "-grayscale -quality 80"},
        {"rgb", "-rgb -quality 90"},
        {"progressive", "-progressive -quality 80"},
        {"progressive-grey", "-progressive -grayscale"},
        {"arithmetic", "-arithmetic -quality 70"},
        {"restarts", "-restart 1 -quality 60"},
        {"low-quality", "-quality 5 -baseline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Cjpeg(dir, photo, c.name, c.cjpegOptions);
        TJPEGImage jpg;
        jpg.LoadFromFile(file);
        EXPECT_TRUE(jpg.Warnings().empty());
        EXPECT_EQ(jpg.Width(), 157);
        EXPECT_EQ(jpg.Height(), 93);
        EXPECT_EQ(CountDifferences(jpg.Bitmap(), Djpeg(file, dir / "ref.ppm")), 0);
    }
    // Our own output, and a grey picture turned into 24-bit grey.
    const auto ours = dir / "ours.jpg";
    WriteFileBytes(ours, Encode(photo, 90));
    TJPEGImage jpg;
    jpg.LoadFromFile(ours);
    EXPECT_EQ(CountDifferences(jpg.Bitmap(), Djpeg(ours, dir / "ref.ppm")), 0);
}

TEST(JpegDecode, GreyFileBecomesTwentyFourBitGrey) {
    VELMARO_REQUIRE_TOOL("cjpeg");
    TempDir dir;
    const auto file = Cjpeg(dir, MakePhotoLike(40, 30, 3), "grey", "-grayscale");
    TJPEGImage jpg;
    jpg.LoadFromFile(file);
    ASSERT_EQ(jpg.Bitmap().PixelFormat(), TPixelFormat::pf24bit);
    for (int y = 0; y < 30; ++y) {
        const std::uint8_t* row = jpg.Bitmap().ScanLineRead(y);
        for (int x = 0; x < 40; ++x) {
            ASSERT_EQ(row[3 * x], row[3 * x + 1]);
            ASSERT_EQ(row[3 * x], row[3 * x + 2]);
        }
    }
}

TEST(JpegDecode, PublicSampleFilesEqualDjpeg) {
    const auto folder = velmaro::test::TestData("pillow/jpeg");
    if (folder.empty()) VELMARO_SKIP_OR_FAIL("test images not present");
    VELMARO_REQUIRE_TOOL("djpeg");
    TempDir dir;
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".jpg") continue;
        SCOPED_TRACE(entry.path().filename().string());
        Pnm ref;
        bool warned = false;
        try {
            ref = Djpeg(entry.path(), dir / "ref.ppm", &warned);
        } catch (const std::exception&) {
            // djpeg refuses it: so must we.
            TJPEGImage jpg;
            EXPECT_THROW(jpg.LoadFromFile(entry.path()), EInvalidGraphic);
            continue;
        }
        TJPEGImage jpg;
        jpg.LoadFromFile(entry.path());
        EXPECT_EQ(CountDifferences(jpg.Bitmap(), ref), 0);
        // Warned about exactly the files djpeg warns about.
        EXPECT_EQ(!jpg.Warnings().empty(), warned);
        ++compared;
    }
    EXPECT_GT(compared, 10);
}

// ---- CMYK and YCCK ----

TEST(JpegDecode, CmykAndYcckBecomeRgb) {
    // Blocks of 16 x 16 pixels of one ink mix each, so the centres decode
    // to (almost) the stored values at quality 100.
    const InkPixel blocks[] = {
        {0, 0, 0, 0},       // paper: white
        {255, 0, 0, 0},     // cyan
        {0, 255, 0, 0},     // magenta
        {0, 0, 255, 0},     // yellow
        {0, 255, 255, 0},   // red
        {0, 0, 0, 255},     // black
        {0, 0, 0, 128},     // half black: grey
        {128, 64, 32, 64},  // a mix
    };
    const int n = static_cast<int>(std::size(blocks));
    const int width = 16 * n, height = 16;
    std::vector<InkPixel> inks;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) inks.push_back(blocks[x / 16]);

    struct Case {
        const char* name;
        bool inverted;  // Adobe form
        bool ycck;
    };
    const Case cases[] = {{"Adobe CMYK", true, false}, {"Adobe YCCK", true, true}, {"plain CMYK", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = WriteFourComponent(inks, width, height, c.inverted, c.ycck);
        const TBitmap bmp = Load(file);
        ASSERT_EQ(bmp.Width(), width);
        ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf24bit);

        // Colours: close to the light through the inks.
        for (int i = 0; i < n; ++i) {
            const InkPixel& p = blocks[i];
            const auto want = ReferenceBgr(p.c, p.m, p.y, p.k, false);
            const std::uint8_t* px = bmp.ScanLineRead(8) + 3 * (16 * i + 8);
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[ch], want[ch], 3) << "block " << i << " channel " << ch;
        }

        // Exactly the plain formula over the samples libjpeg decodes.
        bool sawAdobe = false;
        const auto raw = DecodeRawCmyk(file, &sawAdobe);
        EXPECT_EQ(sawAdobe, c.inverted);
        long diff = 0;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = bmp.ScanLineRead(y);
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* s = raw.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                const auto want = ReferenceBgr(s[0], s[1], s[2], s[3], c.inverted);
                if (row[3 * x] != want[0] || row[3 * x + 1] != want[1] || row[3 * x + 2] != want[2]) ++diff;
            }
        }
        EXPECT_EQ(diff, 0);
    }
}

// ---- damaged files ----

TEST(JpegDecode, TruncatedFileGivesPictureAndWarning) {
    TempDir dir;
    const TBitmap photo = MakePhotoLike(120, 80, 5);
    const auto whole = Encode(photo, 90);
    // Sequential and progressive; for the progressive file the missing scans
    // leave coefficients unknown, where block smoothing shows.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {{"sequential", whole}};
    if (HaveCjpeg()) cases.push_back({"progressive", ReadFileBytes(Cjpeg(dir, photo, "prog", "-progressive"))});
    if (velmaro::test::StrictRun() && (!HaveCjpeg() || !HaveDjpeg()))
        ADD_FAILURE() << "cjpeg and djpeg are required in a strict run";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cut in the middle of the data of the third scan (the only one of
        // the sequential file): the later scans of the progressive file are
        // missing, so its AC coefficients are incomplete and block smoothing
        // shows. (A cut inside a marker segment is an error for libjpeg, and
        // for djpeg alike.)
        std::vector<std::size_t> scans;
        for (std::size_t i = 0; i + 1 < c.bytes.size(); ++i)
            if (c.bytes[i] == 0xFF && c.bytes[i + 1] == 0xDA) scans.push_back(i);
        ASSERT_FALSE(scans.empty());
        const std::size_t pick = std::min<std::size_t>(2, scans.size() - 1);
        const std::size_t end = pick + 1 < scans.size() ? scans[pick + 1] : c.bytes.size();
        const std::size_t cutAt = scans[pick] + (end - scans[pick]) / 2;
        std::vector<std::uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cutAt));
        std::vector<std::string> warnings;
        const TBitmap bmp = Load(cut, &warnings);
        EXPECT_EQ(bmp.Width(), 120);
        EXPECT_EQ(bmp.Height(), 80);
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings[0], "Premature end of JPEG file");
        if (HaveDjpeg()) {
            const auto file = dir / "cut.jpg";
            WriteFileBytes(file, cut);
            EXPECT_EQ(CountDifferences(bmp, Djpeg(file, dir / "ref.ppm")), 0);
        }
    }
}

TEST(JpegDecode, CorruptDataIsAWarningNotAnError) {
    auto bytes = Encode(MakePhotoLike(64, 48, 2), 80);
    // Three stray bytes between the start-of-image and the next marker.
    const std::uint8_t junk[3] = {0x12, 0x34, 0x56};
    bytes.insert(bytes.begin() + 2, junk, junk + 3);
    std::vector<std::string> warnings;
    const TBitmap bmp = Load(bytes, &warnings);
    EXPECT_EQ(bmp.Width(), 64);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Corrupt JPEG data: 3 extraneous bytes before marker 0xe0");
}

TEST(JpegDecode, ManyWarningsAreKeptUpToTheCap) {
    // Restart markers in every MCU; overwriting them makes libjpeg warn and
    // resynchronise at each one.
    VELMARO_REQUIRE_TOOL("cjpeg");
    TempDir dir;
    auto bytes = ReadFileBytes(Cjpeg(dir, MakePhotoLike(256, 64, 4), "rst", "-restart 1B"));
    int broken = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7) {
            bytes[i + 1] = 0x00;  // a stuffed zero instead of the marker
            ++broken;
        }
    ASSERT_GT(broken, TJPEGImage::kMaxWarnings);
    std::vector<std::string> warnings;
    const TBitmap bmp = Load(bytes, &warnings);
    EXPECT_EQ(bmp.Width(), 256);
    EXPECT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(TJPEGImage::kMaxWarnings));
    for (const auto& w : warnings) EXPECT_NE(w.find("Corrupt JPEG data"), std::string::npos) << w;
}

TEST(JpegDecode, BadFilesAreRefusedWithLibjpegsMessage) {
    const auto good = Encode(MakePhotoLike(32, 32, 1), 75);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    // Start of image and the JFIF segment only.
    std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 20);
    // A frame header with a zero height.
    std::vector<std::uint8_t> zeroHeight = good;
    for (std::size_t i = 0; i + 8 < zeroHeight.size(); ++i)
        if (zeroHeight[i] == 0xFF && zeroHeight[i + 1] == 0xC0) {
            zeroHeight[i + 5] = 0;
            zeroHeight[i + 6] = 0;
            break;
        }
    const Case cases[] = {
        {"garbage header", gif, "Not a JPEG file: starts with 0x47 0x49"},
        {"empty file", {}, "Not a JPEG file: starts with 0xff 0xd9"},
        {"header only", headerOnly, "JPEG datastream contains no image"},
        {"zero height", zeroHeight, "Empty JPEG image (DNL not supported)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadError(c.bytes), c.message);
    }
}

TEST(JpegDecode, OversizedHeaderIsRefusedBeforeAllocating) {
    auto bytes = Encode(MakePhotoLike(16, 16, 1), 75);
    // 65000 x 65000 pixels declared: above the picture limit. Decoding it
    // would need about 12 GB, which the sanitizers would report.
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = 0xFD;
            bytes[i + 6] = 0xE8;
            bytes[i + 7] = 0xFD;
            bytes[i + 8] = 0xE8;
            break;
        }
    const std::string message = LoadError(bytes);
    EXPECT_NE(message.find("larger than the limit"), std::string::npos) << message;

    // The object's own lower limit.
    TMemoryStream s(Encode(MakePhotoLike(100, 100, 1), 75));
    TJPEGImage jpg;
    jpg.SetPixelLimit(9999);
    std::string whole;
    try {
        jpg.LoadFromStream(s);
    } catch (const EInvalidGraphic& e) {
        whole = e.what();
    }
    EXPECT_EQ(whole, "JPEG picture of 100 x 100 pixels is larger than the limit of 9999 pixels.");
    // The strip reader refuses alike, before its first row.
    TJPEGRowReader reader;
    reader.SetPixelLimit(9999);
    std::string strips;
    try {
        reader.Open(Encode(MakePhotoLike(100, 100, 1), 75));
    } catch (const EInvalidGraphic& e) {
        strips = e.what();
    }
    EXPECT_EQ(strips, whole);
    reader.SetPixelLimit(10000);
    reader.Open(Encode(MakePhotoLike(100, 100, 1), 75));
    EXPECT_EQ(reader.Height(), 100);
}

TEST(JpegDecode, MissingFileIsAnOpenError) {
    TJPEGImage jpg;
    EXPECT_THROW(jpg.LoadFromFile("/nonexistent-folder/photo.jpg"), EFOpenError);
}

// ---- encoding ----

TEST(JpegEncode, BytesEqualCjpegWithTheSameSettings) {
    VELMARO_REQUIRE_TOOL("cjpeg");
    TempDir dir;
    const TBitmap photo = MakePhotoLike(101, 67, 9);
    for (const int q : {1, 10, 60, 90, 100}) {
        SCOPED_TRACE(q);
        const auto ref = ReadFileBytes(
            Cjpeg(dir, photo, "q" + std::to_string(q), "-quality " + std::to_string(q) + " -baseline -dct int"));
        EXPECT_EQ(Encode(photo, q), ref);
    }
}

TEST(JpegEncode, WrittenFileIsSequentialColourAndDecodesWithDjpeg) {
    TempDir dir;
    const TBitmap photo = MakePhotoLike(90, 70, 11);
    const auto path = dir / "out.jpg";
    TJPEGImage jpg;
    jpg.Assign(photo);
    EXPECT_EQ(jpg.CompressionQuality(), 90);
    jpg.SaveToFile(path);
    const auto bytes = ReadFileBytes(path);
    EXPECT_TRUE(HasMarker(bytes, 0xC0));   // baseline sequential frame
    EXPECT_FALSE(HasMarker(bytes, 0xC2));  // not progressive
    // Only the file itself in the folder: the temporary one is gone.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    VELMARO_REQUIRE_TOOL("djpeg");
    const Pnm ref = Djpeg(path, dir / "ref.ppm");
    ASSERT_EQ(ref.channels, 3);
    ASSERT_EQ(ref.width, 90);
    ASSERT_EQ(ref.height, 70);
    double total = 0;
    for (int y = 0; y < 70; ++y) {
        const std::uint8_t* row = photo.ScanLineRead(y);
        for (int x = 0; x < 90; ++x)
            for (int ch = 0; ch < 3; ++ch)
                total += std::abs(row[3 * x + 2 - ch] - ref.pixels[(static_cast<std::size_t>(y) * 90 + x) * 3 + ch]);
    }
    EXPECT_LT(total / (90.0 * 70 * 3), 4.0);
}

TEST(JpegEncode, QualityIsClampedAndChangesTheSize) {
    const TBitmap photo = MakePhotoLike(64, 64, 2);
    TJPEGImage jpg;
    jpg.SetCompressionQuality(0);
    EXPECT_EQ(jpg.CompressionQuality(), 1);
    jpg.SetCompressionQuality(500);
    EXPECT_EQ(jpg.CompressionQuality(), 100);
    EXPECT_EQ(Encode(photo, -3), Encode(photo, 1));
    EXPECT_GT(Encode(photo, 100).size(), Encode(photo, 10).size());
}

TEST(JpegEncode, OtherDepthsAreCompressedAsTheirTwentyFourBitForm) {
    const TBitmap photo = MakePhotoLike(33, 21, 6);
    for (const TPixelFormat pf : {TPixelFormat::pf8bit, TPixelFormat::pf32bit, TPixelFormat::pf16bit}) {
        TBitmap other(photo);
        other.SetPixelFormat(pf);
        TBitmap back(other);
        back.SetPixelFormat(TPixelFormat::pf24bit);
        EXPECT_EQ(Encode(other, 80), Encode(back, 80));
        EXPECT_EQ(other.PixelFormat(), pf);  // the caller's bitmap is untouched
    }
}

TEST(JpegEncode, SavingKeepsLoadedBytesUntilTheQualityChanges) {
    TempDir dir;
    const auto original = Encode(MakePhotoLike(48, 40, 8), 70);
    TMemoryStream in(original);
    TJPEGImage jpg;
    jpg.LoadFromStream(in);
    TMemoryStream same;
    jpg.SaveToStream(same);
    EXPECT_EQ(same.Data(), original);

    jpg.SetCompressionQuality(20);
    TMemoryStream recompressed;
    jpg.SaveToStream(recompressed);
    EXPECT_NE(recompressed.Data(), original);
    EXPECT_EQ(recompressed.Data(), Encode(jpg.Bitmap(), 20));
}

TEST(JpegEncode, FailuresAreErrors) {
    TJPEGImage empty;
    EXPECT_THROW(empty.Compress(), EGraphicCompression);
    TJPEGImage jpg;
    jpg.Assign(MakePhotoLike(8, 8, 1));
    EXPECT_THROW(jpg.SaveToFile("/nonexistent-folder/out.jpg"), EFCreateError);
}
