// Header probes of the memory estimate (BMP, JPEG, PNG, TGA, PCX, GIF, PSD,
// TIFF, WMF; PSP counts its bytes, its pictures capped by the decoder memory
// cap). They read only the few bytes that give the picture's size
// (seeking past everything else), so the estimate costs next to nothing
// beside the decode; every field is checked, and a header that makes no
// sense gives up (the estimate is then the file's size).
#include "engine/budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>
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

// Single bytes of a file at any offset, read a block at a time, for probes
// that walk a chain of segments.
class BufferedBytes {
public:
    explicit BufferedBytes(int fd) : fd_(fd) {}
    // False at the end of the file.
    bool At(std::int64_t at, std::uint8_t& out) {
        if (start_ < 0 || at < start_ || at >= start_ + length_) {
            const ssize_t r = ::pread(fd_, buf_, sizeof buf_, static_cast<off_t>(at));
            if (r <= 0) return false;
            start_ = at;
            length_ = r;
        }
        out = buf_[at - start_];
        return true;
    }

private:
    int fd_;
    std::uint8_t buf_[4096];
    std::int64_t start_ = -1, length_ = 0;
};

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

// The frame header of a JPEG, found by walking the marker segments as
// libjpeg does: bytes that are not a marker between segments are skipped
// (libjpeg warns of "extraneous bytes" and goes on), as are fill bytes.
std::optional<PictureFacts> ProbeJpeg(int fd) {
    std::uint8_t m[2];
    if (!ReadAt(fd, 0, m, 2) || m[0] != 0xFF || m[1] != 0xD8) return std::nullopt;
    std::int64_t pos = 2;
    BufferedBytes file(fd);
    auto byteAt = [&](std::int64_t at, std::uint8_t& out) { return file.At(at, out); };
    for (int segments = 0; segments < 100000; ++segments) {
        std::uint8_t c = 0;
        // The next marker: skip to a 0xFF, then past fill bytes.
        do {
            if (!byteAt(pos++, c)) return std::nullopt;
        } while (c != 0xFF);
        do {
            if (!byteAt(pos++, c)) return std::nullopt;
        } while (c == 0xFF);
        if (c == 0) continue;  // a stuffed zero is no marker
        const std::uint8_t marker = c;
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the data
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a length
        std::uint8_t s[2];
        if (!ReadAt(fd, pos, s, 2)) return std::nullopt;
        const std::uint32_t length = Be16(s);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            std::uint8_t sof[6];
            if (!ReadAt(fd, pos + 2, sof, 6)) return std::nullopt;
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
        if (length < 2) return std::nullopt;
        pos += length;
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

// TGA has no signature: the image type and depth must be ones it defines.
std::optional<PictureFacts> ProbeTga(int fd) {
    std::uint8_t h[18];
    if (!ReadAt(fd, 0, h, sizeof h)) return std::nullopt;
    const unsigned type = h[2], bits = h[16];
    const bool knownType = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    if (!knownType || (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32)) return std::nullopt;
    PictureFacts f;
    f.width = Le16(h + 12);
    f.height = Le16(h + 14);
    f.decodedBytesPerPixel = (bits + 7) / 8;
    return f;
}

std::optional<PictureFacts> ProbePcx(int fd) {
    std::uint8_t h[66];
    if (!ReadAt(fd, 0, h, sizeof h) || (h[0] != 10 && h[0] != 205)) return std::nullopt;
    PictureFacts f;
    f.width = static_cast<std::int64_t>(Le16(h + 8)) - Le16(h + 4) + 1;
    f.height = static_cast<std::int64_t>(Le16(h + 10)) - Le16(h + 6) + 1;
    f.decodedBytesPerPixel = static_cast<unsigned>(h[3]) * h[65] <= 8 ? 1 : 4;
    return f;
}

// The size of a GIF's first frame, found by walking the blocks before it as
// the reader does (zero bytes between blocks passed over, each extension's
// fixed part and sub-blocks skipped); nothing when the walk fails.
std::optional<std::pair<std::int64_t, std::int64_t>> GifFirstFrameSize(int fd, std::int64_t pos) {
    BufferedBytes file(fd);
    std::uint8_t c = 0;
    for (int blocks = 0; blocks < 100000; ++blocks) {
        do {
            if (!file.At(pos++, c)) return std::nullopt;
        } while (c == 0);
        if (c == 0x2C) {
            std::uint8_t d[8];
            if (!ReadAt(fd, pos, d, sizeof d)) return std::nullopt;
            return std::pair<std::int64_t, std::int64_t>{Le16(d + 4), Le16(d + 6)};
        }
        if (c != 0x21 || !file.At(pos++, c)) return std::nullopt;  // the trailer, or a block the reader refuses
        switch (c) {
            case 0xF9: pos += 6; continue;  // graphic control: fixed, no sub-blocks
            case 0xFE: break;
            case 0x01: pos += 13; break;
            case 0xFF: pos += 12; break;
            default: return std::nullopt;
        }
        for (int sub = 0; sub < 1 << 24; ++sub) {
            if (!file.At(pos++, c)) return std::nullopt;
            if (c == 0) break;
            pos += c;
        }
    }
    return std::nullopt;
}

// GIF: the first frame (the picture loaded) at its own size, which may
// exceed the logical screen; both are counted at their larger sides.
std::optional<PictureFacts> ProbeGif(int fd) {
    std::uint8_t h[13];
    if (!ReadAt(fd, 0, h, sizeof h) || !std::equal(h, h + 3, "GIF")) return std::nullopt;
    PictureFacts f;
    f.width = Le16(h + 6);
    f.height = Le16(h + 8);
    const std::int64_t globalTable = (h[10] & 0x80) ? 3 << ((h[10] & 7) + 1) : 0;
    if (const auto frame = GifFirstFrameSize(fd, 13 + globalTable)) {
        // A side of 0 in the frame takes the screen's.
        f.width = std::max(f.width, frame->first);
        f.height = std::max(f.height, frame->second);
    }
    f.decodedBytesPerPixel = 4;
    f.decoderBytesPerPixel = 2;  // the frame's indices and the canvas kept between frames
    return f;
}

// PSD: the merged picture, every channel of it held while it is decoded.
std::optional<PictureFacts> ProbePsd(int fd) {
    std::uint8_t h[26];
    if (!ReadAt(fd, 0, h, sizeof h) || !std::equal(h, h + 4, "8BPS")) return std::nullopt;
    PictureFacts f;
    f.height = (static_cast<std::int64_t>(Be16(h + 14)) << 16) | Be16(h + 16);
    f.width = (static_cast<std::int64_t>(Be16(h + 18)) << 16) | Be16(h + 20);
    const unsigned channels = Be16(h + 12), depth = Be16(h + 22);
    f.decodedBytesPerPixel = 4;
    f.decoderBytesPerPixel = static_cast<double>(std::min(channels, 56u)) * std::max(depth, 8u) / 8.0;
    return f;
}

// TIFF: the size and samples of the first directory's picture.
std::optional<PictureFacts> ProbeTiff(int fd) {
    std::uint8_t h[8];
    if (!ReadAt(fd, 0, h, sizeof h)) return std::nullopt;
    const bool little = h[0] == 'I' && h[1] == 'I';
    if (!little && !(h[0] == 'M' && h[1] == 'M')) return std::nullopt;
    auto u16 = [&](const std::uint8_t* p) { return little ? Le16(p) : Be16(p); };
    auto u32 = [&](const std::uint8_t* p) {
        return little ? Le32(p) : (static_cast<std::uint32_t>(Be16(p)) << 16) | Be16(p + 2);
    };
    if (u16(h + 2) != 42) return std::nullopt;
    std::uint8_t n[2];
    const std::uint32_t ifd = u32(h + 4);
    if (!ReadAt(fd, ifd, n, 2)) return std::nullopt;
    PictureFacts f;
    unsigned samples = 1, bits = 8;
    for (unsigned i = 0, count = std::min(u16(n), 4096u); i < count; ++i) {
        std::uint8_t e[12];
        if (!ReadAt(fd, static_cast<std::int64_t>(ifd) + 2 + 12 * i, e, sizeof e)) break;
        const unsigned tag = u16(e), type = u16(e + 2);
        const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);  // SHORT or LONG
        if (tag == 256) f.width = value;
        else if (tag == 257) f.height = value;
        else if (tag == 277) samples = std::max(1u, std::min(static_cast<unsigned>(value), 64u));
        else if (tag == 258 && type == 3 && u32(e + 4) == 1)  // one value, held in the entry
            bits = std::max(1u, std::min(static_cast<unsigned>(value), 64u));
    }
    // Decoded to at most 32 bits; the stored samples of a strip or tile are
    // held while it is converted, counted here as a whole picture of them.
    f.decodedBytesPerPixel = 4;
    f.decoderBytesPerPixel = samples * bits / 8.0;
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
    if (ext == ".BMP") facts = ProbeBmp(fd);
    else if (ext == ".JPG" || ext == ".JPEG") facts = ProbeJpeg(fd);
    else if (ext == ".PNG") facts = ProbePng(fd);
    else if (ext == ".TGA") facts = ProbeTga(fd);
    else if (ext == ".PCX") facts = ProbePcx(fd);
    else if (ext == ".GIF") facts = ProbeGif(fd);
    else if (ext == ".PSD" || ext == ".PDD") facts = ProbePsd(fd);
    else if (ext == ".TIF" || ext == ".TIFF") facts = ProbeTiff(fd);
    else if (ext == ".WMF") facts = ProbeWmf(path);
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
