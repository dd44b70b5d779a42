/*
 * Takes a DIB apart in stages that share one ByteReader, whose position carries from each stage to
 * the next. ReadDibHeader collects the raw fields, CheckDibHeader judges them and builds the
 * TBmpInfo, and ReadDibMasks completes that with the bit-field masks, which may lie after the
 * header. The colour table follows through ReadDibPalette. The pixel helpers work on bytes already
 * in memory and rely on the sizes checked earlier.
 */
#include "platform/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_reader.h"
#include "platform/cancel.h"
#include "platform/checked.h"
#include "platform/limits.h"

namespace velmaro {

namespace {

// Densities beyond 100,000 dots per inch (in pixels per metre) describe no
// real device; a header that carries one is taken as corrupt.
constexpr std::int32_t kMaxPixelsPerMetre = 3'937'008;

bool WindowsSize(std::uint32_t s) { return s == 40 || s == 52 || s == 56 || s == 108 || s == 124; }

// The (compression, depth) pairs that are read; `core` tells whether the
// OS/2 1.x header may carry it.
struct DepthRule {
    std::uint32_t compression;
    std::uint32_t bits;
    bool core;
};
// A pair missing here is rejected as malformed by CheckDibHeader, so a new depth needs a row as
// well as decoding code.
constexpr DepthRule kDepths[] = {
    {kBiRgb, 1, true},         {kBiRgb, 2, true},          {kBiRgb, 4, true},         {kBiRgb, 8, true},
    {kBiRgb, 16, false},       {kBiRgb, 24, true},         {kBiRgb, 32, false},       {kBiRle8, 8, false},
    {kBiRle4, 4, false},       {kBiBitfields, 16, false},  {kBiBitfields, 32, false}, {kBiAlphaBitfields, 16, false},
    {kBiAlphaBitfields, 32, false},
};

// Well-formed kinds that are not read, with the words appended to the text.
struct UnsupportedRule {
    std::uint32_t compression;
    std::uint32_t bits;  // 0: any depth
    bool os2Only;
    const char* what;
};
// The first match wins, so the OS/2 meaning of kBiJpeg must stand before the general one. Under a
// Windows header the kBiBitfields row does not match and the pair goes on to kDepths.
constexpr UnsupportedRule kUnsupported[] = {
    {kBiBitfields, 0, true, "Huffman 1D compression"},  // OS/2 2.x reuses 3 and 4
    {kBiJpeg, 0, true, "RLE24 compression"},
    {kBiJpeg, 0, false, "JPEG compression"},
    {kBiPng, 0, false, "PNG compression"},
    {kBiRgb, 64, false, "64 bits per pixel"},
};

// Shifts the low zeros away and tests for a solid run of ones: 0x07E0 becomes 0x3F, and 0x3F &
// 0x40 is 0, while 0x5 & 0x6 is 4 and fails. Zero returns early because shifting a 32-bit value by
// 32 is undefined.
bool Contiguous(std::uint32_t m) {
    if (m == 0) return true;
    const std::uint32_t shifted = m >> std::countr_zero(m);
    return (shifted & (shifted + 1)) == 0;
}

// Collects the bits taken so far in `seen`, so two channels cannot share a bit, and refuses bits
// above 15 for 16-bit pixels.
void CheckMasks(const TBmpInfo& info) {
    const std::uint32_t limit = info.bitCount == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    std::uint32_t seen = 0;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t m = info.masks[c];
        // Red, green and blue each need bits; alpha may be absent.
        if ((m == 0 && c < 3) || (m & ~limit) || !Contiguous(m) || (m & seen))
            DibFail(TDibFault::Malformed, "bit-field masks not valid");
        seen |= m;
    }
}

}  // namespace

// A 40-byte header counts as Windows, so of the accepted sizes only 16 to 64 without 40, 52 and 56
// count as OS/2 2.x.
bool TDibHeader::Os2() const { return !Core() && !WindowsSize(size); }

void DibFail(TDibFault fault, const std::string& why) {
    const char* text = fault == TDibFault::Truncated ? kBmpTruncated : kBmpNotValid;
    throw EDibError(fault, text, why);
}

// The size is checked before 4 is subtracted from it, so the subtraction cannot wrap. Reading
// through a sub-reader leaves `in` just past the header, however many of its fields are used.
TDibHeader ReadDibHeader(ByteReader& in) {
    TDibHeader h;
    h.size = in.u32le();
    if (!h.Core() && !WindowsSize(h.size) && (h.size < 16 || h.size > 64))
        DibFail(TDibFault::Malformed, "header size " + std::to_string(h.size) + " not valid");
    ByteReader f = in.sub(h.size - 4);
    if (h.Core()) {
        h.width = f.u16le();
        h.height = f.u16le();
        h.planes = f.u16le();
        h.bitCount = f.u16le();
        return h;
    }
    h.width = f.i32le();
    h.height = f.i32le();
    h.planes = f.u16le();
    h.bitCount = f.u16le();
    // The later fields of a short OS/2 2.x header are absent; offsets count
    // from the start of the header, whose size field is already read.
    auto field = [&](std::uint32_t offset, std::uint32_t& v) {
        // A field counts only when all its 4 bytes lie inside the header; otherwise `v` keeps its
        // value. Compression at offset 16 thus needs a header of 20 bytes and is read from
        // position 12 of `f`.
        if (h.size < offset + 4) return false;
        f.seek(offset - 4);
        v = f.u32le();
        return true;
    };
    field(16, h.compression);
    field(20, h.sizeImage);
    std::uint32_t x = 0, y = 0;
    // Both densities must be present: a 28-byte header holds only the first, so hasDensity is not
    // set.
    if (field(24, x) && field(28, y)) {
        h.hasDensity = true;
        h.xPelsPerMeter = static_cast<std::int32_t>(x);
        h.yPelsPerMeter = static_cast<std::int32_t>(y);
    }
    field(32, h.clrUsed);
    for (std::uint32_t c = 0; c < 4; ++c) field(40 + 4 * c, h.masks[c]);
    return h;
}

TBmpInfo CheckDibHeader(const TDibHeader& h, const std::string& label) {
    TBmpInfo info;
    info.headerSize = static_cast<int>(h.size);
    info.bitCount = static_cast<int>(h.bitCount);
    info.compression = h.compression;
    info.sizeImage = h.sizeImage;
    info.clrUsed = h.clrUsed;
    // Held in 64 bits so that negating a height of -2147483648 does not overflow.
    std::int64_t width = h.width, height = h.height;
    if (h.planes != 1) DibFail(TDibFault::Malformed, "plane count not 1");
    if (width < 0) DibFail(TDibFault::Malformed, "size not valid");
    if (height < 0) {
        info.topDown = true;
        height = -height;
    }

    // Runs before the kDepths test, so a recognised but unread kind is reported as Unsupported and
    // not as Malformed.
    for (const UnsupportedRule& u : kUnsupported) {
        if (u.compression == h.compression && (u.bits == 0 || u.bits == h.bitCount) && (!u.os2Only || h.Os2()))
            throw EDibError(TDibFault::Unsupported, std::string(kBmpUnsupported) + ": " + u.what, u.what);
    }
    const bool known = std::any_of(std::begin(kDepths), std::end(kDepths), [&](const DepthRule& r) {
        return r.compression == h.compression && r.bits == h.bitCount && (r.core || !h.Core());
    });
    if (!known)
        DibFail(TDibFault::Malformed, "bit depth " + std::to_string(h.bitCount) + " with compression " +
                                          std::to_string(h.compression) + " not valid");

    if (h.hasDensity && (h.xPelsPerMeter < 0 || h.yPelsPerMeter < 0 || h.xPelsPerMeter > kMaxPixelsPerMetre ||
                         h.yPelsPerMeter > kMaxPixelsPerMetre))
        DibFail(TDibFault::Malformed, "density not valid");

    // 0 x 0 is the empty bitmap (what writing one gives); a single zero side
    // is no picture, and would leave millions of empty rows to walk.
    if ((width == 0) != (height == 0)) DibFail(TDibFault::Malformed, "size not valid");
    if (!PictureSizeAllowed(width, height))
        throw EDibError(TDibFault::TooLarge, PictureTooLargeText(width, height, label), "larger than the picture limit");
    info.width = static_cast<std::int32_t>(width);
    info.height = static_cast<std::int32_t>(height);
    // Plain 16-bit pixels get the 5-5-5 masks here, so later code can treat them like a bit-field
    // layout.
    if (h.bitCount == 16 && !info.BitFields()) {
        info.masks[0] = 0x7C00;
        info.masks[1] = 0x03E0;
        info.masks[2] = 0x001F;
    }
    return info;
}

// Returns how many mask bytes were read after the header, which a caller needs to locate what
// follows. Three masks fit inside a header of 52 bytes or more, four need 56; a 40-byte header
// with kBiBitfields has them behind it, giving 12.
std::uint32_t ReadDibMasks(ByteReader& in, const TDibHeader& h, TBmpInfo& info) {
    if (!info.BitFields()) return 0;
    const std::uint32_t count = info.compression == kBiAlphaBitfields ? 4 : 3;
    std::uint32_t after = 0;
    if (h.size >= 40 + 4 * count) {
        for (std::uint32_t c = 0; c < count; ++c) info.masks[c] = h.masks[c];
    } else {
        for (std::uint32_t c = 0; c < count; ++c) info.masks[c] = in.u32le();
        after = 4 * count;
    }
    // A kBiBitfields header long enough to hold an alpha mask supplies it too, although the
    // compression itself names only three.
    if (info.compression == kBiBitfields && h.size >= 56) info.masks[3] = h.masks[3];
    CheckMasks(info);
    return after;
}

// For example, 5 pixels of 24 bits are 15 bytes, stored as 16.
std::uint64_t DibRowBytes(const TBmpInfo& info) {
    return RowBytes(static_cast<std::uint64_t>(info.width), static_cast<std::uint64_t>(info.bitCount), 4,
                    [] { DibFail(TDibFault::Malformed, "size not valid"); });
}

// Finds the highest palette index in use. The depth must be 8 bits or less, and `pixels` must hold
// height times the row stride, as nothing is checked here. The leftmost pixel sits in the top
// bits: at 4 bits, x = 3 gives bit 12, the low half of row[1]. An empty picture gives 0.
unsigned DibMaxIndex(std::span<const std::uint8_t> pixels, const TBmpInfo& info) {
    const std::size_t stride = static_cast<std::size_t>(DibRowBytes(info));
    const unsigned bits = static_cast<unsigned>(info.bitCount);
    const unsigned mask = (1u << bits) - 1;
    unsigned m = 0;
    for (std::int64_t y = 0; y < info.height; ++y) {
        const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * stride;
        for (std::int64_t x = 0; x < info.width; ++x) {
            const std::uint64_t bit = static_cast<std::uint64_t>(x) * bits;
            const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
            m = std::max(m, v);
        }
    }
    return m;
}

// Entries are stored blue first, so the bytes are swapped; a fourth byte is skipped. entrySize
// must be at least 3. The bytes are claimed before the palette is allocated, so a count beyond the
// data raises first.
TPalette ReadDibPalette(ByteReader& in, std::size_t count, int entrySize) {
    const auto raw = in.bytes(CheckedMul(count, static_cast<std::uint64_t>(entrySize), in.raiser()));
    TPalette palette(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = raw.data() + i * static_cast<std::size_t>(entrySize);
        palette[i] = {e[2], e[1], e[0]};
    }
    return palette;
}

// A 5-bit mask gives max_ = 31 and a table of 32 scaled values. Masks wider than 16 bits get no
// table, which caps it at 65,536 entries, and an empty mask returns before either is set.
TDibChannel::TDibChannel(std::uint32_t mask) : mask_(mask), shift_(mask ? std::countr_zero(mask) : 0) {
    const int bits = std::popcount(mask);
    if (bits == 0) return;
    max_ = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (bits <= 16) {
        lut_.resize(std::size_t{max_} + 1);
        for (std::uint32_t v = 0; v <= max_; ++v) lut_[v] = Scale(v);
    }
}

// Reads two-byte codes until the picture ends or the data runs out. Running out does not throw: it
// returns what was drawn without setting `complete`, and the caller decides. Rows count in stored
// order, and pixels that are skipped are not written, so the caller must clear the rows
// beforehand.
TRleResult DecodeDibRle(std::span<const std::uint8_t> data, int width, int height, bool rle4, bool nibbles,
                        const std::function<std::uint8_t*(int)>& row) {
    TRleResult r;
    const std::size_t size = data.size();
    std::size_t pos = 0;
    const std::int64_t w = width, h = height;
    std::int64_t x = 0, y = 0;
    std::uint8_t* line = nullptr;
    std::int64_t lineY = -1;
    // Asks for a row only when pixels are about to go into it, and once while drawing stays on it;
    // rows passed over by deltas are not requested.
    auto current = [&] {
        if (lineY != y) {
            line = row(static_cast<int>(y));
            lineY = y;
        }
        return line;
    };
    // With `nibbles`, an even column is the high half of its byte and an odd one the low half; the
    // neighbour's half is kept.
    auto put = [&](std::uint8_t* l, std::int64_t px, unsigned v) {
        r.maxIndex = std::max(r.maxIndex, v);
        if (!nibbles) {
            l[px] = static_cast<std::uint8_t>(v);
        } else if (px & 1) {
            l[px >> 1] = static_cast<std::uint8_t>((l[px >> 1] & 0xF0) | v);
        } else {
            l[px >> 1] = static_cast<std::uint8_t>((l[px >> 1] & 0x0F) | (v << 4));
        }
    };

    for (;;) {
        // Past the last row nothing more can be drawn: the picture is complete
        // whether or not an end-of-picture code follows.
        if (y >= h) {
            r.complete = true;
            return r;
        }
        if (size - pos < 2) return r;
        const unsigned count = data[pos], value = data[pos + 1];
        pos += 2;
        if (count > 0) {
            // Cuts the run at the row end: at x = 8 of 10, a run of 5 draws 2. x never passes w,
            // so n is not negative, and cut pixels do not count towards maxIndex.
            const std::int64_t n = std::min<std::int64_t>(count, w - x);
            if (n > 0) {
                std::uint8_t* l = current();
                if (!rle4 && !nibbles) {
                    std::memset(l + x, static_cast<int>(value), static_cast<std::size_t>(n));
                    r.maxIndex = std::max(r.maxIndex, value);
                } else if (!rle4) {
                    for (std::int64_t i = 0; i < n; ++i) put(l, x + i, value);
                } else {
                    // The two halves alternate from the start of the run, whatever the parity of
                    // x: 0x3A with count 5 gives 3, A, 3, A, 3.
                    for (std::int64_t i = 0; i < n; ++i) put(l, x + i, (i & 1) ? (value & 15) : (value >> 4));
                }
                x += n;
            }
            continue;
        }
        switch (value) {
            case 0:  // end of row
                x = 0;
                ++y;
                if ((y & 63) == 0) ThrowIfCancelled();
                break;
            case 1:  // end of picture
                r.complete = true;
                return r;
            case 2: {
                if (size - pos < 2) return r;
                const std::int64_t dx = data[pos], dy = data[pos + 1];
                pos += 2;
                // Landing exactly on the right edge is allowed, as a row end may follow: with w =
                // 10 and x = 4, dx = 6 moves on but 7 ends the picture, and counts as complete.
                if (x + dx > w || y + dy >= h) {
                    r.complete = true;
                    return r;
                }
                x += dx;
                y += dy;
                break;
            }
            default: {
                const unsigned n = value;
                // Literal pixels: 5 of them take 3 bytes in RLE4, and a pad byte makes 4. The
                // run's bytes must all be present even if the row end cuts it.
                const std::size_t bytes = rle4 ? (n + 1) / 2 : n;
                if (size - pos < bytes) return r;
                const std::int64_t m = std::min<std::int64_t>(n, w - x);
                if (m > 0) {
                    std::uint8_t* l = current();
                    const std::uint8_t* s = data.data() + pos;
                    for (std::int64_t i = 0; i < m; ++i)
                        put(l, x + i, rle4 ? ((i & 1) ? s[i / 2] & 15 : s[i / 2] >> 4) : s[i]);
                    x += m;
                }
                // Moves by the whole stored run, not by the pixels drawn, to stay on the next
                // code. A pad byte missing at the end of the data is tolerated.
                pos = std::min(size, pos + bytes + (bytes & 1));
                break;
            }
        }
    }
}

}  // namespace velmaro
