// velmaro-batch against files and situations made to hurt it: pictures whose
// headers promise far more than their bytes, stop requests in the middle of
// a long file, left-over temporary files, planted links, a list without
// line ends. Every fixture is built here by a small function named for its
// case; each run has a stated time bound, and memory is read from the
// kernel's accounting of the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <zlib.h>

#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/test_support.h"

using velmaro::test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path Program() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "cli" / "velmaro-batch";
}

// In a forked child: becomes the program with `args`.
[[noreturn]] void ExecProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {Program().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

struct ChildRun {
    int exitCode = -1;  // -1 when ended by a signal
    double seconds = 0;
    double afterSignal = 0;  // seconds from the signal to the end
    long peakKilobytes = 0;  // the child's peak resident size
    std::string err;
};

// Runs the program with `args`, standard input from `input`; kills it when
// it runs past `timeLimit`; sends `signal` once `signalWhen` returns true
// (polled every 10 ms).
ChildRun RunProgram(const std::vector<std::string>& args, const TempDir& dir, double timeLimit, int signal = 0,
                    const std::function<bool()>& signalWhen = nullptr, const std::string& input = "/dev/null",
                    std::uint64_t fileSizeLimit = 0) {
    const fs::path errFile = dir / "stderr.txt";
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input.c_str(), O_RDONLY);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        if (fileSizeLimit > 0) {
            // Writes beyond the limit fail with EFBIG, as on a full disk.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit cap{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &cap);
        }
        ExecProgram(args);
    }
    ChildRun r;
    int status = 0;
    rusage usage{};
    Clock::time_point signalled{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > timeLimit) ::kill(pid, SIGKILL);
        if (signal != 0 && signalled == Clock::time_point{} && signalWhen && signalWhen()) {
            ::kill(pid, signal);
            signalled = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto end = Clock::now();
    r.seconds = std::chrono::duration<double>(end - start).count();
    if (signalled != Clock::time_point{}) r.afterSignal = std::chrono::duration<double>(end - signalled).count();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakKilobytes = usage.ru_maxrss;
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

void PutLE(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBE16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// An 8-bit run-length BMP of width x height whose data is only the end
// mark: 1,080 bytes whatever the size (the rest of the picture is implied).
std::vector<std::uint8_t> RleBmpOfHugeSize(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> b = {'B', 'M'};
    PutLE(b, 14 + 40 + 1024 + 2, 4);
    PutLE(b, 0, 4);
    PutLE(b, 14 + 40 + 1024, 4);
    PutLE(b, 40, 4);
    PutLE(b, width, 4);
    PutLE(b, height, 4);
    PutLE(b, 1, 2);
    PutLE(b, 8, 2);
    PutLE(b, 1, 4);  // run-length, 8 bits
    PutLE(b, 2, 4);
    PutLE(b, 2835, 4);
    PutLE(b, 2835, 4);
    PutLE(b, 256, 4);
    PutLE(b, 0, 4);
    for (int i = 0; i < 256; ++i) PutLE(b, 0x00010101u * static_cast<unsigned>(i), 4);
    b.push_back(0);
    b.push_back(1);  // end of the picture
    return b;
}

// The headers of a progressive JPEG of width x height, three components,
// with one empty first scan: a few hundred bytes. With `junkBeforeFrame`,
// stray bytes stand before the frame header (libjpeg skips them).
std::vector<std::uint8_t> ProgressiveJpegHeaderOfHugeSize(unsigned width, unsigned height,
                                                          bool junkBeforeFrame = false) {
    std::vector<std::uint8_t> b = {0xFF, 0xD8};
    b.insert(b.end(), {0xFF, 0xDB});
    PutBE16(b, 67);
    b.push_back(0);
    for (int i = 0; i < 64; ++i) b.push_back(1);
    if (junkBeforeFrame) b.insert(b.end(), {0, 0, 0, 0x1A, 0x08, 0x28});
    b.insert(b.end(), {0xFF, 0xC2});
    PutBE16(b, 17);
    b.push_back(8);
    PutBE16(b, height);
    PutBE16(b, width);
    b.push_back(3);
    for (std::uint8_t id = 1; id <= 3; ++id) b.insert(b.end(), {id, 0x11, 0});
    b.insert(b.end(), {0xFF, 0xC4});
    PutBE16(b, 2 + 1 + 16 + 1);
    b.push_back(0x00);
    b.push_back(1);
    for (int i = 1; i < 16; ++i) b.push_back(0);
    b.push_back(0);
    b.insert(b.end(), {0xFF, 0xDA});
    PutBE16(b, 12);
    b.push_back(3);
    for (std::uint8_t id = 1; id <= 3; ++id) b.insert(b.end(), {id, 0x00});
    b.insert(b.end(), {0, 0, 0});
    b.insert(b.end(), {0x00, 0xFF, 0xD9});
    return b;
}

// A placeable metafile whose bounding box is side x side pixels at 96 per
// inch and which draws nothing: 46 bytes.
std::vector<std::uint8_t> EmptyMetafileOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b;
    PutLE(b, 0x9AC6CDD7u, 4);
    PutLE(b, 0, 2);
    PutLE(b, 0, 2);
    PutLE(b, 0, 2);
    PutLE(b, side, 2);
    PutLE(b, side, 2);
    PutLE(b, 96, 2);
    PutLE(b, 0, 4);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum ^= static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
    PutLE(b, sum, 2);
    PutLE(b, 1, 2);
    PutLE(b, 9, 2);
    PutLE(b, 0x0300, 2);
    PutLE(b, (18 + 6) / 2, 4);
    PutLE(b, 0, 2);
    PutLE(b, 3, 4);
    PutLE(b, 0, 2);
    PutLE(b, 3, 4);  // the end record
    PutLE(b, 0, 2);
    return b;
}

// A PNG whose header promises side x side pixels of 8-bit RGBA and whose
// data is one empty stream: under a hundred bytes.
std::vector<std::uint8_t> PngHeaderOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
        const std::size_t start = b.size();
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), data.begin(), data.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0L, b.data() + start, static_cast<uInt>(b.size() - start)));
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    };
    std::vector<std::uint8_t> ihdr;
    for (int k = 0; k < 2; ++k)
        for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<std::uint8_t>(side >> (8 * i)));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return b;
}

// A grey progressive JPEG of side x side pixels: a first scan of DC
// values, then `scans` empty AC scans of ten bytes each, every one of which
// costs a pass over all the blocks.
std::vector<std::uint8_t> JpegOfManyEmptyScans(unsigned side, int scans) {
    std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    for (int i = 0; i < 64; ++i) b.push_back(1);
    b.insert(b.end(), {0xFF, 0xC2, 0, 11, 8});
    PutBE16(b, side);
    PutBE16(b, side);
    b.insert(b.end(), {1, 1, 0x11, 0});
    for (const std::uint8_t tableClass : {0x00, 0x10}) {  // one code of one bit: symbol 0 (DC 0, AC end of block)
        b.insert(b.end(), {0xFF, 0xC4, 0, 20, tableClass, 1});
        for (int i = 1; i < 16; ++i) b.push_back(0);
        b.push_back(0);
    }
    b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    const std::size_t blocks = static_cast<std::size_t>((side + 7) / 8) * ((side + 7) / 8);
    b.insert(b.end(), (blocks + 7) / 8, 0x00);
    for (int i = 0; i < scans; ++i) b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A placeable metafile of side x side pixels that fills the whole picture
// with a rectangle `count` times.
std::vector<std::uint8_t> MetafileOfManyFullRectangles(unsigned side, int count) {
    std::vector<std::uint8_t> b = EmptyMetafileOfHugeSize(side);
    b.resize(b.size() - 6);  // without the end record
    for (int i = 0; i < count; ++i) {
        PutLE(b, 7, 4);
        PutLE(b, 0x041B, 2);  // rectangle: bottom, right, top, left
        PutLE(b, side, 2);
        PutLE(b, side, 2);
        PutLE(b, 0, 2);
        PutLE(b, 0, 2);
    }
    PutLE(b, 3, 4);
    PutLE(b, 0, 2);
    const std::uint32_t words = static_cast<std::uint32_t>((b.size() - 22) / 2);
    for (int i = 0; i < 4; ++i) b[22 + 6 + i] = static_cast<std::uint8_t>(words >> (8 * i));
    b[22 + 12] = 7;  // the longest record, in words
    return b;
}

// A run-length TGA of side x side 24-bit pixels whose data is one packet.
std::vector<std::uint8_t> RleTgaOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutLE(b, side, 2);
    PutLE(b, side, 2);
    b.insert(b.end(), {24, 0x20, 0xFF, 1, 2, 3});
    return b;
}

// The 128-byte header of a 24-bit PCX of side x side pixels and one run.
std::vector<std::uint8_t> PcxHeaderOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b = {0x0A, 5, 1, 8, 0, 0, 0, 0};
    PutLE(b, side - 1, 2);
    PutLE(b, side - 1, 2);
    b.resize(65, 0);
    b.push_back(3);
    PutLE(b, side + (side & 1), 2);
    b.resize(128, 0);
    b.insert(b.end(), {0xFF, 0});
    return b;
}

// A GIF whose logical screen is side x side and which holds one 1 x 1 frame.
std::vector<std::uint8_t> GifOfHugeScreen(unsigned side) {
    std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    PutLE(b, side, 2);
    PutLE(b, side, 2);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two colours
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return b;
}

// The header of an RGB PSD of side x side pixels, with empty sections.
std::vector<std::uint8_t> PsdHeaderOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    for (int k = 0; k < 2; ++k) {
        PutBE16(b, side >> 16);
        PutBE16(b, side & 0xFFFF);
    }
    b.insert(b.end(), {0, 8, 0, 3});
    b.insert(b.end(), 12, 0);  // colour mode, resources, layers: empty
    b.insert(b.end(), {0, 1});  // run-length
    return b;
}

// A grey PackBits TIFF of side x side pixels in one strip of two bytes.
std::vector<std::uint8_t> TiffOfHugeSize(unsigned side) {
    std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::pair<unsigned, std::uint32_t> tags[] = {{256, side}, {257, side}, {258, 8},   {259, 32773}, {262, 1},
                                                       {273, 0},    {277, 1},    {278, side}, {279, 2}};
    const std::uint32_t dataAt = 8 + 2 + 12 * static_cast<std::uint32_t>(std::size(tags)) + 4;
    PutLE(b, std::size(tags), 2);
    for (const auto& [tag, value] : tags) {
        const bool isLong = tag == 256 || tag == 257 || tag == 273 || tag == 278 || tag == 279;
        PutLE(b, tag, 2);
        PutLE(b, isLong ? 4 : 3, 2);
        PutLE(b, 1, 4);
        PutLE(b, tag == 273 ? dataAt : value, 4);
    }
    PutLE(b, 0, 4);
    b.insert(b.end(), {0x81, 0});  // a run of 128 zeros
    return b;
}

int CountTemporaryFiles(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".vt", 0) == 0) ++n;
    return n;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(Program())) << Program();
        out_ = dir_ / "out";
        fs::create_directories(out_);
    }
    fs::path Put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        velmaro::test::WriteFileBytes(dir_ / name, bytes);
        return dir_ / name;
    }
    TempDir dir_;
    fs::path out_;
};

}  // namespace

// Small files that promise gigapixels fail before anything is allocated,
// with the estimate in the message, in well under the time bound, and the
// batch goes on to the normal file after them.
TEST_F(HostileTest, HeaderBombsFailCleanlyUnderTheMemoryLimit) {
    const fs::path bmp = Put("long.bmp", RleBmpOfHugeSize(268435456, 3));
    const fs::path square = Put("square.bmp", RleBmpOfHugeSize(31622, 31622));
    const fs::path jpeg = Put("big.jpg", ProgressiveJpegHeaderOfHugeSize(31622, 31622));
    const fs::path junk = Put("junk.jpg", ProgressiveJpegHeaderOfHugeSize(2064, 43788, true));
    const fs::path wmf = Put("big.wmf", EmptyMetafileOfHugeSize(31622));
    const fs::path png = Put("big.png", PngHeaderOfHugeSize(31622));
    const fs::path tga = Put("big.tga", RleTgaOfHugeSize(31622));
    const fs::path pcx = Put("big.pcx", PcxHeaderOfHugeSize(31622));
    const fs::path gif = Put("big.gif", GifOfHugeScreen(31622));
    const fs::path psd = Put("big.psd", PsdHeaderOfHugeSize(31622));
    const fs::path tif = Put("big.tif", TiffOfHugeSize(31622));
    const fs::path normal = Put("normal.bmp", RleBmpOfHugeSize(64, 48));
    std::vector<std::string> args;
    for (const fs::path& p : {bmp, square, jpeg, junk, wmf, png, tga, pcx, gif, psd, tif, normal})
        args.push_back(p.string());
    for (const char* a : {"--size", "100x100", "--format", "png", "--memory-limit", "256M", "-j", "4", "-o"})
        args.push_back(a);
    args.push_back(out_.string());
    const ChildRun r = RunProgram(args, dir_, 30);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_LT(r.seconds, 15) << r.err;
    for (const fs::path& p : {bmp, square, jpeg, junk, wmf, png, tga, pcx, gif, psd, tif})
        EXPECT_NE(r.err.find(p.string() + ": needs about "), std::string::npos) << p << "\n" << r.err;
    EXPECT_NE(r.err.find("MB, more than the memory limit of 256 MB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 written"), std::string::npos) << r.err;
    EXPECT_LT(r.peakKilobytes, 256 * 1024) << r.err;
}

// A parallel batch of normal files with two files near the limit among
// them: every file is written, and the peak stays under the budget because
// each near-limit file runs alone.
TEST_F(HostileTest, ParallelBatchStaysWithinTheBudget) {
    std::vector<std::string> args;
    for (int i = 0; i < 12; ++i)
        args.push_back(Put("n" + std::to_string(i) + ".bmp", RleBmpOfHugeSize(300, 200)).string());
    args.insert(args.begin() + 3, Put("near1.bmp", RleBmpOfHugeSize(6500, 6500)).string());
    args.insert(args.begin() + 9, Put("near2.bmp", RleBmpOfHugeSize(6500, 6500)).string());
    for (const char* a : {"--size", "px:200", "--format", "jpg", "-j", "6", "--memory-limit", "256M", "-o"})
        args.push_back(a);
    args.push_back(out_.string());
    const ChildRun r = RunProgram(args, dir_, 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("14 written"), std::string::npos) << r.err;
    if (!velmaro::test::kAddressSanitizer) {
        EXPECT_LT(r.peakKilobytes, 256 * 1024) << r.err;
    }
}

// SIGTERM and SIGINT in the middle of a long file: the program ends within
// a second with 143 or 130 and leaves no temporary file.
TEST_F(HostileTest, StopSignalsEndALongFilePromptly) {
    // Six files of 144 megapixels, each about half a second of work.
    const fs::path big = Put("big.bmp", RleBmpOfHugeSize(12000, 12000));
    std::vector<std::string> args(6, big.string());
    for (const char* a : {"--size", "px:6000", "--format", "bmp", "--overwrite", "always", "-j", "1", "-o"})
        args.push_back(a);
    args.push_back(out_.string());
    for (const auto& [sig, code] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(sig);
        const auto start = Clock::now();
        const ChildRun r = RunProgram(args, dir_, 120, sig,
                                      [&] { return Clock::now() - start > std::chrono::milliseconds(1200); });
        EXPECT_EQ(r.exitCode, code) << r.err;
        EXPECT_GT(r.afterSignal, 0.0);
        EXPECT_LT(r.afterSignal, 1.0) << r.err;
        EXPECT_EQ(CountTemporaryFiles(out_), 0);
    }
}

// Runs the program on a new pseudo-terminal (standard input, output and
// error), sends SIGINT once the terminal shows `prompt`, and returns the
// exit status (-1 for a signal or a run past `timeLimit`) and all it showed.
std::pair<int, std::string> InterruptAtPrompt(const std::vector<std::string>& args, const std::string& prompt,
                                              double timeLimit) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ExecProgram(args);
    }
    if (pid < 0) return {-2, "no pseudo-terminal"};
    std::string shown;
    bool interrupted = false;
    const auto start = Clock::now();
    for (;;) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > timeLimit) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0) break;  // the child has closed the terminal
            shown.append(buf, static_cast<std::size_t>(got));
        }
        if (!interrupted && shown.find(prompt) != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting in the read by now
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

// Ctrl-C while the overwrite question waits for its answer stops the batch
// as it does anywhere else: status 130, the file asked about and the files
// after it are neither replaced nor asked about, and no file is called skipped.
TEST_F(HostileTest, InterruptAtTheOverwriteQuestionStopsTheBatch) {
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    std::vector<std::string> args;
    for (const char* name : {"a", "b", "c"}) {
        args.push_back(Put(std::string(name) + ".bmp", RleBmpOfHugeSize(40, 30)).string());
        velmaro::test::WriteFileBytes(out_ / (std::string(name) + "_thumb.bmp"), old);
    }
    for (const char* a : {"--format", "bmp", "-j", "1", "-o"}) args.push_back(a);
    args.push_back(out_.string());
    const auto [status, shown] = InterruptAtPrompt(args, "[y/N] ", 30);
    if (status == -2) VELMARO_SKIP_OR_FAIL("no pseudo-terminal");
    EXPECT_EQ(status, 130) << shown;
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(velmaro::test::ReadFileBytes(out_ / (std::string(name) + "_thumb.bmp")), old) << name;
    EXPECT_EQ(shown.find("b_thumb.bmp"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("skipped:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("0 written, 0 skipped, 0 failed, 3 not processed"), std::string::npos) << shown;
    EXPECT_EQ(CountTemporaryFiles(out_), 0);
}

// A run killed outright leaves its temporary file; the next run in that
// folder removes ours that are old and unheld, and says so once, but keeps
// a fresh one, one a writer holds, and names not quite ours.
TEST_F(HostileTest, LeftOverTemporaryFilesAreSweptByTheNextRun) {
    const auto make = [&](const std::string& name, bool old) {
        velmaro::test::WriteFileBytes(out_ / name, {1, 2, 3});
        if (old) {
            const timeval times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
            ::utimes((out_ / name).c_str(), times);
        }
    };
    make(".vtk1ll3d", true);
    make(".vtab12cd", true);
    make(".vtfresh1", false);
    make(".vtheld00", true);
    make(".vtAB12cd", true);  // not our pattern: capitals
    make(".vtab12c", true);   // not our pattern: too short
    const int held = ::open((out_ / ".vtheld00").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path normal = Put("a.bmp", RleBmpOfHugeSize(40, 30));
    const ChildRun r = RunProgram({normal.string(), "-o", out_.string()}, dir_, 30);
    ::close(held);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("removed 2 temporary files left by an interrupted run"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out_ / ".vtk1ll3d"));
    EXPECT_FALSE(fs::exists(out_ / ".vtab12cd"));
    for (const char* kept : {".vtfresh1", ".vtheld00", ".vtAB12cd", ".vtab12c"})
        EXPECT_TRUE(fs::exists(out_ / kept)) << kept;
}

// A symbolic link planted at the output name in a sticky world-writable
// folder by another user is not followed: that file fails, the file it
// points to is untouched; the same link owned by the running user is followed.
TEST_F(HostileTest, PlantedLinkInASharedFolderIsRefused) {
    if (::geteuid() != 0) VELMARO_SKIP_OR_FAIL("needs root to give a link another owner");
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path victim = dir_ / "victim.txt";
    velmaro::test::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
    fs::create_symlink(victim, shared / "a_thumb.jpg");
    ASSERT_EQ(::lchown((shared / "a_thumb.jpg").c_str(), 4242, 4242), 0);
    const fs::path source = Put("a.bmp", RleBmpOfHugeSize(40, 30));
    const ChildRun r = RunProgram({source.string(), "--overwrite", "always", "-o", shared.string()}, dir_, 30);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("symbolic link in a folder that everyone may write to"), std::string::npos) << r.err;
    EXPECT_EQ(velmaro::test::ReadFileBytes(victim), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
    EXPECT_EQ(CountTemporaryFiles(shared), 0);

    ASSERT_EQ(::lchown((shared / "a_thumb.jpg").c_str(), 0, 0), 0);
    const ChildRun own = RunProgram({source.string(), "--overwrite", "always", "-o", shared.string()}, dir_, 30);
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_GT(velmaro::test::ReadFileBytes(victim).size(), 4u);
}

// The output folder moved away and made anew in the middle of a batch: the
// remaining files fail naming the folder, and neither folder keeps a
// temporary file.
TEST_F(HostileTest, OutputFolderSwappedMidBatchFailsTheRest) {
    std::vector<std::string> args;
    const fs::path big = Put("big.bmp", RleBmpOfHugeSize(8000, 8000));
    args.push_back(Put("first.bmp", RleBmpOfHugeSize(40, 30)).string());
    args.push_back(big.string());
    args.push_back(Put("last.bmp", RleBmpOfHugeSize(40, 30)).string());
    for (const char* a : {"--size", "px:4000", "--format", "bmp", "-j", "1", "-o"}) args.push_back(a);
    args.push_back(out_.string());
    bool swapped = false;
    const ChildRun r = RunProgram(args, dir_, 60, SIGCONT, [&] {
        if (!swapped && fs::exists(out_ / "first_thumb.bmp")) {
            fs::rename(out_, dir_ / "moved");
            fs::create_directory(out_);
            swapped = true;
        }
        return false;
    });
    ASSERT_TRUE(swapped);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The output folder \"" + out_.string() + "\" was moved or replaced"), std::string::npos)
        << r.err;
    EXPECT_EQ(CountTemporaryFiles(dir_ / "moved"), 0);
    EXPECT_EQ(CountTemporaryFiles(out_), 0);
    EXPECT_TRUE(fs::is_empty(out_));
}

// A list of paths without line ends is refused at its first overlong line,
// at once and in constant memory.
TEST_F(HostileTest, FilesFromWithoutLineEndsIsAUsageError) {
    const ChildRun r = RunProgram({"--files-from", "/dev/zero", "-o", out_.string()}, dir_, 10);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_LT(r.seconds, 5);
    EXPECT_NE(r.err.find("line 1 is longer than the longest path"), std::string::npos) << r.err;
    const ChildRun in = RunProgram({"--files-from", "-", "-o", out_.string()}, dir_, 10, 0, nullptr, "/dev/zero");
    EXPECT_EQ(in.exitCode, 2) << in.err;
    EXPECT_LT(in.peakKilobytes, 64 * 1024);
}

// A JPEG cut off in the middle of its data: decoded with a warning.
std::vector<std::uint8_t> TruncatedJpeg() {
    velmaro::TJPEGImage jpeg;
    jpeg.Assign(velmaro::test::MakePhotoLike(64, 48, 9));
    jpeg.Compress();
    std::vector<std::uint8_t> bytes(jpeg.Data().begin(), jpeg.Data().end());
    bytes.resize(bytes.size() * 2 / 3);
    return bytes;
}

// What the user reads: names with control characters escaped as ls -b does,
// an empty JPEG called empty, a full disk naming the output file, and the
// files written with warnings counted in the summary.
TEST_F(HostileTest, MessagesNameFilesSafelyAndSayWhatHappened) {
    const fs::path trick = Put(std::string("a\033[2J\nb.jpg"), {});
    const fs::path warned = Put("cut.jpg", TruncatedJpeg());
    const ChildRun r = RunProgram({trick.string(), warned.string(), "-o", out_.string()}, dir_, 30);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find((dir_ / "a\\033[2J\\nb.jpg").string() + ": the file is empty"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut.jpg: warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 written (1 with warnings), 0 skipped, 1 failed"), std::string::npos) << r.err;

    const fs::path big = Put("big.bmp", RleBmpOfHugeSize(400, 300));
    const ChildRun full = RunProgram({big.string(), "--size", "none", "--format", "bmp", "-o", out_.string()}, dir_, 30,
                                     0, nullptr, "/dev/null", 64 * 1024);
    EXPECT_EQ(full.exitCode, 1) << full.err;
    EXPECT_NE(full.err.find("Cannot write file \"" + (out_ / "big_thumb.bmp").string() + "\""), std::string::npos)
        << full.err;
    EXPECT_EQ(CountTemporaryFiles(out_), 0);
}

// CPU bombs: a progressive JPEG of 100,000 empty scans stops after 1,000
// with a warning and is written from what was read; a metafile of 80,000
// full-picture rectangles stops at its drawing budget with a warning,
// keeping what was drawn. Each within the stated bound.
TEST_F(HostileTest, CpuBombsStopEarlyWithAWarning) {
    const fs::path jpeg = Put("scans.jpg", JpegOfManyEmptyScans(2048, 100'000));
    const ChildRun j =
        RunProgram({jpeg.string(), "--size", "100x100", "--format", "png", "-o", out_.string()}, dir_, 60);
    EXPECT_EQ(j.exitCode, 0) << j.err;
    EXPECT_LT(j.seconds, 10) << j.err;  // all the scans: about 45 s
    EXPECT_NE(j.err.find("more than 1000 scans"), std::string::npos) << j.err;
    EXPECT_TRUE(fs::exists(out_ / "scans_thumb.png"));

    const fs::path wmf = Put("rects.wmf", MetafileOfManyFullRectangles(8000, 80'000));
    const ChildRun m =
        RunProgram({wmf.string(), "--size", "100x100", "--format", "png", "-o", out_.string()}, dir_, 120);
    EXPECT_EQ(m.exitCode, 0) << m.err;
    EXPECT_LT(m.seconds, 30) << m.err;
    EXPECT_NE(m.err.find("drawing budget"), std::string::npos) << m.err;
    EXPECT_TRUE(fs::exists(out_ / "rects_thumb.png"));
}

// --memory-limit takes a size with K, M or G, of at least a megabyte.
TEST_F(HostileTest, MemoryLimitValues) {
    const fs::path normal = Put("a.bmp", RleBmpOfHugeSize(40, 30));
    const struct {
        const char* value;
        int exitCode;
    } cases[] = {{"64M", 0}, {"1g", 0}, {"2097152", 0}, {"512K", 2}, {"12Q", 2}, {"", 2}, {"M", 2}, {"99999999999G", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ChildRun r =
            RunProgram({normal.string(), "--memory-limit", c.value, "--overwrite", "always", "-o", out_.string()},
                       dir_, 30);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 2) {
            EXPECT_NE(r.err.find("--memory-limit: '"), std::string::npos) << r.err;
        }
    }
}
