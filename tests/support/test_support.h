// Helpers shared by the tests: temporary folders, public test images, files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/bitmap.h"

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

// Runs `write` while the process may write no file longer than 64 KB, so
// writes beyond fail with EFBIG as on a full disk; true when it threw
// EWriteError.
bool FailsAsOnAFullDisk(const std::function<void()>& write);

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
