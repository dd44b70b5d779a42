// Windows BMP reader and writer.
//
// Reading follows the reader shape: the headers are read through a bounded
// ByteReader over a window of the stream (the file header here, the
// information header and masks by the shared bitmap parser of
// platform/dib.h); the properties and every refusal come next (header
// fields, the picture limit, the colour table and the pixel array against
// the bytes the stream really holds); the converter of the stored rows is
// chosen once; only then is the bitmap allocated and filled, row by row. A
// run-length file is read whole into memory first: its size is bounded by
// the stream, not by a header field. Every multi-byte field is little-endian.
//
// File header: 0 "BM", 2 file size (not consulted: writers get it wrong, and
// the bytes present tell whether the file is cut), 6 two reserved words,
// 10 offset of the pixel array.
#include "platform/bmp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/byte_reader.h"
#include "platform/cancel.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {

namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
// The file header, the largest information header and four masks.
constexpr std::int64_t kHeadBytes = kFileHeaderSize + 124 + 16;

[[noreturn]] void Fail(const char* text) { throw EInvalidGraphic(text); }
[[noreturn]] void Truncated() { DibFail(TDibFault::Truncated, "the file ends early"); }
[[noreturn]] void NotValid() { DibFail(TDibFault::Malformed, "a size field is not valid"); }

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
        if (got == 0) Truncated();
        p += got;
        n -= got;
    }
}

bool MasksAre(const TBmpInfo& i, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return i.masks[0] == r && i.masks[1] == g && i.masks[2] == b && i.masks[3] == a;
}

// How stored rows become bitmap rows, chosen once per file.
enum class TRowConverter {
    Direct,     // stored exactly as the bitmap holds them
    Direct555,  // as stored, the unused top bit of each 5-5-5 pixel cleared
    TwoBit,     // four 2-bit indices a byte into 4-bit indices
    BitFields,  // bit-field pixels scaled into 24 or 32 bits
};

// Everything the headers say, checked, plus where the data are.
struct Parsed {
    TBmpInfo info;
    std::int64_t base = 0;        // stream position of the file header
    std::int64_t total = 0;       // bytes of the stream from `base` on
    std::int64_t offBits = 0;     // pixel array, from `base`
    std::uint64_t rowBytes = 0;   // stored row, padded to 4 bytes
    std::uint64_t dataBytes = 0;  // bytes of the pixel array read
    TPalette palette;
    TPixelFormat format = TPixelFormat::pf24bit;
    TRowConverter converter = TRowConverter::Direct;
};

// The bitmap format the pixels load into.
TPixelFormat FormatOf(const TBmpInfo& info) {
    switch (info.bitCount) {
        case 1: return TPixelFormat::pf1bit;
        case 2:
        case 4: return TPixelFormat::pf4bit;
        case 8: return TPixelFormat::pf8bit;
        case 16:
            if (MasksAre(info, 0x7C00, 0x03E0, 0x001F, 0)) return TPixelFormat::pf15bit;
            if (MasksAre(info, 0xF800, 0x07E0, 0x001F, 0)) return TPixelFormat::pf16bit;
            return info.masks[3] ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
        case 24: return TPixelFormat::pf24bit;
        default:
            if (info.compression == kBiRgb) return TPixelFormat::pf32bit;
            return info.masks[3] ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
    }
}

TRowConverter ConverterOf(const TBmpInfo& info, TPixelFormat pf) {
    if (info.bitCount == 2) return TRowConverter::TwoBit;
    if (pf == TPixelFormat::pf15bit) return TRowConverter::Direct555;
    if (info.compression == kBiRgb || pf == TPixelFormat::pf16bit ||
        (info.bitCount == 32 && MasksAre(info, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u)))
        return TRowConverter::Direct;
    return TRowConverter::BitFields;
}

// Header -> properties -> validation: reads and checks the file header, the
// information header, the masks and the colour table, and locates the pixel
// array inside the stream. Nothing the size of the picture is allocated.
Parsed ReadHeaders(TStream& stream) {
    Parsed p;
    p.base = stream.Position();
    p.total = std::max<std::int64_t>(0, stream.Size() - p.base);

    // Header: never more bytes than the stream holds.
    const StreamWindow head(stream, static_cast<std::uint64_t>(std::min(p.total, kHeadBytes)), Truncated);
    ByteReader in = head.reader();
    if (in.size() < 2) Truncated();
    const std::uint8_t b = in.u8(), m = in.u8();
    if (b != 'B' || m != 'M') DibFail(TDibFault::Malformed, "no BM signature");
    in.skip(8);  // file size and the reserved words
    p.offBits = in.u32le();
    const TDibHeader header = ReadDibHeader(in);

    // Properties and validation.
    p.info = CheckDibHeader(header, "BMP");
    TBmpInfo& info = p.info;
    ReadDibMasks(in, header, info);
    const std::uint64_t paletteStart = in.pos();
    if (static_cast<std::uint64_t>(p.offBits) < paletteStart) DibFail(TDibFault::Malformed, "pixel offset inside the headers");
    if (p.offBits > p.total) Truncated();

    // Colour table. The count is the header's "colours used", else the full
    // 2^bits of an indexed file; a core header has no count, so its table
    // runs up to the pixel array. Tables longer than 2^bits (some writers pad
    // them) have their first 2^bits entries used; tables cut short by the
    // pixel array give the entries that are there. A count the file cannot
    // hold at all is an impossible field, not a cut file.
    const int entrySize = header.Core() ? 3 : 4;
    const std::uint64_t clrUsed = info.clrUsed;
    if (clrUsed != 0 && CheckedAdd(paletteStart, CheckedMul(entrySize, clrUsed, NotValid), NotValid) >
                            static_cast<std::uint64_t>(p.total))
        DibFail(TDibFault::Malformed, "colour table larger than the file");
    if (info.bitCount <= 8) {
        const std::uint64_t full = std::uint64_t{1} << info.bitCount;
        std::uint64_t count = clrUsed != 0 ? clrUsed : full;
        count = std::min(count, full);
        count = std::min<std::uint64_t>(count, (static_cast<std::uint64_t>(p.offBits) - paletteStart) / entrySize);
        if (count == 0) DibFail(TDibFault::Malformed, "no colour table");
        stream.SetPosition(p.base + static_cast<std::int64_t>(paletteStart));
        const StreamWindow table(stream, count * static_cast<std::uint64_t>(entrySize), Truncated);
        ByteReader t = table.reader();
        p.palette = ReadDibPalette(t, static_cast<std::size_t>(count), entrySize);
        info.paletteEntries = static_cast<int>(count);
    }

    // The pixel array must lie inside the stream.
    p.rowBytes = DibRowBytes(info);
    const std::uint64_t room = static_cast<std::uint64_t>(p.total - p.offBits);
    if (info.RunLength()) {
        if (info.sizeImage > room) Truncated();
        p.dataBytes = info.sizeImage != 0 ? info.sizeImage : room;
    } else {
        // Rows cut off by the end make a truncated file; rows that are all
        // there beside an image size the file cannot hold, a false field.
        p.dataBytes = CheckedMul(p.rowBytes, static_cast<std::uint64_t>(info.height), NotValid);
        if (p.dataBytes > room) Truncated();
        if (info.sizeImage > room) DibFail(TDibFault::Malformed, "image size larger than the file");
    }

    // The converter, chosen once.
    p.format = FormatOf(info);
    p.converter = ConverterOf(info, p.format);
    return p;
}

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

// Rows: stored rows through the chosen converter.
void ReadUncompressed(TStream& stream, const Parsed& p, TBitmap& bmp) {
    const TBmpInfo& info = p.info;
    const int w = info.width, h = info.height;
    const bool indexed = IsIndexed(p.format);
    // Out-of-table indices are checked only when the table is short.
    const bool checkIndex = indexed && p.palette.size() < (std::size_t{1} << StorageBits(p.format));
    unsigned maxIndex = 0;
    const bool direct = p.converter == TRowConverter::Direct || p.converter == TRowConverter::Direct555;
    std::vector<std::uint8_t> raw;
    if (!direct) raw.resize(static_cast<std::size_t>(p.rowBytes));
    const TDibChannel red(info.masks[0]), green(info.masks[1]), blue(info.masks[2]), alpha(info.masks[3]);
    const bool toAlpha = p.format == TPixelFormat::pf32bit;

    for (int i = 0; i < h; ++i) {
        if ((i & 63) == 0) ThrowIfCancelled();
        std::uint8_t* row = bmp.ScanLine(info.topDown ? i : h - 1 - i);
        if (direct) {
            ReadExact(stream, row, static_cast<std::size_t>(p.rowBytes));
            if (p.converter == TRowConverter::Direct555) {
                for (int x = 0; x < w; ++x) row[2 * x + 1] &= 0x7F;
            }
            if (checkIndex) maxIndex = std::max(maxIndex, MaxIndex(row, w, p.format));
            continue;
        }
        ReadExact(stream, raw.data(), raw.size());
        if (p.converter == TRowConverter::TwoBit) {
            for (int x = 0; x < w; ++x) {
                const unsigned v = (raw[x >> 2] >> (6 - 2 * (x & 3))) & 3;
                maxIndex = std::max(maxIndex, v);
                row[x >> 1] = static_cast<std::uint8_t>(row[x >> 1] | ((x & 1) ? v : v << 4));
            }
            continue;
        }
        const int step = info.bitCount / 8;
        const int out = toAlpha ? 4 : 3;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* s = raw.data() + static_cast<std::size_t>(x) * step;
            const std::uint32_t v = step == 2 ? std::uint32_t(s[0] | (s[1] << 8))
                                              : std::uint32_t(s[0]) | (std::uint32_t(s[1]) << 8) |
                                                    (std::uint32_t(s[2]) << 16) | (std::uint32_t(s[3]) << 24);
            std::uint8_t* d = row + static_cast<std::size_t>(x) * out;
            d[0] = blue(v);
            d[1] = green(v);
            d[2] = red(v);
            if (toAlpha) d[3] = alpha(v);
        }
    }
    if (indexed && maxIndex >= p.palette.size()) DibFail(TDibFault::Malformed, "palette index past the table");
}

// Rows: run-length data, decoded by the shared decoder.
void ReadRle(TStream& stream, const Parsed& p, TBitmap& bmp) {
    const TBmpInfo& info = p.info;
    const int h = info.height;
    const StreamWindow data(stream, p.dataBytes, Truncated);
    const TRleResult r = DecodeDibRle(data.bytes(), info.width, h, info.compression == kBiRle4,
                                      p.format == TPixelFormat::pf4bit,
                                      [&](int y) { return bmp.ScanLine(info.topDown ? y : h - 1 - y); });
    if (!r.complete) Truncated();
    if (r.maxIndex >= p.palette.size()) DibFail(TDibFault::Malformed, "palette index past the table");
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
        if (p.info.RunLength())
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
