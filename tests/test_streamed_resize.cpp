// The streamed resize of a JPEG (decoded in strips straight into the
// resampler) against the whole-picture path it stands in for: the same rows,
// warnings and errors from the decoder, the same bytes from the resampler for
// every filter, size, strip cut and thread count, and the same output files
// and host events from a batch. The whole-picture path is the reference.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

#include <jpeglib.h>

#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/bitmap.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "resample/filters.h"
#include "resample/resample.h"
#include "resample/resample_internal.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::ReadFileBytes;
using velmaro::test::TempDir;
using velmaro::test::WriteFileBytes;

namespace {

// ---- Fixtures, written with libjpeg itself: the kinds TJPEGImage cannot
// make (grey, CMYK with and without the Adobe marker, YCCK, progressive,
// other chroma subsampling).
enum class Kind { Colour420, Colour444, Colour422, Grey, CmykAdobe, CmykPlain, Ycck, Progressive, GreyProgressive };

struct Fixture {
    const char* name;
    Kind kind;
    int width, height;
};

std::vector<std::uint8_t> MakeJpeg(const Fixture& f) {
    const TBitmap photo = velmaro::test::MakePhotoLike(f.width, f.height, static_cast<std::uint32_t>(f.width));
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = static_cast<JDIMENSION>(f.width);
    c.image_height = static_cast<JDIMENSION>(f.height);
    const bool grey = f.kind == Kind::Grey || f.kind == Kind::GreyProgressive;
    const bool cmyk = f.kind == Kind::CmykAdobe || f.kind == Kind::CmykPlain || f.kind == Kind::Ycck;
    c.input_components = grey ? 1 : cmyk ? 4 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (f.kind == Kind::CmykAdobe || f.kind == Kind::CmykPlain) jpeg_set_colorspace(&c, JCS_CMYK);
    if (f.kind == Kind::Ycck) jpeg_set_colorspace(&c, JCS_YCCK);
    if (f.kind == Kind::CmykPlain) c.write_Adobe_marker = FALSE;
    if (f.kind == Kind::Colour444) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    if (f.kind == Kind::Colour422) c.comp_info[0].v_samp_factor = 1;
    if (f.kind == Kind::Progressive || f.kind == Kind::GreyProgressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(f.width) * 4);
    while (c.next_scanline < c.image_height) {
        const std::uint8_t* px = photo.ScanLineRead(static_cast<int>(c.next_scanline));
        for (int x = 0; x < f.width; ++x) {
            const std::uint8_t* p = px + x * 3;
            if (grey) {
                row[static_cast<std::size_t>(x)] = p[1];
            } else if (cmyk) {
                std::uint8_t* q = &row[static_cast<std::size_t>(x) * 4];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = static_cast<std::uint8_t>((p[0] + p[1]) / 2);
            } else {
                std::memcpy(&row[static_cast<std::size_t>(x) * 3], p, 3);
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<std::uint8_t> bytes(out, out + outSize);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

const Fixture kFixtures[] = {
    {"colour", Kind::Colour420, 97, 61},       {"colour444", Kind::Colour444, 64, 33},
    {"colour422", Kind::Colour422, 45, 70},    {"grey", Kind::Grey, 53, 41},
    {"cmyk", Kind::CmykAdobe, 40, 29},         {"cmykplain", Kind::CmykPlain, 31, 37},
    {"ycck", Kind::Ycck, 35, 27},              {"progressive", Kind::Progressive, 81, 59},
    {"greyprogressive", Kind::GreyProgressive, 29, 43}, {"thin", Kind::Colour420, 1, 75},
    {"flat", Kind::Colour420, 150, 1},
};

// The damaged forms of a file: cut short, or with entropy data overwritten
// (no marker bytes, so libjpeg warns and goes on).
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> b, double keep) {
    b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
    return b;
}
std::vector<std::uint8_t> Corrupted(std::vector<std::uint8_t> b) {
    for (std::size_t i = b.size() * 2 / 3; i < b.size() * 2 / 3 + 40 && i + 2 < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(0x5A + i % 7);
    return b;
}

struct Sample {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<Sample> Samples() {
    std::vector<Sample> all;
    for (const auto& f : kFixtures) all.push_back({f.name, MakeJpeg(f)});
    all.push_back({"truncated", Truncated(MakeJpeg(kFixtures[0]), 0.45)});
    all.push_back({"truncatedprogressive", Truncated(MakeJpeg(kFixtures[7]), 0.6)});
    all.push_back({"truncatedcmyk", Truncated(MakeJpeg(kFixtures[4]), 0.5)});
    all.push_back({"corrupt", Corrupted(MakeJpeg(kFixtures[0]))});
    all.push_back({"corruptprogressive", Corrupted(MakeJpeg(kFixtures[7]))});
    return all;
}

// Reads all rows through the strip reader, `strip` rows per call.
TBitmap ReadStreamed(const std::filesystem::path& p, int strip, std::vector<std::string>* warnings) {
    TJPEGRowReader reader;
    reader.Open(p);
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf24bit);
    bmp.SetSize(reader.Width(), reader.Height());
    for (int y = 0; y < reader.Height();) y += reader.ReadRows(bmp.ScanLine(y), bmp.Stride(), strip);
    reader.Finish();
    if (warnings) *warnings = reader.Warnings();
    return bmp;
}

bool SameRows(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.ScanLineRead(y), b.ScanLineRead(y), static_cast<std::size_t>(a.Width()) * 3) != 0)
            return false;
    return true;
}

class StreamedResize : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& s : Samples()) {
            const auto p = dir_ / (s.name + ".jpg");
            WriteFileBytes(p, s.bytes);
            files_.push_back(p);
        }
    }
    TempDir dir_;
    std::vector<std::filesystem::path> files_;
};

TEST_F(StreamedResize, ReaderGivesTheRowsAndWarningsOfAWholeDecode) {
    int warned = 0;
    for (const auto& p : files_) {
        TJPEGImage whole;
        whole.LoadFromFile(p);
        warned += whole.Warnings().empty() ? 0 : 1;
        for (int strip : {1, 5, 16, 1 << 20}) {
            std::vector<std::string> warnings;
            const TBitmap rows = ReadStreamed(p, strip, &warnings);
            EXPECT_TRUE(SameRows(rows, whole.Bitmap())) << p.filename() << " strip " << strip;
            EXPECT_EQ(warnings, whole.Warnings()) << p.filename();
        }
    }
    EXPECT_GE(warned, 4);  // the damaged files really are damaged
}

TEST_F(StreamedResize, ReaderFailsAsTheWholeDecodeFails) {
    const auto good = ReadFileBytes(files_[0]);
    const std::vector<std::vector<std::uint8_t>> bad = {
        {}, {0xFF, 0xD8}, Truncated(good, 0.05), {'B', 'M', 0, 0, 0, 0, 0, 0}};
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const auto p = dir_ / ("bad" + std::to_string(i) + ".jpg");
        WriteFileBytes(p, bad[i]);
        std::string wholeError, streamedError;
        try {
            TJPEGImage whole;
            whole.LoadFromFile(p);
        } catch (const std::exception& e) {
            wholeError = e.what();
        }
        try {
            (void)ReadStreamed(p, 8, nullptr);
        } catch (const std::exception& e) {
            streamedError = e.what();
        }
        EXPECT_FALSE(wholeError.empty()) << i;
        EXPECT_EQ(streamedError, wholeError) << i;
    }
}

// Every filter, shrinking, odd sizes and enlarging, strips of several
// heights, one thread and all: the bytes of ResampleBitmap.
TEST_F(StreamedResize, RowResamplerGivesTheBytesOfResampleBitmap) {
    int cases = 0;
    for (const auto& p : files_) {
        TJPEGImage whole;
        whole.LoadFromFile(p);
        const int w = whole.Width(), h = whole.Height();
        const std::pair<int, int> sizes[] = {{std::max(1, w / 3), std::max(1, h / 3)}, {7, 5}, {w * 2 + 1, h + 3}};
        for (int f = 0; f < static_cast<int>(FilterTable.size()); ++f) {
            const FilterEntry& filter = FilterTable[static_cast<std::size_t>(f)];
            for (const auto& [dw, dh] : sizes) {
                TBitmap src(whole.Bitmap()), ref;
                ref.SetPixelFormat(TPixelFormat::pf24bit);
                ref.SetSize(dw, dh);
                ResampleBitmap(src, ref, filter.Kernel, filter.Support, 1);

                const int strips[] = {1, 7, TRowResampler::kStripRows, 1 << 20};
                const int strip = strips[cases % 4];
                const int threads = cases % 3 == 0 ? 1 : 0;
                ++cases;
                TRowResampler rs(w, h, dw, dh, filter.Kernel, filter.Support, threads);
                TJPEGRowReader reader;
                reader.Open(p);
                std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * 3 * static_cast<std::size_t>(std::min(strip, h)));
                for (int y = 0; y < h;) {
                    const int got = reader.ReadRows(buf.data(), static_cast<std::size_t>(w) * 3, strip);
                    rs.AddRows(buf.data(), static_cast<std::size_t>(w) * 3, got);
                    y += got;
                }
                reader.Finish();
                TBitmap out;
                rs.Finish(out);
                EXPECT_TRUE(SameRows(out, ref))
                    << p.filename() << " filter " << f << " to " << dw << " x " << dh << " strip " << strip;
            }
        }
    }
}

TEST(RowResampler, ChecksLikeResampleBitmap) {
    EXPECT_THROW(TRowResampler(10, 10, 0, 5, Lanczos3Kernel, 3.0f), EInvalidGraphic);
    EXPECT_THROW(TRowResampler(0, 10, 5, 5, Lanczos3Kernel, 3.0f), EInvalidGraphic);
    EXPECT_THROW(TRowResampler(10, 10, 5, 5, nullptr, 3.0f), EInvalidGraphic);
    TRowResampler rs(4, 3, 2, 2, BoxKernel, 0.5f, 1);
    std::vector<std::uint8_t> row(12 * 4);
    EXPECT_THROW(rs.AddRows(row.data(), 12, 4), EInvalidGraphic);  // more rows than the source has
    TBitmap out;
    EXPECT_THROW(rs.Finish(out), EInvalidGraphic);  // rows missing
}

// On one thread the work rows go round a small ring and each output row is
// made as soon as its rows are in: tall pictures that wrap the ring many
// times, shrinks whose rows reach far (up to the ring needing the whole
// height, where the whole work image is kept), enlargements, a single output
// row, strips of every kind of cut; the bytes of the plain resampler.
TEST(RowResampler, OneThreadRingGivesTheBytesOfTheReference) {
    struct Case {
        int sw, sh, dw, dh, filter;
    };
    const Case cases[] = {
        {37, 611, 11, 97, 5},   // Lanczos 3 shrink, about 6 : 1 in height
        {37, 611, 23, 611, 4},  // width only (B-spline)
        {29, 403, 61, 1210, 6}, // Mitchell enlargement, 3 : 1
        {31, 500, 9, 3, 5},     // rows reaching over the whole height: no ring
        {31, 500, 9, 1, 0},     // one output row (box)
        {41, 97, 13, 96, 3},    // almost the source height
        {17, 300, 17, 47, 2},   // short filters: triangle, Hermite
        {17, 300, 17, 47, 1},
    };
    for (const Case& c : cases) {
        const FilterEntry& filter = FilterTable[static_cast<std::size_t>(c.filter)];
        const TBitmap picture = velmaro::test::MakePhotoLike(c.sw, c.sh, static_cast<std::uint32_t>(c.sh));
        TBitmap src(picture), ref;
        ref.SetSize(c.dw, c.dh);
        ResampleBitmapReference(src, ref, filter.Kernel, filter.Support);
        for (const int strip : {1, 3, TRowResampler::kStripRows, TRowResampler::kStripRows + 1, 1 << 20}) {
            TRowResampler rs(c.sw, c.sh, c.dw, c.dh, filter.Kernel, filter.Support, 1);
            for (int y = 0; y < c.sh;) {
                const int n = std::min(strip, c.sh - y);
                rs.AddRows(picture.ScanLineRead(y), picture.Stride(), n);
                y += n;
            }
            TBitmap out;
            rs.Finish(out);
            EXPECT_TRUE(SameRows(out, ref)) << c.sw << " x " << c.sh << " to " << c.dw << " x " << c.dh
                                            << " filter " << c.filter << " strip " << strip;
        }
    }
}

// With several threads the vertical lists are made beside the horizontal
// pass: sizes met for the first time still give the bytes of the plain
// resampler, and a resampler dropped before Finish ends cleanly.
TEST(RowResampler, FirstMetSizesWithThreads) {
    const TBitmap picture = velmaro::test::MakePhotoLike(181, 263, 5);
    const int dw = 47, dh = 59;  // sizes no other test uses
    TBitmap src(picture), ref;
    ref.SetSize(dw, dh);
    ResampleBitmapReference(src, ref, MitchellKernel, 2.0f);
    for (int round = 0; round < 2; ++round) {
        TRowResampler rs(picture.Width(), picture.Height(), dw, dh, MitchellKernel, 2.0f, 0);
        rs.AddRows(picture.BitsRead(), picture.Stride(), picture.Height());
        TBitmap out;
        rs.Finish(out);
        EXPECT_TRUE(SameRows(out, ref)) << "round " << round;
    }
    TRowResampler dropped(picture.Width(), picture.Height(), dw + 1, dh + 1, MitchellKernel, 2.0f, 0);
}

// ---- The batch: the streamed way (a parallel batch with the built-in
// resampler) against the usual steps (forced by a resampler of the test's own
// that only forwards to the built-in one).
void ForwardingResampler(TBitmap& src, TBitmap& dst, KernelFunction kernel, float support, int threads) {
    ResampleBitmap(src, dst, kernel, support, threads);
}

struct LogHost : BatchHost {
    JobOptions options;
    std::vector<std::string> log;
    JobOptions Options() override { return options; }
    void Message(const std::string& t) override { log.push_back("message: " + t); }
    bool Question(const std::string& t) override {
        log.push_back("question: " + t);
        return true;
    }
    void Error(const std::string& t) override { log.push_back("error: " + t); }
    void Warning(const std::string& t) override { log.push_back("warning: " + t); }
    void ProcessEvents() override {}
    void Progress(int p) override { log.push_back("progress " + std::to_string(p)); }
    void Report(const FileReport& r) override {
        log.push_back("report " + BareName(r.source) + " " + std::to_string(static_cast<int>(r.outcome)) + " " +
                      BareName(r.output) + " " + r.reason);
    }
};

// The JPEG with an EXIF block recording `orientation`, right after its start marker.
std::vector<std::uint8_t> WithOrientation(std::vector<std::uint8_t> jpeg, int orientation) {
    const std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                            1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                            static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

std::map<std::string, std::vector<std::uint8_t>> FolderBytes(const std::filesystem::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> all;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        all[e.path().filename().string()] = ReadFileBytes(e.path());
    return all;
}

TEST_F(StreamedResize, BatchWritesTheSameFilesAndShowsTheSameEvents) {
    std::vector<std::string> files;
    for (const auto& p : files_) files.push_back(p.string());
    // Files that fail at the header, and a broken picture under the other
    // extension.
    WriteFileBytes(dir_ / "empty.jpg", {});
    WriteFileBytes(dir_ / "header.jpeg", Truncated(ReadFileBytes(files_[0]), 0.05));
    files.push_back((dir_ / "empty.jpg").string());
    files.push_back((dir_ / "header.jpeg").string());
    std::filesystem::copy_file(files_[11], dir_ / "upper.JPEG");
    files.push_back((dir_ / "upper.JPEG").string());
    // Pictures to be turned upright (their rows go to the resampler in
    // strips) against turning the whole picture before the size step.
    for (int o : {3, 6, 7}) {
        const auto name = dir_ / ("turned" + std::to_string(o) + ".jpg");
        WriteFileBytes(name, WithOrientation(ReadFileBytes(files_[static_cast<std::size_t>(o)]), o));
        files.push_back(name.string());
    }

    struct Case {
        SizeRule size;
        const char* a;  // the rule's field(s)
        const char* b;
        int filter;
        int jobs;  // 0: each file a batch of its own (a single file gets every core)
        bool onlyShrink = false;
        bool orientAndKeep = false;  // turning upright and keeping metadata on
    };
    const Case cases[] = {
        {SizeRule::Pixels, "40", "", 5, 1},   {SizeRule::Pixels, "17", "", 0, 3},
        {SizeRule::User, "23", "9", 6, 1},    {SizeRule::Percent, "150", "", 2, 2},
        {SizeRule::User, "0", "9", 5, 1},     {SizeRule::Pixels, "x", "", 5, 1},
        {SizeRule::None, "", "", 5, 1},       {SizeRule::Millimetres, "30", "", 4, 1},
        {SizeRule::Pixels, "40", "", 5, 0},   {SizeRule::User, "300", "7", 3, 0},
        {SizeRule::Pixels, "40", "", 5, 2, true},   {SizeRule::User, "300", "7", 3, 1, true},
        {SizeRule::Percent, "150", "", 2, 2, true}, {SizeRule::Pixels, "17", "", 0, 3, false, true},
        {SizeRule::Pixels, "9999", "", 5, 2, true, true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<std::uint8_t>> out[2];
        std::vector<std::string> logs[2];
        for (int usual = 0; usual < 2; ++usual) {
            TempDir outDir;
            LogHost host;
            host.options.format = OutputFormat::Jpg;
            host.options.qualityIndex = 14;
            host.options.outputFolder = outDir.path().string();
            host.options.size = c.size;
            host.options.filterIndex = c.filter;
            host.options.sMaks = c.a;
            host.options.sProc = c.a;
            host.options.mm = c.a;
            host.options.sWidth = c.a;
            host.options.sHeight = c.b;
            host.options.onlyShrink = c.onlyShrink;
            host.options.autoOrient = host.options.keepMetadata = c.orientAndKeep;
            TCodecTable codecs = TCodecTable::Default();
            if (usual) codecs.SetResampler(ForwardingResampler);
            TBatch batch(host, codecs);
            if (c.jobs > 0)
                batch.ResizeImageParallel(files, c.jobs);
            else
                for (const auto& f : files) batch.ResizeImageParallel({f}, 1);
            out[usual] = FolderBytes(outDir.path());
            for (auto& line : host.log) {
                // The output folders differ; the names in them do not.
                const auto at = line.find(outDir.path().string());
                if (at != std::string::npos) line.erase(at, outDir.path().string().size());
            }
            logs[usual] = host.log;
        }
        EXPECT_EQ(logs[0], logs[1]) << "size rule " << static_cast<int>(c.size) << " " << c.a;
        EXPECT_EQ(out[0].size(), out[1].size());
        for (const auto& [name, bytes] : out[1]) {
            const auto it = out[0].find(name);
            ASSERT_NE(it, out[0].end()) << name;
            EXPECT_TRUE(it->second == bytes) << name << " size rule " << static_cast<int>(c.size) << " " << c.a;
        }
    }
}

// A stop request met while a JPEG is read in strips, in its header or start
// (a progressive file is gathered whole there) or in its rows, leaves the
// step as the stop request itself: the file is not failed, no load message
// is shown.
TEST_F(StreamedResize, StopRequestLeavesTheStepUntouched) {
    for (const char* name : {"colour", "progressive"}) {
        SCOPED_TRACE(name);
        LogHost host;
        host.options.size = SizeRule::Pixels;
        host.options.sMaks = "20";
        host.options.outputFolder = dir_.path().string();
        FileJob job((dir_ / (std::string(name) + ".jpg")).string());
        RequestCancel();
        EXPECT_THROW(LoadAndResampleJpegStreamed(host, job, host.options, 1, TCodecTable::Default()), ECancelled);
        ResetCancel();
        EXPECT_FALSE(job.FileFailed);
        EXPECT_TRUE(host.log.empty());
    }
}

}  // namespace
