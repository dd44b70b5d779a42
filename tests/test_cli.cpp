// velmaro-batch end to end: exit codes, messages, parallel runs equal to
// one-thread runs, the output folder and settings file checks. Runs the
// built program; cases that need the JPEG and BMP readers skip while this
// build lacks them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <QGuiApplication>

#include "codecs/png_reader.h"
#include "engine/settings_record.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/metafile.h"
#include "tests/support/test_support.h"
#include "tests/support/wmf_builder.h"

using velmaro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs velmaro-batch as a child process and judges it by its exit status, its standard error and
// the files it leaves. Program finds the binary relative to the running test, RunProgramAt builds
// the shell command and collects the result, and RunCli is the short form. The CliTest fixture
// gives each test its own temporary folder with an empty output folder inside. Tests that need
// sample pictures call NeedReader first and return if it skipped. The expected statuses are 2 for
// a refused command line or settings file, 1 when a source or the logo fails, and 0 otherwise.
fs::path Program() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "cli" / "velmaro-batch";
}

// Single quotes make the shell take the text literally, which the arguments with '*', newlines and
// raw bytes rely on. A quote inside closes the string, adds an escaped quote and opens it again:
// a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// The outcome of one run. Standard output is not kept, because the shell command sends it to
// /dev/null.
struct CliRun {
    int status = -1;
    std::string err;
};

// Runs `program` with the arguments, standard input from `input`; `prefix`
// comes before the command in the shell (a folder change, variables).
CliRun RunProgramAt(const fs::path& program, const std::vector<std::string>& args, const TempDir& dir,
                    const fs::path& input = "/dev/null", const std::string& prefix = "") {
    // The prefix goes in unquoted because it has to act as shell text, so callers quote the paths
    // inside it and end it with a space.
    std::string cmd = prefix + Quote(program.string());
    for (const auto& a : args) cmd += " " + Quote(a);
    // The name is fixed, so each run in the same folder replaces the previous run's messages; they
    // must be read before the next run.
    const fs::path errFile = dir / "stderr.txt";
    // Standard input is always redirected, so the program never sees a terminal here and a
    // question about overwriting cannot hang the test.
    cmd += " <" + Quote(input.string()) + " 2>" + Quote(errFile.string()) + " >/dev/null";
    CliRun r;
    r.status = velmaro::test::RunCommand(cmd);
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Runs the program with the arguments, standard input from `input`
// (default /dev/null).
CliRun RunCli(const std::vector<std::string>& args, const TempDir& dir, const fs::path& input = "/dev/null") {
    return RunProgramAt(Program(), args, dir, input);
}

// Maps each file name to its bytes, so that two output folders can be compared with a single ==.
// It looks at one level and reads every entry as a file, so the folder must hold no sub-folders.
std::map<std::string, std::vector<std::uint8_t>> Contents(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = velmaro::test::ReadFileBytes(e.path());
    return out;
}

// Googletest builds a new fixture for each test, so dir_ and out_ are fresh each time and no test
// sees another's files.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing binary shows up
        // as its path and not as a row of odd exit statuses.
        ASSERT_TRUE(fs::exists(Program())) << Program();
        out_ = dir_ / "out";
        // The program refuses an output folder that does not exist, so it has to be made
        // beforehand.
        fs::create_directories(out_);
    }
    // Skips the test when the build cannot yet decode this kind of file.
    // With `resize`, also skips while the build has no resampler.
    void NeedReader(const fs::path& sample, bool resize = false) {
        // Callers pass an empty path when the sample data is absent, which leads here.
        if (sample.empty()) VELMARO_SKIP_OR_FAIL("test data absent");
        // The trial run writes into its own folder, because several tests check exactly what out_
        // holds.
        TempDir probe;
        fs::create_directories(probe / "o");
        // The status is not looked at: only the message below means a lacking reader. Any other
        // failure is left for the real test to report.
        const CliRun r = RunCli({sample.string(), "--size", resize ? "px:10" : "none", "--format", "tif", "-o",
                                 (probe / "o").string()},
                                probe);
        // The skip returns from this helper only, not from the test that called it. Each caller
        // must therefore check IsSkipped() and return, or its body would run on.
        if (r.err.find("not available in this build") != std::string::npos)
            GTEST_SKIP() << "this build cannot read " << sample.filename();
    }
    TempDir dir_;
    fs::path out_;
};

}  // namespace

TEST_F(CliTest, UsageErrors) {
    // The message is a piece of the expected standard error, searched for anywhere in it, so it
    // may be just the start or the tail of a line.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string o = out_.string();
    // No test creates a.jpg, and a missing source alone gives status 1, so status 2 shows that the
    // command line was refused before the sources were tried. "0x100" is read as width 0 by height
    // 100, not as a hexadecimal number. Two files numbered from 2147483647 would need 2147483648
    // for the second, which is past the limit.
    const Case cases[] = {
        {{"a.jpg"}, "no output folder given (-o DIR)"},
        {{"-o", o}, "no source files given"},
        {{"a.jpg", "-o", o, "--format", "webp"}, "--format: 'webp' is not one of bmp, jpg, gif, tga, tif, png"},
        {{"a.jpg", "-o", o, "--quality", "9"}, "--quality: '9' is not a whole number from 10 to 100"},
        {{"a.jpg", "-o", o, "--quality", "abc"}, "--quality: 'abc'"},
        {{"a.jpg", "-o", o, "--filter", "cubic"}, "--filter: 'cubic' is not one of"},
        {{"a.jpg", "-o", o, "--format", "WebP"}, "--format: 'WebP' is not one of"},  // as typed
        {{"a.jpg", "-o", o, "--size", "Big"}, "--size: 'Big' is not none"},
        {{"a.jpg", "-o", o, "--size", "px:10000"}, "--size px: '10000' is not a whole number from 1 to 9999"},
        {{"a.jpg", "-o", o, "--size", "px:0"}, "--size px: '0'"},
        {{"a.jpg", "-o", o, "--size", "percent:1000"}, "--size percent: '1000' is not a whole number from 1 to 999"},
        {{"a.jpg", "-o", o, "--size", "0x100"}, "--size width: '0'"},
        {{"a.jpg", "-o", o, "--size", "big"}, "--size: 'big' is not none, px:N"},
        {{"a.jpg", "-o", o, "--name", "word:a/b"}, "--name word: 'a/b' contains \"/\""},
        {{"a.jpg", "-o", o, "--name", "number-from:1.5"}, "--name number-from: '1.5' is not a whole number"},
        {{"a.jpg", "b.jpg", "-o", o, "--name", "number-from:2147483647"},
         "--name number-from: numbering 2 files from 2147483647 runs past 2147483647"},
        {{"a.jpg", "-o", o, "--overwrite", "maybe"}, "--overwrite: 'maybe' is not one of ask, always, never"},
        {{"a.jpg", "-o", o, "--logo", (dir_ / "nologo.bmp").string()}, "--logo: no such file"},
        {{"a.jpg", "-o", o, "--logo", o}, "' is not a file"},
        {{"a.jpg", "-o", o, "-j", "0"}, "-j: '0' is not a whole number from 1 to 1024"},
        {{"a.jpg", "-o", o, "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"a.jpg", "-o"}, "-o needs a value"},
        {{"a.jpg", "-o", o, "--files-from", (dir_ / "nolist").string()}, "--files-from: cannot read"},
        {{"a.jpg", "-o", (dir_ / "missing").string()}, "output folder '"},
        {{"a.jpg", "-o", (dir_ / "stderr.txt").string()}, "not a folder"},
        // The name texts take what the window program's fields take.
        {{"a.jpg", "-o", o, "--name", "word:a b"}, "--name word: 'a b' may hold only letters, digits, '-', '.' and '_'"},
        {{"a.jpg", "-o", o, "--name", "prefix:a*b"}, "--name prefix: 'a*b' may hold only letters"},
        {{"a.jpg", "-o", o, "--name", "word:x:y"}, "--name word: 'x:y' may hold only letters"},
        {{"a.jpg", "-o", o, "--name", "word:a\nb"}, "may hold only letters"},
        {{"a.jpg", "-o", o, "--name", "word:\xff"}, "may hold only letters"},    // no UTF-8
        {{"a.jpg", "-o", o, "--name", "word:\xc0\xaf"}, "may hold only letters"},  // overlong '/'
        {{"a.jpg", "-o", o, "--name", "word:"}, "--name word: the text is empty"},
        // A switch never takes a value.
        {{"a.jpg", "-o", o, "--progress=no"}, "--progress takes no value ('--progress=no')"},
        {{"a.jpg", "-o", o, "-qx"}, "-q takes no value ('-qx')"},
        {{"a.jpg", "-o", o, "--help=1"}, "--help takes no value"},
        {{"a.jpg", "-o", o, "--files-from", "-", "--files-from", "-"}, "--files-from: standard input is given twice"},
        // A folder as the list is no empty list.
        {{"a.jpg", "-o", o, "--files-from", dir_.path().string()}, ": Is a directory"},
    };
    // Gives the "not a folder" case a plain file to point at; it is also the file that catches
    // each run's messages.
    velmaro::test::WriteFileBytes(dir_ / "stderr.txt", {});
    velmaro::test::WriteFileBytes(dir_ / "logo.jpg", {1, 2, 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const CliRun r = RunCli(c.args, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // This logo does exist, so the refusal concerns its kind and not a missing file, which the
    // table already covers.
    const CliRun r = RunCli({"a.jpg", "-o", o, "--logo", (dir_ / "logo.jpg").string()}, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a BMP, PNG, PCX, PSD, PDD or PSP file"), std::string::npos);
    // Checked once after all the runs: not one of the refused command lines may have left a file.
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(CliTest, UnwritableOutputFolder) {
    fs::path folder = "/proc";
    // Permission bits do not stop root, so a locked folder would still be writable for it. Under
    // /proc even root cannot create files.
    if (::geteuid() != 0) {
        folder = dir_ / "locked";
        fs::create_directories(folder);
        // Without the write bit the folder can be listed and entered, but nothing can be created
        // in it.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const CliRun r = RunCli({"a.jpg", "-o", folder.string()}, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
}

TEST_F(CliTest, DamagedSettingsFile) {
    const fs::path settings = dir_ / "Setting.dat";
    velmaro::JobOptions o;
    struct Case {
        const char* what;
        // Edits a freshly encoded record in place; the 148 bytes are the whole settings file.
        std::function<void(std::array<std::uint8_t, 148>&)> damage;
        std::vector<std::string> extra;
        const char* message;
    };
    // Each case spoils a record that is otherwise complete. The last one stores a text as a length
    // byte, 3 at index 94, followed by the characters 1, '.' and 5, and the message must quote
    // that text back.
    const Case cases[] = {
        {"no format", [](auto& r) { r[128] = 0; }, {}, "chooses no output format; give --format"},
        {"no naming rule", [](auto& r) { r[72] = 0; }, {}, "chooses no naming rule; give --name"},
        {"no size rule", [](auto& r) { r[1] = 0; }, {}, "chooses no size rule; give --size"},
        {"no quality item", [](auto& r) { r[140] = 40; }, {}, "chooses no JPEG quality; give --quality"},
        {"numbering start no integer", [](auto& r) { r[75] = 1; r[72] = 0; r[94] = 3; r[95] = '1'; r[96] = '.'; r[97] = '5'; },
         {}, "'1.5' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Encoded anew for each case so that the damage of one does not carry over into the next.
        auto rec = velmaro::EncodeSettingsRecord(o);
        c.damage(rec);
        velmaro::test::WriteFileBytes(settings, std::vector<std::uint8_t>(rec.begin(), rec.end()));
        // The path is joined on with '=' because a bare --settings takes no value: the argument
        // after it would count as a source.
        std::vector<std::string> args = {"--settings=" + settings.string(), "a.jpg", "-o", out_.string()};
        const CliRun r = RunCli(args, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The explicit flag mends the missing choice.
    auto rec = velmaro::EncodeSettingsRecord(o);
    // The same damage as the "no format" case, this time with --format on the command line.
    rec[128] = 0;
    velmaro::test::WriteFileBytes(settings, std::vector<std::uint8_t>(rec.begin(), rec.end()));
    CliRun r = RunCli({"--settings=" + settings.string(), "--format", "png", "x.jpe", "-o", out_.string()}, dir_);
    // Status 1 instead of 2 shows that the settings were accepted and that only the source failed,
    // as no reader handles .jpe.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("x.jpe: no reader for this file type"), std::string::npos) << r.err;
    // A short file.
    velmaro::test::WriteFileBytes(settings, std::vector<std::uint8_t>(100, 0));
    // The file has 100 bytes where a record needs 148, so reading it must fail before any choice
    // in it is looked at.
    r = RunCli({"--settings=" + settings.string(), "a.jpg", "-o", out_.string()}, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Read beyond end of file"), std::string::npos) << r.err;
    // The default file, from the configuration folder.
    r = RunCli({"--settings", "a.jpg", "-o", out_.string()}, dir_);
    // The result depends on the account running the test. Settings that cannot be used give 2;
    // usable ones let the run reach the absent a.jpg, which gives 1.
    EXPECT_TRUE(r.status == 2 || r.status == 1) << r.err;
}

TEST_F(CliTest, FailuresReportedAndTheRestGoOn) {
    velmaro::test::WriteFileBytes(dir_ / "list.txt", {});
    {
        // The inner block closes the stream, so the list is flushed to disk before the program
        // reads it.
        std::ofstream list(dir_ / "list.txt");
        // The empty line between the names must not count as a file: the summary below expects
        // three failures, not four.
        list << (dir_ / "c.pcx").string() << "\n\n" << (dir_ / "d:e.jpe").string() << "\n";
    }
    // With three workers the files may finish in any order, which gives the order checks below
    // their meaning.
    const CliRun r = RunCli({(dir_ / "missing.jpg").string(), "--files-from", (dir_ / "list.txt").string(),
                          "--format", "png", "-o", out_.string(), "-j", "3"},
                         dir_);
    EXPECT_EQ(r.status, 1);
    // Each search includes the full path and the colon after it, so it finds that file's own
    // message and not a mention elsewhere.
    const auto missing = r.err.find((dir_ / "missing.jpg").string() + ": ");
    const auto pcx = r.err.find((dir_ / "c.pcx").string() + ": ");  // a missing file
    const auto colon = r.err.find((dir_ / "d:e.jpe").string() + ": no reader for this file type");
    EXPECT_NE(missing, std::string::npos) << r.err;
    EXPECT_NE(pcx, std::string::npos) << r.err;
    EXPECT_NE(colon, std::string::npos) << r.err;
    EXPECT_LT(missing, pcx);  // reported in list order
    EXPECT_LT(pcx, colon);
    EXPECT_NE(r.err.find("0 written, 0 skipped, 3 failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" files"), std::string::npos);  // no bar when stderr is no terminal
    EXPECT_TRUE(fs::is_empty(out_));
    // --progress forces the bar although standard error is a file. The source does not exist, so
    // 1/1 also shows that a failed file counts as done.
    const CliRun forced = RunCli({(dir_ / "a.jpe").string(), "--progress", "-o", out_.string()}, dir_);
    EXPECT_NE(forced.err.find("] 1/1 files"), std::string::npos) << forced.err;
}

TEST_F(CliTest, RealFilesParallelEqualsOneThread) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    const fs::path bmps = velmaro::test::TestData("bmpsuite/g");
    if (jpegs.empty() || bmps.empty()) VELMARO_SKIP_OR_FAIL("test data absent");
    // The resampler is needed too, since three of the four cases below change the size.
    NeedReader(jpegs / "hopper.jpg", true);
    if (IsSkipped()) return;
    NeedReader(bmps / "rgb24.bmp");
    if (IsSkipped()) return;
    // hopper.jpg stands at both ends of the list, so under most naming rules two workers can aim
    // at the same output file.
    std::vector<std::string> files = {(jpegs / "hopper.jpg").string(), (jpegs / "flower.jpg").string(),
                                      (bmps / "rgb24.bmp").string(),   (bmps / "pal8.bmp").string(),
                                      (bmps / "pal1.bmp").string(),    (jpegs / "hopper.jpg").string()};
    struct Case {
        std::vector<std::string> flags;
    };
    // Each case uses another output format and naming rule. number-from:7 gives the repeated
    // source a name of its own, while "keep" with "always" lets it replace the first copy.
    const Case cases[] = {
        {{"--format", "jpg", "--quality", "90", "--size", "px:64"}},
        {{"--format", "png", "--size", "percent:50", "--name", "number-from:7"}},
        {{"--format", "tif", "--size", "none", "--name", "keep", "--overwrite", "always"}},
        {{"--format", "bmp", "--size", "40x30", "--filter", "mitchell", "--name", "prefix:p"}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<std::uint8_t>> results[2];
        // The first pass uses one worker and the second four; everything else on the command line
        // is the same.
        for (int k = 0; k < 2; ++k) {
            // The folder is emptied before each pass. Otherwise "ask" would keep the files of the
            // first pass, and the comparison would hold even if the second wrote nothing.
            fs::remove_all(out_);
            fs::create_directories(out_);
            std::vector<std::string> args = files;
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            args.insert(args.end(), {"-o", out_.string(), "-j", k == 0 ? "1" : "4"});
            const CliRun r = RunCli(args, dir_);
            // hopper.jpg twice: the second aims at the first's output and,
            // standard input being no terminal, "ask" keeps it.
            EXPECT_TRUE(r.status == 0) << r.err;
            results[k] = Contents(out_);
        }
        // Compares names and bytes together, so a missing file, an extra one or a single different
        // byte fails.
        EXPECT_EQ(results[0], results[1]);
        // Six sources include one duplicate, so there are five distinct names, or six when the
        // files are numbered. It also rules out two equal but empty folders.
        EXPECT_GE(results[0].size(), 5u);
    }
}

TEST_F(CliTest, AskWithoutTerminalActsAsNever) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    NeedReader(jpegs.empty() ? fs::path() : jpegs / "hopper.jpg");
    if (IsSkipped()) return;
    const std::string src = (jpegs / "hopper.jpg").string();
    // Occupies the name the program gives this source by default. The three bytes can be told from
    // any JPEG, so the checks can see whether the file was replaced.
    velmaro::test::WriteFileBytes(out_ / "hopper_thumb.jpg", {'o', 'l', 'd'});
    // The source is named twice so that the run meets two conflicts; with one, the check that the
    // note appears once would prove nothing.
    CliRun r = RunCli({src, src, "--size", "none", "-o", out_.string()}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(velmaro::test::ReadFileBytes(out_ / "hopper_thumb.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    const std::string note = "standard input is not a terminal";
    EXPECT_NE(r.err.find(note), std::string::npos);
    EXPECT_EQ(r.err.find(note), r.err.rfind(note));  // said once
    EXPECT_NE(r.err.find("0 written, 2 skipped, 0 failed"), std::string::npos) << r.err;
    r = RunCli({src, "--size", "none", "-o", out_.string(), "--overwrite", "always", "--quiet"}, dir_);
    EXPECT_EQ(r.status, 0);
    // --quiet leaves out the summary line as well, so a run without failures prints nothing at
    // all.
    EXPECT_TRUE(r.err.empty()) << r.err;
    // More than the three old bytes means that "always" replaced the file.
    EXPECT_GT(fs::file_size(out_ / "hopper_thumb.jpg"), 3u);
}

TEST_F(CliTest, LogoFailureEndsTheBatch) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    NeedReader(jpegs.empty() ? fs::path() : jpegs / "hopper.jpg");
    if (IsSkipped()) return;
    // A logo that exists but cannot be decoded.
    velmaro::test::WriteFileBytes(dir_ / "logo.bmp", {'B', 'M', 0, 0});
    std::vector<std::string> args;
    // Twenty sources for two workers leave some still waiting when the logo fails, and those must
    // be reported as not processed.
    for (int i = 0; i < 20; ++i) args.push_back((jpegs / "hopper.jpg").string());
    // Numbered names keep the copies of one source apart, so none is skipped because its output
    // already exists.
    args.insert(args.end(), {"--logo", (dir_ / "logo.bmp").string(), "--name", "number", "-o", out_.string(), "-j", "2"});
    const CliRun r = RunCli(args, dir_);
    // The logo file exists and its kind is accepted, so the command line passes and the failure
    // comes during the batch: 1, not 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load the logo logo.bmp"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not processed"), std::string::npos) << r.err;
    // Not even a worker already busy may write a picture without the logo.
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(CliTest, MetafileSourceStartsQtQuietly) {
    const fs::path wmf = velmaro::test::TestData("pillow/wmf/drawing.wmf");
    NeedReader(wmf);
    if (IsSkipped()) return;
    const CliRun r = RunCli({wmf.string(), "--format", "tif", "--size", "none", "-o", out_.string()}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole text is compared, so a single warning from Qt on standard error would fail the
    // test.
    EXPECT_EQ(r.err, "velmaro-batch: 1 written, 0 skipped, 0 failed\n");
    EXPECT_TRUE(fs::exists(out_ / "drawing_thumb.tif"));
    // A Qt platform named by the environment that cannot start here (xcb
    // without a display) must not abort the batch, nor a source named like
    // a Qt option.
    fs::copy_file(wmf, dir_ / "xcb.wmf");
    const char* display = std::getenv("DISPLAY");
    // Copied before unsetenv, because the pointer from getenv may not stay valid once the
    // environment changes.
    const std::string savedDisplay = display ? display : "";
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The child inherits the changed environment. After "--" everything is a source name, so
    // "-platform" and "xcb" must reach the batch as files and not be taken by Qt as its options.
    const CliRun x = RunCli({"--format", "tif", "--size", "none", "-o", out_.string(), "--", (dir_ / "xcb.wmf").string(),
                             "-platform", "xcb"},
                            dir_);
    ::unsetenv("QT_QPA_PLATFORM");
    // Put back because the tests in this process share one environment.
    if (display) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    EXPECT_EQ(x.status, 1) << x.err;  // "-platform" and "xcb" are no pictures
    EXPECT_TRUE(fs::exists(out_ / "xcb_thumb.tif")) << x.err;
    EXPECT_NE(x.err.find("1 written, 0 skipped, 2 failed"), std::string::npos) << x.err;
}

// The program links no Qt: a run without a metafile never loads it (the
// metafile player is a module opened only for metafiles).
TEST_F(CliTest, TheProgramLinksNoQt) {
    VELMARO_REQUIRE_TOOL("readelf");
    const fs::path dynamic = dir_ / "dynamic.txt";
    // Lists only the libraries the program names directly. Those opened while it runs do not show
    // here, which is why the loader's log is examined below.
    ASSERT_EQ(velmaro::test::RunCommand("readelf -d " + Quote(Program().string()) + " >" + Quote(dynamic.string())), 0);
    std::ifstream in(dynamic);
    const std::string section(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(section.find("(NEEDED)"), std::string::npos) << section;  // readelf read the dynamic section
    EXPECT_EQ(section.find("libQt"), std::string::npos) << section;

    // What the dynamic loader opens in a run without a metafile, and in one with.
    const fs::path bmps = velmaro::test::TestData("bmpsuite/g");
    NeedReader(bmps.empty() ? fs::path() : bmps / "rgb24.bmp");
    if (IsSkipped()) return;
    // Built here and not taken from the sample data, so the metafile half needs no file of its
    // own.
    velmaro::test::WriteFileBytes(dir_ / "a.wmf", velmaro::test::Wmf::Canvas(8, 8).Rectangle(1, 1, 6, 6).Build());
    // Converts one source with the dynamic loader's tracing on and returns the log as one text.
    // Each source gets its own log folder, named after its stem, so the two logs cannot mix.
    const auto loaded = [&](const std::string& source) {
        const fs::path log = dir_ / ("ld-" + fs::path(source).stem().string());
        fs::create_directories(log);
        // The variables stand in front of the command, so they apply to that command alone and not
        // to this test process.
        const CliRun r = RunProgramAt(Program(), {source, "--size", "none", "--overwrite", "always", "-o", out_.string()},
                                      dir_, "/dev/null",
                                      "LD_DEBUG=files LD_DEBUG_OUTPUT=" + Quote((log / "ld").string()) + " ");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string all;
        // The loader adds the process id to the given name, so the log's file name is not known
        // beforehand and the folder is read whole.
        for (const auto& e : fs::directory_iterator(log)) {
            std::ifstream f(e.path());
            all.append(std::istreambuf_iterator<char>(f), {});
        }
        return all;
    };
    const std::string plain = loaded((bmps / "rgb24.bmp").string());
    // Finding a library that must be there comes first: with an empty log the two absence checks
    // below would pass without proving anything.
    EXPECT_NE(plain.find("libjpeg"), std::string::npos) << "LD_DEBUG gave no list of the libraries opened";
    EXPECT_EQ(plain.find("libQt6"), std::string::npos);
    EXPECT_EQ(plain.find("metafile-player"), std::string::npos);
    // The opposite case shows that the searched names do appear in the log once the module is
    // loaded.
    const std::string metafile = loaded((dir_ / "a.wmf").string());
    EXPECT_NE(metafile.find("metafile-player"), std::string::npos);
    EXPECT_NE(metafile.find("libQt6Gui"), std::string::npos);
}

namespace {

// Black text on white, 160 x 40 pixels.
std::vector<std::uint8_t> TextMetafile() {
    // The font is the first object in the metafile, so index 0 selects it.
    return velmaro::test::Wmf::Canvas(160, 40).Font(24, "Liberation Sans").Select(0).TransparentText().TextOut(8, 6, "Velmaro").Build();
}

// The picture of the window program's way: the player linked in, its
// application object made here.
velmaro::TBitmap PlayedHere(const fs::path& wmf) {
    // QGuiApplication keeps references to argc and argv, so they have to live as long as the
    // application object. All are static because a process may have only one such object and this
    // function may be called again.
    static int argc = 1;
    static char name[] = "test_cli";
    static char* argv[] = {name, nullptr};
    // Must be set before the application object is made, since that is when Qt picks its platform.
    // "offscreen" needs no display; a value already set is left alone.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(argc, argv);
    velmaro::TMetafile m;
    m.LoadFromFile(wmf);
    velmaro::TBitmap b;
    m.Play(b);
    return b;
}

// Counts pixels whose red part is below 128. The text is black on white, so one colour channel is
// enough.
int DarkPixels(const velmaro::TBitmap& b) {
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) n += velmaro::GetRValue(b.Pixel(x, y)) < 128;
    return n;
}

}  // namespace

// A metafile named on the command line, or found in a folder (with -r or
// without), is drawn with its text, as the window program draws it.
TEST_F(CliTest, MetafileTextIsDrawnWhereverTheMetafileComesFrom) {
    fs::create_directories(dir_ / "src" / "sub");
    velmaro::test::WriteFileBytes(dir_ / "words.wmf", TextMetafile());
    // The same picture under another name, so one expected bitmap serves all the cases.
    velmaro::test::WriteFileBytes(dir_ / "src" / "sub" / "inner.wmf", TextMetafile());
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        fs::path output;
    };
    // With -r the output repeats the folders below the named one: src/sub/inner.wmf goes to
    // sub/inner_thumb.bmp. A folder named directly puts its files straight into the output folder.
    const Case cases[] = {
        {"on the command line", {(dir_ / "words.wmf").string()}, out_ / "words_thumb.bmp"},
        {"in a folder", {(dir_ / "src" / "sub").string()}, out_ / "inner_thumb.bmp"},
        {"in a sub-folder, with -r", {"-r", (dir_ / "src").string()}, out_ / "sub" / "inner_thumb.bmp"},
    };
    const velmaro::TBitmap expected = PlayedHere(dir_ / "words.wmf");
    // Without this check, two pictures that both lack the text would compare as equal.
    EXPECT_GT(DarkPixels(expected), 100) << "the text was not drawn";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.sources;
        args.insert(args.end(), {"--format", "bmp", "--size", "none", "-o", out_.string()});
        const CliRun r = RunCli(args, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "velmaro-batch: 1 written, 0 skipped, 0 failed\n");  // no warning of text left out
        ASSERT_TRUE(fs::exists(c.output)) << r.err;
        velmaro::TBitmap written;
        written.LoadFromFile(c.output);
        // Fatal, because the loops below use the expected size to index the written picture and
        // could run outside a smaller one.
        ASSERT_EQ(written.Width(), expected.Width());
        ASSERT_EQ(written.Height(), expected.Height());
        // Differences are counted first and checked once, so a wrong picture gives one failure and
        // not thousands.
        int differ = 0;
        for (int y = 0; y < expected.Height(); ++y)
            for (int x = 0; x < expected.Width(); ++x) differ += written.Pixel(x, y) != expected.Pixel(x, y);
        EXPECT_EQ(differ, 0);
    }
}

// A program whose metafile player module is not where it looks (beside its
// own file only: never the current folder or the library path) fails each
// metafile, saying what is missing, and does the rest; the module put where
// the message says makes it whole again.
TEST_F(CliTest, WithoutItsPlayerModuleOnlyTheMetafilesFail) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    NeedReader(jpegs.empty() ? fs::path() : jpegs / "hopper.jpg");
    if (IsSkipped()) return;
    fs::path module;
    // The module's folder inside the build tree is not fixed here, so the tree under lib is
    // searched for it by name.
    for (const auto& e : fs::recursive_directory_iterator(Program().parent_path().parent_path() / "lib"))
        if (e.path().filename() == "metafile-player.so") module = e.path();
    ASSERT_FALSE(module.empty()) << "no metafile player module in the build tree";

    // Resolves symbolic links, so that the path the program reports can be compared with this one
    // as text.
    const fs::path top = fs::canonical(dir_.path());
    // The program is copied out of the build tree, away from the place where its module lies.
    const fs::path program = top / "bin" / "velmaro-batch";
    fs::create_directories(program.parent_path());
    fs::copy_file(Program(), program);
    fs::create_directories(top / "work");
    // A working module as a decoy: this folder becomes both the current folder and the library
    // path below. A program that searched either would draw the metafile, and the first run would
    // not fail.
    fs::copy_file(module, top / "work" / "metafile-player.so");
    velmaro::test::WriteFileBytes(top / "words.wmf", TextMetafile());
    // "always" lets the JPEG be written again in each of the three runs, so the summaries do not
    // depend on what an earlier run left.
    const std::vector<std::string> args = {(top / "words.wmf").string(), (jpegs / "hopper.jpg").string(), "--size",
                                           "none", "--format", "bmp", "--overwrite", "always", "-o", out_.string()};
    // The folder change also applies to the program's arguments and to the redirections after it,
    // so the command works only with absolute paths.
    const std::string elsewhere = "cd " + Quote((top / "work").string()) + " && LD_LIBRARY_PATH=" + Quote((top / "work").string()) + " ";

    const CliRun missing = RunProgramAt(program, args, dir_, "/dev/null", elsewhere);
    EXPECT_EQ(missing.status, 1);
    const std::string said = (top / "words.wmf").string() + ": Cannot draw the metafile: the metafile player module ";
    const auto at = missing.err.find(said);
    ASSERT_NE(at, std::string::npos) << missing.err;
    // The search starts at this file's message, so the path is cut out between the known words
    // before it and after it.
    const auto end = missing.err.find(" is missing.\n", at);
    ASSERT_NE(end, std::string::npos) << missing.err;
    const fs::path lookedFor = missing.err.substr(at + said.size(), end - at - said.size());
    // rfind with position 0 tests only the start of the text, so 0 means that the path lies under
    // the copied program's tree.
    EXPECT_EQ(lookedFor.string().rfind(top.string() + "/", 0), 0u) << "looked for beside the program: " << lookedFor;
    EXPECT_EQ(lookedFor.filename(), "metafile-player.so");
    EXPECT_NE(missing.err.find("1 written, 0 skipped, 1 failed"), std::string::npos) << missing.err;
    EXPECT_TRUE(fs::exists(out_ / "hopper_thumb.bmp"));
    EXPECT_FALSE(fs::exists(out_ / "words_thumb.bmp"));

    // Something that is no module there: its loader's reason is given.
    fs::create_directories(lookedFor.parent_path());
    velmaro::test::WriteFileBytes(lookedFor, {'n', 'o'});
    // The file is present now, so the message has to change from missing to not loadable, with the
    // loader's reason after the colon.
    const CliRun broken = RunProgramAt(program, args, dir_, "/dev/null", elsewhere);
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("Cannot draw the metafile: the metafile player module " + lookedFor.string() + " cannot be loaded: "),
              std::string::npos)
        << broken.err;

    // The two-byte file is still in place, and copy_file would throw on it without this option.
    fs::copy_file(module, lookedFor, fs::copy_options::overwrite_existing);
    const CliRun whole = RunProgramAt(program, args, dir_, "/dev/null", elsewhere);
    EXPECT_EQ(whole.status, 0) << whole.err;
    // Same program and arguments as before; with the right module in place both sources succeed.
    EXPECT_NE(whole.err.find("2 written, 0 skipped, 0 failed"), std::string::npos) << whole.err;
    EXPECT_TRUE(fs::exists(out_ / "words_thumb.bmp"));
}

TEST_F(CliTest, NoResizeKeepsTheDepthOfABmp) {
    const fs::path bmps = velmaro::test::TestData("bmpsuite/g");
    NeedReader(bmps.empty() ? fs::path() : bmps / "pal1.bmp");
    if (IsSkipped()) return;
    struct Case {
        const char* name;
        int bits;
    };
    for (const Case& c : {Case{"pal1.bmp", 1}, Case{"pal4.bmp", 4}, Case{"pal8.bmp", 8}, Case{"rgb24.bmp", 24}}) {
        SCOPED_TRACE(c.name);
        // Samples absent from the data set are passed over; pal1.bmp has already been tried by
        // NeedReader.
        if (!fs::exists(bmps / c.name)) continue;
        // "keep" leaves the name unchanged, so the output has the sample's own name in the other
        // folder.
        const CliRun r = RunCli({(bmps / c.name).string(), "--format", "bmp", "--size", "none", "--name", "keep",
                                 "--overwrite", "always", "-o", out_.string()},
                                dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto bytes = velmaro::test::ReadFileBytes(out_ / c.name);
        ASSERT_GT(bytes.size(), 30u);
        // A little-endian 16-bit field at offset 28: 14 bytes of file header, then 14 bytes into
        // the info header.
        EXPECT_EQ(bytes[28] | (bytes[29] << 8), c.bits);  // biBitCount
    }
}

TEST_F(CliTest, LogoStampedOnAnIndexedSource) {
    using namespace velmaro;
    TBitmap src;
    src.SetPixelFormat(TPixelFormat::pf8bit);
    src.SetPalette(DefaultPalette(8));
    src.SetSize(40, 20);
    src.FillRect({0, 0, 40, 20}, RGBColor(0, 0, 255));
    TBitmap logo;
    logo.SetSize(10, 4);
    // White fills the logo up to its corners, so white becomes the transparent colour and only the
    // one pixel set below should show.
    logo.FillRect({0, 0, 10, 4}, clWhite);
    logo.SetPixel(3, 1, RGBColor(200, 10, 10));  // not in the 8-bit palette
    // If the two pictures cannot be saved, the program has had nothing to work on, so the test is
    // skipped and not failed.
    try {
        src.SaveToFile(dir_ / "src.bmp");
        logo.SaveToFile(dir_ / "logo.bmp");
    } catch (const EInvalidGraphic& e) {
        GTEST_SKIP() << e.what();
    }
    const CliRun r = RunCli({(dir_ / "src.bmp").string(), "--format", "bmp", "--size", "none", "--logo",
                             (dir_ / "logo.bmp").string(), "--logo-corner", "bottom-right", "-o", out_.string()},
                            dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    TBitmap back;
    back.LoadFromFile(out_ / "src_thumb.bmp");
    // The source has 8 bits, but the logo's red is not in its palette, so the result must be
    // 24-bit to hold it exactly.
    EXPECT_EQ(back.BitsPerPixel(), 24);
    // L = 10: the logo's top-left corner at (30, 10).
    EXPECT_EQ(back.Pixel(33, 11), RGBColor(200, 10, 10));
    EXPECT_EQ(back.Pixel(30, 10), RGBColor(0, 0, 255));  // white is the key
    // The logo is only 4 rows high and ends at row 13, so this corner keeps the source's blue.
    EXPECT_EQ(back.Pixel(39, 19), RGBColor(0, 0, 255));
}

TEST_F(CliTest, FilesFromStandardInput) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    NeedReader(jpegs.empty() ? fs::path() : jpegs / "hopper.jpg");
    if (IsSkipped()) return;
    // A name with a space, UTF-8 and ':'; a byte-order mark, CRLF ends;
    // blank lines, also of spaces and tabs only, name no file and take no
    // number.
    fs::copy_file(jpegs / "hopper.jpg", dir_ / "sp ace:ünï.jpg");
    // Six lines, of which three name files: the first, the fifth (missing) and the last, which has
    // no line end. The three between hold nothing, a space-tab-space, and nothing again.
    const std::string list = "\xEF\xBB\xBF" + (dir_ / "sp ace:ünï.jpg").string() + "\r\n\r\n \t \r\n\n" +
                             (dir_ / "missing.jpg").string() + "\r\n" + (jpegs / "hopper.jpg").string();
    const fs::path listFile = dir_ / "list.txt";
    velmaro::test::WriteFileBytes(listFile, std::vector<std::uint8_t>(list.begin(), list.end()));
    // The list arrives as standard input, and the word added to each name is itself UTF-8.
    CliRun r = RunCli({"--files-from", "-", "--name", "word:ünï-1", "-o", out_.string()}, dir_, listFile);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("2 written, 0 skipped, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out_ / "sp ace:ünï_ünï-1.jpg"));
    EXPECT_TRUE(fs::exists(out_ / "hopper_ünï-1.jpg"));
    r = RunCli({"--files-from", "-", "--name", "number", "-o", out_.string()}, dir_, listFile);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(out_ / "1.jpg"));
    EXPECT_TRUE(fs::exists(out_ / "3.jpg"));  // the missing file used up 2
    EXPECT_FALSE(fs::exists(out_ / "2.jpg"));
    // The list took standard input: "ask" cannot ask there and says why.
    r = RunCli({"--files-from", "-", "--name", "number", "-o", out_.string()}, dir_, listFile);
    EXPECT_NE(r.err.find("standard input held the file list: existing files are kept (as --overwrite never)"),
              std::string::npos) << r.err;
    // The same list once more: 1.jpg and 3.jpg are there already and are kept, while the missing
    // file fails again.
    EXPECT_NE(r.err.find("0 written, 2 skipped, 1 failed"), std::string::npos) << r.err;
    // A NUL byte would cut the path short: refused with its line.
    const std::string nul = std::string("a.jpg\n") + std::string("b\0c.jpg\n", 8);
    velmaro::test::WriteFileBytes(listFile, std::vector<std::uint8_t>(nul.begin(), nul.end()));
    r = RunCli({"--files-from", "-", "-o", out_.string()}, dir_, listFile);
    // Status 2: one bad line refuses the whole list, including the good name before it.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--files-from: standard input line 2 holds a NUL byte"), std::string::npos) << r.err;
}

// Standard input a terminal (through script(1)), standard error a file: the
// question still reaches the terminal, and the answers take effect.
TEST_F(CliTest, AskOnTerminalWithStandardErrorRedirected) {
    const fs::path jpegs = velmaro::test::TestData("pillow/jpeg");
    NeedReader(jpegs.empty() ? fs::path() : jpegs / "hopper.jpg");
    if (IsSkipped()) return;
    // A trial run of script(1) shows whether a pseudo-terminal can be opened here, which a sandbox
    // may not allow.
    if (velmaro::test::RunCommand("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) or no terminal devices";
    const std::string hopper = (jpegs / "hopper.jpg").string(), flower = (jpegs / "flower.jpg").string();
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    velmaro::test::WriteFileBytes(out_ / "hopper_thumb.jpg", old);
    velmaro::test::WriteFileBytes(out_ / "flower_thumb.jpg", old);
    // One answer per question, in list order. With two workers the replies match the files only if
    // hopper is asked about before flower.
    velmaro::test::WriteFileBytes(dir_ / "answers", {'y', '\n', 'n', '\n'});
    // Quoted once here for the shell that script starts and again below for the outer shell. The
    // 2> belongs inside, so that only the program's own messages go to the file while its standard
    // input and output stay on the terminal.
    const std::string inner = Quote(Program().string()) + " " + Quote(hopper) + " " + Quote(flower) + " -j 2 -o " +
                              Quote(out_.string()) + " 2>" + Quote((dir_ / "err.txt").string());
    // The option -e makes script return the program's status, and its output, saved in tty.txt, is
    // what the terminal showed.
    const std::string cmd = "script -qec " + Quote(inner) + " /dev/null <" + Quote((dir_ / "answers").string()) +
                            " >" + Quote((dir_ / "tty.txt").string());
    // Declining a replacement counts as a skip and not as a failure, so the status is 0.
    EXPECT_EQ(velmaro::test::RunCommand(cmd), 0);
    const auto tty = velmaro::test::ReadFileBytes(dir_ / "tty.txt");
    const std::string shown(tty.begin(), tty.end());
    EXPECT_NE(shown.find("replace '" + (out_ / "hopper_thumb.jpg").string() + "'? [y/N]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("replace '" + (out_ / "flower_thumb.jpg").string() + "'? [y/N]"), std::string::npos) << shown;
    EXPECT_GT(fs::file_size(out_ / "hopper_thumb.jpg"), 3u);                  // y
    EXPECT_EQ(velmaro::test::ReadFileBytes(out_ / "flower_thumb.jpg"), old);  // n
    const auto err = velmaro::test::ReadFileBytes(dir_ / "err.txt");
    EXPECT_NE(std::string(err.begin(), err.end()).find("1 written, 1 skipped, 0 failed"), std::string::npos);
}

TEST_F(CliTest, PngSourcesAndAPngLogo) {
    const fs::path suite = velmaro::test::TestData("pngsuite");
    if (suite.empty()) VELMARO_SKIP_OR_FAIL("PngSuite images absent");
    NeedReader(suite / "basn2c08.png");
    if (IsSkipped()) return;
    // A 4 x 4 logo in the top-right corner of 32 x 32 sources.
    const CliRun r = RunCli({(suite / "basn2c08.png").string(), (suite / "basi0g08.png").string(),
                             (suite / "xdtn0g01.png").string(), "--format", "bmp", "--size", "none", "--name", "keep",
                             "--logo", (suite / "s04n3p01.png").string(), "--logo-corner", "top-right", "-o",
                             out_.string()},
                            dir_);
    EXPECT_EQ(r.status, 1) << r.err;  // the file without image data fails
    EXPECT_NE(r.err.find("xdtn0g01.png: Cannot load image. The PNG file holds no image data."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 written, 0 skipped, 1 failed"), std::string::npos) << r.err;
    velmaro::TBitmap out;
    out.LoadFromFile(out_ / "basn2c08.bmp");
    // The expected pixels come from the same pictures decoded in this process, so the test checks
    // where the logo lands and not the PNG reader.
    velmaro::TPNGGraphic source, logo;
    source.LoadFromFile(suite / "basn2c08.png");
    logo.LoadFromFile(suite / "s04n3p01.png");
    ASSERT_EQ(out.Width(), 32);
    EXPECT_EQ(out.BitsPerPixel(), 24);
    // The logo's bottom-left colour is its key.
    const velmaro::TColor key = logo.Pixel(0, 3);
    int drawn = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The logo covers columns 28 to 31 and rows 0 to 3. The range tests come first so that
            // Pixel is never asked for a place outside the logo.
            const bool underLogo = x >= 28 && y < 4 && logo.Pixel(x - 28, y) != key;
            drawn += underLogo;
            EXPECT_EQ(out.Pixel(x, y), underLogo ? logo.Pixel(x - 28, y) : source.Pixel(x, y)) << x << "," << y;
        }
    // If the whole logo had the key colour, the loop would pass without one logo pixel having been
    // compared.
    EXPECT_GT(drawn, 0);
}
