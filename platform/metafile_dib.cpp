// Device-independent bitmaps inside metafile records, and the text code
// pages of metafile fonts.
//
// A bitmap in a record: an information header (12 bytes in the old core form
// with 16-bit sizes and 3-byte colours, else 40 bytes or more with 32-bit
// sizes), bit-field masks after a 40-byte header when the compression says
// so, the colour table (4-byte blue, green, red, unused entries, or 16-bit
// palette indices), then the pixel rows, bottom row first unless the height
// is negative, each padded to 4 bytes (or run-length coded for 4 and 8 bits).
#include <algorithm>
#include <bit>

#include "platform/limits.h"
#include "platform/metafile_records.h"

namespace velmaro::wmf {

namespace {

// A run-length coded bitmap may expand beyond its stored bytes; real files
// stay far below this, a forged header cannot make a tiny record allocate
// gigabytes.
constexpr std::uint64_t kRleFreePixels = 1u << 22;
constexpr std::uint64_t kRlePixelsPerByte = 256;

std::uint64_t StrideOf(std::uint64_t width, int bits) { return ((width * static_cast<std::uint64_t>(bits) + 31) / 32) * 4; }

struct Mask {
    int shift = 0;
    std::uint64_t max = 0;
};

Mask MaskOf(std::uint32_t m) {
    Mask r;
    if (m == 0) return r;
    r.shift = std::countr_zero(m);
    r.max = m >> r.shift;
    return r;
}

std::uint8_t Channel(std::uint32_t v, std::uint32_t mask, const Mask& m) {
    if (m.max == 0) return 0;
    const std::uint64_t c = (v & mask) >> m.shift;
    return static_cast<std::uint8_t>((c * 255 + m.max / 2) / m.max);
}

}  // namespace

std::string ParseDib(const Params& dib, std::uint16_t colorUsage, DibInfo& info) {
    info = DibInfo{};
    if (dib.n < 12) return "header missing";
    const std::uint32_t hsize = dib.u32(0);
    std::int64_t width = 0, height = 0;
    int planes = 0;
    std::size_t pos = 0;
    std::uint32_t clrUsed = 0;
    bool core = false;
    if (hsize == 12) {
        core = true;
        width = dib.u16(4);
        height = dib.u16(6);
        planes = dib.u16(8);
        info.bits = dib.u16(10);
        pos = 12;
    } else if (hsize >= 40 && hsize <= dib.n) {
        width = dib.s32(4);
        height = dib.s32(8);
        planes = dib.u16(12);
        info.bits = dib.u16(14);
        info.compression = dib.u32(16);
        clrUsed = dib.u32(32);
        pos = hsize;
    } else {
        return "header size " + std::to_string(hsize) + " not valid";
    }
    if (planes != 1) return "plane count not 1";
    if (width <= 0 || height == 0) return "size not valid";
    if (height < 0) {
        info.topDown = true;
        height = -height;
    }
    switch (info.bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return "bit depth " + std::to_string(info.bits) + " not valid";
    }
    switch (info.compression) {
    case BI_RGB: break;
    case BI_RLE8: if (info.bits != 8 || info.topDown) return "compression does not fit its depth"; break;
    case BI_RLE4: if (info.bits != 4 || info.topDown) return "compression does not fit its depth"; break;
    case BI_BITFIELDS: if (info.bits != 16 && info.bits != 32) return "compression does not fit its depth"; break;
    default: info.supported = false; break;  // JPEG or PNG inside: sound, not drawn
    }
    if (!PictureSizeAllowed(width, height)) return "larger than the picture limit";
    info.width = static_cast<int>(width);
    info.height = static_cast<int>(height);

    if (info.compression == BI_BITFIELDS) {
        if (hsize == 40) {
            if (dib.n - pos < 12) return "bit-field masks missing";
            for (int i = 0; i < 3; ++i) info.masks[i] = dib.u32(pos + 4 * static_cast<std::size_t>(i));
            pos += 12;
        } else if (hsize >= 52) {
            for (int i = 0; i < 3; ++i) info.masks[i] = dib.u32(40 + 4 * static_cast<std::size_t>(i));
        } else {
            return "bit-field masks missing";
        }
    } else if (info.bits == 16) {
        info.masks[0] = 0x7C00; info.masks[1] = 0x03E0; info.masks[2] = 0x001F;
    } else if (info.bits == 32) {
        info.masks[0] = 0xFF0000; info.masks[1] = 0xFF00; info.masks[2] = 0xFF;
    }

    info.entrySize = colorUsage == DIB_PAL_COLORS ? 2 : (core ? 3 : 4);
    std::uint64_t entries = 0;
    if (info.bits <= 8) entries = clrUsed != 0 ? clrUsed : (1u << info.bits);
    else entries = clrUsed;  // an optional table ahead of true-colour pixels
    if (entries > 65536) return "colour table too large";
    info.tableOffset = pos;
    info.tableEntries = static_cast<int>(entries);
    const std::uint64_t tableBytes = entries * static_cast<std::uint64_t>(info.entrySize);
    if (tableBytes > dib.n - pos) return "colour table runs past the record";
    pos += static_cast<std::size_t>(tableBytes);
    info.bitsOffset = pos;
    info.bitsSize = dib.n - pos;

    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (!info.supported) return {};
    if (info.compression == BI_RLE8 || info.compression == BI_RLE4) {
        if (pixels > kRleFreePixels + static_cast<std::uint64_t>(info.bitsSize) * kRlePixelsPerByte)
            return "run-length data too short for its size";
    } else {
        const std::uint64_t need = StrideOf(static_cast<std::uint64_t>(width), info.bits) * static_cast<std::uint64_t>(height);
        if (need > info.bitsSize) return "pixel data runs past the record";
    }
    return {};
}

namespace {

// Run-length coded rows into one palette index per pixel, bottom row first.
// Pixels the codes skip keep index 0.
std::vector<std::uint8_t> DecodeRle(const Params& src, int width, int height, bool four) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<std::uint8_t> out(w * static_cast<std::size_t>(height), 0);
    std::size_t x = 0, y = 0, pos = 0;
    auto put = [&](std::uint8_t v) {
        if (x < w && y < static_cast<std::size_t>(height)) out[y * w + x] = v;
        ++x;
    };
    while (pos + 2 <= src.n && y < static_cast<std::size_t>(height)) {
        const std::uint8_t count = src.u8(pos), value = src.u8(pos + 1);
        pos += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) put(four ? static_cast<std::uint8_t>((i & 1) ? (value & 15) : (value >> 4)) : value);
            continue;
        }
        if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (pos + 2 > src.n) break;
            x += src.u8(pos);
            y += src.u8(pos + 1);
            pos += 2;
        } else {
            const std::size_t n = value;
            const std::size_t stored = four ? (n + 1) / 2 : n;
            if (stored > src.n - pos) break;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = src.u8(pos + (four ? i / 2 : i));
                put(four ? static_cast<std::uint8_t>((i & 1) ? (b & 15) : (b >> 4)) : b);
            }
            pos += (stored + 1) & ~std::size_t{1};
        }
    }
    return out;
}

}  // namespace

QImage DecodeDib(const Params& dib, const DibInfo& info, const std::vector<QRgb>& palette) {
    QImage img(info.width, info.height, QImage::Format_RGB32);
    if (img.isNull()) return img;

    std::vector<QRgb> table(std::size_t{1} << (info.bits <= 8 ? info.bits : 0), qRgb(0, 0, 0));
    if (info.bits <= 8) {
        const int n = std::min<int>(info.tableEntries, static_cast<int>(table.size()));
        for (int i = 0; i < n; ++i) {
            const std::size_t off = info.tableOffset + static_cast<std::size_t>(i) * static_cast<std::size_t>(info.entrySize);
            if (info.entrySize == 2) {
                const std::size_t idx = dib.u16(off);
                table[static_cast<std::size_t>(i)] = idx < palette.size() ? palette[idx] : qRgb(0, 0, 0);
            } else {
                table[static_cast<std::size_t>(i)] = qRgb(dib.u8(off + 2), dib.u8(off + 1), dib.u8(off));
            }
        }
    }
    auto lookup = [&](std::size_t idx) { return idx < table.size() ? table[idx] : qRgb(0, 0, 0); };

    const Params bits = dib.tail(info.bitsOffset);
    const std::size_t w = static_cast<std::size_t>(info.width);
    if (info.compression == BI_RLE8 || info.compression == BI_RLE4) {
        const std::vector<std::uint8_t> idx = DecodeRle(bits, info.width, info.height, info.compression == BI_RLE4);
        for (int y = 0; y < info.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(info.height - 1 - y));
            for (std::size_t x = 0; x < w; ++x) row[x] = lookup(idx[static_cast<std::size_t>(y) * w + x]);
        }
        return img;
    }

    const std::size_t stride = static_cast<std::size_t>(StrideOf(w, info.bits));
    const Mask mr = MaskOf(info.masks[0]), mg = MaskOf(info.masks[1]), mb = MaskOf(info.masks[2]);
    for (int y = 0; y < info.height; ++y) {
        const int stored = info.topDown ? y : info.height - 1 - y;
        const std::uint8_t* src = bits.p + static_cast<std::size_t>(stored) * stride;
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (std::size_t x = 0; x < w; ++x) {
            switch (info.bits) {
            case 1: row[x] = lookup((src[x / 8] >> (7 - x % 8)) & 1); break;
            case 4: row[x] = lookup((x & 1) ? (src[x / 2] & 15) : (src[x / 2] >> 4)); break;
            case 8: row[x] = lookup(src[x]); break;
            case 16: {
                const std::uint32_t v = static_cast<std::uint32_t>(src[2 * x] | (src[2 * x + 1] << 8));
                row[x] = qRgb(Channel(v, info.masks[0], mr), Channel(v, info.masks[1], mg), Channel(v, info.masks[2], mb));
                break;
            }
            case 24: row[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
            default: {
                const std::uint32_t v = static_cast<std::uint32_t>(src[4 * x]) | (static_cast<std::uint32_t>(src[4 * x + 1]) << 8) |
                                        (static_cast<std::uint32_t>(src[4 * x + 2]) << 16) |
                                        (static_cast<std::uint32_t>(src[4 * x + 3]) << 24);
                row[x] = qRgb(Channel(v, info.masks[0], mr), Channel(v, info.masks[1], mg), Channel(v, info.masks[2], mb));
                break;
            }
            }
        }
    }
    return img;
}

namespace {

// Windows-1251, bytes 80h to BFh (C0h to FFh are U+0410 to U+044F).
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};
// Windows-1252, bytes 80h to 9Fh (the rest is Latin-1).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};
constexpr int RUSSIAN_CHARSET = 204;

}  // namespace

QString DecodeText(const std::uint8_t* bytes, std::size_t count, int charset) {
    QString s;
    s.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        char16_t c = b;
        if (charset == RUSSIAN_CHARSET) {
            if (b >= 0xC0) c = static_cast<char16_t>(0x0410 + (b - 0xC0));
            else if (b >= 0x80) c = kCp1251High[b - 0x80];
        } else if (b >= 0x80 && b < 0xA0) {
            c = kCp1252High[b - 0x80];
        }
        s.append(QChar(c));
    }
    return s;
}

}  // namespace velmaro::wmf
