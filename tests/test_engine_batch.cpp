// The batch steps and loop, driven through a scripted host. Codecs of the
// test's own (a tiny raw format behind the ".BMP" rows, a nearest-neighbour
// resampler) stand in for the real ones, so the loop's rules are checked
// whatever codecs this build has; the rules of the real codecs have their
// own tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "codecs/pcx.h"
#include "codecs/png_reader.h"
#include "codecs/png_writer.h"
#include "codecs/tga.h"
#include "codecs/tiff_writer.h"
#include "engine/batch.h"
#include "engine/budget.h"
#include "engine/steps.h"
#include "platform/cancel.h"
#include "platform/stream.h"
#include "tests/support/psp_writer.h"
#include "tests/support/test_support.h"

using namespace velmaro;
using velmaro::test::TempDir;

namespace {

// ---- A raw test format: int32 width, int32 height, int32 bits, the rows.
void WriteRaw(TStream& out, const TBitmap& bmp) {
    // Each header value takes four bytes, low byte first. A negative size would wrap here to a
    // large unsigned value and come back negative in LoadRaw, which refuses it.
    out.WriteU32LE(static_cast<std::uint32_t>(bmp.Width()));
    out.WriteU32LE(static_cast<std::uint32_t>(bmp.Height()));
    out.WriteU32LE(static_cast<std::uint32_t>(bmp.BitsPerPixel()));
    // A fourth word follows the three named above. It carries the transparency flag, which LoadRaw
    // reads back from the same place, before any palette.
    out.WriteU32LE(bmp.Transparent() ? 1 : 0);
    // The number of palette entries is not stored. LoadRaw works it out from the depth, 2 entries
    // for 1 bit and 256 for 8 bits, so an indexed bitmap must arrive with a full palette, or the
    // rows after it would be read from the wrong offset.
    for (const auto& e : bmp.Palette()) out.WriteBuffer(&e, 3);
    // Rows go out at full stride, padding included. The stride is not stored either: it matches on
    // reading because a bitmap of the same width and format has the same stride.
    for (int y = 0; y < bmp.Height(); ++y) out.WriteBuffer(bmp.ScanLineRead(y), bmp.Stride());
}

// Reads what WriteRaw wrote, field by field in the same order. A missing file throws from the
// stream's constructor, and that exception text becomes the failure reason several tests compare
// against; a header out of range throws EInvalidGraphic.
void LoadRaw(const std::filesystem::path& path, TBitmap& bmp) {
    TFileStream in(path, TFileMode::fmOpenRead);
    const int w = static_cast<int>(in.ReadU32LE()), h = static_cast<int>(in.ReadU32LE());
    const int bits = static_cast<int>(in.ReadU32LE());
    const bool transparent = in.ReadU32LE() != 0;
    // The sizes were read as unsigned and cast, so 0xFFFFFFFF arrives as -1 and is caught by the
    // sign test. The upper bound keeps a foreign file from asking for a huge bitmap. A side of 0
    // passes.
    if (w < 0 || h < 0 || w > 10000 || h > 10000) throw EInvalidGraphic("bad raw header");
    // The format is set before the size so that the rows have their final depth, and with it the
    // stride WriteRaw used, by the time they are read below.
    bmp.SetPixelFormat(FormatFromBits(bits));
    bmp.SetSize(w, h);
    if (IsIndexed(bmp.PixelFormat())) {
        // An indexed file holds exactly 1 << bits entries of three bytes: 6 bytes of palette at 1
        // bit, 768 at 8 bits.
        TPalette pal(std::size_t{1} << bits);
        for (auto& e : pal) in.ReadBuffer(&e, 3);
        bmp.SetPalette(pal);
    }
    for (int y = 0; y < h; ++y) in.ReadBuffer(bmp.ScanLine(y), bmp.Stride());
    bmp.SetTransparent(transparent);
}

// Fits WriteRaw to the encoder signature of the codec table. The job options are ignored, so the
// output depends on the bitmap alone.
void EncodeRaw(const TBitmap& bmp, const JobOptions&, TStream& out) { WriteRaw(out, bmp); }

// Points at the kernel and support of the latest NearestResample call. SetUp does not clear it, so
// a test must run a resize of its own before it reads the value.
const FilterEntry* gLastFilter = nullptr;
// SetUp sets this back to 0, which lets a test claim that its own batches made no resample call.
int gResampleCalls = 0;
// The thread count handed to the latest resample call; -1 until the first one. It is atomic
// because the call may come from a worker thread while the test's thread reads it later. SetUp
// does not reset it.
std::atomic<int> gMaxThreadsArg{-1};

// Stands in for the program's resampler and records how it was called. Each target pixel copies
// the source pixel at x * source width / target width, rounded down: from 8 to 4 columns, targets
// 0, 1, 2, 3 take sources 0, 2, 4, 6. The kernel is noted but has no effect on the pixels.
void NearestResample(TBitmap& src, TBitmap& dst, KernelFunction kernel, float support, int threads) {
    ++gResampleCalls;
    gMaxThreadsArg = threads;
    // Static, so that gLastFilter still points at a live object after this function returns.
    static FilterEntry seen;
    seen = {kernel, support};
    gLastFilter = &seen;
    if (dst.Width() == 0 || dst.Height() == 0) throw EInvalidGraphic("Target bitmap too small");
    // Both bitmaps become 24-bit, the source included. That is why a resized output is pf24bit
    // whatever the depth of its source was.
    src.SetPixelFormat(TPixelFormat::pf24bit);
    dst.SetPixelFormat(TPixelFormat::pf24bit);
    for (int y = 0; y < dst.Height(); ++y)
        for (int x = 0; x < dst.Width(); ++x)
            dst.SetPixel(x, y, src.Pixel(x * src.Width() / dst.Width(), y * src.Height() / dst.Height()));
}

// Makes a bitmap filled with one colour. For an indexed format the default palette of that depth
// is put in before the fill, so that the fill has entries to choose the colour from.
TBitmap Solid(int w, int h, TColor c, TPixelFormat pf = TPixelFormat::pf24bit) {
    TBitmap b;
    b.SetPixelFormat(pf);
    if (IsIndexed(pf)) b.SetPalette(DefaultPalette(FormatBits(pf)));
    b.SetSize(w, h);
    b.FillRect({0, 0, w, h}, c);
    return b;
}

// The bytes are in the test's raw format whatever the extension of the path says. A file saved as
// .BMP here can be read by LoadRaw but is no real BMP.
void SaveRaw(const std::filesystem::path& p, const TBitmap& bmp) {
    TMemoryStream m;
    WriteRaw(m, bmp);
    m.SaveToFile(p);
}

// ---- The scripted host: options, answers, and a log of everything shown.
struct ScriptHost : BatchHost {
    // A test may change this while a batch runs, usually from onEvents. Options() returns a copy
    // of it at the moment of the call, so the change shows from the batch's next call on.
    JobOptions options;
    std::deque<bool> answers;  // for the questions, in order; Yes when it runs dry
    std::vector<std::string> log;
    std::vector<FileReport> reports;
    // Called from ProcessEvents with the host itself, so a test can act between the steps of a
    // running batch: inspect the log, move a folder or change an option.
    std::function<void(ScriptHost&)> onEvents;
    // Number of ProcessEvents calls so far, counted before onEvents runs. Tests use it to check at
    // how many points a step hands control back to the host.
    int events = 0;

    JobOptions Options() override { return options; }
    void Message(const std::string& t) override { log.push_back("message: " + t); }
    // The question is logged before it is answered. Answers are taken from the front of the queue,
    // and an empty queue means Yes, so a test without answers lets the batch run on.
    bool Question(const std::string& t) override {
        log.push_back("question: " + t);
        if (answers.empty()) return true;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    // Leaves two log lines, "overwrite NAME" and then "question: TEXT", and takes its answer from
    // the same queue as the other questions. Count("question") therefore includes overwrite
    // questions; tests that want the continue question alone count a longer prefix.
    bool AskOverwrite(const std::string& path, const std::string& t) override {
        log.push_back("overwrite " + BareName(path));
        return Question(t);
    }
    void Error(const std::string& t) override { log.push_back("error: " + t); }
    void Warning(const std::string& t) override { log.push_back("warning: " + t); }
    void Notice(const std::string& t) override { log.push_back("notice: " + t); }
    void ProcessEvents() override {
        ++events;
        if (onEvents) onEvents(*this);
    }
    void Progress(int p) override { log.push_back("progress " + std::to_string(p)); }
    void Report(const FileReport& r) override {
        reports.push_back(r);
        // Indexed by the numeric value of the outcome, so the order of these words must follow the
        // order of the enumerators: written, skipped, failed.
        static const char* names[] = {"written", "skipped", "failed"};
        // The reason is added only when there is one: "written a.bmp", but "skipped a.bmp: not
        // replaced: the file exists".
        log.push_back(std::string(names[static_cast<int>(r.outcome)]) + " " + BareName(r.source) +
                      (r.reason.empty() ? "" : ": " + r.reason));
    }
    // Matches a whole log line, unlike Count, which compares the beginning of each line.
    bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    // rfind with start position 0 can only match at the front, so this is a prefix test.
    // Count("question: ") finds all questions, while a longer prefix narrows it to one kind.
    int Count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

// The test codecs for one test.
class BatchTest : public ::testing::Test {
protected:
    // Gives each test empty source and output folders and a codec table whose BMP rows and
    // resampler are the test's own. The other rows keep the program's codecs, so GIF, TIFF, PNG
    // and the like still run for real.
    void SetUp() override {
        codecs_.SetSourceLoader(".BMP", LoadRaw);
        codecs_.SetLogoLoader(".BMP", LoadRaw);
        codecs_.SetEncoder(OutputFormat::Bmp, EncodeRaw);
        codecs_.SetResampler(NearestResample);
        gResampleCalls = 0;
        src_ = dir_ / "src";
        out_ = dir_ / "out";
        std::filesystem::create_directories(src_);
        std::filesystem::create_directories(out_);
        host_.options.format = OutputFormat::Bmp;
        host_.options.outputFolder = out_.string();
        // No resizing by default, so the resampler stays out of the way unless a test sets a size
        // rule. The naming rule is left at its default, which is why outputs below are called
        // a_thumb.bmp and so on.
        host_.options.size = SizeRule::NoSize;
    }
    // Writes a one-colour picture into the source folder and returns its path. The file is on disk
    // when the call returns, so calls can be used directly as elements of a file list. Any
    // extension is accepted, which is how tests get a file of an unknown type.
    std::string Source(const std::string& name, int w = 8, int h = 6, TColor c = RGBColor(10, 20, 30)) {
        SaveRaw(src_ / name, Solid(w, h, c));
        return (src_ / name).string();
    }
    std::vector<std::string> OutFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out_)) names.push_back(e.path().filename().string());
        // A directory iterator gives entries in no fixed order; sorting makes the list comparable
        // with a literal one.
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir dir_;
    std::filesystem::path src_, out_;
    ScriptHost host_;
    // The program's codecs with the test's own BMP reader, writer and
    // resampler, handed to each batch and step.
    TCodecTable codecs_ = TCodecTable::Default();
};

// Counts calls of CountJpeg. A test must set it to 0 before each case it checks.
int gJpegLoads = 0;
// Does not open the path, so a name under /some/dir that exists nowhere still loads as a 2 x 2
// white picture. A call here proves that the extension led to the JPEG row.
void CountJpeg(const std::filesystem::path&, TBitmap& bmp) {
    ++gJpegLoads;
    bmp = Solid(2, 2, clWhite);
}

}  // namespace

// ---- Loading

TEST_F(BatchTest, ExtensionTable) {
    // Works on a copy, so the JPEG reader put in below is known to this test's table alone.
    TCodecTable codecs = codecs_;
    codecs.SetSourceLoader(".JPG", CountJpeg);
    struct Case {
        const char* name;
        bool jpegRow;
        bool noReader;
        // Empty when the load is expected to go through, or to find no reader. Otherwise it is the
        // full failure text, and FileFailed and the shown message are expected along with it.
        const char* reason;
    };
    const Case cases[] = {
        {"photo.JpEg", true, false, ""},
        {"photo.jpeg", true, false, ""},
        {"photo.JPG", true, false, ""},
        {"photo.jpe", false, true, ""},
        {"noextension", false, true, ""},
        // The TIFF, PSD and GIF readers run and find no such file.
        {"image.tiff", false, false, "Cannot open file \"image.tiff\". No such file or directory"},
        {"image.TIF", false, false, "Cannot open file \"image.TIF\". No such file or directory"},
        {"image.pdd", false, false, "Cannot open file \"image.pdd\". No such file or directory"},
        {"anim.GIF", false, false, "Cannot open file \"anim.GIF\". No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gJpegLoads = 0;
        ScriptHost host;
        // The folder does not exist. That is enough: CountJpeg opens nothing, and the real readers
        // fail with a text that shows they were reached.
        FileJob job(std::string("/some/dir/") + c.name);
        CheckAndLoadFromFile(host, job, codecs);
        EXPECT_EQ(gJpegLoads, c.jpegRow ? 1 : 0);
        // An unknown extension is noted in NoReader without failing the job or showing a message.
        // The failure comes later: CheckSizeFiles turns it into "no reader for this file type", as
        // StepFailsTheFile shows.
        EXPECT_EQ(job.NoReader, c.noReader);
        EXPECT_EQ(job.Reason, c.reason);
        EXPECT_EQ(job.FileFailed, *c.reason != 0);
        if (*c.reason) {
            EXPECT_EQ(host.log, std::vector<std::string>{std::string("message: Невозможно загрузить файл ") + c.name + "!"});
        } else {
            EXPECT_TRUE(host.log.empty());
        }
        EXPECT_EQ(host.events, 1);  // between the JPEG and the GIF rows
        if (c.noReader) {
            EXPECT_TRUE(job.SourceBitmap.Empty());
        }
    }
}

TEST_F(BatchTest, PhotoshopAndPaintShopProSourcesAndLogos) {
    // A Photoshop document (RGB with alpha) under the second PSD extension,
    // and a Paint Shop Pro file from the test writer.
    const auto psd = velmaro::test::TestData("psd-tools") / "colormodes" / "4x4_8bit_rgba.psd";
    if (!std::filesystem::exists(psd)) VELMARO_SKIP_OR_FAIL("psd-tools files are missing");
    // Copied under the .PDD name, in capitals, so the row for the second extension and the
    // case-blind match are tested together with the reader.
    std::filesystem::copy_file(psd, src_ / "doc.PDD");
    velmaro::test::PspFileLayout layout;
    layout.width = 3;
    layout.height = 2;
    layout.depth = 8;
    layout.palette = {{255, 255, 255}, {255, 0, 0}};
    velmaro::test::PspLayerLayout layer;
    layer.channels.resize(1);
    // Palette indices, row by row: white, red, white and then white, white, red. Red is therefore
    // at (1, 0) and (2, 1), and the bottom-left pixel is white.
    layer.channels[0].data = {0, 1, 0, 0, 0, 1};
    layout.layers = {layer};
    velmaro::test::WriteFileBytes(dir_ / "logo.psp", velmaro::test::WritePsp(layout));

    FileJob doc((src_ / "doc.PDD").string());
    // Without a table argument the step uses the program's own codecs, not the test's.
    CheckAndLoadFromFile(host_, doc);
    EXPECT_FALSE(doc.FileFailed) << doc.Reason;
    EXPECT_EQ(doc.SourceBitmap.Width(), 4);
    EXPECT_EQ(doc.SourceBitmap.PixelFormat(), TPixelFormat::pf32bit);

    velmaro::test::WriteFileBytes(src_ / "pic.psp", velmaro::test::WritePsp(layout));
    FileJob pic((src_ / "pic.psp").string());
    CheckAndLoadFromFile(host_, pic);
    EXPECT_FALSE(pic.FileFailed) << pic.Reason;
    EXPECT_EQ(pic.SourceBitmap.Pixel(1, 0), RGBColor(255, 0, 0));

    // The PSP file as a logo: its white is the key, its red pixels land in
    // the top-left corner.
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "logo.psp").string();
    host_.options.corner = LogoCorner::TopLeft;
    // This path is not opened. The logo step works on SourceBitmap, which is filled by hand on the
    // next line.
    FileJob job("/x/a.bmp");
    job.SourceBitmap = Solid(6, 6, RGBColor(0, 0, 255));
    OperationWishLogotip(host_, job, codecs_);
    EXPECT_FALSE(job.LogoFailed);
    // Drawn at (0, 0), the logo's pixels keep their own coordinates: red at (1, 0) and (2, 1),
    // while the white at (0, 0) lets the blue source show.
    EXPECT_EQ(job.SourceBitmap.Pixel(1, 0), RGBColor(255, 0, 0));
    EXPECT_EQ(job.SourceBitmap.Pixel(2, 1), RGBColor(255, 0, 0));
    EXPECT_EQ(job.SourceBitmap.Pixel(0, 0), RGBColor(0, 0, 255));

    // A damaged one fails that file with the load message.
    velmaro::test::WriteFileBytes(src_ / "bad.psd", std::vector<std::uint8_t>{'8', 'B', 'P', 'S', 0, 1});
    // A fresh host, so that its log holds what this damaged file caused and nothing from the loads
    // above. The file has the signature and version but ends inside the header, hence the stream
    // error as the reason.
    ScriptHost host;
    FileJob bad((src_ / "bad.psd").string());
    CheckAndLoadFromFile(host, bad, codecs_);
    EXPECT_TRUE(bad.FileFailed);
    EXPECT_EQ(bad.Reason, "Stream read error");
    EXPECT_TRUE(host.Logged("message: Невозможно загрузить файл bad.psd!"));
}

TEST_F(BatchTest, ExtensionsMatchUnderATurkishLocale) {
    // The C library's toupper leaves 'i' alone under a Turkish locale; the
    // extension tables must still see ".tif", ".gif" and ".pcx".
    EXPECT_EQ(UpperCaseExt(".j\xe9pg\xc3\xa9"), ".J\xe9PG\xc3\xa9");  // other bytes stay
    // Called with null, setlocale reports the current locale without changing it. The text is
    // copied because a later setlocale call may overwrite the buffer the pointer refers to.
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = old ? old : "C";
    // Without an installed Turkish locale one is built from the system's
    // locale sources into the test's folder, when they are there.
    const char* oldPath = std::getenv("LOCPATH");
    // Copied for the same reason: setenv below may replace the storage that getenv returned. The
    // pointer itself is kept only to tell "was set" from "was not set" when the variable is put
    // back.
    const std::string savedPath = oldPath ? oldPath : "";
    bool turkish = std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
    // A result other than -1 means only that the shell could be started. Whether localedef really
    // built the locale is decided by the last test, which looks for its folder.
    if (!turkish && std::filesystem::exists("/usr/share/i18n/locales/tr_TR") &&
        std::system(("localedef -i tr_TR -f UTF-8 '" + (dir_ / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1").c_str()) !=
            -1 &&
        std::filesystem::exists(dir_ / "tr_TR.UTF-8")) {
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        // The second attempt has to follow the setenv, since the C library looks for the new
        // locale in the folder LOCPATH names.
        turkish = std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
    }
    if (!turkish) {
        // Put back before the macro below, because that macro leaves the test and the restoring
        // lines at its end would not be reached.
        if (oldPath) ::setenv("LOCPATH", savedPath.c_str(), 1); else ::unsetenv("LOCPATH");
        VELMARO_SKIP_OR_FAIL("no Turkish locale here, and none could be built (localedef, package locales)");
    }
    EXPECT_EQ(UpperCaseExt(".tif"), ".TIF");
    // The default table is searched with the converted extension, as a load would do. If an "i"
    // stayed small, ".tiff" would not match its row and the result would be null.
    EXPECT_NE(TCodecTable::Default().FindSource(UpperCaseExt(".tiff")), nullptr);
    EXPECT_NE(TCodecTable::Default().FindSource(UpperCaseExt(".gif")), nullptr);
    EXPECT_NE(TCodecTable::Default().FindLogo(UpperCaseExt(".pcx")), nullptr);
    FileJob job("/x/image.tif");
    ScriptHost host;
    CheckAndLoadFromFile(host, job, codecs_);
    EXPECT_FALSE(job.NoReader);
    // The TIFF reader ran: it found no such file.
    EXPECT_EQ(job.Reason, "Cannot open file \"image.tif\". No such file or directory");
    FileJob upper("/x/IMAGE.TIF");
    CheckAndLoadFromFile(host, upper, codecs_);
    EXPECT_EQ(upper.Reason, "Cannot open file \"IMAGE.TIF\". No such file or directory");
    // Locale and environment belong to the whole process, so both are put back for the tests that
    // follow. The checks above are EXPECTs, which do not return early, so a failed one still gets
    // here.
    std::setlocale(LC_CTYPE, saved.c_str());
    if (oldPath) ::setenv("LOCPATH", savedPath.c_str(), 1); else ::unsetenv("LOCPATH");
}

// Window events are handled after the BMP, JPEG and GIF tests of the
// writer table, also when a later format has no writer.
TEST_F(BatchTest, WriterTableEventPoints) {
    // One format of each kind: the first in the table, one in the middle, one whose writer is
    // taken out, and a later one without a writer. A null encoder stands for a format this build
    // cannot write.
    TCodecTable codecs = codecs_;
    codecs.SetEncoder(OutputFormat::Jpg, EncodeRaw);
    codecs.SetEncoder(OutputFormat::Gif, nullptr);
    codecs.SetEncoder(OutputFormat::Tga, nullptr);
    struct Case {
        OutputFormat format;
        bool written;
        int events;
    };
    // Even BMP, which is written at the first test, passes all three event points, so the
    // remaining format tests still run after a match. GIF without a writer stops at the third test
    // with 2 events; TGA is looked up after all three and so has 3.
    const Case cases[] = {
        {OutputFormat::Bmp, true, 3},
        {OutputFormat::Jpg, true, 3},
        {OutputFormat::Gif, false, 2},  // fails at its own test, before its event point
        {OutputFormat::Tga, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        ScriptHost host;
        host.options.format = c.format;
        FileJob job("/x/a.bmp");
        job.TargetBitmap = Solid(2, 2, clWhite);
        // An empty result means that no output bytes were made for this format. TargetBitmap is
        // filled by hand, so neither loading nor resizing is needed here.
        EXPECT_EQ(EncodeTarget(host, job, codecs).has_value(), c.written);
        EXPECT_EQ(host.events, c.events);
    }
    // The batch's table is its own: the program's table is untouched.
    EXPECT_NE(TCodecTable::Default().FindSource(".BMP")->load, codecs_.FindSource(".BMP")->load);
}

TEST_F(BatchTest, NamePartAndLoadMessage) {
    // Only "/" separates folders: the colon in the folder and in the file name has no meaning. The
    // extension starts at the last dot, so ".v2" stays in the name, and the byte 0xFF, which is
    // not valid UTF-8, must pass through unchanged.
    FileJob job("/photos/2024:summer/Ünïcode\xff name.v2.BMP");
    EXPECT_EQ(job.CurrentName, "Ünïcode\xff name.v2.BMP");
    EXPECT_EQ(job.CurrentExt, ".BMP");
    FileJob colon("/a/b:c.bmp");
    EXPECT_EQ(colon.CurrentName, "b:c.bmp");
    CheckAndLoadFromFile(host_, colon, codecs_);  // missing file
    EXPECT_TRUE(colon.FileFailed);
    EXPECT_EQ(host_.log.back(), "message: Невозможно загрузить файл b:c.bmp!");
    EXPECT_NE(colon.Reason.find("b:c.bmp"), std::string::npos);
}

// ---- Size

TEST(TargetSizeRules, WorkedExamples) {
    struct Case {
        int w, h;
        SizeRule rule;
        const char* a;
        const char* b;
        // The expected size. The rules return 64-bit sides, so a large result can be judged before
        // it is narrowed to a bitmap's int.
        std::int64_t tw, th;
    };
    // The Pixels rule gives the longer side the typed value and scales the other, with halves
    // going to the even number: 101 * 100 / 200 = 50.5 becomes 50, 103 * 100 / 200 = 51.5 becomes
    // 52, and 1 * 2 / 4 = 0.5 becomes 0. Percent rounds down instead: half of 751 is 375.5 and
    // gives 375.
    const Case cases[] = {
        {1600, 1200, SizeRule::Pixels, "100", "", 100, 75},
        {1200, 1600, SizeRule::Pixels, "100", "", 75, 100},
        {1600, 1200, SizeRule::Percent, "50", "", 800, 600},
        {1001, 751, SizeRule::Percent, "50", "", 500, 375},
        {1600, 1200, SizeRule::Centimetres, "10", "", 284, 213},
        {1600, 1200, SizeRule::Millimetres, "100", "", 284, 213},
        {200, 101, SizeRule::Pixels, "100", "", 100, 50},
        {200, 103, SizeRule::Pixels, "100", "", 100, 52},
        {4, 1, SizeRule::Pixels, "2", "", 2, 0},
        {640, 480, SizeRule::User, "300", "300", 300, 300},
        {500, 500, SizeRule::Pixels, "1000", "", 1000, 1000},   // enlargement
        {640, 480, SizeRule::None, "", "", 0, 0},                // no rule checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.a);
        JobOptions o;
        o.size = c.rule;
        // Each rule reads its own text field, so one value is put into all of them and the rule
        // under test picks the one it needs. The height has its own value, since the User rule is
        // the one that takes two.
        o.sMaks = o.sProc = o.sm = o.mm = o.sWidth = c.a;
        o.sHeight = c.b;
        const TargetSize t = ComputeTargetSize(o, c.w, c.h);
        EXPECT_EQ(t.width, c.tw);
        EXPECT_EQ(t.height, c.th);
    }
}

TEST(TargetSizeRules, ConversionErrors) {
    // Decimal digits with an optional leading sign; no blanks, no hexadecimal.
    for (const char* text : {"", "1.5", "_", "abc", "99999999999", "1 ", " 1", "+", "-", "$10", "0x10", "+-1",
                             "2147483648", "-2147483649", "1e3"}) {
        // The text goes through the Pixels field here, so the test also shows that a conversion
        // error leaves ComputeTargetSize as an exception and does not turn into a size of 0.
        JobOptions o;
        o.sMaks = text;
        EXPECT_THROW(ComputeTargetSize(o, 10, 10), EConvertError) << text;
    }
    EXPECT_EQ(StrToInt("-2"), -2);
    EXPECT_EQ(StrToInt("+5"), 5);
    EXPECT_EQ(StrToInt("007"), 7);
    EXPECT_EQ(StrToInt("-0"), 0);
    EXPECT_EQ(StrToInt("2147483647"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int constant. The lowest value must convert, while one below it is among the errors
    // above.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    try {
        StrToInt("1.5");
    } catch (const EConvertError& e) {
        // The message quotes the typed text as it stands. The same wording is used by the batch
        // when it refuses a starting number.
        EXPECT_STREQ(e.what(), "'1.5' is not a valid integer value");
    }
}

TEST(TargetSizeRules, StepFailsTheFile) {
    struct Case {
        const char* what;
        int w, h;
        SizeRule rule;
        const char* value;
        bool noReader;
        const char* reason;
    };
    // A few of these worked out: 5 percent of 10 is 0.5, cut to 0; 999 percent of 4000 is 39960,
    // and 39960 x 39960 is about 1597 million pixels, over the limit of 1000. An empty source
    // needs its own check under the User rule, where 100 x 100 would be a valid target although
    // there is nothing to scale.
    const Case cases[] = {
        {"thin source", 4, 1, SizeRule::Pixels, "2", false, "the target size 2 x 0 has a side of 0"},
        {"no rule", 4, 4, SizeRule::None, "", false, "the target size 0 x 0 has a side of 0"},
        {"00 typed", 4, 4, SizeRule::Pixels, "00", false, "the target size 0 x 0 has a side of 0"},
        {"small percentage", 10, 10, SizeRule::Percent, "5", false, "the target size 0 x 0 has a side of 0"},
        {"empty source", 0, 0, SizeRule::Pixels, "100", true, "no reader for this file type"},
        {"empty source, user", 0, 0, SizeRule::User, "100", false, "the picture is empty"},
        {"empty field", 4, 4, SizeRule::Pixels, "", false, "'' is not a valid integer value"},
        {"over the pixel limit", 4000, 4000, SizeRule::Percent, "999", false,
         "the target size 39960 x 39960 is larger than the limit of 1000 megapixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHost host;
        host.options.size = c.rule;
        host.options.sMaks = host.options.sProc = host.options.sWidth = host.options.sHeight = c.value;
        FileJob job("/x/a.bmp");
        // Set by hand as the load step would have set it, to show that the size step reports the
        // missing reader and not the empty picture.
        job.NoReader = c.noReader;
        // One bit per pixel keeps the 4000 x 4000 source at about 2 MB.
        job.SourceBitmap.SetPixelFormat(TPixelFormat::pf1bit);
        if (c.w > 0) job.SourceBitmap.SetSize(c.w, c.h);
        CheckSizeFiles(host, job);
        EXPECT_TRUE(job.FileFailed);
        if (c.reason) {
            EXPECT_EQ(job.Reason, c.reason);
        }
        // The size is judged before a target is made, so a failed job must still have an empty
        // TargetBitmap. For the over-large case that avoids the allocation altogether.
        EXPECT_TRUE(job.TargetBitmap.Empty());
        EXPECT_TRUE(host.log.empty());  // no message for size failures
    }
    // The last part runs with default options and a sound source. The defaults shrink the longer
    // side to 100 pixels: 1600 x 1200 becomes 100 x 75.
    ScriptHost host;
    FileJob job("/x/a.bmp");
    job.SourceBitmap.SetSize(1600, 1200);
    CheckSizeFiles(host, job);
    EXPECT_FALSE(job.FileFailed);
    EXPECT_EQ(job.TargetBitmap.Width(), 100);
    EXPECT_EQ(job.TargetBitmap.Height(), 75);
}

// ---- Logo

TEST(LogoPlacement, Corners) {
    struct Case {
        LogoCorner corner;
        int lw, lh, x, y;
    };
    // The offset from the right and bottom edges is the logo's longer side, L, on both axes. For
    // 100 x 20 in the bottom right, L = 100 gives x = 1000 - 100 = 900 and y = 800 - 100 = 700,
    // not 780. With L = 1200 the same sums give -200 and -400, which are returned as they are and
    // left to the drawing to clip.
    const Case cases[] = {
        {LogoCorner::BottomRight, 100, 20, 900, 700},   // 80 pixels above the bottom edge
        {LogoCorner::TopRight, 20, 100, 900, 0},        // 80 pixels left of the right edge
        {LogoCorner::TopLeft, 100, 20, 0, 0},
        {LogoCorner::BottomLeft, 50, 50, 0, 750},
        {LogoCorner::BottomRight, 50, 50, 950, 750},
        {LogoCorner::BottomRight, 1200, 300, -200, -400},  // larger than the source
    };
    for (const auto& c : cases) {
        // Starting at -1 makes a coordinate that was not set show up as a mismatch, since no case
        // expects -1.
        int x = -1, y = -1;
        EXPECT_TRUE(LogoPosition(c.corner, 1000, 800, c.lw, c.lh, x, y));
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
    int x, y;
    // Without a corner there is no position to return; the false result is what tells the caller
    // not to draw.
    EXPECT_FALSE(LogoPosition(LogoCorner::None, 1000, 800, 10, 10, x, y));
}

TEST_F(BatchTest, LogoDrawnWithColourKey) {
    // A 4 x 2 logo: white background (its bottom-left pixel) and two red pixels.
    TBitmap logo = Solid(4, 2, clWhite);
    logo.SetPixel(1, 0, RGBColor(255, 0, 0));
    logo.SetPixel(2, 1, RGBColor(255, 0, 0));
    logo.SetPixel(3, 0, clWhite);
    SaveRaw(dir_ / "logo.bmp", logo);
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "logo.bmp").string();

    // The coordinates are where the logo's two red pixels, (1, 0) and (2, 1), land on the source.
    // At BottomRight the logo sits at (10 - 4, 10 - 4) = (6, 6), so they fall on (7, 6) and (8,
    // 7); at TopRight it sits at (6, 0), giving (7, 0) and (8, 1).
    struct Case {
        LogoCorner corner;
        TPixelFormat pf;
        int redX1, redY1, redX2, redY2;
    };
    // Source 10 x 10; L = 4, so the bottom corners put the logo at y = 6.
    const Case cases[] = {
        {LogoCorner::TopLeft, TPixelFormat::pf24bit, 1, 0, 2, 1},
        {LogoCorner::BottomRight, TPixelFormat::pf24bit, 7, 6, 8, 7},
        {LogoCorner::BottomLeft, TPixelFormat::pf8bit, 1, 6, 2, 7},
        {LogoCorner::TopRight, TPixelFormat::pf32bit, 7, 0, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.corner));
        host_.options.corner = c.corner;
        FileJob job("/x/a.bmp");
        job.SourceBitmap = Solid(10, 10, RGBColor(0, 0, 255), c.pf);
        // Fills the alpha bytes with a value that is neither 0 nor 255, so an overwritten alpha
        // byte under the logo would be noticed below.
        if (c.pf == TPixelFormat::pf32bit)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x) job.SourceBitmap.ScanLine(y)[4 * x + 3] = 0x77;
        OperationWishLogotip(host_, job, codecs_);
        EXPECT_FALSE(job.LogoFailed);
        // Fewer than 24 bits: converted so the logo keeps its colours.
        EXPECT_GE(job.SourceBitmap.BitsPerPixel(), 24);
        // Counting the red pixels and requiring blue elsewhere covers the whole picture: a
        // shifted, doubled or unkeyed logo would fail even if the two expected positions happened
        // to be red.
        int red = 0;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                const TColor p = job.SourceBitmap.Pixel(x, y);
                if (p == RGBColor(255, 0, 0)) ++red;
                else EXPECT_EQ(p, RGBColor(0, 0, 255)) << x << "," << y;  // white is the key
            }
        EXPECT_EQ(red, 2);
        EXPECT_EQ(job.SourceBitmap.Pixel(c.redX1, c.redY1), RGBColor(255, 0, 0));
        EXPECT_EQ(job.SourceBitmap.Pixel(c.redX2, c.redY2), RGBColor(255, 0, 0));
        // The logo changes colour only: the alpha byte under a drawn pixel keeps the source's
        // value.
        if (c.pf == TPixelFormat::pf32bit) {
            EXPECT_EQ(job.SourceBitmap.ScanLineRead(c.redY1)[4 * c.redX1 + 3], 0x77);
        }
    }
    // No corner chosen: read, not drawn, source untouched.
    host_.options.corner = LogoCorner::None;
    // The 8-bit source would have been converted to at least 24 bits if the logo had been drawn,
    // so an unchanged pixel format shows that the step stopped before touching it.
    FileJob job("/x/a.bmp");
    job.SourceBitmap = Solid(10, 10, RGBColor(0, 0, 255), TPixelFormat::pf8bit);
    OperationWishLogotip(host_, job, codecs_);
    EXPECT_EQ(job.SourceBitmap.PixelFormat(), TPixelFormat::pf8bit);
}

TEST_F(BatchTest, LogoClippedAtNegativeOffsets) {
    TBitmap logo = Solid(6, 3, RGBColor(0, 255, 0));
    logo.SetPixel(0, 2, clWhite);  // the key
    SaveRaw(dir_ / "big.bmp", logo);
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "big.bmp").string();
    host_.options.corner = LogoCorner::BottomRight;
    FileJob job("/x/a.bmp");
    job.SourceBitmap = Solid(4, 4, RGBColor(0, 0, 0));
    // Counting from the logo's side: rows 0 and 1 fall at y = -2 and -1, so just its row 2 is
    // visible, at y = 0, and its columns 2 to 5 cover x = 0 to 3. The white key pixel at (0, 2) is
    // cut off on the left, so the whole top row of the source turns green.
    OperationWishLogotip(host_, job, codecs_);  // L = 6: at (-2, -2), rows 0 to 0 visible
    EXPECT_EQ(job.SourceBitmap.Pixel(0, 0), RGBColor(0, 255, 0));
    EXPECT_EQ(job.SourceBitmap.Pixel(3, 0), RGBColor(0, 255, 0));
    // The row below the visible logo row must stay black, which would fail if clipping moved the
    // logo instead of cutting it.
    EXPECT_EQ(job.SourceBitmap.Pixel(0, 1), RGBColor(0, 0, 0));
}

// A logo name whose extension has no loader is passed over: no failure, no message, the picture
// unchanged. This differs from a .bmp logo that is missing on disk, which ends the batch in
// LogoFailureEndsTheBatch.
TEST_F(BatchTest, LogoOutsideTheTableIsSilent) {
    host_.options.logo = true;
    for (const char* name : {"logo.jpg", "logo", ""}) {
        host_.options.logoFile = name;
        FileJob job("/x/a.bmp");
        job.SourceBitmap = Solid(4, 4, RGBColor(1, 2, 3));
        OperationWishLogotip(host_, job, codecs_);
        EXPECT_FALSE(job.LogoFailed);
        EXPECT_EQ(job.SourceBitmap.Pixel(0, 3), RGBColor(1, 2, 3));
    }
    EXPECT_TRUE(host_.log.empty());
}

// ---- Naming

TEST(OutputNaming, Examples) {
    struct Case {
        NamingRule rule;
        const char* text;
        const char* source;
        std::int64_t counter;
        const char* ext;
        const char* name;
    };
    // The last dot of the source name ends the part that is kept: "holiday.2024.png" keeps
    // "holiday.2024". The typed text is not cut that way, so the prefix "trip.v2" stays whole. The
    // counter is used by the numbering and prefix rules alone, may be negative, and is ignored by
    // the others. With no rule the name is just the extension.
    const Case cases[] = {
        {NamingRule::AddThumb, "", "Photo.JPG", 1, ".jpg", "Photo_thumb.jpg"},
        {NamingRule::NoChange, "", "holiday.2024.png", 1, ".tga", "holiday.2024.tga"},
        {NamingRule::AddThumb, "", "holiday.2024.png", 1, ".tga", "holiday.2024_thumb.tga"},
        {NamingRule::AddWord, "small", "cat.gif", 1, ".bmp", "cat_small.bmp"},
        {NamingRule::AddWord, "малый", "cat", 1, ".bmp", "cat_малый.bmp"},
        {NamingRule::NumAuto, "", "x.png", 3, ".png", "3.png"},
        {NamingRule::Prefix, "trip", "x.jpg", 2, ".jpg", "trip_2.jpg"},
        {NamingRule::Prefix, "trip.v2", "x.jpg", 1, ".jpg", "trip.v2_1.jpg"},
        {NamingRule::NumFrom, "", "x.jpg", -2, ".jpg", "-2.jpg"},
        {NamingRule::NumFrom, "", "x.jpg", 0, ".jpg", "0.jpg"},
        {NamingRule::None, "", "x.jpg", 5, ".jpg", ".jpg"},
        {NamingRule::NoChange, "", "noext", 1, ".tif", "noext.tif"},
        {NamingRule::NoChange, "", "raw\xff\xfe.BMP", 1, ".png", "raw\xff\xfe.png"},
    };
    for (const auto& c : cases) {
        JobOptions o;
        o.naming = c.rule;
        // AddWord reads newName and Prefix reads prefix; filling both lets one column of the table
        // serve either rule.
        o.newName = o.prefix = c.text;
        EXPECT_EQ(OutputName(o, c.source, c.counter, c.ext), c.name);
    }
    EXPECT_EQ(OutputExtension(OutputFormat::Tiff), ".tif");
    EXPECT_EQ(OutputExtension(OutputFormat::None), "");
}

// ---- The loop

TEST_F(BatchTest, NumberingWithAFailedFile) {
    host_.options.naming = NamingRule::NumFrom;
    host_.options.newCifr = "7";
    // gone.bmp is named but not created. The other two are written to disk as the list is built.
    const std::vector<std::string> files = {Source("a.bmp"), (src_ / "gone.bmp").string(), Source("c.bmp")};
    TBatch batch(host_, codecs_);
    const BatchResult r = batch.ResizeImage(files);
    // The failed file uses up its number: 7 for a.bmp, 8 for the missing one, 9 for c.bmp. The
    // counter then stands at 10, one past the last.
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"7.bmp", "9.bmp"}));
    EXPECT_EQ(r.written, 2);
    EXPECT_EQ(r.failed, 1);
    EXPECT_FALSE(r.endedEarly);
    EXPECT_EQ(batch.NameCounter(), 10);
    // The order for a failed file is the load message, its report, the question and then the
    // progress. Progress counts finished files, failed ones included, and rounds down: 1 of 3 is
    // 33 and 2 of 3 is 66. The host has no answers queued, so the question is answered Yes.
    const std::vector<std::string> expected = {
        "written a.bmp", "progress 33",
        "message: Невозможно загрузить файл gone.bmp!",
        std::string("failed gone.bmp: Cannot open file \"gone.bmp\". No such file or directory"),
        "question: Продолжить обработку других файлов?", "progress 66",
        "written c.bmp", "progress 100"};
    EXPECT_EQ(host_.log, expected);

    // NumAvt starts again at 1 in a second batch.
    host_.options.naming = NamingRule::NumAuto;
    host_.options.format = OutputFormat::Bmp;
    // A new TBatch on the same host and folder. The earlier 7.bmp and 9.bmp stay, since the new
    // names do not meet them.
    TBatch(host_, codecs_).ResizeImage({files[0], files[2]});
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"1.bmp", "2.bmp", "7.bmp", "9.bmp"}));
}

TEST_F(BatchTest, ContinueQuestion) {
    struct Case {
        const char* what;
        std::vector<std::string> names;  // "!" marks a missing file
        std::deque<bool> answers;
        int questions;
        int written;
        bool ended;
    };
    // A batch of one file that fails ends early without asking. With more files the question comes
    // after any failure, even on the last file, and No there still counts as ended early though
    // nothing is left to do. An unknown extension shows no message but does lead to the question.
    const Case cases[] = {
        {"one-file batch: no question", {"!x.bmp"}, {}, 0, 0, true},
        {"last file of two: asked, Yes", {"a.bmp", "!x.bmp"}, {true}, 1, 1, false},
        {"last file of two: asked, No", {"a.bmp", "!x.bmp"}, {false}, 1, 1, true},
        {"first of three, No ends", {"!x.bmp", "a.bmp", "b.bmp"}, {false}, 1, 0, true},
        {"unknown extension fails silently", {"a.jpe", "b.bmp"}, {true}, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHost host;
        host.options = host_.options;
        // The cases share one output folder, so a_thumb.bmp may exist from an earlier case. An
        // overwrite question would take the answer meant for the continue question.
        host.options.replaceWithoutWarning = true;
        host.options.warnBeforeReplace = false;
        host.answers = c.answers;
        std::vector<std::string> files;
        // "!" only builds the path, with the mark cut off, and writes nothing; other names are
        // created on disk.
        for (const auto& n : c.names)
            files.push_back(n[0] == '!' ? (src_ / n.substr(1)).string() : Source(n));
        const BatchResult r = TBatch(host, codecs_).ResizeImage(files);
        EXPECT_EQ(host.Count("question: Продолжить"), c.questions);
        EXPECT_EQ(r.written, c.written);
        EXPECT_EQ(r.endedEarly, c.ended);
    }
}

TEST_F(BatchTest, OverwriteQuestionBothWays) {
    const std::string a = Source("a.bmp");
    host_.options.naming = NamingRule::NumAuto;
    // Three bytes are shorter than any raw picture, whose header alone takes 16, so the file size
    // tells whether the old content was replaced.
    velmaro::test::WriteFileBytes(out_ / "1.bmp", {'o', 'l', 'd'});
    velmaro::test::WriteFileBytes(out_ / "2.bmp", {'o', 'l', 'd'});
    // The answers go to the two overwrite questions in order: No for 1.bmp, Yes for 2.bmp. A
    // refused file counts as skipped, not failed, so no continue question follows that would take
    // the second answer.
    host_.answers = {false, true};
    TBatch(host_, codecs_).ResizeImage({a, a});
    EXPECT_EQ(velmaro::test::ReadFileBytes(out_ / "1.bmp"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_NE(velmaro::test::ReadFileBytes(out_ / "2.bmp").size(), 3u);  // replaced after Yes
    EXPECT_TRUE(host_.Logged("overwrite 1.bmp"));
    EXPECT_TRUE(host_.Logged("skipped a.bmp: not replaced: the file exists"));
    EXPECT_TRUE(host_.Logged("progress 100"));

    // Warning off: replaced without a question.
    host_.log.clear();
    host_.options.warnBeforeReplace = false;
    host_.options.replaceWithoutWarning = true;
    // Numbering starts at 1 again, so this run meets 1.bmp, the file that was kept above. The log
    // was cleared, so the question count covers this run alone.
    TBatch(host_, codecs_).ResizeImage({a});
    EXPECT_NE(velmaro::test::ReadFileBytes(out_ / "1.bmp").size(), 3u);
    EXPECT_EQ(host_.Count("question"), 0);
}

TEST_F(BatchTest, WritingOverTheSourceItself) {
    const std::string a = Source("a.bmp", 5, 5);
    // With the source folder as output and the name unchanged, the output path is the source path
    // itself.
    host_.options.outputFolder = src_.string();
    host_.options.naming = NamingRule::NoChange;
    host_.answers = {false};
    TBatch(host_, codecs_).ResizeImage({a});
    const auto before = velmaro::test::ReadFileBytes(a);
    host_.answers = {true};
    // The source is 5 x 5, so a 2 x 3 picture read back from the same path can only be the new
    // output. It also shows that the source was fully read before it was replaced.
    host_.options.size = SizeRule::User;
    host_.options.sWidth = "2";
    host_.options.sHeight = "3";
    TBatch(host_, codecs_).ResizeImage({a});
    EXPECT_EQ(host_.Count("overwrite a.bmp"), 2);
    TBitmap back;
    LoadRaw(a, back);
    EXPECT_EQ(back.Width(), 2);
    EXPECT_EQ(back.Height(), 3);
    // The folder holds one entry, a.bmp. A temporary file left beside it by either run would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(src_), {}), 1);  // no temporary left
}

TEST_F(BatchTest, LogoFailureEndsTheBatch) {
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "missing-logo.bmp").string();
    const BatchResult r = TBatch(host_, codecs_).ResizeImage({Source("a.bmp"), Source("b.bmp")});
    EXPECT_TRUE(r.endedEarly);
    // The first file fails on the logo and the second is not started. Unlike a source that cannot
    // be loaded, a missing logo ends the batch without asking, since later files need the same
    // logo.
    EXPECT_EQ(r.notProcessed, 1);
    EXPECT_TRUE(host_.Logged("message: Невозможно загрузить файл логотипа!"));
    EXPECT_EQ(host_.Count("question"), 0);
    EXPECT_TRUE(OutFiles().empty());
}

TEST_F(BatchTest, WriterErrorEndsTheBatchKeepingEarlierFiles) {
    // The output folder disappears after the first file is written.
    host_.options.replaceWithoutWarning = true;
    host_.options.warnBeforeReplace = false;
    const std::vector<std::string> files = {Source("a.bmp"), Source("b.bmp"), Source("c.bmp")};
    int written = 0;
    host_.onEvents = [&](ScriptHost& h) {
        // The count of written files stays at 1 for the rest of the run, so the condition would
        // hold at each later event too. The counter is raised only when the first half is true,
        // which makes the rename happen once.
        if (h.Count("written") == 1 && written++ == 0) {
            std::filesystem::rename(out_, dir_ / "moved");
            // Renaming alone takes the folder away; the option is also pointed at a path that does
            // not exist, so the next file's output cannot be created there.
            h.options.outputFolder = (dir_ / "nowhere").string();
        }
    };
    const BatchResult r = TBatch(host_, codecs_).ResizeImage(files);
    EXPECT_TRUE(r.endedEarly);
    EXPECT_EQ(r.written, 1);
    // b.bmp fails at its writer and c.bmp is not started. The file written before the trouble
    // stays where it was moved.
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.notProcessed, 1);
    EXPECT_EQ(host_.Count("error: Cannot create file"), 1);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "moved" / "a_thumb.bmp"));
}

TEST_F(BatchTest, NumberingStartRefused) {
    host_.options.naming = NamingRule::NumFrom;
    struct Case {
        const char* text;
        std::size_t files;
        bool runs;
    };
    // The last number must fit an int as well: start + files - 1 may be at most 2147483647. So
    // 2147483647 is accepted for one file but refused for two, and 2147483646 is accepted for two.
    const Case cases[] = {{"1.5", 1, false},       {"_", 1, false},         {"", 1, false},
                          {"2147483647", 1, true}, {"2147483647", 2, false}, {"2147483646", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + std::to_string(c.files));
        host_.log.clear();
        host_.options.newCifr = c.text;
        // Source runs once; its path is then repeated as often as the case needs.
        std::vector<std::string> files(c.files, Source("a.bmp"));
        host_.options.replaceWithoutWarning = true;
        host_.options.warnBeforeReplace = false;
        const BatchResult r = TBatch(host_, codecs_).ResizeImage(files);
        if (c.runs) {
            EXPECT_EQ(r.written, static_cast<int>(c.files));
        } else {
            // The refusal comes before any file is touched: one error line and nothing else. A
            // start that is a valid number but runs out of range is reported with the same text as
            // one that is not a number.
            EXPECT_EQ(host_.log, std::vector<std::string>{std::string("error: '") + c.text + "' is not a valid integer value"});
            EXPECT_EQ(r.notProcessed, static_cast<int>(c.files));
        }
    }
}

TEST_F(BatchTest, SettledFailuresFailTheFileOnly) {
    struct Case {
        const char* what;
        std::function<void(JobOptions&)> set;
        const char* reason;
    };
    // Each case changes one setting so that the output cannot be named or sized. A null reason
    // means that the text is not compared. The string with a NUL is built with an explicit length,
    // as the plain literal would end at the NUL, and the reported name is cut at that place. The
    // last case takes its 100 from the default height.
    const Case cases[] = {
        {"empty output folder", [](JobOptions& o) { o.outputFolder.clear(); }, "no output folder is selected"},
        {"slash in the prefix", [](JobOptions& o) { o.naming = NamingRule::Prefix; o.prefix = "../up"; },
         "the output name \"../up_1.bmp\" contains \"/\" or a NUL byte"},
        {"NUL in the word", [](JobOptions& o) { o.naming = NamingRule::AddWord; o.newName = std::string("a\0b", 3); },
         "the output name \"a_a\" contains \"/\" or a NUL byte"},
        {"name too long", [](JobOptions& o) { o.naming = NamingRule::AddWord; o.newName = std::string(300, 'x'); }, nullptr},
        {"zero side", [](JobOptions& o) { o.size = SizeRule::User; o.sWidth = "0"; }, "the target size 0 x 100 has a side of 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHost host;
        host.options = host_.options;
        c.set(host.options);
        const std::string a = Source("a.bmp");
        const BatchResult r = TBatch(host, codecs_).ResizeImage({a, a});
        EXPECT_EQ(r.failed, 2);
        // Both files fail for the same setting and the question follows each, the last one
        // included. These failures reach the user through the report alone, without a message or
        // an error line.
        EXPECT_EQ(host.Count("question: Продолжить"), 2);
        EXPECT_EQ(host.Count("message"), 0);
        EXPECT_EQ(host.Count("error"), 0);
        if (c.reason) {
            EXPECT_EQ(host.reports[0].reason, c.reason);
        }
        EXPECT_TRUE(OutFiles().empty());
    }
    EXPECT_EQ(gResampleCalls, 0);  // a side of 0 never reaches the resampler
}

TEST_F(BatchTest, GifSourcesAndOutput) {
    // A 4 x 1 GIF whose only data sub-block runs past the end of the file:
    // it loads, with the missing pixels at colour 0 and a warning.
    const std::vector<std::uint8_t> damaged = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 1, 0, 0x80, 0, 0,
                                               0, 0, 0, 255, 255, 255,
                                               0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0,
                                               2, 9, 0x8C};
    // The last sub-block announces 9 bytes but only one follows, so the decoder runs out of data
    // in the middle of the picture.
    velmaro::test::WriteFileBytes(src_ / "cut.gif", damaged);
    // A GIF without an image: no picture, so the file fails at loading.
    const std::vector<std::uint8_t> none = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
    velmaro::test::WriteFileBytes(src_ / "none.gif", none);
    host_.options.format = OutputFormat::Gif;
    host_.options.naming = NamingRule::NoChange;
    // Loading the second file fails, but the default answer Yes keeps the batch running to its
    // end.
    const BatchResult r = TBatch(host_, codecs_).ResizeImage({(src_ / "cut.gif").string(), (src_ / "none.gif").string()});
    EXPECT_EQ(r.written, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_TRUE(host_.Logged(std::string("warning: ") + "GIF image data end before the picture is complete; "
                                                         "the rest is left at colour 0"));
    EXPECT_EQ(host_.reports[1].reason, "Cannot load image. The picture in the file has no pixels.");
    EXPECT_TRUE(host_.Logged("message: Невозможно загрузить файл none.gif!"));
    EXPECT_EQ(OutFiles(), std::vector<std::string>{"cut.gif"});
    const auto written = velmaro::test::ReadFileBytes(out_ / "cut.gif");
    // An ASSERT, because the next line takes six bytes from the front of the file.
    ASSERT_GE(written.size(), 6u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 6), "GIF87a");

    // A target wider than GIF's 16 bits fails that file only, leaving no file.
    host_.log.clear();
    host_.reports.clear();
    host_.options.size = SizeRule::Percent;
    // 999 percent of 6600 is 65934, just over the 65535 a GIF side can hold. The 2 x 2 picture
    // becomes 19 x 19 and is written in the same batch. The reports were cleared so that index 0
    // is the wide file.
    host_.options.sProc = "999";
    const BatchResult wide = TBatch(host_, codecs_).ResizeImage({Source("wide.bmp", 6600, 1), Source("small.bmp", 2, 2)});
    EXPECT_EQ(wide.failed, 1);
    EXPECT_EQ(wide.written, 1);
    EXPECT_EQ(host_.reports[0].reason, "The picture is too large for a GIF file (at most 65535 pixels a side)");
    EXPECT_FALSE(std::filesystem::exists(out_ / "wide.gif"));
    EXPECT_TRUE(std::filesystem::exists(out_ / "small.gif"));
}

TEST_F(BatchTest, NoResizeKeepsTheSourceFormat) {
    // Nine pixels at 1 bit need more than one byte a row, so a row cut to whole bytes of eight
    // pixels would show. Depth, transparency and one black pixel are then followed through load
    // and save.
    TBitmap mono = Solid(9, 3, clWhite, TPixelFormat::pf1bit);
    mono.SetPixel(0, 0, clBlack);
    mono.SetTransparent(true);
    SaveRaw(src_ / "mono.bmp", mono);
    TBatch(host_, codecs_).ResizeImage({(src_ / "mono.bmp").string(), Source("empty.jpe")});
    TBitmap back;
    LoadRaw(out_ / "mono_thumb.bmp", back);
    EXPECT_EQ(back.PixelFormat(), TPixelFormat::pf1bit);
    EXPECT_TRUE(back.Transparent());
    EXPECT_EQ(back.Pixel(0, 0), clBlack);
    EXPECT_EQ(host_.reports[1].reason, "no reader for this file type");
    EXPECT_EQ(OutFiles().size(), 1u);
}

TEST_F(BatchTest, FilterRowAndResampledTarget) {
    host_.options.size = SizeRule::Pixels;
    host_.options.sMaks = "4";
    // Indices outside the table are allowed: -1 must give the entry at 5. Each round writes
    // a_thumb.bmp again, with the overwrite question answered Yes by the empty queue.
    for (int index : {-1, 0, 6, 99}) {
        host_.options.filterIndex = index;
        TBatch(host_, codecs_).ResizeImage({Source("a.bmp", 8, 6)});
        ASSERT_NE(gLastFilter, nullptr);
        EXPECT_EQ(gLastFilter->Kernel, FilterForIndex(index).Kernel);
    }
    EXPECT_EQ(FilterForIndex(-1).Kernel, FilterTable[5].Kernel);
    TBitmap back;
    LoadRaw(out_ / "a_thumb.bmp", back);
    EXPECT_EQ(back.Width(), 4);
    EXPECT_EQ(back.Height(), 3);
    EXPECT_EQ(back.PixelFormat(), TPixelFormat::pf24bit);
}

TEST_F(BatchTest, OptionsReadAtEachPointOfUse) {
    // The format changes while the first file is being processed.
    host_.onEvents = [](ScriptHost& h) {
        // Runs at an event point after a.bmp was reported. The first name was already built with
        // the thumb rule, so the new rule shows on b.bmp; a batch that read its options once at
        // the start would give b_thumb.bmp.
        if (h.Count("written") == 1) h.options.naming = NamingRule::NoChange;
    };
    TBatch(host_, codecs_).ResizeImage({Source("a.bmp"), Source("b.bmp")});
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"a_thumb.bmp", "b.bmp"}));
}

TEST_F(BatchTest, ParallelGivesTheFilesOfOneThread) {
    // Same names from two folders, a failing file, and an output that is a
    // later file's source.
    std::filesystem::create_directories(src_ / "two");
    std::vector<std::string> files;
    // Every picture has its own size and colour, so two outputs swapped between threads would
    // differ in their bytes.
    for (int i = 0; i < 12; ++i) files.push_back(Source("p" + std::to_string(i) + ".bmp", 5 + i, 4 + i, RGBColor(i, 2 * i, 3 * i)));
    SaveRaw(src_ / "two" / "p3.bmp", Solid(3, 3, clWhite));
    // This second p3.bmp gives the name p3_thumb.bmp again, after the first one wrote it. The
    // parallel run must meet that clash in list order to ask the same question or replace in the
    // same direction.
    files.insert(files.begin() + 5, (src_ / "two" / "p3.bmp").string());
    files.insert(files.begin() + 7, (src_ / "missing.bmp").string());
    // The file exists once p0's output has been written, so a parallel run may not load it before
    // that.
    files.push_back((out_ / "p0_thumb.bmp").string());  // written by the first file

    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        auto run = [&](bool parallel) {
            // Both runs begin with an empty folder; leftovers of the first would cause extra
            // overwrite questions in the second.
            std::filesystem::remove_all(out_);
            std::filesystem::create_directories(out_);
            ScriptHost host;
            host.options = host_.options;
            host.options.size = SizeRule::Pixels;
            host.options.sMaks = "7";
            host.options.warnBeforeReplace = !replace;
            host.options.replaceWithoutWarning = replace;
            host.answers.assign(40, false);
            for (auto& a : host.answers) a = !replace ? false : true;
            // With questions on, the first answer, Yes, goes to the clash of the two p3 files and
            // the next, No, to the continue question after missing.bmp, which ends the batch
            // there. Files that other threads had begun beyond that point must leave no output and
            // no log line. With replacing on, all answers are Yes and the list runs through.
            host.answers.front() = true;
            TBatch batch(host, codecs_);
            const BatchResult r = parallel ? batch.ResizeImageParallel(files, 4) : batch.ResizeImage(files);
            std::map<std::string, std::vector<std::uint8_t>> out;
            for (const auto& e : std::filesystem::directory_iterator(out_))
                out[e.path().filename().string()] = velmaro::test::ReadFileBytes(e.path());
            return std::make_tuple(out, host.log, r.written, r.failed, r.skipped);
        };
        const auto one = run(false);
        const auto many = run(true);
        EXPECT_EQ(std::get<0>(one), std::get<0>(many));
        // The logs are compared line by line, so reports, questions and progress must come in list
        // order even when the work was finished in another order.
        EXPECT_EQ(std::get<1>(one), std::get<1>(many));
        EXPECT_EQ(std::get<2>(one), std::get<2>(many));
        EXPECT_EQ(std::get<3>(one), 1);
        EXPECT_FALSE(std::get<0>(one).empty());
    }
}

TEST_F(BatchTest, ResamplerThreads) {
    host_.options.size = SizeRule::Pixels;
    host_.options.sMaks = "4";
    // The same batch serves all three runs, which shows that the thread count is worked out anew
    // for each run and not kept from the previous one.
    TBatch batch(host_, codecs_);
    batch.ResizeImageParallel({Source("a.bmp")}, 8);
    EXPECT_EQ(gMaxThreadsArg, 0);  // one file: every core
    batch.ResizeImageParallel({Source("a.bmp"), Source("b.bmp")}, 8);
    EXPECT_EQ(gMaxThreadsArg, 1);  // files in parallel: one thread each
    // An explicit count set on the batch is passed on to the resampler as it is.
    batch.SetResampleThreads(3);
    batch.ResizeImage({Source("a.bmp")});
    EXPECT_EQ(gMaxThreadsArg, 3);
}

TEST_F(BatchTest, ParallelLogoFailureStartsNoNewFile) {
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "missing.bmp").string();
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) files.push_back(Source("f" + std::to_string(i) + ".bmp"));
    const BatchResult r = TBatch(host_, codecs_).ResizeImageParallel(files, 2);
    EXPECT_TRUE(r.endedEarly);
    // With two workers at most four files may be under way when the logo failure is seen, so at
    // least 36 of the 40 are not started.
    EXPECT_GE(r.notProcessed, 40 - 4);  // at most the window of files ran
    // Files that were begun and files that were not must add up to the whole list; none may be
    // lost from the count when workers stop.
    EXPECT_EQ(r.failed + r.notProcessed, 40);
    EXPECT_EQ(host_.Count("question"), 0);
}

// ---- The real writers: the no-resize rule keeps the depth and transparency.

#if defined(VELMARO_HAVE_LIBPNG)
#include <png.h>
#endif
#if defined(VELMARO_HAVE_LIBTIFF)
#include <tiffio.h>
#endif

TEST_F(BatchTest, NoResizeDepthReachesTheRealWriters) {
    TBitmap mono = Solid(9, 3, clWhite, TPixelFormat::pf1bit);
    mono.SetPixel(0, 0, clBlack);
    mono.SetTransparent(true);
    SaveRaw(src_ / "mono.bmp", mono);
    SaveRaw(src_ / "pal.bmp", Solid(5, 4, RGBColor(255, 0, 0), TPixelFormat::pf8bit));
    // Both files go through the test's raw reader and then, unresized, to the program's TIFF and
    // PNG writers.
    const std::vector<std::string> files = {(src_ / "mono.bmp").string(), (src_ / "pal.bmp").string()};
#if defined(VELMARO_HAVE_LIBTIFF)
    {
        host_.options.format = OutputFormat::Tiff;
        const BatchResult r = TBatch(host_, codecs_).ResizeImage(files);
        ASSERT_EQ(r.written, 2) << (host_.reports.empty() ? "" : host_.reports.back().reason);
        for (const auto& [name, bits] : {std::pair<const char*, int>{"mono_thumb.tif", 1}, {"pal_thumb.tif", 8}}) {
            TIFF* tif = TIFFOpen((out_ / name).c_str(), "r");
            ASSERT_NE(tif, nullptr) << name;
            std::uint16_t bps = 0;
            // The defaulted form also gives a value when the tag is absent: TIFF's default of 1
            // bit, which is right for the mono picture.
            TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
            EXPECT_EQ(bps, bits) << name;
            TIFFClose(tif);
        }
    }
#endif
#if defined(VELMARO_HAVE_LIBPNG)
    {
        host_.options.format = OutputFormat::Png;
        const BatchResult r = TBatch(host_, codecs_).ResizeImage(files);
        ASSERT_EQ(r.written, 2);
        // libpng's simplified reader requires a zeroed structure with the version filled in before
        // the first call.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, (out_ / "mono_thumb.png").c_str()));
        EXPECT_EQ(image.width, 9u);
        EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLORMAP);
        EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_ALPHA);  // the transparent colour came along
        // Only the header was read, and the read was not finished, so the state libpng holds for
        // the image has to be released by hand.
        png_image_free(&image);
    }
#endif
}

TEST_F(BatchTest, TgaAndPcxThroughTheRealRows) {
    // A TGA and a PCX source (the PCX cut short, so it warns), a PCX logo,
    // TGA output at the source size.
    const auto fixtures = velmaro::test::TestData("pcx-fixtures");
    if (fixtures.empty()) VELMARO_SKIP_OR_FAIL("no PCX fixtures in tests/data");
    const TBitmap photo = velmaro::test::MakePhotoLike(12, 7);
    {
        TTargaGraphic tga;
        // The source is written by the program's own TGA class, so the final comparison covers a
        // TGA read and a TGA write of the same pixels.
        tga.Assign(photo);
        tga.SaveToFile(src_ / "photo.TGA");
    }
    std::filesystem::copy_file(fixtures / "rgb24-truncated.pcx", src_ / "cut.pcx");
    std::filesystem::copy_file(fixtures / "mono1.pcx", dir_ / "logo.pcx");
    host_.options.format = OutputFormat::Tga;
    const BatchResult r =
        TBatch(host_, codecs_).ResizeImage({(src_ / "photo.TGA").string(), (src_ / "cut.pcx").string()});
    ASSERT_EQ(r.written, 2) << (host_.reports.empty() ? "" : host_.reports.back().reason);
    EXPECT_EQ(host_.Count("warning: The PCX file ends early"), 1);
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"cut_thumb.tga", "photo_thumb.tga"}));
    TTargaGraphic back;
    back.LoadFromFile(out_ / "photo_thumb.tga");
    // 36 bytes are the 12 pixels of a row at three bytes each; padding at the end of the row is
    // left out of the comparison.
    for (int y = 0; y < photo.Height(); ++y)
        EXPECT_EQ(velmaro::test::RowBytes(back, y, 36), velmaro::test::RowBytes(photo, y, 36));

    // A header of a 0 x 0 picture: the file fails, the batch goes on.
    velmaro::test::WriteFileBytes(src_ / "empty.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0});
    host_.reports.clear();
    // Run as its own batch, with the reports cleared before it, so that the single report checked
    // below belongs to this file.
    const BatchResult empty = TBatch(host_, codecs_).ResizeImage({(src_ / "empty.tga").string()});
    EXPECT_EQ(empty.failed, 1);
    ASSERT_EQ(host_.reports.size(), 1u);
    EXPECT_EQ(host_.reports[0].reason, "Cannot load image. The picture in the file has no pixels.");

    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "logo.pcx").string();
    FileJob job("/x/a.bmp");
    job.SourceBitmap = Solid(40, 20, RGBColor(0, 0, 255));
    OperationWishLogotip(host_, job, codecs_);
    EXPECT_FALSE(job.LogoFailed);
}

TEST(BatchRealJpeg, WarningsReachTheHostBeforeTheReport) {
    const auto sample = velmaro::test::TestData("pillow/jpeg/junk_jpeg_header.jpg");
    if (sample.empty()) VELMARO_SKIP_OR_FAIL("test data absent");
    TempDir out;
    // The parallel run writes 1.jpg and 2.jpg over those of the first. Replacing without a
    // question keeps overwrite lines out of the log, which is compared whole.
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        ScriptHost host;
        host.options.outputFolder = out.path().string();
        host.options.size = SizeRule::NoSize;
        host.options.naming = NamingRule::NumAuto;
        host.options.warnBeforeReplace = false;
        host.options.replaceWithoutWarning = true;
        // Built without a table, so the program's own codecs are used. A build without JPEG then
        // fails with a "not available" reason, which is turned into a skip below.
        TBatch batch(host);
        const std::vector<std::string> files = {sample.string(), sample.string()};
        const BatchResult r = parallel ? batch.ResizeImageParallel(files, 2) : batch.ResizeImage(files);
        if (r.written == 0 && !host.reports.empty() && host.reports[0].reason.find("not available") != std::string::npos)
            GTEST_SKIP() << host.reports[0].reason;
        ASSERT_EQ(r.written, 2);
        // The same file twice must give its warning twice, each just before its own report. In the
        // parallel run this shows that a worker's warnings are kept with their file and not shown
        // as they arise.
        const std::vector<std::string> expected = {
            "warning: Corrupt JPEG data: 5 extraneous bytes before marker 0xdb", "written junk_jpeg_header.jpg",
            "progress 50",
            "warning: Corrupt JPEG data: 5 extraneous bytes before marker 0xdb", "written junk_jpeg_header.jpg",
            "progress 100"};
        EXPECT_EQ(host.log, expected);
        EXPECT_TRUE(std::filesystem::exists(out / "2.jpg"));
    }
}

namespace {

// The value field of a one-value entry of the first IFD of a little-endian
// TIFF, or 0 when the tag is not there.
std::size_t EntryValueAt(const std::vector<std::uint8_t>& f, std::uint16_t tag) {
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(f[at] | (f[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    // The directory's offset is at byte 4 of the file, and the directory begins with its two-byte
    // entry count.
    const std::size_t ifd = u32(4), n = u16(ifd);
    // Entries are 12 bytes: tag 2, type 2, count 4, value 4. The value therefore starts 8 bytes
    // into the entry. A count of 1 is required because several values may be stored elsewhere,
    // with this field holding their offset.
    for (std::size_t i = 0; i < n; ++i)
        if (u16(ifd + 2 + 12 * i) == tag && u32(ifd + 2 + 12 * i + 4) == 1) return ifd + 2 + 12 * i + 8;
    // The file header is at offset 0, so 0 cannot be the place of a value.
    return 0;
}

}  // namespace

// ---- PNG sources and logos through the real reader

namespace {

// A 64 x 8 grey picture whose image data stop after about four rows (the
// zlib stream is cut, the chunks are whole).
std::vector<std::uint8_t> PngWithDataEndingEarly() {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < 8; ++y) {
        // Each PNG row starts with a filter byte; 0 means the samples are stored as they are. A
        // row is then 1 + 64 = 65 bytes, and the whole picture 520.
        raw.push_back(0);
        raw.insert(raw.end(), 64, static_cast<std::uint8_t>(y * 30));
    }
    const auto z = velmaro::test::ZlibCompress(raw);
    // Cuts the compressed stream before it is put into its chunk. The chunk's length and checksum
    // are thus made for the shortened data, and the reader meets an early end rather than a
    // damaged chunk.
    const std::vector<std::uint8_t> cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
    const std::vector<std::uint8_t> ihdr = {0, 0, 0, 64, 0, 0, 0, 8, 8, 0, 0, 0, 0};
    return velmaro::test::PngFile({velmaro::test::PngChunk("IHDR", ihdr), velmaro::test::PngChunk("IDAT", cut),
                                   velmaro::test::PngChunk("IEND", {})});
}

}  // namespace

TEST(BatchRealTiff, SourcesLoadAndWarningsReachTheHost) {
    TempDir dir;
    const TBitmap photo = velmaro::test::MakePhotoLike(40, 24);
    WriteTiffFile(dir / "photo.tif", photo);
    std::vector<std::string> files = {(dir / "photo.tif").string()};
    // A JPEG strip cut short: the reader's decoder warns, the file still loads.
    bool jpeg = false;
    // One strip of 24 rows covers the whole picture, so its byte count is a single value, as
    // EntryValueAt needs. Without the tool the uncompressed picture is still checked.
    if (velmaro::test::HaveTool("tiffcp") &&
        velmaro::test::RunCommand("tiffcp -c jpeg -r 24 '" + (dir / "photo.tif").string() + "' '" +
                                  (dir / "cut.tif").string() + "' 2>/dev/null") == 0) {
        auto bytes = velmaro::test::ReadFileBytes(dir / "cut.tif");
        const std::size_t at = EntryValueAt(bytes, 279);
        ASSERT_NE(at, 0u);
        // Tag 279 holds the byte count of the strip. Three bytes are enough for a strip of this
        // size; halving the count makes the reader stop in the middle of the JPEG data, while the
        // data themselves stay in the file.
        const std::uint32_t half = (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) / 2;
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(half >> (8 * k));
        velmaro::test::WriteFileBytes(dir / "cut.tif", bytes);
        files.push_back((dir / "cut.tif").string());
        jpeg = true;
    }
    ScriptHost host;
    host.options.outputFolder = (dir / "out").string();
    std::filesystem::create_directories(dir / "out");
    host.options.format = OutputFormat::Bmp;
    host.options.size = SizeRule::NoSize;
    const BatchResult r = TBatch(host).ResizeImage(files);
    ASSERT_EQ(r.written, static_cast<int>(files.size())) << (host.reports.empty() ? "" : host.reports.back().reason);
    TBitmap back;
    back.LoadFromFile(dir / "out" / "photo_thumb.bmp");
    ASSERT_EQ(back.Width(), 40);
    // The output is an unresized 24-bit BMP, so it must equal the original pixel for pixel.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(back.Pixel(x, y), photo.Pixel(x, y)) << x << "," << y;
    if (jpeg) {
        const auto warning = std::find(host.log.begin(), host.log.end(),
                                       "warning: JPEG decompression error. Unexpected end of input.");
        const auto written = std::find(host.log.begin(), host.log.end(), "written cut.tif");
        EXPECT_NE(warning, host.log.end());
        // The warning has to be shown before its file is reported as written.
        EXPECT_LT(warning, written);
    } else {
        // The skip comes last, after the plain TIFF has been checked, so those checks take place
        // with or without the tool.
        VELMARO_SKIP_OR_FAIL("tiffcp is not installed");
    }
}

TEST_F(BatchTest, PngSourcesLoadThroughTheirRow) {
    const auto suite = velmaro::test::TestData("pngsuite");
    if (suite.empty()) VELMARO_SKIP_OR_FAIL("PngSuite images absent");
    struct Case {
        const char* name;
        bool failed;
        const char* reason;
        int bits;
    };
    // A 2-bit grey picture loads at 4 bits, as the bitmap formats used here go from 1 to 4. The
    // last two files are damaged on purpose and must give the reader's own reason.
    const Case cases[] = {
        {"basn2c08.png", false, "", 24},
        {"basn6a08.png", false, "", 32},
        {"basn0g02.png", false, "", 4},
        {"xcsn0g01.png", true, "Cannot load image. CRC error found in PNG file.", 0},
        {"xdtn0g01.png", true, "Cannot load image. The PNG file holds no image data.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The suite's names in upper case meet the same row.
        std::string upper = c.name;
        // toupper takes an int that must be in the range of unsigned char, hence the cast before
        // the call.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::filesystem::copy_file(suite / c.name, src_ / upper);
        ScriptHost host;
        FileJob job((src_ / upper).string());
        // Loads from the copy under the upper-case name. The message for a failed file shows the
        // name as it is on disk, also in capitals.
        CheckAndLoadFromFile(host, job, codecs_);
        EXPECT_EQ(job.FileFailed, c.failed);
        EXPECT_EQ(job.Reason, c.reason);
        if (c.failed) {
            EXPECT_EQ(host.log, std::vector<std::string>{"message: Невозможно загрузить файл " + upper + "!"});
        } else {
            EXPECT_EQ(job.SourceBitmap.Width(), 32);
            EXPECT_EQ(job.SourceBitmap.BitsPerPixel(), c.bits);
        }
    }
}

TEST_F(BatchTest, PngWhoseDataEndEarlyIsWrittenWithAWarning) {
    velmaro::test::WriteFileBytes(src_ / "cut.png", PngWithDataEndingEarly());
    TBatch batch(host_, codecs_);
    const BatchResult r = batch.ResizeImage({(src_ / "cut.png").string()});
    EXPECT_EQ(r.written, 1);
    EXPECT_TRUE(host_.Logged(std::string("warning: ") + gesPNGDataEndEarly));
    EXPECT_TRUE(host_.Logged("written cut.png"));
}

TEST_F(BatchTest, PngLogoKeyedOnItsTransparentColour) {
    // A 3 x 1 RGB logo: red, green, blue, with green transparent.
    TBitmap logo = Solid(3, 1, RGBColor(255, 0, 0));
    logo.SetPixel(1, 0, RGBColor(0, 255, 0));
    logo.SetPixel(2, 0, RGBColor(0, 0, 255));
    // Green is set as the key explicitly. In a picture one row high the bottom-left pixel is the
    // red one, so a logo step that fell back on that pixel would drop red and draw green.
    logo.SetTransparentColor(RGBColor(0, 255, 0));
    logo.SetTransparent(true);
    TPNGObject png;
    png.Assign(logo);
    png.SaveToFile(dir_ / "logo.png");
    host_.options.logo = true;
    host_.options.logoFile = (dir_ / "logo.png").string();
    host_.options.corner = LogoCorner::TopLeft;
    FileJob job("/x/a.bmp");
    job.SourceBitmap = Solid(4, 4, RGBColor(9, 9, 9));
    OperationWishLogotip(host_, job, codecs_);
    EXPECT_FALSE(job.LogoFailed);
    EXPECT_EQ(job.SourceBitmap.Pixel(0, 0), RGBColor(255, 0, 0));
    EXPECT_EQ(job.SourceBitmap.Pixel(1, 0), RGBColor(9, 9, 9));  // the key, not the bottom-left pixel
    EXPECT_EQ(job.SourceBitmap.Pixel(2, 0), RGBColor(0, 0, 255));
}

// The headers of an 8-bit run-length BMP of width x height with no pixel data.
std::vector<std::uint8_t> RleBmpHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> b = {'B', 'M'};
    // Appends the lowest bytes of a value, low byte first, as BMP headers store them.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // File size, a reserved word, the offset of the pixel data (14 + 40 = 54), the size of the
    // second header, then width and height.
    put(14 + 40 + 2, 4), put(0, 4), put(14 + 40, 4), put(40, 4), put(width, 4), put(height, 4);
    // One plane, 8 bits, compression 1 (run-length), 2 bytes of data, and zeros for the resolution
    // and colour counts. Run-length data may be far smaller than the picture, so such a tiny file
    // is a valid claim to a large one.
    put(1, 2), put(8, 2), put(1, 4), put(2, 4), put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    // The bytes 0, 1 are the run-length code for the end of the picture.
    b.insert(b.end(), {0, 1});
    return b;
}

TEST_F(BatchTest, FileOverTheMemoryLimitFailsBeforeItIsLoaded) {
    // The file is 56 bytes long but announces 16 million pixels, about 16 MB at one byte each. To
    // refuse it under a limit of 8 MB the estimate must come from the header, not from the file's
    // length.
    velmaro::test::WriteFileBytes(src_ / "huge.bmp", RleBmpHeaderOnly(4000, 4000));
    const std::vector<std::string> files = {(src_ / "huge.bmp").string(), Source("a.bmp")};
    TBatch batch(host_, codecs_);
    // 8 << 20 is 8388608 bytes, shown as 8 MB in the reason.
    batch.SetMemoryLimit(8 << 20);
    const BatchResult r = batch.ResizeImage(files);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.written, 1);
    ASSERT_FALSE(host_.reports.empty());
    const std::string& reason = host_.reports[0].reason;
    EXPECT_EQ(reason.rfind("needs about ", 0), 0u) << reason;
    EXPECT_NE(reason.find(" MB, more than the memory limit of 8 MB"), std::string::npos) << reason;
    // As any file that cannot be loaded: the load message, then the question.
    EXPECT_TRUE(host_.Logged(std::string("message: ") + kLoadFailedText + "huge.bmp!"));
    EXPECT_TRUE(host_.Logged(std::string("question: ") + kContinueText));
    EXPECT_EQ(gResampleCalls, 0);
}

TEST_F(BatchTest, TemporaryFileSweepIsAnOptionOfTheBatch) {
    const auto stale = out_ / ".vtk1ll3d";
    velmaro::test::WriteFileBytes(stale, {1});
    // Both times are set two hours back, so that the file looks abandoned and not like one another
    // run is still writing.
    const timeval old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ::utimes(stale.c_str(), old);
    TBatch sharing(host_, codecs_);
    sharing.SetSweepTemporaryFiles(false);  // another machine may be writing here
    sharing.ResizeImage({Source("a.bmp")});
    EXPECT_TRUE(std::filesystem::exists(stale));
    // A batch that is told nothing does sweep: the same file, kept by the batch above, is gone
    // after this one.
    TBatch(host_, codecs_).ResizeImage({Source("b.bmp")});
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// ---- Stop requests

namespace {

// Clears the program-wide stop request however the test ends.
struct CancelGuard {
    // Cleared on entry as well, so that a request left by an earlier test cannot stop this one.
    CancelGuard() { ResetCancel(); }
    ~CancelGuard() { ResetCancel(); }
};

// A reader that is stopped in the middle of its rows, as by a signal.
void LoadStoppedMidway(const std::filesystem::path&, TBitmap&) {
    // The request is raised first, so the check on the next line throws at once. The loader does
    // not return normally and leaves the bitmap as it was.
    RequestCancel();
    ThrowIfCancelled();
}

}  // namespace

// A stop request that arrives while a file is read (or its logo) ends the
// batch as stopped: the file is neither failed nor reported, no load message
// is shown, and nothing is written; on one thread and with workers.
TEST_F(BatchTest, StopRequestDuringALoadEndsTheBatchWithoutFailingTheFile) {
    const CancelGuard guard;
    const std::vector<std::string> files = {Source("a.bmp"), Source("b.bmp")};
    for (const bool logo : {false, true}) {
        // 0 stands for the plain ResizeImage loop; 1 and 2 are worker counts for the parallel one,
        // which must behave the same with a single worker.
        for (const int jobs : {0, 1, 2}) {
            SCOPED_TRACE(std::string(logo ? "logo " : "source ") + std::to_string(jobs));
            // The request raised in the previous round stays set until it is cleared, and would
            // stop this round before it loads anything.
            ResetCancel();
            host_.log.clear();
            host_.reports.clear();
            TCodecTable codecs = codecs_;
            if (logo) {
                // Here the source loads normally and the stop comes while the logo is read. The
                // logo file is simply one of the sources, because the loader does not look at it.
                codecs.SetLogoLoader(".BMP", LoadStoppedMidway);
                host_.options.logo = true;
                host_.options.logoFile = files[0];
            } else {
                codecs.SetSourceLoader(".BMP", LoadStoppedMidway);
                host_.options.logo = false;
            }
            TBatch batch(host_, codecs);
            const BatchResult r = jobs == 0 ? batch.ResizeImage(files) : batch.ResizeImageParallel(files, jobs);
            EXPECT_TRUE(r.endedEarly);
            EXPECT_EQ(r.failed, 0);
            EXPECT_EQ(r.written, 0);
            // The file whose load was stopped counts as not processed, together with the one after
            // it.
            EXPECT_EQ(r.notProcessed, 2);
            EXPECT_TRUE(host_.reports.empty());
            EXPECT_EQ(host_.Count("message: "), 0);
            EXPECT_EQ(host_.Count("question: "), 0);
            EXPECT_TRUE(OutFiles().empty());
        }
    }
}

// Turning a picture upright is stopped by a stop request as the other long
// steps are, and the request passes the step untouched.
TEST(TurnUprightStep, StopRequestPassesThrough) {
    const CancelGuard guard;
    FileJob job("a.jpg");
    job.SourceBitmap = Solid(300, 200, clWhite);
    // An orientation other than upright, so that the step has a turn to do and reaches a point
    // where it checks for the request.
    job.Metadata.orientation = 6;
    RequestCancel();
    // The exception must leave the step as it is. If the step caught it like any other error, the
    // job would be marked failed and the batch would go on to the next file.
    EXPECT_THROW(TurnUprightStep(job), ECancelled);
    EXPECT_FALSE(job.FileFailed);
    EXPECT_TRUE(job.Reason.empty());
}

// ---- The memory budget

namespace {

// A GIF whose logical screen is screenW x screenH and whose first frame is
// frameW x frameH, after a graphic control, a comment and an application
// extension and a few zero bytes; its image data is one empty sub-block.
std::vector<std::uint8_t> GifOfFrameOnScreen(unsigned screenW, unsigned screenH, unsigned frameW, unsigned frameH) {
    // GIF stores its sizes as two bytes, low byte first.
    auto u16 = [](std::vector<std::uint8_t>& b, unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    u16(b, screenW);
    u16(b, screenH);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});           // a global table of two colours
    b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});                  // graphic control
    // 0x2C is also the byte that opens an image block. Placed inside a comment, it catches an
    // estimate that searches for that byte instead of stepping over extensions by their lengths.
    b.insert(b.end(), {0x21, 0xFE, 3, 'a', 'b', 'c', 2, 0x2C, 'x', 0});  // a comment holding a 0x2C
    b.insert(b.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
    // Stray zero bytes between blocks, which have to be skipped before the image block is found.
    b.insert(b.end(), {0, 0});
    b.push_back(0x2C);
    u16(b, 0);
    u16(b, 0);
    u16(b, frameW);
    u16(b, frameH);
    // Frame flags 0, a code size of 2, the empty sub-block that ends the data, and the end mark of
    // the file.
    b.insert(b.end(), {0, 2, 0, 0x3B});
    return b;
}

}  // namespace

// The picture a GIF gives is its first frame at the frame's own size: a
// frame larger than the screen is counted at its size, a smaller one at the
// screen's, so the estimate is never below what the file takes.
TEST_F(BatchTest, GifEstimateCountsAFrameLargerThanItsScreen) {
    struct Case {
        unsigned screenW, screenH, frameW, frameH;
        // The larger of screen and frame in each direction: a 3000 x 1 screen with a 10 x 2000
        // frame must cost as much as 3000 x 2000 for both.
        unsigned sameAsW, sameAsH;  // the screen and frame of the same estimate
    };
    const Case cases[] = {
        {1, 1, 3000, 2000, 3000, 2000},
        {3000, 1, 10, 2000, 3000, 2000},
        {3000, 2000, 0, 0, 3000, 2000},  // a side of 0 is the screen's
        {3000, 2000, 5, 7, 3000, 2000},
    };
    JobOptions options = host_.options;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenW) + "x" + std::to_string(c.screenH) + " " + std::to_string(c.frameW) +
                     "x" + std::to_string(c.frameH));
        const auto path = src_ / "frame.gif", same = src_ / "same.gif";
        velmaro::test::WriteFileBytes(path, GifOfFrameOnScreen(c.screenW, c.screenH, c.frameW, c.frameH));
        velmaro::test::WriteFileBytes(same, GifOfFrameOnScreen(c.sameAsW, c.sameAsH, c.sameAsW, c.sameAsH));
        const std::uint64_t estimate = EstimateFilePeak(path.string(), options, false);
        // Compared with the estimate of a second file and not with a fixed number, so the test
        // stays valid when the formula for the cost changes.
        EXPECT_EQ(estimate, EstimateFilePeak(same.string(), options, false));
        // A lower bound of 4 bytes a pixel, 24 million bytes here. It rules out two estimates that
        // agree but are both far too small.
        EXPECT_GE(estimate, std::uint64_t{3000} * 2000 * 4);
    }
}

namespace {

// What the files of a parallel batch hold at each moment, as its test
// codecs see it: a file counts from the start of its load until it is
// reported (its output waits for its commit in between). The first file's
// load is held back until the third file starts, or for a moment at most.
struct HeldMemory {
    // Guards all the fields below, since loads start on worker threads and reports arrive through
    // the host.
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::uint64_t> cost;  // file name -> its estimate
    std::set<std::string> held;
    std::uint64_t peak = 0;
    bool thirdStarted = false;

    // Called at the start of a load. It adds the file to those held, sums their estimates and
    // keeps the highest sum seen.
    void Started(const std::string& name) {
        std::unique_lock lock(m);
        held.insert(name);
        std::uint64_t sum = 0;
        for (const auto& h : held) sum += cost[h];
        peak = std::max(peak, sum);
        if (name == "f2.bmp") thirdStarted = true;
        cv.notify_all();
        // The wait releases the lock, so other files can start and be reported meanwhile. It needs
        // a time limit: when the batch keeps its limit, the third file cannot start while the
        // first two are held, and an unlimited wait would hang the test.
        if (name == "f0.bmp") cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return thirdStarted; });
    }
    void Reported(const std::string& name) {
        std::lock_guard lock(m);
        held.erase(name);
    }
};
// The codec table takes a plain function here, which has nowhere to keep state, so the loader
// finds the record through this pointer. It is set for the length of one test.
HeldMemory* gHeld = nullptr;

void LoadRawHeld(const std::filesystem::path& path, TBitmap& bmp) {
    gHeld->Started(path.filename().string());
    LoadRaw(path, bmp);
}

struct HeldReportHost : ScriptHost {
    void Report(const FileReport& r) override {
        // The file is taken out of the held set before the report is passed on, as its output has
        // been dealt with by then.
        gHeld->Reported(BareName(r.source));
        ScriptHost::Report(r);
    }
};

}  // namespace

// Outputs finished ahead of their turn are held until the earlier files
// are written: they count against the limit, so the files started while
// they wait, and those held, never pass it together.
TEST_F(BatchTest, OutputsWaitingForTheirCommitCountAgainstTheLimit) {
    HeldMemory held;
    gHeld = &held;
    HeldReportHost host;
    host.options = host_.options;
    // Changes the fixture's own table, which is made anew for each test, so nothing has to be put
    // back.
    codecs_.SetSourceLoader(".BMP", LoadRawHeld);
    std::vector<std::string> files;
    for (int k = 0; k < 5; ++k) {
        const std::string name = "f" + std::to_string(k) + ".bmp";
        files.push_back(Source(name, 40, 30, RGBColor(static_cast<std::uint8_t>(k), 0, 0)));
        // The costs are filled in before the batch starts. All five pictures have the same size,
        // so the first one's estimate can stand for any of them.
        held.cost[name] = EstimateFilePeak(files.back(), host.options, false);
    }
    // While f0 is held in its load, f1 can finish and wait for its turn. If its output no longer
    // counted, the free worker would start f2 and three files would be held, 3 times the cost
    // against a limit of 2.5.
    const std::uint64_t limit = held.cost["f0.bmp"] * 5 / 2;  // two files at once, not three
    TBatch batch(host, codecs_);
    batch.SetMemoryLimit(limit);
    const BatchResult r = batch.ResizeImageParallel(files, 2);
    // Cleared before the record goes out of scope, so the pointer cannot outlive what it points
    // to.
    gHeld = nullptr;
    EXPECT_EQ(r.written, 5);
    EXPECT_LE(held.peak, limit);
    // Guards against passing for the wrong reason: a batch that ran one file at a time would keep
    // the limit as well.
    EXPECT_GT(held.peak, held.cost["f0.bmp"]);  // two at a time did run
}

// A recursive run's output sub-folders are swept of the temporary files a
// killed run left, each when the run first writes into it, unless the batch
// is told not to sweep.
TEST_F(BatchTest, TemporaryFilesAreSweptInOutputSubfolders) {
    // Two hours back, as in the test of the single folder, so the files count as left over.
    const timeval old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    for (const bool sweep : {false, true}) {
        SCOPED_TRACE(sweep);
        host_.log.clear();
        std::vector<std::filesystem::path> stale;
        // The stale files are made again in each round, since the previous one may have removed
        // them. "c" is not in the plan below and shows what happens to a folder the run does not
        // write into.
        for (const char* sub : {"a", "a/b", "c"}) {
            std::filesystem::create_directories(out_ / sub);
            stale.push_back(out_ / sub / ".vtk1ll3d");
            velmaro::test::WriteFileBytes(stale.back(), {1});
            ::utimes(stale.back().c_str(), old);
        }
        TBatch batch(host_, codecs_);
        // The first list gives the output sub-folder of each file in order: x and z go to "a", y
        // goes to "a/b".
        batch.SetPlan({{"a", "a/b", "a"}, {}, 0});
        batch.SetSweepTemporaryFiles(sweep);
        const BatchResult r = batch.ResizeImageParallel({Source("x.bmp"), Source("y.bmp"), Source("z.bmp")}, 2);
        EXPECT_EQ(r.written, 3);
        EXPECT_EQ(std::filesystem::exists(stale[0]), !sweep);
        EXPECT_EQ(std::filesystem::exists(stale[1]), !sweep);
        EXPECT_TRUE(std::filesystem::exists(stale[2]));  // not written into
        // One notice for each folder swept. "a" receives two files but is swept once, so the count
        // is 2 and not 3.
        EXPECT_EQ(host_.Count("notice: "), sweep ? 2 : 0);
    }
}
