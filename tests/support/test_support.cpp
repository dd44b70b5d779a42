/*
 * Supplies what the tests use to prepare input and compare output: temporary folders, raw file
 * access, reproducible pictures, PNG bytes built by hand and runs of external tools. The picture
 * makers repeat the same pixels for the same arguments, so expected results stay stable. RunNetpbm
 * and HaveTool both go through RunCommand, and converter output comes back through ReadPnm, whose
 * result PixelDifferences compares with a bitmap. Broken files and failed reads or writes throw,
 * while absent test data and failed tools come back as empty values that the caller must check.
 */
#include "tests/support/test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/errors.h"

namespace velmaro::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmaro-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so tmpl must be writable and path_ may be
    // set only after the call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; such a
    // folder simply stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TestDataDir() {
    const std::filesystem::path p = VELMARO_TESTDATA;
    std::error_code ec;
    return std::filesystem::is_directory(p, ec) ? p : std::filesystem::path();
}

std::filesystem::path TestData(const std::string& sub) {
    const auto root = TestDataDir();
    // Without this check an absent data folder would turn root / sub into a path relative to the
    // working directory.
    if (root.empty()) return {};
    std::error_code ec;
    return std::filesystem::exists(root / sub, ec) ? root / sub : std::filesystem::path();
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    // The streambuf iterators hand over raw bytes; formatted extraction would drop those that look
    // like white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

TBitmap MakePhotoLike(int width, int height, std::uint32_t seed) {
    TBitmap bmp;
    bmp.SetPixelFormat(TPixelFormat::pf24bit);
    bmp.SetSize(width, height);
    // Unsigned arithmetic wraps, so every seed is valid; seed 0 starts from state 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bmp.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat quickly. The
            // result lies between -8 and 8.
            const int noise = static_cast<int>((state >> 24) % 17) - 8;
            // Dividing by width - 1 makes fx run from exactly 0 to 1; a picture one pixel wide
            // divides by 1 instead of 0.
            const double fx = static_cast<double>(x) / (width > 1 ? width - 1 : 1);
            const double fy = static_cast<double>(y) / (height > 1 ? height - 1 : 1);
            const double wave = std::sin(fx * 12.0 + fy * 7.0) * 40.0;
            auto clamp = [](double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            // Bytes go blue, green, red, and one noise value serves all three. At (0, 0) the
            // gradients and the wave are 0, which leaves 60, 40 and 200 plus noise.
            row[3 * x] = clamp(60 + 140 * fx + wave + noise);
            row[3 * x + 1] = clamp(40 + 170 * fy - wave * 0.5 + noise);
            row[3 * x + 2] = clamp(200 - 120 * fx * fy + wave * 0.7 + noise);
        }
    }
    return bmp;
}

TBitmap MakeBitmap24(int width, int height, const std::vector<TColor>& colours) {
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(width, height);
    // `colours` must hold at least width * height entries, since the index is not checked.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.SetPixel(x, y, colours[static_cast<std::size_t>(y * width + x)]);
    return b;
}

TBitmap MakePatternBitmap(TPixelFormat pf, int w, int h, TPalette palette) {
    TBitmap bmp;
    bmp.SetPixelFormat(pf);
    bmp.SetSize(w, h);
    if (IsIndexed(pf)) {
        // Entries the format can address: 2, 16 or 256.
        const int n = 1 << FormatBits(pf);
        if (palette.empty())
            for (int i = 0; i < n; ++i)
                palette.push_back({static_cast<std::uint8_t>(i * 7 + 1), static_cast<std::uint8_t>(255 - i),
                                   static_cast<std::uint8_t>(i * 13 + 5)});
        // The palette has to be in place before the pixels, because SetPixel looks colours up in
        // it.
        bmp.SetPalette(palette);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // SetPixel picks the nearest entry; distinct entries map to themselves.
                const auto& e = palette[static_cast<std::size_t>((x * 3 + y * 5 + x * y) % n) % palette.size()];
                bmp.SetPixel(x, y, RGBColor(e.r, e.g, e.b));
            }
    } else {
        // The casts wrap modulo 256: at (7, 0) red is 259, stored as 3.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bmp.SetPixel(x, y, RGBColor(static_cast<std::uint8_t>(x * 37 + y * 11),
                                            static_cast<std::uint8_t>(200 - x * 5 - y * 3),
                                            static_cast<std::uint8_t>(x * y * 7 + 3)));
    }
    return bmp;
}

bool FailsAsOnAFullDisk(const std::function<void()>& write) {
    struct sigaction ignore {}, old {};
    // Passing the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write call returns an error instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 64 * 1024;
    // When the limit cannot be set, `write` is not run at all and the result is false.
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
        sigaction(SIGXFSZ, &old, nullptr);
        return false;
    }
    bool threw = false;
    try {
        write();
    } catch (const EWriteError&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    return threw;
}

std::vector<std::uint8_t> RowBytes(const TBitmap& bmp, int y, std::size_t n) {
    const std::uint8_t* p = bmp.ScanLineRead(y);
    return {p, p + n};
}

Pnm ReadPnm(const std::filesystem::path& p) {
    const auto bytes = ReadFileBytes(p);
    Pnm img;
    std::size_t pos = 0;
    // Skips white space, then collects up to the next white space and leaves pos on it. At the end
    // of the data the token is empty, which std::stoi rejects by throwing, as it does a header
    // comment starting with #.
    auto token = [&]() {
        while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
        std::string t;
        while (pos < bytes.size() && !std::isspace(bytes[pos])) t += static_cast<char>(bytes[pos++]);
        return t;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") throw std::runtime_error("not a binary PNM: " + p.string());
    img.channels = magic == "P5" ? 1 : 3;
    img.width = std::stoi(token());
    img.height = std::stoi(token());
    img.maxval = std::stoi(token());
    // Above 255 a sample takes two bytes, which the size computed below does not allow for.
    if (img.maxval < 1 || img.maxval > 255) throw std::runtime_error("PNM of more than 8 bits: " + p.string());
    ++pos;  // the single white-space byte after the maximum value
    const std::size_t need = static_cast<std::size_t>(img.width) * img.height * img.channels;
    // When the file ends right after the maximum value, pos is one past the size; testing that
    // first keeps the unsigned subtraction from wrapping.
    if (pos > bytes.size() || bytes.size() - pos < need) throw std::runtime_error("short PNM: " + p.string());
    img.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + need));
    return img;
}

long PixelDifferences(const TBitmap& bmp, const Pnm& ref, bool mirror) {
    if (bmp.Width() != ref.width || bmp.Height() != ref.height) return -1;
    // A maximum of 31 means five-bit samples, so 255 >> 3 gives 31. Other maxima are compared
    // unscaled.
    const int shift = ref.maxval == 31 ? 3 : 0;
    long diff = 0;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            // In a row of 5 pixels, x = 0 is compared with reference pixel 4.
            const int rx = mirror ? ref.width - 1 - x : x;
            const std::uint8_t* p = ref.pixels.data() + (static_cast<std::size_t>(y) * ref.width + rx) * ref.channels;
            const TColor c = bmp.Pixel(x, y);
            const int r = GetRValue(c) >> shift, g = GetGValue(c) >> shift, b = GetBValue(c) >> shift;
            const bool same = ref.channels == 3 ? (r == p[0] && g == p[1] && b == p[2])
                                                : (r == p[0] && g == p[0] && b == p[0]);
            if (!same) ++diff;
        }
    return diff;
}

std::optional<Pnm> RunNetpbm(const std::string& tool, const std::filesystem::path& file, const TempDir& dir) {
    const auto out = dir / "netpbm-output.pnm";
    // The paths are quoted against spaces, so they must not contain a single quote. The tool is
    // unquoted and may carry options.
    if (RunCommand(tool + " '" + file.string() + "' >'" + out.string() + "' 2>/dev/null") != 0) return std::nullopt;
    return ReadPnm(out);
}

int RunCommand(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc == -1) return -1;
    // A shell ended by a signal has no exit status and is reported as 128.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

bool HaveTool(const std::string& tool) {
    // The shell only looks the name up here; the tool itself is not started.
    return RunCommand("command -v " + tool + " >/dev/null 2>&1") == 0;
}

bool StrictRun() {
    const char* v = std::getenv("VELMARO_STRICT_TESTS");
    return v && std::string(v) == "1";
}

namespace {
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Most significant byte first, as PNG stores integers: 0x01020304 becomes 1, 2, 3, 4.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
}  // namespace

std::vector<std::uint8_t> PngChunk(const std::string& type, const std::vector<std::uint8_t>& data, bool badCrc) {
    std::vector<std::uint8_t> out;
    // The length counts the data alone, whereas the CRC below covers the type and the data.
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    // Flipping one bit guarantees a CRC that differs from the right one.
    PutU32(out, badCrc ? crc ^ 1u : crc);
    return out;
}

std::vector<std::uint8_t> PngFile(std::initializer_list<std::vector<std::uint8_t>> chunks) {
    std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Chunks are joined in the order given and none is added, so the caller supplies the header
    // and end chunks too.
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

std::vector<std::uint8_t> ZlibCompress(const std::vector<std::uint8_t>& raw) {
    // compressBound gives the worst-case length; compress2 then overwrites size with the real one,
    // to which the buffer is trimmed.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

}  // namespace velmaro::test
