// Helpers shared by the tests: temporary folders, public test images, files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/stream.h"
#include "platform/warnings.h"

namespace velmaro::test {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The folder of public test images beside the project ("" when absent);
// tests that need it call GTEST_SKIP() when this is empty.
std::filesystem::path TestDataDir();
// TestDataDir() / sub, or "" when that folder does not exist.
std::filesystem::path TestData(const std::string& sub);

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& p);
void WriteFileBytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);

// A deterministic photo-like 24-bit picture: smooth gradients plus texture.
TBitmap MakePhotoLike(int width, int height, std::uint32_t seed = 1);

// A bitmap of the given format with a fixed pattern: palette indices cycling
// through the palette (a generated one when `palette` is empty), or colours
// that differ per channel.
TBitmap MakePatternBitmap(TPixelFormat pf, int w, int h, TPalette palette = {});

// A 24-bit picture of the colours listed top row first, left to right.
TBitmap MakeBitmap24(int width, int height, const std::vector<TColor>& colours);

// Runs `write` while the process may write no file longer than 64 KB, so
// writes beyond fail with EFBIG as on a full disk; true when it threw
// EWriteError.
bool FailsAsOnAFullDisk(const std::function<void()>& write);

// The first n bytes of row y.
std::vector<std::uint8_t> RowBytes(const TBitmap& bmp, int y, std::size_t n);

// The picture a reader class (a TRasterGraphic) makes of `bytes`, handed
// over to a plain bitmap as the loaders do; the warnings it gives are
// collected in `warnings` when given.
template <class Reader>
TBitmap LoadWith(const std::vector<std::uint8_t>& bytes, std::vector<std::string>* warnings = nullptr) {
    std::vector<std::string> seen;
    ScopedWarningSink sink([&](const std::string& w) { seen.push_back(w); });
    TMemoryStream stream(bytes);
    Reader reader;
    reader.LoadFromStream(stream);
    TBitmap picture;
    picture.Assign(reader);
    if (warnings) *warnings = seen;
    return picture;
}

// The message of the error loading `bytes` raises, "" when they load.
template <class Reader>
std::string LoadErrorWith(const std::vector<std::uint8_t>& bytes) {
    try {
        LoadWith<Reader>(bytes);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A binary PGM (P5) or PPM (P6) image as netpbm and djpeg write them.
struct Pnm {
    int width = 0, height = 0, channels = 0;
    int maxval = 255;
    std::vector<std::uint8_t> pixels;  // rows top-down, grey or red-green-blue
};
// Reads a binary PNM of at most 255 levels; throws std::runtime_error otherwise.
Pnm ReadPnm(const std::filesystem::path& p);

// The number of pixels of `bmp` that differ from a netpbm image (-1 when the
// sizes differ). Grey images compare against all three channels; maxval 31
// compares the top five bits of ours. `mirror` compares against the netpbm
// rows reversed left to right.
long PixelDifferences(const TBitmap& bmp, const Pnm& ref, bool mirror = false);

class TempDir;
// A netpbm converter `tool` run on `file` (its output in `dir`), read back;
// empty when the tool fails.
std::optional<Pnm> RunNetpbm(const std::string& tool, const std::filesystem::path& file, const TempDir& dir);

// PNG files built chunk by chunk: one chunk with its CRC (a wrong one with
// `badCrc`), a file of the signature and the chunks, the zlib stream of raw
// image data.
std::vector<std::uint8_t> PngChunk(const std::string& type, const std::vector<std::uint8_t>& data,
                                   bool badCrc = false);
std::vector<std::uint8_t> PngFile(std::initializer_list<std::vector<std::uint8_t>> chunks);
std::vector<std::uint8_t> ZlibCompress(const std::vector<std::uint8_t>& raw);

// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);
// True when `tool` is on PATH.
bool HaveTool(const std::string& tool);

// True in a strict run (VELMARO_STRICT_TESTS=1, which .ci/run sets): there a
// missing oracle tool or data file fails the test instead of skipping it.
bool StrictRun();

}  // namespace velmaro::test

// Skips the test outside a strict run and fails it inside one.
#define VELMARO_SKIP_OR_FAIL(why)                                  \
    do {                                                           \
        if (::velmaro::test::StrictRun()) {                        \
            FAIL() << (why) << " (required in a strict run)";      \
        } else {                                                   \
            GTEST_SKIP() << (why);                                 \
        }                                                          \
    } while (0)

// The oracle tool `tool` must be on PATH.
#define VELMARO_REQUIRE_TOOL(tool)                                                       \
    do {                                                                                 \
        if (!::velmaro::test::HaveTool(tool)) VELMARO_SKIP_OR_FAIL(std::string(tool) + " is not installed"); \
    } while (0)

namespace velmaro::test {

}  // namespace velmaro::test
