// Drawing the device-independent bitmaps inside metafile records (checked
// by ParseDib, platform/metafile_dib.cpp) as Qt pictures, and the text code
// pages of metafile fonts.
#include <algorithm>

#include "platform/dib.h"
#include "platform/metafile_play.h"

namespace velmaro::wmf {

// Builds the colour table first, then takes one of two paths: run-length data is expanded to
// palette indices and looked up, while uncompressed rows are unpacked pixel by pixel according to
// the bit depth. Both paths write the output from the top down and use storedRow to find the
// matching source row. The uncompressed path reads rows without consulting bits.n, so the bitmap
// must already be known to hold height times stride bytes.
QImage DecodeDib(const Params& dib, const DibInfo& info, const std::vector<QRgb>& palette) {
    QImage img(info.width, info.height, QImage::Format_RGB32);
    // QImage is null for an empty size or a failed allocation; scanLine must not be reached then,
    // and callers get the null picture back.
    if (img.isNull()) return img;

    // Sized by depth, not by the stored count: 4 bits give 16 entries, and entries the file leaves
    // out stay black. Above 8 bits a single unused entry remains.
    std::vector<QRgb> table(std::size_t{1} << (info.bits <= 8 ? info.bits : 0), qRgb(0, 0, 0));
    if (info.bits <= 8) {
        const int n = std::min<int>(info.tableEntries, static_cast<int>(table.size()));
        for (int i = 0; i < n; ++i) {
            const std::size_t off = info.tableOffset + static_cast<std::size_t>(i) * static_cast<std::size_t>(info.entrySize);
            // Two-byte entries are indices into the caller's palette; wider ones hold the colour
            // itself as blue, green, red.
            if (info.entrySize == 2) {
                const std::size_t idx = dib.u16(off);
                table[static_cast<std::size_t>(i)] = idx < palette.size() ? palette[idx] : qRgb(0, 0, 0);
            } else {
                table[static_cast<std::size_t>(i)] = qRgb(dib.u8(off + 2), dib.u8(off + 1), dib.u8(off));
            }
        }
    }
    auto lookup = [&](std::size_t idx) { return idx < table.size() ? table[idx] : qRgb(0, 0, 0); };

    // Both offset and size are clamped to the record, so the subtraction cannot wrap below zero.
    const Params bits{dib.p + std::min(info.bitsOffset, dib.n), std::min(info.bitsSize, dib.n - std::min(info.bitsOffset, dib.n))};
    const std::size_t w = static_cast<std::size_t>(info.width);
    // Bottom-up bitmaps store the last row first: with height 10, output row 0 comes from stored
    // row 9.
    const auto storedRow = [&](int y) { return info.topDown ? y : info.height - 1 - y; };
    if (info.compression == kBiRle8 || info.compression == kBiRle4) {
        // One palette index a pixel, in stored row order; pixels the codes
        // skip keep index 0.
        std::vector<std::uint8_t> idx(w * static_cast<std::size_t>(info.height), 0);
        // The decoder writes rows as stored; flipping is left to the copy loop below, so doing it
        // here too would cancel it out.
        DecodeDibRle({bits.p, bits.n}, info.width, info.height, info.compression == kBiRle4, false,
                     [&](int y) { return idx.data() + static_cast<std::size_t>(y) * w; });
        for (int y = 0; y < info.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            const std::uint8_t* src = idx.data() + static_cast<std::size_t>(storedRow(y)) * w;
            for (std::size_t x = 0; x < w; ++x) row[x] = lookup(src[x]);
        }
        return img;
    }

    const TBmpInfo rowInfo = [&] {
        TBmpInfo r;
        r.width = info.width;
        r.bitCount = info.bits;
        return r;
    }();
    // DIB rows are padded to a multiple of four bytes, so 3 pixels at 24 bits occupy 12 bytes, not
    // 9.
    const std::size_t stride = static_cast<std::size_t>(DibRowBytes(rowInfo));
    // Plain 32-bit pixels are blue, green, red, unused.
    const bool plain32 = info.bits == 32 && info.compression == kBiRgb;
    // Only the 16-bit and 32-bit cases use these channels.
    const TDibChannel red(plain32 ? 0xFF0000u : info.masks[0]), green(plain32 ? 0xFF00u : info.masks[1]),
        blue(plain32 ? 0xFFu : info.masks[2]);
    for (int y = 0; y < info.height; ++y) {
        const std::uint8_t* src = bits.p + static_cast<std::size_t>(storedRow(y)) * stride;
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (std::size_t x = 0; x < w; ++x) {
            switch (info.bits) {
            case 1: row[x] = lookup((src[x / 8] >> (7 - x % 8)) & 1); break;
            // The leftmost pixel sits in the highest bits: byte 0x1B yields indices 0, 1, 2, 3.
            case 2: row[x] = lookup((src[x / 4] >> (6 - 2 * (x % 4))) & 3); break;
            // Even pixels take the high nibble: 0xA3 gives 10, then 3.
            case 4: row[x] = lookup((x & 1) ? (src[x / 2] & 15) : (src[x / 2] >> 4)); break;
            case 8: row[x] = lookup(src[x]); break;
            case 16: {
                const std::uint32_t v = static_cast<std::uint32_t>(src[2 * x] | (src[2 * x + 1] << 8));
                row[x] = qRgb(red(v), green(v), blue(v));
                break;
            }
            case 24: row[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
            default: {
                // Each byte is widened to unsigned before shifting, since a shift by 24 could
                // otherwise reach the sign bit of int.
                const std::uint32_t v = static_cast<std::uint32_t>(src[4 * x]) | (static_cast<std::uint32_t>(src[4 * x + 1]) << 8) |
                                        (static_cast<std::uint32_t>(src[4 * x + 2]) << 16) |
                                        (static_cast<std::uint32_t>(src[4 * x + 3]) << 24);
                row[x] = qRgb(red(v), green(v), blue(v));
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

// Each byte becomes exactly one UTF-16 unit, so the result has count characters and zero bytes do
// not end it.
QString DecodeText(const std::uint8_t* bytes, std::size_t count, int charset) {
    QString s;
    s.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        char16_t c = b;
        if (charset == RUSSIAN_CHARSET) {
            // For example, 0xE0 maps to 0x0410 + 0x20 = U+0430.
            if (b >= 0xC0) c = static_cast<char16_t>(0x0410 + (b - 0xC0));
            else if (b >= 0x80) c = kCp1251High[b - 0x80];
        } else if (b >= 0x80 && b < 0xA0) {
            // Bytes outside 80h to 9Fh keep their own value, which is already their Unicode code
            // point.
            c = kCp1252High[b - 0x80];
        }
        s.append(QChar(c));
    }
    return s;
}

}  // namespace velmaro::wmf
