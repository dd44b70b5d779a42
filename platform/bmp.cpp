// Windows BMP reader and writer.
//
// Reading happens in stages: the headers are read into a small buffer and
// checked field by field (signature, header size, planes, sides against the
// picture limit, depth and compression, densities, bit-field masks); then the
// colour table and the pixel array are located and checked against the bytes
// the stream really holds; only then is the bitmap allocated and filled. A
// run-length file is read whole into memory first: its size is bounded by the
// stream, not by a header field. Every multi-byte field is little-endian.
//
// Layout of the information header (offsets from its start):
//    0 size   4 width   8 height   12 planes   14 bits per pixel
//   16 compression   20 image size   24, 28 pixels per metre   32 colours used
//   36 important colours   40, 44, 48 red, green, blue masks   52 alpha mask
// The OS/2 1.x core header (12 bytes) has 16-bit width, height, planes and
// bits, and 3-byte colour table entries; every other header 4-byte entries.
#include "platform/bmp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/cancel.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;

constexpr std::int64_t kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;

// Densities beyond 100,000 dots per inch (in pixels per metre) describe no
// real device; a header that carries one is taken as corrupt.
constexpr std::int32_t kMaxPixelsPerMetre = 3'937'008;

[[noreturn]] void Fail(const char* text) { throw EInvalidGraphic(text); }
[[noreturn]] void Unsupported(const std::string& what) {
    throw EInvalidGraphic(std::string(kBmpUnsupported) + ": " + what);
}

inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

inline void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// Reads exactly n bytes; the sizes were checked against the stream already,
// so a short read means the stream shrank or lied about its size.
void ReadExact(TStream& s, void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        const std::size_t got = s.Read(p, n);
        if (got == 0) Fail(kBmpTruncated);
        p += got;
        n -= got;
    }
}

int PopCount(std::uint32_t v) {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}
int LowBit(std::uint32_t v) {
    int n = 0;
    while (v && !(v & 1)) {
        v >>= 1;
        ++n;
    }
    return n;
}
bool Contiguous(std::uint32_t m) {
    if (m == 0) return true;
    const std::uint32_t shifted = m >> LowBit(m);
    return (shifted & (shifted + 1)) == 0;
}

// Everything the headers say, checked, plus where the data are.
struct Parsed {
    TBmpInfo info;
    std::int64_t base = 0;        // stream position of the file header
    std::int64_t total = 0;       // bytes of the stream from `base` on
    std::int64_t offBits = 0;     // pixel array, from `base`
    std::uint32_t sizeImage = 0;  // the header's image size (0 when absent)
    std::uint64_t rowBytes = 0;   // stored row, padded to 4 bytes
    TPalette palette;
    TPixelFormat format = TPixelFormat::pf24bit;
};

bool MasksAre(const TBmpInfo& i, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return i.masks[0] == r && i.masks[1] == g && i.masks[2] == b && i.masks[3] == a;
}

void CheckMasks(const TBmpInfo& info) {
    const std::uint32_t limit = info.bitCount == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    std::uint32_t seen = 0;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t m = info.masks[c];
        // Red, green and blue each need bits; alpha may be absent.
        if ((m == 0 && c < 3) || (m & ~limit) || !Contiguous(m) || (m & seen)) Fail(kBmpNotValid);
        seen |= m;
    }
}

// Reads and checks the file header, the information header, the masks and
// the colour table; leaves the stream after the colour table.
Parsed ReadHeaders(TStream& stream) {
    Parsed p;
    p.base = stream.Position();
    p.total = std::max<std::int64_t>(0, stream.Size() - p.base);

    std::uint8_t fh[18];
    const auto first = static_cast<std::size_t>(std::min<std::int64_t>(p.total, 18));
    ReadExact(stream, fh, first);
    if (first < 2) Fail(kBmpTruncated);
    if (fh[0] != 'B' || fh[1] != 'M') Fail(kBmpNotValid);
    if (first < 18) Fail(kBmpTruncated);
    const std::uint32_t fileSize = U32(fh + 2);
    p.offBits = U32(fh + 10);
    const std::uint32_t hs = U32(fh + 14);

    TBmpInfo& info = p.info;
    const bool core = hs == 12;
    const bool windows = hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124;
    const bool os2 = !core && !windows && hs >= 16 && hs <= 64;
    if (!core && !windows && !os2) Fail(kBmpNotValid);
    info.headerSize = static_cast<int>(hs);
    if (kFileHeaderSize + hs > p.total) Fail(kBmpTruncated);

    std::uint8_t h[124] = {};
    Put32(h, hs);
    ReadExact(stream, h + 4, hs - 4);
    auto has = [&](std::uint32_t offset) { return hs >= offset + 4; };

    std::int64_t width, height;
    unsigned planes;
    if (core) {
        width = U16(h + 4);
        height = U16(h + 6);
        planes = U16(h + 8);
        info.bitCount = U16(h + 10);
    } else {
        width = I32(h + 4);
        height = I32(h + 8);
        planes = U16(h + 12);
        info.bitCount = U16(h + 14);
        info.compression = has(16) ? U32(h + 16) : kBiRgb;
        p.sizeImage = has(20) ? U32(h + 20) : 0;
    }
    if (planes != 1 || width < 0) Fail(kBmpNotValid);
    if (height < 0) {
        info.topDown = true;
        height = -height;
    }

    // Depth and compression.
    const std::uint32_t comp = info.compression;
    const int bits = info.bitCount;
    if (os2 && comp == 3) Unsupported("Huffman 1D compression");
    if (os2 && comp == 4) Unsupported("RLE24 compression");
    if (comp == kBiJpeg) Unsupported("JPEG compression");
    if (comp == kBiPng) Unsupported("PNG compression");
    switch (comp) {
        case kBiRgb:
            if (bits == 64) Unsupported("64 bits per pixel");
            if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
                Fail(kBmpNotValid);
            if (core && (bits == 16 || bits == 32)) Fail(kBmpNotValid);
            break;
        case kBiRle8:
            if (bits != 8) Fail(kBmpNotValid);
            break;
        case kBiRle4:
            if (bits != 4) Fail(kBmpNotValid);
            break;
        case kBiBitfields:
        case kBiAlphaBitfields:
            if (bits != 16 && bits != 32) Fail(kBmpNotValid);
            break;
        default: Fail(kBmpNotValid);
    }

    if (has(24) && has(28)) {
        const std::int32_t xppm = I32(h + 24), yppm = I32(h + 28);
        if (xppm < 0 || yppm < 0 || xppm > kMaxPixelsPerMetre || yppm > kMaxPixelsPerMetre) Fail(kBmpNotValid);
    }

    // 0 x 0 is the empty bitmap (what writing one gives); a single zero side
    // is no picture, and would leave millions of empty rows to walk.
    if ((width == 0) != (height == 0)) Fail(kBmpNotValid);
    CheckPictureSize(width, height, "BMP", true);
    // A file header that declares more bytes than there are: a cut file.
    if (fileSize > p.total) Fail(kBmpTruncated);
    info.width = static_cast<std::int32_t>(width);
    info.height = static_cast<std::int32_t>(height);

    // Bit-field masks: in the header from 52 bytes on, else right after it.
    std::int64_t paletteStart = kFileHeaderSize + hs;
    if (comp == kBiBitfields || comp == kBiAlphaBitfields) {
        const int count = comp == kBiAlphaBitfields ? 4 : 3;
        if (has(40 + 4 * (count - 1))) {
            for (int c = 0; c < count; ++c) info.masks[c] = U32(h + 40 + 4 * c);
        } else {
            std::uint8_t m[16];
            if (paletteStart + 4 * count > p.total) Fail(kBmpTruncated);
            ReadExact(stream, m, 4 * static_cast<std::size_t>(count));
            for (int c = 0; c < count; ++c) info.masks[c] = U32(m + 4 * c);
            paletteStart += 4 * count;
        }
        if (comp == kBiBitfields && has(52)) info.masks[3] = U32(h + 52);
        CheckMasks(info);
    } else if (bits == 16) {
        info.masks[0] = 0x7C00;
        info.masks[1] = 0x03E0;
        info.masks[2] = 0x001F;
    }

    if (p.offBits < paletteStart) Fail(kBmpNotValid);
    if (p.offBits > p.total) Fail(kBmpTruncated);

    // Colour table. The count is the header's "colours used", else the full
    // 2^bits of an indexed file; a core header has no count, so its table
    // runs up to the pixel array. Tables longer than 2^bits (some writers pad
    // them) have their first 2^bits entries used; tables cut short by the
    // pixel array give the entries that are there.
    const int entrySize = core ? 3 : 4;
    const std::uint32_t clrUsed = !core && has(32) ? U32(h + 32) : 0;
    if (clrUsed != 0 && paletteStart + std::int64_t{entrySize} * clrUsed > p.total) Fail(kBmpNotValid);
    if (bits <= 8) {
        std::int64_t count = clrUsed != 0 ? clrUsed : (std::int64_t{1} << bits);
        count = std::min<std::int64_t>(count, std::int64_t{1} << bits);
        count = std::min<std::int64_t>(count, (p.offBits - paletteStart) / entrySize);
        if (count == 0) Fail(kBmpNotValid);
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * entrySize);
        ReadExact(stream, raw.data(), raw.size());
        p.palette.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < p.palette.size(); ++i) {
            const std::uint8_t* e = raw.data() + i * entrySize;
            p.palette[i] = {e[2], e[1], e[0]};
        }
        info.paletteEntries = static_cast<int>(count);
    }

    // The pixel array must lie inside the stream.
    p.rowBytes = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
    const std::uint64_t room = static_cast<std::uint64_t>(p.total - p.offBits);
    if (comp == kBiRle8 || comp == kBiRle4) {
        if (p.sizeImage > room) Fail(kBmpTruncated);
    } else {
        if (p.sizeImage > room) Fail(kBmpNotValid);  // an image size the file cannot hold
        if (p.rowBytes * static_cast<std::uint64_t>(height) > room) Fail(kBmpTruncated);
    }

    // The bitmap format the pixels load into.
    switch (bits) {
        case 1: p.format = TPixelFormat::pf1bit; break;
        case 2:
        case 4: p.format = TPixelFormat::pf4bit; break;
        case 8: p.format = TPixelFormat::pf8bit; break;
        case 16:
            if (MasksAre(info, 0x7C00, 0x03E0, 0x001F, 0)) p.format = TPixelFormat::pf15bit;
            else if (MasksAre(info, 0xF800, 0x07E0, 0x001F, 0)) p.format = TPixelFormat::pf16bit;
            else p.format = info.masks[3] ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
            break;
        case 24: p.format = TPixelFormat::pf24bit; break;
        default:
            if (comp == kBiRgb) p.format = TPixelFormat::pf32bit;
            else p.format = info.masks[3] ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
            break;
    }
    return p;
}

// One colour channel of a bit-field pixel, scaled to 0..255 (rounded).
class Channel {
public:
    explicit Channel(std::uint32_t mask) : mask_(mask), shift_(LowBit(mask)) {
        const int bits = PopCount(mask);
        if (bits == 0) return;
        max_ = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        if (bits <= 16) {
            lut_.resize(std::size_t{max_} + 1);
            for (std::uint32_t v = 0; v <= max_; ++v) lut_[v] = Scale(v);
        }
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (max_ == 0) return 0;
        const std::uint32_t v = (pixel & mask_) >> shift_;
        return lut_.empty() ? Scale(v) : lut_[v];
    }

private:
    std::uint8_t Scale(std::uint32_t v) const {
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max_ / 2) / max_);
    }
    std::uint32_t mask_;
    int shift_;
    std::uint32_t max_ = 0;
    std::vector<std::uint8_t> lut_;
};

// Highest palette index used in a stored indexed row.
unsigned MaxIndex(const std::uint8_t* row, int width, TPixelFormat pf) {
    unsigned m = 0;
    if (pf == TPixelFormat::pf8bit) {
        for (int x = 0; x < width; ++x) m = std::max<unsigned>(m, row[x]);
    } else if (pf == TPixelFormat::pf4bit) {
        for (int x = 0; x < width; ++x) m = std::max<unsigned>(m, (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
    } else {
        for (int x = 0; x < width; ++x) m = std::max<unsigned>(m, (row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    return m;
}

void ReadUncompressed(TStream& stream, const Parsed& p, TBitmap& bmp) {
    const TBmpInfo& info = p.info;
    const int w = info.width, h = info.height;
    const bool indexed = IsIndexed(p.format);
    // Out-of-table indices are checked only when the table is short.
    const bool checkIndex = indexed && p.palette.size() < (std::size_t{1} << StorageBits(p.format));
    unsigned maxIndex = 0;
    // Rows stored exactly as the bitmap holds them are read straight in.
    const bool direct = (info.compression == kBiRgb && info.bitCount != 2) || p.format == TPixelFormat::pf15bit ||
                        p.format == TPixelFormat::pf16bit ||
                        (info.bitCount == 32 && MasksAre(info, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u));
    std::vector<std::uint8_t> raw;
    if (!direct) raw.resize(static_cast<std::size_t>(p.rowBytes));
    const Channel red(info.masks[0]), green(info.masks[1]), blue(info.masks[2]), alpha(info.masks[3]);
    const bool toAlpha = p.format == TPixelFormat::pf32bit;

    for (int i = 0; i < h; ++i) {
        if ((i & 63) == 0) ThrowIfCancelled();
        std::uint8_t* row = bmp.ScanLine(info.topDown ? i : h - 1 - i);
        if (direct) {
            ReadExact(stream, row, static_cast<std::size_t>(p.rowBytes));
            if (p.format == TPixelFormat::pf15bit) {
                // The top bit of a 5-5-5 pixel is unused; keep it clear.
                for (int x = 0; x < w; ++x) row[2 * x + 1] &= 0x7F;
            }
            if (checkIndex) maxIndex = std::max(maxIndex, MaxIndex(row, w, p.format));
            continue;
        }
        ReadExact(stream, raw.data(), raw.size());
        if (info.bitCount == 2) {
            // Four 2-bit indices per byte become 4-bit indices.
            for (int x = 0; x < w; ++x) {
                const unsigned v = (raw[x >> 2] >> (6 - 2 * (x & 3))) & 3;
                maxIndex = std::max(maxIndex, v);
                row[x >> 1] = static_cast<std::uint8_t>(row[x >> 1] | ((x & 1) ? v : v << 4));
            }
            continue;
        }
        // Bit fields into 24 or 32 bits.
        const int step = info.bitCount / 8;
        const int out = toAlpha ? 4 : 3;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* s = raw.data() + static_cast<std::size_t>(x) * step;
            const std::uint32_t v = step == 2 ? U16(s) : U32(s);
            std::uint8_t* d = row + static_cast<std::size_t>(x) * out;
            d[0] = blue(v);
            d[1] = green(v);
            d[2] = red(v);
            if (toAlpha) d[3] = alpha(v);
        }
    }
    if (indexed && maxIndex >= p.palette.size()) Fail(kBmpNotValid);
}

// Run-length data: pairs (count, value) give count pixels; count 0 is an
// escape: 0 end of row, 1 end of picture, 2 move right and up by the next
// two bytes, 3..255 that many literal pixels, padded to an even byte count.
// In RLE4 a value holds two pixels (high nibble first) used in turn.
void ReadRle(TStream& stream, const Parsed& p, TBitmap& bmp) {
    const TBmpInfo& info = p.info;
    const bool four = info.compression == kBiRle4;
    const int w = info.width, h = info.height;
    const std::uint64_t room = static_cast<std::uint64_t>(p.total - p.offBits);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(p.sizeImage != 0 ? p.sizeImage : room));
    ReadExact(stream, data.data(), data.size());

    const std::size_t size = data.size();
    std::size_t pos = 0;
    std::int64_t x = 0, y = 0;  // y counts stored rows (bottom-up unless top-down)
    unsigned maxIndex = 0;
    auto row = [&]() { return bmp.ScanLine(static_cast<int>(info.topDown ? y : h - 1 - y)); };
    auto put = [&](std::uint8_t* r, std::int64_t px, unsigned v) {
        maxIndex = std::max(maxIndex, v);
        if (!four) {
            r[px] = static_cast<std::uint8_t>(v);
        } else if (px & 1) {
            r[px >> 1] = static_cast<std::uint8_t>((r[px >> 1] & 0xF0) | v);
        } else {
            r[px >> 1] = static_cast<std::uint8_t>((r[px >> 1] & 0x0F) | (v << 4));
        }
    };
    // Pixels written must lie inside the picture.
    auto room_for = [&](std::int64_t n) {
        if (y >= h || x + n > w) Fail(kBmpBadRle);
    };

    bool ended = false;
    while (!ended) {
        if (size - pos < 2) {
            // Data that end without the end-of-picture code are accepted once
            // every row has been given.
            if (y >= h) break;
            Fail(kBmpTruncated);
        }
        const unsigned count = data[pos], value = data[pos + 1];
        pos += 2;
        if (count > 0) {
            room_for(count);
            std::uint8_t* r = row();
            if (!four) {
                std::memset(r + x, static_cast<int>(value), count);
                maxIndex = std::max(maxIndex, value);
            } else {
                for (unsigned i = 0; i < count; ++i) put(r, x + i, (i & 1) ? (value & 15) : (value >> 4));
            }
            x += count;
            continue;
        }
        switch (value) {
            case 0:  // end of row
                x = 0;
                ++y;
                if ((y & 63) == 0) ThrowIfCancelled();
                break;
            case 1: ended = true; break;
            case 2: {
                if (size - pos < 2) Fail(kBmpTruncated);
                x += data[pos];
                y += data[pos + 1];
                pos += 2;
                if (x > w || y > h) Fail(kBmpBadRle);
                break;
            }
            default: {
                const unsigned n = value;
                const std::size_t bytes = four ? (n + 1) / 2 : n;
                if (size - pos < bytes) Fail(kBmpTruncated);
                room_for(n);
                std::uint8_t* r = row();
                for (unsigned i = 0; i < n; ++i) {
                    const unsigned v = four ? ((i & 1) ? data[pos + i / 2] & 15 : data[pos + i / 2] >> 4) : data[pos + i];
                    put(r, x + i, v);
                }
                x += n;
                pos += bytes + (bytes & 1);
                pos = std::min(pos, size);
                break;
            }
        }
    }
    if (maxIndex >= p.palette.size()) Fail(kBmpNotValid);
}

}  // namespace

TBmpInfo ReadBmpInfo(TStream& stream) { return ReadHeaders(stream).info; }

void ReadBmp(TStream& stream, TBitmap& bmp) {
    const Parsed p = ReadHeaders(stream);
    TBitmap out;
    out.SetPixelFormat(p.format);
    if (IsIndexed(p.format)) out.SetPalette(p.palette);
    out.SetSize(p.info.width, p.info.height);
    if (!out.Empty()) {
        stream.SetPosition(p.base + p.offBits);
        if (p.info.compression == kBiRle8 || p.info.compression == kBiRle4)
            ReadRle(stream, p, out);
        else
            ReadUncompressed(stream, p, out);
    }
    out.SetTransparent(bmp.Transparent());
    out.SetTransparentColor(bmp.TransparentColorFixed() ? bmp.TransparentColor() : clNone);
    bmp = std::move(out);
}

void WriteBmp(TStream& stream, const TBitmap& bmp) {
    const TPixelFormat pf = bmp.PixelFormat();
    const int w = bmp.Width(), h = bmp.Height();
    const int bits = StorageBits(pf);
    const std::size_t stride = TBitmap::StrideFor(w, pf);

    // The colour table covers every index the pixels use: entries the
    // bitmap's palette lacks are written black, the colour they show as.
    TPalette palette;
    if (IsIndexed(pf)) {
        palette = bmp.Palette();
        const std::size_t cap = std::size_t{1} << bits;
        if (palette.size() > cap) palette.resize(cap);
        if (palette.size() < cap && !bmp.Empty()) {
            unsigned maxIndex = 0;
            for (int y = 0; y < h; ++y) maxIndex = std::max(maxIndex, MaxIndex(bmp.ScanLineRead(y), w, pf));
            if (maxIndex >= palette.size()) palette.resize(maxIndex + 1);
        }
        if (palette.empty()) palette.resize(1);
    }

    const std::uint32_t maskBytes = pf == TPixelFormat::pf16bit ? 12 : 0;
    const std::uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + maskBytes + 4 * palette.size();
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h);
    const std::uint64_t fileSize = offBits + imageBytes;
    if (fileSize > 0xFFFFFFFFu) Fail(kBmpTooLargeToWrite);

    std::vector<std::uint8_t> head(static_cast<std::size_t>(offBits), 0);
    std::uint8_t* f = head.data();
    f[0] = 'B';
    f[1] = 'M';
    Put32(f + 2, static_cast<std::uint32_t>(fileSize));
    Put32(f + 10, static_cast<std::uint32_t>(offBits));
    std::uint8_t* i = f + kFileHeaderSize;
    Put32(i, kInfoHeaderSize);
    Put32(i + 4, static_cast<std::uint32_t>(w));
    Put32(i + 8, static_cast<std::uint32_t>(h));
    Put16(i + 12, 1);
    Put16(i + 14, static_cast<std::uint32_t>(bits));
    Put32(i + 16, pf == TPixelFormat::pf16bit ? kBiBitfields : kBiRgb);
    Put32(i + 20, static_cast<std::uint32_t>(imageBytes));
    Put32(i + 32, static_cast<std::uint32_t>(palette.size()));
    std::uint8_t* m = i + kInfoHeaderSize;
    if (pf == TPixelFormat::pf16bit) {
        Put32(m, 0xF800);
        Put32(m + 4, 0x07E0);
        Put32(m + 8, 0x001F);
        m += 12;
    }
    for (const auto& e : palette) {
        m[0] = e.b;
        m[1] = e.g;
        m[2] = e.r;
        m += 4;
    }
    stream.WriteBuffer(head.data(), head.size());
    if (stride == 0) return;
    for (int y = h - 1; y >= 0; --y) stream.WriteBuffer(bmp.ScanLineRead(y), stride);
}

}  // namespace velmaro
