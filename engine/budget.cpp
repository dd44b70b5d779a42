// Header probes of the memory estimate (BMP, JPEG, PNG, WMF). They read only
// the few bytes that give the picture's size (seeking past everything else), so the estimate
// costs next to nothing beside the decode; every field is checked, and a
// header that makes no sense gives up (the estimate is then the file's size).
#include "engine/budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/batch.h"
#include "engine/steps.h"
#include "platform/metafile.h"
#include "resample/resample.h"

namespace velmaro {

namespace {

struct PictureFacts {
    std::int64_t width = 0, height = 0;
    double decodedBytesPerPixel = 3;  // as the reader hands it over
    double decoderBytesPerPixel = 0;  // the decoder's own buffers
};

// Reads exactly n bytes at `offset`; false at the end of the file.
bool ReadAt(int fd, std::int64_t offset, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r =
            ::pread(fd, out + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }
std::uint32_t Be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

std::optional<PictureFacts> ProbeBmp(int fd) {
    std::uint8_t h[30];
    if (!ReadAt(fd, 0, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return std::nullopt;
    PictureFacts f;
    const std::uint32_t infoSize = Le32(h + 14);
    std::uint32_t bits;
    if (infoSize == 12) {
        f.width = Le16(h + 18);
        f.height = Le16(h + 20);
        bits = Le16(h + 24);
    } else {
        f.width = static_cast<std::int32_t>(Le32(h + 18));
        f.height = static_cast<std::int32_t>(Le32(h + 22));
        bits = Le16(h + 28);
    }
    f.width = std::abs(f.width);
    f.height = std::abs(f.height);
    f.decodedBytesPerPixel = std::max(1u, bits) / 8.0;
    return f;
}

// The frame header of a JPEG, found by walking the marker segments.
std::optional<PictureFacts> ProbeJpeg(int fd) {
    std::uint8_t m[2];
    if (!ReadAt(fd, 0, m, 2) || m[0] != 0xFF || m[1] != 0xD8) return std::nullopt;
    std::int64_t pos = 2;
    for (int segments = 0; segments < 100000; ++segments) {
        std::uint8_t s[4];
        if (!ReadAt(fd, pos, s, 4) || s[0] != 0xFF) return std::nullopt;
        if (s[1] == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        const std::uint8_t marker = s[1];
        const std::uint32_t length = Be16(s + 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            std::uint8_t sof[6];
            if (!ReadAt(fd, pos + 4, sof, 6)) return std::nullopt;
            PictureFacts f;
            f.height = Be16(sof + 1);
            f.width = Be16(sof + 3);
            const int components = sof[5];
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            // A progressive file keeps every coefficient (2 bytes a sample
            // of each component) until its last scan.
            f.decoderBytesPerPixel = progressive ? 2.0 * components : 0.0;
            return f;
        }
        if (marker == 0xD9 || marker == 0xDA || length < 2) return std::nullopt;
        pos += 2 + length;
    }
    return std::nullopt;
}

std::optional<PictureFacts> ProbePng(int fd) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::uint8_t h[8 + 8 + 13];
    if (!ReadAt(fd, 0, h, sizeof h) || !std::equal(kSignature, kSignature + 8, h) ||
        !std::equal(h + 12, h + 16, "IHDR"))
        return std::nullopt;
    PictureFacts f;
    f.width = (static_cast<std::int64_t>(Be16(h + 16)) << 16) | Be16(h + 18);
    f.height = (static_cast<std::int64_t>(Be16(h + 20)) << 16) | Be16(h + 22);
    const unsigned depth = h[24], colourType = h[25];
    // Palette and grey pictures of up to 8 bits stay one byte a pixel; the
    // rest are counted at 32 bits. The rows are decoded one at a time.
    f.decodedBytesPerPixel = (colourType == 3 || (colourType == 0 && depth <= 8)) ? 1 : 4;
    return f;
}

std::optional<PictureFacts> ProbeWmf(const std::string& path) {
    try {
        TMetafile mf;
        mf.LoadFromFile(path);
        PictureFacts f;
        f.width = mf.Width();
        f.height = mf.Height();
        // Played on a 32-bit canvas, then copied to 24 bits.
        f.decoderBytesPerPixel = 4;
        return f;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t ReadUnsignedFile(const char* path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text == "max" ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) || text.size() > 19)
        return 0;
    return std::stoull(text);
}

}  // namespace

std::uint64_t DefaultMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t total = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
    for (const char* cgroup : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const std::uint64_t limit = ReadUnsignedFile(cgroup);
        if (limit > 0 && (total == 0 || limit < total)) total = limit;
    }
    if (total == 0) total = 4ULL << 30;  // nothing known: as a small machine
    return total / 2;
}

std::uint64_t EstimateFilePeak(const std::string& path, const JobOptions& options, bool streamed) {
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    const auto fileBytes = static_cast<double>(st.st_size);
    const std::string ext = UpperCaseExt(ExtensionOf(path));
    std::optional<PictureFacts> facts;
    if (ext == ".BMP")
        facts = ProbeBmp(fd);
    else if (ext == ".JPG" || ext == ".JPEG")
        facts = ProbeJpeg(fd);
    else if (ext == ".PNG")
        facts = ProbePng(fd);
    else if (ext == ".WMF")
        facts = ProbeWmf(path);
    ::close(fd);
    // The file's bytes are read whole by the readers.
    double bytes = fileBytes;
    if (!facts || facts->width <= 0 || facts->height <= 0) return static_cast<std::uint64_t>(bytes);
    const double pixels = static_cast<double>(facts->width) * static_cast<double>(facts->height);
    bytes += pixels * facts->decoderBytesPerPixel;
    if (!streamed) {
        bytes += pixels * facts->decodedBytesPerPixel;
        // Converted to 24 bits beside the decoded form for the resampler.
        if (facts->decodedBytesPerPixel != 3) bytes += pixels * 3;
    }
    double target = pixels * 3;
    double work = 0;
    if (options.size != SizeRule::NoSize) {
        try {
            if (facts->width <= INT32_MAX && facts->height <= INT32_MAX) {
                const TargetSize t =
                    ComputeTargetSize(options, static_cast<int>(facts->width), static_cast<int>(facts->height));
                target = static_cast<double>(t.width) * static_cast<double>(t.height) * 3;
                const bool withoutWork =
                    WorkImageTooLarge(static_cast<int>(facts->width), static_cast<int>(facts->height),
                                      static_cast<int>(t.width), static_cast<int>(t.height));
                // Without a work image: a cache of its rows per thread.
                work = withoutWork ? 64.0 * (1 << 20)
                                   : static_cast<double>(t.width) * static_cast<double>(facts->height) * 3;
                if (withoutWork && streamed) bytes += pixels * 3;  // then decoded whole after all
            }
        } catch (const std::exception&) {
            target = 0;  // the size step fails the file before anything is made
        }
    }
    // The target, its encoded form and the encoder's own copy.
    bytes += work + 3 * target;
    return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::string OverBudgetText(std::uint64_t estimate, std::uint64_t limit) {
    constexpr std::uint64_t kMB = 1024 * 1024;
    return "needs about " + std::to_string((estimate + kMB - 1) / kMB) + " MB, more than the memory limit of " +
           std::to_string(limit / kMB) + " MB";
}

}  // namespace velmaro
